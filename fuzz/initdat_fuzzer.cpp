// Coverage-guided fuzz target of the "Initdat" reader, the input checks and
// the grid construction (built with clang's libFuzzer; see fuzz/README.md).
#include <cstddef>
#include <cstdint>

#include "exercise_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bhs::exercise_input(data, size);
  return 0;
}
