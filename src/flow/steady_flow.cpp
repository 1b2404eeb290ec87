// Assembly and multigrid-preconditioned conjugate-gradient solve of the steady
// flow system (see flow/steady_flow.h).
//
// One sweep of the march solves, for every interior layer,
//   C P' - sum_nb |a_nb| P'_nb = (2 - C) P + sum_nb |a_nb| P_nb + D(P) + B,
// C = 1 + sum_nb |a_nb|, with the couplings a_nb = E, W, N, S of the layer
// terms (each carrying the pseudo-time step C0, which cancels), the explicit
// vertical term D and the buoyancy B. Its fixed point P' = P is
//   2 sum_nb |a_nb| (P_nb - P) + D(P) + B = 0,
// with P = 0 on the nodes i = nx and j = ny and layers 1 and nz equal to
// layers 2 and nz - 1 (so D has no flux through the bottom of layer 2 or
// the top of layer nz - 1). hypre is built for MPI in Debian; the model runs
// it on one process (MPI_COMM_SELF) and starts MPI itself when nobody has.
#include "flow/steady_flow.h"

#include <HYPRE.h>
#include <HYPRE_IJ_mv.h>
#include <HYPRE_krylov.h>
#include <HYPRE_parcsr_ls.h>
#include <HYPRE_struct_ls.h>
#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include "model/arithmetic.h"
#include "model/parallel.h"
#include "model/run_error.h"

namespace bhs {
namespace {

// Iteration bound of the conjugate gradients: a multigrid-preconditioned
// solve of these systems takes tens of iterations; this many means failure.
constexpr int steady_iteration_bound = 1000;

// Starts MPI once for the process, on its own (no launcher): a singleton
// that starts no daemon and uses only the loopback of one process, so that
// it starts in a fraction of a second and leaves the console alone. The
// settings are defaults only: the environment may override them.
void start_mpi_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    int initialized = 0;
    MPI_Initialized(&initialized);
    if (initialized) return;
    setenv("OMPI_MCA_ess_singleton_isolated", "1", 0);
    setenv("OMPI_MCA_btl", "self", 0);
    setenv("OMPI_MCA_pml", "ob1", 0);
    if (MPI_Init(nullptr, nullptr) != MPI_SUCCESS) throw RunError("the steady flow solver cannot start MPI");
    // Also at a quick exit: the program ends that way when a field file's
    // library must not run its own exit-time clean-up.
    const auto finalize = [] {
      int finalized = 0;
      MPI_Finalized(&finalized);
      if (!finalized) MPI_Finalize();
    };
    std::atexit(finalize);
    std::at_quick_exit(finalize);
    HYPRE_Init();
  });
}

// Cell extent of node i along one axis (half-way to each neighbour), and half
// of it on the symmetry plane i = 1, whose cell ends at the plane.
double cell_width(const Vector1<float, max_nx>& x, int i) {
  if (i == 1) return (wide(x(2)) - wide(x(1))) / 2.0;
  return (wide(x(i + 1)) - wide(x(i - 1))) / 2.0;
}

void require(HYPRE_Int status, const char* action) {
  if (status != 0) {
    char text[200];
    std::snprintf(text, sizeof text, "the steady flow solve failed (%s, hypre error %d)", action, int(status));
    HYPRE_ClearAllErrors();
    throw RunError(text);
  }
}

}  // namespace

const char* preconditioner_name(SteadyPreconditioner preconditioner) {
  switch (preconditioner) {
    case SteadyPreconditioner::pfmg:
      return "PFMG";
    case SteadyPreconditioner::smg:
      return "SMG";
    case SteadyPreconditioner::boomeramg:
      return "BoomerAMG";
  }
  return "?";
}

SteadySystem::SteadySystem(const RunParameters& run)
    : nx_(run.nx),
      ny_(run.ny),
      nz_(run.nz),
      entries_(std::size_t(unknowns()) * steady_entries),
      rhs_(std::size_t(unknowns())) {}

// The rows. For unknown (i, j, k), with E, W, N, S (negative) and B of the
// layer terms, f = 2 C0 / dz^2 and
//   v_above = f / (nu(k+1) + nu(k))   (0 in layer nz - 1),
//   v_below = f / (nu(k-1) + nu(k))   (0 in layer 2),
// the fixed-point equation, multiplied by -1, reads
//   (-2 (N + E + W + S) + v_above + v_below) P + 2 E P(i+1) + 2 W P(i-1)
//     + 2 N P(j+1) + 2 S P(j-1) - v_above P(k+1) - v_below P(k-1) = B,
// a term left out where its neighbour holds P = 0 (i + 1 = nx, j + 1 = ny).
// As it stands the matrix is not symmetric: E(i) / W(i+1) = (x(i+2) - x(i))
// / (x(i+1) - x(i-1)). Each row is multiplied by the volume of its cell,
//   V = w_x(i) w_y(j) dz,  w_x(i) = (x(i+1) - x(i-1)) / 2,  w_x(1) = (x(2) - x(1)) / 2,
// which makes the coupling of a face the same from both sides,
//   2 E(i) w_x(i) = -4 C0 / (nu(i+1) + nu(i)) / (x(i+1) - x(i)) = 2 W(i+1) w_x(i+1)
// (also between i = 1, whose coupling uses (x(2) - x(1))^2, and i = 2), and
// likewise along y and, with the uniform dz, along z. The scaled matrix is
// symmetric with positive diagonal and non-positive couplings, its rows
// weakly diagonally dominant and strictly so next to the fixed-pressure
// nodes, and connected: symmetric positive definite.
void SteadySystem::assemble(const ModelState& state, const LayerTerms& terms) {
  const Grid& grid = state.grid;
  const Field<float>& nu = state.relative_kinematic_viscosity;
  const int nx = nx_, ny = ny_, nz = nz_;
  const double vertical_factor = vertical_coupling_factor(state);
  const double dz = wide(state.run.dz);
  for (int k = 2; k <= nz - 1; ++k) {
    const double* east = terms.term(k, term_east);
    const double* west = terms.term(k, term_west);
    const double* north = terms.term(k, term_north);
    const double* south = terms.term(k, term_south);
    const double* buoyancy = terms.term(k, term_buoyancy);
    for (int j = 1; j <= ny - 1; ++j) {
      for (int i = 1; i <= nx - 1; ++i) {
        const int n = (j - 1) * nx + i;
        const double nu_here = wide(nu(i, j, k));
        const double above = k < nz - 1 ? vertical_factor / (wide(nu(i, j, k + 1)) + nu_here) : 0.0;
        const double below = k > 2 ? vertical_factor / (wide(nu(i, j, k - 1)) + nu_here) : 0.0;
        const double volume = cell_width(grid.x, i) * cell_width(grid.y, j) * dz;
        double* row = &entries_[std::size_t(unknown(i, j, k)) * steady_entries];
        row[entry_center] = volume * (-2.0 * (north[n] + east[n] + west[n] + south[n]) + above + below);
        row[entry_west] = volume * 2.0 * west[n];
        row[entry_east] = i + 1 < nx ? volume * 2.0 * east[n] : 0.0;
        row[entry_south] = volume * 2.0 * south[n];
        row[entry_north] = j + 1 < ny ? volume * 2.0 * north[n] : 0.0;
        row[entry_below] = -volume * below;
        row[entry_above] = -volume * above;
        rhs_[std::size_t(unknown(i, j, k))] = volume * buoyancy[n];
      }
    }
  }
}

void SteadySystem::multiply(const std::vector<double>& p, std::vector<double>& out) const {
  out.assign(std::size_t(unknowns()), 0.0);
  const int sx = 1, sy = nx_ - 1, sz = (nx_ - 1) * (ny_ - 1);
  for (int k = 2; k <= nz_ - 1; ++k)
    for (int j = 1; j <= ny_ - 1; ++j)
      for (int i = 1; i <= nx_ - 1; ++i) {
        const int u = unknown(i, j, k);
        const double* row = &entries_[std::size_t(u) * steady_entries];
        double sum = row[entry_center] * p[std::size_t(u)];
        if (i > 1) sum += row[entry_west] * p[std::size_t(u - sx)];
        if (i < nx_ - 1) sum += row[entry_east] * p[std::size_t(u + sx)];
        if (j > 1) sum += row[entry_south] * p[std::size_t(u - sy)];
        if (j < ny_ - 1) sum += row[entry_north] * p[std::size_t(u + sy)];
        if (k > 2) sum += row[entry_below] * p[std::size_t(u - sz)];
        if (k < nz_ - 1) sum += row[entry_above] * p[std::size_t(u + sz)];
        out[std::size_t(u)] = sum;
      }
}

double SteadySystem::relative_residual(const std::vector<double>& p) const {
  std::vector<double> product;
  multiply(p, product);
  double residual = 0.0, reference = 0.0;
  for (std::size_t u = 0; u < rhs_.size(); ++u) {
    residual += (rhs_[u] - product[u]) * (rhs_[u] - product[u]);
    reference += rhs_[u] * rhs_[u];
  }
  return reference > 0.0 ? std::sqrt(residual / reference) : std::sqrt(residual);
}

// The library objects of the grid: the structured grid, stencil, matrix and
// vectors (PFMG, SMG), made once; the IJ matrix and vectors (BoomerAMG) are
// made for each solve.
struct SteadySolver::Library {
  HYPRE_StructGrid grid = nullptr;
  HYPRE_StructStencil stencil = nullptr;
  HYPRE_StructMatrix matrix = nullptr;
  HYPRE_StructVector rhs = nullptr;
  HYPRE_StructVector solution = nullptr;
  HYPRE_Int lower[3] = {0, 0, 0};
  HYPRE_Int upper[3] = {0, 0, 0};
  std::vector<HYPRE_Int> rows, columns, row_sizes;  // IJ: the pattern of the rows
  std::vector<double> values;                       // IJ: the entries in pattern order
  std::vector<int> value_rows, value_entries;       // IJ: unknown and SteadyEntry of each entry
  // IJ objects and the solver with its multigrid hierarchy, kept from one
  // solve to the next when the hierarchy is kept; made afresh otherwise.
  HYPRE_IJMatrix ij_matrix = nullptr;
  HYPRE_IJVector ij_rhs = nullptr, ij_solution = nullptr;
  HYPRE_Solver pcg = nullptr, amg = nullptr;
  int setup_iterations = 0;  // iterations of the solve right after the hierarchy was built
  bool rebuild_due = true;   // the next solve builds the hierarchy afresh

  void destroy_solver() {
    if (amg) HYPRE_BoomerAMGDestroy(amg);
    if (pcg) HYPRE_ParCSRPCGDestroy(pcg);
    amg = nullptr, pcg = nullptr;
  }
  void destroy_algebraic() {
    destroy_solver();
    if (ij_solution) HYPRE_IJVectorDestroy(ij_solution);
    if (ij_rhs) HYPRE_IJVectorDestroy(ij_rhs);
    if (ij_matrix) HYPRE_IJMatrixDestroy(ij_matrix);
    ij_solution = nullptr, ij_rhs = nullptr, ij_matrix = nullptr;
  }

  ~Library() {
    destroy_algebraic();
    if (solution) HYPRE_StructVectorDestroy(solution);
    if (rhs) HYPRE_StructVectorDestroy(rhs);
    if (matrix) HYPRE_StructMatrixDestroy(matrix);
    if (stencil) HYPRE_StructStencilDestroy(stencil);
    if (grid) HYPRE_StructGridDestroy(grid);
  }
};

SteadySolver::SteadySolver(const RunParameters& run, SteadyPreconditioner preconditioner, double tolerance,
                           bool keep_hierarchy)
    : preconditioner_(preconditioner),
      tolerance_(tolerance),
      keep_hierarchy_(keep_hierarchy && preconditioner == SteadyPreconditioner::boomeramg),
      library_(std::make_unique<Library>()) {
  if (!(tolerance > 0.0 && tolerance < 1.0)) throw RunError("the steady flow tolerance must lie between 0 and 1");
  if (run.nx < 2 || run.ny < 2 || run.nz < 3) throw RunError("the steady flow needs an interior layer");
  start_mpi_once();
  Library& lib = *library_;
  lib.lower[0] = 1, lib.lower[1] = 1, lib.lower[2] = 2;
  lib.upper[0] = run.nx - 1, lib.upper[1] = run.ny - 1, lib.upper[2] = run.nz - 1;
  if (preconditioner == SteadyPreconditioner::boomeramg) return;
  require(HYPRE_StructGridCreate(MPI_COMM_SELF, 3, &lib.grid), "grid");
  require(HYPRE_StructGridSetExtents(lib.grid, lib.lower, lib.upper), "grid");
  require(HYPRE_StructGridAssemble(lib.grid), "grid");
  HYPRE_Int offsets[steady_entries][3] = {{0, 0, 0}, {-1, 0, 0}, {1, 0, 0}, {0, -1, 0},
                                          {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
  require(HYPRE_StructStencilCreate(3, steady_entries, &lib.stencil), "stencil");
  for (int e = 0; e < steady_entries; ++e)
    require(HYPRE_StructStencilSetElement(lib.stencil, e, offsets[e]), "stencil");
  require(HYPRE_StructMatrixCreate(MPI_COMM_SELF, lib.grid, lib.stencil, &lib.matrix), "matrix");
  require(HYPRE_StructMatrixInitialize(lib.matrix), "matrix");
  require(HYPRE_StructVectorCreate(MPI_COMM_SELF, lib.grid, &lib.rhs), "vector");
  require(HYPRE_StructVectorInitialize(lib.rhs), "vector");
  require(HYPRE_StructVectorCreate(MPI_COMM_SELF, lib.grid, &lib.solution), "vector");
  require(HYPRE_StructVectorInitialize(lib.solution), "vector");
}

SteadySolver::~SteadySolver() = default;

namespace {

// Conjugate gradients on the structured interface with PFMG or SMG as the
// preconditioner (one V-cycle per application, zero start).
SteadyOutcome solve_structured(HYPRE_StructMatrix matrix, HYPRE_StructVector rhs, HYPRE_StructVector solution,
                               SteadyPreconditioner preconditioner, double tolerance) {
  HYPRE_StructSolver pcg = nullptr, multigrid = nullptr;
  require(HYPRE_StructPCGCreate(MPI_COMM_SELF, &pcg), "solver");
  HYPRE_StructPCGSetTol(pcg, tolerance);
  HYPRE_StructPCGSetTwoNorm(pcg, 1);
  HYPRE_StructPCGSetMaxIter(pcg, steady_iteration_bound);
  if (preconditioner == SteadyPreconditioner::pfmg) {
    require(HYPRE_StructPFMGCreate(MPI_COMM_SELF, &multigrid), "preconditioner");
    HYPRE_StructPFMGSetMaxIter(multigrid, 1);
    HYPRE_StructPFMGSetTol(multigrid, 0.0);
    HYPRE_StructPFMGSetZeroGuess(multigrid);
    HYPRE_StructPFMGSetRAPType(multigrid, 0);    // Galerkin coarse operators
    HYPRE_StructPFMGSetRelaxType(multigrid, 1);  // weighted Jacobi: a symmetric preconditioner
    HYPRE_StructPFMGSetNumPreRelax(multigrid, 2);
    HYPRE_StructPFMGSetNumPostRelax(multigrid, 2);
    HYPRE_StructPFMGSetSkipRelax(multigrid, 0);
    HYPRE_StructPCGSetPrecond(pcg, HYPRE_StructPFMGSolve, HYPRE_StructPFMGSetup, multigrid);
  } else {
    require(HYPRE_StructSMGCreate(MPI_COMM_SELF, &multigrid), "preconditioner");
    HYPRE_StructSMGSetMemoryUse(multigrid, 0);
    HYPRE_StructSMGSetMaxIter(multigrid, 1);
    HYPRE_StructSMGSetTol(multigrid, 0.0);
    HYPRE_StructSMGSetZeroGuess(multigrid);
    HYPRE_StructSMGSetNumPreRelax(multigrid, 1);
    HYPRE_StructSMGSetNumPostRelax(multigrid, 1);
    HYPRE_StructPCGSetPrecond(pcg, HYPRE_StructSMGSolve, HYPRE_StructSMGSetup, multigrid);
  }
  HYPRE_Int status = HYPRE_StructPCGSetup(pcg, matrix, rhs, solution);
  if (status == 0) status = HYPRE_StructPCGSolve(pcg, matrix, rhs, solution);
  HYPRE_Int iterations = 0;
  double residual = 0.0;
  HYPRE_StructPCGGetNumIterations(pcg, &iterations);
  HYPRE_StructPCGGetFinalRelativeResidualNorm(pcg, &residual);
  if (preconditioner == SteadyPreconditioner::pfmg)
    HYPRE_StructPFMGDestroy(multigrid);
  else
    HYPRE_StructSMGDestroy(multigrid);
  HYPRE_StructPCGDestroy(pcg);
  // Not converging within the bound is reported by the caller from the residual.
  if (status != 0 && !HYPRE_CheckError(status, HYPRE_ERROR_CONV)) require(status, "solve");
  HYPRE_ClearAllErrors();
  return {int(iterations), residual};
}

}  // namespace

// Conjugate gradients with BoomerAMG on the IJ interface. The pattern of the
// rows depends on the grid only; the values are those of this update. With
// the hierarchy kept, the matrix and vectors made at the first solve get the
// new values in place, and the multigrid hierarchy of an earlier update
// preconditions the solve: its finest level relaxes with the new matrix (it
// is the same matrix object), its coarse levels are the Galerkin operators of
// the update it was built on. The hierarchy is built afresh when a solve
// needs more than `kept_hierarchy_iteration_limit` of the iterations of the
// solve right after the last build (from the next update on), and at once
// when a solve with a kept hierarchy does not converge.
SteadyOutcome SteadySolver::solve_algebraic(const SteadySystem& system, std::vector<double>& p) {
  Library& lib = *library_;
  const HYPRE_Int count = HYPRE_Int(system.unknowns());
  const int nx = system.nx(), ny = system.ny(), nz = system.nz();
  if (lib.rows.empty()) {
    for (int k = 2; k <= nz - 1; ++k)
      for (int j = 1; j <= ny - 1; ++j)
        for (int i = 1; i <= nx - 1; ++i) {
          const bool present[steady_entries] = {true, i > 1, i<nx - 1, j> 1, j<ny - 1, k> 2, k < nz - 1};
          const int strides[steady_entries] = {0, -1, 1, -(nx - 1), nx - 1, -(nx - 1) * (ny - 1), (nx - 1) * (ny - 1)};
          const int u = system.unknown(i, j, k);
          int size = 0;
          for (int e = 0; e < steady_entries; ++e) {
            if (!present[e]) continue;
            lib.columns.push_back(u + strides[e]);
            lib.value_rows.push_back(u);
            lib.value_entries.push_back(e);
            ++size;
          }
          lib.rows.push_back(u);
          lib.row_sizes.push_back(size);
        }
    lib.values.resize(lib.columns.size());
  }
  // The entries whose neighbour is an unknown, in pattern order.
  for (std::size_t slot = 0; slot < lib.values.size(); ++slot)
    lib.values[slot] = system.entry(lib.value_rows[slot], SteadyEntry(lib.value_entries[slot]));
  const HYPRE_Int last = count - 1;
  const bool reuse = keep_hierarchy_ && lib.ij_matrix != nullptr;
  if (!reuse) {
    lib.destroy_algebraic();
    require(HYPRE_IJMatrixCreate(MPI_COMM_SELF, 0, last, 0, last, &lib.ij_matrix), "matrix");
    HYPRE_IJMatrixSetObjectType(lib.ij_matrix, HYPRE_PARCSR);
    HYPRE_IJMatrixSetRowSizes(lib.ij_matrix, lib.row_sizes.data());
    HYPRE_IJMatrixInitialize(lib.ij_matrix);
    for (HYPRE_IJVector* vector : {&lib.ij_rhs, &lib.ij_solution}) {
      HYPRE_IJVectorCreate(MPI_COMM_SELF, 0, last, vector);
      HYPRE_IJVectorSetObjectType(*vector, HYPRE_PARCSR);
      HYPRE_IJVectorInitialize(*vector);
    }
    lib.rebuild_due = true;
  }
  // On an assembled matrix the values of the existing entries are replaced.
  require(HYPRE_IJMatrixSetValues(lib.ij_matrix, count, lib.row_sizes.data(), lib.rows.data(), lib.columns.data(),
                                  lib.values.data()),
          "matrix");
  require(HYPRE_IJMatrixAssemble(lib.ij_matrix), "matrix");
  HYPRE_IJVectorSetValues(lib.ij_rhs, count, lib.rows.data(), system.rhs().data());
  HYPRE_IJVectorAssemble(lib.ij_rhs);
  HYPRE_ParCSRMatrix matrix = nullptr;
  HYPRE_ParVector rhs = nullptr, solution = nullptr;
  HYPRE_IJMatrixGetObject(lib.ij_matrix, reinterpret_cast<void**>(&matrix));
  HYPRE_IJVectorGetObject(lib.ij_rhs, reinterpret_cast<void**>(&rhs));
  HYPRE_IJVectorGetObject(lib.ij_solution, reinterpret_cast<void**>(&solution));

  SteadyOutcome outcome{};
  for (;;) {
    HYPRE_IJVectorSetValues(lib.ij_solution, count, lib.rows.data(), p.data());
    HYPRE_IJVectorAssemble(lib.ij_solution);
    const bool built = lib.rebuild_due;
    HYPRE_Int status = 0;
    if (built) {
      lib.destroy_solver();
      HYPRE_ParCSRPCGCreate(MPI_COMM_SELF, &lib.pcg);
      HYPRE_PCGSetTol(lib.pcg, tolerance_);
      HYPRE_PCGSetTwoNorm(lib.pcg, 1);
      HYPRE_PCGSetMaxIter(lib.pcg, steady_iteration_bound);
      HYPRE_BoomerAMGCreate(&lib.amg);
      HYPRE_BoomerAMGSetPrintLevel(lib.amg, 0);
      HYPRE_BoomerAMGSetMaxIter(lib.amg, 1);
      HYPRE_BoomerAMGSetTol(lib.amg, 0.0);
      HYPRE_BoomerAMGSetCoarsenType(lib.amg, 10);  // HMIS
      HYPRE_BoomerAMGSetInterpType(lib.amg, 6);    // extended+i
      HYPRE_BoomerAMGSetPMaxElmts(lib.amg, 4);
      HYPRE_BoomerAMGSetStrongThreshold(lib.amg, 0.5);
      HYPRE_BoomerAMGSetRelaxType(lib.amg, 8);  // l1 symmetric Gauss-Seidel: a symmetric preconditioner
      HYPRE_BoomerAMGSetNumSweeps(lib.amg, 1);
      HYPRE_PCGSetPrecond(lib.pcg, reinterpret_cast<HYPRE_PtrToSolverFcn>(HYPRE_BoomerAMGSolve),
                          reinterpret_cast<HYPRE_PtrToSolverFcn>(HYPRE_BoomerAMGSetup), lib.amg);
      status = HYPRE_ParCSRPCGSetup(lib.pcg, matrix, rhs, solution);
    }
    if (status == 0) status = HYPRE_ParCSRPCGSolve(lib.pcg, matrix, rhs, solution);
    HYPRE_Int iterations = 0;
    HYPRE_PCGGetNumIterations(lib.pcg, &iterations);
    HYPRE_PCGGetFinalRelativeResidualNorm(lib.pcg, &outcome.relative_residual);
    outcome.iterations = int(iterations);
    if (status != 0 && !HYPRE_CheckError(status, HYPRE_ERROR_CONV)) {
      lib.destroy_algebraic();
      require(status, "solve");
    }
    HYPRE_ClearAllErrors();
    if (!built && !(outcome.relative_residual <= tolerance_)) {
      lib.rebuild_due = true;  // the kept hierarchy no longer serves: solve again with a new one
      continue;
    }
    if (built) lib.setup_iterations = outcome.iterations;
    lib.rebuild_due = !keep_hierarchy_ || outcome.iterations > kept_hierarchy_iteration_limit(lib.setup_iterations);
    break;
  }
  HYPRE_IJVectorGetValues(lib.ij_solution, count, lib.rows.data(), p.data());
  if (!keep_hierarchy_) lib.destroy_algebraic();
  return outcome;
}

SteadyOutcome SteadySolver::solve(const SteadySystem& system, std::vector<double>& p) {
  Library& lib = *library_;
  const std::size_t count = std::size_t(system.unknowns());
  if (p.size() != count || system.rhs().size() != count) throw std::logic_error("steady flow vector of wrong size");
  // A zero buoyancy everywhere has the zero pressure as its exact solution.
  bool any_buoyancy = false;
  for (double b : system.rhs()) any_buoyancy = any_buoyancy || b != 0.0;
  if (!any_buoyancy) {
    p.assign(count, 0.0);
    return {0, 0.0};
  }
  SteadyOutcome outcome{};
  if (preconditioner_ != SteadyPreconditioner::boomeramg) {
    HYPRE_Int entries[steady_entries];
    for (int e = 0; e < steady_entries; ++e) entries[e] = e;
    require(HYPRE_StructMatrixSetBoxValues(lib.matrix, lib.lower, lib.upper, steady_entries, entries,
                                           const_cast<double*>(system.entries().data())),
            "matrix");
    require(HYPRE_StructMatrixAssemble(lib.matrix), "matrix");
    require(HYPRE_StructVectorSetBoxValues(lib.rhs, lib.lower, lib.upper, const_cast<double*>(system.rhs().data())),
            "vector");
    require(HYPRE_StructVectorAssemble(lib.rhs), "vector");
    require(HYPRE_StructVectorSetBoxValues(lib.solution, lib.lower, lib.upper, p.data()), "vector");
    require(HYPRE_StructVectorAssemble(lib.solution), "vector");
    outcome = solve_structured(lib.matrix, lib.rhs, lib.solution, preconditioner_, tolerance_);
    require(HYPRE_StructVectorGetBoxValues(lib.solution, lib.lower, lib.upper, p.data()), "vector");
  } else {
    outcome = solve_algebraic(system, p);
  }
  if (!(outcome.relative_residual <= tolerance_)) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "the steady flow solve did not converge: relative residual %.3g after %d iterations (tolerance %.3g)",
                  outcome.relative_residual, outcome.iterations, tolerance_);
    throw RunError(text);
  }
  return outcome;
}

SteadyFlow::SteadyFlow(const ModelState& state, SteadyPreconditioner preconditioner, double tolerance,
                       bool keep_hierarchy)
    : system_(state.run),
      solver_(state.run, preconditioner, tolerance, keep_hierarchy),
      solution_(std::size_t(system_.unknowns())) {}

SteadyOutcome SteadyFlow::solve(const ModelState& state, const LayerTerms& terms, const Field<float>& start,
                                Field<float>& pressure) {
  const int nx = state.run.nx, ny = state.run.ny, nz = state.run.nz;
  system_.assemble(state, terms);
  for (int k = 2; k <= nz - 1; ++k)
    for (int j = 1; j <= ny - 1; ++j)
      for (int i = 1; i <= nx - 1; ++i) solution_[std::size_t(system_.unknown(i, j, k))] = wide(start(i, j, k));
  const SteadyOutcome outcome = solver_.solve(system_, solution_);
  for (int k = 2; k <= nz - 1; ++k)
    for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i)
        pressure(i, j, k) =
            i == nx || j == ny ? 0.0f : static_cast<float>(solution_[std::size_t(system_.unknown(i, j, k))]);
  for (int j = 1; j <= ny; ++j)
    for (int i = 1; i <= nx; ++i) {
      pressure(i, j, 1) = pressure(i, j, 2);
      pressure(i, j, nz) = pressure(i, j, nz - 1);
    }
  return outcome;
}

void assemble_all_layer_terms(const ModelState& state, LayerTerms& terms) {
  LayerQueue layers(2, state.run.nz - 1);
  run_on_threads([&](int, int) {
    int count = 0;
    for (int k = layers.take(1, count); count != 0; k = layers.take(1, count)) assemble_layer_terms(state, terms, k);
  });
}

}  // namespace bhs
