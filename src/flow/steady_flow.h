// The steady flow: the pressure the pseudo-time march of the flow update aims
// at, solved directly by multigrid-preconditioned conjugate gradients.
//
// The march stops on its sweep count, usually long before it has converged.
// Its fixed point solves the steady system of the update, which
// `SteadySystem` assembles without any library (flow/steady_system.h);
// `SteadySolver` solves it with hypre's conjugate gradients and a multigrid
// preconditioner; `SteadyFlow` joins the two for the driver: from the state
// and the update's layer terms to a pressure field with the boundary values
// of the march.
//
// Set up: a `SteadyFlow` made once before the time loop, with MPI started on
// one process, as hypre needs it (driver/process_life.h). Advance:
// `SteadyFlow::solve` on every flow update. Nothing here writes the console
// or a file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "flow/layer_solver.h"
#include "flow/steady_system.h"
#include "model/model_state.h"

namespace bhs {

// Relative residual (two-norm, of the scaled system) at which the steady
// solve stops unless another is asked for.
inline constexpr double steady_default_tolerance = 1.0e-10;

// Preconditioner of the conjugate gradients: hypre's structured multigrid
// with semicoarsening (PFMG), its plane-relaxation multigrid (SMG), or its
// algebraic multigrid (BoomerAMG, through the IJ interface).
enum class SteadyPreconditioner { pfmg, smg, boomeramg };
const char* preconditioner_name(SteadyPreconditioner preconditioner);

// What one steady solve reports.
struct SteadyOutcome {
  int iterations;            // conjugate-gradient iterations (-)
  double relative_residual;  // final ||b - M p||_2 / ||b||_2 of the scaled system (-), 0 when b = 0
};

// Iterations above which a solve with a kept multigrid hierarchy asks for a
// new one at the next update: a quarter more (and one) than the solve right
// after the hierarchy was built. Building it costs about twelve iterations,
// so a hierarchy that has started to cost a quarter more per solve is
// replaced within a few updates; the kept one of the convection example
// still served at its twentieth update (16 iterations against 17).
inline int kept_hierarchy_iteration_limit(int setup_iterations) { return setup_iterations + setup_iterations / 4 + 1; }

// hypre's conjugate gradients with a multigrid preconditioner for the steady
// system of one grid. Deterministic: the library runs on one process without
// threads, so the thread count of the run does not change a bit.
//
// With `keep_hierarchy` (BoomerAMG only) the matrix and the multigrid
// hierarchy stay from one solve to the next: each solve refreshes the
// matrix's values and builds the hierarchy afresh only when the iteration
// count says the kept one no longer serves (steady_flow.cpp). The solution
// then differs from that of a fresh hierarchy within the solve's tolerance.
class SteadySolver {
 public:
  SteadySolver(const RunParameters& run, SteadyPreconditioner preconditioner, double tolerance,
               bool keep_hierarchy = false);
  ~SteadySolver();
  SteadySolver(const SteadySolver&) = delete;
  SteadySolver& operator=(const SteadySolver&) = delete;
  // Solves M p = b; `p` holds the start value on entry and the solution on
  // return. Throws RunError when the solve fails or does not converge.
  SteadyOutcome solve(const SteadySystem& system, std::vector<double>& p);
  SteadyPreconditioner preconditioner() const { return preconditioner_; }
  double tolerance() const { return tolerance_; }
  bool keeps_hierarchy() const { return keep_hierarchy_; }

 private:
  struct Library;
  SteadyOutcome solve_algebraic(const SteadySystem& system, std::vector<double>& p);
  SteadyPreconditioner preconditioner_;
  double tolerance_;
  bool keep_hierarchy_;
  std::unique_ptr<Library> library_;
};

// The steady pressure of a flow update as a field.
class SteadyFlow {
 public:
  explicit SteadyFlow(const ModelState& state, SteadyPreconditioner preconditioner = SteadyPreconditioner::boomeramg,
                      double tolerance = steady_default_tolerance, bool keep_hierarchy = false);
  // Assembles the steady system from the state and the update's layer terms
  // and solves it starting from `start`; writes the solution to `pressure`
  // with the march's boundary values: 0 on the nodes i = nx and j = ny of the
  // interior layers, layers 1 and nz equal to layers 2 and nz - 1. `start`
  // and `pressure` may be the same field.
  SteadyOutcome solve(const ModelState& state, const LayerTerms& terms, const Field<float>& start,
                      Field<float>& pressure);
  const SteadySystem& system() const { return system_; }
  const SteadySolver& solver() const { return solver_; }
  // The solution of the last solve in double precision, by unknown.
  const std::vector<double>& solution() const { return solution_; }

 private:
  SteadySystem system_;
  SteadySolver solver_;
  std::vector<double> solution_;
};

}  // namespace bhs
