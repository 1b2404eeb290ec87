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

inline constexpr char input_file_name[] = "Initdat";
inline constexpr char time_series_file_name[] = "temper.dat";
inline constexpr char time_file_name[] = "time.dat";
inline constexpr char checkpoint_file_name[] = "checkpoint.bhs";
inline constexpr char pressure_list_file_name[] = "pressure";
inline constexpr char pressure_grid_file_name[] = "press.grd";
// Written only by a run with the flow check on.
inline constexpr char flow_check_file_name[] = "flow_check.csv";
// Held (flock) by the run working in the directory; holds its process id.
inline constexpr char lock_file_name[] = ".boreholesim.lock";

// A result file of one output time: the prefix, the output number in two
// characters as "(i2)" writes it (a blank or a digit, then a digit), the suffix.
struct NumberedFileName {
  std::string_view prefix;
  std::string_view suffix;
};
inline constexpr NumberedFileName temperature_map_file{"t", ".grd"};
inline constexpr NumberedFileName concentration_section_file{"c", ".grd"};
inline constexpr NumberedFileName concentration_map_file{"w", ".grd"};
inline constexpr NumberedFileName temperature_profile_file{"tprofile", ".dat"};
inline constexpr NumberedFileName velocity_list_file{"veloc", ".dat"};
inline constexpr NumberedFileName numbered_result_files[] = {temperature_map_file, concentration_section_file,
                                                             concentration_map_file, temperature_profile_file,
                                                             velocity_list_file};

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
