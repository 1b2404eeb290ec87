// Checkpoints and resumed runs, end to end: a run with checkpoints writes the
// same files and console as one without; a run stopped by kill -9 or SIGTERM
// at chosen points (during a flow update, after a time-series record, while
// result files are written, between passes, right after a checkpoint was
// renamed) and then resumed ends with every file byte for byte as an
// uninterrupted run, with one thread and with two; a second SIGTERM ends a run
// at once; a checkpoint that is missing, cut short, damaged, or belongs to
// another input or program version is refused with its reason and changes
// nothing.
#include "driver/checkpoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netcdf.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "run_program.h"

namespace bhs {
namespace {

namespace fs = std::filesystem;
using testing::files_of;
using testing::FileSet;
using testing::ProgramRun;
using testing::ScratchDirectory;
using testing::small_case;

// The files of an uninterrupted run without options, made once.
const FileSet& uninterrupted_files() {
  static const FileSet files = [] {
    ScratchDirectory directory;
    directory.write_file("Initdat", small_case);
    const ProgramRun run = testing::run_program(directory);
    EXPECT_EQ(run.exit_status, 0) << run.standard_error;
    return files_of(directory.path());
  }();
  return files;
}

// Every file of the uninterrupted run, byte for byte, and nothing else but
// the checkpoint.
void expect_same_files_as_uninterrupted(const fs::path& directory, const std::string& label) {
  FileSet files = files_of(directory);
  EXPECT_EQ(files.erase(checkpoint_file_name), 1u) << label;
  const FileSet& expected = uninterrupted_files();
  for (const auto& [name, bytes] : expected) {
    const auto found = files.find(name);
    if (found == files.end()) {
      ADD_FAILURE() << label << ": missing " << name;
    } else {
      EXPECT_TRUE(found->second == bytes) << label << ": " << name << " differs";
    }
  }
  for (const auto& [name, bytes] : files) EXPECT_TRUE(expected.count(name)) << label << ": unexpected file " << name;
}

// When to stop the run: after the console has shown `console` texts in this
// order, or at the `occurrence`-th `file_event` (inotify) on `file_name`.
struct StopPoint {
  const char* label;
  const char* options;
  std::vector<std::string> console;
  std::string file_name{};
  std::uint32_t file_event = 0;
  int occurrence = 1;
  int signal = SIGKILL;
  // After the stop, "temper.dat" gets the records of later steps, as a run
  // killed between a record and the next checkpoint leaves it.
  bool records_beyond_checkpoint = false;
  // When not negative: the signal is sent once more after this pause.
  int repeat_after_milliseconds = -1;
  // A second option of the run and its value, when given.
  const char* second_option = nullptr;
  const char* second_option_value = nullptr;
};

struct StoppedRun {
  bool stop_sent = false;
  int status = 0;  // as from waitpid
  std::string console;
};

// Runs the program in `directory` with `options` and OMP_NUM_THREADS =
// `threads`, and sends the stop's signal as soon as its point is reached.
StoppedRun run_and_stop(const fs::path& directory, const StopPoint& stop, int threads) {
  StoppedRun result;
  int console_pipe[2];
  if (pipe(console_pipe) != 0) throw std::runtime_error("pipe");
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, directory.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
    throw std::runtime_error("inotify");

  const std::string thread_setting = std::to_string(threads);
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(directory.c_str()) != 0) _exit(127);
    setenv("OMP_NUM_THREADS", thread_setting.c_str(), 1);
    dup2(console_pipe[1], STDOUT_FILENO);
    const int nothing = open("/dev/null", O_RDWR);
    dup2(nothing, STDIN_FILENO);
    dup2(nothing, STDERR_FILENO);
    close(console_pipe[0]);
    close(console_pipe[1]);
    execl(BOREHOLESIM_EXECUTABLE, BOREHOLESIM_EXECUTABLE, stop.options, stop.second_option, stop.second_option_value,
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(console_pipe[1]);

  std::size_t console_found = 0;  // position after the last console text found
  std::size_t console_matched = 0;
  int events_seen = 0;
  bool open_console = true;
  while (open_console) {
    pollfd watched[2] = {{console_pipe[0], POLLIN, 0}, {watch, POLLIN, 0}};
    if (poll(watched, 2, 60000) <= 0) break;
    if (watched[1].revents & POLLIN) {
      alignas(inotify_event) char events[4096];
      const ssize_t length = read(watch, events, sizeof events);
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (stop.file_event != 0 && (event->mask & stop.file_event) && event->len > 0 &&
            stop.file_name == event->name && ++events_seen == stop.occurrence && !result.stop_sent) {
          kill(child, stop.signal);
          result.stop_sent = true;
        }
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
    if (watched[0].revents & (POLLIN | POLLHUP)) {
      char bytes[4096];
      const ssize_t length = read(console_pipe[0], bytes, sizeof bytes);
      if (length <= 0) {
        open_console = false;
      } else {
        result.console.append(bytes, std::size_t(length));
        while (console_matched < stop.console.size()) {
          const std::size_t at = result.console.find(stop.console[console_matched], console_found);
          if (at == std::string::npos) break;
          console_found = at + stop.console[console_matched].size();
          ++console_matched;
        }
        if (!stop.console.empty() && console_matched == stop.console.size() && !result.stop_sent) {
          kill(child, stop.signal);
          result.stop_sent = true;
          if (stop.repeat_after_milliseconds >= 0) {
            usleep(useconds_t(stop.repeat_after_milliseconds) * 1000);
            kill(child, stop.signal);
          }
        }
      }
    }
  }
  close(console_pipe[0]);
  close(watch);
  waitpid(child, &result.status, 0);
  return result;
}

// The first sweep line of a flow update ("\r" and the sweep count 2 in i8).
const std::string sweep_line = "\r       2";

class InterruptedRun : public ::testing::TestWithParam<int> {};

TEST_P(InterruptedRun, ResumedRunEndsWithTheFilesOfAnUninterruptedOne) {
  const int threads = GetParam();
  const std::vector<StopPoint> stops = {
      {"kill -9 in the first flow update", "--checkpoint=0", {sweep_line}},
      {"kill -9 in the flow update of pass 2, step 6", "--checkpoint=0", {"time:     7.0", sweep_line}},
      {"kill -9 once the console shows step 5", "--checkpoint=0", {"time:     4.0"}},
      {"kill -9 while the result files of pass 1 are written", "--checkpoint=0", {}, ".c 1.grd.part", IN_CREATE},
      {"kill -9 between passes", "--checkpoint=1000", {}, "veloc 1.dat", IN_MOVED_TO},
      {"kill -9 right after a checkpoint was renamed", "--checkpoint=0", {}, checkpoint_file_name, IN_MOVED_TO, 5},
      {"SIGTERM on the last step of pass 1", "--checkpoint", {"time:     2.0"}, "", 0, 1, SIGTERM},
      {"SIGTERM in pass 2", "--checkpoint", {"time:     5.0"}, "", 0, 1, SIGTERM},
      {"SIGTERM in pass 2, records written beyond the checkpoint",
       "--checkpoint",
       {"time:     5.0"},
       "",
       0,
       1,
       SIGTERM,
       true},
  };
  uninterrupted_files();
  const std::string environment = "OMP_NUM_THREADS=" + std::to_string(threads);
  for (const StopPoint& stop : stops) {
    SCOPED_TRACE(stop.label);
    ScratchDirectory directory;
    directory.write_file("Initdat", small_case);
    const StoppedRun stopped = run_and_stop(directory.path(), stop, threads);
    ASSERT_TRUE(stopped.stop_sent) << "the stop point was never reached";
    if (stop.signal == SIGTERM) {
      // The step ends, its checkpoint is written, and the run reports the stop.
      ASSERT_TRUE(WIFEXITED(stopped.status));
      EXPECT_EQ(WEXITSTATUS(stopped.status), 4);
      EXPECT_FALSE(directory.has_file("t 2.grd"));
    }
    if (stop.records_beyond_checkpoint) directory.write_file("temper.dat", uninterrupted_files().at("temper.dat"));
    if (directory.has_file(checkpoint_file_name)) {
      const ProgramRun resumed = testing::run_program(directory, "--resume", "", environment);
      ASSERT_EQ(resumed.exit_status, 0) << resumed.standard_error;
      EXPECT_NE(resumed.standard_output.find("Resumed from checkpoint.bhs at model time"), std::string::npos);
    } else {
      // Stopped before the first checkpoint: nothing to resume, start again.
      const ProgramRun resumed = testing::run_program(directory, "--resume", "", environment);
      EXPECT_EQ(resumed.exit_status, 1);
      EXPECT_NE(resumed.standard_error.find("there is no checkpoint"), std::string::npos) << resumed.standard_error;
      ASSERT_EQ(testing::run_program(directory, "--checkpoint", "", environment).exit_status, 0);
    }
    expect_same_files_as_uninterrupted(directory.path(), stop.label);
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, InterruptedRun, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "threads_" + std::to_string(info.param);
                         });

// A second SIGTERM does not wait for the end of the step: the run ends at once,
// as without checkpoints. The full-capacity case, whose flow update takes far
// longer than the pause between the two signals.
TEST(Checkpoint, SecondSigtermEndsTheRunAtOnce) {
  ScratchDirectory directory;
  directory.write_file("Initdat", testing::read_whole_file(fs::path(BOREHOLESIM_SOURCE_DIR) / "examples/full/Initdat"));
  StopPoint twice{"", "--checkpoint", {sweep_line}};
  twice.signal = SIGTERM;
  twice.repeat_after_milliseconds = 100;
  const StoppedRun stopped = run_and_stop(directory.path(), twice, 1);
  ASSERT_TRUE(stopped.stop_sent);
  ASSERT_TRUE(WIFSIGNALED(stopped.status)) << "exit status " << WEXITSTATUS(stopped.status);
  EXPECT_EQ(WTERMSIG(stopped.status), SIGTERM);
  EXPECT_FALSE(directory.has_file(checkpoint_file_name));
}

// The small case with 52 nodes along x and 11 along y: refined by 2, a grid
// of 103 x 21 nodes in plan, beyond the 101 x 101 of the input.
std::string wide_case() {
  std::string input = small_case;
  input.replace(input.find("500.0 21\n"), 9, "500.0 52\n");
  input.replace(input.find("500.0 21\n"), 9, "500.0 11\n");
  return input;
}

// Runs with the steady flow, with the flow check and on a refined grid (one
// beyond the plan of the input among them), stopped by SIGTERM in pass 2 and
// resumed with the same option, end with the files of an uninterrupted run of
// that option ("flow_check.csv" included); resumed with another flow or
// another refinement they are refused.
TEST(Checkpoint, SteadyFlowFlowCheckAndRefinedRunsResumeToTheFilesOfUninterruptedOnes) {
  struct Case {
    const char* option;
    std::vector<std::string> other_resumes;
    const char* refusal;
    std::string input = small_case;
  };
  const Case cases[] = {
      {"--flow=steady", {"--resume"}, "resume with the flow the run was started with"},
      {"--flow-check", {"--resume --flow=steady"}, "resume with the flow the run was started with"},
      {"--refine 2", {"--resume", "--resume --refine 3"}, "resume with the options the run was started with"},
      {"--refine 2", {"--resume"}, "resume with the options the run was started with", wide_case()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + (c.input == small_case ? "" : ", 103 x 21 nodes in plan"));
    ScratchDirectory whole;
    whole.write_file("Initdat", c.input);
    ASSERT_EQ(testing::run_program(whole, c.option).exit_status, 0);
    ScratchDirectory directory;
    directory.write_file("Initdat", c.input);
    StopPoint stop{"SIGTERM in pass 2", "--checkpoint", {"time:     5.0"}, "", 0, 1, SIGTERM};
    // "--refine 2" is two words of the command line.
    const std::string option = c.option;
    const std::string option_name = option.substr(0, option.find(' '));
    const std::string option_value = option.find(' ') == std::string::npos ? "" : option.substr(option.find(' ') + 1);
    stop.second_option = option_name.c_str();
    if (!option_value.empty()) stop.second_option_value = option_value.c_str();
    const StoppedRun stopped = run_and_stop(directory.path(), stop, 1);
    ASSERT_TRUE(stopped.stop_sent);
    ASSERT_TRUE(WIFEXITED(stopped.status));
    EXPECT_EQ(WEXITSTATUS(stopped.status), 4);
    // Resumed with another flow or grid, the run would mix two models in one
    // set of files: refused, and no file changes.
    const FileSet before = files_of(directory.path());
    for (const std::string& other : c.other_resumes) {
      const ProgramRun mixed = testing::run_program(directory, other);
      EXPECT_EQ(mixed.exit_status, 1) << other;
      EXPECT_NE(mixed.standard_error.find(c.refusal), std::string::npos) << mixed.standard_error;
      EXPECT_TRUE(files_of(directory.path()) == before) << other;
    }
    const ProgramRun resumed = testing::run_program(directory, std::string("--resume ") + c.option);
    ASSERT_EQ(resumed.exit_status, 0) << resumed.standard_error;
    FileSet files = files_of(directory.path());
    EXPECT_EQ(files.erase(checkpoint_file_name), 1u);
    const FileSet expected = files_of(whole.path());
    for (const auto& [name, bytes] : expected) {
      const auto found = files.find(name);
      ASSERT_NE(found, files.end()) << name;
      EXPECT_TRUE(found->second == bytes) << name << " differs";
    }
    EXPECT_EQ(files.size(), expected.size());
  }
}

// Every value of the variables of a field file that a run's state fills, by
// name (the file's time of making differs from run to run).
std::map<std::string, std::vector<float>> field_file_values(const fs::path& path) {
  std::map<std::string, std::vector<float>> values;
  int id = -1;
  if (nc_open(path.c_str(), NC_NOWRITE, &id) != NC_NOERR) return values;
  int variables = 0;
  nc_inq_nvars(id, &variables);
  for (int v = 0; v < variables; ++v) {
    char name[NC_MAX_NAME + 1] = {};
    int dimension_count = 0;
    int dimensions[NC_MAX_VAR_DIMS] = {};
    nc_inq_var(id, v, name, nullptr, &dimension_count, dimensions, nullptr);
    std::size_t count = 1;
    for (int d = 0; d < dimension_count; ++d) {
      std::size_t length = 0;
      nc_inq_dimlen(id, dimensions[d], &length);
      count *= length;
    }
    std::vector<float>& data = values[name];
    data.resize(count);
    if (count > 0) nc_get_var_float(id, v, data.data());
  }
  nc_close(id);
  return values;
}

// A run with a field file stopped by SIGTERM on the last step of pass 1 (its
// checkpoint comes before the pass's results, whose field-file output time
// needs the last step's density and viscosity) or in pass 2 resumes when it
// names its field file again, and ends with the files and the field values
// of an uninterrupted run; without the field file's name it is refused.
TEST(Checkpoint, ARunWithAFieldFileResumesToTheFieldsOfAnUninterruptedOne) {
  ScratchDirectory whole;
  whole.write_file("Initdat", small_case);
  ASSERT_EQ(testing::run_program(whole, "--fields f.nc").exit_status, 0);
  for (const char* console : {"time:     2.0", "time:     5.0"}) {
    SCOPED_TRACE(console);
    ScratchDirectory directory;
    directory.write_file("Initdat", small_case);
    StopPoint stop{"SIGTERM", "--checkpoint", {console}, "", 0, 1, SIGTERM};
    stop.second_option = "--fields";
    stop.second_option_value = "f.nc";
    const StoppedRun stopped = run_and_stop(directory.path(), stop, 1);
    ASSERT_TRUE(stopped.stop_sent);
    ASSERT_TRUE(WIFEXITED(stopped.status));
    EXPECT_EQ(WEXITSTATUS(stopped.status), 4);
    const FileSet before = files_of(directory.path());
    const ProgramRun refused = testing::run_program(directory, "--resume");
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_NE(refused.standard_error.find("belongs to a run with --fields=f.nc"), std::string::npos)
        << refused.standard_error;
    EXPECT_TRUE(files_of(directory.path()) == before);

    const ProgramRun resumed = testing::run_program(directory, "--resume --fields f.nc");
    ASSERT_EQ(resumed.exit_status, 0) << resumed.standard_error;
    FileSet files = files_of(directory.path());
    FileSet expected = files_of(whole.path());
    EXPECT_EQ(files.erase(checkpoint_file_name), 1u);
    EXPECT_EQ(files.erase("f.nc"), 1u);
    EXPECT_EQ(expected.erase("f.nc"), 1u);
    EXPECT_TRUE(files == expected);
    const auto values = field_file_values(directory.path() / "f.nc");
    EXPECT_EQ(values.at("time").size(), 2u);
    EXPECT_TRUE(values == field_file_values(whole.path() / "f.nc"));
  }
}

TEST(Checkpoint, OptionChangesNeitherAFileNorTheConsole) {
  ScratchDirectory plain;
  plain.write_file("Initdat", small_case);
  const ProgramRun plain_run = testing::run_program(plain);
  ScratchDirectory checked;
  checked.write_file("Initdat", small_case);
  // A checkpoint after every step as well as after every pass.
  const ProgramRun checked_run = testing::run_program(checked, "--checkpoint=0");
  ASSERT_EQ(checked_run.exit_status, 0) << checked_run.standard_error;
  EXPECT_EQ(checked_run.standard_output, plain_run.standard_output);
  EXPECT_EQ(checked_run.standard_error, "");
  FileSet files = files_of(checked.path());
  EXPECT_EQ(files.erase(checkpoint_file_name), 1u);
  EXPECT_TRUE(files == files_of(plain.path()));

  // The checkpoint of a finished run resumes to the same files at once.
  const ProgramRun again = testing::run_program(checked, "--resume");
  EXPECT_EQ(again.exit_status, 0) << again.standard_error;
  FileSet after = files_of(checked.path());
  after.erase(checkpoint_file_name);
  EXPECT_TRUE(after == files_of(plain.path()));
}

TEST(Checkpoint, WrongMinutesAreAUsageError) {
  ScratchDirectory directory;
  directory.write_file("Initdat", small_case);
  for (const char* arguments :
       {"--checkpoint=", "--checkpoint=-1", "--checkpoint=ten", "--checkpoint=1x", "--checkpoint=nan", "--resume=1"}) {
    const ProgramRun run = testing::run_program(directory, arguments);
    EXPECT_EQ(run.exit_status, 2) << arguments;
    EXPECT_FALSE(directory.has_file("temper.dat")) << arguments;
  }
}

// Rewrites the version text of a checkpoint and seals it with a fresh checksum,
// as another program version would have written it.
std::string with_other_version(std::string bytes) {
  const std::size_t version_at = 16;  // after the magic, format version and length
  const std::string version = BOREHOLESIM_VERSION;
  EXPECT_EQ(bytes.substr(version_at, version.size()), version);
  bytes[version_at] = bytes[version_at] == '9' ? '8' : '9';
  const std::uint64_t checksum = byte_checksum(bytes.data(), bytes.size() - 8);
  std::memcpy(bytes.data() + bytes.size() - 8, &checksum, 8);
  return bytes;
}

TEST(Checkpoint, ForeignOrDamagedCheckpointIsRefusedAndNothingChanges) {
  // A run stopped by SIGTERM in pass 2 leaves a valid checkpoint.
  ScratchDirectory source;
  source.write_file("Initdat", small_case);
  const StoppedRun stopped = run_and_stop(source.path(), {"", "--checkpoint", {"time:     5.0"}, "", 0, 1, SIGTERM}, 1);
  ASSERT_TRUE(WIFEXITED(stopped.status) && WEXITSTATUS(stopped.status) == 4);
  const std::string checkpoint = source.read_file(checkpoint_file_name);

  std::string other_input = small_case;
  other_input.replace(other_input.find("10.0\n0.001"), 4, "12.0");
  std::string flipped = checkpoint;
  flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x01);
  std::string flipped_header = checkpoint;
  flipped_header[40] = char(flipped_header[40] ^ 0x10);
  // nx (after the magic, format, version text and input checksum) from 21 to 53:
  // the header then announces more bytes than the file holds, yet the file
  // is whole, only damaged.
  std::string flipped_grid = checkpoint;
  const std::size_t nx_at = 8 + 4 + 4 + std::strlen(BOREHOLESIM_VERSION) + 8;
  flipped_grid[nx_at] = char(flipped_grid[nx_at] ^ 0x20);

  struct Case {
    const char* label;
    std::string initdat;
    std::string checkpoint;  // empty: none
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no checkpoint", small_case, "", "there is no checkpoint \"checkpoint.bhs\" in this directory"},
      {"another Initdat", other_input, checkpoint, "belongs to another \"Initdat\""},
      {"truncated", small_case, checkpoint.substr(0, checkpoint.size() / 3), "\"checkpoint.bhs\" is truncated"},
      {"truncated to its magic", small_case, checkpoint.substr(0, 8), "\"checkpoint.bhs\" is truncated"},
      {"one flipped byte in a field", small_case, flipped, "\"checkpoint.bhs\" is corrupt"},
      {"one flipped byte in the header", small_case, flipped_header, "\"checkpoint.bhs\" is corrupt"},
      {"one flipped bit in the grid size", small_case, flipped_grid, "\"checkpoint.bhs\" is corrupt"},
      {"another program version", small_case, with_other_version(checkpoint), "was written by boreholesim 9"},
      {"not a checkpoint", small_case, "temperature 12.5\n", "is not a checkpoint of boreholesim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDirectory directory;
    for (const auto& [name, bytes] : files_of(source.path())) directory.write_file(name, bytes);
    directory.write_file("Initdat", c.initdat);
    if (c.checkpoint.empty()) {
      fs::remove(directory.path() / checkpoint_file_name);
    } else {
      directory.write_file(checkpoint_file_name, c.checkpoint);
    }
    // A killed run may have written a record beyond the checkpoint: it must
    // stay when the resume is refused.
    directory.write_file("temper.dat", directory.read_file("temper.dat") + "extra record\r\n");
    const FileSet before = files_of(directory.path());

    const ProgramRun run = testing::run_program(directory, "--resume");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.standard_error.find("boreholesim: cannot resume: "), std::string::npos) << run.standard_error;
    EXPECT_NE(run.standard_error.find(c.message), std::string::npos) << run.standard_error;
    EXPECT_EQ(run.standard_output, "");
    EXPECT_TRUE(files_of(directory.path()) == before);
  }
}

TEST(Checkpoint, TimeSeriesShorterThanTheCheckpointIsRefused) {
  ScratchDirectory directory;
  directory.write_file("Initdat", small_case);
  const StoppedRun stopped =
      run_and_stop(directory.path(), {"", "--checkpoint", {"time:     5.0"}, "", 0, 1, SIGTERM}, 1);
  ASSERT_TRUE(WIFEXITED(stopped.status) && WEXITSTATUS(stopped.status) == 4);
  const std::string temper = directory.read_file("temper.dat");
  directory.write_file("temper.dat", temper.substr(0, temper.size() / 2));
  const FileSet before = files_of(directory.path());
  const ProgramRun run = testing::run_program(directory, "--resume");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.standard_error.find("fewer than the 7 the checkpoint has seen"), std::string::npos)
      << run.standard_error;
  EXPECT_TRUE(files_of(directory.path()) == before);
}

}  // namespace
}  // namespace bhs
