// The check of the run directory before a run writes anything: every file the
// run will write, under its final and its temporary name, can be written
// there. Used by the run driver right after "Initdat" is read, so that a run
// refused for a file in the way changes no file.
#pragma once

#include <string>

#include "driver/run.h"

namespace bhs {

// Throws RunError when the run directory takes no new file, and RunError
// "cannot write NAME: ..." for the first file of the run of `initdat` with
// `options` whose name is taken by something that is not its file: a final
// name that is a directory, FIFO, device or other special file, a file with
// more than one link or of another user; the time series or "time.dat",
// written in place, as anything but such a file (a symbolic link included); a
// temporary name held by anything but a stale temporary file of an earlier
// run. Input that cannot be read throws its own
// RunError, as the start-up would.
void check_run_directory(const std::string& initdat, const RunOptions& options);

}  // namespace bhs
