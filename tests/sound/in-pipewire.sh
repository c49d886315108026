#!/usr/bin/env bash
# Runs a test with PipeWire as the sound server: a bed of the test's own (pipewire,
# wireplumber and pipewire-pulse with the same test devices, scripts/testenv.sh), removed
# when the test ends, also on failure.
set -euo pipefail
KESTRIN_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
KESTRIN_RUN_ID="pw$$"
. "$KESTRIN_ROOT/scripts/testenv.sh"
trap kestrin_env_stop EXIT
kestrin_start_pipewire
"$@"
