// Checkpoints of a long run: everything the time loop carries from one step to
// the next, written to "checkpoint.bhs" in the run directory so that a run
// stopped by a time limit, a pre-emption or a crash can go on from its last
// checkpoint and end with the same files, byte for byte, as a run that never
// stopped.
//
// What is kept: the persistent fields (temperature, concentration, pressure
// and the Darcy velocities of the last flow update, node by node over the
// active nx x ny x nz block), the density and viscosity of the last step
// (which the field file of an output time holds: a run stopped after the last
// step of a pass writes them before any step recomputes them), the clock (model time, output pass, step within
// the pass, whether the pass's result files are written, heat production),
// the flow scalars (pseudo-time step, sweep count, largest speed, largest
// change), the layer solver's iteration count, the solute pass count and the
// number of "temper.dat" records written. Everything else is either rebuilt
// identically from "Initdat" by the start-up (grid, reference column,
// property tables, decay inventory) or recomputed from the kept fields at the
// start of every step before it is read (the relative kinematic viscosity and
// the scratch fields of the flow and transport steps).
// The flow update happens on steps 1, 6, 11, ... of a pass, so the step
// counter also says when the last one happened.
//
// File layout (native byte order, 4-byte integers and IEEE singles):
//   magic "BHSCKPT\0" | format version | length and bytes of the program
//   version | 64-bit checksum of the "Initdat" bytes | nx ny nz | the
//   scalars above | the eight fields | 64-bit checksum of everything before it.
// Format 4, the one written and read, has the 64-bit seed, the 4-byte scope
// bits (0 when not perturbed) and a 4-byte flow mode (0 the march, 1 the
// steady flow) after the scalars, so that a resumed run goes on with the same
// random rounding and the same flow, and then, before the fields, the length
// of the run's record and the record:
//   identity   length and text of every option that changes the results or
//              adds a file, with its value (driver/options.h, run_identity)
//   complete   4 bytes, 1 when the run had written its last output time
//   files      count, then per file: length and bytes of its name, 64-bit
//              size, 64-bit checksum, 4-byte flag (1: only the first `size`
//              bytes are vouched for, as for a file that grows)
// The files are those the checkpoint vouches for: "temper.dat" (its records
// so far), "flow_check.csv" of a run with the flow check (its rows so far),
// the result files of every output time written and the latest "press.grd"
// and "pressure", which every pass writes anew (a checkpoint at the end of a
// pass's last step, written before the pass's results, leaves these two
// out). A resumed run must have the same identity and find every one of these
// files as it was, so a checkpoint never continues over the files of another
// run made since. Formats 1 to 3, of earlier builds, lack the record or the
// density and viscosity and are refused.
// The file is written under a temporary name (".checkpoint.bhs.part"),
// flushed to the disk and renamed over the old checkpoint, so a checkpoint of
// that name is always complete.
//
// Stopping on SIGTERM: with checkpoints on, SIGTERM asks the time loop to
// write a checkpoint at the end of the current step and stop (exit status 4).
// Should the step not end within `term_grace_seconds`, or a second SIGTERM or
// a SIGINT come, the run ends at once as without checkpoints (the last
// checkpoint stays valid).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/model_state.h"
#include "model/run_files.h"
#include "output/file_io.h"

namespace bhs {

inline constexpr std::uint32_t checkpoint_format_version = 4;

// How the run found its flow, as the checkpoint records it.
enum class FlowMode : std::uint32_t { march = 0, steady = 1 };
inline constexpr unsigned term_grace_seconds = 60;

// Where a run continues: the output pass, the last step of it already done,
// and whether the pass's result files are written. A new run starts at pass 1
// with no step done.
struct RunPlace {
  int pass = 1;
  int steps_done = 0;
  bool results_written = false;
};

// 64-bit FNV-1a checksum of a byte string, continued from `checksum`.
std::uint64_t byte_checksum(const void* bytes, std::size_t count, std::uint64_t checksum = 0xcbf29ce484222325ull);

// A file a checkpoint vouches for: its size and checksum when the checkpoint
// was written. A growing file (the time series, the flow check) is vouched
// for by its first `size` bytes, which the records after the checkpoint only
// extend.
struct VouchedFile {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t checksum = byte_checksum(nullptr, 0);
  bool growing = false;
};

// What binds a checkpoint to its run: the options' identity (run_identity)
// and the files it vouches for.
struct RunRecord {
  std::string identity;
  std::vector<VouchedFile> files;
};

// Writes the checkpoints of a run and decides when: at the end of every output
// pass, after the last step of every pass, after the first step that ends
// `interval` of wall time after the last checkpoint, and after the step
// during which SIGTERM came.
class CheckpointWriter {
 public:
  // `initdat_checksum` identifies the input; the staging buffer is made here,
  // before the time loop.
  // `record` holds the run's identity and, for a resumed run, the files its
  // checkpoint vouched for; "temper.dat" (and, with `flow_check`,
  // "flow_check.csv") are followed from there.
  CheckpointWriter(std::uint64_t initdat_checksum, double interval_minutes, FlowMode flow, RunRecord record,
                   bool flow_check);

  // After a time step: writes a checkpoint when it is due or a stop was asked
  // for. Returns true when the run is to stop now.
  bool after_step(const ModelState& state);
  // After the result files of a pass: writes a checkpoint. Returns true when
  // a stop was asked for.
  bool after_pass(const ModelState& state);
  // Writes "checkpoint.bhs" for the state at `place`.
  void write(const ModelState& state, const RunPlace& place);

 private:
  void put(const void* bytes, std::size_t count);
  // Extends the size and checksum of a growing file by the bytes it gained.
  void follow(VouchedFile& file);
  // Vouches for the result files of output pass `pass`, just written.
  void vouch_for_results(int pass);

  std::uint64_t initdat_checksum_;
  FlowMode flow_;
  RunRecord record_;
  std::string record_bytes_;  // the run record as written, made anew for each checkpoint
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point last_written_;
  std::uint64_t checksum_ = 0;
  FileWriter file_;
};

// Reads "checkpoint.bhs" and checks that it is whole, written by this program
// version in this format, and belongs to the input whose checksum is given.
// On success the file's bytes are kept for `restore`. Throws RunError with the
// reason otherwise (a missing file included); nothing is changed. The file is
// read with the bound of the largest grid a run with refinement `refine` can
// have (the capacities of "Initdat", refined), and its grid checked against it.
class CheckpointReader {
 public:
  explicit CheckpointReader(std::uint64_t initdat_checksum, int refine = 1);
  // Records of "temper.dat" the checkpoint has seen.
  std::int64_t time_series_records() const { return time_series_records_; }
  const RunPlace& place() const { return place_; }
  float model_time() const { return model_time_; }
  // The random rounding of the checkpoint's run goes on in the resumed run:
  // an unset `asked` (no --perturb) takes it over; one that differs from it
  // is refused with RunError.
  void continue_perturbation(Perturbation& asked) const;
  // A run is resumed with the flow it was started with (a march continued
  // with the steady flow, or the reverse, would mix two models in one run):
  // throws RunError when `asked` differs from the checkpoint's.
  void require_flow(FlowMode asked) const;
  // A run is resumed with the options it was started with: throws RunError
  // naming the first option whose value differs from the checkpoint's.
  void require_identity(const std::string& asked) const;
  // Every file the checkpoint vouches for must be as it was then: throws
  // RunError naming the first that is missing or differs (another run wrote
  // the directory since).
  void require_vouched_files() const;
  const RunRecord& record() const { return record_; }
  // Copies the kept state into `state`, whose start-up has run from the same
  // input. Throws RunError when the grid differs.
  void restore(ModelState& state) const;
  // True when the checkpoint's run had written its last output time.
  bool complete() const { return complete_; }

 private:
  void read_record(const std::string& record, const std::string& name);

  std::string bytes_;
  std::size_t payload_start_ = 0;  // offset of nx ny nz
  std::size_t fields_start_ = 0;   // offset of the first field
  Perturbation perturbation_{};
  FlowMode flow_ = FlowMode::march;
  RunRecord record_;
  bool complete_ = false;
  std::int64_t time_series_records_ = 0;
  RunPlace place_;
  float model_time_ = 0.0f;
};

// Checks that "temper.dat" holds at least `records` records and cuts it back
// to exactly that many (a killed run may have written more). Throws RunError,
// leaving the file as it is, when it holds fewer.
void cut_time_series(std::int64_t records);

}  // namespace bhs
