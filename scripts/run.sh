#!/usr/bin/env bash
# The main job: plays a ringtone through libhushtone.so in a simulated room
# and reports what the effect did (see docs/runner.md).
#   scripts/run.sh [hushtone options...]
# Installs the Debian packages the build needs if any are missing, builds the
# release build in build/release when needed, then runs
# build/release/bin/hushtone with the arguments given, in the current folder.
# With no arguments: the built-in ringtone in a room of level 35, written to
# ./hushtone-out.wav.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build/release

"$ROOT/scripts/build-runner.sh" run
exec "$BUILD/bin/hushtone" "$@"
