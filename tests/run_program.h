// Runs the built boreholesim as a separate process in a fresh temporary
// directory, for the end-to-end tests.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "../fuzz/small_initdat.h"

namespace bhs::testing {

struct ProgramRun {
  int exit_status = -1;
  std::string standard_output;
  std::string standard_error;
};

// A temporary working directory, removed with the object.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void write_file(const std::string& name, const std::string& bytes) const;
  std::string read_file(const std::string& name) const;
  bool has_file(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// Runs the program in `directory` with standard input from /dev/null (or from
// `standard_input` when given) and captures its output and exit status.
// `environment` (for example "OMP_NUM_THREADS=2") is set for the program alone.
ProgramRun run_program(const ScratchDirectory& directory, const std::string& arguments = "",
                       const std::string& standard_input = "", const std::string& environment = "");

std::string read_whole_file(const std::filesystem::path& path);

// Every entry of `directory` by name with its bytes ("(not a regular file)"
// for a directory, FIFO or other special file), to compare whole run
// directories.
using FileSet = std::map<std::string, std::string>;
FileSet files_of(const std::filesystem::path& directory);

// The small example's grid (21 x 21 x 11 nodes) with passes of 3 and 6 steps
// (small_initdat, fuzz/small_initdat.h, gives other small inputs):
// flow updates on the first step of each pass and on the sixth of the second.
extern const std::string small_case;

}  // namespace bhs::testing
