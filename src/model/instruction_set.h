// The widest vector instruction set the processor and the operating system
// offer, read once from the processor's identification (cpuid) and the
// enabled register state (xgetbv). The levels are the x86-64 psABI levels
// v3 (AVX2 and its companions) and v4 (AVX-512 F, BW, CD, DQ, VL), decided
// feature by feature so that every compiler picks the same code for the same
// machine. The sweeps and the layer solver dispatch on it.
#pragma once

#include <utility>

namespace bhs {

enum class InstructionSet { baseline, avx2, avx512 };

// The level of the machine the run is on; computed at the first call.
InstructionSet instruction_set();

// `Body` (an always-inlined function) compiled once for each level and called
// in the version for the level of this machine.
template <auto Body, class... Args>
__attribute__((noinline)) void call_on_baseline(Args&&... args) {
  Body(std::forward<Args>(args)...);
}
template <auto Body, class... Args>
__attribute__((noinline, target("arch=x86-64-v3"))) void call_on_avx2(Args&&... args) {
  Body(std::forward<Args>(args)...);
}
template <auto Body, class... Args>
__attribute__((noinline, target("arch=x86-64-v4"))) void call_on_avx512(Args&&... args) {
  Body(std::forward<Args>(args)...);
}
template <auto Body, class... Args>
void call_for_instruction_set(Args&&... args) {
  switch (instruction_set()) {
    case InstructionSet::avx512:
      return call_on_avx512<Body>(std::forward<Args>(args)...);
    case InstructionSet::avx2:
      return call_on_avx2<Body>(std::forward<Args>(args)...);
    default:
      return call_on_baseline<Body>(std::forward<Args>(args)...);
  }
}

}  // namespace bhs
