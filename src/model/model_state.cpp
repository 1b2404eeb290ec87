// Start-of-run values of the model state.
#include "model/model_state.h"

#include <type_traits>

namespace bhs {

static_assert(std::is_trivially_copyable_v<RunParameters> && std::is_trivially_copyable_v<Grid> &&
                  std::is_trivially_copyable_v<ReferenceColumn> && std::is_trivially_copyable_v<PropertyTable>,
              "the parameters and tables of the model state are plain data");

void reset_model_state(ModelState& state) {
  state.run = {};
  state.grid = {};
  state.column = {};
  state.properties = {};
  state.decay = {};
  state.clock = {};
  state.flow = {};
  state.solute_pass_count = 0;
  state.perturbation = {};
  for_each_field(state, [](Field<float>& field) { field.fill(0.0f); });
  // A solve of the undisturbed state gives the speed scale sqrt(1e-20); starting
  // from it keeps a velocity list written before any flow solve well defined.
  state.flow.max_speed = initial_max_speed;
  // One-year steps: the flow is updated every flow_period steps.
  state.run.refinement = 1;
  state.clock.flow_period_steps = flow_period;
}

void size_fields(ModelState& state, int layers) {
  for_each_field(state, [layers](Field<float>& field) {
    if (field.layers() != layers) field = Field<float>(layers);
  });
}

}  // namespace bhs
