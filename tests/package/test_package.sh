#!/usr/bin/env bash
# The Debian package as a user's machine sees it: built by scripts/package.sh, clean under
# lintian, its metadata valid, its binary stripped and hardened, and installed into and
# purged from a throw-away root (its own dpkg database) without touching anything else there.
#   test_package.sh WORK_DIR
set -euo pipefail
ROOT_SRC=$(cd "$(dirname "$0")/../.." && pwd)
WORK=${1:?work directory}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
[ "$(id -u)" -eq 0 ] || { echo "skipped: dpkg --root needs root"; exit 77; }

# At the lowest priority: the build runs beside the suite's timing-sensitive tests.
deb=$(nice -n 19 "$ROOT_SRC/scripts/package.sh" "$WORK/build")
echo "package: $deb"

# lintian: no errors and no warnings (information lines are shown, not counted).
lint=$(nice -n 19 lintian -I "$deb" 2>&1 | grep -v 'running with root privileges' || true)
[ -z "$lint" ] || echo "$lint"
if grep -qE '^[EW]: ' <<<"$lint"; then fail "lintian reports errors or warnings"; fi

x=$WORK/extracted
rm -rf "$x" && mkdir -p "$x"
dpkg-deb -x "$deb" "$x"
contents=$(dpkg-deb -c "$deb" | awk '{print $6 ($7 ? " " $7 " " $8 : "")}')
for p in ./usr/lib/vantle/kestrin ./usr/lib/vantle/kestrin-install-helper \
         ./usr/share/polkit-1/actions/org.example.vantle.policy ./usr/lib/vantle/kestrin.css ./usr/lib/vantle/header.png \
         ./usr/lib/vantle/upgrade-key.pem ./usr/share/applications/vantle.desktop \
         ./usr/share/metainfo/org.example.vantle.metainfo.xml ./usr/share/man/man1/kestrin.1.gz \
         ./usr/share/doc/vantle/copyright ./usr/share/doc/vantle/changelog.gz \
         ./usr/share/icons/hicolor/scalable/apps/vantle.svg \
         ./usr/share/locale/es/LC_MESSAGES/vantle.mo ./usr/share/locale/ar/LC_MESSAGES/vantle.mo; do
  grep -qx -- "$p" <<<"$contents" || fail "the package lacks $p"
done
for s in 16 22 24 32 48 64 128 256; do
  f=$x/usr/share/icons/hicolor/${s}x$s/apps/vantle.png
  [ -f "$f" ] || { fail "no ${s}px icon"; continue; }
  [ "$(identify -format '%wx%h' "$f" 2>/dev/null || echo none)" = "${s}x$s" ] || fail "the ${s}px icon is not ${s}x$s"
done
grep -qx -- './usr/bin/kestrin -> ../lib/vantle/kestrin' <<<"$contents" || fail "/usr/bin/kestrin is not a link to ../lib/vantle/kestrin"
if grep -v '^\./usr/' <<<"$contents" | grep -qv '^\./$'; then fail "files outside /usr: $(grep -v '^\./usr/' <<<"$contents" | tr '\n' ' ')"; fi

# The binary: stripped, hardened, still carrying its version stamp, and it runs.
bin=$x/usr/lib/vantle/kestrin
sections=$(readelf -W -S "$bin") dynamic=$(readelf -d "$bin") segments=$(readelf -l "$bin") header=$(readelf -h "$bin")
symbols=$(readelf -W --dyn-syms "$bin") notes=$(readelf -n "$bin")
grep -q '\.symtab' <<<"$sections" && fail "the executable is not stripped"
grep -q 'BIND_NOW' <<<"$dynamic" || fail "the executable is not linked with -z now"
grep -q 'GNU_RELRO' <<<"$segments" || fail "the executable has no RELRO segment"
grep -q 'DYN (Position-Independent' <<<"$header" || fail "the executable is not PIE"
grep -q '__stack_chk_fail' <<<"$symbols" || fail "the executable has no stack protector"
grep -qE '__[a-z]*printf_chk' <<<"$symbols" || fail "the executable is not built with _FORTIFY_SOURCE"
grep -q 'Kestrin' <<<"$notes" || fail "the version stamp was stripped"
"$bin" --help >"$WORK/help.txt" 2>&1 || fail "kestrin --help failed: $(cat "$WORK/help.txt")"
grep -q 'Usage' "$WORK/help.txt" || fail "kestrin --help printed no usage"

# The helper runs as root: hardened as the client is, and named by its polkit action.
helper=$x/usr/lib/vantle/kestrin-install-helper
readelf -d "$helper" | grep -q 'BIND_NOW' || fail "the install helper is not linked with -z now"
readelf -W -S "$helper" | grep -q '\.symtab' && fail "the install helper is not stripped"
action=$(python3 -c 'import sys, xml.etree.ElementTree as E
a = E.parse(sys.argv[1]).getroot().find("action")
print([n.text for n in a.findall("annotate") if n.get("key") == "org.freedesktop.policykit.exec.path"][0])' \
  "$x/usr/share/polkit-1/actions/org.example.vantle.policy" 2>&1) || action="unreadable: $action"
[ "$action" = /usr/lib/vantle/kestrin-install-helper ] || fail "the polkit action names $action, not the install helper"

appstreamcli validate --no-net "$x/usr/share/metainfo/org.example.vantle.metainfo.xml" >"$WORK/appstream.txt" 2>&1 ||
  fail "appstreamcli validate: $(cat "$WORK/appstream.txt")"
desktop-file-validate "$x/usr/share/applications/vantle.desktop" || fail "the desktop entry does not validate"
zcat "$x/usr/share/man/man1/kestrin.1.gz" | MANWIDTH=80 man --warnings -l - 2>"$WORK/man-warnings.txt" >/dev/null
[ ! -s "$WORK/man-warnings.txt" ] || fail "man page warnings: $(cat "$WORK/man-warnings.txt")"

# A throw-away root with its own dpkg database, in which another package already owns some
# of the directories this one uses, as on a real system.
root=$WORK/root other=$WORK/other
rm -rf "$root" "$other"
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info" "$root/var/log" "$other/DEBIAN" \
         "$other/usr/share/icons/hicolor/48x48/apps" "$other/usr/share/applications" "$other/usr/lib/other" "$other/usr/bin"
: >"$root/var/lib/dpkg/status"
printf 'Package: other\nVersion: 1\nArchitecture: all\nMaintainer: Tests <tests@example.org>\nDescription: other files\n test\n' \
  >"$other/DEBIAN/control"
echo other >"$other/usr/share/icons/hicolor/48x48/apps/other.png"
printf '[Desktop Entry]\nType=Application\nName=Other\nExec=other\n' >"$other/usr/share/applications/other.desktop"
echo other >"$other/usr/lib/other/data"
echo other >"$other/usr/bin/other"
dpkg-deb --root-owner-group -b "$other" "$WORK/other.deb" >/dev/null
snapshot() { (cd "$root" && find . -path ./var -prune -o -print | sort); }
dpkg=(dpkg --root="$root" --log="$root/var/log/dpkg.log")
"${dpkg[@]}" -i "$WORK/other.deb" >"$WORK/install.log" 2>&1 || fail "dpkg -i other.deb failed: $(cat "$WORK/install.log")"
before=$(snapshot)
# The dependencies live on a real system, not in this root.
"${dpkg[@]}" --force-depends -i "$deb" >"$WORK/install.log" 2>&1 || fail "dpkg -i failed: $(cat "$WORK/install.log")"
[ "$(readlink -f "$root/usr/bin/kestrin")" = "$root/usr/lib/vantle/kestrin" ] || fail "/usr/bin/kestrin does not reach the executable"
# What desktop-file-utils' trigger runs on a real system for the new entry.
update-desktop-database "$root/usr/share/applications"
grep -qx 'x-scheme-handler/vantle=vantle.desktop;' "$root/usr/share/applications/mimeinfo.cache" ||
  fail "vantle:// is not registered: $(cat "$root/usr/share/applications/mimeinfo.cache")"
rm -f "$root/usr/share/applications/mimeinfo.cache"
"${dpkg[@]}" --purge vantle >"$WORK/purge.log" 2>&1 || fail "dpkg --purge failed: $(cat "$WORK/purge.log")"
after=$(snapshot)
if [ "$before" != "$after" ]; then
  fail "purge did not leave the root as it was:"
  diff <(echo "$before") <(echo "$after") || true
fi

if [ "$fails" -ne 0 ]; then echo "$fails check(s) failed"; exit 1; fi
rm -rf "$root" "$x" "$other"
echo "package checks passed"
