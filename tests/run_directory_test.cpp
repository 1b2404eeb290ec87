// One run per directory and nothing changed by a run that cannot start: in the
// directory of a finished run, a second run refused for its command line, its
// field file's name or directory (a FIFO, a device, a file with a second
// link), its checkpoint (missing, or a FIFO, a link to /dev/zero or a
// directory in its place, or of another run's options or files, the pressure
// files included), a file or temporary name in the way (a directory, a FIFO, a
// symbolic link, a hard link into a copy of the directory), MPI's temporary
// directory, its input, or because another run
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
const std::string tiny_case = testing::small_initdat(
    {.extent_xy = "250.0", .layers = 6, .max_flow_iterations = 20, .output_record = "2 2.0 3.0"});

struct RefusedRun {
  std::string label;
  std::function<void(const ScratchDirectory&)> prepare;  // done before the files are taken as "before"
  std::string arguments;
  int status;
  std::string message;        // a part of the message on standard error
  std::string environment{};  // set for the program alone ("NAME=value")
};

void replace_by_directory(const ScratchDirectory& directory, const std::string& name) {
  fs::remove(directory.path() / name);
  fs::create_directory(directory.path() / name);
}

void replace_by_fifo(const ScratchDirectory& directory, const std::string& name) {
  fs::remove(directory.path() / name);
  ASSERT_EQ(::mkfifo((directory.path() / name).c_str(), 0644), 0);
}

// A symbolic link `name` to a file "victim" of the directory, whose bytes
// must stay as they are.
void link_to_victim(const ScratchDirectory& directory, const std::string& name) {
  directory.write_file("victim", "not the run's\n");
  fs::remove(directory.path() / name);
  fs::create_symlink("victim", directory.path() / name);
}

// A second name `other` of the directory's file `name` (a hard link, as a
// copy made with "cp -al" has).
void hard_link(const ScratchDirectory& directory, const std::string& name, const std::string& other) {
  fs::create_hard_link(directory.path() / name, directory.path() / other);
}

// The directory of a finished run with checkpoints and no field file.
void checkpoint_only(const ScratchDirectory& directory) {
  fs::remove(directory.path() / "f.nc");
  ASSERT_EQ(testing::run_program(directory, "--checkpoint").exit_status, 0);
}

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
      // A finished run with a field file resumed with it: nothing left to do.
      {"fields with resume", nullptr, "--fields f.nc --resume", 0, ""},
      // Only files of the run's own are replaced: no device, FIFO or file
      // with another name.
      {"field file is a FIFO", [](const ScratchDirectory& d) { ::mkfifo((d.path() / "g.nc").c_str(), 0644); },
       "--fields g.nc", 1, "\"g.nc\": it is a FIFO, not a regular file"},
      {"field file is a device", nullptr, "--fields /dev/null", 1, "cannot write the field file \"/dev/null\""},
      {"field file has a second link",
       [](const ScratchDirectory& d) {
         d.write_file("victim", "not the run's\n");
         hard_link(d, "victim", "g.nc");
       },
       "--fields g.nc", 1, "\"g.nc\": it has 2 links"},
      {"the time series hard-linked into a copy", [](const ScratchDirectory& d) { hard_link(d, "temper.dat", "snap"); },
       "", 1, "\"temper.dat\": it has 2 links"},
      {"a result file hard-linked into a copy", [](const ScratchDirectory& d) { hard_link(d, "t 1.grd", "snap"); }, "",
       1, "\"t 1.grd\": it has 2 links"},
      {"the pressure grid hard-linked into a copy",
       [](const ScratchDirectory& d) { hard_link(d, "press.grd", "snap"); }, "--checkpoint", 1,
       "\"press.grd\": it has 2 links"},
      // MPI, which the steady flow and the flow check need, is checked before
      // the first write.
      {"the steady flow with a temporary directory that takes no entry", nullptr, "--flow=steady", 1,
       "cannot start MPI: no directory can be made in its temporary directory \"/proc\"", "TMPDIR=/proc"},
      {"the flow check with a missing temporary directory", nullptr, "--flow-check", 1,
       "cannot start MPI: its temporary directory \"/nonexistent\" is not a directory", "TMPDIR=/nonexistent"},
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
      // Every file the run would write is checked before the first write:
      // a final name that is a directory, a file written in place that is a
      // FIFO, a temporary name taken by a link or a directory.
      {"a directory at the field file's temporary name",
       [](const ScratchDirectory& d) { fs::create_directory(d.path() / ".g.nc.part"); }, "--fields g.nc", 1,
       "\".g.nc.part\" is taken: it is a directory"},
      {"a directory at a result file's name", [](const ScratchDirectory& d) { replace_by_directory(d, "t 1.grd"); }, "",
       1, "\"t 1.grd\": it is a directory"},
      {"a directory at the checkpoint's name",
       [](const ScratchDirectory& d) { replace_by_directory(d, "checkpoint.bhs"); }, "--checkpoint", 1,
       "\"checkpoint.bhs\": it is a directory"},
      {"a directory at the flow check's name",
       [](const ScratchDirectory& d) { fs::create_directory(d.path() / "flow_check.csv"); }, "--flow-check", 1,
       "\"flow_check.csv\": it is a directory"},
      {"the time series is a FIFO", [](const ScratchDirectory& d) { replace_by_fifo(d, "temper.dat"); }, "", 1,
       "\"temper.dat\": it is a FIFO"},
      {"time.dat is a FIFO", [](const ScratchDirectory& d) { replace_by_fifo(d, "time.dat"); }, "", 1,
       "\"time.dat\": it is a FIFO"},
      {"the time series links elsewhere", [](const ScratchDirectory& d) { link_to_victim(d, "temper.dat"); }, "", 1,
       "\"temper.dat\": it is a symbolic link"},
      {"a link at a result file's temporary name",
       [](const ScratchDirectory& d) { link_to_victim(d, ".t 1.grd.part"); }, "", 1, "a symbolic link"},
      {"a link at the pressure grid's temporary name",
       [](const ScratchDirectory& d) { link_to_victim(d, ".press.grd.part"); }, "", 1, "a symbolic link"},
      {"a link at the checkpoint's temporary name",
       [](const ScratchDirectory& d) { link_to_victim(d, ".checkpoint.bhs.part"); }, "--checkpoint", 1,
       "a symbolic link"},
      {"a link at the flow check's temporary name",
       [](const ScratchDirectory& d) { link_to_victim(d, ".flow_check.csv.part"); }, "--flow-check", 1,
       "a symbolic link"},
      {"a link at the field file's temporary name", [](const ScratchDirectory& d) { link_to_victim(d, ".f.nc.part"); },
       "--fields f.nc", 1, "a symbolic link"},
      {"a link at the field file's working name", [](const ScratchDirectory& d) { link_to_victim(d, ".f.nc.writing"); },
       "--fields f.nc", 1, "a symbolic link"},
      {"a link in place of the lock", [](const ScratchDirectory& d) { link_to_victim(d, ".boreholesim.lock"); }, "", 1,
       "its lock file \".boreholesim.lock\" is a symbolic link"},
      // Option values refused before anything is written.
      {"a tolerance below what double precision resolves", nullptr, "--flow=steady --steady-tolerance=1e-300", 2,
       "--steady-tolerance=X: X must be a decimal number from 1e-14"},
      {"a tolerance of zero", nullptr, "--steady-tolerance=0", 2, "--steady-tolerance=X: X must be"},
      {"a hexadecimal tolerance", nullptr, "--steady-tolerance=0x1p-20", 2, "not '0x1p-20'"},
      {"a tolerance after a blank", nullptr, "'--steady-tolerance= 1e-6'", 2, "--steady-tolerance=X"},
      {"two flows", nullptr, "--flow=march --flow=steady", 2, "--flow given more than once"},
      {"a repeated tolerance", nullptr, "--steady-tolerance=1e-9 --steady-tolerance=1e-8", 2, "given more than once"},
      {"minutes below what a double holds", nullptr, "--checkpoint=1e-400", 2, "not '1e-400'"},
      {"a refinement that is no whole number", nullptr, "--refine 1.5", 2, "--refine needs a whole number"},
      {"--version before another option", nullptr, "--version --checkpoint", 0, ""},
      // A resume must be the run its checkpoint was written by, over that
      // run's files.
      {"resume of a run with a field file", nullptr, "--resume", 1, "belongs to a run with --fields=f.nc"},
      {"resume with the flow check", checkpoint_only, "--resume --flow-check", 1, "not with --flow-check=on"},
      {"resume with another tolerance", checkpoint_only, "--resume --steady-tolerance=1e-6", 1,
       "not with --steady-tolerance=1e-06"},
      {"resume over the files of a later steady run",
       [](const ScratchDirectory& d) {
         checkpoint_only(d);
         ASSERT_EQ(testing::run_program(d, "--flow=steady").exit_status, 0);
       },
       "--resume", 1, "another run has written this directory since the checkpoint"},
      // The checkpoint vouches for the pressure files too.
      {"resume over a damaged pressure grid",
       [](const ScratchDirectory& d) {
         checkpoint_only(d);
         d.write_file("press.grd", testing::read_whole_file(d.path() / "press.grd") + " ");
       },
       "--resume", 1, "\"press.grd\" is not the file \"checkpoint.bhs\" vouches for"},
      {"resume over a pressure file that is no longer empty",
       [](const ScratchDirectory& d) {
         checkpoint_only(d);
         d.write_file("pressure", "x");
       },
       "--resume", 1, "\"pressure\" is not the file \"checkpoint.bhs\" vouches for"},
      {"resume of a field file made from another input",
       [](const ScratchDirectory& d) {
         ScratchDirectory other;
         std::string input = tiny_case;
         input.replace(input.find("1.0e-14 0.1"), 11, "2.0e-14 0.1");
         other.write_file("Initdat", input);
         ASSERT_EQ(testing::run_program(other, "--fields f.nc").exit_status, 0);
         fs::copy_file(other.path() / "f.nc", d.path() / "f.nc", fs::copy_options::overwrite_existing);
       },
       "--resume --fields f.nc", 1, "the field file \"f.nc\" was not written from this \"Initdat\""},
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
    const testing::ProgramRun run = testing::run_program(directory, c.arguments, "", c.environment);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.exit_status, c.status) << c.label << ": " << run.standard_error;
    EXPECT_NE(run.standard_error.find(c.message), std::string::npos) << c.label << ": " << run.standard_error;
    EXPECT_LT(seconds, 5.0) << c.label;
    EXPECT_EQ(files_of(directory.path()), before) << c.label;
  }
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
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

// A lock file that is another name of a file elsewhere (a hard link) is taken
// away and never written: the run goes on with a lock file of its own.
TEST(RunDirectory, AHardLinkedLockIsNeverWrittenThrough) {
  ScratchDirectory directory;
  directory.write_file("Initdat", tiny_case);
  directory.write_file("victim", "not the run's\n");
  fs::create_hard_link(directory.path() / "victim", directory.path() / lock_file_name);
  EXPECT_EQ(testing::run_program(directory, "").exit_status, 0);
  EXPECT_EQ(testing::read_whole_file(directory.path() / "victim"), "not the run's\n");
  EXPECT_FALSE(directory.has_file(lock_file_name));
}

// Files of another user are not the run's to replace, nor is another user's
// MPI session directory its to use (both only where the test can make them:
// as root).
TEST(RunDirectory, FilesAndSessionDirectoriesOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  constexpr uid_t nobody = 65534;
  ScratchDirectory directory;
  directory.write_file("Initdat", tiny_case);
  ASSERT_EQ(testing::run_program(directory, "").exit_status, 0);
  ASSERT_EQ(::chown((directory.path() / "w 2.grd").c_str(), nobody, nobody), 0);
  FileSet before = files_of(directory.path());
  testing::ProgramRun run = testing::run_program(directory, "");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.standard_error.find("\"w 2.grd\": it belongs to another user"), std::string::npos)
      << run.standard_error;
  EXPECT_EQ(files_of(directory.path()), before);

  ASSERT_EQ(::chown((directory.path() / "w 2.grd").c_str(), 0, 0), 0);
  ScratchDirectory temporary;
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string node = std::string(host).substr(0, std::string(host).find('.'));
  const fs::path session = temporary.path() / ("ompi." + node + "." + std::to_string(::geteuid()));
  fs::create_directory(session);
  ASSERT_EQ(::chown(session.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(session.c_str(), 0700), 0);
  before = files_of(directory.path());
  run = testing::run_program(directory, "--flow=steady", "", "TMPDIR=" + temporary.path().string());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.standard_error.find("its session directory \"" + session.string() +
                                    "\" is not a directory this user can write (another user made it)"),
            std::string::npos)
      << run.standard_error;
  EXPECT_EQ(files_of(directory.path()), before);
}

}  // namespace
}  // namespace bhs
