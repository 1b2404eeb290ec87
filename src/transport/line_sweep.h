// One sweep of an alternating-direction step, for the heat and the solute
// step alike: every grid line along the sweep direction `Along` gets a
// tridiagonal system, row p from the step's row kernel at node p of the line,
// the end rows fixed; the lines are solved and the solutions stored into the
// stage field of the direction (stage_x, stage_y or stage_z).
//
//   along x: lines (j, k), j = 1 .. ny-1, k = 2 .. nz-1; rows 1 .. nx-1, row nx fixed
//   along y: lines (i, k), i = 1 .. nx-1, k = 2 .. nz-1; rows 1 .. ny-1, row ny fixed
//   along z: lines (i, j), i = 1 .. nx-1, j = 1 .. ny-1; rows 2 .. nz-1, rows 1 and nz fixed
//
// The lines are independent. The threads take contiguous shares of them,
// whose ends fall between groups of L lanes; a thread solves the
// neighbouring lines of its share L at a time, one per lane
// (lanes.h), L set in the work storage, the code compiled for the widest
// vector instructions of the processor. The line across index 1 (the mirror plane x = 0 or y = 0,
// whose rows differ) is solved alone, the lines left over at the end of a
// row four at a time (L = 8) and one at a time. A line gives the same bits whichever lane or thread solves it.
//
// A row kernel provides
//   LineRow<L> row<Along>(const LaneNodes<L, Across>& nodes)   the row at these nodes
//   FixedRow fixed_row<Along>(int k)                            an end row in layer k
//
// Per-thread storage: TransportWork, set up once for the run's thread count.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "model/instruction_set.h"
#include "model/model_state.h"
#include "model/parallel.h"
#include "transport/lanes.h"
#include "transport/tridiagonal.h"

namespace bhs {

// The line systems one thread assembles and solves in, for each lane count,
// for lines of up to `line_nodes` nodes.
struct LineWork {
  explicit LineWork(int line_nodes = max_line_nodes) : single(line_nodes), four(line_nodes), eight(line_nodes) {}
  LineSystems<1> single;
  LineSystems<4> four;
  LineSystems<8> eight;
  static double bytes(int line_nodes) {
    return LineSystems<1>::bytes(line_nodes) + LineSystems<4>::bytes(line_nodes) + LineSystems<8>::bytes(line_nodes);
  }

  template <int L>
  LineSystems<L>& lines() {
    if constexpr (L == 1) {
      return single;
    } else if constexpr (L == 4) {
      return four;
    } else {
      static_assert(L == 8, "lane counts are 1, 4 and 8");
      return eight;
    }
  }
};

// Lines a thread solves side by side on this processor: as many doubles as
// one vector register holds, 8 with 512-bit vectors, else 4.
int preferred_lane_count();

// Sets of solute couplings kept per node: along x at weight tau = dt/2 (the
// weight of x in every sweep), along y and z at dt/2 and at dt.
enum CouplingSet : int {
  coupling_x_half,
  coupling_y_half,
  coupling_y_full,
  coupling_z_half,
  coupling_z_full,
  coupling_sets
};

// Couplings of the solute sweeps at the interior nodes,
//   M(f)(P) = a f(P+) - (a + b) f(P) + b f(P-)
// along the set's direction, formed once per step (dispersion, density, pore
// velocities, grid and sub-step length stay fixed over its sub-steps) and
// read by every sub-step's sweeps. Index (i, j, k) as the model's fields.
struct SoluteCouplings {
  // `shape`: the extent of the state's fields (Field::shape).
  explicit SoluteCouplings(FieldShape shape) : forward(sets(shape)), backward(sets(shape)) {}

  std::array<Field<double>, coupling_sets> forward;   // a, coupling to the next node along the set's axis (-)
  std::array<Field<double>, coupling_sets> backward;  // b, coupling to the previous node (-)

 private:
  static std::array<Field<double>, coupling_sets> sets(FieldShape shape) {
    static_assert(coupling_sets == 5, "one field per coupling set");
    return {Field<double>(shape), Field<double>(shape), Field<double>(shape), Field<double>(shape),
            Field<double>(shape)};
  }
};

// Work storage of the transport sweeps: one LineWork per thread, the solute
// couplings of a step and the solute source of a sub-step, made once before
// the time loop (a step called without one makes its own), and the number of
// lines solved side by side (1, 4 or 8; it changes the speed, never a
// result).
class TransportWork {
 public:
  // `shape`: the extent of the state's fields (Field::shape); the lines
  // hold its longest line.
  explicit TransportWork(int thread_count = worker_thread_count(), int lane_count = preferred_lane_count(),
                         FieldShape shape = {});
  // Bytes the storage made with these arguments takes.
  static double bytes(int thread_count, FieldShape shape);
  int thread_count() const { return int(per_thread_.size()); }
  int lane_count() const { return lane_count_; }
  LineWork& thread(int t) { return per_thread_[std::size_t(t)]; }
  // Strength sigma of the linearised solute release at the waste-zone nodes
  // of the current sub-step (solute step).
  Field<float>& source_strength() { return *source_strength_; }
  // Couplings of the solute sweeps of the current step (solute step).
  SoluteCouplings& solute_couplings() { return *solute_couplings_; }

 private:
  std::vector<LineWork> per_thread_;
  int lane_count_;
  std::unique_ptr<Field<float>> source_strength_;
  std::unique_ptr<SoluteCouplings> solute_couplings_;
};

// One step of `advance` (advance_heat, advance_solute) with work storage made
// for that step alone, sized for the state's fields (tests, benchmarks).
void advance_with_own_work(ModelState& state, void (*advance)(ModelState&, TransportWork&));

// Row p of L side-by-side line systems:
//   lower X(p-1) + diag X(p) + upper X(p+1) = rhs.
template <int L>
struct LineRow {
  Doubles<L> lower;
  Doubles<L> diag;
  Doubles<L> upper;
  Doubles<L> rhs;
};

// A row that holds a given value, the same in every lane: X(p) + lower X(p-1) = value.
struct FixedRow {
  double lower;
  double value;
};

// Axis whose index differs between the lanes of a sweep along `Along`, and the
// axis of the outer loop over the lines.
template <Axis Along>
inline constexpr Axis across_axis = Along == Axis::x ? Axis::y : Axis::x;
template <Axis Along>
inline constexpr Axis outer_axis = Along == Axis::z ? Axis::y : Axis::z;

inline int node_count(const RunParameters& run, Axis a) {
  return a == Axis::x ? run.nx : a == Axis::y ? run.ny : run.nz;
}

// Stage field written by the sweep along a direction.
inline Field<float>& stage_of(ModelState& state, Axis a) {
  return a == Axis::x ? state.stage_x : a == Axis::y ? state.stage_y : state.stage_z;
}

// Throws std::logic_error unless the work storage and the grid's tables are
// laid out as the state's fields (the sweeps read them all with one layout)
// and the lines hold the longest line of the grid.
void require_layout_of_state(const ModelState& state, TransportWork& work);

namespace sweep_detail {

// The nodes of row p of the lines whose lane 0 sits at index `across` of the
// across axis and index `outer` of the outer axis.
template <Axis Along, int L>
BHS_LANE_INLINE LaneNodes<L, across_axis<Along>> row_nodes(int p, int across, int outer, NodeLayout layout) {
  if constexpr (Along == Axis::x) {
    return {p, across, outer, layout};
  } else if constexpr (Along == Axis::y) {
    return {across, p, outer, layout};
  } else {
    return {across, outer, p, layout};
  }
}

template <int L>
BHS_LANE_INLINE void set_fixed_row(LineSystems<L>& lines, int p, const FixedRow& row) {
  lines.upper[p] = broadcast<Doubles<L>>(0.0);
  lines.diag[p] = broadcast<Doubles<L>>(1.0);
  lines.lower[p] = broadcast<Doubles<L>>(row.lower);
  lines.rhs[p] = broadcast<Doubles<L>>(row.value);
}

// Assembles, solves and stores L lines.
template <Axis Along, int L, class Kernel>
BHS_LANE_INLINE void solve_lines(const Kernel& kernel, ModelState& state, LineSystems<L>& lines, int across,
                                 int outer) {
  const int n = node_count(state.run, Along);
  Field<float>& stage = stage_of(state, Along);
  const NodeLayout layout = NodeLayout::of(stage);
  const int k_of_line = Along == Axis::z ? 0 : outer;  // layer of a horizontal line
  const int first_row = Along == Axis::z ? 2 : 1;
  if (Along == Axis::z) set_fixed_row(lines, 1, kernel.template fixed_row<Along>(1));
  for (int p = first_row; p <= n - 1; ++p) {
    const LineRow<L> row = kernel.template row<Along>(row_nodes<Along, L>(p, across, outer, layout));
    lines.upper[p] = row.upper;
    lines.diag[p] = row.diag;
    lines.lower[p] = row.lower;
    lines.rhs[p] = row.rhs;
  }
  set_fixed_row(lines, n, kernel.template fixed_row<Along>(Along == Axis::z ? n : k_of_line));
  solve_tridiagonal(n, lines);
  for (int p = 1; p <= n; ++p) row_nodes<Along, L>(p, across, outer, layout).store(stage, lines.solution[p]);
}

// The lines first .. last across, at index `outer`: line 1 alone, then L at a
// time, four at a time while four are left (L = 8), the rest alone.
template <Axis Along, int L, class Kernel>
BHS_LANE_INLINE void solve_run(const Kernel& kernel, ModelState& state, LineWork& work, int outer, int first,
                               int last) {
  int across = first;
  if (across == 1 && across <= last) {
    solve_lines<Along, 1>(kernel, state, work.single, 1, outer);
    ++across;
  }
  for (; across + L - 1 <= last; across += L) solve_lines<Along, L>(kernel, state, work.lines<L>(), across, outer);
  if constexpr (L > 4) {
    for (; across + 3 <= last; across += 4) solve_lines<Along, 4>(kernel, state, work.four, across, outer);
  }
  for (; across <= last; ++across) solve_lines<Along, 1>(kernel, state, work.single, across, outer);
}

// First line of thread t's share of `line_count` lines, `per_row` to a row of
// lines across: the even share moved to the nearest start of a lane group
// (lines 2, 2 + L, ...) or row, so that the shares break no group of L lanes.
inline int lane_aligned_share_begin(int line_count, int per_row, int lanes, int threads, int t) {
  const int even = share_begin(line_count, threads, t);
  int row = even / per_row;
  int across = 1 + even % per_row;
  if (across > 1) {
    across = 2 + (across - 2 + lanes / 2) / lanes * lanes;
    if (across > per_row) {
      across = 1;
      ++row;
    }
  }
  return std::min(line_count, row * per_row + across - 1);
}

// solve_run compiled for each instruction set the sweeps use.
template <Axis Along, int L, class Kernel>
__attribute__((noinline)) void solve_run_baseline(const Kernel& kernel, ModelState& state, LineWork& work, int outer,
                                                  int first, int last) {
  solve_run<Along, L>(kernel, state, work, outer, first, last);
}

template <Axis Along, int L, class Kernel>
__attribute__((noinline, target("arch=x86-64-v3"))) void solve_run_avx2(const Kernel& kernel, ModelState& state,
                                                                        LineWork& work, int outer, int first,
                                                                        int last) {
  solve_run<Along, L>(kernel, state, work, outer, first, last);
}

template <Axis Along, int L, class Kernel>
__attribute__((noinline, target("arch=x86-64-v4"))) void solve_run_avx512(const Kernel& kernel, ModelState& state,
                                                                          LineWork& work, int outer, int first,
                                                                          int last) {
  solve_run<Along, L>(kernel, state, work, outer, first, last);
}

template <class Kernel>
using RunFunction = void (*)(const Kernel&, ModelState&, LineWork&, int, int, int);

template <Axis Along, int L, class Kernel>
RunFunction<Kernel> run_function_for(InstructionSet set) {
  switch (set) {
    case InstructionSet::avx512:
      return &solve_run_avx512<Along, L, Kernel>;
    case InstructionSet::avx2:
      return &solve_run_avx2<Along, L, Kernel>;
    default:
      return &solve_run_baseline<Along, L, Kernel>;
  }
}

template <Axis Along, class Kernel>
RunFunction<Kernel> run_function(int lanes) {
  const InstructionSet set = instruction_set();
  if (lanes == 8) return run_function_for<Along, 8, Kernel>(set);
  if (lanes == 4) return run_function_for<Along, 4, Kernel>(set);
  return run_function_for<Along, 1, Kernel>(set);
}

}  // namespace sweep_detail

// Solves every line of the sweep along `Along` with the rows of `kernel` and
// stores the solutions into the direction's stage field, the lines shared
// among the threads of `team`; the team waits at the end.
template <Axis Along, class Kernel>
void sweep_lines(const Kernel& kernel, ModelState& state, TransportWork& work, Team& team) {
  constexpr Axis across = across_axis<Along>;
  constexpr Axis outer = outer_axis<Along>;
  const int across_count = node_count(state.run, across) - 1;
  const int outer_first = outer == Axis::z ? 2 : 1;
  const int outer_count = outer == Axis::z ? state.run.nz - 2 : state.run.ny - 1;
  const int line_count = across_count * outer_count;
  if (across_count <= 0 || outer_count <= 0) return;
  const auto solve = sweep_detail::run_function<Along, Kernel>(work.lane_count());
  team.each([&](int thread, int threads) {
    const int used = std::min(threads, work.thread_count());
    if (thread >= used) return;
    LineWork& lines = work.thread(thread);
    const int lanes = work.lane_count();
    const int end = sweep_detail::lane_aligned_share_begin(line_count, across_count, lanes, used, thread + 1);
    for (int line = sweep_detail::lane_aligned_share_begin(line_count, across_count, lanes, used, thread);
         line < end;) {
      const int outer_index = outer_first + line / across_count;
      const int first = 1 + line % across_count;
      const int last = std::min(across_count, first + (end - line) - 1);
      solve(kernel, state, lines, outer_index, first, last);
      line += last - first + 1;
    }
  });
}

// The same sweep in a parallel region of its own.
template <Axis Along, class Kernel>
void sweep_lines(const Kernel& kernel, ModelState& state, TransportWork& work) {
  run_as_team([&](Team& team) { sweep_lines<Along>(kernel, state, work, team); });
}

}  // namespace bhs
