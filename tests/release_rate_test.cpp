// Release rate of the tracked nuclide: where it is switched off, its
// Arrhenius temperature factor and its t^0.43 growth over an interval.
#include "transport/release_rate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace bhs {
namespace {

// Wells 1..4 release in layers 3 and 4; well 4 has a flag of exactly the threshold.
class ReleaseRateTest : public testing::Test {
 protected:
  void SetUp() override {
    state = std::make_unique<ModelState>();
    reset_model_state(*state);
    state->run.nz = 6;
    for (int w = 1; w <= 4; ++w) {
      for (int k = 3; k <= 4; ++k) state->column.zone_source_flag[w](k) = w == 4 ? 1e-5f : 392.5f;
    }
    state->column.release_scale = 0.1117f;
    state->decay.parent_fraction = 0.09f;
  }
  // The release over [t1, t2] from zero: tau^0.43 A 2.47e-6 parent_fraction release_scale / rho.
  double closed_form(double t1, double t2, double T, double rho) const {
    const double A = std::exp(-7765.0 * (1.0 / (T + 273.0) - 0.00275));
    const double G = (std::pow(t2 * 3.15e7, 0.43) - std::pow(t1 * 3.15e7, 0.43)) * A * 2.47e-6;
    return double(state->decay.parent_fraction) * double(state->column.release_scale) * G / rho;
  }
  std::unique_ptr<ModelState> state;
};

TEST_F(ReleaseRateTest, NoReleaseWhereTheSourceIsOff) {
  struct Case {
    const char* what;
    int well;
    float t1, t2;
    int layer;
  };
  const Case cases[] = {
      {"no well at the node", 0, 1.0f, 1.05f, 3},
      {"layer below the waste zone", 2, 1.0f, 1.05f, 2},
      {"layer above the waste zone", 2, 1.0f, 1.05f, 5},
      {"flag exactly at the threshold", 4, 1.0f, 1.05f, 3},
      {"empty interval", 1, 7.0f, 7.0f, 4},
      {"empty interval at the start", 1, 0.0f, 0.0f, 4},
      {"well number out of range", 5, 1.0f, 1.05f, 3},
      {"negative well number", -1, 1.0f, 1.05f, 3},
      {"layer index below the block", 1, 1.0f, 1.05f, 0},
      {"layer index beyond the layer capacity", 1, 1.0f, 1.05f, max_nz + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(release_rate(*state, c.well, c.t1, c.t2, 80.0f, 990.0f, c.layer), 0.0f);
  }
  // The same arguments inside the zone do release.
  EXPECT_GT(release_rate(*state, 2, 1.0f, 1.05f, 80.0f, 990.0f, 3), 0.0f);
  // Just above the threshold releases too.
  state->column.zone_source_flag[4](3) = std::nextafter(1e-5f, 1.0f);
  EXPECT_GT(release_rate(*state, 4, 1.0f, 1.05f, 80.0f, 990.0f, 3), 0.0f);
}

TEST_F(ReleaseRateTest, FromTimeZeroTheReleaseIsTheClosedForm) {
  const float T_reference = 1.0f / 0.00275f - 273.0f;  // about 90.6 deg C
  struct Case {
    float t2, T, rho;
  };
  const Case cases[] = {{0.05f, 20.0f, 998.0f}, {1.0f, T_reference, 965.0f}, {250.0f, 150.0f, 917.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t2 << " years, " << c.T << " C");
    const double expected = closed_form(0.0, c.t2, c.T, c.rho);
    EXPECT_NEAR(release_rate(*state, 1, 0.0f, c.t2, c.T, c.rho, 3), expected, 2.0e-5 * expected);
  }
}

TEST_F(ReleaseRateTest, ArrheniusFactorIsOneNearNinetyDegrees) {
  // Ratio of the rate at T to the rate at the reference temperature.
  const float T_reference = 1.0f / 0.00275f - 273.0f;
  EXPECT_NEAR(T_reference, 90.64f, 0.01f);
  const float at_reference = release_rate(*state, 3, 10.0f, 10.05f, T_reference, 980.0f, 4);
  EXPECT_NEAR(at_reference / closed_form(10.0, 10.05, 1.0 / 0.00275 - 273.0, 980.0), 1.0, 1.0e-4);
  struct Case {
    float T, factor, tolerance;
  };
  for (const Case c : {Case{20.0f, 0.0058f, 0.0001f}, Case{150.0f, 20.0f, 0.2f}, Case{T_reference, 1.0f, 1.0e-5f}}) {
    SCOPED_TRACE(c.T);
    EXPECT_NEAR(release_rate(*state, 3, 10.0f, 10.05f, c.T, 980.0f, 4) / at_reference, c.factor, c.tolerance);
  }
}

// Every operation of the rate is single precision, its powers tau^0.43 the
// single-precision real power: pinned to the bit where the two powers nearly
// cancel (a short interval late in the release) and from time zero. A power
// or factor computed in double moves these bits.
TEST_F(ReleaseRateTest, SinglePrecisionPowersArePinnedToTheBit) {
  EXPECT_EQ(release_rate(*state, 1, 10.0f, 10.05f, 60.0f, 980.0f, 3), 0x1.2ea958p-35f);
  EXPECT_EQ(release_rate(*state, 2, 250.0f, 250.05f, 150.0f, 917.0f, 4), 0x1.cd9d5ep-31f);
  EXPECT_EQ(release_rate(*state, 3, 0.0f, 0.05f, 20.0f, 998.0f, 3), 0x1.25ea98p-34f);
}

TEST_F(ReleaseRateTest, DoublingTheDensityHalvesTheRate) {
  for (float rho : {500.0f, 998.0f, 1.0f}) {
    SCOPED_TRACE(rho);
    const float r = release_rate(*state, 2, 3.0f, 3.05f, 60.0f, rho, 4);
    EXPECT_GT(r, 0.0f);
    EXPECT_EQ(release_rate(*state, 2, 3.0f, 3.05f, 60.0f, 2.0f * rho, 4), r / 2.0f);
  }
}

TEST_F(ReleaseRateTest, ReleasesOfSuccessiveIntervalsAddUp) {
  // The cumulative release grows as t^0.43, so the intervals [t0, t1] and
  // [t1, t2] together release what [t0, t2] does, and a later interval of the
  // same length releases less.
  const float first = release_rate(*state, 1, 2.0f, 5.0f, 70.0f, 980.0f, 3);
  const float second = release_rate(*state, 1, 5.0f, 9.0f, 70.0f, 980.0f, 3);
  const float whole = release_rate(*state, 1, 2.0f, 9.0f, 70.0f, 980.0f, 3);
  EXPECT_NEAR(first + second, whole, 1.0e-5f * whole);
  EXPECT_LT(release_rate(*state, 1, 100.0f, 101.0f, 70.0f, 980.0f, 3),
            release_rate(*state, 1, 10.0f, 11.0f, 70.0f, 980.0f, 3));
}

}  // namespace
}  // namespace bhs
