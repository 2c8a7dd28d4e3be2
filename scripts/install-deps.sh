#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, run and test.
# Only what is missing is installed. Run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev openssl
  libjsoncpp-dev
  libpugixml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl procps iproute2
  libp11-dev libp11-kit-dev p11-kit-modules pinentry-curses xdg-utils
)
# Test-only tools: a real browser for the end-to-end test, clang for the fuzzers,
# wrk and nginx for the load scripts, a software token and its tools for the signing tests,
# certutil for the browser-trust tests (the program uses it at run time too: the package
# recommends it), systemd-analyze to rate the unit.
if [[ "${1:-}" == "--test" ]]; then
  packages+=(chromium chromium-driver python3 clang libclang-rt-14-dev wrk nginx-light softhsm2 gnutls-bin libnss3-tools systemd)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: everything is installed"
fi
