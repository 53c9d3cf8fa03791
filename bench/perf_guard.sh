#!/usr/bin/env bash
# The audio path's cost as a deterministic check: instructions per sample of
# Effect_process under callgrind, 480 frames (10 ms at 48 kHz, stereo), the
# kernels pinned to the x86-64 baseline (SSE2), in the optimised build. The
# count does not depend on the machine or its load, so the limits are exact:
#   software gain, 16-bit  <= 2.0 instructions per sample
#   inactive, 16-bit       <= 0.589 (0.5355 when this guard was set, plus 10 %)
#   software gain, float   <= 1.43 (1.2981 when this guard was set, plus 10 %)
# and the float path must cost less than the audio server's way with a 16-bit
# effect (the buffers converted to 16 bits and back around the 16-bit path).
# Usage: bench/perf_guard.sh CALLGRIND_DRIVER   (exit 1 when a limit is exceeded)
set -euo pipefail
DRIVER=$1
FRAMES=480
CALLS=200
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

command -v valgrind >/dev/null || { echo "perf_guard.sh: valgrind is not installed" >&2; exit 1; }

# per_sample PATH MODE: instructions per sample of the measured calls.
per_sample() {
  local path=$1 mode=$2 out=$WORK/callgrind.$1.$2
  if ! valgrind --tool=callgrind --toggle-collect=hushtone_measured_calls \
      --callgrind-out-file="$out" "$DRIVER" "$path" "$FRAMES" sse2 "$CALLS" "$mode" \
      >"$out.stdout" 2>"$out.stderr"; then
    echo "perf_guard.sh: the $path $mode run failed:" >&2
    cat "$out.stderr" >&2
    exit 1
  fi
  awk -v c="$CALLS" -v f="$FRAMES" '/^summary:/ {printf "%.4f", $2 / c / (2 * f)}' "$out"
}

status=0
while read -r path limit; do
  per=$(per_sample "$path" lib)
  verdict=$(awk -v per="$per" -v limit="$limit" 'BEGIN {
    printf "%s instructions per sample (limit %s): %s", per, limit, per <= limit ? "ok" : "EXCEEDED" }')
  echo "$path, $FRAMES frames, sse2: $verdict"
  if [[ $verdict == *EXCEEDED ]]; then status=1; fi
  if [[ $path == gain-float ]]; then float=$per; fi
done <<'LIMITS'
gain 2.0
inactive 0.589
gain-float 1.43
LIMITS

server=$(per_sample gain-float server)
verdict=$(awk -v f="$float" -v s="$server" 'BEGIN {
  printf "%.1fx (%s against %s per sample): %s", s / f, s, f, f < s ? "ok" : "NOT CHEAPER" }')
echo "the server's way with a 16-bit effect / the float path, gain, $FRAMES frames, sse2: $verdict"
if [[ $verdict == *"NOT CHEAPER" ]]; then status=1; fi
exit $status
