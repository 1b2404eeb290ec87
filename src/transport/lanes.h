// Lanes of the alternating-direction sweeps: L grid lines solved side by side,
// one line per lane of a vector of L doubles (L = 1: plain scalars, one line
// at a time).
//
// Every lane performs the element-wise IEEE operations of the one-line code in
// the same order (no contraction), so a line solved in a lane is bit for bit
// the line solved alone. The lines of one batch are neighbours across the
// sweep direction: lane l sits l nodes further along the `Across` axis than
// lane 0, every other index is the same for all lanes.
#pragma once

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "model/model_state.h"

#define BHS_LANE_INLINE inline __attribute__((always_inline))

namespace bhs {

// The three grid directions; z counts the layers upward.
enum class Axis { x, y, z };

template <int L>
struct LaneTypes {
  typedef double Doubles __attribute__((vector_size(8 * L)));
  typedef float Singles __attribute__((vector_size(4 * L)));
};
template <>
struct LaneTypes<1> {
  using Doubles = double;
  using Singles = float;
};
template <int L>
using Doubles = typename LaneTypes<L>::Doubles;
template <int L>
using Singles = typename LaneTypes<L>::Singles;

// Every lane holding the same value.
template <class Lane, class Value>
BHS_LANE_INLINE Lane broadcast(Value value) {
  if constexpr (sizeof(Lane) == sizeof(Value)) {
    return value;
  } else {
    Lane lanes;
    for (std::size_t l = 0; l < sizeof(Lane) / sizeof(Value); ++l) lanes[l] = value;
    return lanes;
  }
}

// Lane l of a value (the value itself for one lane).
template <int L, class Lane>
BHS_LANE_INLINE auto lane(const Lane& lanes, int l) {
  if constexpr (L == 1) {
    return lanes;
  } else {
    return lanes[l];
  }
}

// Lane-wise conversion between the single and double lane types.
template <class To, class From>
BHS_LANE_INLINE To convert(From v) {
  if constexpr (std::is_floating_point_v<From>) {
    return static_cast<To>(v);
  } else {
    return __builtin_convertvector(v, To);
  }
}
template <int L>
BHS_LANE_INLINE Doubles<L> widen(Singles<L> v) {
  return convert<Doubles<L>>(v);
}
template <int L>
BHS_LANE_INLINE Singles<L> narrow(Doubles<L> v) {
  return convert<Singles<L>>(v);
}

// |v|, the sign bit cleared.
template <int L>
BHS_LANE_INLINE Singles<L> magnitude(Singles<L> v) {
  if constexpr (L == 1) {
    return std::fabs(v);
  } else {
    typedef int Bits __attribute__((vector_size(4 * L)));
    return reinterpret_cast<Singles<L>>(reinterpret_cast<Bits>(v) & 0x7fffffff);
  }
}

// Upwind split of a velocity component: its positive part v/2 + |v/2| and its
// negative part v/2 - |v/2|, in single precision.
template <int L>
struct UpwindParts {
  Singles<L> positive;
  Singles<L> negative;
};

template <int L>
BHS_LANE_INLINE UpwindParts<L> upwind_split(Singles<L> velocity) {
  const Singles<L> half = velocity / 2.0f;
  const Singles<L> size = magnitude<L>(half);
  return {half + size, half - size};
}

// Distance in the storage of a field (or a horizontal table) between two nodes
// one step apart along an axis.
template <Axis A>
inline constexpr std::size_t axis_stride = A == Axis::x   ? 1
                                           : A == Axis::y ? std::size_t(max_nx)
                                                          : std::size_t(max_nx) * max_ny;

// The nodes of one row of L side-by-side lines: node (i, j, k) in lane 0 and
// the lanes following it along `Across` (x or y).
template <int L, Axis Across>
struct LaneNodes {
  int i, j, k;

  // Index of lane 0 along an axis.
  BHS_LANE_INLINE int index(Axis a) const { return a == Axis::x ? i : a == Axis::y ? j : k; }

  // Node of lane l.
  BHS_LANE_INLINE int i_of(int l) const { return Across == Axis::x ? i + l : i; }
  BHS_LANE_INLINE int j_of(int l) const { return Across == Axis::y ? j + l : j; }

  // Values of a field at the lanes' nodes moved s steps along axis a.
  BHS_LANE_INLINE Singles<L> at(const Field<float>& field, Axis a = Axis::x, int s = 0) const {
    const int di = a == Axis::x ? s : 0, dj = a == Axis::y ? s : 0, dk = a == Axis::z ? s : 0;
    return gather(&field.data[Field<float>::index(i + di, j + dj, k + dk)]);
  }

  // Values of a horizontal table at the lanes' columns.
  BHS_LANE_INLINE Singles<L> at(const Plane<float>& plane) const {
    return gather(&plane.data[Plane<float>::index(i, j)]);
  }

  // Coordinate of the lanes' nodes moved s steps along the horizontal axis a.
  BHS_LANE_INLINE Singles<L> coordinate(const Grid& grid, Axis a, int s) const {
    const float* axis = a == Axis::x ? grid.x.data.data() : grid.y.data.data();
    const int q = index(a) + s;
    if (a == Across) {
      Singles<L> values;
      if constexpr (L == 1) {
        values = axis[q];
      } else {
        for (int l = 0; l < L; ++l) values[l] = axis[q + l];
      }
      return values;
    }
    return broadcast<Singles<L>>(axis[q]);
  }

  // Stores the lanes of a value at the lanes' nodes of a field.
  BHS_LANE_INLINE void store(Field<float>& field, Singles<L> values) const {
    float* base = &field.data[Field<float>::index(i, j, k)];
    if constexpr (L == 1) {
      *base = values;
    } else {
      for (int l = 0; l < L; ++l) base[std::size_t(l) * axis_stride<Across>] = values[l];
    }
  }

 private:
  BHS_LANE_INLINE static Singles<L> gather(const float* base) {
    if constexpr (L == 1) {
      return *base;
    } else {
      Singles<L> values;
      for (int l = 0; l < L; ++l) values[l] = base[std::size_t(l) * axis_stride<Across>];
      return values;
    }
  }
};

}  // namespace bhs
