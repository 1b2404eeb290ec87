// The multigrid-preconditioned conjugate-gradient solve of the steady flow
// system through hypre (see flow/steady_flow.h; the system itself,
// flow/steady_system.cpp). hypre is built for MPI in Debian; the model runs
// it on one process (MPI_COMM_SELF), started by the driver.
#include "flow/steady_flow.h"

#include <HYPRE.h>
#include <HYPRE_IJ_mv.h>
#include <HYPRE_krylov.h>
#include <HYPRE_parcsr_ls.h>
#include <HYPRE_struct_ls.h>
#include <mpi.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "model/arithmetic.h"
#include "model/run_error.h"

namespace bhs {
namespace {

// Iteration bound of the conjugate gradients: a multigrid-preconditioned
// solve of these systems takes tens of iterations; this many means failure.
constexpr int steady_iteration_bound = 1000;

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
  // hypre runs on MPI, which the driver starts (driver/process_life.h).
  int mpi_started = 0;
  MPI_Initialized(&mpi_started);
  if (!mpi_started) throw std::logic_error("the steady flow solver needs MPI, and MPI has not been started");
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
    require(HYPRE_IJMatrixSetObjectType(lib.ij_matrix, HYPRE_PARCSR), "matrix");
    require(HYPRE_IJMatrixSetRowSizes(lib.ij_matrix, lib.row_sizes.data()), "matrix");
    require(HYPRE_IJMatrixInitialize(lib.ij_matrix), "matrix");
    for (HYPRE_IJVector* vector : {&lib.ij_rhs, &lib.ij_solution}) {
      require(HYPRE_IJVectorCreate(MPI_COMM_SELF, 0, last, vector), "vector");
      require(HYPRE_IJVectorSetObjectType(*vector, HYPRE_PARCSR), "vector");
      require(HYPRE_IJVectorInitialize(*vector), "vector");
    }
    lib.rebuild_due = true;
  }
  // On an assembled matrix the values of the existing entries are replaced.
  require(HYPRE_IJMatrixSetValues(lib.ij_matrix, count, lib.row_sizes.data(), lib.rows.data(), lib.columns.data(),
                                  lib.values.data()),
          "matrix");
  require(HYPRE_IJMatrixAssemble(lib.ij_matrix), "matrix");
  require(HYPRE_IJVectorSetValues(lib.ij_rhs, count, lib.rows.data(), system.rhs().data()), "vector");
  require(HYPRE_IJVectorAssemble(lib.ij_rhs), "vector");
  HYPRE_ParCSRMatrix matrix = nullptr;
  HYPRE_ParVector rhs = nullptr, solution = nullptr;
  require(HYPRE_IJMatrixGetObject(lib.ij_matrix, reinterpret_cast<void**>(&matrix)), "matrix");
  require(HYPRE_IJVectorGetObject(lib.ij_rhs, reinterpret_cast<void**>(&rhs)), "vector");
  require(HYPRE_IJVectorGetObject(lib.ij_solution, reinterpret_cast<void**>(&solution)), "vector");

  SteadyOutcome outcome{};
  for (;;) {
    require(HYPRE_IJVectorSetValues(lib.ij_solution, count, lib.rows.data(), p.data()), "vector");
    require(HYPRE_IJVectorAssemble(lib.ij_solution), "vector");
    const bool built = lib.rebuild_due;
    HYPRE_Int status = 0;
    if (built) {
      lib.destroy_solver();
      require(HYPRE_ParCSRPCGCreate(MPI_COMM_SELF, &lib.pcg), "solver");
      HYPRE_PCGSetTol(lib.pcg, tolerance_);
      HYPRE_PCGSetTwoNorm(lib.pcg, 1);
      HYPRE_PCGSetMaxIter(lib.pcg, steady_iteration_bound);
      require(HYPRE_BoomerAMGCreate(&lib.amg), "preconditioner");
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
  require(HYPRE_IJVectorGetValues(lib.ij_solution, count, lib.rows.data(), p.data()), "vector");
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

}  // namespace bhs
