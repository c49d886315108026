# Sourced by the scripts that build: one line for each stage as it starts, so that a long
# build or fuzz run is not a silent terminal, and nothing more while the stage goes well.
# On a terminal the build's own progress is shown at the end of its line.
#   kestrin_stage TEXT              prints "NAME: TEXT…" (NAME: KESTRIN_STAGE_NAME)
#   kestrin_build LOG TEXT CMD...   that line, then CMD with all its output in LOG; when CMD
#                                   fails, the end of LOG, and CMD's status is returned
#   kestrin_build_text DIR CPU TEXT TEXT, and when the tree in DIR is new, about how long its
#                                   build takes on this machine's cores: CPU seconds of work
KESTRIN_STAGE_NAME=${KESTRIN_STAGE_NAME:-$(basename "$0" .sh)}

kestrin_stage() { printf '%s: %s…\n' "$KESTRIN_STAGE_NAME" "$1"; }

kestrin_build_text() {
  local dir=$1 cpu=$2 text=$3 cores minutes
  if [ -e "$dir/CMakeCache.txt" ]; then
    printf '%s' "$text"
    return
  fi
  cores=$(nproc)
  minutes=$(((cpu + 30 * cores) / (60 * cores)))
  ((minutes > 0)) || minutes=1
  printf '%s (about %d min on %d cores)' "$text" "$minutes" "$cores"
}

kestrin_build() {
  local log=$1 text=$2 rc=0
  shift 2
  if [ -t 1 ]; then
    printf '%s: %s…' "$KESTRIN_STAGE_NAME" "$text"
    # The generator's own count: "[ 45%]" from make, "[12/340]" from ninja.
    "$@" 2>&1 | tee "$log" | awk -v line="$KESTRIN_STAGE_NAME: $text…" '
      match($0, /^\[ *[0-9]+%\]/) { p = substr($0, 2, RLENGTH - 3) + 0 }
      match($0, /^\[[0-9]+\/[0-9]+\]/) { split(substr($0, 2, RLENGTH - 2), n, "/"); p = int(100 * n[1] / n[2]) }
      p != "" && p != last { printf "\r%s %d%%", line, p; fflush(); last = p }' || rc=$?
    printf '\n'
  else
    kestrin_stage "$text"
    "$@" >"$log" 2>&1 || rc=$?
  fi
  if [ "$rc" -ne 0 ]; then tail -n 60 "$log"; fi
  return "$rc"
}
