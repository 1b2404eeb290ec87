// How far the flow of a march update is from the steady flow of the same
// properties: on every flow update of a run with the check on, the steady
// pressure is solved from the update's density, viscosity and layer terms,
// its Darcy velocities computed, and both compared with the march's.
//
// Set up: a `FlowCheck` made once before the time loop. Advance:
// `FlowCheck::compare` right after a march update. Reads the state's
// pressure, velocities, density, viscosity and flow scalars; writes only its
// own fields (the steady pressure and its velocities). Changes nothing of
// the run.
#pragma once

#include <memory>

#include "flow/steady_flow.h"
#include "model/flow_check_row.h"
#include "model/model_state.h"

namespace bhs {

class FlowCheck {
 public:
  explicit FlowCheck(const ModelState& state, SteadyPreconditioner preconditioner = SteadyPreconditioner::boomeramg,
                     double tolerance = steady_default_tolerance);
  // After a march update whose layer terms are `terms`: the row of
  // model/flow_check_row.h.
  FlowCheckRow compare(const ModelState& state, const LayerTerms& terms);
  const Field<float>& steady_pressure() const { return fields_->pressure; }

 private:
  struct Fields {
    explicit Fields(FieldShape shape) : pressure(shape), velocity_x(shape), velocity_y(shape), velocity_z(shape) {}
    Field<float> pressure;    // steady pressure of the last update (Pa)
    Field<float> velocity_x;  // its Darcy velocity along x (m/s)
    Field<float> velocity_y;  // along y (m/s)
    Field<float> velocity_z;  // upward (m/s)
  };
  SteadyFlow steady_;
  std::unique_ptr<Fields> fields_;
};

}  // namespace bhs
