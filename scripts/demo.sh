#!/usr/bin/env bash
# Builds the library and runs a subscriber and a publisher in two processes
# that find each other on the loopback interface and exchange samples. As
# root, both run inside a private network namespace with only loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target korvo_pubsub
count=${1:-10}
run='build/apps/demo/korvo_pubsub sub "$0" & sub=$!; build/apps/demo/korvo_pubsub pub "$0"; wait $sub'
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  exec unshare -n -- bash -c "ip link set lo up; ip link set lo multicast on; ip route add 224.0.0.0/4 dev lo; $run" "$count"
fi
exec bash -c "$run" "$count"
