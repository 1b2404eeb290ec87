// The steady flow system: the linear system whose solution is the fixed
// point of the flow march, assembled from the update's layer terms.
//
// One sweep of the march solves, for every interior layer, a system whose
// fixed point is the steady state of
//   div[ (1/nu) (grad P + (rho - rho_column) g e_z) ] = 0,
// a linear system in the pressure of the interior layers whose rows are made
// of the very couplings and buoyancy the sweeps use (the layer terms of the
// update, flow/layer_solver.h) and of the vertical couplings of the sweep's
// explicit vertical term. `SteadySystem` assembles it once per flow update,
// in double precision, scaled by the cell volumes so that it is symmetric
// positive definite. Pure arithmetic: no library, no MPI; the solve is
// flow/steady_flow.h.
#pragma once

#include <vector>

#include "flow/layer_solver.h"
#include "model/model_state.h"

namespace bhs {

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

}  // namespace bhs
