// Running the program under test in a scratch directory.
#include "run_program.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace bhs::testing {

namespace fs = std::filesystem;

// Reads in binary mode, so CR LF pairs reach the callers unchanged; a file that cannot be opened
// throws rather than reading as empty.
std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

FileSet files_of(const fs::path& directory) {
  FileSet files;
  // Each entry maps its name to its bytes, so two snapshots differ if any file is added, removed
  // or changed. Anything that is not a regular file, such as a FIFO or a directory, gets a marker
  // and is never opened, so a FIFO cannot block the read.
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    files[name] = entry.is_regular_file() ? read_whole_file(entry.path()) : "(not a regular file)";
  }
  return files;
}

const std::string small_case =
    small_initdat({.nodes_xy = 21, .layers = 11, .max_flow_iterations = 120, .output_record = "2 3.0 9.0"});

ScratchDirectory::ScratchDirectory() {
  std::random_device entropy;
  // create_directory returns false when the name already exists, so a clash with another random
  // name just tries again, up to 100 times.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("boreholesim-test-" + std::to_string(entropy()));
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a scratch directory");
}

ScratchDirectory::~ScratchDirectory() {
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void ScratchDirectory::write_file(const std::string& name, const std::string& bytes) const {
  std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ScratchDirectory::read_file(const std::string& name) const { return read_whole_file(path_ / name); }

// fs::exists follows symbolic links, so a dangling link counts as absent.
bool ScratchDirectory::has_file(const std::string& name) const { return fs::exists(path_ / name); }

ProgramRun run_program(const ScratchDirectory& directory, const std::string& arguments,
                       const std::string& standard_input, const std::string& environment) {
  const fs::path out = directory.path() / ".stdout.capture";
  const fs::path err = directory.path() / ".stderr.capture";
  std::string input = "/dev/null";
  if (!standard_input.empty()) {
    const fs::path in = directory.path() / ".stdin.capture";
    std::ofstream(in, std::ios::binary) << standard_input;
    input = in.string();
  }
  const std::string prefix = environment.empty() ? "" : "env " + environment + " ";
  // The arguments go in unquoted, so the shell splits them and honours quotes inside them. The env
  // prefix sets the variable for the program alone.
  const std::string command = "cd '" + directory.path().string() + "' && " + prefix + "'" BOREHOLESIM_EXECUTABLE "' " +
                              arguments + " <'" + input + "' >'" + out.string() + "' 2>'" + err.string() + "'";
  const int status = std::system(command.c_str());
  ProgramRun run;
  // A run ended by a signal reports 128 plus the signal number, as a shell does.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.standard_output = read_whole_file(out);
  run.standard_error = read_whole_file(err);
  fs::remove(out);
  fs::remove(err);
  // fs::remove returns false when no file exists, so this is harmless when no input was given.
  fs::remove(directory.path() / ".stdin.capture");
  return run;
}

}  // namespace bhs::testing
