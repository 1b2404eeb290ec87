// Whole runs of the small example with one and with two worker threads: every
// result file and the console output must be the same byte for byte, since
// each thread computes its share of lines and layers exactly as one thread
// would.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "run_program.h"

namespace bhs {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> files_of(const testing::ScratchDirectory& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(directory.path()))
    files[entry.path().filename().string()] = testing::read_whole_file(entry.path());
  return files;
}

TEST(ThreadCount, OneAndTwoThreadsWriteTheSameBytes) {
  const fs::path source = BOREHOLESIM_SOURCE_DIR;
  const std::string input = testing::read_whole_file(source / "examples" / "small" / "Initdat");
  testing::ScratchDirectory one_thread, two_threads;
  one_thread.write_file("Initdat", input);
  two_threads.write_file("Initdat", input);

  const testing::ProgramRun first = testing::run_program(one_thread, "", "", "OMP_NUM_THREADS=1");
  const testing::ProgramRun second = testing::run_program(two_threads, "", "", "OMP_NUM_THREADS=2");
  ASSERT_EQ(first.exit_status, 0) << first.standard_error;
  ASSERT_EQ(second.exit_status, 0) << second.standard_error;
  EXPECT_TRUE(first.standard_output == second.standard_output) << "console output differs";

  const auto files_one = files_of(one_thread);
  const auto files_two = files_of(two_threads);
  ASSERT_GE(files_one.size(), 10u);
  ASSERT_EQ(files_one.size(), files_two.size());
  for (const auto& [name, bytes] : files_one) {
    const auto other = files_two.find(name);
    ASSERT_NE(other, files_two.end()) << name;
    EXPECT_TRUE(bytes == other->second) << name << " differs";
  }
}

}  // namespace
}  // namespace bhs
