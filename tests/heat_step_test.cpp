// The heat transport step on small hand-built blocks: steady states it must
// keep, the fixed-temperature planes, the waste's heat source, upwind
// advection against hand-computed values, the mirror planes x = 0 and y = 0,
// and the heat balance of one step.
#include "transport/heat_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "model/model_state.h"
#include "transport/line_sweep.h"

namespace bhs {
namespace {

constexpr float step_seconds = 3.15e7f;  // one year
constexpr float not_a_number = std::numeric_limits<float>::quiet_NaN();

std::vector<float> evenly_spaced(int count, float spacing) {
  std::vector<float> coordinates(count);
  for (int n = 0; n < count; ++n) coordinates[n] = float(n) * spacing;
  return coordinates;
}

// A block of water-saturated rock: nodes at the given coordinates, nz layers dz
// apart, water of 1000 kg/m^3 at rest, no waste heat, and the temperature of
// the undisturbed column top + gradient * depth everywhere. Every value outside
// the block (index 0 included) is a non-number, so a step that reads outside
// the block shows it in its result.
void build_block(ModelState& state, const std::vector<float>& x, const std::vector<float>& y, int nz, float dz,
                 float top, float gradient) {
  for (auto* field : {&state.temperature, &state.density, &state.velocity_x, &state.velocity_y, &state.velocity_z,
                      &state.stage_x, &state.stage_y, &state.stage_z}) {
    field->fill(not_a_number);
  }
  state.grid.well_coverage.fill(not_a_number);
  state.grid.x.fill(not_a_number);
  state.grid.y.fill(not_a_number);
  state.column.column_temperature.fill(not_a_number);

  RunParameters& run = state.run;
  run.nx = int(x.size());
  run.ny = int(y.size());
  run.nz = nz;
  run.dz = dz;
  run.porosity = 0.1f;
  run.solid_fraction = 0.9f;
  run.rock_rho_c = 2.4e6f;
  run.thermal_conductivity = 2.5f;
  run.zone_first_layer = nz + 1;  // no waste zone unless a test sets one
  run.zone_last_layer = nz + 1;
  run.zone_end_weight = 1.0f;
  state.clock.heat_production = 0.0f;
  state.clock.dt_seconds = step_seconds;

  for (int i = 1; i <= run.nx; ++i) state.grid.x(i) = x[i - 1];
  for (int j = 1; j <= run.ny; ++j) state.grid.y(j) = y[j - 1];
  for (int k = 1; k <= nz; ++k) state.column.column_temperature(k) = top + gradient * (float(nz - k) * dz);
  for (int k = 1; k <= nz; ++k) {
    for (int j = 1; j <= run.ny; ++j) {
      for (int i = 1; i <= run.nx; ++i) {
        state.temperature(i, j, k) = state.column.column_temperature(k);
        state.density(i, j, k) = 1000.0f;
        state.velocity_x(i, j, k) = 0.0f;
        state.velocity_y(i, j, k) = 0.0f;
        state.velocity_z(i, j, k) = 0.0f;
      }
    }
  }
  for (int j = 1; j <= run.ny; ++j) {
    for (int i = 1; i <= run.nx; ++i) state.grid.well_coverage(i, j) = 0.0f;
  }
}

// Volumetric heat capacity of rock and pore water at a node (J/(m^3 K)).
double bulk_heat_capacity(const ModelState& state, int i, int j, int k) {
  const RunParameters& run = state.run;
  return double(run.rock_rho_c) * run.solid_fraction + double(state.density(i, j, k)) * 4200.0 * run.porosity;
}

// Advection factor a = dt rho_w c_w / Cb (s): in one step a Darcy velocity v
// carries the temperature field v * a metres.
double advection_time(const ModelState& state, int i, int j, int k) {
  return double(step_seconds) * double(state.density(i, j, k)) * 4200.0 / bulk_heat_capacity(state, i, j, k);
}

bool is_fixed_node(const RunParameters& run, int i, int j, int k) {
  return i == run.nx || j == run.ny || k == 1 || k == run.nz;
}

class HeatStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_unique<ModelState>();
    reset_model_state(*state);
  }

  // A block away from equilibrium: a warm anomaly, flow in all directions and
  // the waste's heat in two layers, on an unevenly spaced grid.
  void build_disturbed_block() {
    ModelState& s = *state;
    build_block(s, {0.0f, 3.0f, 8.0f, 16.0f, 30.0f, 55.0f, 90.0f, 140.0f},
                {0.0f, 4.0f, 11.0f, 25.0f, 50.0f, 85.0f, 130.0f}, 6, 40.0f, 10.0f, 0.03f);
    for (int k = 1; k <= s.run.nz; ++k) {
      for (int j = 1; j <= s.run.ny; ++j) {
        for (int i = 1; i <= s.run.nx; ++i) {
          if (!is_fixed_node(s.run, i, j, k))
            s.temperature(i, j, k) += 4.0f * std::sin(float(i)) * std::cos(float(j + k));
          s.density(i, j, k) = 985.0f + 2.0f * float(k) - 0.5f * float(i);
          s.velocity_x(i, j, k) = 3.0e-8f * std::sin(float(i + 2 * j + 3 * k));
          s.velocity_y(i, j, k) = 3.0e-8f * std::cos(float(3 * i - j + k));
          s.velocity_z(i, j, k) = 2.0e-8f * std::sin(float(2 * i + j - 2 * k));
        }
      }
    }
    s.grid.well_coverage(1, 1) = 0.3f;
    s.grid.well_coverage(2, 1) = 0.15f;
    s.grid.well_coverage(4, 3) = 1.0f;
    s.run.zone_first_layer = 3;
    s.run.zone_last_layer = 4;
    s.clock.heat_production = 0.1f;
  }

  std::unique_ptr<ModelState> state;
};

TEST_F(HeatStepTest, UndisturbedColumnStaysUnchanged) {
  // A temperature linear in depth is a steady state of pure conduction.
  ModelState& s = *state;
  build_block(s, {0.0f, 2.5f, 7.0f, 15.0f, 30.0f, 60.0f, 110.0f}, {0.0f, 3.0f, 9.0f, 20.0f, 45.0f, 95.0f}, 9, 50.0f,
              12.0f, 0.03f);
  advance_heat(s);
  for (int k = 1; k <= s.run.nz; ++k) {
    for (int j = 1; j <= s.run.ny; ++j) {
      for (int i = 1; i <= s.run.nx; ++i) {
        EXPECT_NEAR(s.temperature(i, j, k), s.column.column_temperature(k), 1.0e-5f) << i << "," << j << "," << k;
      }
    }
  }
}

TEST_F(HeatStepTest, FarPlanesBottomAndSurfaceHoldTheColumnTemperature) {
  ModelState& s = *state;
  build_disturbed_block();
  for (int step = 1; step <= 2; ++step) {
    SCOPED_TRACE(::testing::Message() << "step " << step);
    advance_heat(s);
    // The stage fields of the three sweeps hold the same fixed values, by
    // their fixed rows or by the fill-ins after each sweep.
    const std::pair<const char*, const Field<float>*> fields[] = {
        {"temperature", &s.temperature}, {"x stage", &s.stage_x}, {"y stage", &s.stage_y}, {"z stage", &s.stage_z}};
    for (const auto& [name, field] : fields) {
      for (int k = 1; k <= s.run.nz; ++k) {
        for (int j = 1; j <= s.run.ny; ++j) {
          for (int i = 1; i <= s.run.nx; ++i) {
            if (is_fixed_node(s.run, i, j, k)) {
              EXPECT_EQ((*field)(i, j, k), s.column.column_temperature(k)) << name << " " << i << "," << j << "," << k;
            }
          }
        }
      }
    }
  }
}

TEST_F(HeatStepTest, ReadsNothingOutsideTheBlock) {
  // Terms toward the mirror planes have zero coefficients at i = 1 and j = 1;
  // they must be left out, not multiplied with whatever lies beyond the block
  // (0 times a non-number is a non-number).
  ModelState& s = *state;
  build_disturbed_block();
  advance_heat(s);
  for (int k = 1; k <= s.run.nz; ++k) {
    for (int j = 1; j <= s.run.ny; ++j) {
      for (int i = 1; i <= s.run.nx; ++i) {
        EXPECT_TRUE(std::isfinite(s.temperature(i, j, k))) << i << "," << j << "," << k;
      }
    }
  }
}

struct WasteZoneCase {
  const char* name;
  int first_layer;
  int last_layer;
  float end_weight = 1.0f;  // weight of the source in the zone's first and last layer
};

TEST_F(HeatStepTest, SourceHeatsOnlyCoveredNodesOfTheWasteZone) {
  // Without conduction and flow every node is on its own: a node inside a well
  // and inside the waste zone warms by W H dt / Cb in one step (once, although
  // all three sweeps carry the source), times the end weight in the zone's
  // first and last layer; every other node keeps its temperature.
  const std::vector<WasteZoneCase> zones = {{"two interior layers", 3, 4},
                                            {"lowest interior layer", 2, 2},
                                            {"highest interior layer", 6, 6},
                                            {"zone reaching the fixed layers", 1, 7},
                                            {"end layers straddling the zone's ends", 2, 5, 0.5f},
                                            {"one weighted layer", 3, 3, 0.5f}};
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone.name);
    ModelState& s = *state;
    build_block(s, evenly_spaced(6, 10.0f), evenly_spaced(5, 12.0f), 7, 30.0f, 15.0f, 0.03f);
    s.run.thermal_conductivity = 0.0f;
    s.run.zone_first_layer = zone.first_layer;
    s.run.zone_last_layer = zone.last_layer;
    s.run.zone_end_weight = zone.end_weight;
    s.grid.well_coverage(1, 1) = 0.25f;
    s.grid.well_coverage(2, 1) = 0.5f;
    s.grid.well_coverage(3, 3) = 1.0f;
    s.grid.well_coverage(6, 2) = 1.0f;  // on the fixed far plane
    s.clock.heat_production = 0.1f;
    const float heat = s.clock.heat_production;

    advance_heat(s);
    for (int k = 1; k <= s.run.nz; ++k) {
      for (int j = 1; j <= s.run.ny; ++j) {
        for (int i = 1; i <= s.run.nx; ++i) {
          const float coverage = s.grid.well_coverage(i, j);
          const bool heated =
              !is_fixed_node(s.run, i, j, k) && coverage > 0.0f && zone.first_layer <= k && k <= zone.last_layer;
          const float rise = s.temperature(i, j, k) - s.column.column_temperature(k);
          if (heated) {
            const bool end = k == zone.first_layer || k == zone.last_layer;
            const double weight = end ? double(zone.end_weight) : 1.0;
            const double expected = weight * coverage * heat * step_seconds / bulk_heat_capacity(s, i, j, k);
            EXPECT_NEAR(rise, expected, 2.0e-5) << i << "," << j << "," << k;
          } else {
            EXPECT_EQ(rise, 0.0f) << i << "," << j << "," << k;
          }
        }
      }
    }
  }
}

TEST_F(HeatStepTest, TwoLayersSolveNoHorizontalLines) {
  // With only the bottom and the surface layer every node is fixed: the result
  // comes from the fixed rows alone, never from the old temperature, and only
  // two-unknown vertical lines are solved.
  ModelState& s = *state;
  build_block(s, evenly_spaced(7, 10.0f), evenly_spaced(6, 10.0f), 2, 100.0f, 10.0f, 0.03f);
  s.temperature.fill(not_a_number);
  const float mark = -999.0f;
  auto work = std::make_unique<TransportWork>(2, 4);
  for (int t = 0; t < work->thread_count(); ++t) {
    std::fill(work->thread(t).single.solution.begin(), work->thread(t).single.solution.end(), mark);
    std::fill(work->thread(t).four.solution.begin(), work->thread(t).four.solution.end(), broadcast<Singles<4>>(mark));
  }

  advance_heat(s, *work);
  for (int k = 1; k <= 2; ++k) {
    for (int j = 1; j <= s.run.ny; ++j) {
      for (int i = 1; i <= s.run.nx; ++i) {
        const float column = s.column.column_temperature(k);
        EXPECT_EQ(s.temperature(i, j, k), column) << i << "," << j << "," << k;
        EXPECT_EQ(s.stage_x(i, j, k), column) << i << "," << j << "," << k;
        EXPECT_EQ(s.stage_y(i, j, k), column) << i << "," << j << "," << k;
      }
    }
  }
  for (int t = 0; t < work->thread_count(); ++t) {
    for (int n = 3; n <= max_line_nodes; ++n) {
      EXPECT_EQ(work->thread(t).single.solution[n], mark) << "entry " << n;
      for (int l = 0; l < 4; ++l) EXPECT_EQ(work->thread(t).four.solution[n][l], mark) << "entry " << n;
    }
  }
}

// Temperature changes D(m, n) next to a single warm node (excess `warm`) in a
// uniform block without conduction, m steps downstream along one flow
// direction and n along a second one, m, n in {0, 1}. The three sweeps together
// satisfy (1 - Lx/2)(1 - Ly/2)(1 - Lz/2) D = (Lx + Ly + Lz) T, where the upwind
// operator of a direction with Courant number c = |v| dt rho_w c_w / (Cb h) is
// L f(m) = -c (f(m) - f(m - 1)), m counted downstream. Downstream of the warm
// node this is two one-sided recurrences, solved here by hand.
std::array<std::array<double, 2>, 2> downstream_changes(double first_courant, double second_courant, double warm) {
  const double a = first_courant, c = second_courant;
  // (Lp + Lq) T
  const double source[2][2] = {{-(a + c) * warm, c * warm}, {a * warm, 0.0}};
  double first[2][2];  // (1 - Lq/2) D, solved from (1 - Lp/2) first = source
  for (int n = 0; n < 2; ++n) {
    first[0][n] = source[0][n] / (1.0 + a / 2.0);
    first[1][n] = (source[1][n] + a / 2.0 * first[0][n]) / (1.0 + a / 2.0);
  }
  std::array<std::array<double, 2>, 2> change{};
  for (int m = 0; m < 2; ++m) {
    change[m][0] = first[m][0] / (1.0 + c / 2.0);
    change[m][1] = (first[m][1] + c / 2.0 * change[m][0]) / (1.0 + c / 2.0);
  }
  return change;
}

struct FlowCase {
  const char* name;
  int first_axis;  // 0 = x, 1 = y, 2 = z
  int first_sign;  // +1 along the axis, -1 against it
  double first_courant;
  int second_axis;  // -1: a single flow direction
  int second_sign;
  double second_courant;
};

TEST_F(HeatStepTest, AdvectionCarriesHeatDownstreamOnly) {
  // Upwinding: the node upstream of a warm node never sees it (for upward flow
  // the coefficient of the upper neighbour is pure conduction, here zero),
  // the downstream nodes warm as the hand-computed scheme says.
  const std::vector<FlowCase> cases = {{"east", 0, +1, 0.3, -1, 0, 0.0},
                                       {"west", 0, -1, 0.45, -1, 0, 0.0},
                                       {"north", 1, +1, 0.3, -1, 0, 0.0},
                                       {"south", 1, -1, 0.45, -1, 0, 0.0},
                                       {"upward", 2, +1, 0.3, -1, 0, 0.0},
                                       {"downward", 2, -1, 0.45, -1, 0, 0.0},
                                       {"east and north", 0, +1, 0.3, 1, +1, 0.5},
                                       {"west and upward", 0, -1, 0.35, 2, +1, 0.25},
                                       {"north and downward", 1, +1, 0.2, 2, -1, 0.4}};
  const float spacing = 20.0f, base = 40.0f, warm = 5.0f;
  const std::array<int, 3> centre = {5, 5, 5};

  for (const auto& flow : cases) {
    SCOPED_TRACE(flow.name);
    ModelState& s = *state;
    build_block(s, evenly_spaced(9, spacing), evenly_spaced(9, spacing), 9, spacing, base, 0.0f);
    s.run.thermal_conductivity = 0.0f;
    const double seconds = advection_time(s, 1, 1, 1);
    Field<float>* velocity[3] = {&s.velocity_x, &s.velocity_y, &s.velocity_z};
    auto set_velocity = [&](int axis, int sign, double courant) {
      const float v = float(sign * courant * spacing / seconds);
      for (int k = 1; k <= s.run.nz; ++k) {
        for (int j = 1; j <= s.run.ny; ++j) {
          for (int i = 1; i <= s.run.nx; ++i) (*velocity[axis])(i, j, k) = v;
        }
      }
      return std::fabs(double(v)) * seconds / spacing;  // the Courant number of the stored velocity
    };
    const double first_courant = set_velocity(flow.first_axis, flow.first_sign, flow.first_courant);
    double second_courant = 0.0;
    if (flow.second_axis >= 0) second_courant = set_velocity(flow.second_axis, flow.second_sign, flow.second_courant);
    s.temperature(centre[0], centre[1], centre[2]) = base + warm;

    advance_heat(s);
    const auto change = downstream_changes(first_courant, second_courant, warm);
    auto at = [&](int first_steps, int second_steps) {
      std::array<int, 3> node = centre;
      node[flow.first_axis] += first_steps * flow.first_sign;
      if (flow.second_axis >= 0) node[flow.second_axis] += second_steps * flow.second_sign;
      return s.temperature(node[0], node[1], node[2]);
    };
    const double tolerance = 3.0e-5;
    EXPECT_NEAR(at(0, 0), base + warm + change[0][0], tolerance) << "warm node";
    EXPECT_NEAR(at(1, 0), base + change[1][0], tolerance) << "downstream";
    EXPECT_NEAR(at(-1, 0), base, tolerance) << "upstream";
    if (flow.second_axis >= 0) {
      EXPECT_NEAR(at(0, 1), base + change[0][1], tolerance) << "downstream along the second direction";
      EXPECT_NEAR(at(1, 1), base + change[1][1], tolerance) << "diagonally downstream";
      EXPECT_NEAR(at(0, -1), base, tolerance) << "upstream along the second direction";
    }
  }
}

TEST_F(HeatStepTest, MirrorPlanesActAsTheMirroredBlock) {
  // The quarter block next to the planes x = 0 and y = 0 must evolve like the
  // middle of a whole block holding the mirrored state: same conduction into
  // the mirror image, no advection across the planes (the velocity normal to a
  // plane is ignored there), the same source.
  const int half = 9, whole = 2 * half - 1, nz = 5;
  const float spacing = 15.0f, dz = 40.0f;
  const double offset = double(half - 1) * spacing;

  auto quarter = std::make_unique<ModelState>();
  reset_model_state(*quarter);
  build_block(*quarter, evenly_spaced(half, spacing), evenly_spaced(half, spacing), nz, dz, 20.0f, 0.03f);
  build_block(*state, evenly_spaced(whole, spacing), evenly_spaced(whole, spacing), nz, dz, 20.0f, 0.03f);

  // The state at distance (x, y) from the mirror planes; velocities along x
  // and y are odd in x and y, everything else even.
  auto set_node = [&](ModelState& s, int i, int j, double x, double y) {
    for (int k = 2; k <= nz - 1; ++k) {
      const double ax = std::fabs(x), ay = std::fabs(y);
      s.temperature(i, j, k) += float(5.0 * std::exp(-(x * x) / 400.0 - (y * y) / 1200.0) * (k == 3 ? 1.0 : 0.6));
      s.density(i, j, k) = float(990.0 + 0.05 * (ax + ay) + k);
      s.velocity_x(i, j, k) = float(std::copysign(4.0e-8 * ax / (ax + 20.0) * k, x));
      s.velocity_y(i, j, k) = float(std::copysign(2.5e-8 * ay / (ay + 35.0), y));
      s.velocity_z(i, j, k) = float(3.0e-8 * std::exp(-(x * x + y * y) / 2500.0));
    }
  };
  for (int j = 1; j <= half - 1; ++j) {
    for (int i = 1; i <= half - 1; ++i) set_node(*quarter, i, j, (i - 1) * spacing, (j - 1) * spacing);
  }
  for (int j = 1; j <= whole - 1; ++j) {
    for (int i = 1; i <= whole - 1; ++i) set_node(*state, i, j, (i - 1) * spacing - offset, (j - 1) * spacing - offset);
  }
  // On the planes themselves the quarter block's normal velocity must not
  // matter; in the whole block it is zero by symmetry.
  for (int k = 2; k <= nz - 1; ++k) {
    for (int n = 1; n <= half - 1; ++n) {
      quarter->velocity_x(1, n, k) = 6.0e-7f;
      quarter->velocity_y(n, 1, k) = -6.0e-7f;
    }
  }
  const std::vector<std::array<int, 2>> covered = {{1, 1}, {2, 1}, {1, 2}};
  const float coverage[] = {0.6f, 0.2f, 0.2f};
  for (auto* s : {quarter.get(), state.get()}) {
    s->run.zone_first_layer = 3;
    s->run.zone_last_layer = 3;
    s->clock.heat_production = 0.1f;
  }
  for (std::size_t n = 0; n < covered.size(); ++n) {
    const int i = covered[n][0], j = covered[n][1];
    quarter->grid.well_coverage(i, j) = coverage[n];
    for (int si : {-1, 1}) {
      for (int sj : {-1, 1}) state->grid.well_coverage(half + si * (i - 1), half + sj * (j - 1)) = coverage[n];
    }
  }

  advance_heat(*quarter);
  advance_heat(*state);
  for (int k = 1; k <= nz; ++k) {
    for (int j = 1; j <= half; ++j) {
      for (int i = 1; i <= half; ++i) {
        EXPECT_NEAR(quarter->temperature(i, j, k), state->temperature(half - 1 + i, half - 1 + j, k), 2.0e-5)
            << i << "," << j << "," << k;
      }
    }
  }
}

TEST_F(HeatStepTest, DiscreteHarmonicFieldIsSteady) {
  // T = T0 + s (x^2 + y^2 - 2 z^2) has a zero discrete Laplacian on an even
  // grid, so conduction must leave it in place. Each direction alone changes
  // it: the directions cancel only with matching conduction weights, control
  // widths and the doubled coefficient at the mirror nodes. Only nodes several
  // spacings from the fixed planes (which do not follow the field) are
  // compared.
  const int count = 13, middle = 7;
  const float spacing = 25.0f, t0 = 50.0f;
  const double curvature = 1.0e-4;
  ModelState& s = *state;
  build_block(s, evenly_spaced(count, spacing), evenly_spaced(count, spacing), count, spacing, t0, 0.0f);
  auto harmonic = [&](int i, int j, int k) {
    const double x = s.grid.x(i), y = s.grid.y(j), z = double(k - middle) * spacing;
    return float(t0 + curvature * (x * x + y * y - 2.0 * z * z));
  };
  for (int k = 1; k <= count; ++k) {
    s.column.column_temperature(k) = harmonic(1, 1, k);
    for (int j = 1; j <= count; ++j) {
      for (int i = 1; i <= count; ++i) s.temperature(i, j, k) = harmonic(i, j, k);
    }
  }

  advance_heat(s);
  for (int k = middle - 2; k <= middle + 2; ++k) {
    for (int j = 1; j <= middle; ++j) {
      for (int i = 1; i <= middle; ++i) {
        EXPECT_NEAR(s.temperature(i, j, k), harmonic(i, j, k), 2.0e-5) << i << "," << j << "," << k;
      }
    }
  }
}

TEST_F(HeatStepTest, HeatOfOneStepIsTheSourceEnergy) {
  // Energy balance of one step with the waste heat switched on in a block
  // large enough that almost nothing reaches the fixed planes:
  // sum of Cb dT V over the nodes = H dt sum of W A dz over the heated nodes,
  // with control widths (x(i+1) - x(i-1))/2 and x(2)/2 at the mirror plane.
  ModelState& s = *state;
  const std::vector<float> coordinates = {0.0f, 4.0f, 10.0f, 18.0f, 30.0f, 45.0f, 65.0f, 90.0f, 120.0f};
  const int nz = 11;
  const float dz = 15.0f;
  build_block(s, coordinates, coordinates, nz, dz, 30.0f, 0.0f);
  for (int k = 1; k <= nz; ++k) {
    for (int j = 1; j <= s.run.ny; ++j) {
      for (int i = 1; i <= s.run.nx; ++i) s.density(i, j, k) = 1000.0f - 0.5f * float(k) - 0.3f * float(i + j);
    }
  }
  s.run.zone_first_layer = 5;
  s.run.zone_last_layer = 7;
  s.grid.well_coverage(1, 1) = 0.8f;
  s.grid.well_coverage(2, 1) = 0.3f;
  s.grid.well_coverage(1, 2) = 0.3f;
  s.grid.well_coverage(2, 2) = 0.1f;
  s.clock.heat_production = 0.1f;

  auto width = [](const Coordinates& c, int n, int count) {
    if (n == 1) return double(c(2)) / 2.0;
    if (n == count) return (double(c(n)) - c(n - 1)) / 2.0;
    return (double(c(n + 1)) - c(n - 1)) / 2.0;
  };
  std::vector<float> before(Field<float>::default_size);
  for (int k = 1; k <= nz; ++k) {
    for (int j = 1; j <= s.run.ny; ++j) {
      for (int i = 1; i <= s.run.nx; ++i) before[Field<float>::default_index(i, j, k)] = s.temperature(i, j, k);
    }
  }
  double source_energy = 0.0;
  for (int k = s.run.zone_first_layer; k <= s.run.zone_last_layer; ++k) {
    for (int j = 1; j <= s.run.ny; ++j) {
      for (int i = 1; i <= s.run.nx; ++i) {
        const double area = width(s.grid.x, i, s.run.nx) * width(s.grid.y, j, s.run.ny);
        source_energy += double(s.clock.heat_production) * step_seconds * s.grid.well_coverage(i, j) * area * dz;
      }
    }
  }

  advance_heat(s);
  double stored_energy = 0.0;
  for (int k = 1; k <= nz; ++k) {
    for (int j = 1; j <= s.run.ny; ++j) {
      for (int i = 1; i <= s.run.nx; ++i) {
        const double rise = double(s.temperature(i, j, k)) - before[Field<float>::default_index(i, j, k)];
        const double volume = width(s.grid.x, i, s.run.nx) * width(s.grid.y, j, s.run.ny) * dz;
        stored_energy += bulk_heat_capacity(s, i, j, k) * rise * volume;
      }
    }
  }
  EXPECT_GT(source_energy, 0.0);
  EXPECT_NEAR(stored_energy / source_energy, 1.0, 0.01);
}

// Full-weight discrete operator of one direction at a node, the heat balance
// per unit of bulk heat capacity times dt: conduction kappa = dt lambda / Cb
// through the control width (after - before)/2, and upwind advection with
// a = dt rho_w c_w / Cb, taking the gradient on the side the water comes from.
double direction_operator(double before, double centre, double after, double position_before, double position,
                          double position_after, double kappa, double advection, double velocity) {
  const double forward = (after - centre) / (position_after - position);
  const double backward = (centre - before) / (position - position_before);
  const double conduction = 2.0 * kappa / (position_after - position_before) * (forward - backward);
  const double upwind = std::max(velocity, 0.0) * backward + std::min(velocity, 0.0) * forward;
  return conduction - advection * upwind;
}

// The same on a mirror plane: conduction into the mirror image over half a
// control width, nothing advected across the plane.
double mirror_operator(double centre, double after, double spacing, double kappa) {
  return 2.0 * kappa * (after - centre) / (spacing * spacing);
}

// Operator of direction `axis` (0 = x, 1 = y, 2 = z) applied to the node
// values g at an interior node.
double apply_operator(const ModelState& s, const std::vector<double>& g, int axis, int i, int j, int k) {
  const double capacity = bulk_heat_capacity(s, i, j, k);
  const double kappa = double(step_seconds) * s.run.thermal_conductivity / capacity;
  const double advection = advection_time(s, i, j, k);
  auto value = [&](int di, int dj, int dk) { return g[Field<float>::default_index(i + di, j + dj, k + dk)]; };
  const double centre = value(0, 0, 0);
  const Grid& grid = s.grid;
  if (axis == 0) {
    if (i == 1) return mirror_operator(centre, value(1, 0, 0), double(grid.x(2)) - grid.x(1), kappa);
    return direction_operator(value(-1, 0, 0), centre, value(1, 0, 0), grid.x(i - 1), grid.x(i), grid.x(i + 1), kappa,
                              advection, s.velocity_x(i, j, k));
  }
  if (axis == 1) {
    if (j == 1) return mirror_operator(centre, value(0, 1, 0), double(grid.y(2)) - grid.y(1), kappa);
    return direction_operator(value(0, -1, 0), centre, value(0, 1, 0), grid.y(j - 1), grid.y(j), grid.y(j + 1), kappa,
                              advection, s.velocity_y(i, j, k));
  }
  const double dz = s.run.dz;
  return direction_operator(value(0, 0, -1), centre, value(0, 0, 1), (k - 1) * dz, k * dz, (k + 1) * dz, kappa,
                            advection, s.velocity_z(i, j, k));
}

TEST_F(HeatStepTest, SweepsComposeToTheFactoredCrankNicolsonStep) {
  // With L = Lx + Ly + Lz the full-weight operators and S the source, the
  // three sweeps together advance T by D = Z - T with
  //   (1 - Lx/2)(1 - Ly/2)(1 - Lz/2) D = (Lx + Ly + Lz) T + S
  // at every interior node, D vanishing on the fixed planes. This pins the
  // weight of every explicit part and the source of every sweep, which the
  // final temperature of a one-direction problem cannot show.
  ModelState& s = *state;
  build_disturbed_block();
  const int nx = s.run.nx, ny = s.run.ny, nz = s.run.nz;
  std::vector<double> old_temperature(Field<float>::default_size, 0.0);
  for (int k = 1; k <= nz; ++k) {
    for (int j = 1; j <= ny; ++j) {
      for (int i = 1; i <= nx; ++i) old_temperature[Field<float>::default_index(i, j, k)] = s.temperature(i, j, k);
    }
  }

  advance_heat(s);

  // change = D, then each factor (1 - L/2) applied in turn, zero on the fixed planes
  std::vector<double> change(Field<float>::default_size, 0.0);
  for (int k = 1; k <= nz; ++k) {
    for (int j = 1; j <= ny; ++j) {
      for (int i = 1; i <= nx; ++i) {
        const auto n = Field<float>::default_index(i, j, k);
        change[n] = double(s.temperature(i, j, k)) - old_temperature[n];
      }
    }
  }
  for (int axis : {2, 1, 0}) {
    std::vector<double> factored(Field<float>::default_size, 0.0);
    for (int k = 2; k <= nz - 1; ++k) {
      for (int j = 1; j <= ny - 1; ++j) {
        for (int i = 1; i <= nx - 1; ++i) {
          factored[Field<float>::default_index(i, j, k)] =
              change[Field<float>::default_index(i, j, k)] - apply_operator(s, change, axis, i, j, k) / 2.0;
        }
      }
    }
    change.swap(factored);
  }

  double largest_rate = 0.0;
  for (int k = 2; k <= nz - 1; ++k) {
    for (int j = 1; j <= ny - 1; ++j) {
      for (int i = 1; i <= nx - 1; ++i) {
        double expected = apply_operator(s, old_temperature, 0, i, j, k) +
                          apply_operator(s, old_temperature, 1, i, j, k) +
                          apply_operator(s, old_temperature, 2, i, j, k);
        if (s.run.zone_first_layer <= k && k <= s.run.zone_last_layer) {
          expected += double(s.grid.well_coverage(i, j)) * s.clock.heat_production * step_seconds /
                      bulk_heat_capacity(s, i, j, k);
        }
        largest_rate = std::max(largest_rate, std::fabs(expected));
        EXPECT_NEAR(change[Field<float>::default_index(i, j, k)], expected, 1.0e-4) << i << "," << j << "," << k;
      }
    }
  }
  EXPECT_GT(largest_rate, 0.5);  // the block is far from equilibrium
}

}  // namespace
}  // namespace bhs
