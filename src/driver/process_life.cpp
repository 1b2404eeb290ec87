// Process life: the signal handlers of a run (see process_life.h).
#include "driver/process_life.h"

#include <HYPRE_utilities.h>
#include <fcntl.h>
#include <mpi.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "model/run_error.h"
#include "model/run_files.h"
#include "output/file_io.h"

namespace bhs {
namespace {

// Set by the SIGTERM handler of a run with checkpoints, read by the time loop.
volatile std::sig_atomic_t term_requested = 0;

// Removes the temporary files and ends the process by `signal_number` with
// its default action.
void end_by_signal(int signal_number) {
  remove_interrupted_temporary_files();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  // Delivered with the default action once the handler returns.
  raise(signal_number);
}

extern "C" void end_at_once(int signal_number) { end_by_signal(signal_number); }

// The grace period of a stop ran out: the run ends as if SIGTERM had ended it.
extern "C" void end_after_grace(int) { end_by_signal(SIGTERM); }

unsigned grace_seconds_of_stop = 0;

extern "C" void request_stop(int signal_number) {
  if (term_requested) {
    end_by_signal(signal_number);
    return;
  }
  term_requested = 1;
  alarm(grace_seconds_of_stop);
}

void install_handler(int signal_number, void (*handler)(int), const char* what) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGALRM);
  if (sigaction(signal_number, &action, nullptr) != 0) {
    throw RunError(std::string("cannot install the ") + what + " handler: " + std::strerror(errno));
  }
  // A signal the starting process held back (a tool starting its workers
  // with Ctrl-C blocked) reaches the handler all the same.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
}

// The temporary directory MPI keeps its session files in: the one its
// settings name, else the system's (TMPDIR, TEMP, TMP, "/tmp", in this order).
std::string message_passing_temporary_directory() {
  for (const char* variable : {"OMPI_MCA_orte_tmpdir_base", "TMPDIR", "TEMP", "TMP"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return "/tmp";
}

// MPI that cannot make its session directory prints pages and ends the
// process; the directory it needs is checked before, so that the run is
// refused in one line instead: the temporary directory must take new entries
// of this user, and the session directory of this user there ("ompi.HOST.UID"),
// when it is there already, must be a directory of this user (a neighbour may
// have made it first).
void check_message_passing_directory() {
  const std::string directory = message_passing_temporary_directory();
  const auto refuse = [](const std::string& problem) {
    throw RunError("the steady flow solver cannot start MPI: " + problem +
                   "; set TMPDIR to a directory of yours; nothing was written");
  };
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    refuse("its temporary directory " + quoted(directory) + " is not a directory");
  }
  // A directory made and removed at once tells what permission bits do not
  // (a file system that takes no entries, such as /proc, even for root).
  std::string probe = directory + "/.boreholesim-XXXXXX";
  if (::mkdtemp(probe.data()) == nullptr) {
    refuse("no directory can be made in its temporary directory " + quoted(directory) + " (" +
           file_error_reason(errno) + ")");
  }
  ::rmdir(probe.c_str());
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return;
  std::string node = host;
  node = node.substr(0, node.find('.'));
  const std::string session = directory + "/ompi." + node + "." + std::to_string(::geteuid());
  if (::lstat(session.c_str(), &status) != 0) return;
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
      ::faccessat(AT_FDCWD, session.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    refuse("its session directory " + quoted(session) + " is not a directory this user can write (" +
           (status.st_uid != ::geteuid() ? "another user made it" : "its mode shuts this user out") + ")");
  }
}

}  // namespace

// Threads that wait for work sleep rather than spin. On a machine shared
// with other work, a spinning thread burns the CPU time the working thread
// needs: the full-capacity steady run on two threads took 10.9 s of CPU
// time with the runtime's default policy, 12.4 s spinning always and 5.9 s
// sleeping, with the same files. The OpenMP runtime reads its policy once,
// when it is loaded, before main: so the program sets OMP_WAIT_POLICY and
// starts itself again, once. A policy in the environment is kept; where the
// program cannot start itself again the run goes on with the runtime's.
void choose_thread_wait_policy(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr) return;
  if (setenv("OMP_WAIT_POLICY", "passive", 1) != 0) return;
  execv("/proc/self/exe", argv);
}

void set_library_environment() {
  // Only this process ever has the field file open; where the file system
  // offers no locks (often so on network file systems) it is written without
  // one rather than refused. A setting the user made is kept.
  setenv("HDF5_USE_FILE_LOCKING", "BEST_EFFORT", 0);
}

// MPI starts on its own (no launcher): a singleton that starts no daemon and
// uses only the loopback of one process, so that it starts in a fraction of
// a second and leaves the console alone. The settings are defaults only: the
// environment may override them.
void start_message_passing() {
  static std::once_flag once;
  std::call_once(once, [] {
    int initialized = 0;
    MPI_Initialized(&initialized);
    if (initialized) return;
    check_message_passing_directory();
    // Started without a launcher: a process of its own that starts no daemon
    // and talks to nobody. Under mpirun (the implicit scheme on several
    // processes) the launcher's settings hold.
    if (std::getenv("OMPI_COMM_WORLD_SIZE") == nullptr) {
      setenv("OMPI_MCA_ess_singleton_isolated", "1", 0);
      setenv("OMPI_MCA_btl", "self", 0);
      setenv("OMPI_MCA_pml", "ob1", 0);
    }
    if (MPI_Init(nullptr, nullptr) != MPI_SUCCESS) throw RunError("the program cannot start MPI");
    // Also at a quick exit: the program ends that way when a field file's
    // library must not run its own exit-time clean-up.
    const auto finalize = [] {
      int finalized = 0;
      MPI_Finalized(&finalized);
      if (!finalized) MPI_Finalize();
    };
    std::atexit(finalize);
    std::at_quick_exit(finalize);
    HYPRE_Init();
  });
}

// ---------------------------------------------------------------------------
// Signals

void install_interrupt_cleanup() {
  install_handler(SIGINT, end_at_once, "interrupt");
  install_handler(SIGTERM, end_at_once, "interrupt");
}

void install_stop_on_term(unsigned grace_seconds) {
  grace_seconds_of_stop = grace_seconds;
  install_handler(SIGALRM, end_after_grace, "SIGTERM");
  install_handler(SIGTERM, request_stop, "SIGTERM");
}

bool stop_requested() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return term_requested != 0;
}

void settle_stop() {
  std::signal(SIGTERM, SIG_IGN);
  alarm(0);
}

}  // namespace bhs
