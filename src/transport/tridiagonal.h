// Line solver of the alternating-direction sweeps of the heat and solute
// steps, for L lines side by side (one per lane; L = 1 one line). Each system
// of n unknowns,
//
//   lower(p) x(p-1) + diag(p) x(p) + upper(p) x(p+1) = rhs(p),   p = 1 .. n,
//
// is solved by elimination from the last row towards the first and
// substitution forward from the first unknown. The recurrence runs in double
// precision; each unknown is rounded to single precision as it is stored, and
// the stored value is the one the next unknown is built from, so the sweeps see
// exactly the single-precision line they write into their stage fields.
//
// No pivoting: the sweeps build diagonally dominant rows (diagonal at least 1,
// off-diagonals not positive) or fixed-value rows (0, 1, 0, v).
//
// Reads: upper, diag, lower, rhs (entries 1..n). Writes: solution (1..n),
// ratio, offset.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "transport/lanes.h"

namespace bhs {

// Longest line of a sweep of the default capacity: the largest node count of
// the three directions.
inline constexpr int max_line_nodes = max_nx > max_ny ? (max_nx > max_nz ? max_nx : max_nz)
                                                      : (max_ny > max_nz ? max_ny : max_nz);

// Storage of lane vectors on 64-byte boundaries, the alignment of the widest
// vectors, whatever the instruction set the allocating code is compiled for.
template <class T>
struct LaneAllocator {
  using value_type = T;
  static constexpr std::align_val_t alignment{64};
  LaneAllocator() = default;
  template <class U>
  LaneAllocator(const LaneAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), alignment)); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, alignment); }
  template <class U>
  bool operator==(const LaneAllocator<U>&) const noexcept {
    return true;
  }
};

// L tridiagonal line systems side by side, entry p of lane l holding row p of
// line l (entry 0 unused), and the elimination work vectors of their solver,
// made for lines of up to `line_nodes` nodes (the longest line of the fields'
// shape, FieldShape::longest_line).
template <int L>
struct LineSystems {
  // Entries 0 .. line_nodes of one vector, on a 64-byte boundary.
  template <class Lanes>
  using Column = std::vector<Lanes, LaneAllocator<Lanes>>;

  explicit LineSystems(int line_nodes = max_line_nodes)
      : upper(entries(line_nodes)),
        diag(entries(line_nodes)),
        lower(entries(line_nodes)),
        rhs(entries(line_nodes)),
        ratio(entries(line_nodes)),
        offset(entries(line_nodes)),
        solution(entries(line_nodes)) {}

  Column<Doubles<L>> upper;     // coefficient of x(p+1)
  Column<Doubles<L>> diag;      // coefficient of x(p)
  Column<Doubles<L>> lower;     // coefficient of x(p-1)
  Column<Doubles<L>> rhs;       // right-hand side
  Column<Doubles<L>> ratio;     // P(p) of x(p) = P(p) x(p-1) + Q(p)
  Column<Doubles<L>> offset;    // Q(p)
  Column<Singles<L>> solution;  // x(p), rounded to single precision
  int line_nodes() const { return static_cast<int>(upper.size()) - 1; }
  // Bytes of the systems for lines of up to line_nodes nodes.
  static double bytes(int line_nodes) {
    return double(entries(line_nodes)) * (6.0 * sizeof(Doubles<L>) + sizeof(Singles<L>));
  }

 private:
  static std::size_t entries(int line_nodes) { return std::size_t(line_nodes) + 1; }
};

// One line system.
using LineSystem = LineSystems<1>;

template <int L>
BHS_LANE_INLINE void solve_tridiagonal(int n, LineSystems<L>& line) {
  const Doubles<L>* const upper = line.upper.data();
  const Doubles<L>* const diag = line.diag.data();
  const Doubles<L>* const lower = line.lower.data();
  const Doubles<L>* const rhs = line.rhs.data();
  Doubles<L>* const ratio = line.ratio.data();
  Doubles<L>* const offset = line.offset.data();
  Singles<L>* const solution = line.solution.data();

  // A single unknown has no neighbours: the elimination below would read
  // P(2), Q(2) left over from an earlier line, so it is solved directly.
  if (n == 1) {
    solution[1] = narrow<L>(rhs[1] / diag[1]);
    return;
  }

  // Last row: x(n) = -lower(n)/diag(n) x(n-1) + rhs(n)/diag(n).
  ratio[n] = -lower[n] / diag[n];
  offset[n] = rhs[n] / diag[n];

  // Row p with x(p+1) = P(p+1) x(p) + Q(p+1) substituted:
  //   (upper(p) P(p+1) + diag(p)) x(p) = rhs(p) - upper(p) Q(p+1) - lower(p) x(p-1).
  for (int p = n - 1; p >= 2; --p) {
    const Doubles<L> pivot = upper[p] * ratio[p + 1] + diag[p];
    ratio[p] = -lower[p] / pivot;
    offset[p] = (rhs[p] - upper[p] * offset[p + 1]) / pivot;
  }

  // First row has no x(0): it gives x(1) directly.
  solution[1] = narrow<L>((rhs[1] - upper[1] * offset[2]) / (upper[1] * ratio[2] + diag[1]));

  // Forward substitution from the stored, rounded predecessor.
  for (int p = 2; p <= n; ++p) solution[p] = narrow<L>(ratio[p] * widen<L>(solution[p - 1]) + offset[p]);
}

}  // namespace bhs
