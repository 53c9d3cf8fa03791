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
# Each build prints a line per stage (configure, build, test) with its time
# so far and the log file of the stage, and the build's progress by tenths.
# Its tests run with TMPDIR pointed at a private folder that must be empty
# again afterwards: a test that leaves files behind fails the build.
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

# The folder that holds each build's private temporary folder: $TMPDIR when
# it is short (the tests' socket paths must stay short), /tmp otherwise.
temp_base() {
  local base=${TMPDIR:-/tmp}
  [[ -d $base && ${#base} -le 40 ]] || base=/tmp
  echo "$base"
}

# Builds with the output in $2, printing a line whenever the build passes
# another tenth of its steps, so that a long build shows it is moving.
build_with_progress() {
  local dir=$1 log=$2 name=$3 start=$4
  cmake --build "$dir" -j "$JOBS" >"$log" 2>&1 &
  local pid=$! shown=0 percent
  building_pid=$pid
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    percent=$(grep -o '^\[ *[0-9]*%\]' "$log" 2>/dev/null | tail -1 | tr -dc '0-9' || true)
    if [[ -n $percent && $((percent / 10)) -gt $shown ]]; then
      shown=$((percent / 10))
      echo "    $name: build ${percent}% ($((SECONDS - start)) s)"
    fi
  done
  building_pid=""
  wait "$pid"
}

# Runs one build's tests with TMPDIR set to a private folder, which must be
# empty again once they are done: a test that leaves anything behind in the
# temporary folder fails the build, and what it left is named.
run_tests_in_private_temp() {
  local name=$1 dir=$2 tmp status=0
  tmp=$(mktemp -d "$(temp_base)/htt-XXXXXX")
  private_tmp=$tmp
  if [[ $name == fuzz ]]; then
    TMPDIR=$tmp "$ROOT/scripts/fuzz.sh" --build-dir "$dir" || status=1
  else
    local prefix=()
    # ThreadSanitizer needs a fixed address layout on kernels with high ASLR entropy.
    [[ $name == tsan ]] && prefix=(setarch "$(uname -m)" -R)
    TMPDIR=$tmp "${prefix[@]}" ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 600 || status=1
  fi
  local left
  left=$(find "$tmp" -mindepth 1 -maxdepth 1 | wc -l)
  if [[ $left -gt 0 ]]; then
    echo "=== $name: the tests left $left entries in the temporary folder $tmp:"
    find "$tmp" -mindepth 1 -maxdepth 2 | sed "s|^$tmp/|    |" | head -20
    status=1
  fi
  rm -rf "$tmp"
  private_tmp=""
  return $status
}

run_flavour() {
  local name=$1 dir=$ROOT/build/$1 start=$SECONDS
  echo "=== $name: configure (log: build/$name.configure.log)"
  # shellcheck disable=SC2046
  cmake -S "$ROOT" -B "$dir" $(configure_args "$name") >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  echo "=== $name: build with $JOBS jobs (log: build/$name.build.log)"
  build_with_progress "$dir" "$dir.build.log" "$name" "$start" || { tail -60 "$dir.build.log"; return 1; }
  local testLog=build/$name/Testing/Temporary/LastTest.log
  [[ $name == fuzz ]] && testLog="build/fuzz/fuzz-work/<target>.log"
  echo "=== $name: built ($((SECONDS - start)) s); test (log: $testLog)"
  run_tests_in_private_temp "$name" "$dir"
  local status=$?
  echo "=== $name: $([[ $status -eq 0 ]] && echo passed || echo FAILED) ($((SECONDS - start)) s)"
  return $status
}

building_pid=""
private_tmp=""
# Ctrl-C ends the build in progress and removes the private temporary folder.
trap '[[ -n $building_pid ]] && kill "$building_pid" 2>/dev/null; [[ -n $private_tmp ]] && rm -rf "$private_tmp"; exit 130' INT TERM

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
