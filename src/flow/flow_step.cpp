// Flow step: fluid properties every time step, and on steps 1, 6, 11, ... of a
// pass the pressure of the buoyancy-driven groundwater flow and its Darcy
// velocities.
//
// The pressure is held as its deviation P from the hydrostatic reference column.
// It is marched in pseudo-time with step C0 towards the steady state of
//   div[ (1/nu) (grad P + (rho - rho_column) g e_z) ] = 0,
// nu being the kinematic viscosity relative to its largest value. Each sweep
// solves one implicit horizontal problem per interior layer, Crank-Nicolson in
// the horizontal (flow/layer_solver.h); the vertical diffusion and the
// buoyancy are taken explicitly from the previous sweep, so all layers of a
// sweep see the same old pressure. The driver calls `advance_flow` once per time
// step; the heat and solute steps advect with the velocities it leaves.
#include "flow/flow_step.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "model/parallel.h"
#include "model/physical_constants.h"
#include "properties/fluid_property.h"

namespace bhs {
namespace {

// Whether another sweep is made: always while the count is at most 100, then
// while the relative change has not fallen below the tolerance and the count
// has not passed max_flow_iterations. A non-finite change ends the sweeps at
// once (it can never meet the tolerance), and the count never passes the
// largest int, so max_flow_iterations = INT_MAX cannot overflow it.
bool another_sweep(const FlowScalars& flow, const RunParameters& run) {
  if (!std::isfinite(flow.largest_change)) return false;
  const float relative_change = flow.largest_change / flow.pseudo_time_step;
  return (relative_change >= run.flow_tolerance && flow.sweep_count <= run.max_flow_iterations &&
          flow.sweep_count < std::numeric_limits<int>::max()) ||
         flow.sweep_count <= minimum_sweeps;
}

// Largest change of a run of layers, a non-number carried into it so that
// the sweeps can stop on it: the largest |new - old|, or the last non-number
// met in layer order.
inline void carry_largest_change(float change, float& largest) {
  if (change > largest || std::isnan(change)) largest = change;
}

// One sweep, the phases of a team: every interior layer solved from the
// previous sweep's pressure, the bottom and top layers copied from their
// neighbours, the largest change recorded and the new pressure taken over.
//
// The layers are solved several at a time in the vector lanes of the threads,
// each lane taking the next layer from a queue shared by the threads when its
// solve ends. The start values of a layer's fixed-pressure nodes come from the
// layer solved before it; they are exactly zero unless non-numbers have
// reached that layer's solution. In that case the layers after it are solved
// again, one after the other, from the values handed on. The iteration count
// shown in the progress line is that of the last layer that iterated, as in a
// layer-by-layer sweep. `queue` is full when the sweep starts and full again
// when it ends; `outcomes` holds a report per interior layer. `sweep_done()`
// runs on one thread once the sweep's largest change is known.
template <class SweepDone>
void sweep(ModelState& state, FlowWork& work, LayerQueue& queue, LayerOutcome* outcomes, Team& team,
           SweepDone&& sweep_done) {
  const RunParameters& run = state.run;
  const int nx = run.nx;
  const int ny = run.ny;
  const int nz = run.nz;
  Field<float>& iterate = state.pressure_iterate;
  Field<float>& P = state.pressure;
  const int layer_count = nz - 2;

  // 1. The interior layers, drawn from the queue.
  team.each([&](int thread, int) {
    // A region with more threads than the storage was made for leaves the
    // layers to the threads that have storage.
    if (thread < work.threads()) solve_layers(state, work.terms(), queue, work.storage(thread), work.lanes(), outcomes);
  });

  // 2. The reports of the layers; the layers after one whose fixed-pressure
  //    nodes are not zero solved again in order.
  team.one([&] {
    int iterations = state.flow.layer_iterations;
    for (int index = 0; index < layer_count; ++index) work.add_solver_iterations(outcomes[index].iterations);
    for (int index = 0; index < layer_count; ++index) {
      if (outcomes[index].iterated) iterations = outcomes[index].iterations;
      if (outcomes[index].boundary_zero || index + 1 == layer_count) continue;
      // Non-zero (non-finite) values at the fixed-pressure nodes of layer k are
      // the start values of layer k + 1: solve the rest layer by layer.
      const int first = 2 + index + 1;
      LayerOutcome* const redone = work.redone_outcomes();
      solve_layers_in_order(state, work.terms(), first, nz - 1, work.storage(0), redone);
      for (int k = first; k <= nz - 1; ++k) {
        work.add_solver_iterations(redone[k - first].iterations);
        if (redone[k - first].iterated) iterations = redone[k - first].iterations;
      }
      break;
    }
    state.flow.layer_iterations = iterations;
    queue.refill();
  });

  // 3. Layer by layer: no vertical gradient at the bottom and the top of the
  //    block; the largest change over the thread's layers; the new pressure.
  team.share(nz, [&](int first, int end) {
    float largest_change = 0.0f;
    for (int k = first + 1; k <= end; ++k) {
      if (k == 1 || k == nz) {
        const int neighbour = k == 1 ? 2 : nz - 1;
        for (int j = 1; j <= ny; ++j)
          for (int i = 1; i <= nx; ++i) iterate(i, j, k) = iterate(i, j, neighbour);
      }
      for (int j = 1; j <= ny; ++j) {
        for (int i = 1; i <= nx; ++i) {
          carry_largest_change(std::fabs(iterate(i, j, k) - P(i, j, k)), largest_change);
          P(i, j, k) = iterate(i, j, k);
        }
      }
    }
    work.largest_change_of_thread(team.thread()) = largest_change;
  });

  // 4. The largest change over all layers, the threads' shares in layer order.
  team.one([&] {
    float largest_change = 0.0f;
    for (int t = 0; t < team.size(); ++t) carry_largest_change(work.largest_change_of_thread(t), largest_change);
    state.flow.largest_change = largest_change;
    sweep_done();
  });
}

}  // namespace

namespace {

int lanes_of_flow_work(int lanes) { return lanes < 1 ? 1 : lanes > layer_batch_lanes ? layer_batch_lanes : lanes; }
int threads_of_flow_work(int threads) { return threads >= 1 ? threads : worker_thread_count(); }

}  // namespace

FlowWork::FlowWork(const ModelState& state, int threads, int lanes)
    : lanes_(lanes_of_flow_work(lanes)),
      terms_(state.run.nx * state.run.ny, state.run.nz - 1),
      layer_outcomes_(std::size_t(std::max(state.run.nz, 1))),
      redone_outcomes_(std::size_t(std::max(state.run.nz, 1))) {
  const int count = threads_of_flow_work(threads);
  storage_.reserve(std::size_t(count));
  for (int t = 0; t < count; ++t) storage_.emplace_back(state.run.nx * state.run.ny, lanes_);
  hold_changes_of_every_thread();
}

double FlowWork::bytes(const RunParameters& run, int threads, int lanes) {
  const int layer_nodes = run.nx * run.ny;
  return LayerTerms::bytes(layer_nodes, run.nz - 1) +
         double(threads_of_flow_work(threads)) * LaneStorage::bytes(layer_nodes, lanes_of_flow_work(lanes)) +
         2.0 * double(std::max(run.nz, 1)) * sizeof(LayerOutcome);
}

void FlowWork::hold_changes_of_every_thread() {
  const std::size_t threads = std::size_t(worker_thread_count());
  if (largest_change_of_thread_.size() < threads) largest_change_of_thread_.resize(threads);
}

void refresh_fluid_properties(ModelState& state) {
  const RunParameters& run = state.run;
  const int nx = run.nx;
  const int ny = run.ny;
  const int nz = run.nz;
  Field<float>& relative_nu = state.relative_kinematic_viscosity;

  // One parallel region: the columns i, then the layers, shared among the
  // threads; the largest value does not depend on the order it is gathered in.
  float nu_max = 0.0f;
  std::mutex gather;
  run_as_team([&](Team& team) {
    // Density and viscosity at the node's absolute pressure; the kinematic
    // viscosity nu = viscosity / density and its largest value.
    team.share(nx, [&](int first, int end) {
      float largest = 0.0f;
      for (int i = first + 1; i <= end; ++i) {
        for (int j = 1; j <= ny; ++j) {
          for (int k = nz; k >= 1; --k) {
            const float absolute_pressure = state.pressure(i, j, k) + state.column.column_pressure(k);
            const float temperature = state.temperature(i, j, k);
            const float density =
                fluid_property(state.properties, absolute_pressure, temperature, PropertySelector::density);
            const float viscosity =
                fluid_property(state.properties, absolute_pressure, temperature, PropertySelector::viscosity);
            state.density(i, j, k) = density;
            state.viscosity(i, j, k) = viscosity;
            const float nu = viscosity / density;
            relative_nu(i, j, k) = nu;
            if (nu > largest) largest = nu;
          }
        }
      }
      std::lock_guard<std::mutex> lock(gather);
      if (largest > nu_max) nu_max = largest;
    });

    // Relative to the largest value, so at most 1.
    team.share(nz, [&](int first, int end) {
      for (int k = first + 1; k <= end; ++k) {
        for (int j = 1; j <= ny; ++j) {
          for (int i = 1; i <= nx; ++i) relative_nu(i, j, k) = relative_nu(i, j, k) / nu_max;
        }
      }
    });
  });

  // Pseudo-time step C0 = dz^2 / 2 * 5e-4.
  state.flow.pseudo_time_step = (run.dz_squared / 2.0f) * 5.0e-4f;
}

void solve_pressure(ModelState& state, FlowWork& work, FlowReport* report) {
  FlowScalars& flow = state.flow;
  // The fixed terms of every layer's rows, the same for all sweeps.
  assemble_all_layer_terms(state, work.terms());
  flow.sweep_count = 1;
  // The sweeps of the update are one parallel region; whether another sweep
  // follows is decided on one thread and read by all.
  work.hold_changes_of_every_thread();
  LayerQueue queue(2, state.run.nz - 1);
  LayerOutcome* const outcomes = work.layer_outcomes();
  bool another = true;
  run_as_team([&](Team& team) {
    do {
      sweep(state, work, queue, outcomes, team, [&] {
        ++flow.sweep_count;
        if (report != nullptr) {
          report->sweep_done({flow.sweep_count, flow.layer_iterations, flow.largest_change,
                              flow.largest_change / flow.pseudo_time_step});
        }
        another = another_sweep(flow, state.run);
      });
    } while (another);
  });
  if (report != nullptr) report->march_done();
}

float darcy_velocities(const ModelState& state, const Field<float>& P, Field<float>& velocity_x,
                       Field<float>& velocity_y, Field<float>& velocity_z) {
  const RunParameters& run = state.run;
  const Grid& grid = state.grid;

  // Darcy's law with m = k / mu:
  //   q_x = -(P(i+1) - P(i-1)) m / (x(i+1) - x(i-1)),   0 on the symmetry plane i = 1
  //   q_y = -(P(j+1) - P(j-1)) m / (y(j+1) - y(j-1)),   0 on the symmetry plane j = 1
  //   q_z = -((P(k+1) - P(k-1)) / 2 / dz + (rho - rho_column) g) m,  upward positive
  float max_sq = 1.0e-20f;
  for (int k = 2; k <= run.nz - 1; ++k) {
    for (int j = 1; j <= run.ny - 1; ++j) {
      for (int i = 1; i <= run.nx - 1; ++i) {
        const float m = run.permeability / state.viscosity(i, j, k);
        const float vx = (i == 1) ? 0.0f : -((P(i + 1, j, k) - P(i - 1, j, k)) * m / (grid.x(i + 1) - grid.x(i - 1)));
        const float vy = (j == 1) ? 0.0f : -((P(i, j + 1, k) - P(i, j - 1, k)) * m / (grid.y(j + 1) - grid.y(j - 1)));
        const float vz = -(((P(i, j, k + 1) - P(i, j, k - 1)) / 2.0f / run.dz +
                            (state.density(i, j, k) - state.column.column_density(k)) * gravity) *
                           m);
        velocity_x(i, j, k) = vx;
        velocity_y(i, j, k) = vy;
        velocity_z(i, j, k) = vz;
        const float speed_sq = vz * vz + vy * vy + vx * vx;
        if (speed_sq > max_sq) max_sq = speed_sq;
      }
    }
  }
  return std::sqrt(max_sq);
}

void compute_darcy_velocities(ModelState& state) {
  state.flow.max_speed = darcy_velocities(state, state.pressure, state.velocity_x, state.velocity_y, state.velocity_z);
}

void solve_pressure(ModelState& state, FlowReport* report) {
  FlowWork work(state);
  solve_pressure(state, work, report);
}

void advance_flow(ModelState& state, FlowWork& work, FlowReport* report, SteadyFlow* steady) {
  refresh_fluid_properties(state);
  if (!pressure_update_due(state.clock)) return;
  if (steady == nullptr) {
    solve_pressure(state, work, report);
  } else {
    solve_steady_pressure(state, work, *steady, report);
  }
  compute_darcy_velocities(state);
}

void solve_steady_pressure(ModelState& state, FlowWork& work, SteadyFlow& steady, FlowReport* report) {
  assemble_all_layer_terms(state, work.terms());
  const SteadyOutcome outcome = steady.solve(state, work.terms(), state.pressure, state.pressure);
  if (report != nullptr) report->steady_solved(outcome);
}

void advance_flow(ModelState& state, FlowReport* report) {
  FlowWork work(state);
  advance_flow(state, work, report);
}

}  // namespace bhs
