// The block of the steady flow tests: a stretched block with a warm column
// of nodes, and its steady system assembled.
#pragma once

#include <memory>

#include "flow/flow_step.h"
#include "flow/layer_solver.h"
#include "flow/steady_system.h"
#include "flow_block.h"
#include "model/model_state.h"

namespace bhs::testing_blocks {

inline constexpr int block_nx = 10;
inline constexpr int block_ny = 9;
inline constexpr int block_nz = 7;

// A stretched block (spacing from 2 m to about 9 m) with a warm column of
// nodes off the symmetry planes, its properties refreshed.
inline std::unique_ptr<ModelState> warm_block() {
  auto state = testing_blocks::make_flow_block({block_nx, block_ny, block_nz, 300.0f, 100, 2.0f, 0.4f, 2.5f, 0.3f});
  for (int k = 3; k <= block_nz - 2; ++k)
    for (int j = 2; j <= 4; ++j)
      for (int i = 3; i <= 5; ++i) state->temperature(i, j, k) += 40.0f;
  refresh_fluid_properties(*state);
  return state;
}

struct SystemOfBlock {
  std::unique_ptr<ModelState> state = warm_block();
  LayerTerms terms{block_nx * block_ny, block_nz - 1};
  SteadySystem system{state->run};
  SystemOfBlock() {
    assemble_all_layer_terms(*state, terms);
    system.assemble(*state, terms);
  }
};

}  // namespace bhs::testing_blocks
