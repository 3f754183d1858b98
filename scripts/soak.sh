#!/usr/bin/env bash
# Soak (outside CI): 1 KiB samples streamed between two processes for a
# long run (10 minutes by default) with 5% packet loss on loopback, in a
# private network namespace. Prints the resident memory of both processes
# every 10 seconds, then whether it stayed flat after the first minute and
# whether every sample arrived.
#
#   scripts/soak.sh [BUILD_DIR] [SECONDS] [SAMPLES_PER_S]
#
# Without netem the loss comes from an nftables rule; with neither, the run
# goes on without loss and says so.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-rel}" && pwd)
seconds=${2:-600}
rate=${3:-10000}

if [[ "${KORVO_SOAK_NETNS:-}" != 1 ]]; then
  export KORVO_SOAK_NETNS=1
  if [[ -x /work/shared/tools/in-netns ]]; then
    exec /work/shared/tools/in-netns bash "$0" "$build" "$seconds" "$rate"
  fi
  exec unshare -n -- bash -c 'ip link set lo up && exec bash "$@"' bash "$0" "$build" "$seconds" "$rate"
fi

pair="$build/bench/bench_pair"
[[ -x $pair ]] || { echo "missing $pair: ninja -C $build bench_pair" >&2; exit 2; }

# The loss: netem where the kernel has it, otherwise an nftables rule that
# drops one UDP datagram in twenty at random as it arrives on lo. Dropped
# on input, the loss is silent to the sender, as netem's is.
modprobe sch_netem 2> /dev/null || true
if tc qdisc add dev lo root netem loss 5% 2> /dev/null; then
  echo "soak: netem loss 5% on lo"
elif command -v nft > /dev/null &&
  nft -f - 2> /dev/null <<'NFT'
table inet soak {
  chain in {
    type filter hook input priority 0; policy accept;
    meta l4proto udp counter
    meta l4proto udp numgen random mod 100 < 5 counter drop
  }
}
NFT
then
  echo "soak: no netem on this kernel; nftables drops 5% of UDP datagrams on lo"
else
  echo "soak: neither netem nor nftables (apt-get install nftables): running WITHOUT packet loss"
fi

log=$(mktemp /tmp/soak-XXXXXX.log)
trap 'rm -f "$log"' EXIT
"$pair" --kinds soak --sizes 1024 --seconds "$seconds" --rate "$rate" > "$log" 2>&1 &
bench=$!

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2> /dev/null || echo 0; }
pids=""
for _ in $(seq 1 100); do
  pids=$(awk '/^soak pids/ { print $3, $4 }' "$log")
  [[ -n $pids ]] && break
  sleep 0.1
done
[[ -n $pids ]] || { cat "$log"; echo "soak: the benchmark did not start" >&2; exit 1; }
read -r pub sub <<< "$pids"
echo "soak: publisher $pub, subscriber $sub, $seconds s of 1 KiB samples at $rate/s"
printf "%8s %14s %14s\n" seconds pub_rss_KiB sub_rss_KiB
start=$SECONDS
pub_after_minute=0 sub_after_minute=0 pub_max=0 sub_max=0
while kill -0 "$bench" 2> /dev/null; do
  t=$((SECONDS - start))
  p=$(rss_kib "$pub") s=$(rss_kib "$sub")
  if [[ $p -gt 0 && $s -gt 0 ]]; then
    printf "%8d %14d %14d\n" "$t" "$p" "$s"
    if ((t >= 60 && pub_after_minute == 0)); then pub_after_minute=$p sub_after_minute=$s; fi
    if ((t >= 60)); then
      ((p > pub_max)) && pub_max=$p
      ((s > sub_max)) && sub_max=$s
    fi
  fi
  sleep 10
done
status=0
wait "$bench" || status=$?
grep -v '^soak pids' "$log"
if counts=$(nft list chain inet soak in 2> /dev/null | grep -o 'packets [0-9]*' | awk '{ print $2 }'); then
  read -r -d '' all dropped <<< "$counts" || true
  echo "soak: nftables dropped $dropped of $all UDP datagrams"
fi
if ((pub_after_minute > 0)); then
  echo "soak: RSS after the first minute: publisher $pub_after_minute -> max $pub_max KiB," \
    "subscriber $sub_after_minute -> max $sub_max KiB"
  # Flat: no more than 10% (and at least 4 MiB of slack) above the figure at one minute.
  for pair_figures in "$pub_after_minute $pub_max" "$sub_after_minute $sub_max"; do
    read -r first max <<< "$pair_figures"
    if ((max > first + first / 10 && max > first + 4096)); then
      echo "soak: RSS GREW after the first minute"
      status=1
    fi
  done
fi
exit "$status"
