// Lanes: L independent problems (grid lines, layers) computed side by side,
// one per lane of a vector of L values; L = 1 is plain scalars, one problem at
// a time. The flow's layer solver and the transport sweeps share these types
// and helpers, so a kernel written once as a template on L serves every lane
// count.
//
// Every lane performs the element-wise IEEE operations of the one-lane code in
// the same order (no contraction), so a problem solved in a lane is bit for
// bit the problem solved alone.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <type_traits>

#define BHS_LANE_INLINE inline __attribute__((always_inline))

namespace bhs {

// Vector types of L lanes: doubles, singles, and the bit masks of the same
// width that comparisons of each give.
template <int L>
struct LaneTypes {
  typedef double Doubles __attribute__((vector_size(8 * L)));
  typedef float Singles __attribute__((vector_size(4 * L)));
  typedef long long DoubleMask __attribute__((vector_size(8 * L)));
  typedef int SingleMask __attribute__((vector_size(4 * L)));
};
template <>
struct LaneTypes<1> {
  using Doubles = double;
  using Singles = float;
  using DoubleMask = long long;
  using SingleMask = int;
};
template <int L>
using Doubles = typename LaneTypes<L>::Doubles;
template <int L>
using Singles = typename LaneTypes<L>::Singles;
template <int L>
using DoubleMask = typename LaneTypes<L>::DoubleMask;
template <int L>
using SingleMask = typename LaneTypes<L>::SingleMask;

// Every lane holding the same value.
template <class Lanes, class Value>
BHS_LANE_INLINE Lanes broadcast(Value value) {
  if constexpr (std::is_arithmetic_v<Lanes>) {
    return static_cast<Lanes>(value);
  } else {
    Lanes lanes;
    for (std::size_t l = 0; l < sizeof(Lanes) / sizeof(lanes[0]); ++l) lanes[l] = value;
    return lanes;
  }
}

// Lane l of a value (the value itself for one lane), to read or to assign.
template <class Lanes>
BHS_LANE_INLINE auto& lane(Lanes& lanes, int l) {
  if constexpr (std::is_arithmetic_v<std::remove_const_t<Lanes>>) {
    return lanes;
  } else {
    using Element = std::remove_reference_t<decltype(lanes[0])>;
    using Entry = std::conditional_t<std::is_const_v<Lanes>, const Element, Element>;
    return reinterpret_cast<Entry*>(&lanes)[l];
  }
}

// Lane-wise conversion between lane types of the same count (values, or the
// outcome of a comparison into a mask).
template <class To, class From>
BHS_LANE_INLINE To convert(From v) {
  if constexpr (std::is_arithmetic_v<From>) {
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

// The bits of each lane of a double as an integer lane.
template <int L>
BHS_LANE_INLINE DoubleMask<L> bits_of(Doubles<L> v) {
  return std::bit_cast<DoubleMask<L>>(v);
}

// |v|, the sign bit cleared.
template <int L>
BHS_LANE_INLINE Singles<L> magnitude(Singles<L> v) {
  if constexpr (L == 1) {
    return std::fabs(v);
  } else {
    return std::bit_cast<Singles<L>>(std::bit_cast<SingleMask<L>>(v) & 0x7fffffff);
  }
}
template <int L>
BHS_LANE_INLINE Doubles<L> magnitude(Doubles<L> v) {
  if constexpr (L == 1) {
    return std::fabs(v);
  } else {
    return std::bit_cast<Doubles<L>>(bits_of<L>(v) & 0x7fffffffffffffffLL);
  }
}

}  // namespace bhs
