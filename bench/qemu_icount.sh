#!/usr/bin/env bash
# Instructions per sample of Effect_process on ARM, counted under qemu
# user-mode emulation (valgrind does not run under qemu). qemu runs the ARM
# callgrind driver one guest instruction per translation block (-singlestep)
# and logs every block it executes (-d exec,nochain), so the log holds one
# line per executed instruction. Two runs that differ only in the number of
# measured calls give, by their difference, the instructions of those calls
# alone. Instruction counts only: emulated time means nothing.
# Usage: bench/qemu_icount.sh BUILD_DIR OUT_FILE [arm|aarch64]   (one JSON object per line)
# arm (the default) is the armhf build, aarch64 the 64-bit ARM build.
set -euo pipefail
BUILD=$1
OUT=$2
ARCH=${3:-arm}
DRIVER=$BUILD/bin/hushtone_callgrind_driver
case $ARCH in
  arm) QEMU=qemu-arm; SYSROOT=${QEMU_LD_PREFIX:-/usr/arm-linux-gnueabihf} ;;
  aarch64) QEMU=qemu-aarch64; SYSROOT=${QEMU_LD_PREFIX:-/usr/aarch64-linux-gnu} ;;
  *) echo "qemu_icount.sh: unknown architecture $ARCH (arm or aarch64)" >&2; exit 2 ;;
esac
FEW=10
MANY=30

run_case() {  # path frames variant mode driver sysroot few many qemu
  local path=$1 frames=$2 variant=$3 mode=$4 driver=$5 sysroot=$6 few=$7 many=$8 qemu=$9
  count() {
    "$qemu" -L "$sysroot" -singlestep -d exec,nochain -D /dev/stderr \
      "$driver" "$path" "$frames" "$variant" "$1" "$mode" 2>&1 >/dev/null | grep -c '^Trace'
  }
  local a b label=$variant
  a=$(count "$few")
  b=$(count "$many")
  if [[ $mode != lib && $mode != server ]]; then label=-; fi
  awk -v p="$path" -v f="$frames" -v v="$label" -v m="$mode" -v a="$a" -v b="$b" \
      -v c=$((many - few)) 'BEGIN {
    printf "{\"path\": \"%s\", \"frames\": %d, \"variant\": \"%s\", \"mode\": \"%s\", \"ir_per_sample\": %.4f}\n",
           p, f, v, m, (b - a) / c / (2 * f) }'
}
export -f run_case

{
  for path in gain helper inactive gain-float helper-float inactive-float; do
    for frames in 240 480 960 4096; do echo "$path $frames neon lib"; done
    echo "$path 480 scalar lib"
  done
  for path in gain gain-float; do
    for mode in memcpy ref novec; do echo "$path 480 default $mode"; done
  done
  echo "gain-float 480 neon server"
} | xargs -P 4 -L 1 bash -c 'run_case "$0" "$1" "$2" "$3" '"$DRIVER $SYSROOT $FEW $MANY $QEMU" >"$OUT"
echo "qemu_icount.sh: $(wc -l <"$OUT") cases written to $OUT"
