// Constants of the model shared by its subsystems and by the tools, each
// declared once in model/model_constants.def (gravity, the model's year, the
// heat capacity of the water, the surface pressure, the clock's substeps, the
// fewest flow sweeps, the initial largest speed, the output grid's points,
// the number of wells).
//
// Every entry is an `inline constexpr` in the precision the formulas that use
// it are rounded in; its unit stands in the declaration.
#pragma once

namespace bhs {

#define BHS_CONSTANT(type, name, value, unit, meaning) inline constexpr type name = value;
#include "model/model_constants.def"

}  // namespace bhs
