// The implicit scheme: a second discretization of the same model, chosen with
// --scheme=implicit. The temperature, the concentration and the pressure of
// the density-driven flow are one coupled system on the run's nodes and
// control volumes (a finite-volume method of lines in double precision),
// advanced by an L-stable second-order BDF method with adaptive steps under
// error control; the pressure is the algebraic part of the system, solved
// with the temperature and concentration at every step (no lagged flow).
// The state lives on a distributed structured grid of the solver library, so
// that the run spreads over the processes of MPI_COMM_WORLD.
//
// Used by the driver (driver/implicit_run.h): set up once from the model state
// built at start-up, advanced to each output time, copied back into the
// state's single-precision fields for the result files.
#pragma once

#include <functional>
#include <memory>

#include "model/model_state.h"

namespace bhs {

// What the time integration is asked for.
struct ImplicitSettings {
  double time_tolerance = 1.0e-4;  // relative error per step of the time integration (-)
};

// One accepted step of the implicit scheme, as the driver records it.
struct ImplicitStep {
  double time;              // model time at the end of the step (years)
  double step;              // length of the step (years)
  double well_temperature;  // temperature at the centre of well 1 in the record layer (deg C)
  double heat_production;   // heat production of the waste at `time` (W/m^3)
};

// Counts of the time integration so far.
struct ImplicitStatistics {
  long accepted_steps = 0;     // steps kept
  long rejected_steps = 0;     // steps tried again with a shorter step (error or solver failure)
  long newton_iterations = 0;  // nonlinear iterations of the kept and rejected steps
  long linear_iterations = 0;  // Krylov iterations of those
  double shortest_step = 0.0;  // years
  double longest_step = 0.0;   // years
};

// The heated length and area of the waste zone as the implicit scheme's
// control volumes hold them, against the zone the input asks for.
struct ImplicitZone {
  double asked_length;  // zone_length (m)
  double held_length;   // sum of the layers' control intervals inside the zone (m)
  double asked_area;    // well area inside the block: (1/4 + 1/2 + 1/2 + 1) pi r^2 (m^2)
  double held_area;     // sum of the plan control areas inside the wells (m^2)
};

class ImplicitScheme {
 public:
  // Sets up the grid, the coupled system and its solvers from the model state
  // built at start-up (grid, reference column, property tables, inventory and
  // initial fields). Collective over MPI_COMM_WORLD; the solver library must
  // be running (start_implicit_solvers). Throws RunError on failure.
  ImplicitScheme(const ModelState& state, const ImplicitSettings& settings);
  ~ImplicitScheme();
  ImplicitScheme(const ImplicitScheme&) = delete;
  ImplicitScheme& operator=(const ImplicitScheme&) = delete;

  using StepObserver = std::function<void(const ImplicitStep&)>;
  // Advances to model time `end_time` (years), reached exactly; `observer`
  // sees every accepted step on every process. Collective. Throws
  // NonFiniteStateError when the steps shrink below their floor or the state
  // is no longer finite, RunError for other solver failures.
  void advance_to(double end_time, const StepObserver& observer);

  // Copies temperature, concentration, pressure, density, viscosity and the
  // Darcy velocities at the nodes (and the largest speed) into the fields of
  // `state` on process 0; collective.
  void copy_state_to(ModelState& state);

  // Model time (years), statistics and zone of the scheme.
  double time() const;
  ImplicitStatistics statistics() const;
  ImplicitZone zone() const;

  // The scheme's grid, system and solvers (src/implicit/implicit_scheme.cpp);
  // named here for the solver library's callbacks there.
  struct Implementation;

 private:
  std::unique_ptr<Implementation> implementation_;
};

// Starts the solver library once for the process, on the MPI the driver
// started (start_message_passing);
// solver options may come from the environment variable PETSC_OPTIONS.
// Throws RunError when MPI is not running or the library cannot start.
void start_implicit_solvers();

// Rank of this process in MPI_COMM_WORLD and the number of processes (0 and 1
// before the solvers are started).
int implicit_rank();
int implicit_size();

// Ends every process of the run with `status` when the run has more than one
// (another process may wait in a collective operation); returns otherwise.
void abort_other_processes(int status);

}  // namespace bhs
