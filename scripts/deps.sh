#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (Debian 12).
set -euo pipefail
PACKAGES=(g++ gcc cmake ninja-build mold pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libyaml-dev liblz4-dev libsqlite3-dev sqlite3 libb64-dev unixodbc-dev unixodbc odbc-postgresql odbc-mariadb postgresql mariadb-server python3 clang libclang-rt-14-dev clang-format
          iproute2 util-linux nftables tshark libxml2-utils libxml2-dev nlohmann-json3-dev
          cyclonedds-tools cyclonedds-dev libfastrtps-dev fastddsgen default-jdk-headless
          mono-mcs mono-runtime)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  # Another apt-get or an unattended upgrade may hold the package manager's
  # locks: wait for them (apt's own lock time-out, and a retry for the locks
  # it does not cover) instead of failing at once.
  apt_wait() {
    local deadline=$((SECONDS + 900)) out rc
    while :; do
      rc=0
      out=$(DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 "$@" 2>&1) || rc=$?
      printf '%s\n' "$out"
      if [ $rc -eq 0 ]; then return 0; fi
      if ! grep -qiE 'could not get lock|unable to acquire|is another process using it' <<<"$out" ||
        [ $SECONDS -ge $deadline ]; then
        return $rc
      fi
      echo "deps: the package manager is busy, waiting"
      sleep 5
    done
  }
  apt_wait update -qq
  apt_wait install -y -qq "${missing[@]}"
fi
