// One row of the flow check: how far the flow of a march update is from the
// steady flow of the same properties. The flow check (flow/flow_check.h)
// fills it; "flow_check.csv" (output/flow_check_file.h) writes it. A plain
// row of numbers, so that neither of the two needs the other.
#pragma once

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

}  // namespace bhs
