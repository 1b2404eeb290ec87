// Solute transport step on small hand-built blocks: boundary forcing, the pass
// loop and its convergence test, the clamp of negative values, the model clock,
// the waste-zone release, and the physics of dispersion (mass balance with
// density weighting, mirror planes, stretched grids) and of upwind advection
// with retardation.
#include "transport/solute_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "model/model_state.h"
#include "transport/release_rate.h"

namespace bhs {
namespace {

constexpr float quiet_nan = std::numeric_limits<float>::quiet_NaN();

class SoluteStepTest : public ::testing::Test {
 public:
  void SetUp() override {
    state = std::make_unique<ModelState>();
    reset_model_state(*state);
  }

  // A block of nx x ny x nz nodes, spacing 1 m along x and y and dz vertically,
  // water of density 1000 at 60 deg C, no flow, no dispersion, no waste zone,
  // and the clock at the start of a one-year step at model time 0.
  void build_block(int nx, int ny, int nz, float dz = 1.0f) {
    RunParameters& run = state->run;
    run.nx = nx;
    run.ny = ny;
    run.nz = nz;
    run.dz = dz;
    run.porosity = 0.25f;
    run.retardation = 2.0f;
    run.dispersivity_over_porosity = 0.0f;
    run.diffusion_coefficient = 0.0f;
    run.zone_first_layer = 1;
    run.zone_last_layer = 0;
    for (int i = 1; i <= nx; ++i) state->grid.x(i) = float(i - 1);
    for (int j = 1; j <= ny; ++j) state->grid.y(j) = float(j - 1);
    state->density.fill(1000.0f);
    state->temperature.fill(60.0f);
    Clock& clock = state->clock;
    clock.time = 0.0f;
    clock.dt = 1.0f;
    clock.dt_sub = clock.dt / substep_count;
    clock.dt_sub_seconds = clock.dt_sub * seconds_per_year;
  }

  // Spacing growing by a factor 1.15 from 0.7 m at the mirror planes.
  void stretch_horizontal_grid() {
    float spacing = 0.7f;
    for (int i = 2; i <= state->run.nx; ++i, spacing *= 1.15f) state->grid.x(i) = state->grid.x(i - 1) + spacing;
    spacing = 0.7f;
    for (int j = 2; j <= state->run.ny; ++j, spacing *= 1.15f) state->grid.y(j) = state->grid.y(j - 1) + spacing;
  }

  // A smooth bump 1 - r^2/9 (r in nodes) of compact support around (ci, cj, ck).
  void place_bump(int ci, int cj, int ck) {
    const RunParameters& run = state->run;
    for (int k = 1; k <= run.nz; ++k) {
      for (int j = 1; j <= run.ny; ++j) {
        for (int i = 1; i <= run.nx; ++i) {
          const float r2 = float((i - ci) * (i - ci) + (j - cj) * (j - cj) + (k - ck) * (k - ck));
          state->concentration(i, j, k) = r2 < 9.0f ? 1.0f - r2 / 9.0f : 0.0f;
        }
      }
    }
  }

  std::unique_ptr<ModelState> state;
};

// Width of the control volume of node p along a horizontal direction: half
// cells on the mirror plane p = 1 and on the outer plane p = n.
double control_width(const Coordinates& coordinate, int p, int n) {
  if (p == 1) return (double(coordinate(2)) - coordinate(1)) / 2.0;
  if (p == n) return (double(coordinate(n)) - coordinate(n - 1)) / 2.0;
  return (double(coordinate(p + 1)) - coordinate(p - 1)) / 2.0;
}

// Solute content of the interior layers, sum of rho c over the control volumes,
// and its first moments (centre of the plume).
struct Plume {
  double mass = 0.0;
  double centre_x = 0.0;
  double centre_y = 0.0;
  double centre_z = 0.0;
  float peak = 0.0f;
};

Plume measure_plume(const ModelState& state) {
  const RunParameters& run = state.run;
  Plume plume;
  for (int k = 2; k <= run.nz - 1; ++k) {
    for (int j = 1; j <= run.ny; ++j) {
      for (int i = 1; i <= run.nx; ++i) {
        const double volume = control_width(state.grid.x, i, run.nx) * control_width(state.grid.y, j, run.ny) * run.dz;
        const double content = double(state.density(i, j, k)) * state.concentration(i, j, k) * volume;
        plume.mass += content;
        plume.centre_x += content * state.grid.x(i);
        plume.centre_y += content * state.grid.y(j);
        plume.centre_z += content * (k - 1) * double(run.dz);
        if (state.concentration(i, j, k) > plume.peak) plume.peak = state.concentration(i, j, k);
      }
    }
  }
  plume.centre_x /= plume.mass;
  plume.centre_y /= plume.mass;
  plume.centre_z /= plume.mass;
  return plume;
}

// ---------------------------------------------------------------------------
// Boundaries, clamp and the field at rest

struct BlockShape {
  int nx, ny, nz;
};

class SoluteAtRestTest : public SoluteStepTest, public ::testing::WithParamInterface<BlockShape> {};

// Without flow, dispersion and source the interior keeps its values exactly,
// while the boundary planes are forced: zero at i = nx, j = ny and in layer 1,
// the surface layer equal to the layer below. Negative values become zero.
TEST_P(SoluteAtRestTest, InteriorKeptBoundariesForcedNegativesZeroed) {
  const auto [nx, ny, nz] = GetParam();
  build_block(nx, ny, nz);
  for (int k = 1; k <= nz; ++k)
    for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) state->concentration(i, j, k) = 0.5f + 0.01f * float(i + 3 * j + 7 * k);
  state->concentration(2, 3, 2) = -0.25f;
  state->concentration(3, 2, nz - 1) = -0.0f;
  const auto before_field = std::make_unique<Field<float>>(state->concentration);
  const Field<float>& before = *before_field;

  advance_solute(*state);

  for (int k = 1; k <= nz; ++k) {
    for (int j = 1; j <= ny; ++j) {
      for (int i = 1; i <= nx; ++i) {
        SCOPED_TRACE(testing::Message() << "node " << i << "," << j << "," << k);
        const float value = state->concentration(i, j, k);
        if (i == nx || j == ny || k == 1) {
          EXPECT_EQ(value, 0.0f);
        } else if (k == nz) {
          EXPECT_EQ(value, before(i, j, nz - 1) > 0.0f ? before(i, j, nz - 1) : 0.0f);
        } else if (before(i, j, k) <= 0.0f) {
          EXPECT_EQ(value, 0.0f);
          EXPECT_FALSE(std::signbit(value));
        } else {
          EXPECT_EQ(value, before(i, j, k));
        }
      }
    }
  }
  // Nodes beyond the active block are not touched.
  EXPECT_EQ(state->concentration(nx + 1, 1, 2), before(nx + 1, 1, 2));
}

INSTANTIATE_TEST_SUITE_P(Shapes, SoluteAtRestTest,
                         testing::Values(BlockShape{12, 11, 6}, BlockShape{11, 14, 3}, BlockShape{13, 12, 4}),
                         [](const testing::TestParamInfo<BlockShape>& info) {
                           const BlockShape& shape = info.param;
                           return "Block" + std::to_string(shape.nx) + "x" + std::to_string(shape.ny) + "x" +
                                  std::to_string(shape.nz);
                         });

// With two layers there are no interior layers: the bottom row holds zero and
// the top row copies it, so every sub-step zeroes the field, source or not.
TEST_F(SoluteStepTest, TwoLayersZeroTheWholeField) {
  build_block(11, 12, 2);
  state->run.diffusion_coefficient = 1.0e-7f;
  state->run.zone_first_layer = 1;
  state->run.zone_last_layer = 2;
  state->grid.well_index(1, 1) = 1;
  state->grid.well_coverage(1, 1) = 1.0f;
  state->column.zone_source_flag[1](1) = 1.0f;
  state->column.zone_source_flag[1](2) = 1.0f;
  state->column.release_scale = 10.0f;
  state->decay.parent_fraction = 0.5f;
  state->concentration.fill(0.75f);

  advance_solute(*state);

  for (int k = 1; k <= 2; ++k)
    for (int j = 1; j <= 12; ++j)
      for (int i = 1; i <= 11; ++i) ASSERT_EQ(state->concentration(i, j, k), 0.0f) << i << "," << j << "," << k;
}

// ---------------------------------------------------------------------------
// Pass loop

struct PassCase {
  std::string name;
  std::function<void(SoluteStepTest&, ModelState&)> prepare;
  int expected_passes;  // summed over the 20 sub-steps of one call
};

class SolutePassTest : public SoluteStepTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(SolutePassTest, PassesPerCall) {
  build_block(12, 12, 8);
  GetParam().prepare(*this, *state);

  advance_solute(*state);

  EXPECT_EQ(state->solute_pass_count, GetParam().expected_passes);
  if (GetParam().expected_passes == 2 * substep_count) {
    // The extra pass of the last sub-step reproduced the first one exactly.
    for (int k = 1; k <= 8; ++k)
      for (int j = 1; j <= 12; ++j)
        for (int i = 1; i <= 12; ++i) ASSERT_EQ(state->stage_z(i, j, k), state->previous_pass(i, j, k));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SolutePassTest,
    testing::Values(
        // Delta max = c max = 0: one pass per sub-step.
        PassCase{"AllZero", [](SoluteStepTest&, ModelState&) {}, substep_count},
        // A field already consistent with its boundaries does not change.
        PassCase{"FieldAtRest", [](SoluteStepTest& test, ModelState&) { test.place_bump(5, 5, 4); }, substep_count},
        // Weak dispersion changes the field by far less than 1 % per sub-step.
        PassCase{"WeakDispersion",
                 [](SoluteStepTest& test, ModelState& state) {
                   test.place_bump(5, 5, 4);
                   state.run.diffusion_coefficient = 1.0e-13f;
                 },
                 substep_count},
        // Strong dispersion changes the field by more than 1 % in every
        // sub-step: exactly one extra pass each time.
        PassCase{"StrongDispersion",
                 [](SoluteStepTest& test, ModelState& state) {
                   test.place_bump(5, 5, 4);
                   state.run.diffusion_coefficient = 4.0e-6f;
                 },
                 2 * substep_count}),
    [](const testing::TestParamInfo<PassCase>& info) { return info.param.name; });

// A non-number in the field must neither hang the pass loop nor be hidden by
// the clamp: it stays a non-number in the concentration.
class SoluteNonNumberTest : public SoluteStepTest, public ::testing::WithParamInterface<float> {};

TEST_P(SoluteNonNumberTest, PassesTheClampAndTheLoopEnds) {
  build_block(12, 11, 6);
  state->run.diffusion_coefficient = GetParam();
  state->concentration.fill(0.5f);
  state->concentration(4, 5, 3) = quiet_nan;

  advance_solute(*state);

  EXPECT_TRUE(std::isnan(state->concentration(4, 5, 3)));
  EXPECT_GE(state->solute_pass_count, substep_count);
  EXPECT_LE(state->solute_pass_count, substep_count * max_solute_passes);
}

INSTANTIATE_TEST_SUITE_P(Dispersion, SoluteNonNumberTest, testing::Values(0.0f, 1.0e-6f),
                         [](const testing::TestParamInfo<float>& info) {
                           return std::string(info.param == 0.0f ? "without_diffusion" : "with_diffusion");
                         });

// ---------------------------------------------------------------------------
// Clock

class SoluteClockTest : public SoluteStepTest, public ::testing::WithParamInterface<float> {};

// Each sub-step first adds dt_sub to the clock in single precision.
TEST_P(SoluteClockTest, TimeGrowsByTwentySinglePrecisionAdditions) {
  build_block(11, 11, 3);
  state->clock.time = GetParam();
  float expected = GetParam();
  for (int s = 0; s < substep_count; ++s) expected = expected + state->clock.dt_sub;

  advance_solute(*state);

  EXPECT_EQ(state->clock.time, expected);
}

std::string start_time_name(const testing::TestParamInfo<float>& info) {
  const char* names[] = {"zero", "just_above_one", "five_hundred", "near_one_thousand"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(StartTimes, SoluteClockTest, testing::Values(0.0f, 1.0000001f, 500.0f, 998.82965f),
                         start_time_name);

TEST_F(SoluteStepTest, FirstStepEndsJustAboveOneYear) {
  build_block(11, 11, 3);
  advance_solute(*state);
  EXPECT_EQ(state->clock.time, 1.0000001f);
}

// ---------------------------------------------------------------------------
// Dispersion coefficient

// D = (alpha/phi) |q| + D_m at interior nodes, with the values copied outward
// to the planes i = nx and j = ny (the corner from (nx-1, ny-1)) and to the
// bottom and surface layers. Velocities are chosen so that every value is
// exact: q = (0.375, 0.5, 1.5) n 2^-24 with |q| = 1.625 n 2^-24.
TEST_F(SoluteStepTest, DispersionCoefficientAndItsBoundaryCopies) {
  const int nx = 11, ny = 12, nz = 5;
  build_block(nx, ny, nz);
  const float unit = std::ldexp(1.0f, -24);
  state->run.dispersivity_over_porosity = 2.0f;
  state->run.diffusion_coefficient = unit;
  auto node_number = [](int i, int j, int k) { return float(i + 13 * j + 157 * k); };
  for (int k = 1; k <= nz; ++k) {
    for (int j = 1; j <= ny; ++j) {
      for (int i = 1; i <= nx; ++i) {
        const float n = node_number(i, j, k) * unit;
        state->velocity_x(i, j, k) = 0.375f * n;
        state->velocity_y(i, j, k) = 0.5f * n;
        state->velocity_z(i, j, k) = 1.5f * n;
      }
    }
  }
  auto interior_value = [&](int i, int j, int k) { return (3.25f * node_number(i, j, k) + 1.0f) * unit; };

  advance_solute(*state);

  for (int k = 1; k <= nz; ++k) {
    const int source_k = k == 1 ? 2 : (k == nz ? nz - 1 : k);
    for (int j = 1; j <= ny; ++j) {
      for (int i = 1; i <= nx; ++i) {
        ASSERT_EQ(state->dispersion(i, j, k), interior_value(std::min(i, nx - 1), std::min(j, ny - 1), source_k))
            << i << "," << j << "," << k;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Release from the waste zone

struct ZoneCase {
  int first_layer;
  int last_layer;
  int source_from;  // interior layers that receive the release
  int source_to;
};

class SoluteZoneTest : public SoluteStepTest, public ::testing::WithParamInterface<ZoneCase> {
 protected:
  // Wells 1 and 4 cover some columns; a column of well 2 has zero coverage and
  // a covered column has no well number. Release factors as a start-up sets them.
  void place_waste(int first_layer, int last_layer) {
    RunParameters& run = state->run;
    run.zone_first_layer = first_layer;
    run.zone_last_layer = last_layer;
    for (int w = 1; w <= 4; ++w)
      for (int k = std::max(1, first_layer); k <= std::min(run.nz, last_layer); ++k)
        state->column.zone_source_flag[w](k) = 1.0f;
    state->column.release_scale = 10.0f;
    state->decay.parent_fraction = 0.5f;
    state->temperature.fill(90.0f);
    Grid& grid = state->grid;
    grid.well_index(1, 1) = 1;
    grid.well_coverage(1, 1) = 0.25f;
    grid.well_index(2, 1) = 1;
    grid.well_coverage(2, 1) = 0.1f;
    grid.well_index(6, 7) = 4;
    grid.well_coverage(6, 7) = 1.0f;
    grid.well_index(3, 3) = 2;
    grid.well_coverage(3, 3) = 0.0f;
    grid.well_index(8, 2) = 0;
    grid.well_coverage(8, 2) = 0.5f;
  }
};

// Without transport the release shows exactly where it acts: the covered
// columns of wells, in the interior layers of the zone; layer 1 stays zero and
// the surface layer copies the one below.
TEST_P(SoluteZoneTest, ReleaseOnlyInZoneLayersOfCoveredColumns) {
  const int nx = 12, ny = 12, nz = 8;
  build_block(nx, ny, nz);
  const ZoneCase zone = GetParam();
  place_waste(zone.first_layer, zone.last_layer);
  state->clock.time = 10.0f;

  advance_solute(*state);

  const Grid& grid = state->grid;
  for (int k = 1; k <= nz; ++k) {
    const int layer = k == nz ? nz - 1 : k;
    const bool zone_layer = layer >= zone.source_from && layer <= zone.source_to && k != 1;
    for (int j = 1; j <= ny; ++j) {
      for (int i = 1; i <= nx; ++i) {
        const bool released = zone_layer && grid.well_index(i, j) != 0 && grid.well_coverage(i, j) > 0.0f;
        if (released)
          EXPECT_GT(state->concentration(i, j, k), 0.0f) << i << "," << j << "," << k;
        else
          EXPECT_EQ(state->concentration(i, j, k), 0.0f) << i << "," << j << "," << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, SoluteZoneTest,
                         testing::Values(ZoneCase{3, 5, 3, 5},    // inside the block
                                         ZoneCase{1, 8, 2, 7},    // reaching the bottom and the surface
                                         ZoneCase{1, 1, 0, -1},   // the bottom layer only: no effect
                                         ZoneCase{5, 3, 0, -1}),  // empty zone
                         [](const testing::TestParamInfo<ZoneCase>& info) {
                           return "Layers" + std::to_string(info.param.first_layer) + "To" +
                                  std::to_string(info.param.last_layer);
                         });

// A refined zone whose end layers straddle the ends of the base zone releases
// with the weight 1/2 there: without transport the end layers gain about half
// the unweighted run's concentration (a little more, as exp(-c) falls slower),
// and the middle layer the same bits.
TEST_F(SoluteZoneTest, EndLayersOfAWeightedZoneReleaseHalf) {
  const int nx = 12, ny = 12, nz = 8;
  std::vector<float> unweighted(std::size_t(nz) + 1), weighted(std::size_t(nz) + 1);
  for (const float weight : {1.0f, 0.5f}) {
    build_block(nx, ny, nz);
    state->concentration.fill(0.0f);
    place_waste(3, 5);
    state->run.zone_end_weight = weight;
    state->clock.time = 10.0f;
    advance_solute(*state);
    for (int k = 1; k <= nz; ++k)
      (weight == 1.0f ? unweighted : weighted)[std::size_t(k)] = state->concentration(6, 7, k);
  }
  EXPECT_EQ(weighted[4], unweighted[4]);
  for (const int k : {3, 5}) {
    ASSERT_GT(unweighted[std::size_t(k)], 0.0f);
    EXPECT_LT(weighted[std::size_t(k)], unweighted[std::size_t(k)]);
    EXPECT_GT(weighted[std::size_t(k)], 0.45f * unweighted[std::size_t(k)]) << k;
  }
}

// The release of a sub-step is linearised about the starting value c:
// (1 + sigma) c_new = c + sigma (c + 1), sigma = exp(-c) W r dt, with r taken
// over the interval from the already advanced clock to one sub-step later.
TEST_F(SoluteStepTest, ReleaseFollowsLinearisedSourceOverAdvancedInterval) {
  build_block(11, 11, 6);
  state->run.zone_first_layer = 3;
  state->run.zone_last_layer = 3;
  for (int w = 1; w <= 4; ++w) state->column.zone_source_flag[w](3) = 1.0f;
  state->column.release_scale = 10.0f;
  state->decay.parent_fraction = 0.5f;
  state->temperature.fill(120.0f);
  state->density.fill(980.0f);
  state->grid.well_index(1, 1) = 1;
  state->grid.well_coverage(1, 1) = 0.25f;
  state->clock.time = 10.0f;
  state->concentration(1, 1, 3) = 0.3f;

  auto replay = [&](float start_time, float release_lag) {
    const Clock& clock = state->clock;
    float time = start_time;
    float c = 0.3f;
    for (int s = 0; s < substep_count; ++s) {
      time = time + clock.dt_sub;
      const float t1 = time - release_lag;
      const float r = release_rate(*state, 1, t1, t1 + clock.dt_sub, 120.0f, 980.0f, 3);
      const float sigma = std::exp(-c) * 0.25f * r * clock.dt_sub_seconds;
      c = float((double(c) + double(sigma) * (double(c) + 1.0)) / (1.0 + double(sigma)));
    }
    return c;
  };
  const float expected = replay(10.0f, 0.0f);
  // The check has the power to tell the interval one sub-step earlier apart.
  ASSERT_NE(expected, replay(10.0f, state->clock.dt_sub));
  ASSERT_GT(expected, 0.3f);

  advance_solute(*state);

  EXPECT_EQ(state->concentration(1, 1, 3), expected);
  EXPECT_EQ(state->concentration(1, 1, 4), 0.0f);
}

// ---------------------------------------------------------------------------
// Physics: dispersion

struct SpreadCase {
  std::string name;
  int ci, cj, ck;        // centre of the bump
  bool stretched;        // horizontal spacing growing away from the mirror planes
  bool layered_density;  // density varying along x, y and z
};

class SoluteSpreadTest : public SoluteStepTest, public ::testing::WithParamInterface<SpreadCase> {};

// A bump far from the absorbing planes spreads and its peak falls, while its
// content (rho c over the control volumes, half volumes on the mirror planes)
// is kept: the density-weighted fluxes are the same seen from both sides of a
// face.
TEST_P(SoluteSpreadTest, BumpSpreadsAndKeepsItsContent) {
  const SpreadCase spread = GetParam();
  const int nx = 14, ny = 14, nz = 14;
  build_block(nx, ny, nz, 1.2f);
  state->run.diffusion_coefficient = 2.0e-8f;
  if (spread.stretched) stretch_horizontal_grid();
  if (spread.layered_density) {
    for (int k = 1; k <= nz; ++k)
      for (int j = 1; j <= ny; ++j)
        for (int i = 1; i <= nx; ++i) state->density(i, j, k) = 900.0f + 15.0f * float(i + j) + 20.0f * float(k);
  }
  place_bump(spread.ci, spread.cj, spread.ck);
  const Plume before = measure_plume(*state);

  advance_solute(*state);

  const Plume after = measure_plume(*state);
  EXPECT_NEAR(after.mass / before.mass, 1.0, 1.0e-4);
  EXPECT_LT(after.peak, 0.95f * before.peak);
  // The first nodes outside the initial support along each axis are reached.
  EXPECT_GT(state->concentration(spread.ci + 3, spread.cj, spread.ck), 0.0f);
  EXPECT_GT(state->concentration(spread.ci, spread.cj + 3, spread.ck), 0.0f);
  EXPECT_GT(state->concentration(spread.ci, spread.cj, spread.ck + 3), 0.0f);
  EXPECT_GT(state->concentration(spread.ci, spread.cj, spread.ck - 3), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Cases, SoluteSpreadTest,
                         testing::Values(SpreadCase{"Interior", 6, 6, 7, false, false},
                                         SpreadCase{"InteriorStretchedLayered", 6, 6, 7, true, true},
                                         SpreadCase{"MirrorCorner", 1, 1, 7, false, false},
                                         SpreadCase{"MirrorCornerStretchedLayered", 1, 1, 7, true, true}),
                         [](const testing::TestParamInfo<SpreadCase>& info) { return info.param.name; });

// Amplification of one sub-step of the three sweeps for a separable mode with
// eigenvalues mx, my, mz of dt L_x, dt L_y, dt L_z:
//   (1 - mx/2) g1 = 1 + mx/2 + my + mz
//   (1 - my/2) g2 = 1 + mx/2 (1 + g1) + my/2 + mz
//   (1 - mz/2) g3 = 1 + mx/2 (1 + g1) + my/2 (1 + g2) + mz/2
double douglas_amplification(double mx, double my, double mz) {
  const double g1 = (1.0 + mx / 2.0 + my + mz) / (1.0 - mx / 2.0);
  const double g2 = (1.0 + mx / 2.0 * (1.0 + g1) + my / 2.0 + mz) / (1.0 - my / 2.0);
  return (1.0 + mx / 2.0 * (1.0 + g1) + my / 2.0 * (1.0 + g2) + mz / 2.0) / (1.0 - mz / 2.0);
}

// The lowest dispersion mode of a uniform block, cos along x and y (mirror at
// 1, zero at nx and ny) and sin along z (zero in layer 1, the surface layer a
// copy of the one below), is kept in shape by every sub-step and scaled by the
// amplification of the three sweeps. Large dt D / h^2 makes the stages count.
TEST_F(SoluteStepTest, DispersionModeDecaysWithThreeStageAmplification) {
  const int nx = 11, ny = 13, nz = 9;
  const double pi = std::acos(-1.0);
  build_block(nx, ny, nz, 2.0f);
  for (int j = 1; j <= ny; ++j) state->grid.y(j) = 1.5f * float(j - 1);
  state->run.diffusion_coefficient = 4.4e-6f;
  const double theta_x = pi / (2.0 * (nx - 1));
  const double theta_y = pi / (2.0 * (ny - 1));
  const double theta_z = pi / (2.0 * nz - 3.0);
  auto mode = [&](int i, int j, int k) {
    return float(std::cos(theta_x * (i - 1)) * std::cos(theta_y * (j - 1)) * std::sin(theta_z * (k - 1)));
  };
  for (int k = 1; k <= nz; ++k)
    for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) state->concentration(i, j, k) = mode(i, j, k);

  // dt D / R, and the eigenvalues of the three central second differences.
  const double weight = double(state->clock.dt_sub_seconds) * state->run.diffusion_coefficient / state->run.retardation;
  const double mx = 2.0 * weight * (std::cos(theta_x) - 1.0) / (1.0 * 1.0);
  const double my = 2.0 * weight * (std::cos(theta_y) - 1.0) / (1.5 * 1.5);
  const double mz = 2.0 * weight * (std::cos(theta_z) - 1.0) / (2.0 * 2.0);
  ASSERT_LT(mx + my + mz, -0.1);
  const double step_factor = std::pow(douglas_amplification(mx, my, mz), substep_count);

  advance_solute(*state);

  for (int k = 2; k <= nz; ++k) {
    for (int j = 1; j <= ny - 1; ++j) {
      for (int i = 1; i <= nx - 1; ++i) {
        const double expected = step_factor * mode(i, j, std::min(k, nz - 1));
        EXPECT_NEAR(state->concentration(i, j, k) / step_factor, expected / step_factor, 1.0e-5)
            << i << "," << j << "," << k;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Physics: advection

struct DriftCase {
  std::string name;
  int axis;         // 0 = x, 1 = y, 2 = z (upward)
  float direction;  // +1 or -1
  float retardation;
  float porosity;
};

class SoluteDriftTest : public SoluteStepTest, public ::testing::WithParamInterface<DriftCase> {};

// A bump in a uniform Darcy flow q moves with the retarded pore velocity
// q / (R phi); upwind differences carry nothing against the flow, and the
// content is kept.
TEST_P(SoluteDriftTest, BumpMovesWithRetardedPoreVelocity) {
  const DriftCase drift = GetParam();
  const int n = 18;
  build_block(n, n, n);
  state->run.retardation = drift.retardation;
  state->run.porosity = drift.porosity;
  const float distance = 1.0f;  // metres over the step
  const float darcy = drift.direction * distance * drift.retardation * drift.porosity / seconds_per_year;
  Field<float>& velocity =
      drift.axis == 0 ? state->velocity_x : (drift.axis == 1 ? state->velocity_y : state->velocity_z);
  velocity.fill(darcy);
  const int start = drift.direction > 0 ? 6 : 13;
  int centre[3] = {9, 9, 9};
  centre[drift.axis] = start;
  place_bump(centre[0], centre[1], centre[2]);
  const Plume before = measure_plume(*state);

  advance_solute(*state);

  const Plume after = measure_plume(*state);
  EXPECT_NEAR(after.mass / before.mass, 1.0, 1.0e-4);
  const double shift[3] = {after.centre_x - before.centre_x, after.centre_y - before.centre_y,
                           after.centre_z - before.centre_z};
  for (int axis = 0; axis < 3; ++axis) {
    const double expected = axis == drift.axis ? drift.direction * distance : 0.0;
    EXPECT_NEAR(shift[axis], expected, 1.0e-3) << "axis " << axis;
  }
  // Upstream of the initial support nothing arrives.
  int upstream[3] = {centre[0], centre[1], centre[2]};
  upstream[drift.axis] = start - int(drift.direction) * 3;
  EXPECT_EQ(state->concentration(upstream[0], upstream[1], upstream[2]), 0.0f);
  EXPECT_LT(after.peak, before.peak);
}

INSTANTIATE_TEST_SUITE_P(
    Directions, SoluteDriftTest,
    testing::Values(DriftCase{"AlongX", 0, 1.0f, 2.0f, 0.25f}, DriftCase{"AgainstX", 0, -1.0f, 1.0f, 0.5f},
                    DriftCase{"AlongY", 1, 1.0f, 4.0f, 0.2f}, DriftCase{"AgainstY", 1, -1.0f, 2.0f, 0.25f},
                    DriftCase{"Upward", 2, 1.0f, 1.0f, 0.3f}, DriftCase{"Downward", 2, -1.0f, 3.0f, 0.1f}),
    [](const testing::TestParamInfo<DriftCase>& info) { return info.param.name; });

}  // namespace
}  // namespace bhs
