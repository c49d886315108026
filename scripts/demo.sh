#!/usr/bin/env bash
# The client's main job: installs what it needs, builds, and starts the client.
set -euo pipefail
KESTRIN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$KESTRIN_ROOT"
"$KESTRIN_ROOT/scripts/deps.sh"
BUILD=$KESTRIN_ROOT/build
cmake -S . -B "$BUILD" -DKESTRIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" >/dev/null
exec "$BUILD/bin/kestrin" -H 127.0.0.1 -p 8080
