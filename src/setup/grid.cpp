// Grid construction: the stretched node coordinates along x and y, the four
// wells, the share of every node's control area that lies inside a well, and
// the maps with which the result files resample fields onto the 101 x 101
// output grids. Called once at start-up, after the run parameters are read;
// everything it writes stays fixed for the rest of the run.
//
// Along each horizontal direction the spacing is finest (well_radius / 2) at
// the two well columns and widens geometrically towards the midpoint between
// them and towards the far edge of the block. All coordinates are single
// precision and are laid interval by interval, so every node carries the
// rounding of the sums before it.
#include "setup/grid.h"

#include <charconv>
#include <cmath>
#include <string>

#include "model/arithmetic.h"
#include "model/physical_constants.h"
#include "model/run_error.h"

namespace bhs {

namespace {

constexpr float lowest_stretch_ratio = 1.0001f;

// Shortest decimal text that reads back as the same single-precision value.
std::string number_text(float value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof(text), value);
  return std::string(text, result.ptr);
}

// The input of one horizontal direction and the words with which a rejection names it.
struct AxisInput {
  const char* axis;          // "x" or "y"
  int record;                // record of "Initdat" that holds the direction's values
  const char* spacing_name;  // "well_spacing_x"
  const char* length_name;   // "domain_length_x"
  const char* count_name;    // "nx"
  float well_spacing;        // distance between the two well columns (m)
  float domain_length;       // extent of the block (m)
  int node_count;            // nodes along the direction
  int node_capacity;         // nodes the coordinate array holds
};

// How the nodes of a direction split into the stretched runs. Evaluated in
// 64-bit integers so that any 32-bit node count, however absurd, gives a
// defined answer to the size check.
struct AxisLayout {
  long long inner_intervals;  // stretched intervals between a well column and the midpoint
  long long well_node;        // node of the second well column
  long long outer_intervals;  // stretched intervals beyond the second well column
};

AxisLayout axis_layout(int node_count) {
  const long long half_nodes = (static_cast<long long>(node_count) - 9) / 2 + 1;
  long long fine_pair_nodes = 2 * (half_nodes / 2);
  if (fine_pair_nodes <= 2) fine_pair_nodes = 2;
  return AxisLayout{fine_pair_nodes / 2, fine_pair_nodes + 5, static_cast<long long>(node_count) - 7 - fine_pair_nodes};
}

bool has_enough_nodes(const AxisLayout& layout) { return layout.outer_intervals >= 2; }

[[noreturn]] void reject(int record, const std::string& problem) {
  throw RunError("Initdat, record " + std::to_string(record) + ": " + problem);
}

void check_well_radius(float well_radius) {
  if (!(well_radius > 0.0f) || !std::isfinite(well_radius)) {
    reject(1, "well_radius (" + number_text(well_radius) +
                  ") must be a positive finite length: the finest grid spacing is half of it");
  }
}

// The sum of the geometric series 1 + r + ... + r^(n-1) less the target.
float series_excess(float ratio, int terms, float target) {
  return (integer_power(ratio, terms) - 1.0f) / (ratio - 1.0f) - target;
}

// The two lengths a direction stretches over, in fine spacings h = well_radius / 2:
// from 2h to the midpoint of the wells (as the sum of the m inner intervals)
// and from the second well's edge to the end of the block (the nb outer intervals).
struct StretchTargets {
  float inner;  // well_spacing / well_radius - 2
  float outer;  // (domain_length - well_spacing - well_radius) / h
};

StretchTargets stretch_targets(const AxisInput& input, float well_radius, float half_radius) {
  return StretchTargets{input.well_spacing / well_radius - 2.0f,
                        (input.domain_length - input.well_spacing - well_radius) / half_radius};
}

// Rejects the input of a direction before any node is laid: the nodes must
// fit the arrays, the block must reach beyond the second well, the well
// columns must stand more than one well diameter apart, and both stretched
// lengths must be finite positive numbers.
void check_axis_input(const AxisInput& input, float well_radius, const StretchTargets& targets) {
  const int record = input.record;
  const std::string spacing = input.spacing_name;
  const std::string length = input.length_name;
  if (input.node_count > input.node_capacity) {
    reject(record, std::string(input.count_name) + " (" + std::to_string(input.node_count) + ") exceeds the " +
                       std::to_string(input.node_capacity) + " nodes the model holds along " + input.axis);
  }
  const float well_edge = input.well_spacing + well_radius;
  if (!(input.domain_length > well_edge)) {
    reject(record, length + " (" + number_text(input.domain_length) + ") must exceed " + spacing + " + well_radius (" +
                       number_text(well_edge) + ")");
  }
  if (!(targets.inner > 0.0f) || !std::isfinite(targets.inner)) {
    reject(record, spacing + " / well_radius - 2 (" + number_text(targets.inner) +
                       ") must be a positive finite number: the wells (" + spacing + " " +
                       number_text(input.well_spacing) + ", well_radius " + number_text(well_radius) +
                       ") leave no room between them");
  }
  if (!(targets.outer > 0.0f) || !std::isfinite(targets.outer)) {
    reject(record, "(" + length + " - " + spacing + " - well_radius) / (well_radius / 2) (" +
                       number_text(targets.outer) + ") must be a positive finite number");
  }
}

// Lays the nodes of one direction and returns the node of the second well column.
//
//   c(1) = 0, c(2) = h, c(3) = 2h; c(i) = c(i-1) + h r1^(i-4) for i = 4 .. m+3
//   c(w) = s, c(w-1) = s - h, c(w-2) = s - 2h; c(w+1-i) = c(w+2-i) - h r1^(i-4) for i = 4 .. m+2
//   c(w+1) = s + h, c(w+2) = s + 2h; c(w+2+i) = c(w+1+i) + h r2^(i-1) for i = 1 .. nb
//
// with h = well_radius / 2, s the well spacing, w the second well column,
// r1 the ratio that spreads the m inner intervals from 2h to the midpoint s / 2
// and r2 the ratio that spreads the nb outer intervals from s + 2h to the end
// of the block.
int lay_axis_nodes(const AxisInput& input, const AxisLayout& layout, const StretchTargets& targets, float half_radius,
                   Coordinates& coordinate) {
  const int inner_intervals = static_cast<int>(layout.inner_intervals);
  const int well_node = static_cast<int>(layout.well_node);
  const int outer_intervals = static_cast<int>(layout.outer_intervals);
  const float spacing = input.well_spacing;

  const float inner_ratio = stretch_ratio(inner_intervals, targets.inner);
  coordinate(1) = 0.0f;
  coordinate(2) = half_radius;
  coordinate(3) = 2.0f * half_radius;
  float interval = half_radius;
  for (int i = 4; i <= inner_intervals + 3; ++i) {
    coordinate(i) = coordinate(i - 1) + interval;
    interval = interval * inner_ratio;
  }

  coordinate(well_node) = spacing;
  coordinate(well_node - 1) = spacing - half_radius;
  coordinate(well_node - 2) = spacing - 2.0f * half_radius;
  interval = half_radius;
  for (int i = 4; i <= inner_intervals + 2; ++i) {
    coordinate(well_node + 1 - i) = coordinate(well_node + 2 - i) - interval;
    interval = interval * inner_ratio;
  }

  const float outer_ratio = stretch_ratio(outer_intervals, targets.outer);
  coordinate(well_node + 1) = spacing + half_radius;
  coordinate(well_node + 2) = spacing + 2.0f * half_radius;
  interval = half_radius;
  for (int i = 1; i <= outer_intervals; ++i) {
    coordinate(well_node + 2 + i) = coordinate(well_node + 1 + i) + interval;
    interval = interval * outer_ratio;
  }
  return well_node;
}

// A direction whose well spacing is too small for its node count folds back:
// the run laid from the first well overtakes the one laid back from the second.
// Every later step divides by node intervals, so they must all be positive.
void check_axis_increasing(const AxisInput& input, const Coordinates& coordinate) {
  for (int i = 1; i <= input.node_count; ++i) {
    const bool finite = std::isfinite(coordinate(i));
    if (finite && (i == 1 || coordinate(i) > coordinate(i - 1))) continue;
    const std::string axis = input.axis;
    std::string nodes = axis + "(" + std::to_string(i) + ") = " + number_text(coordinate(i));
    if (i > 1) nodes = axis + "(" + std::to_string(i - 1) + ") = " + number_text(coordinate(i - 1)) + ", " + nodes;
    reject(input.record, "the nodes along " + axis + " are not finite and strictly increasing (" + nodes +
                             "): " + input.spacing_name + " (" + number_text(input.well_spacing) + ") and " +
                             input.length_name + " (" + number_text(input.domain_length) + ") do not suit " +
                             input.count_name + " (" + std::to_string(input.node_count) + ")");
  }
}

// The x and y grid of one direction, with the node of its second well column.
int build_axis(const AxisInput& input, float well_radius, Coordinates& coordinate) {
  const float half_radius = well_radius / 2.0f;
  const StretchTargets targets = stretch_targets(input, well_radius, half_radius);
  check_axis_input(input, well_radius, targets);
  const int well_node = lay_axis_nodes(input, axis_layout(input.node_count), targets, half_radius, coordinate);
  check_axis_increasing(input, coordinate);
  return well_node;
}

void place_wells(Grid& grid) {
  grid.well_node_i = {0, 1, grid.well_column, 1, grid.well_column};
  grid.well_node_j = {0, 1, 1, grid.well_row, grid.well_row};
}

// The share of each node's control area inside a well, by sampling the area
// on a 10 x 10 lattice of cell centres. The control interval of node i runs
// between the midpoints to its neighbours (from 0 for node 1), so
//   coverage(i, j) = (number of lattice points within well_radius of a well centre) / 100.
// The last column and row are boundary nodes and carry no source.
void build_well_coverage(const RunParameters& run, Grid& grid) {
  grid.well_coverage.fill(0.0f);
  grid.well_index.fill(0);
  const float radius_squared = run.well_radius * run.well_radius;
  const auto& x = grid.x;
  const auto& y = grid.y;
  for (int i = 1; i <= run.nx - 1; ++i) {
    const float x_start = (i == 1) ? 0.0f : (x(i - 1) + x(i)) / 2.0f;
    const float x_step = (i == 1) ? x(2) / 20.0f : (x(i + 1) - x(i - 1)) / 20.0f;
    for (int j = 1; j <= run.ny - 1; ++j) {
      const float y_start = (j == 1) ? 0.0f : (y(j - 1) + y(j)) / 2.0f;
      const float y_step = (j == 1) ? y(2) / 20.0f : (y(j + 1) - y(j - 1)) / 20.0f;
      int count = 0;
      for (int p = 1; p <= 10; ++p) {
        const float x_sample = (static_cast<float>(p) - 0.5f) * x_step + x_start;
        for (int q = 1; q <= 10; ++q) {
          const float y_sample = (static_cast<float>(q) - 0.5f) * y_step + y_start;
          for (int w = 1; w <= well_count; ++w) {
            const float dy = y_sample - y(grid.well_node_j[w]);
            const float dx = x_sample - x(grid.well_node_i[w]);
            if (dy * dy + dx * dx <= radius_squared) {
              count = count + 1;
              grid.well_index(i, j) = w;
            }
          }
        }
      }
      grid.well_coverage(i, j) = static_cast<float>(count) / 100.0f;
    }
  }
}

// The resampling map of one direction onto the 101 output columns. The output
// spacing divides the well spacing into a whole number of steps, so the
// second well column falls on an output column:
//   steps = INT(c(w) / L * 100),  spacing = c(w) / steps,  co(io) = (io - 1) spacing
// and each output coordinate gets the first model interval [c(k), c(k+1)]
// holding it (the last interval beyond c(n)) and its linear weight
//   weight = (co - c(k)) / (c(k+1) - c(k)),
// above 1 where the output grid reaches past the last node.
struct OutputMap {
  float& spacing;
  float& extent;
  Vector1<int, output_points>& interval;
  Vector1<float, output_points>& weight;
};

void build_output_map(const AxisInput& input, const Coordinates& coordinate, int well_node, OutputMap map) {
  const float well_share = coordinate(well_node) / input.domain_length * 100.0f;
  if (!(well_share >= 1.0f && well_share <= 100.0f)) {
    reject(input.record, std::string(input.spacing_name) + " (" + number_text(coordinate(well_node)) +
                             ") must be at least a hundredth of " + input.length_name + " (" +
                             number_text(input.domain_length) + "): the output grid steps to the second well");
  }
  const int steps_to_well = static_cast<int>(well_share);
  map.spacing = coordinate(well_node) / static_cast<float>(steps_to_well);
  map.extent = map.spacing * 100.0f;

  const int last_interval = input.node_count - 1;
  for (int io = 1; io <= output_points; ++io) {
    const float output_coordinate = static_cast<float>(io - 1) * map.spacing;
    int k = last_interval;
    for (int candidate = 1; candidate <= last_interval; ++candidate) {
      if (coordinate(candidate) <= output_coordinate && output_coordinate <= coordinate(candidate + 1)) {
        k = candidate;
        break;
      }
    }
    map.interval(io) = k;
    map.weight(io) = (output_coordinate - coordinate(k)) / (coordinate(k + 1) - coordinate(k));
  }
}

}  // namespace

// The ratio r of a geometric series of n terms with sum S: a coarse scan
// upward from 1.0001 in steps of 0.1 finds the first ratio whose sum exceeds
// S, then bisection narrows [1.0001, that ratio] to 1e-5.
//
// The search always ends:
// - The bisection stops when the midpoint of the bracket rounds to one of its
//   ends, as the bracket can then no longer shrink (above a ratio of 128
//   neighbouring single-precision values lie more than 1e-5 apart), and
//   returns that midpoint. Wherever the plain bisection ends by itself it ends
//   with this same value, so the ratio of every ordinary grid is unchanged.
// - When no scanned ratio reaches S (a single term sums to 1 whatever its
//   ratio; a target beyond the scanned range or not a number is never
//   reached) the bracket closes on the top of the scanned range, 1000.9001.
//   For a single term this ratio stretches nothing: only the interval h is laid.
// - A target of 1 or less, or minus infinity, needs no stretching: the lower
//   bound 1.0001 already exceeds it. A series of no terms (or a negative count,
//   which binary powering cannot take) has no ratio and gets the same bound.
float stretch_ratio(int n, float target) {
  if (n < 1) return lowest_stretch_ratio;

  const float lower_start = lowest_stretch_ratio;
  float upper = lower_start;
  for (int i = 1; i <= 10000; ++i) {
    upper = lower_start + 0.1f * static_cast<float>(i - 1);
    if (series_excess(upper, n, target) > 0.0f) break;
  }

  float lower = lower_start;
  do {
    const float ratio = (upper + lower) / 2.0f;
    if (ratio == lower || ratio == upper) return ratio;
    if (series_excess(ratio, n, target) >= 0.0f) {
      upper = ratio;
    } else {
      lower = ratio;
    }
  } while (upper - lower > 1.0e-5f);
  return (upper + lower) / 2.0f;
}

namespace {

AxisInput input_along_x(const RunParameters& run) {
  return {"x", 2, "well_spacing_x", "domain_length_x", "nx", run.well_spacing_x, run.domain_length_x, run.nx, max_nx};
}
AxisInput input_along_y(const RunParameters& run) {
  return {"y", 3, "well_spacing_y", "domain_length_y", "ny", run.well_spacing_y, run.domain_length_y, run.ny, max_ny};
}

}  // namespace

// The size of both directions is checked before anything is built or
// rejected, so a grid with too few nodes always ends the run with the
// grid-size stop, whatever else the input holds.
GridOutcome build_grid(ModelState& state) {
  const RunParameters& run = state.run;
  Grid& grid = state.grid;
  if (!has_enough_nodes(axis_layout(run.nx))) return GridOutcome::too_few_nodes_x;
  if (!has_enough_nodes(axis_layout(run.ny))) return GridOutcome::too_few_nodes_y;

  check_well_radius(run.well_radius);
  grid.well_column = build_axis(input_along_x(run), run.well_radius, grid.x);
  grid.well_row = build_axis(input_along_y(run), run.well_radius, grid.y);
  build_wells_and_output_maps(state);
  return GridOutcome::built;
}

void build_wells_and_output_maps(ModelState& state) {
  const RunParameters& run = state.run;
  Grid& grid = state.grid;
  place_wells(grid);
  build_well_coverage(run, grid);
  build_output_map(input_along_x(run), grid.x, grid.well_column,
                   {grid.out_dx, grid.out_extent_x, grid.out_ix, grid.out_wx});
  build_output_map(input_along_y(run), grid.y, grid.well_row,
                   {grid.out_dy, grid.out_extent_y, grid.out_iy, grid.out_wy});
}

}  // namespace bhs
