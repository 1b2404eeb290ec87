// Tests of the implicit scheme (--scheme=implicit): the exact disc areas its
// sources rest on, and whole runs of the small case: what the run says and
// writes, the options it refuses, and the same result maps from one process
// and from two.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "implicit/source_geometry.h"
#include "run_program.h"

namespace bhs {
namespace {

using testing::ProgramRun;
using testing::ScratchDirectory;

constexpr double pi = 3.14159265358979323846;

struct AreaCase {
  const char* name;
  double cx, cy, x0, x1, y0, y1;  // disc centre and rectangle (m)
  double area;                    // exact area (m^2)
};

TEST(SourceGeometry, DiscRectangleAreasAreExact) {
  const double r = 0.2;
  // |x| <= a cuts a strip of area 2 (a sqrt(r^2 - a^2) + r^2 asin(a / r)).
  const double a = 0.1;
  const double strip = 2.0 * (a * std::sqrt(r * r - a * a) + r * r * std::asin(a / r));
  const AreaCase cases[] = {
      {"whole disc inside", 0.0, 0.0, -1.0, 1.0, -1.0, 1.0, pi * r * r},
      {"quarter at a corner", 0.0, 0.0, 0.0, 1.0, 0.0, 1.0, pi * r * r / 4.0},
      {"half beyond an edge", 0.0, 0.0, 0.0, 1.0, -1.0, 1.0, pi * r * r / 2.0},
      {"rectangle wholly inside", 0.0, 0.0, 0.01, 0.05, -0.02, 0.03, 0.04 * 0.05},
      {"rectangle apart", 0.0, 0.0, 0.25, 1.0, 0.0, 1.0, 0.0},
      {"central strip", 0.0, 0.0, -a, a, -1.0, 1.0, strip},
      {"half strip off the origin", 50.0, 0.0, 50.0 - a, 50.0 + a, 0.0, 1.0, strip / 2.0},
      {"strip below the centre", 0.0, 0.0, -1.0, 1.0, -1.0, -a, (pi * r * r - strip) / 2.0},
  };
  for (const AreaCase& c : cases) {
    EXPECT_NEAR(implicit::disc_rectangle_area(r, c.cx, c.cy, c.x0, c.x1, c.y0, c.y1), c.area, 1e-15) << c.name;
  }
}

TEST(SourceGeometry, ControlAreasOfAStretchedGridAddUpToTheDisc) {
  // Uneven cuts through a disc: every piece of every kind (whole chord, cut
  // chord, corner) occurs, and the pieces must tile the disc.
  const double r = 0.2;
  const std::vector<double> nodes = {-0.5, -0.19, -0.1, -0.03, 0.0, 0.02, 0.07, 0.15, 0.199, 0.3};
  const std::vector<double> bounds = implicit::control_bounds(nodes);
  ASSERT_EQ(bounds.front(), nodes.front());
  ASSERT_EQ(bounds.back(), nodes.back());
  double total = 0.0;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
    for (std::size_t j = 0; j + 1 < bounds.size(); ++j)
      total += implicit::disc_rectangle_area(r, 0.01, -0.02, bounds[i], bounds[i + 1], bounds[j], bounds[j + 1]);
  EXPECT_NEAR(total, pi * r * r, 1e-14);
  EXPECT_DOUBLE_EQ(implicit::overlap(0.0, 1.0, 0.5, 3.0), 0.5);
  EXPECT_DOUBLE_EQ(implicit::overlap(0.0, 1.0, 2.0, 3.0), 0.0);
}

// The values of a DSAA text grid after its five header lines.
std::vector<double> grid_values(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  for (int n = 0; n < 5; ++n) std::getline(in, line);
  std::vector<double> values;
  double value;
  while (in >> value) values.push_back(value);
  return values;
}

// Records (time, temperature, heat) of "temper.dat".
std::vector<std::vector<double>> time_series(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::vector<double>> records;
  double t, temperature, heat;
  while (in >> t >> temperature >> heat) records.push_back({t, temperature, heat});
  return records;
}

TEST(ImplicitScheme, RunsTheSmallCaseRecordsEveryStepAndSaysSo) {
  ScratchDirectory directory;
  directory.write_file("Initdat", testing::small_case);
  const ProgramRun run = testing::run_program(directory, "--scheme=implicit --fields fields.nc");
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_NE(run.standard_output.find("Scheme: implicit (--scheme=implicit)"), std::string::npos);
  EXPECT_NE(run.standard_output.find("Waste zone: Initdat asks for"), std::string::npos);
  EXPECT_NE(run.standard_output.find("Implicit scheme: "), std::string::npos);

  // temper.dat: the initial state at time 0, then one record per accepted
  // step, the times increasing and both output times (3 and 9 years) among them.
  const auto records = time_series(directory.read_file("temper.dat"));
  ASSERT_GT(records.size(), 10u);
  EXPECT_EQ(records.front()[0], 0.0);
  bool has_first = false, has_last = false;
  for (std::size_t n = 1; n < records.size(); ++n) {
    EXPECT_GT(records[n][0], records[n - 1][0]) << "record " << n;
    has_first = has_first || records[n][0] == 3.0;
    has_last = has_last || records[n][0] == 9.0;
  }
  EXPECT_TRUE(has_first);
  EXPECT_TRUE(has_last);
  EXPECT_EQ(records.back()[0], 9.0);
  // No zig-zag of the well-centre series: no step changes it the other way
  // than both the step before and the step after it.
  for (std::size_t n = 2; n + 1 < records.size(); ++n) {
    const double before = records[n - 1][1] - records[n - 2][1];
    const double change = records[n][1] - records[n - 1][1];
    const double after = records[n + 1][1] - records[n][1];
    EXPECT_FALSE(change * before < 0.0 && change * after < 0.0) << "record " << n;
  }

  for (const char* name : {"t 1.grd", "c 1.grd", "w 1.grd", "t 2.grd", "c 2.grd", "w 2.grd", "press.grd",
                           "tprofile 1.dat", "veloc 2.dat"}) {
    EXPECT_TRUE(directory.has_file(name)) << name;
  }
  // The field file names the scheme.
  int id = 0;
  ASSERT_EQ(nc_open((directory.path() / "fields.nc").c_str(), NC_NOWRITE, &id), NC_NOERR);
  std::size_t length = 0;
  EXPECT_EQ(nc_inq_attlen(id, NC_GLOBAL, "scheme", &length), NC_NOERR);
  EXPECT_GT(length, 0u);
  nc_close(id);
}

TEST(ImplicitScheme, OptionsItCannotHonourAreUsageErrors) {
  const char* const refused[] = {
      "--scheme=implicit --flow=steady",
      "--scheme=implicit --flow-check",
      "--scheme=implicit --perturb 1",
      "--scheme=implicit --checkpoint",
      "--scheme=implicit --resume",
      "--time-tolerance=1e-5",
      "--scheme=explicit",
      "--scheme=implicit --time-tolerance=2",
  };
  for (const char* arguments : refused) {
    ScratchDirectory directory;
    directory.write_file("Initdat", testing::small_case);
    const ProgramRun run = testing::run_program(directory, arguments);
    EXPECT_EQ(run.exit_status, 2) << arguments;
    EXPECT_FALSE(directory.has_file("temper.dat")) << arguments;
  }
}

TEST(ImplicitScheme, TwoProcessesGiveTheMapsOfOne) {
  if (std::system("command -v mpirun >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mpirun";
  ScratchDirectory one, two;
  one.write_file("Initdat", testing::small_case);
  two.write_file("Initdat", testing::small_case);
  ASSERT_EQ(testing::run_program(one, "--scheme=implicit").exit_status, 0);
  // The launcher as the command before the program (run_program starts it
  // through env); a container's root user needs the launcher's consent.
  const ProgramRun parallel =
      testing::run_program(two, "--scheme=implicit", "",
                           "OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 mpirun --oversubscribe -n 2");
  ASSERT_EQ(parallel.exit_status, 0) << parallel.standard_error;
  for (const auto& [name, absolute, relative] :
       {std::tuple{"t 2.grd", 0.01, 0.0}, std::tuple{"c 2.grd", 0.0, 1e-6}, std::tuple{"w 2.grd", 0.0, 1e-6}}) {
    const std::vector<double> a = grid_values(one.read_file(name)), b = grid_values(two.read_file(name));
    ASSERT_EQ(a.size(), b.size()) << name;
    double largest = 0.0;
    for (const double value : a) largest = std::max(largest, std::abs(value));
    for (std::size_t n = 0; n < a.size(); ++n) {
      ASSERT_LE(std::abs(a[n] - b[n]), absolute + relative * largest) << name << " value " << n;
    }
  }
}

}  // namespace
}  // namespace bhs
