// Start-of-run values of the model state.
#include "model/model_state.h"

#include <cstring>
#include <type_traits>

namespace bhs {

static_assert(std::is_trivially_copyable_v<ModelState>, "the model state is plain data");

void reset_model_state(ModelState& state) {
  std::memset(static_cast<void*>(&state), 0, sizeof(ModelState));
  // A solve of the undisturbed state gives the speed scale sqrt(1e-20); starting
  // from it keeps a velocity list written before any flow solve well defined.
  state.flow.max_speed = 1.0e-10f;
  // One-year steps: the flow is updated every flow_period steps.
  state.run.refinement = 1;
  state.clock.flow_period_steps = flow_period;
}

}  // namespace bhs
