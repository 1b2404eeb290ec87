// Whole runs of the program in a scratch directory: the time series and the
// console lines follow the output times, files of an earlier run are replaced,
// the command line takes only --help and --version, and the small example's
// files stay byte for byte what they were when the model was last changed on
// purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"

namespace bhs {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::ScratchDirectory;

// 11 x 11 x 5 nodes with the waste zone in layers 2..4: each step takes milliseconds.
std::string tiny_case(const std::string& output_record) {
  return testing::small_initdat({.output_record = output_record});
}

std::vector<std::string> records_of(const std::string& bytes) {
  std::vector<std::string> records;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) end = bytes.size();
    records.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  return records;
}

std::vector<std::string> time_column(const std::string& temper) {
  std::vector<std::string> times;
  for (const std::string& record : records_of(temper)) times.push_back(record.substr(0, 16));
  return times;
}

TEST(EndToEnd, RepeatedOutputTimesStillStepAndTheClockRunsOn) {
  ScratchDirectory directory;
  directory.write_file("Initdat", tiny_case("3 1.0 3.0 3.0"));
  const ProgramRun run = testing::run_program(directory);
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  // Passes of 1, 2 and 1 steps, plus the record of the initial temperature.
  const std::vector<std::string> times = time_column(directory.read_file("temper.dat"));
  const std::vector<std::string> expected = {"    0.000000E+00", "    0.000000E+00", "        1.000000",
                                             "        1.999999", "        2.999998"};
  EXPECT_EQ(times, expected);
  for (const char* name : {"t 1.grd", "c 2.grd", "w 3.grd", "tprofile 3.dat", "veloc 3.dat", "press.grd"})
    EXPECT_TRUE(directory.has_file(name)) << name;
  EXPECT_FALSE(directory.has_file("t 4.grd"));
  // Console: the time line of every step overwrites the line before it.
  for (const char* line : {"\rtime:      .0", "\rtime:     1.0", "\rtime:     2.0", "\rtime:     3.0"})
    EXPECT_NE(run.standard_output.find(line), std::string::npos) << line;
  EXPECT_EQ(run.standard_output.substr(run.standard_output.size() - 14), "\rtime:     3.0");
  EXPECT_EQ(run.standard_error, "");
}

TEST(EndToEnd, FirstOutputTimeBelowOneYearWritesTheInitialState) {
  ScratchDirectory directory;
  directory.write_file("Initdat", tiny_case("2 0.5 3.0"));
  const ProgramRun run = testing::run_program(directory);
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  // Pass 1 has no step (so no record of the initial temperature); pass 2 has INT(2.5) = 2.
  const std::vector<std::string> expected = {"    0.000000E+00", "        1.000000"};
  EXPECT_EQ(time_column(directory.read_file("temper.dat")), expected);
  // The velocity list of the initial state holds no node: no flow was solved.
  EXPECT_EQ(directory.read_file("veloc 1.dat"), "");
  EXPECT_TRUE(directory.has_file("t 2.grd"));
}

TEST(EndToEnd, NoOutputTimeRunsTheStartUpOnly) {
  ScratchDirectory directory;
  directory.write_file("Initdat", tiny_case("0"));
  const ProgramRun run = testing::run_program(directory);
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, "\r\nT_max:      300.000000\r\n");
  EXPECT_EQ(directory.read_file("temper.dat"), "");
  EXPECT_FALSE(directory.has_file("t 1.grd"));
}

TEST(EndToEnd, EarlierFilesAreReplacedAndTimeDatIsLeftAlone) {
  ScratchDirectory directory;
  const std::string older_series(100000, 'x');
  directory.write_file("temper.dat", older_series);
  directory.write_file("t 1.grd", older_series);
  directory.write_file("time.dat", "kept as it was\n");
  directory.write_file("Initdat", tiny_case("1 1.0"));
  const ProgramRun run = testing::run_program(directory);
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(records_of(directory.read_file("temper.dat")).size(), 2u);
  EXPECT_EQ(records_of(directory.read_file("t 1.grd")).size(), 1520u);
  EXPECT_EQ(directory.read_file("time.dat"), "kept as it was\n");
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(directory.path()))
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
}

TEST(EndToEnd, HelpAndVersionAnswerAndAnUnknownOptionIsRefused) {
  ScratchDirectory directory;
  const ProgramRun help = testing::run_program(directory, "--help");
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.standard_output.find("Initdat"), std::string::npos);
  EXPECT_NE(help.standard_output.find("user guide"), std::string::npos);
  const ProgramRun version = testing::run_program(directory, "--version");
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.standard_output.rfind("boreholesim ", 0), 0u);
  const ProgramRun wrong = testing::run_program(directory, "--fast");
  EXPECT_EQ(wrong.exit_status, 2);
  EXPECT_NE(wrong.standard_error.find("usage: boreholesim"), std::string::npos);
  EXPECT_FALSE(directory.has_file("time.dat"));
}

// The small example run pinned byte for byte: every file it writes against the
// copy under tests/regression/small. Regenerate that copy only on purpose
// (tools/update_regression.sh), with the reason in the commit message.
TEST(Regression, SmallExampleFilesAreUnchanged) {
  const fs::path source = BOREHOLESIM_SOURCE_DIR;
  const fs::path pinned = source / "tests" / "regression" / "small";
  ScratchDirectory directory;
  directory.write_file("Initdat", testing::read_whole_file(source / "examples" / "small" / "Initdat"));
  const ProgramRun run = testing::run_program(directory);
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  std::vector<std::string> pinned_names;
  for (const auto& entry : fs::directory_iterator(pinned)) pinned_names.push_back(entry.path().filename().string());
  std::sort(pinned_names.begin(), pinned_names.end());
  ASSERT_GE(pinned_names.size(), 10u);
  for (const std::string& name : pinned_names) {
    if (name == "console.txt") {
      EXPECT_TRUE(run.standard_output == testing::read_whole_file(pinned / name)) << "console output differs";
      continue;
    }
    ASSERT_TRUE(directory.has_file(name)) << name;
    EXPECT_TRUE(directory.read_file(name) == testing::read_whole_file(pinned / name)) << name << " differs";
  }
}

}  // namespace
}  // namespace bhs

namespace bhs {
namespace {

TEST(Failures, StateThatStopsBeingFiniteEndsTheRunWithoutResults) {
  struct Case {
    const char* what;
    const char* rock_record;   // record 6
    const char* waste_record;  // record 7
    const char* field;         // named in the message
  };
  const Case cases[] = {
      // The heat production itself overflows single precision.
      {"heat production", "1.0e-14 0.1 2.5 2650.0 900.0", "0.001 1.0 3.0e38 0.0 1.0", "heat production"},
      // Rock that holds almost no heat and an enormous, finite heat production:
      // the temperature overflows in the first heat step.
      {"temperature", "1.0e-14 1.0e-30 2.5 0.0 900.0", "0.0 0.0 1.0e37 0.0 1.0", "temperature"},
  };
  for (const Case& c : cases) {
    ScratchDirectory directory;
    std::string initdat = tiny_case("1 1.0");
    initdat.replace(initdat.find("0.001 1.0 500.0 30.0 1.0"), 24, c.waste_record);
    initdat.replace(initdat.find("1.0e-14 0.1 2.5 2650.0 900.0"), 28, c.rock_record);
    directory.write_file("Initdat", initdat);
    const ProgramRun run = testing::run_program(directory);
    EXPECT_EQ(run.exit_status, 3) << c.what << ": " << run.standard_error;
    EXPECT_NE(run.standard_error.find("model time"), std::string::npos) << run.standard_error;
    EXPECT_NE(run.standard_error.find(c.field), std::string::npos) << run.standard_error;
    EXPECT_EQ(std::count(run.standard_error.begin(), run.standard_error.end(), '\n'), 1) << run.standard_error;
    for (const char* name : {"t 1.grd", "c 1.grd", "w 1.grd", "tprofile 1.dat", "veloc 1.dat", "press.grd"})
      EXPECT_FALSE(directory.has_file(name)) << c.what << ": " << name;
    // The time series holds the records written before the failure, none of them a non-number.
    const std::string series = directory.read_file("temper.dat");
    EXPECT_EQ(series.find("NaN"), std::string::npos) << c.what;
    EXPECT_EQ(series.find("Inf"), std::string::npos) << c.what;
  }
}

TEST(Failures, InterruptedRunLeavesOnlyCompleteResultFiles) {
  // Many short passes, so that the interrupt falls in the middle of the run.
  ScratchDirectory directory;
  std::string passes = "21";
  for (int pass = 1; pass <= 21; ++pass) {
    passes += ' ';
    passes += std::to_string(pass);
  }
  directory.write_file("Initdat", tiny_case(passes));
  const std::string command = "cd '" + directory.path().string() + "' && exec timeout -s TERM 0.5 '" +
                              BOREHOLESIM_EXECUTABLE + "' </dev/null >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  (void)status;
  for (const auto& entry : fs::directory_iterator(directory.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".part"), std::string::npos) << "temporary file left: " << name;
    if (name.size() != 7 || name.substr(3) != ".grd") continue;
    const std::size_t rows = name[0] == 'c' ? 5 : 101;
    EXPECT_EQ(records_of(directory.read_file(name)).size(), 5u + 15u * rows) << name << " is incomplete";
  }
}

}  // namespace
}  // namespace bhs

namespace bhs {
namespace {

// --refine 1 is the unrefined run, byte for byte, console included; --refine 2
// says so on the console before its results, doubles the time-series records
// (steps of half a year) and keeps the output times; a refinement that is not a
// whole number >= 1 is a usage error that touches no file.
TEST(EndToEnd, RefinedRunsSaySoAndRefineOneChangesNothing) {
  const std::string input = tiny_case("2 2.0 4.0");
  ScratchDirectory plain, one, two;
  for (const ScratchDirectory* d : {&plain, &one, &two}) d->write_file("Initdat", input);
  const ProgramRun plain_run = testing::run_program(plain);
  ASSERT_EQ(plain_run.exit_status, 0);
  for (const char* unrefined : {"--refine 1", "--refine-time 1", "--refine 1 --refine-time 1"}) {
    ScratchDirectory same;
    same.write_file("Initdat", input);
    const ProgramRun same_run = testing::run_program(same, unrefined);
    EXPECT_EQ(same_run.standard_output, plain_run.standard_output) << unrefined;
    EXPECT_TRUE(testing::files_of(same.path()) == testing::files_of(plain.path())) << unrefined;
  }
  const ProgramRun one_run = testing::run_program(one, "--refine 1");
  EXPECT_EQ(one_run.standard_output, plain_run.standard_output);

  const ProgramRun two_run = testing::run_program(two, "--refine 2");
  ASSERT_EQ(two_run.exit_status, 0) << two_run.standard_error;
  const std::string& console = two_run.standard_output;
  const std::size_t size = console.find("Refined grid: 21 x 21 x 9 = 3969 nodes, 8 time steps");
  const std::size_t note = console.find("Grid: refined (--refine 2)");
  const std::size_t first_step = console.find("time:");
  EXPECT_LT(size, note) << console;
  EXPECT_LT(note, first_step) << console;
  EXPECT_EQ(records_of(two.read_file("temper.dat")).size(), 2 * records_of(plain.read_file("temper.dat")).size() - 1);
  EXPECT_TRUE(two.has_file("t 2.grd"));
  EXPECT_FALSE(plain_run.standard_output.find("refine") != std::string::npos);
  // The zone the grid holds: centred, end layers weighted 1/2 at even R.
  EXPECT_NE(console.find("Waste zone: the grid holds"), std::string::npos) << console;
  EXPECT_NE(console.find("end layers weighted 1/2"), std::string::npos) << console;
  EXPECT_NE(console.find("Heated area: "), std::string::npos) << console;

  // The time step alone refined by K, and with the grid: R K records for each of the plain run's steps.
  const struct {
    const char* options;
    const char* note;
    std::size_t steps_per_year;
  } time_cases[] = {
      {"--refine-time 2", "Time step: refined (--refine-time 2): the time step of Initdat divided into 2", 2},
      {"--refine-time 3", "Time step: refined (--refine-time 3)", 3},
      {"--refine 2 --refine-time 2", "Grid: refined (--refine 2 --refine-time 2)", 4},
  };
  const std::size_t plain_records = records_of(plain.read_file("temper.dat")).size();
  for (const auto& c : time_cases) {
    ScratchDirectory directory;
    directory.write_file("Initdat", input);
    const ProgramRun run = testing::run_program(directory, c.options);
    ASSERT_EQ(run.exit_status, 0) << c.options << run.standard_error;
    EXPECT_NE(run.standard_output.find(c.note), std::string::npos) << run.standard_output;
    EXPECT_EQ(records_of(directory.read_file("temper.dat")).size(), c.steps_per_year * (plain_records - 1) + 1)
        << c.options;
    EXPECT_TRUE(directory.has_file("t 2.grd")) << c.options;
  }
  for (const char* wrong : {"--refine-time 0", "--refine-time", "--refine-time 1.5"}) {
    ScratchDirectory directory;
    directory.write_file("Initdat", input);
    const ProgramRun run = testing::run_program(directory, wrong);
    EXPECT_EQ(run.exit_status, 2) << wrong;
    EXPECT_NE(run.standard_error.find("--refine-time needs a whole number"), std::string::npos) << wrong;
    EXPECT_FALSE(directory.has_file("time.dat")) << wrong;
  }

  for (const char* wrong :
       {"--refine 0", "--refine", "--refine x", "--refine 2.5", "--refine -1", "--refine +2", "--refine 99999999999"}) {
    ScratchDirectory directory;
    directory.write_file("Initdat", input);
    const ProgramRun run = testing::run_program(directory, wrong);
    EXPECT_EQ(run.exit_status, 2) << wrong;
    EXPECT_NE(run.standard_error.find("--refine needs a whole number"), std::string::npos) << wrong;
    EXPECT_FALSE(directory.has_file("time.dat")) << wrong;
  }
  // Refined grids beyond the input's capacity run to their end (a state that
  // is no longer finite would stop them): the fields, the column tables and
  // the lines of the sweeps are sized for them at start-up, and the maps keep
  // their 101 x 101 output points.
  std::string wide_input = testing::small_initdat();
  wide_input.replace(wide_input.find("500.0 11\n"), 9, "500.0 52\n");  // 52 nodes along x only
  const struct {
    const char* what;
    std::string input;
    const char* refine;
    const char* grid;
    std::size_t temper_records;
    std::size_t pressure_rows;  // rows of "press.grd": the fields' layers, at least 41
  } refined_cases[] = {
      {"a column beyond 41 and 101 layers", testing::small_initdat({.layers = 41}), "--refine 3",
       "Refined grid: 31 x 31 x 121 = 116281 nodes", 4, 121},
      {"a plan beyond 101 nodes", wide_input, "--refine 2", "Refined grid: 103 x 21 x 9 = 19467 nodes", 3, 41},
  };
  for (const auto& c : refined_cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    directory.write_file("Initdat", c.input);
    const ProgramRun refined = testing::run_program(directory, c.refine);
    ASSERT_EQ(refined.exit_status, 0) << refined.standard_error;
    EXPECT_NE(refined.standard_output.find(c.grid), std::string::npos) << refined.standard_output;
    EXPECT_EQ(records_of(directory.read_file("temper.dat")).size(), c.temper_records);
    EXPECT_EQ(records_of(directory.read_file("t 1.grd")).size(), 5u + 15u * 101u);
    // The pressure section's header counts the rows it holds.
    const std::vector<std::string> pressure = records_of(directory.read_file("press.grd"));
    ASSERT_GT(pressure.size(), 1u);
    EXPECT_EQ(pressure[1], "101 " + std::to_string(c.pressure_rows));
    EXPECT_EQ(pressure.size(), 5u + 15u * c.pressure_rows);
  }
  // A grid whose storage exceeds the machine's memory is refused before any
  // file is written: 1701 x 1701 x 681 nodes, some 480 GB.
  ScratchDirectory beyond;
  beyond.write_file("Initdat", input);
  const ProgramRun refused = testing::run_program(beyond, "--refine 170");
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.standard_error.find("--refine 170: the fields of the refined grid do not fit in memory"),
            std::string::npos)
      << refused.standard_error;
  EXPECT_FALSE(beyond.has_file("time.dat"));
  EXPECT_FALSE(beyond.has_file("temper.dat"));
}

}  // namespace
}  // namespace bhs
