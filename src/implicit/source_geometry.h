// The waste zone as the implicit scheme's sources see it: the fraction of each
// node's control volume inside the zone, in plan (the discs of the wells cut
// by the control rectangle, computed exactly) and in depth (the part of the
// layer's control interval inside the zone's depth range), so that the heated
// area and length equal those asked for on every grid.
//
// Used by the implicit scheme's set-up; pure geometry, no state.
#pragma once

#include <vector>

namespace bhs::implicit {

// Area (m^2) of the disc of radius r centred at (cx, cy) that lies inside the
// rectangle [x0, x1] x [y0, y1].
double disc_rectangle_area(double r, double cx, double cy, double x0, double x1, double y0, double y1);

// Bounds of the control intervals of nodes 0..n-1 at `coordinates` (m): the
// first starts at the first node (a mirror plane), every other bound lies
// half way between two nodes, the last ends at the last node.
std::vector<double> control_bounds(const std::vector<double>& coordinates);

// Length (m) of the overlap of [a0, a1] and [b0, b1] (0 when they do not meet).
double overlap(double a0, double a1, double b0, double b1);

}  // namespace bhs::implicit
