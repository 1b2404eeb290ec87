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
  # The MPI library under the steady flow's solver frees its start-up tables
  # only at process end: its leaks are suppressed by library name, which needs
  # whole call stacks and its plug-ins kept loaded until the leak check.
  export OMPI_MCA_mca_base_component_disable_dlclose=1
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"
  export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$root/tools/lsan_suppressions.txt:print_suppressions=0:fast_unwind_on_malloc=0"
fi
flags+=(-DBOREHOLESIM_WERROR="${BOREHOLESIM_WERROR:-OFF}")
cmake -S "$root" -B "$build" "${flags[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
