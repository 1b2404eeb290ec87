// The model state's index conventions and the arithmetic helpers that fix rounding.
#include "model/model_state.h"

#include <gtest/gtest.h>

#include <memory>

#include "model/arithmetic.h"

namespace bhs {
namespace {

TEST(ModelState, FieldsAreOneBasedWithIFastest) {
  auto state = std::make_unique<ModelState>();
  reset_model_state(*state);
  EXPECT_EQ(Field<float>::index(1, 1, 1), 0u);
  EXPECT_EQ(Field<float>::index(2, 1, 1), 1u);
  EXPECT_EQ(Field<float>::index(1, 2, 1), 101u);
  EXPECT_EQ(Field<float>::index(1, 1, 2), 101u * 101u);
  EXPECT_EQ(Field<float>::index(101, 101, 41), Field<float>::default_size - 1);
  state->temperature(3, 4, 5) = 7.0f;
  EXPECT_EQ(state->temperature.data[Field<float>::index(3, 4, 5)], 7.0f);
  EXPECT_EQ(state->flow.max_speed, 1.0e-10f);
  EXPECT_EQ(state->pressure(101, 101, 41), 0.0f);
}

TEST(Arithmetic, IntegerPowerIsBinaryPoweringInOwnPrecision) {
  // Each case against the product sequence the binary powering prescribes.
  const float x = 1.4927f;
  EXPECT_EQ(integer_power(x, 0), 1.0f);
  EXPECT_EQ(integer_power(x, 1), x);
  EXPECT_EQ(integer_power(x, 2), x * x);
  EXPECT_EQ(integer_power(x, 3), x * (x * x));
  const float x2 = x * x, x4 = x2 * x2, x8 = x4 * x4;
  EXPECT_EQ(integer_power(x, 8), x8);
  EXPECT_EQ(integer_power(x, 13), ((x * x4) * x8));
  EXPECT_EQ(integer_power(2.0, 10), 1024.0);
}

}  // namespace
}  // namespace bhs
