// The model state's index conventions and the arithmetic helpers that fix rounding.
#include "model/model_state.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "model/arithmetic.h"

namespace bhs {
namespace {

// The shape a grid's fields take: the default capacity wherever the grid
// fits it, so that its nodes sit where they sit in a default field; its own
// extent in a direction beyond. Rows and layers lie `columns` and
// `columns rows` values apart.
TEST(ModelState, FieldShapeKeepsTheDefaultLayoutWhereTheGridFitsIt) {
  struct Case {
    int nx, ny, nz;
    FieldShape shape;
  };
  const Case table[] = {
      {21, 21, 11, {101, 101, 41}},    // a small grid: the default capacity
      {101, 101, 41, {101, 101, 41}},  // the full capacity
      {81, 81, 61, {101, 101, 61}},    // a deeper refined column: more layers only
      {103, 21, 21, {103, 101, 41}},   // wider than the capacity along x
      {31, 154, 121, {101, 154, 121}},
  };
  for (const Case& c : table) {
    const FieldShape shape = field_shape(c.nx, c.ny, c.nz);
    EXPECT_EQ(shape, c.shape) << c.nx << " x " << c.ny << " x " << c.nz;
    const Field<float> field(shape);
    ASSERT_EQ(field.data.size(), std::size_t(shape.columns) * shape.rows * shape.layers);
    EXPECT_EQ(field.shape(), shape);
    const bool default_plan = shape.columns == max_nx && shape.rows == max_ny;
    for (const auto& [i, j, k] :
         {std::array{1, 1, 1}, std::array{c.nx, 1, 1}, std::array{2, c.ny, 1}, std::array{c.nx, c.ny, c.nz}}) {
      const std::size_t expected =
          std::size_t(i - 1) + std::size_t(shape.columns) * (j - 1) + std::size_t(shape.columns) * shape.rows * (k - 1);
      EXPECT_EQ(field.index(i, j, k), expected) << i << "," << j << "," << k;
      if (default_plan) {
        EXPECT_EQ(field.index(i, j, k), Field<float>::default_index(i, j, k));
      }
    }
  }
}

TEST(ModelState, FieldsAreOneBasedWithIFastest) {
  auto state = std::make_unique<ModelState>();
  reset_model_state(*state);
  EXPECT_EQ(Field<float>::default_index(1, 1, 1), 0u);
  EXPECT_EQ(Field<float>::default_index(2, 1, 1), 1u);
  EXPECT_EQ(Field<float>::default_index(1, 2, 1), 101u);
  EXPECT_EQ(Field<float>::default_index(1, 1, 2), 101u * 101u);
  EXPECT_EQ(Field<float>::default_index(101, 101, 41), Field<float>::default_size - 1);
  state->temperature(3, 4, 5) = 7.0f;
  EXPECT_EQ(state->temperature.data[Field<float>::default_index(3, 4, 5)], 7.0f);
  EXPECT_EQ(state->temperature.shape(), FieldShape{});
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
