// Coverage-guided fuzz target of the whole model: every input is a small run
// (valid by construction) taken through start-up, the time steps and the
// result files (built with clang's libFuzzer; see fuzz/README.md). A run that
// ends unsoundly shows its "Initdat" and aborts, so that libFuzzer keeps the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "exercise_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bhs::ModelRunCheck check = bhs::exercise_model(data, size);
  if (!check.fault.empty()) {
    std::fprintf(stderr, "model_fuzzer: %s\nInitdat of the run:\n%s", check.fault.c_str(),
                 bhs::model_input_from(data, size).c_str());
    std::abort();
  }
  return 0;
}
