#!/usr/bin/env bash
# The client's main job, as a demo: installs what it needs, builds, installs the client,
# starts the facility simulator with a demo visit and coturn on this machine, and opens the
# installed client through its vantle:// launch link. Cleans up when the client ends.
set -euo pipefail
KESTRIN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$KESTRIN_ROOT"
"$KESTRIN_ROOT/scripts/deps.sh"

BUILD=$KESTRIN_ROOT/build
PREFIX=/opt/vantle
HOST=127.0.0.1
cmake -S . -B "$BUILD" >"$BUILD.demo-configure.log" 2>&1 || { cat "$BUILD.demo-configure.log"; exit 1; }
targets=(kestrin facility-sim gstkestrintestcam)
help=$(cmake --build "$BUILD" --target help 2>/dev/null || true)
if grep -qx '... kestrin_icons' <<<"$help"; then targets+=(kestrin_icons); fi
cmake --build "$BUILD" -j"$(nproc)" --target "${targets[@]}" >"$BUILD.demo-build.log" 2>&1 ||
  { tail -n 60 "$BUILD.demo-build.log"; exit 1; }
cmake --install "$BUILD" --prefix "$PREFIX" >"$BUILD.demo-install.log" 2>&1 || { cat "$BUILD.demo-install.log"; exit 1; }

# Only what this desktop lacks is started here (a display, a sound server); testenv.sh
# stops it again.
. "$KESTRIN_ROOT/scripts/testenv.sh"
DEMO=$KESTRIN_ENV_DIR/demo
mkdir -p "$DEMO"
added=()          # files this demo put beside the installed client, removed at the end
facility_pid= client=
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  # Interrupted while the visit runs: the client goes with its facility.
  if [ -n "$client" ]; then kill "$client" 2>/dev/null || true; fi
  if [ -n "$facility_pid" ]; then kill "$facility_pid" 2>/dev/null || true; wait "$facility_pid" 2>/dev/null || true; fi
  local f
  for f in "${added[@]}"; do rm -f "$f"; done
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
if [ "$run_user" != root ]; then
  uid=$(id -u "$run_user")
  user_env=(sudo -u "$run_user" env DISPLAY="$DISPLAY" HOME="$(getent passwd "$run_user" | cut -d: -f6)"
            XDG_RUNTIME_DIR="/run/user/$uid")
  [ -n "${XAUTHORITY:-}" ] && user_env+=(XAUTHORITY="$XAUTHORITY")
  [ -n "${WAYLAND_DISPLAY:-}" ] && user_env+=(WAYLAND_DISPLAY="$WAYLAND_DISPLAY")
  [ -S "/run/user/$uid/bus" ] && user_env+=(DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus")
else
  [ -n "${DISPLAY:-}" ] || kestrin_start_x
  if ! pactl info >/dev/null 2>&1; then kestrin_start_pulse; fi
  user_env+=(DISPLAY="$DISPLAY")
  [ -n "${PULSE_SERVER:-}" ] && user_env+=(PULSE_SERVER="$PULSE_SERVER" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR")
fi

# Without a camera the test camera plug-in stands in, a moving test picture.
camera="your camera"
if ! compgen -G '/dev/video*' >/dev/null; then
  camera="a moving test picture (no camera was found)"
  plugin=$PREFIX/libgstkestrintestcam.so
  if [ ! -e "$plugin" ]; then
    cmake --install "$BUILD" --prefix "$PREFIX" --component testcam >>"$BUILD.demo-install.log" 2>&1
    added+=("$plugin")
  fi
fi

# The launch link means HTTPS on port 443. A throw-away authority signs the simulator's
# certificate; the client trusts it through ca-bundle.pem beside its executable, for the
# length of the demo only, and the authority's key is deleted as soon as it has signed.
if ss -Hltn "sport = :443" | grep -q .; then
  echo "demo: port 443 is in use on this machine; the demo's facility needs it" >&2
  exit 1
fi
if [ -e "$PREFIX/ca-bundle.pem" ]; then
  echo "demo: $PREFIX/ca-bundle.pem exists already; not replacing it" >&2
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
install -m 0644 "$tls/ca.pem" "$PREFIX/ca-bundle.pem"
added+=("$PREFIX/ca-bundle.pem")

# The demo visit: three minutes, with the remote party's picture and tone, a line of text
# over the user's own picture, and the facility ending the visit by itself.
cat >"$DEMO/demo-visit.json" <<'JSON'
{
  "name": "demo-visit",
  "description": "The demo: a three-minute visit that the facility ends by itself.",
  "login": { "accept": ["*"], "keepalive": 10 },
  "visit": { "csn": 1001, "seconds": 180 },
  "timeline": [
    { "after": "login", "at": 0, "send": { "action": "visit_info", "seconds": 180 } },
    { "after": "remote_ports", "at": 1, "send": { "action": "verify_start" } },
    { "after": "remote_ports", "at": 2, "send": { "action": "visit_start", "seconds": 180 } },
    { "after": "remote_ports", "at": 6, "send": { "action": "overlay_text", "text": "Demo visit" } },
    { "after": "remote_ports", "at": 182, "send": { "action": "visit_stop", "reason": "The demo visit has ended." } }
  ]
}
JSON
"$KESTRIN_ROOT/tools/facility.sh" --address "$HOST" --sim "$BUILD/bin/facility-sim" --dir "$DEMO/facility" \
  --ready-file "$DEMO/ready" -- --scenario "$DEMO/demo-visit.json" --port 443 \
  --cert "$tls/server.pem" --key "$tls/server.key" --journal "$DEMO/journal.jsonl" \
  >"$DEMO/facility.log" 2>&1 &
facility_pid=$!
for _ in $(seq 300); do
  [ -s "$DEMO/ready" ] && break
  kill -0 "$facility_pid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$DEMO/ready" ] || { echo "demo: the facility simulator did not start" >&2; cat "$DEMO/facility.log" >&2; exit 1; }

cat <<EOF
Vantle demo. The window that opens now is the installed client, started the way a web page
starts it, through the link vantle://$HOST/visit/DEMO. It checks its version against the
facility simulator running on this machine, then shows the boot checklist: Configure walks
you through camera ($camera), speakers and microphone; Test measures connectivity, upload,
download and latency, then sends your own picture and sound through the simulator and back;
Join accepts the visit rules and starts a three-minute visit in which the remote party is a
moving test picture with a tone, your own picture sits in the corner with a line of text,
and the clock counts down until the facility ends the visit and the client closes itself.
EOF

link="vantle://$HOST/visit/DEMO"
"${user_env[@]}" xdg-open "$link" >"$DEMO/xdg-open.log" 2>&1 &
opener=$!
# Desktops hand the link to the client and return at once; find the client itself and
# wait for it to end.
for _ in $(seq 200); do
  for p in $(pgrep -x kestrin 2>/dev/null || true); do
    if [ "$(readlink -f "/proc/$p/exe" 2>/dev/null)" = "$(readlink -f "$PREFIX/kestrin")" ]; then client=$p; fi
  done
  [ -n "$client" ] && break
  if ! kill -0 "$opener" 2>/dev/null && ! wait "$opener"; then
    echo "demo: xdg-open could not start the client:" >&2; cat "$DEMO/xdg-open.log" >&2; exit 1
  fi
  sleep 0.1
done
[ -n "$client" ] || { echo "demo: the client did not start" >&2; cat "$DEMO/xdg-open.log" >&2; exit 1; }
while kill -0 "$client" 2>/dev/null; do sleep 0.5; done
client=
wait "$opener" 2>/dev/null || true
