// The result files of an output pass, written from a small fixture state whose
// fields hold known values: names, headers, row layout, header ranges over the
// model nodes, resampling and the velocity list's skip rule.
#include "output/result_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model/model_state.h"
#include "output/text_units.h"
#include "run_program.h"

namespace bhs {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDirectory;

// Runs the body with the scratch directory as the current directory.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& path) : previous_(fs::current_path()) { fs::current_path(path); }
  ~InDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

std::vector<std::string> records_of(const std::string& bytes) {
  std::vector<std::string> records;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) {
      records.push_back(bytes.substr(start) + "<no CR LF>");
      break;
    }
    records.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  return records;
}

// An 11 x 11 x 4 state on a uniform 10 m grid, output grid spacing 1 m.
class ResultFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_unique<ModelState>();
    reset_model_state(*state);
    RunParameters& run = state->run;
    run.nx = run.ny = 11;
    run.nz = 4;
    run.dz = 50.0f;
    run.domain_depth = 150.0f;
    run.zone_mid_layer = 2;
    state->clock.output_pass = 1;
    Grid& grid = state->grid;
    for (int i = 1; i <= 11; ++i) grid.x(i) = grid.y(i) = 10.0f * float(i - 1);
    grid.out_dx = grid.out_dy = 1.0f;
    grid.out_extent_x = grid.out_extent_y = 100.0f;
    for (int o = 1; o <= 101; ++o) {
      const float coordinate = float(o - 1);
      int k = 1;
      while (k < 10 && !(coordinate <= grid.x(k + 1))) ++k;
      grid.out_ix(o) = grid.out_iy(o) = k;
      grid.out_wx(o) = grid.out_wy(o) = (coordinate - grid.x(k)) / (grid.x(k + 1) - grid.x(k));
    }
    for (int k = 1; k <= 4; ++k)
      for (int j = 1; j <= 11; ++j)
        for (int i = 1; i <= 11; ++i) {
          state->temperature(i, j, k) = 20.0f + float(i) + 0.5f * float(j) + 100.0f * float(k);
          state->concentration(i, j, k) = 0.001f * float(i * j * k);
          state->pressure(i, j, k) = -3.0f * float(i) + float(k);
        }
  }

  std::string write_and_read(const std::string& name) {
    {
      InDirectory here(directory.path());
      text::TextUnits units;
      write_result_files(*state, units);
      units.close_all();
    }
    return directory.read_file(name);
  }

  std::unique_ptr<ModelState> state;
  ScratchDirectory directory;
};

TEST_F(ResultFiles, TemperatureMapHeaderRowsAndResampling) {
  const std::vector<std::string> records = records_of(write_and_read("t 1.grd"));
  ASSERT_EQ(records.size(), 1520u);
  EXPECT_EQ(records[0], "DSAA");
  EXPECT_EQ(records[1], "101 101");
  EXPECT_EQ(records[2], "0.      100.0");
  EXPECT_EQ(records[3], "0.      100.0");
  // Range over layer 2's nodes: 20 + 1 + 0.5 + 200 to 20 + 11 + 5.5 + 200.
  EXPECT_EQ(records[4], "  .2215E+03  .2365E+03");
  // Row 1 (y = 0): node values along x, 10 output columns per interval.
  EXPECT_EQ(records[5].substr(0, 22), "  .2215E+03  .2216E+03");
  EXPECT_EQ(records[5].size(), 77u);
  EXPECT_EQ(records[19].size(), 33u);  // 15th line of a row: 3 values
  // Last value of the last row: node (11, 11).
  EXPECT_EQ(records.back().substr(22), "  .2365E+03");
}

TEST_F(ResultFiles, ConcentrationSectionHasOneRowPerLayer) {
  const std::vector<std::string> records = records_of(write_and_read("c 1.grd"));
  ASSERT_EQ(records.size(), 5u + 15u * 4u);
  EXPECT_EQ(records[1], "101   4");
  EXPECT_EQ(records[3], "0.      150.0");
  // Range of concentration(i, 1, k) over the section, from the mid-layer start value.
  EXPECT_EQ(records[4], "  .1000E-02  .4400E-01");
}

TEST_F(ResultFiles, PressureSectionAlwaysHoldsFortyOneRows) {
  const std::vector<std::string> records = records_of(write_and_read("press.grd"));
  ASSERT_EQ(records.size(), 620u);
  EXPECT_EQ(records[1], "101 41");
  EXPECT_EQ(records[2], "0.      100.0");
  EXPECT_EQ(records[3], "0.      100.0");
  EXPECT_EQ(records[4], " -.3200E+02  .1000E+01");
  // Rows above nz hold the untouched zeros of the field.
  EXPECT_EQ(records.back(), "  .0000E+00  .0000E+00  .0000E+00");
  EXPECT_TRUE(directory.has_file("pressure"));
  EXPECT_EQ(directory.read_file("pressure"), "");
}

TEST_F(ResultFiles, TemperatureProfileIsListDirectedPairs) {
  const std::vector<std::string> records = records_of(write_and_read("tprofile 1.dat"));
  ASSERT_EQ(records.size(), 11u);
  EXPECT_EQ(records[0], "    0.000000E+00      221.500000");
  EXPECT_EQ(records[10], "      100.000000      231.500000");
}

TEST_F(ResultFiles, VelocityListSkipsSlowNodesAndBoundaries) {
  state->flow.max_speed = 1.0f;
  state->velocity_x(2, 1, 2) = 1.0e-05f;  // exactly at the threshold: written
  state->velocity_x(3, 1, 2) = 9.0e-06f;  // below: skipped
  state->velocity_z(4, 1, 3) = 0.5f;      // upward
  state->velocity_x(5, 1, 2) = -0.25f;    // towards -x
  state->velocity_x(11, 1, 2) = 1.0f;     // i = nx: never listed
  state->velocity_z(6, 1, 1) = 1.0f;      // k = 1: never listed
  state->velocity_z(6, 1, 4) = 1.0f;      // k = nz: never listed
  const std::vector<std::string> records = records_of(write_and_read("veloc 1.dat"));
  ASSERT_EQ(records.size(), 3u);
  // Directions use 57.3 degrees per radian: straight up is 0.007, along -x 90.013.
  EXPECT_EQ(records[0], "     10.000    50.000   -90.000   .1000E-04   .1000E-04   .0000E+00");
  EXPECT_EQ(records[1], "     30.000   100.000      .007   .5000E+00   .0000E+00   .5000E+00");
  EXPECT_EQ(records[2], "     40.000    50.000    90.013   .2500E+00  -.2500E+00   .0000E+00");
  for (const std::string& record : records) EXPECT_EQ(record.size(), 67u);
}

TEST_F(ResultFiles, NamesCarryThePassNumber) {
  const std::pair<int, const char*> cases[] = {
      {1, "t 1.grd"}, {9, "veloc 9.dat"}, {10, "tprofile10.dat"}, {21, "w21.grd"}};
  for (const auto& [pass, name] : cases) {
    state->clock.output_pass = pass;
    write_and_read(name);
    EXPECT_TRUE(directory.has_file(name)) << name;
  }
  EXPECT_TRUE(directory.has_file("c21.grd"));
}

TEST_F(ResultFiles, RowWithZeroWeightEqualsItsGridRow) {
  // Output row 11 lies on node row 2 (y = 10 m): as the end of interval 1
  // (weight 1) and as the start of interval 2 (weight 0) it must read the same.
  ASSERT_EQ(state->grid.out_iy(11), 1);
  ASSERT_EQ(state->grid.out_wy(11), 1.0f);
  const std::vector<std::string> end_of_interval = records_of(write_and_read("t 1.grd"));
  state->grid.out_iy(11) = 2;
  state->grid.out_wy(11) = 0.0f;
  const std::vector<std::string> start_of_interval = records_of(write_and_read("t 1.grd"));
  for (int line = 5 + 15 * 10; line < 5 + 15 * 11; ++line)
    EXPECT_EQ(start_of_interval[std::size_t(line)], end_of_interval[std::size_t(line)]);
  EXPECT_EQ(start_of_interval[5 + 15 * 10].substr(0, 11), "  .2220E+03");  // node (1, 2): 20 + 1 + 1 + 200
}

}  // namespace
}  // namespace bhs
