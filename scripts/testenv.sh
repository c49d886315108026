# Sourced by test.sh and demo.sh: starts the services the client needs on a headless
# machine and stops them again on exit. Every daemon and namespace is named after this run.
KESTRIN_RUN_ID=${KESTRIN_RUN_ID:-$$}
KESTRIN_ENV_DIR=$(mktemp -d "/tmp/kestrin-env-$KESTRIN_RUN_ID.XXXX")
chmod 700 "$KESTRIN_ENV_DIR"
_kestrin_pids=()
_kestrin_netns=0

kestrin_env_stop() {
  local p pulse_pid=
  for p in "${_kestrin_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "${KESTRIN_PULSE_STARTED:-}" ]; then
    # The daemon forked away from this shell: its pid file says which process to wait for.
    pulse_pid=$(cat "$KESTRIN_ENV_DIR/run/pulse/pid" 2>/dev/null || true)
    PULSE_SERVER=$PULSE_SERVER pactl exit >/dev/null 2>&1 || true
  fi
  if [ "$_kestrin_netns" = 1 ]; then "$KESTRIN_ROOT/tools/netns.sh" down "$KESTRIN_RUN_ID" >/dev/null 2>&1 || true; fi
  for p in "${_kestrin_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$pulse_pid" ]; then
    for _ in $(seq 100); do kill -0 "$pulse_pid" 2>/dev/null || break; sleep 0.05; done
    kill "$pulse_pid" 2>/dev/null || true
  fi
  rm -rf "$KESTRIN_ENV_DIR"
}

kestrin_start_x() {
  # A display of this run's own. The server takes /tmp/.X<n>-lock atomically and exits when
  # another one holds it, so a run started beside this one that picked the same number moves
  # on to the next. The socket path must be ours too: the page tests behind the test NAT reach
  # the server from another network namespace, through the path and not the abstract socket.
  # -noreset: otherwise the server resets each time its last client leaves and drops a
  # client that connects meanwhile, as tests starting one after another do.
  local n p
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset >"$KESTRIN_ENV_DIR/xvfb.log" 2>&1 &
    p=$!
    for _ in $(seq 200); do
      kill -0 "$p" 2>/dev/null || break
      if [ -e "/tmp/.X11-unix/X$n" ] && [ "$(tr -d ' \n' <"/tmp/.X$n-lock" 2>/dev/null)" = "$p" ]; then
        _kestrin_pids+=("$p")
        export DISPLAY=":$n"
        if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then kestrin_start_bus || return 1; fi
        return 0
      fi
      sleep 0.05
    done
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  echo "testenv: Xvfb did not start:" >&2
  cat "$KESTRIN_ENV_DIR/xvfb.log" >&2
  return 1
}

# A session bus of this run's own (kestrin_start_x starts it beside the display). Without one,
# the first program that asks for a session bus on our display (PulseAudio, any GTK program)
# has libdbus autolaunch one through X, which nobody stops and whose socket stays in /tmp.
# Accessibility (at-spi) is started on it when a client asks.
_kestrin_bus=
kestrin_start_bus() {
  if [ -n "$_kestrin_bus" ]; then export DBUS_SESSION_BUS_ADDRESS="$_kestrin_bus"; return 0; fi
  local run="$KESTRIN_ENV_DIR/run"
  mkdir -p "$run"; chmod 700 "$run"
  # What it starts (the accessibility bus) keeps its sockets in the run's directory too.
  XDG_RUNTIME_DIR="$run" dbus-daemon --session --address="unix:path=$run/bus" --nofork --nopidfile --syslog-only \
    >"$KESTRIN_ENV_DIR/dbus.log" 2>&1 &
  _kestrin_pids+=("$!")
  for _ in $(seq 100); do [ -S "$run/bus" ] && break; sleep 0.02; done
  [ -S "$run/bus" ] || { echo "testenv: the session bus did not start:" >&2; cat "$KESTRIN_ENV_DIR/dbus.log" >&2; return 1; }
  _kestrin_bus="unix:path=$run/bus"
  export DBUS_SESSION_BUS_ADDRESS="$_kestrin_bus"
  KESTRIN_BUS_STARTED=1
}

# What a desktop session has beside its bus, for the demo: the accessibility bus (through
# which the demo's --auto presses buttons) and a window manager. The accessibility bus keeps
# its socket in the run's directory.
kestrin_start_desktop() {
  local run="$KESTRIN_ENV_DIR/run"
  mkdir -p "$run"; chmod 700 "$run"
  XDG_RUNTIME_DIR="$run" /usr/libexec/at-spi-bus-launcher --launch-immediately >"$KESTRIN_ENV_DIR/at-spi.log" 2>&1 &
  _kestrin_pids+=("$!")
  for _ in $(seq 100); do
    dbus-send --session --dest=org.a11y.Bus --print-reply /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1 && break
    sleep 0.1
  done
  openbox --sm-disable >"$KESTRIN_ENV_DIR/openbox.log" 2>&1 &
  _kestrin_pids+=("$!")
}

# The test devices, the same under either sound server: two speakers, and a microphone fed
# by playing into "micfeed".
_kestrin_sound_modules=(
  "module-null-sink sink_name=spk1 sink_properties=device.description=Test_Speakers_One"
  "module-null-sink sink_name=spk2 sink_properties=device.description=Test_Speakers_Two"
  "module-null-sink sink_name=micfeed sink_properties=device.description=Microphone_Feed"
  "module-remap-source master=micfeed.monitor source_name=mic1 source_properties=device.description=Test_Microphone"
)

kestrin_start_pulse() {
  export XDG_RUNTIME_DIR="$KESTRIN_ENV_DIR/run"
  mkdir -p "$XDG_RUNTIME_DIR/pulse"; chmod 700 "$XDG_RUNTIME_DIR"
  {
    echo "load-module module-native-protocol-unix auth-anonymous=1 socket=$XDG_RUNTIME_DIR/pulse/native"
    printf 'load-module %s\n' "${_kestrin_sound_modules[@]}"
    echo "set-default-sink spk1"
    echo "set-default-source mic1"
  } >"$KESTRIN_ENV_DIR/test.pa"
  # Without a session bus of ours, one that leads nowhere: the daemon would autolaunch one.
  HOME="$KESTRIN_ENV_DIR" DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:-unix:path=$KESTRIN_ENV_DIR/no-bus}" \
    pulseaudio -n -F "$KESTRIN_ENV_DIR/test.pa" --daemonize=yes --exit-idle-time=-1 \
    --log-target=file:"$KESTRIN_ENV_DIR/pulse.log" >/dev/null 2>&1
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  KESTRIN_PULSE_STARTED=1
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
}

# PipeWire in PulseAudio's place: pipewire, wireplumber and pipewire-pulse as this run's own
# processes, with the run's own runtime directory and session bus, and the same test devices
# made through pipewire-pulse. Instead of kestrin_start_pulse, not beside it.
kestrin_start_pipewire() {
  local home="$KESTRIN_ENV_DIR/pw-home" m
  export XDG_RUNTIME_DIR="$KESTRIN_ENV_DIR/run"
  mkdir -p "$XDG_RUNTIME_DIR" "$home"; chmod 700 "$XDG_RUNTIME_DIR"
  # wireplumber keeps its state under HOME and XDG_STATE_HOME: nothing of a run may outlive it.
  local envs=(HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" XDG_DATA_HOME="$home/data"
              DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus")
  kestrin_start_bus || return 1
  for m in pipewire wireplumber pipewire-pulse; do
    env "${envs[@]}" "$m" >"$KESTRIN_ENV_DIR/$m.log" 2>&1 &
    _kestrin_pids+=("$!")
  done
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  local up=0
  for _ in $(seq 200); do pactl info >/dev/null 2>&1 && { up=1; break; }; sleep 0.05; done
  if [ "$up" != 1 ]; then
    echo "testenv: pipewire-pulse did not answer:" >&2
    tail -n 20 "$KESTRIN_ENV_DIR"/pipewire*.log "$KESTRIN_ENV_DIR/wireplumber.log" >&2
    return 1
  fi
  # shellcheck disable=SC2086
  for m in "${_kestrin_sound_modules[@]}"; do pactl load-module $m >/dev/null || return 1; done
  # The remapped source appears a moment after its module loads.
  for _ in $(seq 100); do pactl list short sources 2>/dev/null | grep -q $'\tmic1\t' && break; sleep 0.05; done
  pactl set-default-sink spk1
  pactl set-default-source mic1
  KESTRIN_SOUND_SERVER=pipewire
}

# A speaker heard by the microphone, as a laptop's is: what the speaker (spk1 unless named)
# plays reaches micfeed about 60 ms later and about 6 dB down. Works under either sound server.
kestrin_sound_loop() {
  local spk=${1:-spk1} id idx
  id=$(pactl load-module module-loopback source="$spk.monitor" sink=micfeed latency_msec=60 \
    source_dont_move=true sink_dont_move=true) || return 1
  for _ in $(seq 100); do
    idx=$(pactl list sink-inputs 2>/dev/null |
      awk -v m="$id" '/^Sink Input #/ { i = substr($3, 2) } /Owner Module:/ && $3 == m { print i; exit }')
    [ -n "$idx" ] && break
    sleep 0.05
  done
  [ -n "$idx" ] || { echo "testenv: the loopback has no stream" >&2; return 1; }
  pactl set-sink-input-volume "$idx" 0.5  # a linear factor: -6 dB
}

kestrin_start_netns() {
  # A failed "up" has removed what it made; only a complete one is taken down on exit.
  "$KESTRIN_ROOT/tools/netns.sh" up "$KESTRIN_RUN_ID"
  _kestrin_netns=1
  export KESTRIN_NS_HOME="home-$KESTRIN_RUN_ID" KESTRIN_NS_FACILITY="fac-$KESTRIN_RUN_ID"
  export KESTRIN_NS_CLIENT_ADDR=10.200.1.2 KESTRIN_NS_FACILITY_ADDR=10.200.2.2
}
