// The errors that end a run: a file that cannot be opened, read or written,
// input the model cannot compute with, and a state that stopped being finite.
// `main` turns them into one line on standard error and a non-zero exit status;
// nothing inside the model exits.
#pragma once

#include <stdexcept>
#include <string>

namespace bhs {

class RunError : public std::runtime_error {
 public:
  explicit RunError(const std::string& message) : std::runtime_error(message) {}
};

// A field of the model holds a non-number or an infinity after a step.
class NonFiniteStateError : public RunError {
 public:
  explicit NonFiniteStateError(const std::string& message) : RunError(message) {}
};

}  // namespace bhs
