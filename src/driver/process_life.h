// Process life: what the process does before and after a run besides the
// run itself: the thread runtime's wait policy, the environment settings of
// the libraries, the start and end of MPI for the steady flow's solver, and
// the signal handling that removes the temporary files of an interrupted run
// and lets a run with checkpoints stop at the end of a step.
//
// Process-wide state: the SIGTERM stop request in one flag, the only storage
// a signal handler can reach (with the table of temporary names of
// output/file_io.h). Nothing else here is global.
#pragma once

namespace bhs {

// Sets OMP_WAIT_POLICY=passive and starts the program again, once, unless a
// policy is set already (see process_life.cpp for why).
void choose_thread_wait_policy(char** argv);

// The settings of the libraries that are read from the environment: the field
// file's HDF5 layer writes without a file lock where the file system offers
// none. A setting the user made is kept.
void set_library_environment();

// Starts MPI (and hypre) once for the process, for the steady flow's solver,
// which needs it; it ends when the process ends, also by a quick exit.
// Throws RunError when MPI cannot be started.
void start_message_passing();

// Installs handlers for SIGINT and SIGTERM that remove the temporary files of
// the files being written and then end the process with the signal's default
// action, so an interrupted run leaves no partial file.
void install_interrupt_cleanup();

// For a run with checkpoints: SIGTERM only asks the run to stop at the end of
// the current step (`stop_requested`). Should it not stop within
// `grace_seconds`, or should a second SIGTERM or a SIGINT come, the run ends
// at once as with `install_interrupt_cleanup`.
void install_stop_on_term(unsigned grace_seconds);
bool stop_requested();
// Once the run has decided to stop and its checkpoint is written: the grace
// alarm is cancelled and further SIGTERMs are ignored, so the run ends with
// its own status however late another SIGTERM comes.
void settle_stop();

}  // namespace bhs
