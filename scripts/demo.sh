#!/usr/bin/env bash
# The client's main job, as a demo: installs what it needs, builds and installs the Debian
# package, starts the facility simulator with a demo visit and coturn on this machine, and
# opens the installed client through its vantle:// launch link. When the client ends it
# says how, with its exit code.
#
#   scripts/demo.sh            you click through the visit (the clicks are printed)
#   scripts/demo.sh --auto     the demo clicks through it by itself, over AT-SPI, and
#                              exits 0 once the visit's end page was shown
#   scripts/demo.sh --remove   removes what the demo installed
#
# Runs as root; as another user it uses sudo where sudo is installed.
set -euo pipefail
KESTRIN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$KESTRIN_ROOT"
export KESTRIN_STAGE_NAME=demo
. "$KESTRIN_ROOT/scripts/progress.sh"
mode=manual
case ${1:-} in
  "") ;;
  --auto) mode=auto ;;
  --remove) mode=remove ;;
  -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: $0 [--auto | --remove]" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then exec sudo --preserve-env=DISPLAY,XAUTHORITY,WAYLAND_DISPLAY "$0" "$@"; fi
  echo "demo: run this as root (sudo is not installed here)" >&2
  exit 1
fi

APP_DIR=/usr/lib/vantle
STATE=/var/lib/vantle-demo            # what the demo installed, for --remove
PKG_BUILD=$KESTRIN_ROOT/build-deb
BUILD=$KESTRIN_ROOT/build
HOST=127.0.0.1
DEMO_PACKAGES=(espeak-ng)             # the demo's own: the test microphone's voice

remove() {
  local f
  if [ -f "$STATE/added-files" ]; then
    while read -r f; do [ -n "$f" ] && rm -f "$f"; done <"$STATE/added-files"
  fi
  if dpkg-query -W -f='${Status}' vantle 2>/dev/null | grep -q 'install ok installed'; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq vantle >/dev/null
    echo "demo: purged the vantle package"
  fi
  # Exactly the packages the demo recorded: none that apt would call unneeded besides.
  if [ -s "$STATE/packages" ]; then
    "$KESTRIN_ROOT/scripts/purge-packages.sh" "$STATE/packages" | sed 's/^/demo: /'
  fi
  if [ -s "$STATE/packages" ]; then
    rm -f "$STATE/added-files"
    echo "demo: $STATE/packages still lists them; run --remove again once nothing needs them."
  else
    rm -rf "$STATE"
  fi
  echo "demo: removed. The build folders $BUILD and $PKG_BUILD stay; delete them by hand."
}
if [ "$mode" = remove ]; then remove; exit 0; fi

mkdir -p "$STATE"
# The packages this run installs (none when they are all present) are kept for --remove.
KESTRIN_DEPS_RECORD=$STATE/packages "$KESTRIN_ROOT/scripts/deps.sh" "${DEMO_PACKAGES[@]}"
if ss -Hltn "sport = :443" | grep -q .; then
  echo "demo: port 443 is in use on this machine (another demo?); the demo's facility needs it" >&2
  exit 1
fi
# Files a demo that was killed outright left beside the client.
if [ -f "$STATE/added-files" ]; then
  while read -r f; do [ -n "$f" ] && rm -f "$f"; done <"$STATE/added-files"
  rm -f "$STATE/added-files"
fi

# CPU time of a first build here: 20 s for the simulator and the test camera, 80 s for the
# package's own tree.
build_tools() {
  cmake -S . -B "$BUILD" && cmake --build "$BUILD" -j"$(nproc)" --target facility-sim gstkestrintestcam
}
kestrin_build "$BUILD.demo-build.log" "$(kestrin_build_text "$BUILD" 20 "building the facility simulator")" build_tools
kestrin_stage "$(kestrin_build_text "$PKG_BUILD" 80 "building the vantle package")"
deb=$("$KESTRIN_ROOT/scripts/package.sh" "$PKG_BUILD")
kestrin_stage "installing it"
# What apt brings along with the package is recorded too, also when the install fails.
installed() { dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' | awk '$1 == "installed" { print $2 }' | sort; }
before=$(installed)
rc=0
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends --reinstall "$deb" >"$BUILD.demo-install.log" 2>&1 || rc=$?
comm -13 <(echo "$before") <(installed) | grep -vx 'vantle\(:amd64\)\?' >>"$STATE/packages" || true
if [ "$rc" -ne 0 ]; then cat "$BUILD.demo-install.log"; exit 1; fi

# Only what this desktop lacks is started here (a display, a session bus, a sound server);
# testenv.sh stops it again.
. "$KESTRIN_ROOT/scripts/testenv.sh"
DEMO=$KESTRIN_ENV_DIR/demo
mkdir -p "$DEMO"
added=()          # files this demo put beside the installed client, removed at the end
facility_pid= client= voice_pid= walker=
note_added() { added+=("$1"); echo "$1" >>"$STATE/added-files"; }
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  # Interrupted while the visit runs: the client goes with its facility.
  if [ -n "$walker" ]; then kill "$walker" 2>/dev/null || true; fi
  if [ -n "$client" ]; then kill "$client" 2>/dev/null || true; wait "$client" 2>/dev/null || true; fi
  if [ -n "$voice_pid" ]; then kill "$voice_pid" 2>/dev/null || true; wait "$voice_pid" 2>/dev/null || true; fi
  if [ -n "$facility_pid" ]; then kill "$facility_pid" 2>/dev/null || true; wait "$facility_pid" 2>/dev/null || true; fi
  local f
  for f in "${added[@]}"; do rm -f "$f"; done
  rm -f "$STATE/added-files"
  kestrin_env_stop
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Who sits at the desktop: under sudo, the user who called it, so that the client reaches
# their display, sound server and camera and runs with their rights, not root's.
run_user=root
if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ] && [ -n "${DISPLAY:-}" ]; then
  run_user=$SUDO_USER
fi
user_env=(env)
own_sound=0
if [ "$run_user" != root ]; then
  uid=$(id -u "$run_user")
  user_home=$(getent passwd "$run_user" | cut -d: -f6)
  user_env=(sudo -u "$run_user" env DISPLAY="$DISPLAY" HOME="$user_home" XDG_RUNTIME_DIR="/run/user/$uid")
  [ -n "${XAUTHORITY:-}" ] && user_env+=(XAUTHORITY="$XAUTHORITY")
  [ -n "${WAYLAND_DISPLAY:-}" ] && user_env+=(WAYLAND_DISPLAY="$WAYLAND_DISPLAY")
  [ -S "/run/user/$uid/bus" ] && user_env+=(DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus")
else
  user_home=$HOME
  # The display and session bus that this machine lacks, the bus before the sound server:
  # started without one, PulseAudio would autolaunch a bus that outlives the demo.
  [ -n "${DISPLAY:-}" ] || kestrin_start_x
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || kestrin_start_bus
  if ! pactl info >/dev/null 2>&1; then kestrin_start_pulse; own_sound=1; fi
  user_env+=(DISPLAY="$DISPLAY")
  [ -n "${PULSE_SERVER:-}" ] && user_env+=(PULSE_SERVER="$PULSE_SERVER" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR")
  # On a bus of the demo's own, what a desktop has beside it: --auto presses the buttons
  # through the accessibility bus.
  if [ -n "${KESTRIN_BUS_STARTED:-}" ]; then kestrin_start_desktop; fi
  user_env+=(DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" GTK_MODULES=gail:atk-bridge)
fi

# Without a camera the test camera plug-in stands in: a room with a moving ball and a clock.
camera="your camera"
if ! compgen -G '/dev/video*' >/dev/null; then
  camera="a test picture of a room with a clock (no camera was found)"
  plugin=$APP_DIR/libgstkestrintestcam.so
  if [ ! -e "$plugin" ]; then
    install -m 0644 "$BUILD/bin/libgstkestrintestcam.so" "$plugin"
    note_added "$plugin"
  fi
  user_env+=(KESTRIN_TESTCAM_SCENE=room)
fi

# The demo's own sound server has a virtual microphone: a voice plays into it, so the
# microphone page's wave moves.
if [ "$own_sound" = 1 ]; then
  espeak-ng -w "$DEMO/voice.wav" -s 150 \
    "Hello. This is the Vantle demo, speaking into the test microphone. When you hear me, the wave moves." \
    >/dev/null 2>&1
  (while :; do paplay --device=micfeed "$DEMO/voice.wav" >/dev/null 2>&1 || sleep 1; sleep 0.7; done) &
  voice_pid=$!
fi

# The launch link means HTTPS on port 443. A throw-away authority signs the simulator's
# certificate; the client trusts it through ca-bundle.pem beside its executable, for the
# length of the demo only, and the authority's key is deleted as soon as it has signed.
if [ -e "$APP_DIR/ca-bundle.pem" ]; then
  echo "demo: $APP_DIR/ca-bundle.pem exists already; not replacing it" >&2
  exit 1
fi
tls=$DEMO/tls
mkdir -p "$tls"
(
  cd "$tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 1 \
    -subj "/CN=Vantle demo authority" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
    -subj "/CN=$HOST"
  printf 'subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$HOST" >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 -extfile server.ext
  rm -f ca.key
) >"$DEMO/tls.log" 2>&1 || { cat "$DEMO/tls.log" >&2; exit 1; }
install -m 0644 "$tls/ca.pem" "$APP_DIR/ca-bundle.pem"
note_added "$APP_DIR/ca-bundle.pem"

# The demo visit: the remote party is a labelled "Facility" scene with its own sound, a
# line of text shows over the user's own picture, and the facility ends the visit by itself.
seconds=180
[ "$mode" = auto ] && seconds=45
reason="The demo visit has ended."
cat >"$DEMO/demo-visit.json" <<JSON
{
  "name": "demo-visit",
  "description": "The demo: a visit that the facility ends by itself.",
  "login": { "accept": ["*"], "keepalive": 10 },
  "visit": { "csn": 1001, "seconds": $seconds },
  "timeline": [
    { "after": "login", "at": 0, "send": { "action": "visit_info", "seconds": $seconds } },
    { "after": "remote_ports", "at": 1, "send": { "action": "verify_start" } },
    { "after": "remote_ports", "at": 2, "send": { "action": "visit_start", "seconds": $seconds } },
    { "after": "remote_ports", "at": 6, "send": { "action": "overlay_text", "text": "Demo visit" } },
    { "after": "remote_ports", "at": $((seconds + 2)), "send": { "action": "visit_stop", "reason": "$reason" } }
  ]
}
JSON
kestrin_stage "starting the facility simulator"
"$KESTRIN_ROOT/tools/facility.sh" --address "$HOST" --sim "$BUILD/bin/facility-sim" --dir "$DEMO/facility" \
  --ready-file "$DEMO/ready" -- --scenario "$DEMO/demo-visit.json" --port 443 \
  --cert "$tls/server.pem" --key "$tls/server.key" --journal "$DEMO/journal.jsonl" --remote-scene facility \
  >"$DEMO/facility.log" 2>&1 &
facility_pid=$!
for _ in $(seq 300); do
  [ -s "$DEMO/ready" ] && break
  kill -0 "$facility_pid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$DEMO/ready" ] || { echo "demo: the facility simulator did not start" >&2; cat "$DEMO/facility.log" >&2; exit 1; }

link="vantle://$HOST/visit/DEMO"
cat <<EOF
Vantle demo. The window that opens now is the installed client, started the way a web page
starts it, through the link $link. It checks its version against the facility simulator
running on this machine, then shows the boot checklist. The camera is $camera.
EOF
if [ "$mode" = manual ]; then
  cat <<EOF
Click, in this order:
  1. Configure, then Continue on each page: camera, speakers and microphone (each page's
     Continue turns on once its picture or sound arrives).
  2. Test: the network test runs by itself; then Continue, and Continue again once your own
     picture and sound come back through the simulator.
  3. Join, then Accept on the visit rules.
The visit then runs for $((seconds / 60)) minutes: the remote party is the picture labelled
"Facility", your own picture sits in the corner, and the facility ends the visit by itself.
Then press OK, or wait ten seconds, and the client closes.
EOF
else
  echo "The demo clicks through the visit by itself ($seconds seconds of visit)."
fi

# The desktop's handler for vantle:// links, as a web browser would use it: its command is
# started with the link, as the demo's own child, so that the demo sees how it ends.
handler=$("${user_env[@]}" xdg-mime query default x-scheme-handler/vantle 2>/dev/null || true)
entry=
for d in ${XDG_DATA_HOME:-$user_home/.local/share} /usr/local/share /usr/share; do
  [ -n "$handler" ] && [ -f "$d/applications/$handler" ] && { entry=$d/applications/$handler; break; }
done
[ -n "$entry" ] || { echo "demo: no desktop handler for vantle:// links (xdg-mime says '${handler}')" >&2; exit 1; }
exec_line=$(sed -n 's/^Exec=//p' "$entry" | head -n 1)
program=${exec_line%% *}
out=$DEMO/client.out
"${user_env[@]}" "$program" "$link" >"$out" 2>&1 &
client=$!

walker_rc=0
if [ "$mode" = auto ]; then
  # The client's own process (under sudo the child is sudo's).
  cpid=$client
  for _ in $(seq 100); do
    [ "$(cat "/proc/$client/comm" 2>/dev/null)" = kestrin ] && break
    p=$(pgrep -x -P "$client" kestrin 2>/dev/null | head -n 1 || true)
    [ -n "$p" ] && { cpid=$p; break; }
    sleep 0.1
  done
  # In the background, so that an interrupt is handled at once.
  "${user_env[@]}" /usr/bin/python3 "$KESTRIN_ROOT/scripts/demo-walk.py" "$cpid" "$reason" 600 &
  walker=$!
  wait "$walker" || walker_rc=$?
  walker=
  if [ "$walker_rc" -ne 0 ]; then
    # The walk stopped short: the client gets a while to end by itself, then is stopped.
    for _ in $(seq 150); do kill -0 "$client" 2>/dev/null || break; sleep 0.1; done
    kill "$client" 2>/dev/null || true
  fi
fi
rc=0
wait "$client" || rc=$?
client=

# Where the client wrote its log: the newest in the user's private cache directory.
cache=${XDG_CACHE_HOME:-$user_home/.cache}/kestrin
log=$(ls -t "$cache"/kestrin-*.log 2>/dev/null | head -n 1 || true)
keep=$KESTRIN_ROOT/build/demo-client-output.txt
cp "$out" "$keep"
if [ "$rc" -eq 0 ]; then
  echo "demo: the client ended normally (exit code 0)."
else
  echo "demo: the client ended with exit code $rc."
  echo "demo: its last error lines:"
  # From this run's own output: the day's log file also holds earlier runs.
  if grep -qE ':::[[:space:]]*(e|f): ' "$out"; then
    grep -E ':::[[:space:]]*(e|f): ' "$out" | tail -n 8 | sed 's/^/  /'
  else
    tail -n 8 "$out" | sed 's/^/  /'
  fi
fi
echo "demo: the client's log is kept in ${log:-$cache}; what it printed is in $keep."
if [ "$mode" = auto ] && [ "$walker_rc" -ne 0 ]; then
  echo "demo: the automatic walk did not reach the end of the visit."
  exit 1
fi
exit "$rc"
