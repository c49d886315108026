#!/usr/bin/env bash
# Runs a test with PipeWire as the sound server: a bed of the test's own (pipewire,
# wireplumber and pipewire-pulse with the same test devices, scripts/testenv.sh), removed
# when the test ends, also on failure. With --loop, both speakers are heard by the microphone.
set -euo pipefail
KESTRIN_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
KESTRIN_RUN_ID="pw$$"
loop=0
if [ "${1:-}" = --loop ]; then loop=1; shift; fi
. "$KESTRIN_ROOT/scripts/testenv.sh"
trap kestrin_env_stop EXIT
kestrin_start_pipewire
if [ "$loop" = 1 ]; then kestrin_sound_loop spk1; kestrin_sound_loop spk2; fi
"$@"
