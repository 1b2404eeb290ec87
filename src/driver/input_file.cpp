// The input file read whole, with a bound on its size and its kind (see
// input_file.h), through the bounded reader all run files share.
#include "driver/input_file.h"

#include "model/run_files.h"
#include "output/file_io.h"

namespace bhs {

std::string read_input_file(const std::string& name) { return read_bounded_file(name, max_input_size, "input file"); }

}  // namespace bhs
