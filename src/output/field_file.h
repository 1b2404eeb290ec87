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
// later output time is appended and synced, so an interrupted run leaves a
// valid file of the times it reached.
//
// Reads: run parameters, grid (node coordinates, wells), reference column,
// clock.time, temperature, concentration, pressure, density, viscosity,
// velocity_x/y/z. Writes: the field file only; no model field, no result file,
// nothing on the console.
#pragma once

#include <array>
#include <string>
#include <utility>

#include "model/model_state.h"
#include "model/run_files.h"

namespace bhs {

class FieldFile {
 public:
  // Names the file; nothing is written until `set_up`.
  explicit FieldFile(std::string path);
  FieldFile(const FieldFile&) = delete;
  FieldFile& operator=(const FieldFile&) = delete;
  // Closes the file; a file that never received its first output time is
  // removed, leaving any older file of the name as it was. Errors are not
  // reported here.
  ~FieldFile();

  // Creates the file under its temporary name with its dimensions, variables,
  // attributes and the data that do not change with time (after the grid and
  // the reference column are built); `input_text` is the text of "Initdat"
  // the run was made from. Throws RunError naming the file.
  void set_up(const ModelState& state, const std::string& input_text);
  // Appends the fields of the current output time at the model clock's time
  // and syncs the file; after the first output time, gives the file its name.
  // Throws RunError naming the file.
  void write_output_time(const ModelState& state);
  // Closes the file; without any output time the temporary file is removed.
  // Throws RunError naming the file.
  void finish();

  const std::string& path() const { return path_; }
  // A note on how the run found its flow, given before `set_up`: the file
  // then carries it as the global attribute "flow" (a default run has none).
  void set_flow_note(std::string note) { flow_note_ = std::move(note); }
  // After an error ends the run: gives the file up without closing it through
  // the library (whose close can crash when writes fail, as on a full disk); a
  // file without its name is removed, one with its name holds every output
  // time synced so far. The process must then end with std::_Exit.
  void abandon() noexcept;
  // True after a write of the file failed or it was abandoned. The storage library may then crash
  // in its own clean-up at process exit, so the program ends without it.
  bool failed() const { return failed_; }

  // Checks, before the run writes anything, that a field file can be made at
  // `path`: its directory exists and can take a new file, and the name is not
  // a directory. Throws RunError naming the file and the problem.
  static void check_destination(const std::string& path);

 private:
  // The variables of one output time, in the order they are defined.
  static constexpr int field_count = 8;

  void check(int status, const char* action);
  void write_field(int variable, const Field<float>& field, const RunParameters& run);
  void discard() noexcept;

  std::string path_;
  std::string flow_note_;        // the global attribute "flow" of a run that does not march, else empty
  FileReplacement replacement_;  // the temporary name until the first output time is complete
  int file_id_ = -1;             // NetCDF id of the open file, -1 when closed
  int time_variable_ = -1;
  std::array<int, field_count> field_variables_{};
  int output_times_written_ = 0;
  bool failed_ = false;
  // One layer of a field in file order (x fastest), sized for the largest grid.
  std::array<float, max_layer_nodes> layer_{};
};

}  // namespace bhs
