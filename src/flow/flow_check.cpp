// Comparison of a march update with the steady flow of the same properties
// (see flow/flow_check.h).
#include "flow/flow_check.h"

#include <cmath>
#include <limits>

#include "flow/flow_step.h"

namespace bhs {
namespace {

struct Distance {
  double relative_l2;
  double largest;
};

// ||a - b||_2 / ||b||_2 and max |a - b| over the interior nodes.
Distance distance(const RunParameters& run, const Field<float>& a, const Field<float>& b) {
  double difference_sq = 0.0, reference_sq = 0.0, largest = 0.0;
  for (int k = 2; k <= run.nz - 1; ++k)
    for (int j = 1; j <= run.ny - 1; ++j)
      for (int i = 1; i <= run.nx - 1; ++i) {
        const double difference = double(a(i, j, k)) - double(b(i, j, k));
        difference_sq += difference * difference;
        reference_sq += double(b(i, j, k)) * double(b(i, j, k));
        largest = std::fmax(largest, std::fabs(difference));
      }
  const double relative = reference_sq > 0.0     ? std::sqrt(difference_sq / reference_sq)
                          : difference_sq == 0.0 ? 0.0
                                                 : std::numeric_limits<double>::infinity();
  return {relative, largest};
}

}  // namespace

FlowCheck::FlowCheck(const ModelState& state, SteadyPreconditioner preconditioner, double tolerance)
    : steady_(state, preconditioner, tolerance), fields_(std::make_unique<Fields>(state.pressure.shape())) {
  fields_->pressure.fill(0.0f);
  fields_->velocity_x.fill(0.0f);
  fields_->velocity_y.fill(0.0f);
  fields_->velocity_z.fill(0.0f);
}

FlowCheckRow FlowCheck::compare(const ModelState& state, const LayerTerms& terms) {
  Fields& f = *fields_;
  // The march's pressure starts the solve: a close start, and one that a
  // resumed run has as well, so its rows are those of an uninterrupted run.
  const SteadyOutcome outcome = steady_.solve(state, terms, state.pressure, f.pressure);
  const float steady_speed = darcy_velocities(state, f.pressure, f.velocity_x, f.velocity_y, f.velocity_z);
  FlowCheckRow row{};
  row.time = state.clock.time;
  row.sweeps = state.flow.sweep_count;
  row.march_change = state.flow.largest_change / state.flow.pseudo_time_step;
  row.iterations = outcome.iterations;
  row.relative_residual = outcome.relative_residual;
  const Distance pressure = distance(state.run, state.pressure, f.pressure);
  row.pressure_l2 = pressure.relative_l2;
  row.pressure_max = pressure.largest;
  const Field<float>* march[3] = {&state.velocity_x, &state.velocity_y, &state.velocity_z};
  const Field<float>* steady[3] = {&f.velocity_x, &f.velocity_y, &f.velocity_z};
  for (int c = 0; c < 3; ++c) {
    const Distance d = distance(state.run, *march[c], *steady[c]);
    row.velocity_l2[c] = d.relative_l2;
    row.velocity_max[c] = d.largest;
  }
  row.march_max_speed = state.flow.max_speed;
  row.steady_max_speed = steady_speed;
  return row;
}

}  // namespace bhs
