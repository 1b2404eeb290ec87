// The field file written from a model state: every node value of every field
// lands at (time, k-1, j-1, i-1) exactly, output times are appended, the file
// takes its name only with its first output time, and the names of the run's
// own files are recognised.
#include "output/field_file.h"

#include <gtest/gtest.h>
#include <netcdf.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/run_directory.h"
#include "model/model_state.h"
#include "model/run_error.h"
#include "run_program.h"

namespace bhs {
namespace {

namespace fs = std::filesystem;

// Runs the test body with the scratch directory as the working directory
// (the field file is written there).
class WorkingDirectory {
 public:
  // Saves the current directory before changing to the scratch one, so the destructor can return
  // there even when an assertion ends the test early.
  explicit WorkingDirectory(const fs::path& path) : previous_(fs::current_path()) { fs::current_path(path); }
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

constexpr int nx = 11, ny = 13, nz = 5;  // all different, so a transposed axis shows

// A value that names its field, node and output time.
float node_value(int field, int i, int j, int k, int time) {
  // Each part stays below the next one's step (i <= 11 < 50, j*50 <= 650 < 1000, k*1000 <= 5000 <
  // 10000), so every field, time and node gets its own value. The largest, field 7, is 715661 *
  // 0.5, well under 2^24, so floats hold every value exactly and the exact comparisons below are
  // sound. Example: field 2, time 1, k 5, j 4, i 3 gives 215203 * 0.5 = 107601.5.
  return static_cast<float>(field * 100000 + time * 10000 + k * 1000 + j * 50 + i) * 0.5f;
}

// Pairs a variable name in the file with the ModelState field written under it.
struct Fields {
  const char* name;
  Field<float> ModelState::*member;
};
// A field's position in this table is the field number passed to node_value, both when filling and
// when checking.
constexpr Fields fields[] = {
    {"temperature", &ModelState::temperature},     {"concentration", &ModelState::concentration},
    {"pressure_deviation", &ModelState::pressure}, {"density", &ModelState::density},
    {"viscosity", &ModelState::viscosity},         {"velocity_x", &ModelState::velocity_x},
    {"velocity_y", &ModelState::velocity_y},       {"velocity_z", &ModelState::velocity_z},
};

// Clears the state first, then sets the run's sizes and the grid values the file's coordinate and
// reference variables are read back against.
std::unique_ptr<ModelState> small_state() {
  auto state = std::make_unique<ModelState>();
  reset_model_state(*state);
  RunParameters& run = state->run;
  run.nx = nx;
  run.ny = ny;
  run.nz = nz;
  run.domain_depth = 2000.0f;
  run.dz = 500.0f;
  run.zone_bottom_depth = 1500.0f;
  run.zone_length = 600.0f;
  run.zone_mid_layer = 2;
  run.well_radius = 0.2f;
  // Uneven spacing: x runs from 0 at i = 1 to 30 at i = 11, and y from 0 to 84, so a swapped or
  // shifted index reads a different coordinate.
  for (int i = 1; i <= nx; ++i) state->grid.x(i) = static_cast<float>(i * i) * 0.25f - 0.25f;
  for (int j = 1; j <= ny; ++j) state->grid.y(j) = static_cast<float>(j * j) * 0.5f - 0.5f;
  // Entry 0 is unused; wells 1..4 sit at nodes (1,1), (7,1), (1,9) and (7,9), which gives well_x
  // {0, x[6], 0, x[6]} in the check below.
  state->grid.well_node_i = {0, 1, 7, 1, 7};
  state->grid.well_node_j = {0, 1, 1, 9, 9};
  for (int k = 1; k <= nz; ++k) {
    state->column.column_temperature(k) = 70.0f - 6.0f * static_cast<float>(k);
    state->column.column_pressure(k) = 2.0e7f - 5.0e6f * static_cast<float>(k);
    state->column.column_density(k) = 990.0f + static_cast<float>(k);
  }
  return state;
}

// Loops run k, then j, then i from 1, matching the 1-based node indices of Field.
void fill_output_time(ModelState& state, int time) {
  for (int f = 0; f < 8; ++f)
    for (int k = 1; k <= nz; ++k)
      for (int j = 1; j <= ny; ++j)
        for (int i = 1; i <= nx; ++i) (state.*fields[f].member)(i, j, k) = node_value(f, i, j, k, time);
  // Output time 0 gives a clock of 1.0000001f and time 1 gives 2.0000002f, the two values expected
  // in "time".
  state.clock.time = 1.0000001f * static_cast<float>(time + 1);
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return from the enclosing function,
// which needs a void function.
std::vector<float> read_variable(int id, const char* name) {
  int variable = -1;
  EXPECT_EQ(nc_inq_varid(id, name, &variable), NC_NOERR) << name;
  int dimensions = 0;
  nc_inq_varndims(id, variable, &dimensions);
  std::array<int, 4> dimension_ids{};
  nc_inq_vardimid(id, variable, dimension_ids.data());
  // A scalar variable has no dimensions, so the count stays 1 and one value is read.
  std::size_t count = 1;
  for (int d = 0; d < dimensions; ++d) {
    std::size_t length = 0;
    nc_inq_dimlen(id, dimension_ids[static_cast<std::size_t>(d)], &length);
    count *= length;
  }
  std::vector<float> values(count);
  EXPECT_EQ(nc_get_var_float(id, variable, values.data()), NC_NOERR) << name;
  return values;
}

TEST(FieldFile, EveryNodeOfEveryOutputTimeLandsInPlace) {
  testing::ScratchDirectory directory;
  WorkingDirectory here(directory.path());
  auto state = small_state();

  FieldFile file("fields.nc");
  file.set_up(*state, "the input text\n");
  // After set_up only the marker file exists; the final name appears with the first output time.
  EXPECT_FALSE(fs::exists("fields.nc"));
  EXPECT_TRUE(fs::exists(".fields.nc.writing"));
  for (int time = 0; time < 2; ++time) {
    fill_output_time(*state, time);
    file.write_output_time(*state);
    EXPECT_TRUE(fs::exists("fields.nc"));
    EXPECT_FALSE(fs::exists(".fields.nc.part"));
  }
  // finish removes the marker; the file must be complete before nc_open reads it.
  file.finish();
  EXPECT_FALSE(fs::exists(".fields.nc.writing"));

  int id = -1;
  ASSERT_EQ(nc_open("fields.nc", NC_NOWRITE, &id), NC_NOERR);
  for (const Fields& field : fields) {
    const std::vector<float> values = read_variable(id, field.name);
    ASSERT_EQ(values.size(), std::size_t(2) * nz * ny * nx) << field.name;
    const int f = static_cast<int>(&field - fields);
    for (int time = 0; time < 2; ++time)
      for (int k = 1; k <= nz; ++k)
        for (int j = 1; j <= ny; ++j)
          for (int i = 1; i <= nx; ++i) {
            // File order is time, then k-1, then j-1, then i-1, with i varying fastest.
            const std::size_t at = ((std::size_t(time) * nz + (k - 1)) * ny + (j - 1)) * nx + (i - 1);
            ASSERT_EQ(values[at], node_value(f, i, j, k, time)) << field.name << " " << i << " " << j << " " << k;
          }
  }
  EXPECT_EQ(read_variable(id, "time"), (std::vector<float>{1.0000001f, 2.0000002f}));
  EXPECT_EQ(read_variable(id, "z"), (std::vector<float>{0.0f, 500.0f, 1000.0f, 1500.0f, 2000.0f}));
  const std::vector<float> x = read_variable(id, "x");
  const std::vector<float> y = read_variable(id, "y");
  ASSERT_EQ(x.size(), std::size_t(nx));
  ASSERT_EQ(y.size(), std::size_t(ny));
  EXPECT_EQ(x[10], state->grid.x(11));
  EXPECT_EQ(y[12], state->grid.y(13));
  EXPECT_EQ(read_variable(id, "well_x"), (std::vector<float>{0.0f, x[6], 0.0f, x[6]}));
  EXPECT_EQ(read_variable(id, "well_y"), (std::vector<float>{0.0f, 0.0f, y[8], y[8]}));
  EXPECT_EQ(read_variable(id, "reference_pressure")[4], state->column.column_pressure(5));
  // Matches domain_depth 2000 - zone_bottom_depth 1500 = 500; the top is 500 + zone_length 600 =
  // 1100; layer 2 lies at z = 500.
  EXPECT_EQ(read_variable(id, "waste_zone_bottom"), std::vector<float>{500.0f});
  EXPECT_EQ(read_variable(id, "waste_zone_top"), std::vector<float>{1100.0f});
  EXPECT_EQ(read_variable(id, "waste_zone_middle_layer"), std::vector<float>{500.0f});
  std::size_t length = 0;
  ASSERT_EQ(nc_inq_attlen(id, NC_GLOBAL, "Initdat", &length), NC_NOERR);
  std::string text(length, '\0');
  nc_get_att_text(id, NC_GLOBAL, "Initdat", text.data());
  EXPECT_EQ(text, "the input text\n");
  nc_close(id);
}

// Neither a finished file with no output time nor one destroyed unfinished may replace an existing
// file or leave its temporary names behind.
TEST(FieldFile, WithoutAnOutputTimeTheOlderFileStays) {
  testing::ScratchDirectory directory;
  directory.write_file("fields.nc", "older");
  WorkingDirectory here(directory.path());
  auto state = small_state();
  {
    FieldFile finished("fields.nc");
    finished.set_up(*state, "x\n");
    finished.finish();
  }
  {
    FieldFile abandoned("fields.nc");  // as after a run error: destroyed unfinished
    abandoned.set_up(*state, "x\n");
  }
  EXPECT_EQ(directory.read_file("fields.nc"), "older");
  EXPECT_FALSE(fs::exists(".fields.nc.part"));
  EXPECT_FALSE(fs::exists(".fields.nc.writing"));
}

TEST(FieldFile, UncreatableFileIsARunErrorNamingIt) {
  testing::ScratchDirectory directory;
  WorkingDirectory here(directory.path());
  auto state = small_state();
  // The parent directory does not exist, so set_up must fail.
  FieldFile file("no such directory/fields.nc");
  try {
    file.set_up(*state, "x\n");
    FAIL() << "no error";
  } catch (const RunError& error) {
    // The message quotes the path and adds the system's reason.
    EXPECT_NE(std::string(error.what()).find("\"no such directory/fields.nc\": No such file"), std::string::npos)
        << error.what();
  }
}

TEST(FieldFile, NamesOfTheRunsOwnFiles) {
  testing::ScratchDirectory directory;
  fs::create_directory(directory.path() / "sub");
  WorkingDirectory here(directory.path());
  const std::string absolute = fs::current_path().string();
  struct Case {
    std::string path;
    bool names_a_run_file;
  };
  // Paths resolve against the working directory: "sub/../Initdat" counts, but "missing/Initdat"
  // does not, since that directory does not exist. Only files in the run directory count, not
  // those in a subdirectory.
  const Case cases[] = {
      {"Initdat", true},
      {"temper.dat", true},
      {"time.dat", true},
      {"pressure", true},
      {"press.grd", true},
      {"t 1.grd", true},
      {"c21.grd", true},
      {"w 9.grd", true},
      {"tprofile 3.dat", true},
      {"veloc14.dat", true},
      {"./temper.dat", true},
      {absolute + "/t 2.grd", true},
      {"sub/../Initdat", true},
      {"fields.nc", false},
      {"sub/temper.dat", false},
      {"t 1.grd.nc", false},
      {"x 1.grd", false},
      {"missing/Initdat", false},
      // The temporary names the run's files are written under, and the lock.
      {".t 2.grd.part", true},
      {".temper.dat.part", true},
      {"sub/../.checkpoint.bhs.part", true},
      {".boreholesim.lock", true},
      {".fields.nc.part", false},
      {".part", false},
  };
  for (const Case& c : cases) EXPECT_EQ(names_a_run_file(c.path), c.names_a_run_file) << c.path;
}

}  // namespace
}  // namespace bhs
