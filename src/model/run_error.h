// The error that ends a run: a file that cannot be opened, read or written, or
// input the model cannot compute with. `main` turns it into one line on
// standard error and a non-zero exit status; nothing inside the model exits.
#pragma once

#include <stdexcept>
#include <string>

namespace bhs {

class RunError : public std::runtime_error {
 public:
  explicit RunError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace bhs
