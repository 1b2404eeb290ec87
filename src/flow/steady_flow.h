// The steady flow: the pressure the pseudo-time march of the flow update aims
// at, solved directly by multigrid-preconditioned conjugate gradients.
//
// The march stops on its sweep count, usually long before it has converged.
// Its fixed point, the steady state of
//   div[ (1/nu) (grad P + (rho - rho_column) g e_z) ] = 0,
// is a linear system in the pressure of the interior layers whose rows are
// made of the very couplings and buoyancy the sweeps use (the layer terms of
// the update, flow/layer_solver.h) and of the vertical couplings of the
// sweep's explicit vertical term. `SteadySystem` assembles it once per flow
// update, in double precision, scaled by the cell volumes so that it is
// symmetric positive definite; `SteadySolver` solves it with hypre's
// conjugate gradients and a multigrid preconditioner; `SteadyFlow` joins the
// two for the driver: from the state and the update's layer terms to a
// pressure field with the boundary values of the march.
//
// Set up: a `SteadyFlow` made once before the time loop (it starts MPI on one
// process the first time, as hypre needs it). Advance: `SteadyFlow::solve`
// on every flow update. Nothing here writes the console or a file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "flow/layer_solver.h"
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

// Entries of a row of the seven-point steady system, in this order.
enum SteadyEntry : int {
  entry_center,
  entry_west,   // node i - 1
  entry_east,   // node i + 1
  entry_south,  // node j - 1
  entry_north,  // node j + 1
  entry_below,  // layer k - 1
  entry_above,  // layer k + 1
  steady_entries
};

// The steady system of one flow update over the unknowns (i, j, k),
// i = 1..nx-1, j = 1..ny-1, k = 2..nz-1, numbered i fastest, then j, then k.
class SteadySystem {
 public:
  explicit SteadySystem(const RunParameters& run);
  // Forms the rows from the state's relative kinematic viscosity, C0 and
  // grid and from the update's layer terms (assembled for every interior
  // layer from the same state).
  void assemble(const ModelState& state, const LayerTerms& terms);

  int nx() const { return nx_; }
  int ny() const { return ny_; }
  int nz() const { return nz_; }
  int unknowns() const { return (nx_ - 1) * (ny_ - 1) * (nz_ - 2); }
  // Number of the unknown at node (i, j, k), from 0.
  int unknown(int i, int j, int k) const { return (i - 1) + (nx_ - 1) * ((j - 1) + (ny_ - 1) * (k - 2)); }
  // The seven entries of every row (steady_entries per unknown, entry order
  // above; 0 where the neighbour is not an unknown) and the right-hand side.
  const std::vector<double>& entries() const { return entries_; }
  const std::vector<double>& rhs() const { return rhs_; }
  double entry(int u, SteadyEntry e) const { return entries_[std::size_t(u) * steady_entries + std::size_t(e)]; }

  // out = M p over the unknowns.
  void multiply(const std::vector<double>& p, std::vector<double>& out) const;
  // ||b - M p||_2 / ||b||_2 (||b - M p||_2 when b = 0).
  double relative_residual(const std::vector<double>& p) const;

 private:
  int nx_, ny_, nz_;
  std::vector<double> entries_;  // steady_entries per unknown
  std::vector<double> rhs_;      // volume times buoyancy (Pa m^3 per the C0 of the rows)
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

// Forms the layer terms of every interior layer of the state (the fixed
// terms of the sweep's rows, flow/layer_solver.h), the threads sharing the layers.
void assemble_all_layer_terms(const ModelState& state, LayerTerms& terms);

}  // namespace bhs
