#!/usr/bin/env bash
# Signs a release package for the client's update check: writes DEB.sig, the detached
# Ed25519 signature of the file's bytes, and checks it against the key's public half.
#
#   scripts/release-sign.sh KEY DEB          sign DEB with the private key KEY (PEM)
#   scripts/release-sign.sh --new-key KEY PUB
#                                            make a new private key KEY (mode 0600) and write
#                                            its public half to PUB (the release key is
#                                            data/upgrade-key.pem)
#
# The private key never belongs in the repository; keep it where releases are signed.
set -euo pipefail
usage() { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
if [ "${1:-}" = --new-key ]; then
  [ $# -eq 3 ] || usage
  key=$2 pub=$3
  [ ! -e "$key" ] || { echo "release-sign: $key exists; not replacing a key" >&2; exit 1; }
  (umask 077; openssl genpkey -algorithm ed25519 -out "$key")
  openssl pkey -in "$key" -pubout -out "$pub"
  exit 0
fi
[ $# -eq 2 ] || usage
key=$1 deb=$2
[ -r "$key" ] || { echo "release-sign: cannot read the key $key" >&2; exit 1; }
[ -f "$deb" ] || { echo "release-sign: no file $deb" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
openssl pkey -in "$key" -pubout -out "$tmp/pub.pem" 2>"$tmp/err" ||
  { echo "release-sign: $key is not a private key:" >&2; cat "$tmp/err" >&2; exit 1; }
grep -q ED25519 <(openssl pkey -pubin -in "$tmp/pub.pem" -noout -text 2>/dev/null) ||
  { echo "release-sign: $key is not an Ed25519 key" >&2; exit 1; }
openssl pkeyutl -sign -rawin -inkey "$key" -in "$deb" -out "$tmp/sig"
openssl pkeyutl -verify -rawin -pubin -inkey "$tmp/pub.pem" -in "$deb" -sigfile "$tmp/sig" >/dev/null
mv "$tmp/sig" "$deb.sig"
chmod 0644 "$deb.sig"
