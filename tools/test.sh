#!/usr/bin/env bash
# Builds boreholesim with its tests and runs the whole test suite.
#   Usage: tools/test.sh [--sanitize]
# With BOREHOLESIM_WERROR=ON in the environment (as in CI) every compiler
# warning is an error.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install_prerequisites.sh" --all

build="$root/build"
flags=(-DCMAKE_BUILD_TYPE=Release)
if [ "${1:-}" = "--sanitize" ]; then
  build="$root/build-sanitize"
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOREHOLESIM_SANITIZE=ON)
fi
flags+=(-DBOREHOLESIM_WERROR="${BOREHOLESIM_WERROR:-OFF}")
cmake -S "$root" -B "$build" "${flags[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
