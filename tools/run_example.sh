#!/usr/bin/env bash
# Builds boreholesim and runs an example case in a scratch directory,
# leaving examples/ untouched; the console is also kept in console.txt there.
#   Usage: tools/run_example.sh [CASE [PROGRAM OPTIONS...]]   (default CASE: reference)
#   e.g.   tools/run_example.sh convection --fields fields.nc
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case_name=${1:-reference}
shift || true
[ -f "$root/examples/$case_name/Initdat" ] || { echo "no example named '$case_name' under examples/" >&2; exit 1; }

"$root/tools/install_prerequisites.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target boreholesim

run_dir="$root/run/$case_name"
rm -rf "$run_dir"
mkdir -p "$run_dir"
cp "$root/examples/$case_name/Initdat" "$run_dir/"
cd "$run_dir"
status=0
"$root/build/boreholesim" "$@" </dev/null | tee console.txt || status=$?
echo
echo "exit status $status; results in $run_dir"
exit $status
