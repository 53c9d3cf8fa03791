#!/usr/bin/env bash
# The audio path's cost as a deterministic check: instructions per sample of
# Effect_process under callgrind, 480 frames (10 ms at 48 kHz, stereo), the
# kernels pinned to the x86-64 baseline (SSE2), in the optimised build. The
# count does not depend on the machine or its load, so the limits are exact:
#   software gain  <= 2.0 instructions per sample
#   inactive       <= 0.589 (0.5355 when this guard was set, plus 10 %)
# Usage: bench/perf_guard.sh CALLGRIND_DRIVER   (exit 1 when a limit is exceeded)
set -euo pipefail
DRIVER=$1
FRAMES=480
CALLS=200
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

command -v valgrind >/dev/null || { echo "perf_guard.sh: valgrind is not installed" >&2; exit 1; }

status=0
while read -r path limit; do
  out=$WORK/callgrind.$path
  if ! valgrind --tool=callgrind --toggle-collect=hushtone_measured_calls \
      --callgrind-out-file="$out" "$DRIVER" "$path" "$FRAMES" sse2 "$CALLS" lib \
      >"$out.stdout" 2>"$out.stderr"; then
    echo "perf_guard.sh: the $path run failed:" >&2
    cat "$out.stderr" >&2
    exit 1
  fi
  ir=$(awk '/^summary:/ {print $2}' "$out")
  verdict=$(awk -v ir="$ir" -v c="$CALLS" -v f="$FRAMES" -v limit="$limit" 'BEGIN {
    per = ir / c / (2 * f)
    printf "%.4f instructions per sample (limit %s): %s", per, limit, per <= limit ? "ok" : "EXCEEDED" }')
  echo "$path, $FRAMES frames, sse2: $verdict"
  [[ $verdict == *EXCEEDED ]] && status=1
done <<'LIMITS'
gain 2.0
inactive 0.589
LIMITS
exit $status
