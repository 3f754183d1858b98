#!/usr/bin/env bash
# Measures KorvoDDS as a user would and Cyclone DDS's ddsperf beside it, in
# one run: bench/bench_ddsperf (public interface, SPDP/SEDP discovery,
# default configuration, ddsperf's topic, type and QoS) against ddsperf
# itself, the two tools alternating figure by figure with the same pinning,
# and prints the ratios against the goals. Round trips are compared as full
# round trips (ddsperf prints half of one) and against a raw UDP ping-pong.
# A cross-check runs each tool's publisher into the other's subscriber.
# Everything runs in a private network namespace with only loopback.
#
#   scripts/bench_compare.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR defaults to build-rel (configure it with
# -DCMAKE_BUILD_TYPE=Release -DKORVO_BUILD_BENCH=ON); CORES (default "2,3")
# are the cores both processes of either tool share, the first of them also
# the one core of the one-core round trips. ROUNDS (default 3) is how many
# times each figure is taken, the two tools one after the other each time:
# a shared machine's speed drifts by a third from one minute to the next, so
# a figure's ratio is the median of its rounds' ratios (each round's ratio
# is printed after it) and each tool's figure the median of its rounds.
# The fan-out figures run one publisher and FANOUT (default 8) subscriber
# processes of either tool on FAN_CORES (default every core), and print the
# mean rate of the subscribers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-rel}" && pwd)
seconds=${2:-5}
cores=${CORES:-2,3}
rounds=${ROUNDS:-3}
((rounds >= 1)) || rounds=1
one_core=${cores%%,*}
fanout=${FANOUT:-8}
fan_cores=${FAN_CORES:-0-$(($(nproc) - 1))}
sizes=(64 1024 16384 65536 1048576)

if [[ "${KORVO_BENCH_NETNS:-}" != 1 ]]; then
  export KORVO_BENCH_NETNS=1
  if [[ -x /work/shared/tools/in-netns ]]; then
    exec /work/shared/tools/in-netns bash "$0" "$build" "$seconds"
  fi
  exec unshare -n -- bash -c 'ip link set lo up && exec bash "$@"' bash "$0" "$build" "$seconds"
fi

ours="$build/bench/bench_ddsperf"
udp="$build/bench/bench_udp_pingpong"
idle="$build/bench/bench_idle"
for program in "$ours" "$udp"; do
  [[ -x $program ]] || { echo "missing $program: ninja -C $build bench_ddsperf bench_udp_pingpong bench_idle" >&2; exit 2; }
done
command -v ddsperf > /dev/null || { echo "ddsperf missing (Debian cyclonedds-tools)" >&2; exit 2; }

work=$(mktemp -d /tmp/bench-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT
# Cyclone's default picks the first interface; in this namespace that is
# loopback already, and naming it keeps the two tools alike.
cat > "$work/cyclone.xml" << 'XML'
<CycloneDDS><Domain><General><Interfaces><NetworkInterface name="lo"/></Interfaces></General></Domain></CycloneDDS>
XML
export CYCLONEDDS_URI="file://$work/cyclone.xml"
two="taskset -c $cores"
one="taskset -c $one_core"

# Mean of ddsperf's per-second subscriber rates, the first and last left out
# as ours are: "samples/s Mbit/s".
ddsperf_rate() {
  awk '/ rate [0-9.]+ kS\/s/ { for (i = 1; i <= NF; ++i) if ($i == "rate") { n++; r[n] = $(i+1); m[n] = $(i+3) } }
       END { c = 0; for (i = 2; i < n; ++i) { s += r[i]; b += m[i]; c++ }
             if (c) printf "%.0f %.1f\n", s / c * 1000, b / c; else print "0 0" }' "$1"
}
# Median of ddsperf's per-second round-trip p50 and p99, doubled: ddsperf
# prints half a round trip. "p50 p99" in us.
ddsperf_rtt() {
  local key
  for key in "50%" "99%"; do
    awk -v key="$key" '/ 50% [0-9.]+us/ { n++; for (i = 1; i <= NF; ++i) if ($i == key && n > 1) print 2 * ($(i+1) + 0) }' "$1" |
      sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%s ", v[int((NR + 1) / 2)]; else printf "0 " }'
  done
  echo
}
# Our RESULT line's columns: "samples/s Mbit/s" or "p50 p99".
ours_result() {
  awk -v want="$2" '$1 == "RESULT" { if (want == "rate") print $4, $5; else print $6, $7; found = 1 }
                   END { if (!found) print "0 0" }' "$1"
}

ours_pair() {
  local size=$1
  $two "$ours" sub $((seconds + 1)) > "$work/osub.out" 2>&1 &
  local sub=$!
  $two "$ours" pub "$size" $((seconds + 2)) > "$work/opub.out" 2>&1 || true
  wait $sub || true
  ours_result "$work/osub.out" rate
}
ddsperf_pair() {
  local size=$1
  $two ddsperf -D $((seconds + 3)) sub > "$work/csub.out" 2>&1 &
  local sub=$!
  $two ddsperf -D $((seconds + 2)) pub size "$size" > "$work/cpub.out" 2>&1 || true
  wait $sub || true
  ddsperf_rate "$work/csub.out"
}
# One publisher and `fanout` subscribers; the subscribers' mean rate.
mean_rates() { awk '{ s += $1; b += $2; n++ } END { if (n) printf "%.0f %.1f\n", s / n, b / n; else print "0 0" }'; }
ours_fan() {
  local size=$1 i pids=()
  for ((i = 0; i < fanout; ++i)); do
    taskset -c "$fan_cores" "$ours" sub $((seconds + 1)) > "$work/ofan.$i" 2>&1 &
    pids+=($!)
  done
  taskset -c "$fan_cores" "$ours" pub "$size" $((seconds + 2)) > /dev/null 2>&1 || true
  wait "${pids[@]}" || true
  for ((i = 0; i < fanout; ++i)); do ours_result "$work/ofan.$i" rate; done | mean_rates
}
ddsperf_fan() {
  local size=$1 i pids=()
  for ((i = 0; i < fanout; ++i)); do
    taskset -c "$fan_cores" ddsperf -D $((seconds + 3)) sub > "$work/cfan.$i" 2>&1 &
    pids+=($!)
  done
  taskset -c "$fan_cores" ddsperf -D $((seconds + 2)) pub size "$size" > /dev/null 2>&1 || true
  wait "${pids[@]}" || true
  for ((i = 0; i < fanout; ++i)); do ddsperf_rate "$work/cfan.$i"; done | mean_rates
}
ours_local() {
  $two "$ours" local "$1" "$seconds" > "$work/olocal.out" 2>&1 || true
  ours_result "$work/olocal.out" rate
}
ddsperf_local() {
  $two ddsperf -L -D $((seconds + 2)) pub size "$1" sub > "$work/clocal.out" 2>&1 || true
  ddsperf_rate "$work/clocal.out"
}
ours_ping() {
  local run=$1
  $run "$ours" pong $((seconds + 5)) > "$work/opong.out" 2>&1 &
  local pong=$!
  $run "$ours" ping 64 "$seconds" > "$work/oping.out" 2>&1 || true
  kill $pong 2> /dev/null || true
  wait $pong 2> /dev/null || true
  ours_result "$work/oping.out" rtt
}
ddsperf_ping() {
  local run=$1
  $run ddsperf -D $((seconds + 2)) pong > "$work/cpong.out" 2>&1 &
  local pong=$!
  $run ddsperf -D $((seconds + 2)) ping size 64 > "$work/cping.out" 2>&1 || true
  wait $pong || true
  ddsperf_rtt "$work/cping.out"
}

# CPU time per delivered sample of a paced 64 B stream, both processes
# together (user and system time of every thread, from the shell's count of
# its waited-for children), in us: far steadier between runs than a rate
# at saturation. Each tool's subscriber prints a running total.
paced_rate=50000
cpu_seconds() { awk 'END { t = 0; for (i = 1; i <= NF; ++i) { split($i, p, "m"); t += p[1] * 60 + p[2] } print t }'; }
last_total() { awk '{ for (i = 1; i < NF; ++i) if ($i == "total") n = $(i+1) } END { print n + 0 }' "$1"; }
paced_cpu() {
  local tool=$1
  if [[ $tool == ours ]]; then
    ( BENCH_RATE=$paced_rate $two "$ours" sub $((seconds + 1)) > "$work/psub.out" 2>&1 || true; times > "$work/psub.cpu" ) &
    local sub=$!
    ( BENCH_RATE=$paced_rate $two "$ours" pub 64 $((seconds + 2)) > /dev/null 2>&1 || true; times > "$work/ppub.cpu" )
  else
    ( $two ddsperf -D $((seconds + 3)) sub > "$work/psub.out" 2>&1 || true; times > "$work/psub.cpu" ) &
    local sub=$!
    ( $two ddsperf -D $((seconds + 2)) pub ${paced_rate}Hz size 64 > /dev/null 2>&1 || true; times > "$work/ppub.cpu" )
  fi
  wait $sub || true
  awk -v a="$(cpu_seconds < "$work/psub.cpu")" -v b="$(cpu_seconds < "$work/ppub.cpu")" -v n="$(last_total "$work/psub.out")" \
    'BEGIN { if (n > 0) printf "%.2f\n", (a + b) * 1e6 / n; else print 0 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
median() { sort -g | awk '$1 != "n/a" { v[++n] = $1 } END { if (n) print v[int((n + 1) / 2)]; else print "n/a" }'; }
paced_ours() { paced_cpu ours; }
paced_ddsperf() { paced_cpu ddsperf; }
# paired OURS THEIRS ARG: ROUNDS rounds of `OURS ARG` then `THEIRS ARG`,
# each printing two figures. Sets o1 o2 c1 c2 (each tool's medians), r (the
# median of the rounds' ratios of the first figures) and per (those ratios).
paired() {
  local ours_fn=$1 theirs_fn=$2 arg=$3 i a b c d
  local oa=() ob=() ca=() cb=() rr=()
  for ((i = 0; i < rounds; ++i)); do
    read -r a b < <($ours_fn "$arg")
    read -r c d < <($theirs_fn "$arg")
    oa+=("$a") ob+=("${b:-0}") ca+=("$c") cb+=("${d:-0}") rr+=("$(ratio "$a" "$c")")
  done
  o1=$(printf '%s\n' "${oa[@]}" | median)
  o2=$(printf '%s\n' "${ob[@]}" | median)
  c1=$(printf '%s\n' "${ca[@]}" | median)
  c2=$(printf '%s\n' "${cb[@]}" | median)
  r=$(printf '%s\n' "${rr[@]}" | median)
  per="${rr[*]}"
}
meets() { awk -v r="$1" -v g="$2" -v d="$3" 'BEGIN { if (r == "n/a") print "?"; else if ((d == "ge" && r + 0 >= g) || (d == "le" && r + 0 <= g)) print "yes"; else print "NO" }'; }
row() { printf "%-34s %14s %14s %7s %-7s %-4s %s\n" "$@"; }

echo "bench_compare: defaults on both sides; $seconds s per figure, $rounds rounds each; processes on cores $cores, one-core round trips on core $one_core, fan-out on cores $fan_cores"
row measure korvodds ddsperf ratio goal met rounds
for size in "${sizes[@]}"; do
  paired ours_pair ddsperf_pair "$size"
  goal=1.25
  ((size >= 16384)) && goal=2
  ((size >= 1048576)) && goal=1
  row "pub->sub $size B samples/s" "$o1" "$c1" "$r" ">=$goal" "$(meets "$r" $goal ge)" "$per"
  row "pub->sub $size B Mbit/s" "$o2" "$c2" "$(ratio "$o2" "$c2")" "" "" ""
done
for size in 64 1024; do
  paired ours_fan ddsperf_fan "$size"
  row "fan-out $fanout subs $size B samples/s" "$o1" "$c1" "$r" "" "" "$per"
done
for size in 64 1024 16384 65536; do
  paired ours_local ddsperf_local "$size"
  row "one process $size B samples/s" "$o1" "$c1" "$r" ">=1" "$(meets "$r" 1 ge)" "$per"
done
udp_p50=()
for placement in two one; do
  run=$two
  [[ $placement == one ]] && run=$one
  paired ours_ping ddsperf_ping "$run"
  [[ $placement == two ]] && label="rtt 64 B, cores $cores"
  [[ $placement == one ]] && label="rtt 64 B, core $one_core"
  if [[ $placement == one ]]; then
    row "$label p50 us" "$o1" "$c1" "$r" "<=1" "$(meets "$r" 1 le)" "$per"
  else
    # The raw UDP floor, as many times, right after these rounds.
    o_two_p50=$o1
    for ((i = 0; i < rounds; ++i)); do
      udp_p50+=("$($two "$udp" 64 "$seconds" | awk '{ print $3 }' || echo 0)")
    done
    row "$label p50 us" "$o1" "$c1" "$r" "" "" "$per"
  fi
  row "$label p99 us" "$o2" "$c2" "$(ratio "$o2" "$c2")" "" "" ""
done
u_p50=$(printf '%s\n' "${udp_p50[@]}" | median)
r=$(ratio "$o_two_p50" "$u_p50")
row "rtt 64 B p50 us vs raw UDP" "$o_two_p50" "$u_p50" "$r" "<=1.5" "$(meets "$r" 1.5 le)" "udp ${udp_p50[*]}"
paired paced_ours paced_ddsperf ""
row "cpu us per 64 B sample at $((paced_rate / 1000))k/s" "$o1" "$c1" "$r" "" "" "$per"

# The cross-check: each tool's publisher into the other's subscriber.
$two ddsperf -D $((seconds + 3)) sub > "$work/xsub.out" 2>&1 &
sub=$!
$two "$ours" pub 1024 $((seconds + 2)) > /dev/null 2>&1 || true
wait $sub || true
read -r x1 _ < <(ddsperf_rate "$work/xsub.out")
$two "$ours" sub $((seconds + 1)) > "$work/xsub2.out" 2>&1 &
sub=$!
$two ddsperf -D $((seconds + 2)) pub size 1024 > /dev/null 2>&1 || true
wait $sub || true
read -r x2 _ < <(ours_result "$work/xsub2.out" rate)
row "korvodds pub -> ddsperf sub 1 KiB" "$x1" "" "" "" ""
row "ddsperf pub -> korvodds sub 1 KiB" "$x2" "" "" "" ""

# Idle costs: one participant at the default configuration, 10 s, CPU time
# and wake-ups per thread; then an idle `ddsperf sub` (nothing publishes)
# watched the same way from outside.
if [[ -x $idle ]]; then
  $two "$idle" 10 > "$work/idle.out" 2> /dev/null || true
  sed 's/^/korvodds idle: /' "$work/idle.out"
  $two ddsperf -D 14 sub > /dev/null 2>&1 &
  dp=$!
  sleep 2
  $idle watch "$dp" 10 > "$work/idle_dp.out" 2>&1 || true
  wait $dp || true
  sed 's/^/ddsperf idle: /' "$work/idle_dp.out"
fi
