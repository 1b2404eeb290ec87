// Nested refinement of the grid of "Initdat": the refined node counts, layer
// spacing and layer numbers, and the refined x and y coordinates. The base
// grid is built first by setup/grid.cpp; its nodes are kept bit for bit as
// every R-th refined node, and the intervals between them are laid as
//   c(R (i - 1) + 1 + m) = c_base(i) + m (c_base(i + 1) - c_base(i)) / R,   m = 0 .. R - 1.
#include "setup/refinement.h"

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

#include "model/run_error.h"
#include "setup/grid.h"

namespace bhs {

namespace {

int clamped(long long value) { return static_cast<int>(std::clamp<long long>(value, -INT_MAX, INT_MAX)); }

[[noreturn]] void refuse(const std::string& problem) { throw RunError("--refine: " + problem); }

}  // namespace

long long refined_count(int base_count, int refine) { return refined_node(base_count, refine); }

long long refined_node(long long base_node, int refine) { return refine * (base_node - 1) + 1; }

ZoneLayers refined_zone_layers(int base_first, int base_last, int refine) {
  const long long first = refined_node(base_first, refine) - refine / 2;
  // An empty base zone: an empty refined zone of the same start.
  if (base_first > base_last) return {clamped(first), clamped(first - 1), 1.0f};
  const long long last = refined_node(base_last, refine) + refine / 2;
  return {clamped(first), clamped(last), refine % 2 == 0 ? 0.5f : 1.0f};
}

HeldZone held_waste_zone(const ModelState& state) {
  const RunParameters& run = state.run;
  const Grid& grid = state.grid;
  HeldZone zone{};
  // The zone's control length within the block, in layer numbers: from half
  // a layer below its first layer (at the first layer itself where that
  // layer's control interval lies half inside, weight 1/2) to the same above
  // its last, cut at the block's bottom and surface layers.
  const double weight = double(run.zone_end_weight);
  const double bottom = std::max(double(run.zone_first_layer) - weight + 0.5, 1.0);
  const double top = std::min(double(run.zone_last_layer) + weight - 0.5, double(run.nz));
  if (run.zone_first_layer <= run.zone_last_layer && top > bottom) zone.length = (top - bottom) * double(run.dz);
  zone.asked_length = double(run.zone_length);
  // Control widths as the coverage samples them: node 1 from 0 to half way
  // to node 2, the others between the midpoints to their neighbours.
  auto width = [](const Coordinates& c, int i) {
    return i == 1 ? double(c(2)) / 2.0 : (double(c(i + 1)) - double(c(i - 1))) / 2.0;
  };
  for (int j = 1; j <= run.ny - 1; ++j)
    for (int i = 1; i <= run.nx - 1; ++i)
      zone.area += double(grid.well_coverage(i, j)) * width(grid.x, i) * width(grid.y, j);
  const double radius = double(run.well_radius);
  zone.asked_area = 2.25 * 3.14159265358979323846 * radius * radius;
  return zone;
}

Coordinates refined_coordinates(const Coordinates& base, int base_count, int refine, int capacity, const char* axis) {
  const int last = static_cast<int>(refined_count(base_count, refine));
  Coordinates coordinate(std::max(last, capacity));
  const float parts = static_cast<float>(refine);
  for (int i = 1; i <= base_count - 1; ++i) {
    const float interval = (base(i + 1) - base(i)) / parts;
    const int node = static_cast<int>(refined_node(i, refine));
    for (int m = 0; m < refine; ++m) coordinate(node + m) = base(i) + static_cast<float>(m) * interval;
  }
  coordinate(last) = base(base_count);
  for (int i = 2; i <= last; ++i) {
    if (!(coordinate(i) > coordinate(i - 1))) {
      refuse(std::string("the refined nodes along ") + axis + " do not increase at node " + std::to_string(i) +
             " (single precision cannot divide the interval into " + std::to_string(refine) + ")");
    }
  }
  return coordinate;
}

void refine_grid(ModelState& state, int refine) {
  RunParameters& run = state.run;
  Grid& grid = state.grid;
  const long long nx = refined_count(run.nx, refine);
  const long long ny = refined_count(run.ny, refine);
  const long long nz = refined_count(run.nz, refine);
  // Node numbers, the nodes of a layer (the unknowns of a flow layer) and
  // the nodes of the grid are counted in 32-bit integers.
  if (nx > INT_MAX || ny > INT_MAX || nz > INT_MAX || nx * ny > INT_MAX || nx * ny > INT_MAX / nz) {
    refuse("the refined grid " + std::to_string(nx) + " x " + std::to_string(ny) + " x " + std::to_string(nz) +
           " has more nodes than a 32-bit count holds");
  }
  const FieldShape shape = field_shape(static_cast<int>(nx), static_cast<int>(ny), static_cast<int>(nz));
  Coordinates x = refined_coordinates(grid.x, run.nx, refine, shape.columns, "x");
  Coordinates y = refined_coordinates(grid.y, run.ny, refine, shape.rows, "y");
  size_grid(grid, shape.columns, shape.rows);
  grid.x = std::move(x);
  grid.y = std::move(y);
  grid.well_column = static_cast<int>(refined_node(grid.well_column, refine));
  grid.well_row = static_cast<int>(refined_node(grid.well_row, refine));

  const ZoneLayers zone = refined_zone_layers(run.zone_first_layer, run.zone_last_layer, refine);
  run.refinement = refine;
  run.nx = static_cast<int>(nx);
  run.ny = static_cast<int>(ny);
  run.nz = static_cast<int>(nz);
  run.layer_intervals = run.nz - 1;
  run.dz = run.domain_depth / static_cast<float>(run.layer_intervals);
  run.dz_squared = run.dz * run.dz;
  run.zone_first_layer = zone.first;
  run.zone_last_layer = zone.last;
  run.zone_end_weight = zone.end_weight;
  run.zone_mid_layer = static_cast<int>(refined_node(run.zone_mid_layer, refine));
  run.x_intervals = run.nx - 1;
  run.y_intervals = run.ny - 1;
  run.layer_node_count = run.nx * run.ny;
  build_wells_and_output_maps(state);
}

}  // namespace bhs
