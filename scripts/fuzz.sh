#!/usr/bin/env bash
# Runs every built libFuzzer target for a bounded time, starting from its
# seed corpus in fuzz/corpus/<target>/, and fails on any crash, sanitizer
# report, broken property, time-out or leak.
#
# Usage: scripts/fuzz.sh --build-dir DIR [--time SECONDS] [--target NAME]...
#                        [--workers N] [--keep-corpus DIR] [-- extra libFuzzer flags]
#   --time       seconds per target (default: $FUZZ_TIME or 20)
#   --target     run only this target (repeatable)
#   --workers    processes per target, sharing its corpus (default 1); the
#                runs reported are their sum
#   --keep-corpus  keep each target's grown corpus in DIR/<target>/ (default:
#                a scratch folder in the build dir, emptied on every run)
# The seed corpora in the repository are only read, never changed.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

build_dir=""
seconds=${FUZZ_TIME:-20}
targets=()
keep=""
workers=1
extra=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --time) seconds=$2; shift 2 ;;
    --target) targets+=("$2"); shift 2 ;;
    --keep-corpus) keep=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "fuzz.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n $build_dir ]] || { echo "fuzz.sh: --build-dir DIR is required" >&2; exit 2; }
build_dir=$(cd "$build_dir" && pwd)
# Absolute, since each target runs from its work folder.
if [[ -n $keep ]]; then
  mkdir -p "$keep"
  keep=$(cd "$keep" && pwd)
fi
list=$build_dir/fuzz-targets.txt
[[ -f $list ]] || { echo "fuzz.sh: $list missing: configure with -DHUSHTONE_BUILD_FUZZ=ON" >&2; exit 2; }
if [[ ${#targets[@]} -eq 0 ]]; then
  mapfile -t targets < <(grep -v '^$' "$list")
fi
[[ ${#targets[@]} -gt 0 ]] || { echo "fuzz.sh: no fuzz targets built" >&2; exit 2; }

work=$build_dir/fuzz-work
mkdir -p "$work"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
pids=()
# Ctrl-C (or a kill) stops every worker, not only this script.
trap '[[ ${#pids[@]} -gt 0 ]] && kill "${pids[@]}" 2>/dev/null; wait; exit 130' INT TERM
for t in "${targets[@]}"; do
  bin=$build_dir/bin/$t
  seeds=$ROOT/fuzz/corpus/$t
  [[ -x $bin ]] || { echo "fuzz.sh: $bin not built" >&2; failed+=("$t"); continue; }
  [[ -d $seeds ]] || { echo "fuzz.sh: no seed corpus $seeds" >&2; failed+=("$t"); continue; }
  if [[ -n $keep ]]; then
    corpus=$keep/$t
    mkdir -p "$corpus"
  else
    corpus=$work/$t.corpus
    rm -rf "$corpus"
    mkdir -p "$corpus"
  fi
  artifacts=$work/$t.artifacts
  mkdir -p "$artifacts"
  echo "--- $t: ${seconds}s from $(ls "$seeds" | wc -l) seeds, $workers worker(s)"
  # Each worker a process of its own on the shared corpus (libFuzzer reloads
  # it, so the workers pick up each other's finds); the grown corpus comes
  # first, so new inputs go there and not to the seeds.
  rm -f "$work/$t.log" "$work/$t".*.log
  pids=()
  for ((k = 0; k < workers; k++)); do
    log=$work/$t.log
    [[ $workers -gt 1 ]] && log=$work/$t.$k.log
    (cd "$work" && exec "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "${extra[@]}" \
        "$corpus" "$seeds") >"$log" 2>&1 &
    pids+=($!)
  done
  ok=1
  for pid in "${pids[@]}"; do wait "$pid" || ok=0; done
  logs=("$work/$t.log")
  [[ $workers -gt 1 ]] && logs=("$work/$t".*.log)
  if [[ $ok -eq 1 ]]; then
    runs=$(cat "${logs[@]}" | grep -Eo 'stat::number_of_executed_units: *[0-9]+' |
           grep -Eo '[0-9]+$' | awk '{ s += $1 } END { print s + 0 }')
    cov=$(cat "${logs[@]}" | grep -Eo 'cov: [0-9]+' | grep -Eo '[0-9]+' | sort -n | tail -1 || echo '?')
    echo "    ok: $runs runs, coverage $cov edges, corpus $(ls "$corpus" | wc -l) inputs"
  else
    echo "    FAILED: see ${logs[*]}; inputs in $artifacts"
    cat "${logs[@]}" | grep -E 'ERROR|runtime error|fuzz property|SUMMARY|Test unit written' |
      head -20 || true
    failed+=("$t")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz.sh: FAILED: ${failed[*]}"
  exit 1
fi
echo "fuzz.sh: all targets passed (${targets[*]}, ${seconds}s each)"
