// The run directory: one run per directory (the lock), and whether a path
// names a file of the run in the working directory.
#pragma once

#include <string>

namespace bhs {

// True when `path` names, in the working directory, a file the run itself
// reads or writes ("Initdat", "temper.dat", the checkpoint, the lock, the
// flow check, a result file of any output time) or the temporary name one of them is written
// under: writing another file there would destroy a file of the run.
bool names_a_run_file(const std::string& path);

// An exclusive lock on the run directory (the working directory), held for
// the life of the object: an flock on `lock_file_name`, which the kernel
// releases when the process ends in any way, so a killed run never leaves a
// stale lock. Taken before any file of the run is opened for writing. The
// lock file is made by the run or is a regular file of this user with one
// link: a hard link in its place is taken away, never written through.
class RunDirectoryLock {
 public:
  // Takes the lock at once or throws RunError naming the directory and the
  // process id of the run that holds it.
  RunDirectoryLock();
  ~RunDirectoryLock();
  RunDirectoryLock(const RunDirectoryLock&) = delete;
  RunDirectoryLock& operator=(const RunDirectoryLock&) = delete;

 private:
  int descriptor_ = -1;
};

}  // namespace bhs
