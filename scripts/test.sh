#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, starts a headless X server, a
# PulseAudio daemon with test devices and the NAT namespaces, runs the bounded fuzz runs
# and every ctest test, and cleans up afterwards, also on failure. It prints one line for
# each stage as it starts, then CTest's own report.
set -euo pipefail
KESTRIN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$KESTRIN_ROOT"
export KESTRIN_STAGE_NAME=test
. "$KESTRIN_ROOT/scripts/progress.sh"

# The NAT namespaces, and the tests that make and enter namespaces of their own, need root:
# as another user the suite runs itself again through sudo.
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "test: the suite needs root for its network namespaces; run it as root (sudo is not installed)" >&2
    exit 1
  fi
  kestrin_stage "the suite needs root for its network namespaces: running it through sudo"
  exec sudo --preserve-env=KESTRIN_BUILD_DIR,KESTRIN_CTEST_ARGS,KESTRIN_FUZZ_SECONDS,CI "$0" "$@"
fi
"$KESTRIN_ROOT/scripts/deps.sh"

JOBS=$(nproc)
BUILD=${KESTRIN_BUILD_DIR:-$KESTRIN_ROOT/build}
# CPU time of a first build here (RelWithDebInfo, g++ 12): 600 s for the client, tests and
# benchmarks; the fuzz targets' own tree about 40 s.
build_main() {
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build "$BUILD" -j"$JOBS"
}
kestrin_build "$BUILD.build.log" "$(kestrin_build_text "$BUILD" 600 building)" build_main

# Fuzz targets need clang's libFuzzer; they get their own build tree.
FUZZ_BUILD=$BUILD-fuzz
if [ -d tests/fuzz ]; then
  build_fuzz() {
    CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD" -DKESTRIN_FUZZ=ON -DKESTRIN_BUILD_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build "$FUZZ_BUILD" -j"$JOBS" --target fuzz_targets
  }
  kestrin_build "$FUZZ_BUILD.build.log" "$(kestrin_build_text "$FUZZ_BUILD" 40 "building the fuzz targets")" build_fuzz
  targets=("$FUZZ_BUILD"/fuzz/fuzz_*)
  kestrin_stage "fuzzing (${#targets[@]} targets, ${KESTRIN_FUZZ_SECONDS:-20} s each)"
  "$KESTRIN_ROOT/tests/fuzz/run.sh" "$FUZZ_BUILD" "${KESTRIN_FUZZ_SECONDS:-20}"
fi

. "$KESTRIN_ROOT/scripts/testenv.sh"
trap kestrin_env_stop EXIT
kestrin_start_x
kestrin_start_pulse
kestrin_start_netns
export KESTRIN_ENV_DIR

cd "$BUILD"
# shellcheck disable=SC2086 # the arguments are CTest's, split as given
tests=$(ctest -N ${KESTRIN_CTEST_ARGS:-} | sed -n 's/^Total Tests: //p')
if [ "$tests" = 1 ]; then kestrin_stage "running 1 test"; else kestrin_stage "running ${tests:-the} tests"; fi
ctest -j"$JOBS" --output-on-failure ${KESTRIN_CTEST_ARGS:-}
