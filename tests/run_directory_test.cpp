// One run per directory and nothing changed by a run that cannot start: in the
// directory of a finished run, a second run refused for its command line, its
// field file's name or directory, its checkpoint (missing, or a FIFO, a link to
// /dev/zero or a directory in its place), its input, or because another run
// holds the directory's lock ends with the expected status and a message that
// names the problem, in well under the time a run takes, and leaves every file
// byte for byte as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "model/run_files.h"
#include "run_program.h"

namespace bhs {
namespace {

namespace fs = std::filesystem;
using testing::files_of;
using testing::FileSet;
using testing::ScratchDirectory;

// 11 x 11 x 6 nodes and two short passes: a finished run in a moment.
const std::string tiny_case =
    "0.2 1500.0 600.0\n"
    "50.0 250.0 11\n"
    "50.0 250.0 11\n"
    "2000.0 6\n"
    "10.0 0.03\n"
    "1.0e-14 0.1 2.5 2650.0 900.0\n"
    "0.001 1.0 500.0 30.0 1.0\n"
    "10.0\n"
    "0.001 1.0e-9\n"
    "1 1.0\n"
    "20 1.0e-4\n"
    "2 2.0 3.0\n";

struct RefusedRun {
  std::string label;
  std::function<void(const ScratchDirectory&)> prepare;  // done before the files are taken as "before"
  std::string arguments;
  int status;
  std::string message;  // a part of the message on standard error
};

TEST(RunDirectory, ARunThatCannotStartChangesNoFile) {
  const RefusedRun cases[] = {
      {"field file in a missing directory", nullptr, "--fields nosuchdir/f.nc", 1,
       "its directory \"nosuchdir\" does not exist"},
      {"field file named as a directory", [](const ScratchDirectory& d) { fs::create_directory(d.path() / "g.nc"); },
       "--fields g.nc", 1, "it is a directory"},
      {"field file under a result file's temporary name", nullptr, "--fields '.t 2.grd.part'", 2,
       "names a file of the run itself"},
      {"field file under the time series' temporary name", nullptr, "--fields .temper.dat.part", 2,
       "names a file of the run itself"},
      {"field file as the lock", nullptr, "--fields .boreholesim.lock", 2, "names a file of the run itself"},
      {"unknown option", nullptr, "--resum", 2, "unknown argument"},
      {"fields with resume", nullptr, "--fields f.nc --resume", 2, "cannot be combined"},
      {"resume without a checkpoint", [](const ScratchDirectory& d) { fs::remove(d.path() / "checkpoint.bhs"); },
       "--resume", 1, "there is no checkpoint"},
      {"checkpoint is a FIFO",
       [](const ScratchDirectory& d) {
         fs::remove(d.path() / "checkpoint.bhs");
         ::mkfifo((d.path() / "checkpoint.bhs").c_str(), 0644);
       },
       "--resume", 1, "\"checkpoint.bhs\": it is a FIFO"},
      {"checkpoint links to /dev/zero",
       [](const ScratchDirectory& d) {
         fs::remove(d.path() / "checkpoint.bhs");
         fs::create_symlink("/dev/zero", d.path() / "checkpoint.bhs");
       },
       "--resume", 1, "\"checkpoint.bhs\": it is a character device"},
      {"checkpoint is a directory",
       [](const ScratchDirectory& d) {
         fs::remove(d.path() / "checkpoint.bhs");
         fs::create_directory(d.path() / "checkpoint.bhs");
       },
       "--resume", 1, "\"checkpoint.bhs\": it is a directory"},
      {"input out of its range",
       [](const ScratchDirectory& d) {
         std::string input = tiny_case;
         input.replace(input.find("1.0e-14 0.1"), 11, "1.0e-14 7.5");
         d.write_file("Initdat", input);
       },
       "", 1, "Initdat"},
  };
  for (const RefusedRun& c : cases) {
    ScratchDirectory directory;
    directory.write_file("Initdat", tiny_case);
    ASSERT_EQ(testing::run_program(directory, "--checkpoint=0 --fields f.nc").exit_status, 0);
    if (c.prepare) c.prepare(directory);
    const FileSet before = files_of(directory.path());
    const auto start = std::chrono::steady_clock::now();
    const testing::ProgramRun run = testing::run_program(directory, c.arguments);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.exit_status, c.status) << c.label << ": " << run.standard_error;
    EXPECT_NE(run.standard_error.find(c.message), std::string::npos) << c.label << ": " << run.standard_error;
    EXPECT_LT(seconds, 5.0) << c.label;
    EXPECT_EQ(files_of(directory.path()), before) << c.label;
  }
}

TEST(RunDirectory, ASecondRunInALockedDirectoryEndsAtOnceNamingTheHolder) {
  ScratchDirectory directory;
  directory.write_file("Initdat", tiny_case);
  ASSERT_EQ(testing::run_program(directory, "").exit_status, 0);
  EXPECT_FALSE(directory.has_file(lock_file_name)) << "a finished run removes its lock file";

  // This process holds the lock as a running run would.
  const fs::path lock_path = directory.path() / lock_file_name;
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const std::string pid = std::to_string(::getpid()) + "\n";
  ASSERT_EQ(::write(lock, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
  const FileSet before = files_of(directory.path());
  for (const std::string arguments : {"", "--resume", "--checkpoint --fields f.nc"}) {
    const testing::ProgramRun run = testing::run_program(directory, arguments);
    EXPECT_EQ(run.exit_status, 1) << arguments;
    EXPECT_NE(run.standard_error.find("another run is working in the directory \"" +
                                      fs::canonical(directory.path()).string() + "\" (process " +
                                      std::to_string(::getpid()) + ")"),
              std::string::npos)
        << run.standard_error;
    EXPECT_EQ(files_of(directory.path()), before) << arguments;
  }
  // Released (as the kernel releases the lock of a killed run): runs go on.
  ::close(lock);
  EXPECT_EQ(testing::run_program(directory, "").exit_status, 0);
}

}  // namespace
}  // namespace bhs
