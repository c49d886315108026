#!/usr/bin/env bash
# What the test environment makes, it removes, also when the run fails: the environment of
# scripts/testenv.sh is started as the test command starts it (display, session bus, sound
# server, NAT namespaces, a facility in its namespace and a client window on the
# accessibility bus) and then as the demo starts it on a machine without a desktop (the same
# with the demo's accessibility bus and window manager); each run then fails, and afterwards
# no process, namespace or file of it may be left.
#   test_cleanup.sh BIN_DIR
set -euo pipefail
ROOT_SRC=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${1:?bin directory}
[ "$(id -u)" -eq 0 ] || { echo "skipped: the namespaces need root"; exit 77; }
work=$(mktemp -d "/tmp/kestrin-cleanup-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The failed run, in a shell of its own as on a fresh machine: no display, no session bus.
# Every process it starts carries KESTRIN_CLEANUP_MARK in its environment.
cat >"$work/run.sh" <<'RUN'
set -euo pipefail
. "$KESTRIN_ROOT/scripts/testenv.sh"
echo "$KESTRIN_ENV_DIR" >"$WORK/env-dir"
trap kestrin_env_stop EXIT
kestrin_start_x
# The demo's desktop comes before any sound server sets a runtime directory, as on a machine
# whose own sound server answers.
if [ "$MODE" = demo ]; then kestrin_start_desktop; fi
kestrin_start_pulse
kestrin_start_netns
# A facility in the namespace, stopped as a test stops it.
"$KESTRIN_ROOT/tools/facility.sh" --netns "$KESTRIN_NS_FACILITY" --sim "$BIN/facility-sim" \
  --ready-file "$WORK/ready" -- --scenario normal >"$WORK/facility.log" 2>&1 &
f=$!
for _ in $(seq 200); do [ -s "$WORK/ready" ] && break; kill -0 "$f" || break; sleep 0.05; done
[ -s "$WORK/ready" ] || { echo "the facility did not start:"; cat "$WORK/facility.log"; exit 3; }
kill "$f"; wait "$f" || true
# A client window with the accessibility bridge, as the journey and the demo run it, until
# the accessibility bus it asks for is up.
XDG_CACHE_HOME="$WORK/cache" GTK_MODULES=gail:atk-bridge "$BIN/kestrin" -H 127.0.0.1 -p 9 >"$WORK/client.log" 2>&1 &
c=$!
a11y=0
for _ in $(seq 200); do
  for p in $(pgrep -f "at-spi2/accessibility.conf"); do
    grep -qsaF "KESTRIN_CLEANUP_MARK=$KESTRIN_RUN_ID" "/proc/$p/environ" && { a11y=1; break 2; }
  done
  sleep 0.05
done
kill "$c"; wait "$c" || true
[ "$a11y" = 1 ] || { echo "the client's accessibility bus did not start"; exit 3; }
# The processes of the run, for a look at how they were started.
for f in $(grep -lsaF "KESTRIN_CLEANUP_MARK=$KESTRIN_RUN_ID" /proc/[0-9]*/environ); do
  p=${f#/proc/}; p=${p%%/*}
  cmd=$({ tr "\0" " " <"/proc/$p/cmdline"; } 2>/dev/null || true)
  [ -n "$cmd" ] && [ "$p" != $$ ] && echo "$p $cmd"
done >"$WORK/run-processes"
exit 42
RUN
# What is left of run ID whose directory was ENV_DIR, waited for with a bound: daemons that
# were told to stop may take a moment.
leftovers() {
  local id=$1 env_dir=$2 f p
  printf '%s\n' "$env_dir" "KESTRIN_CLEANUP_MARK=$id" >"$work/env-pattern"
  printf '%s\n' "$env_dir" "-$id" >"$work/cmd-pattern"
  # Patterns from files: a pattern on grep's own command line would find grep.
  for f in $(grep -lsaFf "$work/env-pattern" /proc/[0-9]*/environ; grep -lsaFf "$work/cmd-pattern" /proc/[0-9]*/cmdline); do
    p=${f#/proc/}; p=${p%%/*}
    echo "process $p: $({ tr '\0' ' ' <"/proc/$p/cmdline"; } 2>/dev/null)"
  done | sort -u
  ls -d /run/netns/*-"$id" /tmp/*-"$id".* /tmp/*-"$id" "$env_dir" 2>/dev/null | sed 's/^/file /' || true
}

# One failed run, started as MODE (test or demo) starts its environment; true when it left
# nothing behind.
check_run() {
  local mode=$1 id=sc$$$1 rc=0 env_dir left ok=1
  rm -f "$work/run-processes" "$work/ready"
  env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR -u PULSE_SERVER -u KESTRIN_ENV_DIR \
    MODE="$mode" KESTRIN_CLEANUP_MARK="$id" KESTRIN_RUN_ID="$id" KESTRIN_ROOT="$ROOT_SRC" BIN="$BIN" WORK="$work" \
    bash "$work/run.sh" >"$work/run.log" 2>&1 || rc=$?
  if [ "$rc" -ne 42 ]; then
    echo "FAIL ($mode): the run ended with $rc, not its own failure:"
    cat "$work/run.log"
    return 1
  fi
  env_dir=$(cat "$work/env-dir")
  # A session bus that libdbus autolaunched through X ends only with the display, and its
  # socket stays in /tmp even then.
  if grep "dbus-launch" "$work/run-processes"; then
    echo "FAIL ($mode): the run autolaunched a session bus (above)"
    ok=0
  fi
  # Every bus of the run lay in the run's own directory.
  if grep -o 'unix:path=[^ ,]*' "$work/run-processes" | grep -v "unix:path=$env_dir/" | sort -u | grep .; then
    echo "FAIL ($mode): bus sockets outside $env_dir (above)"
    ok=0
  fi
  for _ in $(seq 50); do
    left=$(leftovers "$id" "$env_dir")
    [ -z "$left" ] && break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    echo "FAIL ($mode): the failed run left behind:"
    echo "$left"
    ok=0
  fi
  if [ "$ok" = 0 ]; then
    echo "the $mode run's processes were:"
    sed 's/^/  /' "$work/run-processes"
    return 1
  fi
}

fails=0
check_run test || fails=1
check_run demo || fails=1
[ "$fails" -eq 0 ] || exit 1
echo "cleanup checks passed"
