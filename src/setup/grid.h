// Grid construction: the stretched node coordinates, the four wells, the share
// of every node's control area that lies inside a well, and the maps with which
// the result files resample fields onto the 101 x 101 output grids.
//
// Reads: the run parameters (nx, ny, well_radius, well spacings, domain lengths).
// Writes: state.grid.
#pragma once

#include "model/model_state.h"

namespace bhs {

enum class GridOutcome {
  built,            // the grid, wells and output maps are ready
  too_few_nodes_x,  // nx too small: the run stops with "Minor nx"
  too_few_nodes_y   // ny too small: the run stops with "Minor ny"
};

// The ratio r >= 1.0001 of a geometric series of n terms 1 + r + ... + r^(n-1)
// whose sum is `target`; found by a coarse scan and a bisection in single precision.
float stretch_ratio(int n, float target);

// Builds x, y, the well layout, well_coverage, well_index and the output maps.
// Returns a stop outcome (nothing built after it) when a direction has too few
// nodes; throws RunError when the input makes the grid meaningless.
GridOutcome build_grid(ModelState& state);

// From the node coordinates and the well column and row already in state.grid:
// the four wells, well_coverage, well_index and the output maps. Part of
// build_grid; called again after the nodes are refined.
void build_wells_and_output_maps(ModelState& state);

}  // namespace bhs
