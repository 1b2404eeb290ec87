// Runs the built boreholesim as a separate process in a fresh temporary
// directory, for the end-to-end tests.
#pragma once

#include <filesystem>
#include <string>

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

}  // namespace bhs::testing
