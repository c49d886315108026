#!/usr/bin/env bash
# Every benchmark, against its bare baseline where it has one, in one table.
#
#   sudo ./scripts/bench.sh [--browser]
#
# --browser adds the same call in a browser (bench/browser; Debian's chromium, installed when
# missing) to every round, for comparison: its first remote frame, CPU and PSS.
#
# Installs what it needs and builds like the test command, then runs in a network namespace of
# its own (own loopback ports, one veth address) with a headless X server, a PulseAudio daemon
# with test devices and the NAT namespaces (scripts/testenv.sh, all removed afterwards). Every
# executable build/bench/bench_* runs KESTRIN_BENCH_RUNS times (5 at least; a few fewer, see
# max_rounds below), the programs taking turns round by round. Each prints one line per figure and run:
#   RESULT <tab> figure <tab> client value <tab> baseline value or - <tab> unit
# (a client value of - gives only a baseline to a figure that another program measures), and
# the table gives min / median / max of the client and of the baseline over the runs, and
# the ratio of the medians. KESTRIN_BENCH_ONLY (a regular expression over program names)
# picks some programs. Each program's output is kept under build/bench-logs/.
set -euo pipefail
browser=
for a in "$@"; do
  case $a in
    --browser) browser=1 ;;
    *) echo "usage: bench.sh [--browser]" >&2; exit 2 ;;
  esac
done
KESTRIN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KESTRIN_BUILD_DIR:-$KESTRIN_ROOT/build}

# Namespaces and mounts need root.
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "bench.sh: run as root (sudo is not installed)" >&2; exit 1; }
  exec sudo --preserve-env=KESTRIN_BENCH_RUNS,KESTRIN_BENCH_ONLY,KESTRIN_BUILD_DIR "$0" "$@"
fi

if [ -z "${KESTRIN_BENCH_PRIVATE:-}" ]; then
  cd "$KESTRIN_ROOT"
  "$KESTRIN_ROOT/scripts/deps.sh" ${browser:+chromium}
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
  cmake --build "$BUILD" -j"$(nproc)" >"$BUILD.build.log" 2>&1 || { tail -n 60 "$BUILD.build.log"; exit 1; }
  # Benchmarks use fixed loopback ports; a namespace of their own keeps them apart from
  # anything else on the machine.
  exec unshare -n -m --propagation private env KESTRIN_BENCH_PRIVATE=1 "$0" "$@"
fi
mount -t sysfs sysfs /sys
ip link set lo up
ip link add bv0 type veth peer name bv1
ip addr add 192.0.2.2/24 dev bv0
ip link set bv0 up
ip link set bv1 up

runs=${KESTRIN_BENCH_RUNS:-5}
if [ "$runs" -lt 5 ]; then runs=5; fi
only=${KESTRIN_BENCH_ONLY:-.}

. "$KESTRIN_ROOT/scripts/testenv.sh"
trap kestrin_env_stop EXIT
kestrin_start_x
kestrin_start_pulse
kestrin_start_netns
export KESTRIN_ENV_DIR KESTRIN_ROOT
export GST_PLUGIN_PATH="$BUILD/bin"
export XDG_CACHE_HOME="$KESTRIN_ENV_DIR/cache"
mkdir -p "$XDG_CACHE_HOME"

logs="$BUILD/bench-logs/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$logs"
results="$logs/results.tsv"
: >"$results"

programs=()
for p in "$BUILD"/bench/bench_*; do
  [ -x "$p" ] && [ -f "$p" ] || continue
  name=$(basename "$p")
  [[ $name =~ $only ]] || continue
  programs+=("$p")
done
if [ -n "$browser" ]; then programs+=("$KESTRIN_ROOT/bench/browser/bench_browser"); fi
if [ ${#programs[@]} -eq 0 ]; then
  echo "no benchmark programs in $BUILD/bench" >&2
  exit 1
fi

# Programs that need fewer rounds than the rest, so that the default five fit in 20 minutes on
# two cores (each one's figures over five rounds, as measured):
#   once      counts over a hundred renewals that the program itself holds to a limit (which
#             moved by 1-3 between rounds); studies already repeated within one run (presets,
#             send path, memory cycles); the flood's memory and log-in (within 0.3 MB, the rest
#             the same every round); the silent-DNS start-up (the resolver's limit, within 2 %);
#             the signature check's heap; ICE to the selected pair (medians of ten, within 2 %);
#             the receive pipeline's build, teardown and growth (medians of 15, a few ms) and the
#             main loop's idle share and message times (all under a millisecond or 0.1 %);
#   3 rounds  capture cycles: medians over eight cycles, whose spread three rounds still show.
declare -A max_rounds=([bench_memory]=1 [bench_renewals]=1 [bench_sendpath]=1 [bench_encoder]=1
                       [bench_flood]=1 [bench_startup_offline]=1 [bench_verify]=1 [bench_ice]=1
                       [bench_receive]=1 [bench_mainloop]=1 [bench_capture]=3)

times="$logs/times.tsv"
: >"$times"
started=$SECONDS
failed=()
for round in $(seq 1 "$runs"); do
  for p in "${programs[@]}"; do
    name=$(basename "$p")
    if [ "$round" -gt "${max_rounds[$name]:-$runs}" ]; then continue; fi
    log="$logs/$name.$round.log"
    t0=$SECONDS
    if ! (cd "$BUILD" && KESTRIN_BENCH_ROUND=$round "$p") >"$log" 2>&1; then
      failed+=("$name (run $round, exit code in $log)")
    fi
    printf '%s\t%s\n' "$name" "$((SECONDS - t0))" >>"$times"
    grep -a $'^RESULT\t' "$log" | sed "s/^/$name\t$round\t/" >>"$results" || true
  done
done

# One row per figure, in the order the figures first appeared, with the number of rounds that
# gave it a value (client / baseline where they differ).
awk -F'\t' '
function num(x) { return x ~ /^-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?$/ }
function sort(a, n,   i, j, t) { for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t } }
function stats(key, n,   v, i, m) {
  m = 0
  for (i = 1; i <= n; i++) if (num(vals[key, i])) v[++m] = vals[key, i] + 0
  if (m == 0) { med[key] = ""; return n ? vals[key, n] : "-" }
  sort(v, m)
  med[key] = (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
  return sprintf("%.4g / %.4g / %.4g", v[1], med[key], v[m])
}
{
  fig = $4; if (!(fig in seen)) { seen[fig] = 1; order[++nf] = fig; unit[fig] = $7 }
  if ($5 != "-") { c[fig]++; vals[fig "c", c[fig]] = $5; if (!((fig, "c", $2) in in_round)) { in_round[fig, "c", $2]; rc[fig]++ } }
  if ($6 != "-") { b[fig]++; vals[fig "b", b[fig]] = $6; if (!((fig, "b", $2) in in_round)) { in_round[fig, "b", $2]; rb[fig]++ } }
}
END {
  printf "%-62s | %-30s | %-30s | %-6s | %-6s | %s\n", "figure", "client min / median / max", "bare baseline min / median / max", "ratio", "rounds", "unit"
  for (i = 1; i <= nf; i++) {
    f = order[i]
    cs = c[f] ? stats(f "c", c[f]) : "-"
    bs = b[f] ? stats(f "b", b[f]) : "-"
    r = "-"
    if (b[f] && med[f "c"] != "" && med[f "b"] != "" && med[f "b"] != 0) r = sprintf("%.2f", med[f "c"] / med[f "b"])
    n = rc[f] + 0
    if (b[f] && c[f] && rb[f] != rc[f]) n = sprintf("%d/%d", rc[f], rb[f])
    else if (!c[f]) n = rb[f] + 0
    printf "%-62s | %-30s | %-30s | %-6s | %-6s | %s\n", f, cs, bs, r, n, unit[f]
  }
}' "$results"

# Where the time went: each program's median seconds a round, longest first.
echo
awk -F'\t' '
{ n[$1]++; t[$1, n[$1]] = $2 }
END {
  for (p in n) {
    m = n[p]; for (i = 1; i <= m; i++) v[i] = t[p, i]
    for (i = 2; i <= m; i++) { x = v[i]; for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
    printf "%s\t%d\n", p, (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
  }
}' "$times" | sort -t$'\t' -k2,2nr | awk -F'\t' '{ printf "%s %s s", (NR > 1 ? "," : "seconds a round (median):"), $1 " " $2 } END { print "" }'

if [ ${#failed[@]} -gt 0 ]; then
  echo
  echo "failed runs:"
  printf '  %s\n' "${failed[@]}"
fi
echo
echo "$runs rounds in $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s; every program's output in $logs"
