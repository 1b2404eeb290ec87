// Nested refinement of the grid of "Initdat" (the --refine R option): after
// the grid of the input is built, every x, y and z interval is divided into R
// equal intervals, so base node i becomes node R (i - 1) + 1 and keeps its
// coordinate; the finest spacing becomes well_radius / (2R) and the well
// centres stay nodes. What the base grid fixes by layer keeps its physical
// place: the waste zone covers the same control length of the column, centred
// on the base zone at every R, the output layer is the base output layer's
// depth.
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
// z + dz/2R] cover the base zone's control length [z(first) - dz/2,
// z(last) + dz/2], from refine (first - 1) + 1 - R/2 to refine (last - 1) + 1 + R/2
// (R/2 truncated). At odd R the intervals tile the base zone exactly
// (R (last - first + 1) layers, every one of weight 1); at even R the base
// zone's ends fall on the first and last refined layer, whose control
// intervals lie half inside it: those two layers carry the source with
// weight 1/2 (end_weight), so that the zone holds the same length and is
// centred on the base zone. An empty base zone stays empty. Clamped to the
// range of an int.
struct ZoneLayers {
  int first;
  int last;
  float end_weight;  // weight of the source in layers first and last
};
ZoneLayers refined_zone_layers(int base_first, int base_last, int refine);

// The waste zone the grid of state holds against the one "Initdat" asks
// for: the zone's control length (end layers counted by their weight) and
// the sampled area of the wells in the block (the well coverage of every
// node times its control area) against zone_length and the 9/4 of a well's
// cross-section the block holds (a quarter of well 1, halves of wells 2 and
// 3, the whole of well 4). The heat of the waste, and its inventory, scale
// with held length x held area.
struct HeldZone {
  double length;        // m
  double asked_length;  // m
  double area;          // m^2
  double asked_area;    // m^2
  double heat_factor() const { return length * area / (asked_length * asked_area); }
};
HeldZone held_waste_zone(const ModelState& state);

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
