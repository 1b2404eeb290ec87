// Replays every file of the fuzz corpora (seeds and every input that ever
// made a fuzz target fail) in the normal build, without the fuzzing tool
// chain: the input path's corpus through the reader, the checks and the grid;
// the model's corpus through whole small runs, each of which must end soundly.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../fuzz/exercise_input.h"
#include "../fuzz/exercise_model.h"
#include "run_program.h"

namespace bhs {
namespace {

// The name and bytes of every file in the corpus folder `folder` of fuzz/.
std::vector<std::pair<std::string, std::string>> corpus_inputs(const char* folder) {
  const std::filesystem::path corpus = std::filesystem::path(BOREHOLESIM_SOURCE_DIR) / "fuzz" / folder;
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(corpus))
    inputs.emplace_back(entry.path().filename().string(), testing::read_whole_file(entry.path()));
  return inputs;
}

const std::uint8_t* bytes_of(const std::string& input) { return reinterpret_cast<const std::uint8_t*>(input.data()); }

TEST(FuzzCorpus, EveryInputEndsCleanly) {
  const auto inputs = corpus_inputs("corpus");
  for (const auto& [name, bytes] : inputs) exercise_input(bytes_of(bytes), bytes.size());
  EXPECT_GT(inputs.size(), 0u);
}

TEST(FuzzCorpus, EveryModelRunEndsSoundly) {
  int completed = 0;
  for (const auto& [name, bytes] : corpus_inputs("model_corpus")) {
    const ModelRunCheck check = exercise_model(bytes_of(bytes), bytes.size());
    EXPECT_EQ(check.fault, "") << name << ", Initdat of the run:\n" << model_input_from(bytes_of(bytes), bytes.size());
    if (check.ending == ModelRunEnding::completed) ++completed;
  }
  // The corpus reaches the time steps and the result files, not only the checks.
  EXPECT_GT(completed, 0);
}

}  // namespace
}  // namespace bhs
