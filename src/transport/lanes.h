// Lanes of the alternating-direction sweeps (model/lanes.h): L grid lines
// solved side by side, one line per lane (L = 1: plain scalars, one line at a
// time). The lines of one batch are neighbours across the
// sweep direction: lane l sits l nodes further along the `Across` axis than
// lane 0, every other index is the same for all lanes.
#pragma once

#include <cstddef>
#include <cstring>

#include "model/lanes.h"
#include "model/model_state.h"

namespace bhs {

// The three grid directions; z counts the layers upward.
enum class Axis { x, y, z };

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

// Distances in the storage between nodes one row and one layer apart, the
// same in every field and horizontal table a sweep reads and writes (all of
// them made with the state's field shape).
struct NodeLayout {
  std::size_t row;    // nodes a row holds
  std::size_t layer;  // nodes a layer holds
  template <class T>
  static NodeLayout of(const Field<T>& field) {
    return {field.row_stride(), field.layer_size()};
  }
};

// The nodes of one row of L side-by-side lines: node (i, j, k) in lane 0 and
// the lanes following it along `Across` (x or y), in fields of `layout`.
template <int L, Axis Across>
struct LaneNodes {
  int i, j, k;
  NodeLayout layout;

  // Index of lane 0 along an axis.
  BHS_LANE_INLINE int index(Axis a) const { return a == Axis::x ? i : a == Axis::y ? j : k; }

  // Node of lane l.
  BHS_LANE_INLINE int i_of(int l) const { return Across == Axis::x ? i + l : i; }
  BHS_LANE_INLINE int j_of(int l) const { return Across == Axis::y ? j + l : j; }

  // Values of a field at the lanes' nodes moved s steps along axis a.
  BHS_LANE_INLINE Singles<L> at(const Field<float>& field, Axis a = Axis::x, int s = 0) const {
    return gather<Singles<L>>(&field.data[node() + step(a, s)], across_stride());
  }

  // Values of a double-precision field at the lanes' nodes.
  BHS_LANE_INLINE Doubles<L> at(const Field<double>& field) const {
    return gather<Doubles<L>>(&field.data[node()], across_stride());
  }

  // Values of a horizontal table at the lanes' columns.
  BHS_LANE_INLINE Singles<L> at(const Plane<float>& plane) const {
    return gather<Singles<L>>(&plane.data[std::size_t(i - 1) + layout.row * std::size_t(j - 1)], across_stride());
  }

  // Coordinate of the lanes' nodes moved s steps along the horizontal axis a.
  BHS_LANE_INLINE Singles<L> coordinate(const Grid& grid, Axis a, int s) const {
    const float* axis = a == Axis::x ? grid.x.data.data() : grid.y.data.data();
    const int q = index(a) + s;
    if (a == Across) return gather<Singles<L>>(axis + q, 1);
    return broadcast<Singles<L>>(axis[q]);
  }

  // Stores the lanes of a value at the lanes' nodes of a field.
  BHS_LANE_INLINE void store(Field<float>& field, Singles<L> values) const {
    scatter(&field.data[node()], values, across_stride());
  }
  BHS_LANE_INLINE void store(Field<double>& field, Doubles<L> values) const {
    scatter(&field.data[node()], values, across_stride());
  }

 private:
  // Place of node (i, j, k) in the storage, and the distance of s steps along axis a.
  BHS_LANE_INLINE std::size_t node() const {
    return std::size_t(i - 1) + layout.row * std::size_t(j - 1) + layout.layer * std::size_t(k - 1);
  }
  BHS_LANE_INLINE std::size_t step(Axis a, int s) const {
    const std::size_t steps = std::size_t(std::ptrdiff_t(s));
    return a == Axis::x ? steps : a == Axis::y ? steps * layout.row : steps * layout.layer;
  }

  // Distance in the storage between two neighbouring lanes: 1 across x, a row across y.
  BHS_LANE_INLINE std::size_t across_stride() const {
    if constexpr (Across == Axis::x) {
      return 1;
    } else {
      return layout.row;
    }
  }

  // Lane l from base[l stride]; lanes next to each other in memory are
  // loaded as one vector.
  template <class Lanes, class Value>
  BHS_LANE_INLINE static Lanes gather(const Value* base, std::size_t stride) {
    Lanes values;
    if constexpr (Across != Axis::x) {
      if (stride != 1) {
        for (int l = 0; l < L; ++l) lane(values, l) = base[std::size_t(l) * stride];
        return values;
      }
    }
    std::memcpy(&values, base, sizeof values);
    return values;
  }

  template <class Lanes, class Value>
  BHS_LANE_INLINE static void scatter(Value* base, Lanes values, std::size_t stride) {
    if constexpr (Across == Axis::x) {
      std::memcpy(base, &values, sizeof values);
    } else {
      for (int l = 0; l < L; ++l) base[std::size_t(l) * stride] = lane(values, l);
    }
  }
};

}  // namespace bhs
