// Replays every file of the fuzz corpus (seeds and every input that ever
// crashed the input path) through the reader, the checks and the grid, so
// that the normal build checks them without the fuzzing tool chain.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../fuzz/exercise_input.h"
#include "run_program.h"

namespace bhs {
namespace {

TEST(FuzzCorpus, EveryInputEndsCleanly) {
  const std::filesystem::path corpus = std::filesystem::path(BOREHOLESIM_SOURCE_DIR) / "fuzz" / "corpus";
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string bytes = testing::read_whole_file(entry.path());
    exercise_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++replayed;
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace bhs
