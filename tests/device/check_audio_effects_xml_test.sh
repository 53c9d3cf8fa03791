#!/usr/bin/env bash
# The check of device/audio_effects.xml finds the faults it is there for:
# each case edits a copy of the real file with sed and runs the check on it.
# Usage: check_audio_effects_xml_test.sh XML PROBE LIBRARY
set -euo pipefail
XML=$1
PROBE=$2
LIBRARY=$3
CHECK=$(dirname "$0")/check_audio_effects_xml.sh
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

IMPLEMENTATION=bce61ec2-eca4-445c-9dcb-91cc7cce01bb
TYPE=74823d06-dd4a-11db-ba77-0002a5d5c51b
# name|sed script|pass or fail
cases=(
  "as it is||pass"
  "type UUID instead of the implementation's|s/$IMPLEMENTATION/$TYPE/|fail"
  "UUID in capitals|s/$IMPLEMENTATION/${IMPLEMENTATION^^}/|pass"
  "another namespace|s#audio_effects_conf/v2_0#audio_effects_conf/v3_0#|fail"
  "no namespace|s# xmlns=\"[^\"]*\"##|fail"
  "version 1.0|s#version=\"2.0\" xmlns#version=\"1.0\" xmlns#|fail"
  "a second effect|s#<effects>#<effects><effect name=\"b\" library=\"hushtone\" uuid=\"$IMPLEMENTATION\"/>#|fail"
  "a second library|s#<libraries>#<libraries><library name=\"b\" path=\"libb.so\"/>#|fail"
  "another library file|s#libhushtone.so#libhushtone_v2.so#|fail"
  "effect of another library|s#library=\"hushtone\"#library=\"other\"#|fail"
  "not well-formed|s#</libraries>#</libraries#|fail"
)

failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r name script expected <<<"$c"
  sed -e "$script" "$XML" >"$WORK/audio_effects.xml"
  if "$CHECK" "$WORK/audio_effects.xml" "$PROBE" "$LIBRARY" >"$WORK/out" 2>&1; then got=pass; else got=fail; fi
  if [[ $got != "$expected" ]]; then
    echo "case '$name': the check gave $got, expected $expected" >&2
    cat "$WORK/out" >&2
    failures=$((failures + 1))
  fi
done
[[ $failures -eq 0 ]] && echo "${#cases[@]} cases as expected"
exit $((failures > 0))
