#!/usr/bin/env bash
# Runs our two-process benchmark (bench/bench_pair) and Cyclone's ddsperf
# side by side in one run, on the same cores, unpinned and pinned, and
# prints the ratios against the goals; also the raw UDP ping-pong floor for
# the 64-byte round trip. Everything runs in a private network namespace
# with only loopback.
#
#   scripts/bench_compare.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR defaults to build-rel (configure it with
# -DCMAKE_BUILD_TYPE=Release); CORES (default "2,3") are the two cores of the
# pinned runs (both processes of either tool share them), the first of them
# also the one core of both processes of the pinned round trips.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-rel}" && pwd)
seconds=${2:-5}
cores=${CORES:-2,3}
one_core=${cores%%,*}
sizes=(64 1024 16384 65536)

if [[ "${KORVO_BENCH_NETNS:-}" != 1 ]]; then
  export KORVO_BENCH_NETNS=1
  if [[ -x /work/shared/tools/in-netns ]]; then
    exec /work/shared/tools/in-netns bash "$0" "$build" "$seconds"
  fi
  exec unshare -n -- bash -c 'ip link set lo up && exec bash "$@"' bash "$0" "$build" "$seconds"
fi

pair="$build/bench/bench_pair"
udp="$build/bench/bench_udp_pingpong"
for program in "$pair" "$udp"; do
  [[ -x $program ]] || { echo "missing $program: ninja -C $build bench_pair bench_udp_pingpong" >&2; exit 2; }
done
command -v ddsperf > /dev/null || { echo "ddsperf missing (Debian cyclonedds-tools)" >&2; exit 2; }

work=$(mktemp -d /tmp/bench-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT
cat > "$work/cyclone.xml" << 'XML'
<CycloneDDS><Domain><General><Interfaces><NetworkInterface name="lo"/></Interfaces></General></Domain></CycloneDDS>
XML
export CYCLONEDDS_URI="file://$work/cyclone.xml"

# Mean of the per-second subscriber rates after the first (kS/s, Mb/s).
ddsperf_rate() {
  awk '/ rate [0-9.]+ kS\/s/ { for (i = 1; i <= NF; ++i) if ($i == "rate") { n++; if (n > 1) { s += $(i+1); m += $(i+3); c++ } } }
       END { if (c) printf "%.0f %.1f\n", s / c * 1000, m / c; else print "0 0" }' "$1"
}
# Median of the per-second p50 and p99 (us) after the first.
ddsperf_rtt() {
  local column p50 p99
  column() {
    awk -v key="$2" '/ 50% [0-9.]+us/ { n++; for (i = 1; i <= NF; ++i) if ($i == key && n > 1) print $(i+1) + 0 }' "$1" |
      sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print 0 }'
  }
  p50=$(column "$1" "50%")
  p99=$(column "$1" "99%")
  echo "$p50 $p99"
}

# $1: taskset prefix for the subscriber/pong, $2: for the publisher/ping.
ddsperf_pair() {
  local sub_run=$1 pub_run=$2 size=$3
  $sub_run ddsperf -D $((seconds + 2)) sub > "$work/sub.out" 2>&1 &
  local sub=$!
  $pub_run ddsperf -D $((seconds + 2)) pub size "$size" > "$work/pub.out" 2>&1 || true
  wait $sub || true
  ddsperf_rate "$work/sub.out"
}
ddsperf_local() {
  local run=$1 size=$2
  $run ddsperf -L -D $((seconds + 2)) pub size "$size" sub > "$work/local.out" 2>&1 || true
  ddsperf_rate "$work/local.out"
}
ddsperf_ping() {
  local run=$1
  $run ddsperf -D $((seconds + 2)) pong > "$work/pong.out" 2>&1 &
  local pong=$!
  $run ddsperf -D $((seconds + 2)) ping size 64 > "$work/ping.out" 2>&1 || true
  wait $pong || true
  ddsperf_rtt "$work/ping.out"
}
# Our figure for KIND and SIZE: "samples/s Mbit/s" or "p50 p99".
ours() {
  local run=$1 kind=$2 size=$3
  $run "$pair" --seconds "$seconds" --kinds "$kind" --sizes "$size" > "$work/ours.out" 2> "$work/ours.err" || true
  awk -v k="$kind" '$1 == k { if (k == "latency") print $5, $6; else print $3, $4; found = 1 } END { if (!found) print "0 0" }' "$work/ours.out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
meets() { awk -v r="$1" -v g="$2" -v d="$3" 'BEGIN { if (r == "n/a") print "?"; else if ((d == "ge" && r + 0 >= g) || (d == "le" && r + 0 <= g)) print "yes"; else print "NO" }'; }

row() { printf "%-9s %-28s %14s %14s %7s %-8s %s\n" "$@"; }

run_mode() {
  local mode=$1 two one
  if [[ $mode == pinned ]]; then
    two="taskset -c $cores"
    one="taskset -c $one_core"
  else
    two=""
    one=""
  fi
  for size in "${sizes[@]}"; do
    read -r o_rate o_mbit < <(ours "$two" throughput "$size")
    read -r c_rate c_mbit < <(ddsperf_pair "$two" "$two" "$size")
    local goal=1.25
    ((size >= 16384)) && goal=2
    local r
    r=$(ratio "$o_rate" "$c_rate")
    row "$mode" "pub->sub $size B samples/s" "$o_rate" "$c_rate" "$r" ">=$goal" "$(meets "$r" $goal ge)"
    row "$mode" "pub->sub $size B Mbit/s" "$o_mbit" "$c_mbit" "$(ratio "$o_mbit" "$c_mbit")" "" ""
  done
  for size in "${sizes[@]}"; do
    read -r o_rate o_mbit < <(ours "$two" local "$size")
    read -r c_rate c_mbit < <(ddsperf_local "$two" "$size")
    local r
    r=$(ratio "$o_rate" "$c_rate")
    row "$mode" "one process $size B samples/s" "$o_rate" "$c_rate" "$r" ">=1" "$(meets "$r" 1 ge)"
    # The same stream between two participants of the process (no goal: the
    # other tool runs one participant).
    read -r o_rate o_mbit < <(ours "$two" local2 "$size")
    row "$mode" "  two participants $size B" "$o_rate" "$c_rate" "$(ratio "$o_rate" "$c_rate")" "" ""
  done
  local o_p50 o_p99 c_p50 c_p99 u_p50 u_p99 rest
  read -r o_p50 o_p99 < <(ours "$one" latency 64)
  read -r c_p50 c_p99 < <(ddsperf_ping "$one")
  read -r _ _ u_p50 u_p99 rest < <($one "$udp" 64 "$seconds" || echo "udp 64 0 0 0")
  local r
  r=$(ratio "$o_p50" "$c_p50")
  row "$mode" "rtt 64 B p50 us (vs ddsperf)" "$o_p50" "$c_p50" "$r" "" ""
  row "$mode" "rtt 64 B p99 us (vs ddsperf)" "$o_p99" "$c_p99" "$(ratio "$o_p99" "$c_p99")" "" ""
  r=$(ratio "$o_p50" "$u_p50")
  row "$mode" "rtt 64 B p50 us (vs raw UDP)" "$o_p50" "$u_p50" "$r" "<=1.5" "$(meets "$r" 1.5 le)"
  row "$mode" "rtt 64 B p99 us (vs raw UDP)" "$o_p99" "$u_p99" "$(ratio "$o_p99" "$u_p99")" "" ""
}

echo "bench_compare: $seconds s per figure; pinned: two processes on cores $cores, round trips on core $one_core"
row mode measure ours other ratio goal met
for mode in unpinned pinned; do
  run_mode "$mode"
done
