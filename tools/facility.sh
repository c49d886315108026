#!/usr/bin/env bash
# Starts the facility: coturn's turnserver (STUN only, UDP 3478) and facility-sim on the same
# address, optionally inside a network namespace made by tools/netns.sh. Waits until both
# listen, prints "facility ready URL", and stops both when it exits or gets a signal.
# SIGUSR1 is passed on to the simulator (it ends the visit).
#
# usage: facility.sh [--netns NS] [--address ADDR] [--stun-port PORT] [--no-stun]
#                    [--sim PATH] [--dir DIR] [--ready-file FILE] [--] [facility-sim options...]
#   --address   address both listen on (default 127.0.0.1; in a namespace KESTRIN_NS_FACILITY_ADDR)
#   --dir       where logs and the port file go (default: a new temporary directory)
#   --ready-file  written with the base URL once both listen
#   --lock-wait   in a namespace, seconds to wait for another facility there to end (240)
# Anything after the options goes to facility-sim (--scenario, --port, --journal, ...).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
netns= addr= stun_port=3478 stun=1 sim= dir= ready_file= lock_wait=240
while (($#)); do
  case $1 in
    --netns) netns=$2; shift 2 ;;
    --address) addr=$2; shift 2 ;;
    --stun-port) stun_port=$2; shift 2 ;;
    --no-stun) stun=0; shift ;;
    --sim) sim=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --ready-file) ready_file=$2; shift 2 ;;
    --lock-wait) lock_wait=$2; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ -z "$addr" ]; then
  if [ -n "$netns" ]; then addr=${KESTRIN_NS_FACILITY_ADDR:-10.200.2.2}; else addr=127.0.0.1; fi
fi
if [ -z "$sim" ]; then
  for c in "${FACILITY_SIM:-}" "$here/../build/bin/facility-sim" "$(command -v facility-sim || true)"; do
    if [ -n "$c" ] && [ -x "$c" ]; then sim=$c; break; fi
  done
fi
[ -n "$sim" ] && [ -x "$sim" ] || { echo "facility.sh: facility-sim not found (use --sim)" >&2; exit 2; }
# A namespace has one facility address, and a second coturn would join the first one's port
# group: facilities there take turns. The lock is held by this script and its daemons, on the
# namespace's own file, so that it goes with the namespace and leaves nothing behind.
if [ -n "$netns" ]; then
  exec {lock_fd}<"/run/netns/$netns" || { echo "facility.sh: no network namespace $netns" >&2; exit 2; }
  flock -w "$lock_wait" "$lock_fd" || { echo "facility.sh: another facility kept $netns busy for ${lock_wait}s" >&2; exit 1; }
fi
own_dir=0
if [ -z "$dir" ]; then dir=$(mktemp -d /tmp/facility.XXXXXX); own_dir=1; fi
mkdir -p "$dir"

# A prefix, not a function: a backgrounded simple command is exec'd, so $! is the daemon itself.
ns=()
if [ -n "$netns" ]; then ns=(ip netns exec "$netns"); fi

turn_pid= sim_pid=
stop_all() {
  trap - EXIT INT TERM USR1
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  [ -n "$turn_pid" ] && kill "$turn_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && wait "$sim_pid" 2>/dev/null || true
  [ -n "$turn_pid" ] && wait "$turn_pid" 2>/dev/null || true
  if [ "$own_dir" = 1 ]; then rm -rf "$dir"; fi
}
trap stop_all EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap '[ -n "$sim_pid" ] && kill -USR1 "$sim_pid" 2>/dev/null || true' USR1

# Bounded wait for a UDP listener on addr:port inside the namespace.
udp_listening() { "${ns[@]}" ss -Hnlu "sport = :$2" 2>/dev/null | grep -qF "$1:$2"; }

if [ "$stun" = 1 ]; then
  command -v turnserver >/dev/null || { echo "facility.sh: turnserver (coturn) not installed" >&2; exit 2; }
  "${ns[@]}" turnserver -n --stun-only --listening-ip="$addr" --listening-port="$stun_port" --no-cli --no-tls \
    --no-dtls --log-file=stdout --simple-log --pidfile="$dir/turnserver.pid" >"$dir/turnserver.log" 2>&1 &
  turn_pid=$!
  for _ in $(seq 100); do
    udp_listening "$addr" "$stun_port" && break
    kill -0 "$turn_pid" 2>/dev/null || break
    sleep 0.05
  done
  udp_listening "$addr" "$stun_port" || { echo "facility.sh: turnserver did not listen on $addr:$stun_port" >&2; tail -n 20 "$dir/turnserver.log" >&2; exit 1; }
fi

rm -f "$dir/sim.port"
exec_sim=("${ns[@]}" "$sim")
"${exec_sim[@]}" --listen "$addr" --stun-port "$stun_port" --port-file "$dir/sim.port" "$@" 2>"$dir/sim.stderr" &
sim_pid=$!
for _ in $(seq 200); do
  [ -s "$dir/sim.port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
[ -s "$dir/sim.port" ] || { echo "facility.sh: facility-sim did not start" >&2; cat "$dir/sim.stderr" >&2; exit 1; }
port=$(cat "$dir/sim.port")
scheme=http
for a in "$@"; do [ "$a" = --cert ] && scheme=https; done
url="$scheme://$addr:$port"
if [ -n "$ready_file" ]; then echo "$url" >"$ready_file.tmp" && mv "$ready_file.tmp" "$ready_file"; fi
echo "facility ready $url"

# Whichever ends first ends both. `wait -n` returns early for trapped signals too, so loop.
while kill -0 "$sim_pid" 2>/dev/null && { [ -z "$turn_pid" ] || kill -0 "$turn_pid" 2>/dev/null; }; do
  wait -n "$sim_pid" ${turn_pid:+"$turn_pid"} 2>/dev/null || true
done
