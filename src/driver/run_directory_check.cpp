// The check of the run directory before the first write (see
// driver/run_directory_check.h).
#include "driver/run_directory_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "driver/input.h"
#include "model/run_error.h"
#include "model/run_files.h"
#include "output/file_io.h"
#include "output/text_format.h"

namespace bhs {
namespace {

[[noreturn]] void refuse(const std::string& name, const std::string& problem) {
  throw RunError("cannot write " + quoted(name) + ": " + problem + "; nothing was written");
}

// A file replaced whole: its final name takes a new file by rename, its
// temporary name a new file of this run.
void check_replaced_file(const std::string& name) {
  const std::string not_ours = entry_not_ours(name, true);
  if (!not_ours.empty()) refuse(name, not_ours);
  const std::string temporary = temporary_name_for(name);
  const std::string in_the_way = temporary_name_in_the_way(temporary);
  if (!in_the_way.empty()) refuse(name, "its temporary name " + quoted(temporary) + " is taken: " + in_the_way);
}

// A file written in place: a regular file or none.
void check_file_in_place(const std::string& name) {
  const std::string not_ours = entry_not_ours(name, false);
  if (!not_ours.empty()) refuse(name, not_ours);
}

// Every file is written under a new name in the directory and renamed there:
// a directory that takes no new entry (read-only, or on a read-only file
// system) is refused before the first write, not half way through a pass.
void check_directory_writable() {
  if (::faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) == 0) return;
  const int error_number = errno;
  throw RunError("cannot write in the run directory: " + file_error_reason(error_number) +
                 " (no new file can be made there); nothing was written");
}

}  // namespace

void check_run_directory(const std::string& initdat, const RunOptions& options) {
  RunParameters run{};
  read_input(run, initdat);
  check_capacities(run);
  check_directory_writable();
  check_file_in_place(time_series_file_name);
  check_file_in_place(time_file_name);
  for (int pass = 1; pass <= run.output_count; ++pass) {
    const std::array<char, 2> number = text::format_i2(pass);
    for (const NumberedFileName& file : numbered_result_files) check_replaced_file(numbered_file_name(file, number));
  }
  check_replaced_file(pressure_list_file_name);
  check_replaced_file(pressure_grid_file_name);
  if (options.checkpoint || options.resume) check_replaced_file(checkpoint_file_name);
  if (options.flow_check) check_replaced_file(flow_check_file_name);
}

}  // namespace bhs
