#!/usr/bin/env bash
# Builds the host runner, the daemon simulator, harkd-ctl and the library in
# build/release, installing the Debian packages they need if any are
# missing. Configured every time (quick once cached), so that libraries
# installed since the last run are found. For run.sh and doc-pictures.sh.
#   scripts/build-runner.sh NAME   (NAME: the caller, for its messages and
#                                   the build log build/release.NAME-build.log)
set -euo pipefail
NAME=${1:?usage: scripts/build-runner.sh NAME}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build/release

"$ROOT/scripts/install-deps.sh" cmake make g++ pkg-config googletest libgtest-dev libgmock-dev \
  libsndfile1-dev libsamplerate0-dev libcairo2-dev libfontconfig-dev libebur128-dev fonts-dejavu-core >&2

mkdir -p "$ROOT/build"
[[ -f $BUILD/CMakeCache.txt ]] || echo "$NAME: configuring $BUILD" >&2
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >"$BUILD.configure.log" 2>&1 ||
  { cat "$BUILD.configure.log" >&2; exit 1; }
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target hushtone-runner harkd-sim harkd-ctl hushtone \
  >"$BUILD.$NAME-build.log" 2>&1 || { tail -60 "$BUILD.$NAME-build.log" >&2; exit 1; }
if [[ ! -x $BUILD/bin/hushtone ]]; then
  echo "$NAME: the runner was not built (libsndfile, libsamplerate, cairo or libebur128 missing?); see $BUILD.configure.log" >&2
  exit 1
fi
