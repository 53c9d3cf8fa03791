#!/usr/bin/env bash
# Instructions per sample of Effect_process under callgrind: for each path
# (16-bit and float), frame count and kernel variant, runs the driver with
# only its measured loop collected and divides the instructions (Ir) by
# calls x samples. Also counts memcpy of the same buffer, the literal
# reference, for float the audio server's way with a 16-bit effect, and at
# 480 frames a buffer of the software gain in a ramp.
# Usage: bench/callgrind.sh BUILD_DIR OUT_FILE   (one JSON object per line)
set -euo pipefail
BUILD=$1
OUT=$2
DRIVER=$BUILD/bin/hushtone_callgrind_driver
CALLS=200
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is not installed" >&2; exit 1; }

# One line per run: path frames variant mode
jobs_file=$WORK/jobs
: >"$jobs_file"
for variant in sse2 avx2; do
  for path in gain helper inactive gain-float helper-float inactive-float; do
    for frames in 240 480 960 4096; do
      echo "$path $frames $variant lib" >>"$jobs_file"
    done
  done
  for frames in 240 480 960 4096; do
    echo "gain-float $frames $variant server" >>"$jobs_file"
  done
  # Every buffer in a ramp, against the lib rows' buffers without one.
  echo "gain 480 $variant ramp" >>"$jobs_file"
  echo "gain-float 480 $variant ramp" >>"$jobs_file"
done
for path in gain gain-float; do
  for frames in 240 480 960 4096; do
    echo "$path $frames default memcpy" >>"$jobs_file"
    echo "$path $frames default ref" >>"$jobs_file"
    echo "$path $frames default novec" >>"$jobs_file"
  done
done

run_one() {
  local path=$1 frames=$2 variant=$3 mode=$4 work=$5 driver=$6 calls=$7
  local out=$work/cg.$path.$frames.$variant.$mode
  if ! valgrind --tool=callgrind --toggle-collect=hushtone_measured_calls \
      --callgrind-out-file="$out" "$driver" "$path" "$frames" "$variant" "$calls" "$mode" \
      >"$out.stdout" 2>"$out.stderr"; then
    if grep -q "not available" "$out.stderr"; then return 0; fi  # no such CPU here
    echo "callgrind.sh: $path $frames $variant $mode failed:" >&2
    cat "$out.stderr" >&2
    return 1
  fi
  local ir ran
  ir=$(awk '/^summary:/ {print $2}' "$out")
  ran=$(awk '{print $2}' "$out.stdout")
  echo "{\"path\": \"$path\", \"frames\": $frames, \"variant\": \"$ran\", \"mode\": \"$mode\"," \
       "\"calls\": $calls, \"ir\": $ir, \"ir_per_sample\": $(awk -v ir="$ir" -v c="$calls" -v f="$frames" \
       'BEGIN {printf "%.4f", ir / c / (2 * f)}')}" >"$out.json"
}
export -f run_one
# Four runs at a time at most: the machine is shared.
xargs -P 4 -L 1 bash -c 'run_one "$0" "$1" "$2" "$3" '"$WORK $DRIVER $CALLS" <"$jobs_file"
cat "$WORK"/*.json >"$OUT"
echo "callgrind.sh: $(wc -l <"$OUT") runs written to $OUT"
