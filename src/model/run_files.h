// The files of a run by name: their names in the run directory, the names of
// the result files of every output time, the temporary name a file is
// written under until it is whole, and how messages quote a name. Names
// only: the files are written by output/file_io.h, the directory is locked
// and the process's signals handled by the driver (driver/run_directory.h,
// driver/process_life.h).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace bhs {

// ---------------------------------------------------------------------------
// Names

// The fixed names (`input_file_name` "Initdat", `time_series_file_name`
// "temper.dat", ..., `lock_file_name` ".boreholesim.lock"), declared in
// model/run_files.def, which the tools read as well.
#define BHS_RUN_FILE(name, text, meaning) inline constexpr char name[] = text;
#include "model/run_files.def"
// Every fixed name, in declared order.
inline constexpr std::string_view fixed_run_file_names[] = {
#define BHS_RUN_FILE(name, text, meaning) name,
#include "model/run_files.def"
};

// A result file of one output time: the prefix, the output number in two
// characters as "(i2)" writes it (a blank or a digit, then a digit), the suffix.
struct NumberedFileName {
  std::string_view prefix;
  std::string_view suffix;
};
#define BHS_NUMBERED_FILE(name, prefix, suffix, meaning) inline constexpr NumberedFileName name{prefix, suffix};
#include "model/run_files.def"
inline constexpr NumberedFileName numbered_result_files[] = {
#define BHS_NUMBERED_FILE(name, prefix, suffix, meaning) name,
#include "model/run_files.def"
};

// The name of result file `file` of the output whose "(i2)" text is `number`.
std::string numbered_file_name(const NumberedFileName& file, const std::array<char, 2>& number);

// True when `base`, a name without a directory, is the name of a file the
// run itself reads or writes ("Initdat", "temper.dat", the checkpoint, the
// lock, the flow check, a result file of any output time) or the temporary
// name one of them is written under (driver/run_directory.h asks it for a
// path in the working directory).
bool is_run_file_name(std::string base);

// The name in double quotes, as messages show file names.
std::string quoted(std::string_view name);

// The name "dir/.base.part" beside "dir/base" under which a file is written
// until it is whole.
std::string temporary_name_for(const std::string& name);

}  // namespace bhs
