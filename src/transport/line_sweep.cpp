// Work storage of the transport sweeps and the choice of vector instructions
// and lane count for the processor the run is on.
#include "transport/line_sweep.h"

#include <algorithm>
#include <stdexcept>

namespace bhs {

// Eight lanes only on processors with 512-bit vector instructions; any other instruction set gets
// four.
int preferred_lane_count() { return instruction_set() == InstructionSet::avx512 ? 8 : 4; }

namespace {

// Zero or a negative thread count still gives one LineWork, so thread(0) always exists.
int threads_of_transport_work(int thread_count) { return thread_count < 1 ? 1 : thread_count; }

}  // namespace

// Any lane count other than 1 or 8 falls back to 4, so 2 or 16 become 4.
TransportWork::TransportWork(int thread_count, int lane_count, FieldShape shape)
    : per_thread_(std::size_t(threads_of_transport_work(thread_count)), LineWork(shape.longest_line())),
      lane_count_(lane_count == 8 || lane_count == 1 ? lane_count : 4),
      source_strength_(std::make_unique<Field<float>>(shape)),
      solute_couplings_(std::make_unique<SoluteCouplings>(shape)) {}

void require_layout_of_state(const ModelState& state, TransportWork& work) {
  const FieldShape shape = state.temperature.shape();
  const RunParameters& run = state.run;
  // Only thread 0's single-lane systems are checked against the longest line; the constructor
  // gives every thread the same length.
  const int longest = std::max(run.nx, std::max(run.ny, run.nz));
  if (work.source_strength().shape() != shape || work.solute_couplings().forward[0].shape() != shape ||
      state.grid.well_coverage.row_stride() != std::size_t(shape.columns) ||
      work.thread(0).single.line_nodes() < longest) {
    throw std::logic_error("transport work storage made for another field shape than the state's");
  }
}

void advance_with_own_work(ModelState& state, void (*advance)(ModelState&, TransportWork&)) {
  TransportWork work(worker_thread_count(), preferred_lane_count(), state.temperature.shape());
  advance(state, work);
}

double TransportWork::bytes(int thread_count, FieldShape shape) {
  // Per node: one float of source strength plus a forward and a backward double for each of the
  // five coupling sets, 4 + 2·5·8 = 84 bytes.
  const double nodes = double(shape.layer_size()) * double(shape.layers);
  return nodes * (sizeof(float) + 2.0 * int(coupling_sets) * sizeof(double)) +
         double(threads_of_transport_work(thread_count)) * LineWork::bytes(shape.longest_line());
}

}  // namespace bhs
