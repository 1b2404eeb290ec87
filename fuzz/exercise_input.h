// One pass of the input path over arbitrary bytes taken as "Initdat": the
// list-directed reads, the capacity and soundness checks, the derived
// quantities and, for grids small enough to be cheap, the grid construction.
// Used by the coverage-guided fuzz target and by the test that replays its corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bhs {

// Errors are reported by the input path as exceptions and swallowed here; any
// crash, hang or sanitizer report is a fault.
void exercise_input(const std::uint8_t* data, std::size_t size);

}  // namespace bhs
