#!/usr/bin/env bash
# Runs the whole test suite in every build of the matrix:
#   release        optimised host build; also the instruction-count guard
#                  (callgrind) and the checks of the device files
#   asan           host build with AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan           host build with ThreadSanitizer
#   armhf          32-bit ARM cross build, tests under qemu user-mode emulation
#   aarch64        64-bit ARM cross build, tests under qemu user-mode emulation
#   liblog         host build against the platform's <android/log.h> and liblog
#   clang-armv7    the device's compiler and flags for 32-bit ARM: library only
#   clang-aarch64  the same for 64-bit ARM: library only
#   softfp         32-bit ARM with Android's float calling convention: library only
#   fuzz           clang libFuzzer targets, a bounded run each
# The library-only builds run the checks of the library's symbol table.
# Usage: scripts/test.sh [flavour...]   (default: all of them)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
scripts/install-deps.sh

JOBS=${JOBS:-$(nproc)}
flavours=("$@")
if [[ ${#flavours[@]} -eq 0 ]]; then
  flavours=(release asan tsan armhf aarch64 liblog clang-armv7 clang-aarch64 softfp)
  [[ -f $ROOT/fuzz/CMakeLists.txt ]] && flavours+=(fuzz)
fi

configure_args() {
  local library_only="-DCMAKE_BUILD_TYPE=Release -DHUSHTONE_LIBRARY_ONLY=ON"
  case "$1" in
    release) echo "-DCMAKE_BUILD_TYPE=Release -DHUSHTONE_PERF_GUARD=ON" ;;
    asan) echo "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DHUSHTONE_SANITIZE=address,undefined" ;;
    tsan) echo "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DHUSHTONE_SANITIZE=thread" ;;
    armhf) echo "-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=$ROOT/cmake/armhf-toolchain.cmake -DHUSHTONE_BUILD_RUNNER=OFF" ;;
    aarch64) echo "-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=$ROOT/cmake/aarch64-toolchain.cmake -DHUSHTONE_BUILD_RUNNER=OFF" ;;
    liblog) echo "-DCMAKE_BUILD_TYPE=Release -DHUSHTONE_PLATFORM_LOG=ON -DHUSHTONE_BUILD_RUNNER=OFF" ;;
    clang-armv7 | clang-aarch64 | softfp)
      echo "$library_only -DCMAKE_TOOLCHAIN_FILE=$ROOT/cmake/$1-toolchain.cmake" ;;
    fuzz) echo "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DHUSHTONE_BUILD_FUZZ=ON -DHUSHTONE_BUILD_TESTS=OFF -DHUSHTONE_BUILD_RUNNER=OFF" ;;
    *) echo "unknown flavour $1" >&2; return 1 ;;
  esac
}

run_flavour() {
  local name=$1 dir=$ROOT/build/$1
  echo "=== $name: configure and build"
  # shellcheck disable=SC2046
  cmake -S "$ROOT" -B "$dir" $(configure_args "$name") >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$JOBS" >"$dir.build.log" 2>&1 || { tail -60 "$dir.build.log"; return 1; }
  echo "=== $name: test"
  if [[ $name == fuzz ]]; then
    "$ROOT/scripts/fuzz.sh" --build-dir "$dir"
  else
    local prefix=()
    # ThreadSanitizer needs a fixed address layout on kernels with high ASLR entropy.
    [[ $name == tsan ]] && prefix=(setarch "$(uname -m)" -R)
    "${prefix[@]}" ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 600
  fi
}

mkdir -p "$ROOT/build"
failed=()
times=()
for f in "${flavours[@]}"; do
  start=$SECONDS
  if ! run_flavour "$f"; then failed+=("$f"); fi
  times+=("$f $((SECONDS - start))s")
done
echo "test.sh: build and test times: ${times[*]}"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "test.sh: FAILED in: ${failed[*]}"
  exit 1
fi
echo "test.sh: all builds passed (${flavours[*]})"
