// Reading the whole input file into memory with a bound, so that no input can
// make the program wait or read without end: the file must be a regular file
// (a FIFO, a device such as /dev/zero, a socket or a directory is refused
// before anything is read from it) of at most `max_input_size` bytes (the
// largest real input has a few hundred). It is opened without blocking and
// read in one pass; a file that grows past the bound while it is read is
// refused as well.
//
// Reads: the named file. Writes: nothing.
#pragma once

#include <string>

#include "model/input_bounds.h"

namespace bhs {

// The bytes of the file `name`. Throws RunError naming the file and the
// problem when it is missing, unreadable, not a regular file or too large.
std::string read_input_file(const std::string& name);

}  // namespace bhs
