#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (Debian 12).
set -euo pipefail
PACKAGES=(g++ gcc cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libyaml-dev liblz4-dev libsqlite3-dev libb64-dev unixodbc-dev python3 clang libclang-rt-14-dev clang-format iproute2 util-linux tshark)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
