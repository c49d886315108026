#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, starts a headless X server, a
# PulseAudio daemon with test devices and the NAT namespaces, runs the bounded fuzz runs
# and every ctest test, and cleans up afterwards, also on failure.
set -euo pipefail
KESTRIN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$KESTRIN_ROOT"
"$KESTRIN_ROOT/scripts/deps.sh"

JOBS=$(nproc)
BUILD=${KESTRIN_BUILD_DIR:-$KESTRIN_ROOT/build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
cmake --build "$BUILD" -j"$JOBS" >"$BUILD.build.log" 2>&1 || { tail -n 60 "$BUILD.build.log"; exit 1; }

# Fuzz targets need clang's libFuzzer; they get their own build tree.
FUZZ_BUILD=$BUILD-fuzz
if [ -d tests/fuzz ]; then
  CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD" -DKESTRIN_FUZZ=ON -DKESTRIN_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$FUZZ_BUILD.configure.log" 2>&1 || { cat "$FUZZ_BUILD.configure.log"; exit 1; }
  cmake --build "$FUZZ_BUILD" -j"$JOBS" --target fuzz_targets >"$FUZZ_BUILD.build.log" 2>&1 || { tail -n 60 "$FUZZ_BUILD.build.log"; exit 1; }
  "$KESTRIN_ROOT/tests/fuzz/run.sh" "$FUZZ_BUILD" "${KESTRIN_FUZZ_SECONDS:-20}"
fi

. "$KESTRIN_ROOT/scripts/testenv.sh"
trap kestrin_env_stop EXIT
kestrin_start_x
kestrin_start_pulse
kestrin_start_netns
export KESTRIN_ENV_DIR

cd "$BUILD"
ctest -j"$JOBS" --output-on-failure ${KESTRIN_CTEST_ARGS:-}
