#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the client need, and any
# named as arguments. Idempotent and quiet: packages already present are not touched.
# KESTRIN_DEPS_RECORD=FILE appends to FILE the names of every package this run installed: the
# ones asked for and the dependencies apt brought with them, also when the install failed
# part-way.
# As root it runs apt-get itself; as another user through sudo, where sudo is installed.
set -euo pipefail
PKGS=(
  build-essential cmake pkg-config git
  libgtk-3-dev libglib2.0-dev libcurl4-openssl-dev libssl-dev libnice-dev libsoup-3.0-dev glib-networking
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  gstreamer1.0-libav gstreamer1.0-gtk3 gstreamer1.0-nice gstreamer1.0-pulseaudio gstreamer1.0-x
  gstreamer1.0-tools gstreamer1.0-plugins-base-apps
  libgtest-dev libgmock-dev clang libclang-rt-14-dev
  coturn pulseaudio pulseaudio-utils xvfb xauth xdotool imagemagick openbox
  pipewire pipewire-pulse wireplumber espeak-ng sox libsox-fmt-all
  dbus-x11 at-spi2-core python3-pyatspi
  nftables iproute2 curl ca-certificates openssl dbus fonts-dejavu-core valgrind xdg-utils desktop-file-utils
  lintian appstream man-db gettext locales fonts-noto-core
)
PKGS+=("$@")
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 ||
      { echo "deps.sh: missing packages (${missing[*]}); run as root to install them (sudo is not installed)" >&2; exit 1; }
    SUDO=(sudo)
  fi
  n=${#missing[@]}
  echo "${KESTRIN_STAGE_NAME:-deps}: installing $n Debian package$([ "$n" -eq 1 ] || echo s)…"
  installed() { dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' | awk '$1 == "installed" { print $2 }' | sort; }
  before=$(installed)
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
  rc=0
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || rc=$?
  if [ -n "${KESTRIN_DEPS_RECORD:-}" ]; then comm -13 <(echo "$before") <(installed) >>"$KESTRIN_DEPS_RECORD"; fi
  if [ "$rc" -ne 0 ]; then exit "$rc"; fi
fi
# coturn's package starts a system service; the tests run their own instances.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet coturn 2>/dev/null; then
  systemctl stop coturn >/dev/null 2>&1 || true
fi
