// The bounds of the input and of the run that the program shares with the
// Python tools: capacities of the grid and of the output times, the range of
// the water property tables, the flow period, the reader's limits. Declared
// in model/input_records.def, which the tools read as well.
#pragma once

#include <cstddef>

namespace bhs {

#define BHS_INPUT_BOUND(type, name, value, meaning) inline constexpr type name = value;
#include "model/input_records.def"

}  // namespace bhs
