#!/usr/bin/env bash
# Parses a Blueprint file with Blueprint's own formatter and fails when it
# does not parse or is not formatted as bpfmt formats it (the difference is
# printed). Usage: check_bpfmt.sh ANDROID_BP
set -euo pipefail
command -v bpfmt >/dev/null || { echo "bpfmt is not installed (blueprint-tools)" >&2; exit 1; }
unformatted=$(bpfmt -l "$1") || { echo "$1: Blueprint cannot parse it" >&2; exit 1; }
if [[ -n $unformatted ]]; then
  echo "$1: not in bpfmt's format:" >&2
  bpfmt -d "$1" >&2
  exit 1
fi
echo "$1: parses and is formatted"
