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

"$ROOT/scripts/install-deps.sh" cmake make g++ pkg-config googletest libgtest-dev libgmock-dev \
  libsndfile1-dev libsamplerate0-dev libcairo2-dev libfontconfig-dev libebur128-dev fonts-dejavu-core >&2

mkdir -p "$ROOT/build"
# Configured every time (quick once cached), so that libraries installed
# since the last run are found.
[[ -f $BUILD/CMakeCache.txt ]] || echo "run.sh: configuring $BUILD" >&2
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >"$BUILD.configure.log" 2>&1 ||
  { cat "$BUILD.configure.log" >&2; exit 1; }
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target hushtone-runner harkd-sim harkd-ctl hushtone \
  >"$BUILD.run-build.log" 2>&1 || { tail -60 "$BUILD.run-build.log" >&2; exit 1; }
if [[ ! -x $BUILD/bin/hushtone ]]; then
  echo "run.sh: the runner was not built (libsndfile, libsamplerate, cairo or libebur128 missing?); see $BUILD.configure.log" >&2
  exit 1
fi
exec "$BUILD/bin/hushtone" "$@"
