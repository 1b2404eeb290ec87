// Nested refinement of the grid of "Initdat" (the --refine R option): after
// the grid of the input is built, every x, y and z interval is divided into R
// equal intervals, so base node i becomes node R (i - 1) + 1 and keeps its
// coordinate; the finest spacing becomes well_radius / (2R) and the well
// centres stay nodes. What the base grid fixes by layer keeps its physical
// place: the waste zone covers the same control length of the column, the
// output layer is the base output layer's depth.
//
// Reads: the run parameters and grid of the base. Writes: the node counts,
// layer spacing and layer numbers of state.run, and state.grid.
#pragma once

#include "model/model_state.h"

namespace bhs {

// Nodes along a direction of `base_count` nodes once each interval is divided into `refine`.
long long refined_count(int base_count, int refine);

// The refined node of base node `base_node`: refine (base_node - 1) + 1.
long long refined_node(long long base_node, int refine);

// The waste-zone layers of the refined column for the base zone layers
// first .. last: the refined layers whose control intervals [z - dz/2R,
// z + dz/2R) tile the base zone's control length [z(first) - dz/2,
// z(last) + dz/2), R (last - first + 1) layers from refine (first - 1) + 1 - R / 2.
// An empty base zone stays empty. Clamped to the range of an int.
struct ZoneLayers {
  int first;
  int last;
};
ZoneLayers refined_zone_layers(int base_first, int base_last, int refine);

// The refined coordinates of the `base_count` coordinates `base`: each
// interval divided into `refine` equal intervals, in a vector of
// max(refined count, `capacity`) entries. Throws RunError naming `axis` when
// rounding leaves two refined nodes that do not increase.
Coordinates refined_coordinates(const Coordinates& base, int base_count, int refine, int capacity, const char* axis);

// Refines the run parameters and the grid of state (built from "Initdat" with
// refinement 1) by `refine`; the coordinates and well tables of the grid are
// made again for the refined nodes (their extent field_shape's). Throws
// RunError, before anything is changed, when a node count of the refined grid
// (along a direction, in a layer, or in all) exceeds what a 32-bit count
// holds, and std::bad_alloc when its tables do not fit in memory. The caller
// sizes the fields for the refined grid (field_shape of its node counts).
void refine_grid(ModelState& state, int refine);

}  // namespace bhs
