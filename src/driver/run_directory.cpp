// The run directory: its lock, and whether a path names a run file (see
// run_directory.h).
#include "driver/run_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "model/run_error.h"
#include "model/run_files.h"
#include "output/file_io.h"

namespace bhs {

bool names_a_run_file(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (!is_run_file_name(slash == std::string::npos ? path : path.substr(slash + 1))) return false;
  const std::unique_ptr<char, decltype(&std::free)> here(realpath(".", nullptr), &std::free);
  const std::unique_ptr<char, decltype(&std::free)> there(realpath(directory.c_str(), nullptr), &std::free);
  return here && there && std::strcmp(here.get(), there.get()) == 0;
}

// ---------------------------------------------------------------------------
// RunDirectoryLock

RunDirectoryLock::RunDirectoryLock() {
  const std::unique_ptr<char, decltype(&std::free)> here(realpath(".", nullptr), &std::free);
  const std::string directory = here ? here.get() : ".";
  // A run that ends removes the lock file while it holds the lock; a run that
  // opened the file just before then locks a name that is gone, so the lock
  // counts only when the name still leads to the locked file.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(lock_file_name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
      // A symbolic link is never followed to a lock elsewhere.
      const std::string reason = errno == ELOOP ? "its lock file " + quoted(lock_file_name) +
                                                      " is a symbolic link, which a run never follows; "
                                                      "remove it if no run is working there"
                                                : file_error_reason(errno);
      throw RunError("cannot take the lock of the run directory " + quoted(directory) + ": " + reason);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error_number = errno;
      char holder[32] = {};
      const ssize_t n = error_number == EWOULDBLOCK ? ::pread(fd, holder, sizeof holder - 1, 0) : -1;
      ::close(fd);
      if (error_number != EWOULDBLOCK) {
        throw RunError("cannot take the lock of the run directory " + quoted(directory) + ": " +
                       file_error_reason(error_number));
      }
      const long pid = n > 0 ? std::strtol(holder, nullptr, 10) : 0;
      throw RunError("another run is working in the directory " + quoted(directory) +
                     (pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string()) +
                     "; one run per directory: wait for it to end or run in another directory");
    }
    struct stat locked {
    }, named{};
    if (::fstat(fd, &locked) == 0 && ::stat(lock_file_name, &named) == 0 && locked.st_dev == named.st_dev &&
        locked.st_ino == named.st_ino) {
      // A lock file with another name (a hard link, left by a copy of the
      // directory or put there) or of another user is never written: holding
      // its lock, this run takes the name away and makes its own lock file.
      if (!S_ISREG(locked.st_mode) || locked.st_nlink != 1 || locked.st_uid != ::geteuid()) {
        const int removed = ::unlink(lock_file_name);
        const int error_number = errno;
        ::close(fd);
        if (removed != 0) {
          throw RunError("cannot take the lock of the run directory " + quoted(directory) + ": its lock file " +
                         quoted(lock_file_name) + " is " +
                         (locked.st_nlink != 1 ? "another name of a file elsewhere (a hard link)" : "not this user's") +
                         " and cannot be removed (" + file_error_reason(error_number) +
                         "); remove it if no run is working there");
        }
        continue;
      }
      const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
      // The process id is for the message of a second run only: a failure to
      // write it does not matter.
      [[maybe_unused]] const bool shown =
          ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == ssize_t(pid.size());
      descriptor_ = fd;
      return;
    }
    ::close(fd);
  }
  throw RunError("cannot take the lock of the run directory " + quoted(directory) + ": its lock file keeps changing");
}

RunDirectoryLock::~RunDirectoryLock() {
  if (descriptor_ < 0) return;
  ::unlink(lock_file_name);
  ::close(descriptor_);
}

}  // namespace bhs
