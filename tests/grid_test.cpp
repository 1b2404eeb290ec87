// Tests of the grid construction: the stretched node coordinates, the ratio
// search behind them, the grid-size stop, the rejection of input that leaves
// no sound grid, the well coverage by sampling and the output resampling maps.
#include "setup/grid.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "model/model_state.h"
#include "model/run_error.h"

namespace bhs {
namespace {

constexpr float not_a_number = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// Fixture whose every test starts from a reset state with one square layout: well radius 1 m,
// wells 50 m apart and a 500 m block of 41 nodes along both x and y.
class GridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_unique<ModelState>();
    reset_model_state(*state);
    set_square(1.0f, 50.0f, 500.0f, 41);
  }

  // Sets only the x spacing, length and node count; the well radius is shared by both directions
  // and is set through set_square or directly.
  void set_x(float spacing, float length, int nodes) {
    state->run.well_spacing_x = spacing;
    state->run.domain_length_x = length;
    state->run.nx = nodes;
  }
  void set_y(float spacing, float length, int nodes) {
    state->run.well_spacing_y = spacing;
    state->run.domain_length_y = length;
    state->run.ny = nodes;
  }
  // The same layout along x and y.
  void set_square(float radius, float spacing, float length, int nodes) {
    state->run.well_radius = radius;
    set_x(spacing, length, nodes);
    set_y(spacing, length, nodes);
  }

  std::unique_ptr<ModelState> state;
};

// The ratio whose n-term geometric series sums to the target, by bisection in double.
double reference_ratio(int n, double target) {
  // Bisection in double over the same bracket as the grid's search; for r > 1 the sum (r^n - 1) /
  // (r - 1) rises with r, so a sum at or above the target pulls the upper bound down. 200 halvings
  // leave the bracket far narrower than float precision. For n = 2 and target 5 the sum is 1 + r,
  // giving r = 4.
  double lower = 1.0001, upper = 2000.0;
  for (int iteration = 0; iteration < 200; ++iteration) {
    const double middle = (lower + upper) / 2.0;
    const double sum = (std::pow(middle, n) - 1.0) / (middle - 1.0);
    (sum >= target ? upper : lower) = middle;
  }
  return (lower + upper) / 2.0;
}

TEST_F(GridTest, FortyOneNodesAreFineAtTheWellsAndStretchSymmetricallyBetweenThem) {
  // Fine spacing near a well is half the radius, 0.5 m, so nodes 1 to 4 and the seven nodes around
  // node 21 lie on that 0.5 m step.
  ASSERT_EQ(build_grid(*state), GridOutcome::built);
  const auto& x = state->grid.x;
  EXPECT_EQ(state->grid.well_column, 21);
  const float first_nodes[] = {0.0f, 0.5f, 1.0f, 1.5f};
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(x(i), first_nodes[i - 1]) << "node " << i;
  const float well_nodes[] = {48.5f, 49.0f, 49.5f, 50.0f, 50.5f, 51.0f, 51.5f};
  for (int i = 18; i <= 24; ++i) EXPECT_EQ(x(i), well_nodes[i - 18]) << "node " << i;
  EXPECT_NEAR(x(11), 25.0f, 1.0e-3f);
  EXPECT_NEAR(x(41), 500.0f, 2.0e-2f);

  // Intervals grow by r1 from the first well and mirror about the midpoint.
  const float inner_ratio = stretch_ratio(8, 48.0f);
  EXPECT_NEAR(inner_ratio, 1.4927f, 1.0e-4f);
  EXPECT_NEAR((x(6) - x(5)) / (x(5) - x(4)), inner_ratio, 1.0e-4f);
  for (int k = 1; k <= 9; ++k) EXPECT_NEAR(50.0f - x(21 - k), x(1 + k), 2.0e-4f) << "offset " << k;
  // Beyond the second well they grow by r2.
  const float outer_ratio = stretch_ratio(18, 898.0f);
  EXPECT_NEAR(outer_ratio, 1.3836f, 1.0e-4f);
  EXPECT_NEAR((x(27) - x(26)) / (x(26) - x(25)), outer_ratio, 1.0e-4f);
}

// Single-precision values of the 41-node example, laid interval by interval;
// a power or a sum evaluated in double, or a fused multiply-add, changes them.
TEST_F(GridTest, FortyOneNodeExampleHoldsToTheLastBit) {
  // Exact hex floats fix the single-precision result bit for bit; a change in rounding order fails
  // here even where EXPECT_NEAR would pass.
  EXPECT_EQ(stretch_ratio(8, 48.0f), 0x1.7e22cep+0f);
  EXPECT_EQ(stretch_ratio(18, 898.0f), 0x1.6236cp+0f);
  // Targets whose bisection turns on the last bit of r^n.
  EXPECT_EQ(stretch_ratio(8, 2277.38330078125f), 0x1.6afa4ep+1f);
  EXPECT_EQ(stretch_ratio(3, 964.675048828125f), 0x1.e8c11cp+4f);
  ASSERT_EQ(build_grid(*state), GridOutcome::built);
  const auto& x = state->grid.x;
  EXPECT_EQ(x(5), 0x1.1f88b4p+1f);
  EXPECT_EQ(x(11), 0x1.8fff84p+4f);
  EXPECT_EQ(x(12), 0x1.0a0e52p+5f);
  EXPECT_EQ(x(25), 0x1.a188dcp+5f);
  EXPECT_EQ(x(41), 0x1.f3fe1p+8f);
  EXPECT_EQ(state->grid.y(41), x(41));
}

// Expected split of one direction's nodes: the well node index and the counts of stretched
// intervals before and after the second well.
struct NodeCountCase {
  int nodes;
  int well_node;
  int inner_intervals;  // m
  int outer_intervals;  // nb
};

class GridNodeCountTest : public GridTest, public ::testing::WithParamInterface<NodeCountCase> {};

TEST_P(GridNodeCountTest, SplitsTheNodesIntoFineAndStretchedRuns) {
  const NodeCountCase c = GetParam();
  set_square(1.0f, 50.0f, 500.0f, c.nodes);
  ASSERT_EQ(build_grid(*state), GridOutcome::built);
  const Grid& grid = state->grid;
  EXPECT_EQ(grid.well_column, c.well_node);
  EXPECT_EQ(grid.well_row, c.well_node);
  // The nodes after the well are its two fine neighbours plus the outer intervals; for 41 nodes,
  // 21 + 2 + 18 = 41.
  EXPECT_EQ(c.well_node + 2 + c.outer_intervals, c.nodes);
  for (const auto* coordinate : {&grid.x, &grid.y}) {
    const auto& u = *coordinate;
    for (int offset = -2; offset <= 2; ++offset) {
      EXPECT_EQ(u(c.well_node + offset), 50.0f + 0.5f * static_cast<float>(offset)) << "offset " << offset;
    }
    // The inner run ends at the midpoint between the wells, 25 m. With 8 inner intervals that is
    // node 11; with one interval it is node 4, which is one fine step past node 3, at 1.5 m.
    const int midpoint = c.inner_intervals + 3;
    if (c.inner_intervals == 1) {
      EXPECT_EQ(u(midpoint), 1.5f);  // a single interval h after node 3
    } else {
      EXPECT_NEAR(u(midpoint), 25.0f, 1.0e-3f);
    }
    EXPECT_NEAR(u(c.nodes), 500.0f, 5.0e-2f);
    // Coordinates must rise strictly, which also rules out a folded grid.
    for (int i = 2; i <= c.nodes; ++i) EXPECT_GT(u(i), u(i - 1)) << "node " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(NodeCounts, GridNodeCountTest,
                         ::testing::Values(NodeCountCase{11, 7, 1, 2}, NodeCountCase{15, 9, 2, 4},
                                           NodeCountCase{41, 21, 8, 18}, NodeCountCase{43, 23, 9, 18},
                                           NodeCountCase{101, 51, 23, 48}),
                         [](const ::testing::TestParamInfo<NodeCountCase>& info) {
                           return "nodes_" + std::to_string(info.param.nodes);
                         });

TEST_F(GridTest, EachDirectionUsesItsOwnInputAndTheWellsStandAtTheCornerNodes) {
  // With y spacing 30 and length 200 over 21 nodes, the second well row moves to node 11 while x
  // keeps node 21.
  set_y(30.0f, 200.0f, 21);
  ASSERT_EQ(build_grid(*state), GridOutcome::built);
  const Grid& grid = state->grid;
  EXPECT_EQ(grid.well_column, 21);
  EXPECT_EQ(grid.well_row, 11);
  EXPECT_EQ(grid.y(11), 30.0f);
  EXPECT_NEAR(grid.y(21), 200.0f, 2.0e-2f);
  EXPECT_NEAR(grid.x(41), 500.0f, 2.0e-2f);
  // Wells are numbered with i varying first: (1,1), (21,1), (1,11) and (21,11) are wells 1 to 4.
  const int expected_i[] = {1, 21, 1, 21};
  const int expected_j[] = {1, 1, 11, 11};
  for (int w = 1; w <= 4; ++w) {
    EXPECT_EQ(grid.well_node_i[w], expected_i[w - 1]) << "well " << w;
    EXPECT_EQ(grid.well_node_j[w], expected_j[w - 1]) << "well " << w;
  }
  // Each well covers its own node, sampled with x and y in their own directions.
  for (int w = 1; w <= 4; ++w) {
    EXPECT_EQ(grid.well_coverage(expected_i[w - 1], expected_j[w - 1]), 1.0f) << "well " << w;
    EXPECT_EQ(grid.well_index(expected_i[w - 1], expected_j[w - 1]), w) << "well " << w;
  }
  EXPECT_EQ(grid.well_coverage(11, 21), 0.0f);
  // Along x there are INT(50 / 500 * 100) = 10 output steps to the well, so each step is 50 / 10 =
  // 5 m.
  EXPECT_EQ(grid.out_dx, 5.0f);
  EXPECT_EQ(grid.out_dy, 2.0f);  // 30 m in INT(30 / 200 * 100) = 15 steps
  EXPECT_EQ(grid.out_extent_y, 200.0f);
  // Output row 16 lies at (16 - 1) * 2 = 30 m, on the well node, and its interval ends there with
  // weight 1.
  EXPECT_EQ(grid.y(grid.out_iy(16) + 1), 30.0f);  // output row 16 at y = 30 closes [29.5, 30]
  EXPECT_EQ(grid.out_wy(16), 1.0f);
}

struct RatioCase {
  int terms;
  float target;
};

class StretchRatioTest : public ::testing::TestWithParam<RatioCase> {};

// 2e-5 is the match the grid's search must reach against the double-precision reference on targets
// that do converge.
TEST_P(StretchRatioTest, FindsTheRatioOfTheSeriesToTheBisectionTolerance) {
  const RatioCase c = GetParam();
  const float ratio = stretch_ratio(c.terms, c.target);
  EXPECT_NEAR(ratio, reference_ratio(c.terms, c.target), 2.0e-5);
}

INSTANTIATE_TEST_SUITE_P(OrdinaryTargets, StretchRatioTest,
                         ::testing::Values(RatioCase{2, 5.0f}, RatioCase{8, 48.0f}, RatioCase{18, 898.0f},
                                           RatioCase{23, 48.0f}, RatioCase{48, 898.0f}, RatioCase{3, 7.0f},
                                           RatioCase{9, 1.0e5f}),
                         [](const ::testing::TestParamInfo<RatioCase>& info) {
                           return "terms_" + std::to_string(info.param.terms) + "_target_" +
                                  std::to_string(static_cast<long long>(info.param.target));
                         });

struct OpenRatioCase {
  const char* name;
  int terms;
  float target;
  float expected;
  float tolerance;
};

// Targets the bisection cannot narrow to its tolerance, or that need no stretching.
TEST(StretchRatio, EndsWithASoundRatioWhereTheSearchCannotConverge) {
  const float top_of_scan = 0x1.f47338p+9f;  // 1.0001 + 0.1 * 9999 in single precision
  // With one term the series sums to 1 whatever the ratio. A target above 1 is never reached, so
  // the search runs to the top of its scan; a target below 1 is met at once by the lower bound.
  // Non-finite targets and term counts of zero or less follow the same two ends.
  const OpenRatioCase cases[] = {
      {"target met by the lower bound", 3, 2.5f, 1.0001f, 0.0f},
      {"zero target", 3, 0.0f, 1.0001f, 0.0f},
      {"negative target", 3, -4.0f, 1.0001f, 0.0f},
      {"single term below its target", 1, 5.0f, top_of_scan, 0.0f},
      {"single term far below its target", 1, 1.0e30f, top_of_scan, 0.0f},
      {"single term above its target", 1, 0.5f, 1.0001f, 0.0f},
      {"single term equal to its target", 1, 1.0f, 1.0001f, 1.0e-5f},
      {"ratio above 128 with two terms", 2, 501.0f, 500.0f, 1.0e-3f},
      {"ratio above 128 with three terms", 3, 1.0e6f, 999.4997f, 1.0e-2f},
      {"ratio beyond the scanned range", 2, 1.0e6f, top_of_scan, 0.0f},
      {"target not a number", 4, not_a_number, top_of_scan, 0.0f},
      {"infinite target", 4, infinity, top_of_scan, 0.0f},
      {"negative infinite target", 4, -infinity, 1.0001f, 0.0f},
      {"no terms", 0, 5.0f, 1.0001f, 0.0f},
      {"negative term count", -3, 5.0f, 1.0001f, 0.0f},
  };
  // A zero tolerance marks cases that must return exactly the bound the search ends on.
  for (const auto& c : cases) {
    const float ratio = stretch_ratio(c.terms, c.target);
    if (c.tolerance == 0.0f) {
      EXPECT_EQ(ratio, c.expected) << c.name;
    } else {
      EXPECT_NEAR(ratio, c.expected, c.tolerance) << c.name;
    }
  }
}

struct SizeCase {
  const char* name;
  int nx;
  int ny;
  // A spacing of 1.5 m with a 1 m radius would make the wells overlap; these cases show the
  // node-count stop is checked before that rejection.
  bool meaningless_x;  // spacing below one well diameter along x
  GridOutcome expected;
};

TEST_F(GridTest, TooFewNodesStopBeforeAnythingIsBuiltOrRejected) {
  const SizeCase cases[] = {
      {"nx 10", 10, 41, false, GridOutcome::too_few_nodes_x},
      {"ny 10", 41, 10, false, GridOutcome::too_few_nodes_y},
      {"both 10: x first", 10, 10, false, GridOutcome::too_few_nodes_x},
      {"negative nx", -5, 41, false, GridOutcome::too_few_nodes_x},
      {"lowest nx", INT_MIN, 41, false, GridOutcome::too_few_nodes_x},
      {"lowest ny", 41, INT_MIN, false, GridOutcome::too_few_nodes_y},
      {"nx 10 with meaningless x", 10, 41, true, GridOutcome::too_few_nodes_x},
      {"ny 10 with meaningless x", 41, 10, true, GridOutcome::too_few_nodes_y},
      {"smallest accepted", 11, 11, false, GridOutcome::built},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh state so a grid built by an earlier case cannot hide an
    // untouched one.
    reset_model_state(*state);
    set_square(1.0f, 50.0f, 500.0f, 41);
    set_x(c.meaningless_x ? 1.5f : 50.0f, 500.0f, c.nx);
    state->run.ny = c.ny;
    GridOutcome outcome = GridOutcome::built;
    ASSERT_NO_THROW(outcome = build_grid(*state)) << c.name;
    EXPECT_EQ(outcome, c.expected) << c.name;
    // A stopped build leaves the grid as reset_model_state left it: x(2) and the well column stay
    // zero.
    if (c.expected != GridOutcome::built) {
      EXPECT_EQ(state->grid.x(2), 0.0f) << c.name;
      EXPECT_EQ(state->grid.well_column, 0) << c.name;
    }
  }
}

// Input for both directions plus the fragments the error text must contain. Record 1 holds the
// radius, record 2 the x layout and record 3 the y layout.
struct RejectionCase {
  const char* name;
  float radius;
  float spacing_x, length_x;
  int nx;
  float spacing_y, length_y;
  int ny;
  std::vector<std::string> message_parts;
};

TEST_F(GridTest, RejectsInputThatLeavesNoSoundGridWithAOneLineMessage) {
  const RejectionCase cases[] = {
      {"block ends inside the second well",
       0.2f,
       150.0f,
       100.0f,
       41,
       50.0f,
       500.0f,
       41,
       {"Initdat, record 2: ", "domain_length_x (100)", "well_spacing_x + well_radius (150.2)"}},
      {"block ends at the well edge",
       1.0f,
       50.0f,
       51.0f,
       41,
       50.0f,
       500.0f,
       41,
       {"record 2", "domain_length_x (51)", "(51)"}},
      {"wells overlap",
       1.0f,
       1.5f,
       500.0f,
       41,
       50.0f,
       500.0f,
       41,
       {"record 2", "well_spacing_x / well_radius - 2 (-0.5)"}},
      {"wells touch", 1.0f, 2.0f, 500.0f, 41, 50.0f, 500.0f, 41, {"record 2", "well_spacing_x / well_radius - 2 (0)"}},
      {"infinite block", 1.0f, infinity, infinity, 41, 50.0f, 500.0f, 41, {"record 2", "domain_length_x (inf)"}},
      {"spacing over radius beyond single precision",
       1.0e-10f,
       1.0e30f,
       2.0e30f,
       41,
       50.0f,
       500.0f,
       41,
       {"record 2", "well_spacing_x / well_radius - 2 (inf)"}},
      {"block length not a number",
       1.0f,
       50.0f,
       not_a_number,
       41,
       50.0f,
       500.0f,
       41,
       {"record 2", "domain_length_x (nan)"}},
      {"stretched length overflows",
       0.5f,
       3.1e36f,
       3.0e38f,
       41,
       50.0f,
       500.0f,
       41,
       {"record 2", "(domain_length_x - well_spacing_x - well_radius) / (well_radius / 2) (inf)"}},
      {"output grid cannot step to the well",
       1.0f,
       50.0f,
       6000.0f,
       41,
       50.0f,
       500.0f,
       41,
       {"record 2", "well_spacing_x (50)", "hundredth of domain_length_x (6000)"}},
      {"folded grid, 41 nodes", 1.0f, 5.0f, 500.0f, 41, 50.0f, 500.0f, 41, {"record 2", "along x", "nx (41)"}},
      {"folded grid, 101 nodes", 1.0f, 10.0f, 500.0f, 101, 50.0f, 500.0f, 41, {"record 2", "along x"}},
      {"folded grid, 11 nodes", 1.0f, 2.2f, 500.0f, 11, 50.0f, 500.0f, 41, {"record 2", "along x"}},
      {"too many nodes", 1.0f, 50.0f, 500.0f, 102, 50.0f, 500.0f, 41, {"record 2", "nx (102)", "101"}},
      {"zero well radius", 0.0f, 50.0f, 500.0f, 41, 50.0f, 500.0f, 41, {"record 1", "well_radius (0)"}},
      {"negative well radius", -1.0f, -50.0f, 500.0f, 41, -50.0f, 500.0f, 41, {"record 1", "well_radius (-1)"}},
      {"well radius not a number", not_a_number, 50.0f, 500.0f, 41, 50.0f, 500.0f, 41, {"record 1", "well_radius"}},
      {"block ends inside the well along y",
       0.2f,
       50.0f,
       500.0f,
       41,
       150.0f,
       100.0f,
       41,
       {"Initdat, record 3: ", "domain_length_y (100)", "well_spacing_y + well_radius (150.2)"}},
      {"wells overlap along y",
       1.0f,
       50.0f,
       500.0f,
       41,
       1.5f,
       500.0f,
       41,
       {"record 3", "well_spacing_y / well_radius - 2 (-0.5)"}},
      {"folded grid along y", 1.0f, 50.0f, 500.0f, 41, 5.0f, 500.0f, 41, {"record 3", "along y", "ny (41)"}},
      {"output grid along y", 1.0f, 50.0f, 500.0f, 41, 50.0f, 6000.0f, 41, {"record 3", "domain_length_y (6000)"}},
      {"too many nodes along y", 1.0f, 50.0f, 500.0f, 41, 50.0f, 500.0f, 200, {"record 3", "ny (200)"}},
      {"both directions wrong: x first", 1.0f, 1.5f, 500.0f, 41, 1.5f, 500.0f, 41, {"record 2"}},
  };
  for (const auto& c : cases) {
    reset_model_state(*state);
    state->run.well_radius = c.radius;
    set_x(c.spacing_x, c.length_x, c.nx);
    set_y(c.spacing_y, c.length_y, c.ny);
    // Each case must throw RunError; a build that returns instead is counted as a failure.
    try {
      build_grid(*state);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const RunError& error) {
      const std::string message = error.what();
      // The message must fit on one line and quote each offending quantity with its value.
      EXPECT_EQ(message.find('\n'), std::string::npos) << c.name << ": " << message;
      for (const auto& part : c.message_parts) {
        EXPECT_NE(message.find(part), std::string::npos) << c.name << ": \"" << part << "\" not in: " << message;
      }
    }
  }
}

// Builds the default 41-node square grid before each coverage test.
class GridCoverageTest : public GridTest {
 protected:
  void SetUp() override {
    GridTest::SetUp();
    ASSERT_EQ(build_grid(*state), GridOutcome::built);
  }
};

TEST_F(GridCoverageTest, NodesAtTheWellCentresLieWhollyInsideTheirWell) {
  struct Case {
    int i, j, well;
  };
  for (const Case c : {Case{1, 1, 1}, Case{21, 1, 2}, Case{1, 21, 3}, Case{21, 21, 4}}) {
    EXPECT_EQ(state->grid.well_coverage(c.i, c.j), 1.0f) << c.i << "," << c.j;
    EXPECT_EQ(state->grid.well_index(c.i, c.j), c.well) << c.i << "," << c.j;
  }
}

// Nodes one or two fine steps off a well centre straddle its edge. Node (11, 11), midway between
// all four wells, is outside every well and carries index 0.
TEST_F(GridCoverageTest, NodesAtAWellEdgeAreCoveredInPart) {
  // Node (3, 1) at x = well_radius: its control area [0.75, 1.25] x [0, 0.25]
  // holds 49 of the 100 sample points inside well 1.
  EXPECT_EQ(state->grid.well_coverage(3, 1), 0.49f);
  EXPECT_EQ(state->grid.well_index(3, 1), 1);
  struct Case {
    int i, j, well;
  };
  for (const Case c : {Case{2, 3, 1}, Case{23, 21, 4}, Case{21, 19, 4}, Case{19, 1, 2}, Case{1, 23, 3}}) {
    const float coverage = state->grid.well_coverage(c.i, c.j);
    EXPECT_GT(coverage, 0.0f) << c.i << "," << c.j;
    EXPECT_LT(coverage, 1.0f) << c.i << "," << c.j;
    EXPECT_EQ(state->grid.well_index(c.i, c.j), c.well) << c.i << "," << c.j;
  }
  EXPECT_EQ(state->grid.well_coverage(11, 11), 0.0f);
  EXPECT_EQ(state->grid.well_index(11, 11), 0);
}

TEST_F(GridCoverageTest, CoveredAreaMatchesTheWellsInsideTheBlock) {
  // A quarter of well 1, halves of wells 2 and 3 and the whole of well 4.
  const Grid& grid = state->grid;
  double covered = 0.0;
  // Control widths are half the span to the neighbouring nodes, and only half an interval at node
  // 1 on the symmetry plane. Column and row 41 are left out because they carry no coverage.
  for (int i = 1; i <= 40; ++i) {
    const double width = (i == 1) ? grid.x(2) / 2.0 : (grid.x(i + 1) - grid.x(i - 1)) / 2.0;
    for (int j = 1; j <= 40; ++j) {
      const double depth = (j == 1) ? grid.y(2) / 2.0 : (grid.y(j + 1) - grid.y(j - 1)) / 2.0;
      covered += grid.well_coverage(i, j) * width * depth;
    }
  }
  // With radius 1, the wells inside the block cover 2.25 times pi m^2; a 2% margin allows for the
  // 100-point sampling.
  EXPECT_NEAR(covered, 2.25 * 3.14159265358979, 0.02 * 2.25 * 3.14159265358979);
}

TEST_F(GridTest, LastColumnAndRowCarryNoCoverageEvenAfterAnEarlierGrid) {
  // Stale values from a supposed earlier grid must be overwritten, not kept, on the last column
  // and row.
  state->grid.well_coverage.fill(0.7f);
  state->grid.well_index.fill(9);
  // A 60 m block puts the second well close to the outer edge, so the last column and row lie just
  // past its rim.
  set_square(1.0f, 50.0f, 60.0f, 41);
  ASSERT_EQ(build_grid(*state), GridOutcome::built);
  for (int n = 1; n <= 41; ++n) {
    EXPECT_EQ(state->grid.well_coverage(41, n), 0.0f) << "column 41, row " << n;
    EXPECT_EQ(state->grid.well_index(41, n), 0) << "column 41, row " << n;
    EXPECT_EQ(state->grid.well_coverage(n, 41), 0.0f) << "row 41, column " << n;
    EXPECT_EQ(state->grid.well_index(n, 41), 0) << "row 41, column " << n;
  }
  // The entry past the last node, at column 42, must be zero too.
  EXPECT_EQ(state->grid.well_coverage(42, 1), 0.0f);
}

TEST_F(GridTest, OutputColumnsStepEvenlyToTheSecondWell) {
  ASSERT_EQ(build_grid(*state), GridOutcome::built);
  const Grid& grid = state->grid;
  EXPECT_EQ(grid.out_dx, 5.0f);  // INT(50 / 500 * 100) = 10 steps
  EXPECT_EQ(grid.out_extent_x, 500.0f);
  EXPECT_EQ(grid.out_ix(1), 1);
  // Output column 1 sits on node 1 with weight 0.
  EXPECT_EQ(grid.out_wx(1), 0.0f);
  // Column 11 at x = 50 lies on the node of the well; the first interval
  // holding it is [49.5, 50], which it closes.
  EXPECT_EQ(grid.x(grid.out_ix(11) + 1), 50.0f);
  EXPECT_EQ(grid.out_ix(11), 20);
  EXPECT_EQ(grid.out_wx(11), 1.0f);
}

TEST_F(GridTest, EachOutputColumnFallsInTheFirstIntervalHoldingIt) {
  // A 520 m block gives INT(50 / 520 * 100) = INT(9.6) = 9 output steps to the well, so each step
  // is 50 / 9 m. 101 columns then reach about 555.6 m, past the last node near 520 m.
  set_x(50.0f, 520.0f, 41);
  ASSERT_EQ(build_grid(*state), GridOutcome::built);
  const Grid& grid = state->grid;
  const auto& x = grid.x;
  EXPECT_FLOAT_EQ(grid.out_dx, 50.0f / 9.0f);  // INT(50 / 520 * 100) = 9 steps
  int beyond_last_node = 0;
  for (int io = 1; io <= 101; ++io) {
    const float coordinate = static_cast<float>(io - 1) * grid.out_dx;
    const int k = grid.out_ix(io);
    const float weight = grid.out_wx(io);
    ASSERT_GE(k, 1);
    ASSERT_LE(k, 40);
    // Whatever interval is chosen, linear interpolation with the stored weight must reproduce the
    // column's coordinate.
    EXPECT_NEAR(x(k) + weight * (x(k + 1) - x(k)), coordinate, 1.0e-3f) << "column " << io;
    if (coordinate <= x(41)) {
      EXPECT_LE(x(k), coordinate) << "column " << io;
      EXPECT_LE(coordinate, x(k + 1)) << "column " << io;
      // A coordinate equal to a node belongs to the interval that ends there, not to the one that
      // starts there. Node 1 is the only exception.
      EXPECT_TRUE(k == 1 || coordinate > x(k)) << "column " << io << " also lies in interval " << k - 1;
    } else {
      // Past the last node: extrapolated from the last interval.
      ++beyond_last_node;
      // Columns past the last node extrapolate from interval 40 with a weight above 1.
      EXPECT_EQ(k, 40) << "column " << io;
      EXPECT_GT(weight, 1.0f) << "column " << io;
    }
  }
  EXPECT_GT(beyond_last_node, 0);
}

}  // namespace
}  // namespace bhs
