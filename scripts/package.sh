#!/usr/bin/env bash
# Builds the Debian package: configures its own build tree with the distribution's hardening
# flags (dpkg-buildflags), builds in parallel only what the package ships, and lets cpack
# stage, strip and pack it. Prints the package's path.
#
#   scripts/package.sh [BUILD_DIR]        (default build-deb beside the sources)
#
# Release builds are then signed with scripts/release-sign.sh.
set -euo pipefail
KESTRIN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$KESTRIN_ROOT/build-deb}
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
cd "$KESTRIN_ROOT"
log=$BUILD/package.log
: >"$log"

# The flags Debian builds its own packages with: fortify, stack protector, format checks,
# full RELRO and immediate binding (PIE is the compiler's default). Paths in the debug
# information are made relative to the sources.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_BUILD_PATH="$KESTRIN_ROOT" dpkg-buildflags --export=sh)"
launcher=()
if [ -n "${KESTRIN_PACKAGE_CCACHE:-}" ] && command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=None -DKESTRIN_BUILD_TESTS=OFF \
  -DCMAKE_C_FLAGS="$CFLAGS $CPPFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DCMAKE_STRIP="$KESTRIN_ROOT/packaging/strip.sh" "${launcher[@]}" >>"$log" 2>&1 ||
  { tail -n 40 "$log" >&2; exit 1; }
# The changelog's latest entry names the release being packaged, which project(VERSION) sets.
want=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
have=$(sed -n '1s/^vantle (\([^)]*\)).*/\1/p' packaging/changelog)
[ -n "$want" ] && [ "$have" = "$want" ] ||
  { echo "packaging/changelog's latest entry is for ${have:-no version}, the project is $want" >&2; exit 1; }
# Installing builds nothing by itself (no dependency on "all"): the shipped targets only.
cmake --build "$BUILD" -j"$(nproc)" --target kestrin kestrin-install-helper kestrin_icons translations >>"$log" 2>&1 ||
  { tail -n 60 "$log" >&2; exit 1; }
rm -rf "$BUILD/packages"
(cd "$BUILD" && cpack -G DEB) >>"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
ls "$BUILD"/packages/vantle_*.deb
