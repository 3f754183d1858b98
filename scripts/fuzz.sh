#!/usr/bin/env bash
# Builds every fuzz target (clang, libFuzzer, ASan+UBSan) and runs each for a
# bounded time from its seed corpus. New inputs go to a scratch folder, never
# into the tree; a crashing input is kept in build-fuzz/artifacts and printed.
#   KORVO_FUZZ_SECONDS   time per target (default 30)
#   KORVO_FUZZ_BUILD     build folder (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${KORVO_FUZZ_SECONDS:-30}
dir=${KORVO_FUZZ_BUILD:-build-fuzz}
jobs=$(nproc)

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVO_FUZZ=ON \
  -DKORVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target korvo_fuzz_all

artifacts="$(cd "$dir" && pwd)/artifacts"
mkdir -p "$artifacts"
failed=0
ran=0
while read -r name program corpus; do
  [ -n "$name" ] || continue
  # New inputs land in the scratch corpus; the log stays outside it, or the
  # fuzzer would read its own log as an input.
  scratch=$(mktemp -d)
  mkdir "$scratch/corpus"
  echo "fuzz: $name for ${seconds}s"
  # A fixed seed makes a run repeatable on the same build; one input taking
  # longer than the time-out is a hang worth failing for.
  if ! (cd "$scratch" && "$program" -seed=1 -max_total_time="$seconds" -timeout=120 -rss_limit_mb=2560 \
          -artifact_prefix="$artifacts/$name-" -print_final_stats=0 "$scratch/corpus" "$corpus" \
          >"$scratch/log" 2>&1); then
    echo "fuzz: $name FAILED"
    grep -v '^#[0-9]' "$scratch/log" | tail -n 60
    failed=$((failed + 1))
  else
    grep -E "^Done [0-9]+ runs" "$scratch/log" | sed "s/^/fuzz: $name: /" || true
  fi
  ran=$((ran + 1))
  rm -rf "$scratch"
done <"$dir/korvo_fuzz_targets.txt"

if [ "$failed" -eq 0 ]; then echo "fuzz: all $ran targets ran clean"; else echo "fuzz: $failed of $ran targets failed"; fi
[ "$failed" -eq 0 ]
