#!/usr/bin/env bash
# Makes the pictures of the documentation that come from the tools
# themselves, so that they show what the tools really draw:
#   docs/pictures/runner-sweep.png   hushtone --sweep (docs/runner.md)
#   docs/pictures/runner-ring.png    a ring that follows a changing room (docs/runner.md)
# The hand-written diagrams in docs/pictures/ (enable-to-level.svg) are
# their own source. Builds what it needs of build/release, as run.sh does.
# Usage: scripts/doc-pictures.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build/release

"$ROOT/scripts/build-runner.sh" doc-pictures

# The runner's private folder goes in a folder of this script's own.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$ROOT/docs/pictures"
# The default sweep (room levels 20..50 in steps of 5) of the built-in
# ringtone through the built-in gain table.
TMPDIR=$tmp "$BUILD/bin/hushtone" --sweep --no-progress --plot "$ROOT/docs/pictures/runner-sweep.svg"
# The PNG is what the documentation shows; the SVG holds the same.
rm -f "$ROOT/docs/pictures/runner-sweep.svg"
echo "doc-pictures: docs/pictures/runner-sweep.png"
# A ring of the built-in ringtone that follows a room getting louder, then
# quieter, every 2 s of its audio, with the simulator hearing the ring.
TMPDIR=$tmp "$BUILD/bin/hushtone" --room-timeline 0:30,8:45,15:25 --follow 2000 --coupling --no-progress \
  --output "$tmp/ring.wav" --plot "$ROOT/docs/pictures/runner-ring.svg" >/dev/null
rm -f "$ROOT/docs/pictures/runner-ring.svg"
echo "doc-pictures: docs/pictures/runner-ring.png"
