#!/usr/bin/env bash
# scripts/purge-packages.sh, as the demo's --remove uses it, in a throw-away root with its own
# dpkg database: it purges exactly the recorded packages that are installed, also when they
# depend on each other, keeps a recorded one that another package still needs (and lists
# it afterwards), and touches nothing that was not recorded.
set -euo pipefail
ROOT_SRC=$(cd "$(dirname "$0")/../.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "skipped: dpkg in a throw-away root needs root"; exit 77; }
work=$(mktemp -d /tmp/kestrin-purge-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info" "$root/var/log"
: >"$root/var/lib/dpkg/status"
export DPKG_ROOT=$root

# NAME [DEPENDS]: a package with one file of its own ("conf" with a configuration file).
make_pkg() {
  local d=$work/src/$1
  mkdir -p "$d/DEBIAN" "$d/usr/share/$1"
  echo "$1" >"$d/usr/share/$1/file"
  {
    printf 'Package: %s\nVersion: 1\nArchitecture: all\nMaintainer: Tests <tests@example.org>\n' "$1"
    if [ -n "${2:-}" ]; then printf 'Depends: %s\n' "$2"; fi
    printf 'Description: %s\n test\n' "$1"
  } >"$d/DEBIAN/control"
  if [ "$1" = conf ]; then
    mkdir -p "$d/etc"
    echo setting >"$d/etc/conf.cfg"
    echo /etc/conf.cfg >"$d/DEBIAN/conffiles"
  fi
  dpkg-deb --root-owner-group -b "$d" "$work/$1.deb" >/dev/null
}
make_pkg lib; make_pkg app lib; make_pkg needed; make_pkg user-app needed; make_pkg other; make_pkg conf
dpkg --log="$root/var/log/dpkg.log" -i "$work"/{lib,app,needed,user-app,other,conf}.deb >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
# "conf" was removed already and left only its configuration behind.
dpkg --log="$root/var/log/dpkg.log" --remove conf >/dev/null
[ "$(dpkg-query -W -f='${db:Status-Status}' conf)" = config-files ] || { echo "the set-up did not leave conf's configuration"; exit 1; }
# What a demo recorded: "lib" before "app", which needs it; "needed", which "user-app"
# (installed later, not recorded) still needs; "conf"; and "gone", not installed at all.
printf '%s\n' lib app needed conf gone >"$work/recorded"

out=$("$ROOT_SRC/scripts/purge-packages.sh" "$work/recorded")
echo "$out"
fails=0
status() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true; }
for p in lib app conf; do
  case $(status "$p") in "" | not-installed) ;; *) echo "FAIL: $p was recorded but is still $(status "$p")"; fails=1 ;; esac
done
for p in needed user-app other; do
  [ "$(status "$p")" = installed ] || { echo "FAIL: $p is $(status "$p"), not installed"; fails=1; }
done
[ ! -e "$root/usr/share/lib/file" ] || { echo "FAIL: lib's file is still there"; fails=1; }
[ ! -e "$root/etc/conf.cfg" ] || { echo "FAIL: conf's configuration is still there"; fails=1; }
[ -e "$root/usr/share/other/file" ] || { echo "FAIL: other's file was removed"; fails=1; }
[ "$(cat "$work/recorded")" = needed ] || { echo "FAIL: the record should list only 'needed', it lists: $(cat "$work/recorded" | tr '\n' ' ')"; fails=1; }
grep -q "kept 1 .*needed" <<<"$out" || { echo "FAIL: the kept package is not named"; fails=1; }

# Once nothing needs it, a second run purges it and leaves an empty record.
dpkg --log="$root/var/log/dpkg.log" --purge user-app >/dev/null
"$ROOT_SRC/scripts/purge-packages.sh" "$work/recorded" >/dev/null
case $(status needed) in "" | not-installed) ;; *) echo "FAIL: needed is still $(status needed) on the second run"; fails=1 ;; esac
[ ! -s "$work/recorded" ] || { echo "FAIL: the record is not empty after the second run"; fails=1; }

[ "$fails" -eq 0 ] || exit 1
echo "purge checks passed"
