#!/usr/bin/env bash
# Runs every fuzz target of BUILD_DIR for SECONDS each over its corpus (tests/fuzz/corpus/NAME).
# New inputs go to a scratch directory; a crash is copied into the corpus as a regression case
# and fails the run.
set -euo pipefail
BUILD=${1:?usage: run.sh BUILD_DIR SECONDS}
SECS=${2:?usage: run.sh BUILD_DIR SECONDS}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/kestrin-fuzz-run.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
status=0
for exe in "$BUILD"/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  corpus="$HERE/corpus/$name"
  mkdir -p "$corpus" "$WORK/$name/new" "$WORK/$name/art"
  if ! TMPDIR="$WORK" "$exe" -max_total_time="$SECS" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
      -artifact_prefix="$WORK/$name/art/" "$WORK/$name/new" "$corpus" >"$WORK/$name/out.log" 2>&1; then
    status=1
    echo "fuzz: $name failed" >&2
    tail -n 40 "$WORK/$name/out.log" >&2
    for a in "$WORK/$name/art/"*; do
      [ -f "$a" ] || continue
      cp "$a" "$corpus/$(basename "$a")"
      echo "fuzz: kept $(basename "$a") in tests/fuzz/corpus/$name as a regression case" >&2
    done
  fi
done
exit $status
