#!/usr/bin/env bash
# Builds every fuzz target (clang, libFuzzer, ASan+UBSan) and runs them all
# from their seed corpora within one time budget, as many at once as there are
# cores. New inputs go to a scratch folder, never into the tree; a crashing
# input is kept in build-fuzz/artifacts and printed.
#   KORVO_FUZZ_BUDGET    wall-clock seconds for all targets (default 240); each
#                        target gets budget x cores / targets, at least 10
#   KORVO_FUZZ_BUILD     build folder (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
budget=${KORVO_FUZZ_BUDGET:-240}
dir=${KORVO_FUZZ_BUILD:-build-fuzz}
jobs=$(nproc)

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVO_FUZZ=ON \
  -DKORVO_BUILD_BENCH=OFF -DKORVO_BUILD_TESTS=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target korvo_fuzz_all

artifacts="$(cd "$dir" && pwd)/artifacts"
mkdir -p "$artifacts"
mapfile -t targets < <(grep -v '^$' "$dir/korvo_fuzz_targets.txt")
count=${#targets[@]}
seconds=$((budget * jobs / count))
[ "$seconds" -ge 10 ] || seconds=10
echo "fuzz: $count targets, ${seconds}s each, $jobs at a time"

logs=$(mktemp -d)
run_one() {
  local name=$1 program=$2 corpus=$3
  # New inputs land in the scratch corpus; the log stays outside it, or the
  # fuzzer would read its own log as an input.
  local scratch
  scratch=$(mktemp -d)
  mkdir "$scratch/corpus"
  # A fixed seed makes a run repeatable on the same build; one input taking
  # longer than the time-out is a hang worth failing for.
  if (cd "$scratch" && "$program" -seed=1 -max_total_time="$seconds" -timeout=120 -rss_limit_mb=2560 \
        -artifact_prefix="$artifacts/$name-" -print_final_stats=0 "$scratch/corpus" "$corpus" \
        >"$logs/$name.log" 2>&1); then
    touch "$logs/$name.ok"
  fi
  rm -rf "$scratch"
}

running=0
for row in "${targets[@]}"; do
  read -r name program corpus <<<"$row"
  run_one "$name" "$program" "$corpus" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=0
for row in "${targets[@]}"; do
  read -r name _ <<<"$row"
  if [ -e "$logs/$name.ok" ]; then
    grep -E "^Done [0-9]+ runs" "$logs/$name.log" | sed "s/^/fuzz: $name: /" || true
  else
    echo "fuzz: $name FAILED"
    grep -v '^#[0-9]' "$logs/$name.log" | tail -n 60
    failed=$((failed + 1))
  fi
done
rm -rf "$logs"

if [ "$failed" -eq 0 ]; then echo "fuzz: all $count targets ran clean"; else echo "fuzz: $failed of $count targets failed"; fi
[ "$failed" -eq 0 ]
