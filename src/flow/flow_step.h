// Flow step: water density and viscosity at every node every time step, and on
// steps 1, 6, 11, ... of a pass the pressure of the density-driven flow (a
// pseudo-time march of sweeps, one implicit layer solve per interior layer) and
// the Darcy velocities.
//
// Set up: a `FlowWork` made once before the time loop holds the work storage
// of the layer solves, one lane storage per thread. Advance: `advance_flow`.
//
// Reads: temperature, the reference column, grid, run parameters, property table.
// Writes: density, viscosity, relative_kinematic_viscosity, pressure,
// pressure_iterate, velocity_x/y/z, state.flow, the FlowWork's storage.
// Reports: each sweep of the march and the outcome of a steady solve, to a
// `FlowReport` that the caller gives (the driver writes them on the console,
// driver/flow_console.h); the flow step itself writes nothing.
#pragma once

#include <vector>

#include "flow/layer_solver.h"
#include "flow/steady_flow.h"
#include "model/model_state.h"

namespace bhs {

// Work storage of the flow update, sized once for a grid, a number of threads
// and a number of lanes per thread: the fixed terms of the layer rows of the
// current update, one lane storage per thread, and the reports of the
// layers of a sweep.
class FlowWork {
 public:
  // Storage for layers of the state's grid, for `threads` threads (default:
  // the run's) each solving `lanes` layers side by side (1: layer by layer).
  explicit FlowWork(const ModelState& state, int threads = 0, int lanes = layer_batch_lanes);
  // Bytes the storage made for the grid of `run` takes (the same arguments).
  static double bytes(const RunParameters& run, int threads = 0, int lanes = layer_batch_lanes);
  int threads() const { return int(storage_.size()); }
  int lanes() const { return lanes_; }
  LaneStorage& storage(int thread) { return storage_[std::size_t(thread)]; }
  LayerTerms& terms() { return terms_; }
  // Iterations of all layer solves made with this storage, summed over the
  // layers (the benchmarks' measure of work done).
  long long solver_iterations() const { return solver_iterations_; }
  void add_solver_iterations(long long count) { solver_iterations_ += count; }
  // The largest change of a sweep over thread t's share of the layers, for
  // up to `worker_thread_count()` threads (made for more should the count
  // have grown since the storage was made).
  float& largest_change_of_thread(int t) { return largest_change_of_thread_[std::size_t(t)]; }
  void hold_changes_of_every_thread();
  // The reports of the interior layers of a sweep, and of the layers solved
  // again in order, one entry per interior layer of the grid.
  LayerOutcome* layer_outcomes() { return layer_outcomes_.data(); }
  LayerOutcome* redone_outcomes() { return redone_outcomes_.data(); }

 private:
  long long solver_iterations_ = 0;
  int lanes_;
  LayerTerms terms_;
  std::vector<LaneStorage> storage_;
  std::vector<float> largest_change_of_thread_;
  std::vector<LayerOutcome> layer_outcomes_;
  std::vector<LayerOutcome> redone_outcomes_;
};

// One sweep of a march update, as it has ended.
struct SweepRecord {
  int sweep_count;        // the sweep count after the sweep: sweeps made plus one (-)
  int layer_iterations;   // iterations of the last layer solve that iterated (-)
  float largest_change;   // largest change of the pressure in the sweep (Pa)
  float relative_change;  // largest_change over the pseudo-time step C0 (-)
};

// What a flow update tells while it goes on: every sweep of the march as it
// ends, the end of the march, and the outcome of a steady solve. The driver
// writes these on the console (driver/flow_console.h).
class FlowReport {
 public:
  virtual ~FlowReport() = default;
  virtual void sweep_done(const SweepRecord& sweep) = 0;
  virtual void march_done() = 0;
  virtual void steady_solved(const SteadyOutcome& outcome) = 0;
};

// Whether the flow step of time step `step` of a pass updates the pressure
// and the Darcy velocities: steps 1, 1 + p, 1 + 2p, ... with p the steps of
// flow_period years (1, 6, 11, ... unrefined).
inline bool pressure_update_due(const Clock& clock) { return (clock.step - 1) % clock.flow_period_steps == 0; }

// The flow of one time step of the driver, the step clock.step of its pass.
// With `steady`, a flow update takes the steady pressure instead of marching
// towards it. What the update did goes to `report` (none: nowhere).
void advance_flow(ModelState& state, FlowWork& work, FlowReport* report = nullptr, SteadyFlow* steady = nullptr);
// The same with work storage made for this call alone (tests, benchmarks).
void advance_flow(ModelState& state, FlowReport* report = nullptr);

// Phase 1: density, viscosity and relative kinematic viscosity of every node, and C0.
void refresh_fluid_properties(ModelState& state);
// Phase 2: the sweeps for the pressure, each reported as it ends.
void solve_pressure(ModelState& state, FlowWork& work, FlowReport* report = nullptr);
void solve_pressure(ModelState& state, FlowReport* report = nullptr);
// Phase 2 of the steady flow: the update's layer terms, the steady pressure
// solved from the previous update's, and its outcome reported.
void solve_steady_pressure(ModelState& state, FlowWork& work, SteadyFlow& steady, FlowReport* report = nullptr);
// Phase 3: Darcy velocities of the interior nodes and max_speed.
void compute_darcy_velocities(ModelState& state);
// The Darcy velocities of the pressure field P (with the state's density and
// viscosity) on the interior nodes; returns the largest speed (m/s).
float darcy_velocities(const ModelState& state, const Field<float>& P, Field<float>& velocity_x,
                       Field<float>& velocity_y, Field<float>& velocity_z);

}  // namespace bhs
