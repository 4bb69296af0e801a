#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; quick when they are all present.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libssl-dev nlohmann-json3-dev libfmt-dev libcpp-httplib-dev libpcap-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 iptables libnetfilter-queue-dev
  clang-19 libclang-rt-19-dev
  nginx chromium openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Устанавливаются пакеты: ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
