#!/usr/bin/env bash
# Checks device/audio_effects.xml as the effect factory reads it: well
# formed, a version 2.0 root in the platform's namespace, exactly one
# library (libhushtone.so) and one effect of that library, whose UUID is the
# built library's implementation UUID and creates an instance.
# Usage: check_audio_effects_xml.sh XML PROBE LIBRARY
set -euo pipefail
XML=$1
PROBE=$2
LIBRARY=$3
NAMESPACE=http://schemas.android.com/audio/audio_effects_conf/v2_0

command -v xmllint >/dev/null || { echo "xmllint is not installed (libxml2-utils)" >&2; exit 1; }
xmllint --noout "$XML" || { echo "$XML: not well-formed" >&2; exit 1; }

value() { xmllint --xpath "string($1)" "$XML"; }
failures=()
expect() {  # description xpath expected
  local got
  got=$(value "$2")
  [[ $got == "$3" ]] || failures+=("$1: '$got', expected '$3'")
}

expect "root element" "local-name(/*)" audio_effects_conf
expect "root namespace" "namespace-uri(/*)" "$NAMESPACE"
expect "version" "/*/@version" 2.0
expect "library entries" "count(//*[local-name()='library'])" 1
expect "effect entries" "count(//*[local-name()='effect'])" 1
expect "library within <libraries>" \
  "count(/*/*[local-name()='libraries']/*[local-name()='library'])" 1
expect "effect within <effects>" "count(/*/*[local-name()='effects']/*[local-name()='effect'])" 1
expect "library path" "//*[local-name()='library']/@path" libhushtone.so
expect "effect's library" "//*[local-name()='effect']/@library" \
  "$(value "//*[local-name()='library']/@name")"

uuid=$(value "//*[local-name()='effect']/@uuid")
implementation=$("$PROBE" "$LIBRARY")
[[ ${uuid,,} == "$implementation" ]] ||
  failures+=("effect uuid: '$uuid', the library's implementation UUID is '$implementation'")
"$PROBE" "$LIBRARY" "$uuid" || failures+=("the library creates no instance by '$uuid'")

if [[ ${#failures[@]} -gt 0 ]]; then
  echo "$XML:" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "$XML: one library and one effect, UUID $uuid as in $LIBRARY"
