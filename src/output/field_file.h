// The field file: the whole three-dimensional state of the block at every
// output time in one self-describing NetCDF-4 file (CF conventions), for
// readers such as xarray, ParaView, Panoply and GIS tools.
//
// The file holds the node coordinates, the reference column, the well layout
// and the waste zone, the text of "Initdat", and per output time the
// temperature, concentration, pressure deviation, density, viscosity and the
// three Darcy velocity components, each chunked by layer and compressed. It is
// written beside its final name under a temporary name ("dir/.name.part") and
// renamed over the final name once the first output time is complete, so an
// existing file is replaced only by a run that reached an output time. Every
// output time is written by the library into a working file beside it
// (".name.writing"), which is synced, copied under the temporary name and
// renamed over the final name: a run ended in any way (a full disk, an I/O
// error, a kill) leaves a complete file of the output times it finished.
//
// Reads: run parameters, grid (node coordinates, wells), reference column,
// clock.time, temperature, concentration, pressure, density, viscosity,
// velocity_x/y/z. Writes: the field file only; no model field, no result file,
// nothing on the console.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "model/model_state.h"
#include "model/run_files.h"
#include "output/file_io.h"

namespace bhs {

class FieldFile {
 public:
  // Names the file; nothing is written until `set_up`.
  explicit FieldFile(std::string path);
  FieldFile(const FieldFile&) = delete;
  FieldFile& operator=(const FieldFile&) = delete;
  // Closes and removes the working file; a file that never received its first output time is
  // removed, leaving any older file of the name as it was. Errors are not
  // reported here.
  ~FieldFile();

  // Creates the working file with its dimensions, variables,
  // attributes and the data that do not change with time (after the grid and
  // the reference column are built); `input_text` is the text of "Initdat"
  // the run was made from. Throws RunError naming the file.
  void set_up(const ModelState& state, const std::string& input_text);
  // For a resumed run, before anything is written: the file under the name
  // must be a regular file written from `input_text` holding at least the
  // run's first `output_times` output times (it may hold the next one, written
  // before the run stopped); `set_up` then continues it after them instead of
  // making a new file (with no output time yet it makes a new one). Throws
  // RunError "cannot resume: ..." otherwise.
  void continue_after(int output_times, const std::string& input_text);
  // Adds the fields of the current output time at the model clock's time and
  // puts the complete file under its name (the earlier version stays there
  // until then). Throws RunError naming the file.
  void write_output_time(const ModelState& state);
  // Ends the file's writing and removes the working file; without any output
  // time an older file of the name stays as it was.
  void finish();

  const std::string& path() const { return path_; }
  // A note on how the run found its flow, given before `set_up`: the file
  // then carries it as the global attribute "flow" (a default run has none).
  void set_flow_note(std::string note) { flow_note_ = std::move(note); }
  // Likewise the note of a refined grid, the global attribute "grid".
  void set_grid_note(std::string note) { grid_note_ = std::move(note); }
  // Likewise the note of the implicit scheme, the global attribute "scheme".
  void set_scheme_note(std::string note) { scheme_note_ = std::move(note); }
  // After an error ends the run: gives the file up without closing it through
  // the library; the working and temporary files are removed, the file under
  // the name holds every output time completed so far.
  void abandon() noexcept;
  // True once the working file is given up (by `finish` or `abandon`) while
  // the library still holds it open: the library's clean-up at process exit
  // writes to it and can crash should that write fail, so the program then
  // ends without that clean-up (std::_Exit).
  bool open_in_library() const { return open_in_library_; }

  // Checks, before the run writes anything, that a field file can be made at
  // `path`: its directory exists and can take a new file, and the name holds
  // nothing or a regular file of this user with one link (a symbolic link,
  // replaced itself, also passes). Throws RunError naming the file and the problem.
  static void check_destination(const std::string& path);

 private:
  // The variables of one output time, in the order they are defined.
  static constexpr int field_count = 8;

  // Throws RunError for a library call that failed, in words where the system
  // says why, after giving the file up (`abandon`).
  void check(int status, const char* action);
  [[noreturn]] void fail(std::string message);
  void give_up_working_file() noexcept;
  void close_working_descriptor() noexcept;
  void write_field(int variable, const Field<float>& field, const RunParameters& run);
  void continue_file(const ModelState& state, const std::string& input_text);
  [[noreturn]] void refuse_continuation(const std::string& problem);
  void discard() noexcept;

  std::string path_;
  std::string flow_note_;        // the global attribute "flow" of a run that does not march, else empty
  std::string grid_note_;        // the global attribute "grid" of a run on a refined grid, else empty
  std::string scheme_note_;      // the global attribute "scheme" of a run of the implicit scheme, else empty
  FileReplacement replacement_;  // the temporary name the next complete version is written under
  int file_id_ = -1;             // NetCDF id of the image while an output time is added, else -1
  FileReplacement working_;      // the working file the library writes (never given the final name)
  int working_descriptor_ = -1;  // the working file as this program created it, while it is written
  int time_variable_ = -1;
  std::array<int, field_count> field_variables_{};
  int output_times_written_ = 0;
  int continued_times_ = -1;  // output times a resumed run's file holds already (-1: a new file)
  bool open_in_library_ = false;
  // One layer of a field in file order (x fastest), sized at set-up for the
  // run's grid and at least the default capacity (it is also the buffer of
  // the copy of the file).
  std::vector<float> layer_ = std::vector<float>(std::size_t(max_layer_nodes));
};

}  // namespace bhs
