// Detection of the x86-64 psABI level from cpuid and xgetbv (see the header).
#include "model/instruction_set.h"

#include <cpuid.h>

namespace bhs {

namespace {

constexpr bool bit(unsigned word, int n) { return ((word >> n) & 1u) != 0; }

InstructionSet detect_instruction_set() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  const unsigned max_leaf = unsigned(__get_cpuid_max(0, nullptr));
  if (max_leaf < 1) return InstructionSet::baseline;
  __cpuid(1, a, b, c, d);
  const unsigned leaf1_c = c, leaf1_d = d;

  // Register state the operating system saves: SSE and AVX (XCR0 bits 1, 2),
  // AVX-512 opmask and upper ZMM registers (bits 5, 6, 7).
  bool avx_usable = false, avx512_usable = false;
  if (bit(leaf1_c, 27)) {
    unsigned xcr_low = 0, xcr_high = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr_low), "=d"(xcr_high) : "c"(0));
    avx_usable = (xcr_low & 0x6u) == 0x6u;
    avx512_usable = avx_usable && (xcr_low & 0xe0u) == 0xe0u;
  }

  unsigned leaf7_b = 0;
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    leaf7_b = b;
  }
  unsigned ext_c = 0;
  if (unsigned(__get_cpuid_max(0x80000000u, nullptr)) >= 0x80000001u) {
    __cpuid(0x80000001u, a, b, c, d);
    ext_c = c;
  }

  // v1: CMOV, CX8, FXSR, MMX, SSE, SSE2.
  const bool v1 = bit(leaf1_d, 15) && bit(leaf1_d, 8) && bit(leaf1_d, 24) && bit(leaf1_d, 23) && bit(leaf1_d, 25) &&
                  bit(leaf1_d, 26);
  // v2: CMPXCHG16B, LAHF/SAHF, POPCNT, SSE3, SSSE3, SSE4.1, SSE4.2.
  const bool v2 = v1 && bit(leaf1_c, 13) && bit(ext_c, 0) && bit(leaf1_c, 23) && bit(leaf1_c, 0) && bit(leaf1_c, 9) &&
                  bit(leaf1_c, 19) && bit(leaf1_c, 20);
  // v3: AVX, AVX2, BMI1, BMI2, F16C, FMA, LZCNT, MOVBE, with AVX state enabled.
  const bool v3 = v2 && avx_usable && bit(leaf1_c, 28) && bit(leaf7_b, 5) && bit(leaf7_b, 3) && bit(leaf7_b, 8) &&
                  bit(leaf1_c, 29) && bit(leaf1_c, 12) && bit(ext_c, 5) && bit(leaf1_c, 22);
  // v4: AVX-512 F, BW, CD, DQ, VL, with the AVX-512 state enabled.
  const bool v4 = v3 && avx512_usable && bit(leaf7_b, 16) && bit(leaf7_b, 30) && bit(leaf7_b, 28) && bit(leaf7_b, 17) &&
                  bit(leaf7_b, 31);
  return v4 ? InstructionSet::avx512 : v3 ? InstructionSet::avx2 : InstructionSet::baseline;
}

}  // namespace

InstructionSet instruction_set() {
  static const InstructionSet set = detect_instruction_set();
  return set;
}

}  // namespace bhs
