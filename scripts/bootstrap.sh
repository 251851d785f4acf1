#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config clang clang-format
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libfmt-dev libutf8proc-dev libidn2-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  curl openssl procps python3
)
if [ "${ZEDOD_BENCH_DEPS:-0}" = 1 ]; then
  packages+=(nginx-light wrk sysstat socat)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "bootstrap: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
