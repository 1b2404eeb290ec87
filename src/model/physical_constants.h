// Physical constants shared by the subsystems of the model, each declared once.
//
// A plain list: every entry is an `inline constexpr` in the precision the
// formulas that use it are rounded in, with its unit.
#pragma once

namespace bhs {

inline constexpr float gravity = 9.8f;  // gravitational acceleration (m/s^2)

}  // namespace bhs
