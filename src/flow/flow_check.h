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
#include "model/model_state.h"

namespace bhs {

// One comparison: differences are march minus steady over the interior nodes
// (i < nx, j < ny, 1 < k < nz); relative L2 distances are ||march -
// steady||_2 / ||steady||_2 (0 when both vanish, infinity when only the
// steady field does).
struct FlowCheckRow {
  float time;                // model time of the update (years)
  int sweeps;                // sweeps of the march update (-)
  float march_change;        // the march's last largest change over C0 (-)
  int iterations;            // conjugate-gradient iterations of the steady solve (-)
  double relative_residual;  // its final relative residual (-)
  double pressure_l2;        // relative L2 distance of the pressure (-)
  double pressure_max;       // largest pressure difference (Pa)
  double velocity_l2[3];     // relative L2 distance of velocity_x, _y, _z (-)
  double velocity_max[3];    // largest difference of velocity_x, _y, _z (m/s)
  float march_max_speed;     // largest Darcy speed of the march (m/s)
  float steady_max_speed;    // largest Darcy speed of the steady flow (m/s)
};

class FlowCheck {
 public:
  explicit FlowCheck(const ModelState& state, SteadyPreconditioner preconditioner = SteadyPreconditioner::boomeramg,
                     double tolerance = steady_default_tolerance);
  // After a march update whose layer terms are `terms`.
  FlowCheckRow compare(const ModelState& state, const LayerTerms& terms);
  const Field<float>& steady_pressure() const { return fields_->pressure; }

 private:
  struct Fields {
    explicit Fields(int layers) : pressure(layers), velocity_x(layers), velocity_y(layers), velocity_z(layers) {}
    Field<float> pressure;    // steady pressure of the last update (Pa)
    Field<float> velocity_x;  // its Darcy velocity along x (m/s)
    Field<float> velocity_y;  // along y (m/s)
    Field<float> velocity_z;  // upward (m/s)
  };
  SteadyFlow steady_;
  std::unique_ptr<Fields> fields_;
};

}  // namespace bhs
