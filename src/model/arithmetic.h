// Arithmetic helpers that fix the rounding of the model's formulas.
//
// The result files are compared digit for digit, so every operation must be
// rounded in the precision the model prescribes. Single-precision quantities
// are `float`, double-precision ones `double`; these helpers cover the cases
// where the obvious library call would silently change the precision.
#pragma once

namespace bhs {

// A real raised to a non-negative integer power by binary powering in the
// value's own precision: y = x if n is odd, else 1; then, while n >>= 1 leaves
// a non-zero n, x = x * x, and y = y * x where the new lowest bit of n is 1.
// (std::pow(float, int) would compute in double.)
template <class Real>
constexpr Real integer_power(Real x, int n) {
  Real y = (n & 1) ? x : Real(1);
  while ((n >>= 1) != 0) {
    x = x * x;
    if (n & 1) y = y * x;
  }
  return y;
}

// A real power with exponent 2.0, which the model evaluates as a product.
template <class Real>
constexpr Real square(Real x) {
  return x * x;
}

// Widening of a single-precision operand for a double-precision formula.
constexpr double wide(float x) { return static_cast<double>(x); }

}  // namespace bhs
