#!/usr/bin/env bash
# Builds the benchmarks (build/bench, Release, the project's own flags) and
# runs them: timings of the audio path side by side with memcpy and the
# literal reference, enable-to-delivery latency, fan-out of one reply,
# allocations per buffer, and instructions per sample under callgrind.
# Prints the table and the targets; exits 1 when a benchmark found wrong
# output or an allocation.
# Instruction counts for 32-bit and 64-bit ARM come from the armhf and
# aarch64 builds run under qemu (bench/qemu_icount.sh), since valgrind does
# not run there; --no-armhf skips both.
# Usage: scripts/bench.sh [--markdown] [--no-callgrind] [--no-armhf] [-- benchmark arguments]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build/bench
markdown=()
callgrind=1
armhf=1
extra=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --markdown) markdown=(--markdown) ;;
    --no-callgrind) callgrind=0 ;;
    --no-armhf) armhf=0 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "usage: $0 [--markdown] [--no-callgrind] [--no-armhf] [-- benchmark arguments]" >&2; exit 2 ;;
  esac
  shift
done

"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/install-deps.sh" python3

mkdir -p "$BUILD"
echo "=== configure and build ($BUILD)"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DHUSHTONE_BUILD_BENCH=ON \
  -DHUSHTONE_BUILD_TESTS=OFF -DHUSHTONE_BUILD_RUNNER=OFF >"$BUILD.configure.log" 2>&1 ||
  { cat "$BUILD.configure.log"; exit 1; }
cmake --build "$BUILD" -j 4 >"$BUILD.build.log" 2>&1 || { tail -60 "$BUILD.build.log"; exit 1; }

echo "=== machine"
lscpu | grep -E '^(Model name|CPU\(s\)|Thread|Core|Socket)' || true

echo "=== benchmarks"
HOSTLOG_QUIET=1 "$BUILD/bin/hushtone_bench" --benchmark_out="$BUILD/results.json" \
  --benchmark_out_format=json ${extra[@]+"${extra[@]}"}

cg_out=$BUILD/callgrind.jsonl
rm -f "$cg_out"
if [[ $callgrind -eq 1 ]]; then
  echo "=== callgrind"
  "$ROOT/bench/callgrind.sh" "$BUILD" "$cg_out"
fi

# arm_counts NAME TOOLCHAIN ARCH OUT: the callgrind driver cross-built in
# build/bench-NAME and counted under qemu.
arm_counts() {
  local name=$1 toolchain=$2 arch=$3 out=$4 build=$ROOT/build/bench-$1
  echo "=== $name instruction counts (qemu)"
  cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/$toolchain" -DHUSHTONE_BUILD_BENCH=ON \
    -DHUSHTONE_BUILD_TESTS=OFF -DHUSHTONE_BUILD_RUNNER=OFF >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
  cmake --build "$build" -j 4 --target hushtone_callgrind_driver >"$build.build.log" 2>&1 ||
    { tail -60 "$build.build.log"; exit 1; }
  "$ROOT/bench/qemu_icount.sh" "$build" "$out" "$arch"
}

arm_out=$BUILD/armhf-icount.jsonl
arm64_out=$BUILD/aarch64-icount.jsonl
rm -f "$arm_out" "$arm64_out"
if [[ $armhf -eq 1 ]]; then
  arm_counts armhf armhf-toolchain.cmake arm "$arm_out"
  arm_counts aarch64 aarch64-toolchain.cmake aarch64 "$arm64_out"
fi

echo "=== table"
python3 "$ROOT/bench/report.py" "$BUILD/results.json" "$cg_out" "$arm_out" "$arm64_out" \
  ${markdown[@]+"${markdown[@]}"}
