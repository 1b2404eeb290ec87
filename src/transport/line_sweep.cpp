// Work storage of the transport sweeps and the choice of vector instructions
// and lane count for the processor the run is on.
#include "transport/line_sweep.h"

namespace bhs {

int preferred_lane_count() { return instruction_set() == InstructionSet::avx512 ? 8 : 4; }

TransportWork::TransportWork(int thread_count, int lane_count, int layers)
    : per_thread_(std::size_t(thread_count < 1 ? 1 : thread_count)),
      lane_count_(lane_count == 8 || lane_count == 1 ? lane_count : 4),
      source_strength_(std::make_unique<Field<float>>(layers)),
      solute_couplings_(std::make_unique<SoluteCouplings>(layers)) {}

}  // namespace bhs
