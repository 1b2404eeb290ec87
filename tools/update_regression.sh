#!/usr/bin/env bash
# Regenerates the pinned files of the small example under tests/regression/small
# and the bit patterns of the water property tables in tests/data/water_tables.txt
# from the current build. Do this only when a change of the results is intended,
# and say why in the commit message.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program="$root/build/boreholesim"
[ -x "$program" ] || { echo "build the program first (tools/test.sh)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/examples/small/Initdat" "$work/"
(cd "$work" && "$program" </dev/null >console.txt)
rm "$work/Initdat"
target="$root/tests/regression/small"
rm -rf "$target"
mkdir -p "$target"
cp "$work"/* "$target/"
ls "$target"
tests="$root/build/tests/boreholesim_tests"
[ -x "$tests" ] || { echo "build the tests first (tools/test.sh)" >&2; exit 1; }
BOREHOLESIM_WRITE_TABLE_PINS="$root/tests/data/water_tables.txt" "$tests" \
  --gtest_filter='WaterTables.ReferenceRangeIsPinnedToTheBit' >/dev/null
echo "tests/data/water_tables.txt"
