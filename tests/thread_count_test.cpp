// Whole runs of the small example with one and with two threads, and with
// the list form of OMP_NUM_THREADS that OpenMP accepts: every result file and
// the console output must be the same byte for byte, since each thread
// computes its share of lines and layers exactly as one thread would.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "run_program.h"

namespace bhs {
namespace {

namespace fs = std::filesystem;

TEST(ThreadCount, EveryThreadSettingWritesTheSameBytes) {
  const fs::path source = BOREHOLESIM_SOURCE_DIR;
  const std::string input = testing::read_whole_file(source / "examples" / "small" / "Initdat");
  testing::ScratchDirectory one_thread;
  one_thread.write_file("Initdat", input);
  const testing::ProgramRun first = testing::run_program(one_thread, "", "", "OMP_NUM_THREADS=1");
  ASSERT_EQ(first.exit_status, 0) << first.standard_error;
  const auto files_one = testing::files_of(one_thread.path());
  ASSERT_GE(files_one.size(), 10u);

  // Two threads, three threads on two cores, and the nested list form.
  for (const char* setting : {"OMP_NUM_THREADS=2", "OMP_NUM_THREADS=3", "OMP_NUM_THREADS=2,1"}) {
    SCOPED_TRACE(setting);
    testing::ScratchDirectory other_run;
    other_run.write_file("Initdat", input);
    const testing::ProgramRun other = testing::run_program(other_run, "", "", setting);
    ASSERT_EQ(other.exit_status, 0) << other.standard_error;
    EXPECT_TRUE(first.standard_output == other.standard_output) << "console output differs";
    const auto files_other = testing::files_of(other_run.path());
    ASSERT_EQ(files_one.size(), files_other.size());
    for (const auto& [name, bytes] : files_one) {
      const auto found = files_other.find(name);
      ASSERT_NE(found, files_other.end()) << name;
      EXPECT_TRUE(bytes == found->second) << name << " differs";
    }
  }
}

}  // namespace
}  // namespace bhs
