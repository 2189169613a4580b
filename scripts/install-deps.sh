#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and the benchmarks
# need (Chromium, Chart.js and Node.js for bench-report's pages and their tests).
# Idempotent: when everything is present it prints nothing and exits 0.
# Packages named as arguments are installed instead of the project's list
# (scripts/get-llama.sh asks for what the engine's build needs).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ca-certificates ccache
  libboost1.81-dev libssl-dev openssl
  nlohmann-json3-dev rapidjson-dev
  libpng-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium libjs-chart.js nodejs
)
if [ "$#" -gt 0 ]; then
  packages=("$@")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ "${#missing[@]}" -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq >/dev/null
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
