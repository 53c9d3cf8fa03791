#!/usr/bin/env bash
# Installs the Debian packages that the builds and tests need, only those
# that are missing. Needs root (or sudo) only when something is missing.
set -euo pipefail

packages=(
  cmake make g++ pkg-config python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-arm-linux-gnueabihf g++-aarch64-linux-gnu g++-arm-linux-gnueabi qemu-user
  clang libclang-rt-14-dev llvm lld
  android-liblog-dev android-liblog
  blueprint-tools libxml2-utils
  libsndfile1-dev libsamplerate0-dev libcairo2-dev libfontconfig-dev libebur128-dev fonts-dejavu-core
  valgrind
)
if [[ $# -gt 0 ]]; then packages=("$@"); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "install-deps: installing ${missing[*]}"
SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null; then SUDO=(sudo); else
    echo "install-deps: missing packages (${missing[*]}) and not root; install them first" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
