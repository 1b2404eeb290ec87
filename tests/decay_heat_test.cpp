// Decay heat of the waste: single nuclides and the two three-member chains,
// the set-up of the inventory and the tracked parent's mass fraction.
#include "transport/decay_heat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace bhs {
namespace {

class DecayHeatTest : public testing::Test {
 protected:
  void SetUp() override {
    state = std::make_unique<ModelState>();
    reset_model_state(*state);
    state->run.tracked_chain = 1;
    set_inventory(1.0f, 1.0f, 1.0f, 0.0f);
  }
  void set_inventory(float waste_density, float fraction_a, float fraction_b, float waste_age) {
    state->run.waste_density = waste_density;
    state->run.chain_fraction_a = fraction_a;
    state->run.chain_fraction_b = fraction_b;
    state->run.waste_age = waste_age;
    set_up_decay_heat(*state);
  }
  std::unique_ptr<ModelState> state;
};

TEST_F(DecayHeatTest, HeatProductionFollowsTheInventory) {
  struct Case {
    float chain_fraction;  // chain_fraction_a = chain_fraction_b
    float age;             // years
    float expected;        // W/m^3
    float tolerance;
  };
  const Case cases[] = {
      // Single nuclides only: 0.003 * 435 + 0.0001 * 1070.
      {0.0f, 0.0f, 1.412f, 1.0e-5f},
      {0.0f, 100.0f, 0.1408f, 1.0e-4f},
      // With both chains: 1.412 + 0.9 * 114.7 + 0.1 * 2842 at age 0.
      {1.0f, 0.0f, 388.842f, 1.0e-3f},
      {1.0f, 10.0f, 296.727f, 1.0e-3f},
      {1.0f, 100.0f, 94.952f, 1.0e-3f},
      {1.0f, 1000.0f, 21.468f, 1.0e-3f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "chains " << c.chain_fraction << " age " << c.age);
    set_inventory(1.0f, c.chain_fraction, c.chain_fraction, 0.0f);
    EXPECT_NEAR(decay_heat(*state, c.age), c.expected, c.tolerance);
  }
}

// Bit patterns of the heat production with both chains: decay constants from a
// single-precision quotient, member masses in double, every partial sum of the
// heat rounded to single precision. A change of any of these moves the values.
TEST_F(DecayHeatTest, RoundingOfTheSumsIsPinned) {
  EXPECT_EQ(decay_heat(*state, 0.0f), 0x1.84d78ep+8f);
  EXPECT_EQ(decay_heat(*state, 10.0f), 0x1.28ba2ep+8f);
  EXPECT_EQ(decay_heat(*state, 1000.0f), 0x1.577c1cp+4f);
  EXPECT_EQ(decay_heat(*state, 5000.0f), 0x1.d6893ap-2f);
}

TEST_F(DecayHeatTest, WasteAgeShiftsTheWholeCurve) {
  for (float t : {0.0f, 1.0f, 7.5f, 120.0f, 3000.0f}) {
    SCOPED_TRACE(t);
    set_inventory(1.0f, 1.0f, 1.0f, 0.0f);
    const float unshifted = decay_heat(*state, t + 50.0f);
    set_inventory(1.0f, 1.0f, 1.0f, 50.0f);
    EXPECT_EQ(decay_heat(*state, t), unshifted);
  }
}

TEST_F(DecayHeatTest, SingleNuclidesVanishExactlyAfterAboutFiveThousandYears) {
  set_inventory(1.0f, 0.0f, 0.0f, 0.0f);
  EXPECT_GT(decay_heat(*state, 1000.0f), 0.0f);
  EXPECT_EQ(decay_heat(*state, 5000.0f), 0.0f);
  EXPECT_EQ(decay_heat(*state, 20000.0f), 0.0f);
  // The chains still produce heat then.
  set_inventory(1.0f, 1.0f, 1.0f, 0.0f);
  EXPECT_GT(decay_heat(*state, 5000.0f), 0.1f);
}

TEST_F(DecayHeatTest, ParentFractionOfTheTrackedChain) {
  struct Case {
    int chain;
    float share;
  };
  // Chain 3 is unknown: its share, and so the release, is 0.
  for (const Case c : {Case{1, 0.9f}, Case{2, 0.1f}, Case{3, 0.0f}}) {
    SCOPED_TRACE(c.chain);
    state->run.tracked_chain = c.chain;
    set_inventory(1500.0f, 0.5f, 0.4f, 20.0f);
    // F(chain) * b * a: the waste density does not enter.
    EXPECT_EQ(state->decay.parent_fraction, c.share * (0.4f * 0.5f));
  }
}

TEST_F(DecayHeatTest, InventoryIsFixedAtSetUp) {
  const float first = decay_heat(*state, 10.0f);
  state->run.waste_density = 2.0f;
  EXPECT_EQ(decay_heat(*state, 10.0f), first);
  set_up_decay_heat(*state);
  EXPECT_NEAR(decay_heat(*state, 10.0f), 2.0f * first, 1.0e-4f * first);
}

TEST_F(DecayHeatTest, AdvanceStoresTheHeatProductionAtTheClockTime) {
  state->clock.time = 10.0f;
  advance_decay_heat(*state);
  EXPECT_EQ(state->clock.heat_production, 0x1.28ba2ep+8f);
}

// While the last member has hardly decayed, the chain conserves atoms: the
// parent's atoms reappear in the daughters, m1/A1 + m2/A2 + m3/A3 = p0/A1.
TEST_F(DecayHeatTest, ChainsConserveAtomsWhileTheLastMemberLives) {
  set_inventory(1000.0f, 1.0f, 1.0f, 0.0f);
  struct Case {
    int chain;
    float age;  // years
    double mass_numbers[3];
    double tolerance;  // relative, allowing for the last member's decay
  };
  const Case cases[] = {
      {1, 100.0f, {241.0, 237.0, 233.0}, 1.0e-6},
      {1, 2000.0f, {241.0, 237.0, 233.0}, 1.0e-5},
      {2, 100.0f, {244.0, 240.0, 236.0}, 1.0e-6},
      {2, 20000.0f, {244.0, 240.0, 236.0}, 1.0e-3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "chain " << c.chain << " age " << c.age);
    decay_heat(*state, c.age);
    const auto& m = state->decay.member_mass;
    const double parent_atoms = double(state->decay.p0[c.chain]) / c.mass_numbers[0];
    const double atoms =
        m[1][c.chain] / c.mass_numbers[0] + m[2][c.chain] / c.mass_numbers[1] + m[3][c.chain] / c.mass_numbers[2];
    EXPECT_NEAR(atoms / parent_atoms, 1.0, c.tolerance);
    // The daughters have actually grown in.
    EXPECT_GT(m[2][c.chain], 0.0);
    EXPECT_GT(m[3][c.chain], 0.0);
  }
  // Chain 2 after ten half-lives of its parent: almost all of it is member 2.
  decay_heat(*state, 181.0f);
  EXPECT_NEAR(state->decay.member_mass[1][2] / double(state->decay.p0[2]), std::exp2(-10.0), 1.0e-5);
}

}  // namespace
}  // namespace bhs
