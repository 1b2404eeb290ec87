// The one model state of a borehole simulation run.
//
// Every field, table, run parameter and scratch array of the simulator lives in
// one `ModelState` object, created once at start-up (its fields hold about
// thirty megabytes at the default capacity; a refined run sizes them for its
// grid with `size_fields`) and passed by reference to every subsystem.
// Nothing is allocated after start-up. Indices are 1-based as in the
// physical description: node (i, j, k) with i along x, j along y and k over the
// layers, k = 1 the bottom of the block and k = nz the ground surface.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "model/input_bounds.h"
#include "model/parallel.h"
#include "model/perturbation.h"
#include "model/physical_constants.h"

namespace bhs {

inline constexpr int max_layer_nodes = max_nx * max_ny;
inline constexpr int property_nodes = 51;  // nodes per axis of the water property table

// Layers the column tables hold at the least (a run on the grid of "Initdat"
// holds at most max_nz; a refined column sizes them for its own layers).
inline constexpr int max_refined_layers = 101;

// Layers the fields of a run with nz layers hold: the capacity max_nz of the
// input, more for a refined column that needs them.
inline constexpr int field_layers(int nz) { return nz > max_nz ? nz : max_nz; }

// The storage extent of the 3-D fields and horizontal tables of a run: node
// columns a row holds, rows a layer holds and layers. A run on the grid of
// "Initdat" keeps the capacity of the input, 101 x 101 x 41, whatever its
// grid, so every node sits where it always has; a refined grid that exceeds
// the capacity in a direction is held at its own extent there.
struct FieldShape {
  int columns = max_nx;  // nodes a row of a layer holds, the stride from row to row (-)
  int rows = max_ny;     // rows a layer holds (-)
  int layers = max_nz;   // layers a field holds (-)
  // Nodes a layer holds.
  std::size_t layer_size() const { return std::size_t(columns) * std::size_t(rows); }
  // The longest grid line the shape holds along any direction.
  int longest_line() const { return std::max(columns, std::max(rows, layers)); }
  bool operator==(const FieldShape&) const = default;
};

// The shape that holds a grid of nx x ny x nz nodes: the default capacity,
// enlarged in every direction the grid exceeds it.
inline FieldShape field_shape(int nx, int ny, int nz) {
  return {std::max(nx, max_nx), std::max(ny, max_ny), field_layers(nz)};
}

// Storage of a field's values: allocated without writing them, so that the
// field's own zeroing, shared among the threads layer by layer, is the first
// touch of its memory (a plain vector would write every value on one thread
// first).
template <class T>
struct UntouchedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UntouchedAllocator<U>;
  };
  UntouchedAllocator() = default;
  template <class U>
  UntouchedAllocator(const UntouchedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

// A 3-D field of the extent of a FieldShape (101 x 101 x 41 nodes unless a
// refined grid needs more), indexed (i, j, k) from 1, i fastest: node
// (i, j, k) sits at (i - 1) + columns (j - 1 + rows (k - 1)). A field of the
// default shape, or one with more layers only, keeps every node where it sits
// in a field of the default capacity. A new field holds zeros, written by the
// threads layer by layer.
template <class T>
struct Field {
  // Values and index of node (i, j, k) of a field of the default shape.
  static constexpr std::size_t default_size = std::size_t(max_nx) * max_ny * max_nz;
  static constexpr std::size_t default_index(int i, int j, int k) {
    return std::size_t(i - 1) + std::size_t(max_nx) * (std::size_t(j - 1) + std::size_t(max_ny) * std::size_t(k - 1));
  }

  std::vector<T, UntouchedAllocator<T>> data;  // layer_size() values per layer

  explicit Field(FieldShape shape = {})
      : data(shape.layer_size() * std::size_t(shape.layers)),
        row_stride_(std::size_t(shape.columns)),
        layer_size_(shape.layer_size()) {
    fill(T{});
  }
  // A field of the default plan extent and `layers` layers.
  explicit Field(int layers) : Field(FieldShape{max_nx, max_ny, layers}) {}

  std::size_t index(int i, int j, int k) const {
    return std::size_t(i - 1) + row_stride_ * std::size_t(j - 1) + layer_size_ * std::size_t(k - 1);
  }
  T& operator()(int i, int j, int k) { return data[index(i, j, k)]; }
  const T& operator()(int i, int j, int k) const { return data[index(i, j, k)]; }
  // Distance in the storage between two nodes one row apart, and one layer apart.
  std::size_t row_stride() const { return row_stride_; }
  std::size_t layer_size() const { return layer_size_; }
  // Every value, the layers shared among the threads.
  void fill(T value) {
    T* const values = data.data();
    const std::size_t size = layer_size();
    run_as_team([&](Team& team) {
      team.share(layers(), [&](int first, int end) {
        std::fill(values + size * std::size_t(first), values + size * std::size_t(end), value);
      });
    });
  }
  int layers() const { return static_cast<int>(data.size() / layer_size()); }
  FieldShape shape() const {
    return {static_cast<int>(row_stride_), static_cast<int>(layer_size_ / row_stride_), layers()};
  }

 private:
  std::size_t row_stride_;  // nodes a row holds
  std::size_t layer_size_;  // nodes a layer holds
};

// A horizontal table, by default of the capacity 101 x 101, indexed (i, j)
// from 1, i fastest, rows `columns` apart as in the fields of the same shape.
template <class T>
struct Plane {
  std::vector<T> data;  // columns x rows values, zero when made

  Plane() : Plane(max_nx, max_ny) {}
  Plane(int columns, int rows) : data(std::size_t(columns) * std::size_t(rows)), row_stride_(std::size_t(columns)) {}
  std::size_t index(int i, int j) const { return std::size_t(i - 1) + row_stride_ * std::size_t(j - 1); }
  T& operator()(int i, int j) { return data[index(i, j)]; }
  const T& operator()(int i, int j) const { return data[index(i, j)]; }
  void fill(T value) { std::fill(data.begin(), data.end(), value); }
  std::size_t row_stride() const { return row_stride_; }

 private:
  std::size_t row_stride_;  // nodes a row holds
};

// A 1-based vector of fixed capacity N: entries 1..N, entry 0 unused.
template <class T, int N>
struct Vector1 {
  std::array<T, std::size_t(N) + 1> data;
  T& operator()(int n) { return data[std::size_t(n)]; }
  const T& operator()(int n) const { return data[std::size_t(n)]; }
  void fill(T value) { data.fill(value); }
};

// A 1-based vector whose length is chosen when it is made: entries 1..count,
// entry 0 unused, zero when made.
template <class T>
struct Sized1 {
  std::vector<T> data;

  explicit Sized1(int count) : data(std::size_t(count) + 1) {}
  T& operator()(int n) { return data[std::size_t(n)]; }
  const T& operator()(int n) const { return data[std::size_t(n)]; }
  void fill(T value) { std::fill(data.begin(), data.end(), value); }
  int count() const { return static_cast<int>(data.size()) - 1; }
};

// Coordinates of the nodes along x or y (m): 101 entries, more for a refined
// grid that has more nodes in the direction.
using Coordinates = Sized1<float>;

// Values read from "Initdat", in file order, and the quantities derived from them.
struct RunParameters {
  // The items of the twelve records, each with its unit and meaning in
  // model/input_records.def; record 12 ends with the output times (years).
  using real = float;
  using integer = int;
  using list = Vector1<float, max_output_count>;
#define BHS_INPUT_ITEM(record, name, kind, unit, range, meaning) kind name;
#include "model/input_records.def"

  // derived quantities
  float solid_fraction;              // 1 - porosity (-)
  float dispersivity_over_porosity;  // dispersivity / porosity (m)
  float retardation;                 // sorption retardation factor R (-)
  float rock_rho_c;                  // volumetric heat capacity of the rock grains (J/(m^3 K))
  int layer_intervals;               // nz - 1
  float dz;                          // layer spacing (m)
  float dz_squared;                  // dz * dz (m^2)
  int zone_first_layer;              // lowest layer of the waste zone
  int zone_last_layer;               // highest layer of the waste zone
  int zone_mid_layer;                // layer of the waste-zone maps and of "temper.dat"
  float zone_end_weight;             // source weight of the zone's first and last layer: 1, or 1/2
                                     // where a refined layer straddles the end of the base zone
  int x_intervals;                   // nx - 1
  int y_intervals;                   // ny - 1
  int layer_node_count;              // nx * ny, unknowns of one flow layer system
  int refinement;                    // R: intervals each interval of the "Initdat" grid is divided into (-)
  int time_refinement;               // K: further steps each step of the refined grid is divided into (-)
};

// A node column or row of each well w = 1..well_count (entry 0 unused).
using WellNodes = std::array<int, well_count + 1>;

// Whether layer k is one of the waste zone's.
inline bool in_waste_zone(const RunParameters& run, int k) {
  return run.zone_first_layer <= k && k <= run.zone_last_layer;
}

// Whether layer k is an end layer of the waste zone whose source carries a
// weight other than 1 (a refined zone at even R). Every other zone layer's
// source is used as it is, so that runs without such a weight keep their bits.
inline bool weighted_zone_end(const RunParameters& run, int k) {
  return run.zone_end_weight != 1.0f && (k == run.zone_first_layer || k == run.zone_last_layer);
}

// Time steps of a run for each one-year step of the unrefined run: R K.
inline int steps_per_year(const RunParameters& run) { return run.refinement * run.time_refinement; }

// Node coordinates, the well layout and the maps onto the 101 x 101 output
// grids. The coordinates and the well tables hold the default capacity of
// 101 x 101 nodes unless a refined grid sizes them for more (`size_grid`).
struct Grid {
  Coordinates x{max_nx};                 // x coordinate of node column i (m), x(1) = 0
  Coordinates y{max_ny};                 // y coordinate of node row j (m), y(1) = 0
  int well_column;                       // node column of the second well column
  int well_row;                          // node row of the second well row
  WellNodes well_node_i;                 // column of well w = 1..4 (entry 0 unused)
  WellNodes well_node_j;                 // row of well w = 1..4 (entry 0 unused)
  Plane<float> well_coverage;            // fraction 0..1 of a node's control area inside a well (-)
  Plane<int> well_index;                 // number 1..4 of the well covering the node, 0 if none
  float out_dx, out_dy;                  // spacing of the output grid columns and rows (m)
  float out_extent_x, out_extent_y;      // coordinate of the last output column and row (m)
  Vector1<int, output_points> out_ix;    // model interval of output column io
  Vector1<float, output_points> out_wx;  // interpolation weight of output column io
  Vector1<int, output_points> out_iy;    // model interval of output row jo
  Vector1<float, output_points> out_wy;  // interpolation weight of output row jo
};

// The undisturbed reference column and the constants of the solute source.
// The tables hold max_refined_layers layers, more for a refined column that
// has more (`size_fields`).
using ColumnValues = Sized1<float>;
struct ReferenceColumn {
  ColumnValues column_temperature{max_refined_layers};  // undisturbed temperature of layer k (deg C)
  ColumnValues column_pressure{max_refined_layers};     // hydrostatic pressure of layer k (Pa)
  ColumnValues column_density{max_refined_layers};      // water density of layer k (kg/m^3)
  std::array<ColumnValues, well_count + 1> zone_source_flag{
      ColumnValues(max_refined_layers), ColumnValues(max_refined_layers), ColumnValues(max_refined_layers),
      ColumnValues(max_refined_layers),
      ColumnValues(max_refined_layers)};  // [w](k): nonzero in the waste zone of well w
  float release_scale{};                  // factor of the solute release rate (1/m)
};

// Water density and viscosity tabulated on 51 x 51 (pressure, temperature) nodes.
struct PropertyTable {
  float t_origin;  // temperature of the first table column (deg C)
  float p_origin;  // pressure of the first table row (Pa)
  float t_step;    // temperature spacing (deg C)
  float p_step;    // pressure spacing (Pa)
  // [ip][it], 1-based (row and column 0 unused): pressure node first.
  std::array<std::array<float, property_nodes + 1>, property_nodes + 1> density_table;    // kg/m^3
  std::array<std::array<float, property_nodes + 1>, property_nodes + 1> viscosity_table;  // Pa s
};

// The decay-heat model's inventory, fixed at set-up, and its last member masses.
struct DecayHeatState {
  float a1, a2;                                      // heat production of the two single nuclides at age 0 (W/m^3)
  std::array<float, 3> p0;                           // [c] initial parent mass of chain c (kg/m^3), c = 1, 2
  std::array<std::array<double, 3>, 4> lambda;       // [j][c] decay constants (1/s)
  std::array<float, 3> b1, b2;                       // [c] chain coefficients
  std::array<std::array<double, 3>, 4> member_mass;  // [j][c] member masses of the last call (kg/m^3)
  float parent_fraction;                             // mass fraction of the tracked chain's parent (-)
};

// The driver's clock and counters.
struct Clock {
  float time;               // model time since the start of the run (years)
  float dt;                 // time step (years), 1.0 / refinement
  float dt_sub;             // concentration sub-step (years), dt / 20
  int flow_period_steps;    // time steps from one flow update to the next: flow_period years
  float dt_seconds;         // time step (s)
  float dt_sub_seconds;     // concentration sub-step (s)
  int output_pass;          // number of the current output pass, 1..output_count
  int steps_in_pass;        // time steps of the current pass
  int step;                 // ordinal of the current step within its pass
  int time_series_records;  // records written to "temper.dat" so far
  float heat_production;    // volumetric heat production of the waste at the step's start (W/m^3)
};

// Scalars of the flow update.
struct FlowScalars {
  float pseudo_time_step;  // C0 = dz^2 / 2 * 5e-4 (m^2)
  int sweep_count;         // sweeps of the last flow update (counts from 1)
  float max_speed;         // largest Darcy speed of the last update (m/s); 1e-10 before any
  float largest_change;    // largest pressure change of the last sweep (Pa)
  int layer_iterations;    // iterations of the last layer solve that iterated (-)
};

struct ModelState {
  RunParameters run{};
  Grid grid{};
  ReferenceColumn column{};
  PropertyTable properties{};
  DecayHeatState decay{};
  Clock clock{};
  FlowScalars flow{};
  int solute_pass_count{};      // passes run by the last solute step, summed over its sub-steps (-)
  Perturbation perturbation{};  // random rounding of the stored fields asked for; none by default

  // 3-D fields
  Field<float> temperature;                   // temperature of rock and water (deg C)
  Field<float> concentration;                 // concentration of the tracked nuclide (-)
  Field<float> pressure;                      // pressure minus the hydrostatic column (Pa)
  Field<float> pressure_iterate;              // new pressure of the current flow sweep (Pa)
  Field<float> density;                       // water density (kg/m^3)
  Field<float> viscosity;                     // dynamic viscosity of water (Pa s)
  Field<float> relative_kinematic_viscosity;  // (viscosity/density) over its largest value (-)
  Field<float> velocity_x;                    // Darcy velocity along x (m/s)
  Field<float> velocity_y;                    // Darcy velocity along y (m/s)
  Field<float> velocity_z;                    // Darcy velocity upward (m/s)
  Field<float> stage_x;                       // result of the x sweep (scratch)
  Field<float> stage_y;                       // result of the y sweep (scratch)
  Field<float> stage_z;                       // result of the z sweep (scratch)
  Field<float> dispersion;                    // dispersion coefficient, the same along x, y, z (m^2/s)
  Field<float> transport_velocity_x;          // q_x / (R porosity) (m/s)
  Field<float> transport_velocity_y;          // q_y / (R porosity) (m/s)
  Field<float> transport_velocity_z;          // q_z / (R porosity) (m/s)
  Field<float> previous_pass;                 // concentration of the previous solute pass (-)
};

// Calls visit(field) for every 3-D field of the state.
template <class State, class Visit>
void for_each_field(State& state, Visit&& visit) {
  for (auto* field :
       {&state.temperature, &state.concentration, &state.pressure, &state.pressure_iterate, &state.density,
        &state.viscosity, &state.relative_kinematic_viscosity, &state.velocity_x, &state.velocity_y, &state.velocity_z,
        &state.stage_x, &state.stage_y, &state.stage_z, &state.dispersion, &state.transport_velocity_x,
        &state.transport_velocity_y, &state.transport_velocity_z, &state.previous_pass})
    visit(*field);
}

// Sets every field, table and parameter to zero and the flow's speed scale to
// its undisturbed value, as at the start of a run.
void reset_model_state(ModelState& state);

// Makes every 3-D field of the state take the extent `shape`, its values zero,
// and the column tables hold shape.layers layers (start-up of a refined run
// whose grid exceeds the default capacity). Throws std::bad_alloc (or
// std::length_error) when the memory does not suffice.
void size_fields(ModelState& state, FieldShape shape);

// Makes the coordinates and the well tables of the grid hold `columns` x
// `rows` nodes, their values zero (a refined grid, before its nodes are laid).
void size_grid(Grid& grid, int columns, int rows);

}  // namespace bhs
