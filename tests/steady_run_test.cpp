// The flow options of the program, end to end: "--flow=steady" runs the model
// with the steady flow and says so on the console (one line per flow update
// with its iterations and residual) and in the field file; "--flow-check"
// leaves every file and the console of the run as they are and adds
// "flow_check.csv" with a row per flow update; wrong flow options are usage
// errors that touch nothing.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "run_program.h"

namespace bhs {
namespace {

namespace fs = std::filesystem;
using testing::files_of;
using testing::ProgramRun;
using testing::ScratchDirectory;
using testing::small_case;

// Flow updates of small_case: step 1 of each pass and step 6 of the second.
constexpr int flow_updates = 3;

int count_of(const std::string& text, const std::string& piece) {
  int count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

TEST(FlowOptions, FlowCheckChangesNoFileNorTheConsoleAndAddsOneRowPerUpdate) {
  ScratchDirectory plain, checked;
  plain.write_file("Initdat", small_case);
  checked.write_file("Initdat", small_case);
  const ProgramRun plain_run = testing::run_program(plain);
  const ProgramRun checked_run = testing::run_program(checked, "--flow-check");
  ASSERT_EQ(checked_run.exit_status, 0) << checked_run.standard_error;
  EXPECT_EQ(checked_run.standard_output, plain_run.standard_output);
  EXPECT_EQ(checked_run.standard_error, "");
  auto files = files_of(checked.path());
  const std::string check = files["flow_check.csv"];
  EXPECT_EQ(files.erase("flow_check.csv"), 1u);
  EXPECT_TRUE(files == files_of(plain.path()));
  EXPECT_EQ(check.rfind("time_years,sweeps,march_relative_change,", 0), 0u) << check;
  EXPECT_EQ(count_of(check, "\n"), 1 + flow_updates) << check;
}

TEST(FlowOptions, SteadyFlowSaysSoAndReportsEveryUpdate) {
  ScratchDirectory plain, steady;
  plain.write_file("Initdat", small_case);
  steady.write_file("Initdat", small_case);
  ASSERT_EQ(testing::run_program(plain).exit_status, 0);
  const ProgramRun run = testing::run_program(steady, "--flow=steady --fields fields.nc");
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  const std::string& console = run.standard_output;
  EXPECT_NE(console.find("Flow: steady (--flow=steady)"), std::string::npos) << console;
  EXPECT_EQ(count_of(console, "steady flow: "), flow_updates) << console;
  // No sweep lines of the march.
  EXPECT_EQ(console.find("\r       2"), std::string::npos);
  // Every update met the default tolerance, and the first (at rest) needed no iteration.
  EXPECT_NE(console.find("steady flow: 0 iterations, relative residual 0.00E+00"), std::string::npos);
  for (std::size_t at = console.find("relative residual "); at != std::string::npos;
       at = console.find("relative residual ", at + 1))
    EXPECT_LE(std::strtod(console.c_str() + at + 18, nullptr), 1e-10);
  // The flow is another one: the pressure section differs from the march's.
  EXPECT_NE(steady.read_file("press.grd"), plain.read_file("press.grd"));

  int id = -1;
  ASSERT_EQ(nc_open((steady.path() / "fields.nc").c_str(), NC_NOWRITE, &id), NC_NOERR);
  std::size_t length = 0;
  ASSERT_EQ(nc_inq_attlen(id, NC_GLOBAL, "flow", &length), NC_NOERR);
  std::string note(length, '\0');
  ASSERT_EQ(nc_get_att_text(id, NC_GLOBAL, "flow", note.data()), NC_NOERR);
  nc_close(id);
  EXPECT_EQ(note.rfind("Flow: steady (--flow=steady)", 0), 0u) << note;
}

TEST(FlowOptions, WrongFlowOptionsAreUsageErrors) {
  ScratchDirectory directory;
  directory.write_file("Initdat", small_case);
  for (const char* arguments : {"--flow=steady --flow-check", "--flow=fast", "--flow", "--steady-tolerance=0",
                                "--steady-tolerance=1", "--steady-tolerance=1e-10x", "--steady-preconditioner=ilu"}) {
    const ProgramRun run = testing::run_program(directory, arguments);
    EXPECT_EQ(run.exit_status, 2) << arguments;
    EXPECT_FALSE(directory.has_file("temper.dat")) << arguments;
  }
}

}  // namespace
}  // namespace bhs
