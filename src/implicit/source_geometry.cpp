// Exact areas of a disc cut by a rectangle, and the control intervals of the
// node grid, for the implicit scheme's sources.
//
// The area of a disc of radius r (centre at the origin) inside the quadrant
// (-inf, x] x (-inf, y] is the integral over X of the chord length below y,
//   len(X) = clamp(y, -s, s) + s,   s = sqrt(r^2 - X^2),
// whose pieces integrate in closed form with F(X) = (X s + r^2 asin(X / r)) / 2,
// the antiderivative of s. A rectangle's area follows by inclusion-exclusion
// of four quadrants.
#include "implicit/source_geometry.h"

#include <algorithm>
#include <cmath>

namespace bhs::implicit {
namespace {

// Antiderivative of sqrt(r^2 - X^2) for -r <= X <= r.
double half_chord_integral(double r, double X) {
  const double s = std::sqrt(std::max(0.0, r * r - X * X));
  return 0.5 * (X * s + r * r * std::asin(std::clamp(X / r, -1.0, 1.0)));
}

// Area of the disc of radius r at the origin inside (-inf, x] x (-inf, y].
double disc_quadrant_area(double r, double x, double y) {
  if (x <= -r || y <= -r) return 0.0;
  const double right = std::min(x, r);
  // Integral of len over [a, b] for the three kinds of piece: the whole chord
  // (2 s), the chord cut at y (y + s), nothing.
  const auto whole = [&](double a, double b) {
    return b > a ? 2.0 * (half_chord_integral(r, b) - half_chord_integral(r, a)) : 0.0;
  };
  const auto cut = [&](double a, double b) {
    return b > a ? y * (b - a) + half_chord_integral(r, b) - half_chord_integral(r, a) : 0.0;
  };
  if (y >= r) return whole(-r, right);
  // For |X| >= Xc the chord's half s is at most |y|: the whole chord lies below
  // y when y >= 0, none of it when y < 0. For |X| < Xc the chord is cut at y.
  const double xc = std::sqrt(r * r - y * y);
  const double inner = cut(-xc, std::min(xc, right));
  if (y < 0.0) return inner;
  return whole(-r, std::min(-xc, right)) + inner + whole(xc, right);
}

}  // namespace

double disc_rectangle_area(double r, double cx, double cy, double x0, double x1, double y0, double y1) {
  if (!(r > 0.0) || !(x1 > x0) || !(y1 > y0)) return 0.0;
  const double area = disc_quadrant_area(r, x1 - cx, y1 - cy) - disc_quadrant_area(r, x0 - cx, y1 - cy) -
                      disc_quadrant_area(r, x1 - cx, y0 - cy) + disc_quadrant_area(r, x0 - cx, y0 - cy);
  return std::max(0.0, area);
}

std::vector<double> control_bounds(const std::vector<double>& coordinates) {
  const std::size_t n = coordinates.size();
  std::vector<double> bounds(n + 1);
  bounds[0] = coordinates[0];
  for (std::size_t i = 1; i < n; ++i) bounds[i] = 0.5 * (coordinates[i - 1] + coordinates[i]);
  bounds[n] = coordinates[n - 1];
  return bounds;
}

double overlap(double a0, double a1, double b0, double b1) {
  return std::max(0.0, std::min(a1, b1) - std::max(a0, b0));
}

}  // namespace bhs::implicit
