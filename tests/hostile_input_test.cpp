// End-to-end runs of the program on malformed or meaningless "Initdat" files:
// each must end at once with a non-zero status, one line on standard error that
// names the file, the record and the problem, and no time series or result
// file. Input the model defines (the grid-size stop, no output times) keeps its
// defined behaviour.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/input_file.h"
#include "run_program.h"

namespace bhs {
namespace {

using testing::ProgramRun;
using testing::ScratchDirectory;

// A tiny valid case: 11 x 11 x 5 nodes, no output time (start-up only).
std::vector<std::string> base_records() {
  return {"0.2 1500.0 600.0",
          "50.0 500.0 11",
          "50.0 500.0 11",
          "2000.0 5",
          "10.0 0.03",
          "1.0e-14 0.1 2.5 2650.0 900.0",
          "0.001 1.0 500.0 30.0 1.0",
          "10.0",
          "0.001 1.0e-9",
          "1 1.0",
          "120 1.0e-4",
          "0"};
}

std::string join(const std::vector<std::string>& records) {
  std::string text;
  for (const std::string& record : records) text += record + "\n";
  return text;
}

std::string with_record(int record, const std::string& replacement) {
  std::vector<std::string> records = base_records();
  records[std::size_t(record - 1)] = replacement;
  return join(records);
}

bool leaves_results(const ScratchDirectory& directory) {
  for (const char* name :
       {"temper.dat", "t 1.grd", "c 1.grd", "w 1.grd", "tprofile 1.dat", "veloc 1.dat", "pressure", "press.grd"})
    if (directory.has_file(name)) return true;
  return false;
}

struct HostileCase {
  const char* what;
  std::string initdat;
  const char* names;  // what the message must name besides the file ("" for the file alone)
};

TEST(HostileInput, RejectedAtOnceWithOneClearLine) {
  // A value line just under the bound on the size of an input file.
  const std::string long_line(max_input_size - 16, '7');
  const std::vector<HostileCase> cases = {
      {"empty file", "", "record 1"},
      {"binary junk", std::string("\x01\xff\xfe\x00\x13junk\x80\n", 12), "record 1"},
      {"a line of nearly a megabyte", long_line + "\n", "record 1"},
      {"ends in the middle of a record", join(base_records()).substr(0, 40), "record 3"},
      {"NaN as a number", with_record(6, "1.0e-14 NaN 2.5 2650.0 900.0"), "record 6"},
      {"Inf as a number", with_record(5, "Inf 0.03"), "record 5"},
      {"real beyond single precision", with_record(4, "1.0e39 5"), "record 4"},
      {"integer beyond 32 bits", with_record(2, "50.0 500.0 4294967307"), "record 2"},
      {"hexadecimal real", with_record(8, "0x1p3"), "record 8"},
      {"zero well radius", with_record(1, "0.0 1500.0 600.0"), "record 1"},
      {"negative well radius", with_record(1, "-0.2 1500.0 600.0"), "record 1"},
      {"zero depth", with_record(4, "0.0 5"), "record 4"},
      {"zero porosity", with_record(6, "1.0e-14 0.0 2.5 2650.0 900.0"), "record 6"},
      {"porosity above one", with_record(6, "1.0e-14 1.5 2.5 2650.0 900.0"), "record 6"},
      {"negative conductivity", with_record(6, "1.0e-14 0.1 -2.5 2650.0 900.0"), "record 6"},
      {"negative rock density", with_record(6, "1.0e-14 0.1 2.5 -2650.0 900.0"), "record 6"},
      {"negative rock heat capacity", with_record(6, "1.0e-14 0.1 2.5 2650.0 -900.0"), "record 6"},
      {"negative dispersivity", with_record(8, "-10.0"), "record 8"},
      {"negative diffusion", with_record(9, "0.001 -1.0e-9"), "record 9"},
      {"retardation not positive", with_record(9, "-1.0 1.0e-9"), "record 9"},
      {"release divisor zero while releasing", with_record(10, "1 0.0"), "record 10"},
      {"third decay chain", with_record(10, "3 1.0"), "record 10"},
      {"too many nodes", with_record(2, "50.0 500.0 102"), "record 2"},
      {"one layer", with_record(4, "2000.0 1"), "record 4"},
      {"too many layers", with_record(4, "2000.0 42"), "record 4"},
      {"too many output times", with_record(12, "22 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22"),
       "record 12"},
      {"output time not finite", with_record(12, "1 NaN"), "record 12"},
      {"step count beyond 32 bits", with_record(12, "2 1.0 3.0e9"), "record 12"},
      {"surface at the table bound", with_record(5, "300.0 0.03"), "record 5"},
      {"block shorter than the well spacing", with_record(2, "50.0 40.0 11"), "record 2"},
      {"wells overlapping", with_record(2, "0.3 500.0 11"), "record 2"},
      {"waste zone below the block", with_record(1, "0.2 9000.0 100.0"), "record 1"},
  };
  for (const HostileCase& c : cases) {
    ScratchDirectory directory;
    directory.write_file("Initdat", c.initdat);
    const ProgramRun run = testing::run_program(directory);
    EXPECT_NE(run.exit_status, 0) << c.what;
    EXPECT_LT(run.exit_status, 128) << c.what << ": the program crashed";
    EXPECT_EQ(std::count(run.standard_error.begin(), run.standard_error.end(), '\n'), 1) << c.what << ":\n"
                                                                                         << run.standard_error;
    EXPECT_NE(run.standard_error.find("Initdat"), std::string::npos) << c.what << ": " << run.standard_error;
    EXPECT_NE(run.standard_error.find(c.names), std::string::npos) << c.what << ": " << run.standard_error;
    EXPECT_FALSE(leaves_results(directory)) << c.what;
  }
}

TEST(HostileInput, MissingInitdatIsNamedAndNeverCreated) {
  ScratchDirectory directory;
  const ProgramRun run = testing::run_program(directory);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.standard_error.find("Initdat"), std::string::npos) << run.standard_error;
  EXPECT_FALSE(directory.has_file("Initdat"));
  EXPECT_FALSE(leaves_results(directory));
}

TEST(HostileInput, SmallGridStopsWithItsMessagesAndStatusZero) {
  struct Case {
    std::string initdat;
    const char* message;
  };
  const Case cases[] = {
      {with_record(2, "50.0 500.0 10"), "Minor nx"},
      {with_record(3, "50.0 500.0 7"), "Minor ny"},
      // The size check comes before any other check of the grid or the values.
      {with_record(2, "50.0 40.0 10") + "", "Minor nx"},
  };
  for (const Case& c : cases) {
    ScratchDirectory directory;
    directory.write_file("Initdat", c.initdat);
    const ProgramRun run = testing::run_program(directory);
    EXPECT_EQ(run.exit_status, 0) << run.standard_error;
    EXPECT_EQ(run.standard_output,
              std::string("\r\n") + c.message + "\r\nPress <ENTER> to finish\r\nStop - Program terminated.");
    EXPECT_EQ(run.standard_error, "");
    EXPECT_FALSE(leaves_results(directory));
    EXPECT_EQ(directory.read_file("time.dat"), "");
  }
}

TEST(HostileInput, ValuesAfterNearlyAMegabyteOfBlanksAreRead) {
  // Start-up only (no output time): the whole input is read and checked, the
  // initial state built, and an empty time series written.
  ScratchDirectory directory;
  directory.write_file("Initdat", with_record(1, std::string(max_input_size - 1024, ' ') + "0.2 1500.0 600.0"));
  const ProgramRun run = testing::run_program(directory);
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, "\r\nT_max:      300.000000\r\n");
  EXPECT_EQ(directory.read_file("temper.dat"), "");
}

// An input that has no end, or that never comes, must not hold the program:
// it is refused before anything is read from it, with one line naming the
// file and what it is, and nothing is created. The program runs under a
// generous time limit so that a hang fails the test instead of stalling it.
TEST(HostileInput, EndlessOrOversizedInputIsRefusedAtOnce) {
  struct Case {
    const char* what;
    void (*make)(const ScratchDirectory& directory);
    const char* problem;
  };
  const Case cases[] = {
      {"a link to an endless device",
       [](const ScratchDirectory& d) { std::filesystem::create_symlink("/dev/zero", d.path() / "Initdat"); },
       "character device"},
      {"a FIFO with no writer",
       [](const ScratchDirectory& d) { ASSERT_EQ(::mkfifo((d.path() / "Initdat").c_str(), 0600), 0); }, "FIFO"},
      {"a file of 10 MB",
       [](const ScratchDirectory& d) { d.write_file("Initdat", join(base_records()) + std::string(10 << 20, ' ')); },
       "larger than 1048576 bytes"},
      {"a directory", [](const ScratchDirectory& d) { std::filesystem::create_directory(d.path() / "Initdat"); },
       "directory"},
  };
  for (const Case& c : cases) {
    ScratchDirectory directory;
    c.make(directory);
    const std::string err = (directory.path() / ".stderr.capture").string();
    const std::string command = "cd '" + directory.path().string() +
                                "' && timeout 60 '" BOREHOLESIM_EXECUTABLE "' </dev/null >/dev/null 2>'" + err + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    ASSERT_NE(WEXITSTATUS(status), 124) << c.what << ": the program hung on its input";
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.what;
    const std::string message = testing::read_whole_file(err);
    std::filesystem::remove(err);
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << c.what << ":\n" << message;
    EXPECT_EQ(message.rfind("boreholesim: cannot read \"Initdat\": ", 0), 0u) << c.what << ": " << message;
    EXPECT_NE(message.find(c.problem), std::string::npos) << c.what << ": " << message;
    EXPECT_FALSE(directory.has_file("time.dat")) << c.what;
    EXPECT_FALSE(leaves_results(directory)) << c.what;
  }
}

}  // namespace
}  // namespace bhs
