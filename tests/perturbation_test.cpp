// Random rounding of stored values: one value of every kind goes to itself or
// to a neighbouring float (never further, never to an infinity or a NaN), the
// same seed gives the same bits, the three outcomes come with their
// probabilities, and the command-line text of a perturbation is read strictly.
#include "model/perturbation.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "model/model_state.h"

namespace bhs {
namespace {

constexpr float largest = std::numeric_limits<float>::max();
constexpr float smallest_subnormal = std::numeric_limits<float>::denorm_min();
constexpr float infinity = std::numeric_limits<float>::infinity();

bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

TEST(RandomRounding, EveryKindOfValueStaysOrMovesToANeighbour) {
  struct Case {
    const char* label;
    float x;
    float up;    // the result when the bits say "move towards +inf"
    float down;  // ... "towards -inf"
  };
  const Case cases[] = {
      {"one", 1.0f, std::nextafter(1.0f, 2.0f), std::nextafter(1.0f, 0.0f)},
      {"negative", -52.5f, std::nextafter(-52.5f, 0.0f), std::nextafter(-52.5f, -100.0f)},
      {"smallest normal", std::numeric_limits<float>::min(), std::nextafter(std::numeric_limits<float>::min(), 1.0f),
       std::nextafter(std::numeric_limits<float>::min(), 0.0f)},
      {"smallest subnormal", smallest_subnormal, 2 * smallest_subnormal, 0.0f},
      {"negative subnormal", -3 * smallest_subnormal, -2 * smallest_subnormal, -4 * smallest_subnormal},
      // Exact zeros stay exact, with their sign.
      {"+0", 0.0f, 0.0f, 0.0f},
      {"-0", -0.0f, -0.0f, -0.0f},
      // The largest floats are not rounded outwards to an infinity.
      {"largest", largest, largest, std::nextafter(largest, 0.0f)},
      {"most negative", -largest, std::nextafter(-largest, 0.0f), -largest},
      // Infinities and NaNs stay as they are (the run stops on them anyway).
      {"+inf", infinity, infinity, infinity},
      {"-inf", -infinity, -infinity, -infinity},
      {"NaN", std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(),
       std::numeric_limits<float>::quiet_NaN()},
  };
  for (const Case& c : cases) {
    // Bit 0 clear: the value stays; set: bit 1 says up (set) or down (clear).
    EXPECT_TRUE(same_bits(randomly_rounded(c.x, 0b00), c.x)) << c.label;
    EXPECT_TRUE(same_bits(randomly_rounded(c.x, 0b10), c.x)) << c.label;
    EXPECT_TRUE(same_bits(randomly_rounded(c.x, 0b11), c.up)) << c.label;
    EXPECT_TRUE(same_bits(randomly_rounded(c.x, 0b01), c.down)) << c.label;
    // Whatever the hash gives, for any seed: x or one of the two.
    for (std::uint64_t node = 0; node < 64; ++node) {
      const float y = randomly_rounded(c.x, perturbation_bits(12345, 3, PerturbedField::temperature, node));
      EXPECT_TRUE(same_bits(y, c.x) || same_bits(y, c.up) || same_bits(y, c.down)) << c.label << " node " << node;
    }
  }
}

TEST(RandomRounding, SameSeedSameBitsAndOutcomesInTheirProportions) {
  EXPECT_EQ(perturbation_bits(7, 1, PerturbedField::pressure, 99),
            perturbation_bits(7, 1, PerturbedField::pressure, 99));
  // Each of seed, step, field and node changes the bits.
  const std::uint64_t base = perturbation_bits(7, 1, PerturbedField::pressure, 99);
  EXPECT_NE(base, perturbation_bits(8, 1, PerturbedField::pressure, 99));
  EXPECT_NE(base, perturbation_bits(7, 2, PerturbedField::pressure, 99));
  EXPECT_NE(base, perturbation_bits(7, 1, PerturbedField::temperature, 99));
  EXPECT_NE(base, perturbation_bits(7, 1, PerturbedField::pressure, 100));

  // Over many nodes: half stay, a quarter go up, a quarter down (within
  // five standard deviations of a fair choice).
  constexpr int count = 100000;
  int stay = 0, up = 0;
  for (int node = 0; node < count; ++node) {
    const float y = randomly_rounded(1.0f, perturbation_bits(2024, 17, PerturbedField::concentration, node));
    if (y == 1.0f) ++stay;
    if (y > 1.0f) ++up;
  }
  EXPECT_NEAR(stay, count / 2, 5 * std::sqrt(count * 0.25));
  EXPECT_NEAR(up, count / 4, 5 * std::sqrt(count * 0.1875));
}

TEST(RandomRounding, FieldIsRoundedOnItsActiveBlockOnly) {
  static Field<float> values;  // static: a field is 1.6 MB
  values.fill(10.0f);
  RunParameters run{};
  run.nx = 3;
  run.ny = 4;
  run.nz = 2;
  perturb_field(values, run, Perturbation{5, perturb_all}, 1, PerturbedField::temperature);
  int moved = 0;
  for (int k = 1; k <= 3; ++k)
    for (int j = 1; j <= 5; ++j)
      for (int i = 1; i <= 4; ++i) {
        const bool active = i <= run.nx && j <= run.ny && k <= run.nz;
        const float x = values(i, j, k);
        EXPECT_TRUE(x == 10.0f || (active && std::abs(x - 10.0f) <= std::nextafter(10.0f, 20.0f) - 10.0f))
            << i << " " << j << " " << k;
        if (x != 10.0f) ++moved;
      }
  EXPECT_GT(moved, 0);
}

TEST(RandomRounding, CommandLineTextIsReadStrictly) {
  struct Case {
    const char* text;
    bool valid;
    std::uint64_t seed;
    std::uint32_t scopes;
  };
  const Case cases[] = {
      {"7", true, 7, perturb_all},
      {"0,heat", true, 0, perturb_heat},
      {"18446744073709551615,flow", true, 18446744073709551615ull, perturb_flow},
      {"12,solute", true, 12, perturb_solute},
      {"3,all", true, 3, perturb_all},
      {"", false, 0, 0},
      {"-1", false, 0, 0},
      {"+1", false, 0, 0},
      {" 1", false, 0, 0},
      {"1x", false, 0, 0},
      {"1,", false, 0, 0},
      {"1,Heat", false, 0, 0},
      {"1,heat,flow", false, 0, 0},
      {"18446744073709551616", false, 0, 0},
  };
  for (const Case& c : cases) {
    Perturbation p{};
    EXPECT_EQ(read_perturbation(c.text, p), c.valid) << c.text;
    if (!c.valid) continue;
    EXPECT_EQ(p.seed, c.seed) << c.text;
    EXPECT_EQ(p.scopes, c.scopes) << c.text;
    EXPECT_EQ(describe_perturbation(p).rfind("seed " + std::to_string(c.seed) + ", scope ", 0), 0u) << c.text;
  }
}

}  // namespace
}  // namespace bhs
