// Water property correlations, the 51 x 51 table built from them, and the
// clamped bilinear lookup in that table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "properties/fluid_property.h"
#include "properties/water_properties.h"

namespace bhs {
namespace {

struct PointCase {
  float p;  // Pa (unused by the saturation pressure)
  float T;  // deg C
  float expected;
  float tolerance;
};

// The three correlations against steam-table values at reference points.
TEST(WaterCorrelations, MatchSteamTableValues) {
  struct Case {
    const char* quantity;
    float (*correlation)(float, float);  // of (first, T)
    float first;                         // pressure (Pa) or density (kg/m^3); unused by the saturation pressure
    float T;                             // deg C
    float expected;
    float tolerance;
  };
  const auto saturation = [](float, float T) { return saturation_pressure(T); };
  const Case cases[] = {
      {"saturation pressure (Pa)", saturation, 0.0f, 20.0f, 2339.0f, 1.0f},
      {"saturation pressure (Pa)", saturation, 0.0f, 100.0f, 101414.0f, 10.0f},
      {"saturation pressure (Pa)", saturation, 0.0f, 300.0f, 8.594e6f, 1.0e3f},
      {"liquid density (kg/m^3)", liquid_density, 1.0e6f, 20.0f, 998.7f, 0.05f},
      {"liquid density (kg/m^3)", liquid_density, 1.0e6f, 100.0f, 958.6f, 0.05f},
      {"liquid density (kg/m^3)", liquid_density, 1.0e7f, 200.0f, 871.1f, 0.05f},
      {"viscosity (Pa s)", water_viscosity, 998.7f, 20.0f, 1.0016e-3f, 0.0005e-3f},
      {"viscosity (Pa s)", water_viscosity, 958.6f, 100.0f, 2.82e-4f, 0.005e-4f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.quantity << " at " << c.first << ", " << c.T << " C");
    EXPECT_NEAR(c.correlation(c.first, c.T), c.expected, c.tolerance);
  }
}

TEST(WaterCorrelations, DensityIsExactlyOneOutsideTheLiquidRegion) {
  const float at_saturation_100 = saturation_pressure(100.0f);
  const PointCase cases[] = {
      {1.0e5f, 300.0f, 1.0f, 0.0f},             // below the saturation pressure
      {1.0e5f, 375.0f, 1.0f, 0.0f},             // above the critical temperature
      {1.0e9f, 375.0f, 1.0f, 0.0f},             // at any pressure
      {1.0e9f, 374.15f, 1.0f, 0.0f},            // TK = 647.3 exactly is already outside
      {at_saturation_100, 100.0f, 1.0f, 0.0f},  // at the saturation pressure itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p << " Pa, " << c.T << " C");
    EXPECT_EQ(liquid_density(c.p, c.T), 1.0f);
  }
  // Just above the saturation pressure the water is liquid again.
  const float above = std::nextafter(at_saturation_100, std::numeric_limits<float>::infinity());
  EXPECT_NEAR(liquid_density(above, 100.0f), 958.4f, 0.3f);
}

// Bit patterns of the correlations at the reference points. Every operation of
// the correlations is rounded in its prescribed precision (single, or double
// where a coefficient is double); a changed operation order, constant or
// precision moves these values by at least one unit in the last place.
TEST(WaterCorrelations, RoundingOfEveryOperationIsPinned) {
  EXPECT_EQ(saturation_pressure(20.0f), 0x1.2456cap+11f);
  EXPECT_EQ(saturation_pressure(100.0f), 0x1.8c261ep+16f);
  EXPECT_EQ(saturation_pressure(300.0f), 0x1.06415ep+23f);
  EXPECT_EQ(liquid_density(1.0e6f, 20.0f), 0x1.f35e08p+9f);
  EXPECT_EQ(liquid_density(1.0e6f, 100.0f), 0x1.df4786p+9f);
  EXPECT_EQ(liquid_density(1.0e7f, 200.0f), 0x1.b389f4p+9f);
  EXPECT_EQ(water_viscosity(998.7f, 20.0f), 0x1.069314p-10f);
  EXPECT_EQ(water_viscosity(958.6f, 100.0f), 0x1.27a5d6p-12f);
}

// The table of a 1000 m deep block with a 10 deg C surface.
class PropertyTableTest : public testing::Test {
 protected:
  void SetUp() override {
    table = std::make_unique<PropertyTable>();
    build_property_tables(*table, t_low, t_high, p_low, p_high);
  }
  static constexpr float t_low = 10.0f;
  static constexpr float t_high = 300.0f;
  static constexpr float p_low = 1.0e5f;
  static constexpr float p_high = 1000.0f * 10000.0f + 1.0e5f + 10.0f;
  std::unique_ptr<PropertyTable> table;

  float node_pressure(int ip) const { return float(ip - 1) * table->p_step + table->p_origin; }
  float node_temperature(int it) const { return float(it - 1) * table->t_step + table->t_origin; }
};

TEST_F(PropertyTableTest, NodesHoldTheCorrelationsPressureIndexFirst) {
  EXPECT_EQ(table->t_origin, t_low);
  EXPECT_EQ(table->p_origin, p_low);
  EXPECT_EQ(table->t_step, (t_high - t_low) / 50.0f);
  EXPECT_EQ(table->p_step, (p_high - p_low) / 50.0f);
  const int nodes[][2] = {{1, 1}, {1, 51}, {51, 1}, {51, 51}, {7, 33}, {26, 50}, {2, 45}};
  for (const auto& node : nodes) {
    const int ip = node[0], it = node[1];
    SCOPED_TRACE(testing::Message() << "ip " << ip << " it " << it);
    const float rho = liquid_density(node_pressure(ip), node_temperature(it));
    EXPECT_EQ(table->density_table[ip][it], rho);
    // The viscosity uses the density as stored.
    EXPECT_EQ(table->viscosity_table[ip][it], water_viscosity(rho, node_temperature(it)));
  }
  // Low pressure and high temperature is the vapour corner; high pressure and
  // low temperature is cold compressed water.
  EXPECT_EQ(table->density_table[1][51], 1.0f);
  EXPECT_NEAR(table->density_table[51][1], 1004.4f, 1.0f);
}

TEST_F(PropertyTableTest, LookupAtANodeReturnsTheStoredValue) {
  const int nodes[][2] = {{1, 1}, {51, 51}, {1, 51}, {51, 1}, {12, 29}, {3, 5}};
  for (const auto& node : nodes) {
    const int ip = node[0], it = node[1];
    SCOPED_TRACE(testing::Message() << "ip " << ip << " it " << it);
    const float p = node_pressure(ip), T = node_temperature(it);
    // These nodes map back onto themselves exactly in single precision.
    ASSERT_EQ((T - table->t_origin) / table->t_step, float(it - 1));
    ASSERT_EQ((p - table->p_origin) / table->p_step, float(ip - 1));
    EXPECT_EQ(fluid_property(*table, p, T, PropertySelector::density), table->density_table[ip][it]);
    EXPECT_EQ(fluid_property(*table, p, T, PropertySelector::viscosity), table->viscosity_table[ip][it]);
  }
}

// The whole table of the reference example (surface at 10 deg C, block 6000 m
// deep), pinned to the bit. The flow solves end unconverged on their
// iteration floors, so one unit in the last place of any entry moves every
// result after the first flow update on a heated state; this test names the
// first entry that moved. The pins are in tests/data/water_tables.txt, one
// node per line: ip, it, density and viscosity as hexadecimal floats. They are
// rewritten from the current build only on purpose, by
// tools/update_regression.sh (BOREHOLESIM_WRITE_TABLE_PINS=FILE).
TEST(WaterTables, ReferenceRangeIsPinnedToTheBit) {
  auto table = std::make_unique<PropertyTable>();
  const float p_high = 6000.0f * 10000.0f + 1.0e5f + 10.0f;
  build_property_tables(*table, 10.0f, 300.0f, 1.0e5f, p_high);

  // Anchors spread over the table: cold water at the surface, hot water at
  // depth, the middle, and the corner beyond the boiling curve (density 1).
  EXPECT_EQ(table->density_table[1][1], 0x1.f3e5f8p+9f);
  EXPECT_EQ(table->viscosity_table[1][1], 0x1.5676a6p-10f);
  EXPECT_EQ(table->density_table[26][26], 0x1.d05514p+9f);
  EXPECT_EQ(table->viscosity_table[26][26], 0x1.80d56ep-13f);
  EXPECT_EQ(table->viscosity_table[51][51], 0x1.a75f2ap-14f);
  EXPECT_EQ(table->density_table[1][51], 1.0f);
  EXPECT_EQ(table->viscosity_table[1][51], 0x1.540f2p-16f);

  const std::string pin_file = std::string(BOREHOLESIM_SOURCE_DIR) + "/tests/data/water_tables.txt";
  if (const char* target = std::getenv("BOREHOLESIM_WRITE_TABLE_PINS")) {
    std::ofstream out(target);
    for (int ip = 1; ip <= property_nodes; ++ip) {
      for (int it = 1; it <= property_nodes; ++it) {
        char line[96];
        std::snprintf(line, sizeof line, "%d %d %a %a\n", ip, it, double(table->density_table[ip][it]),
                      double(table->viscosity_table[ip][it]));
        out << line;
      }
    }
    ASSERT_TRUE(out.good()) << target;
    GTEST_SKIP() << "pins written to " << target;
  }

  std::ifstream in(pin_file);
  ASSERT_TRUE(in) << "cannot read " << pin_file;
  int compared = 0, moved = 0;
  std::string first_moved;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int ip = 0, it = 0;
    std::string density_text, viscosity_text;
    ASSERT_TRUE(fields >> ip >> it >> density_text >> viscosity_text) << "bad pin line: " << line;
    ASSERT_TRUE(ip >= 1 && ip <= property_nodes && it >= 1 && it <= property_nodes) << line;
    const float pinned[2] = {std::strtof(density_text.c_str(), nullptr), std::strtof(viscosity_text.c_str(), nullptr)};
    const float actual[2] = {table->density_table[ip][it], table->viscosity_table[ip][it]};
    const char* names[2] = {"density", "viscosity"};
    for (int q = 0; q < 2; ++q) {
      if (pinned[q] == actual[q]) continue;
      if (moved++ == 0) {
        char message[256];
        std::snprintf(message, sizeof message, "%s at ip %d, it %d (p = %.9g Pa, T = %.9g C): pinned %a, now %a",
                      names[q], ip, it, double(float(ip - 1) * table->p_step + table->p_origin),
                      double(float(it - 1) * table->t_step + table->t_origin), double(pinned[q]), double(actual[q]));
        first_moved = message;
      }
    }
    ++compared;
  }
  EXPECT_EQ(compared, property_nodes * property_nodes) << "the pin file does not cover the table";
  EXPECT_EQ(moved, 0) << moved << " table entries moved; the first: " << first_moved;
}

// A synthetic table whose nodes hold 1000 ip + it, with poison in the unused
// row and column 0 so that a read beyond node 51 along temperature (which lands
// in column 0 of the next row) shows up as a non-number.
class LookupTest : public testing::Test {
 protected:
  void SetUp() override {
    table = std::make_unique<PropertyTable>();
    table->t_origin = 10.0f;
    table->t_step = 2.0f;
    table->p_origin = 1.0e5f;
    table->p_step = 1.0e4f;
    const float poison = std::numeric_limits<float>::quiet_NaN();
    for (int ip = 0; ip <= property_nodes; ++ip) {
      for (int it = 0; it <= property_nodes; ++it) {
        const bool unused = ip == 0 || it == 0;
        table->density_table[ip][it] = unused ? poison : float(1000 * ip + it);
        table->viscosity_table[ip][it] = unused ? poison : -float(1000 * ip + it);
      }
    }
  }
  float density(float p, float T) const { return fluid_property(*table, p, T, PropertySelector::density); }
  std::unique_ptr<PropertyTable> table;
};

TEST_F(LookupTest, QueriesOutsideTheTableTakeTheNearestEdge) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    float p, T, expected;
  };
  const Case cases[] = {
      {"temperature below the first column", 1.5e5f, -40.0f, 6001.0f},
      {"temperature above the last column", 1.5e5f, 500.0f, 6051.0f},
      {"temperature exactly at the last column", 1.5e5f, 110.0f, 6051.0f},
      {"pressure below the first row", 0.0f, 12.0f, 1002.0f},
      {"pressure above the last row", 1.0e8f, 12.0f, 51002.0f},
      {"pressure exactly at the last row", 6.0e5f, 12.0f, 51002.0f},
      {"both above", 1.0e8f, 1000.0f, 51051.0f},
      {"both below", -1.0e8f, -1000.0f, 1001.0f},
      {"pressure below, temperature between nodes", -5.0f, 13.0f, 1002.5f},
      {"non-number temperature", 1.5e5f, nan, 6001.0f},
      {"non-number pressure", nan, 12.0f, 1002.0f},
      {"both non-numbers", nan, nan, 1001.0f},
      {"infinite temperature", 1.5e5f, inf, 6051.0f},
      {"negative infinite pressure", -inf, 12.0f, 1002.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(density(c.p, c.T), c.expected);
  }
}

TEST_F(LookupTest, InterpolationIsSeparable) {
  // On a temperature node the result is linear in pressure along that column;
  // on a pressure row it is linear in temperature along that row.
  EXPECT_EQ(density(1.25e5f, 16.0f), 0.5f * 3004.0f + 0.5f * 4004.0f);
  EXPECT_EQ(density(1.375e5f, 16.0f), 0.25f * 4004.0f + 0.75f * 5004.0f);
  EXPECT_EQ(density(1.2e5f, 17.0f), 0.5f * 3004.0f + 0.5f * 3005.0f);
  EXPECT_EQ(density(1.2e5f, 17.5f), 0.25f * 3004.0f + 0.75f * 3005.0f);
  // Inside a cell: temperature first on both rows, then pressure.
  const float a1 = 0.5f * 3004.0f + 0.5f * 3005.0f;
  const float a2 = 0.5f * 4004.0f + 0.5f * 4005.0f;
  EXPECT_EQ(density(1.275e5f, 17.0f), 0.25f * a1 + 0.75f * a2);
  // Along the last temperature column and the last pressure row.
  EXPECT_EQ(density(1.25e5f, 110.0f), 0.5f * 3051.0f + 0.5f * 4051.0f);
  EXPECT_EQ(density(6.0e5f, 17.0f), 0.5f * 51004.0f + 0.5f * 51005.0f);
}

TEST_F(LookupTest, OnlyDensSelectsDensity) {
  EXPECT_EQ(property_selector("dens"), PropertySelector::density);
  const char* others[] = {"visc", "xxxx", "DENS", "den", "", "vis "};
  for (const char* selector : others) {
    SCOPED_TRACE(selector);
    EXPECT_EQ(property_selector(selector), PropertySelector::viscosity);
    EXPECT_EQ(fluid_property(*table, 1.2e5f, 17.0f, property_selector(selector)),
              fluid_property(*table, 1.2e5f, 17.0f, property_selector("visc")));
  }
  EXPECT_EQ(fluid_property(*table, 1.2e5f, 17.0f, property_selector("visc")), -(0.5f * 3004.0f + 0.5f * 3005.0f));
}

TEST(PropertyLookup, EmptyTemperatureRangeStillGivesTableValues) {
  // A table built over a single temperature has zero temperature spacing;
  // every query then reads the first or last column, never beyond the table.
  auto table = std::make_unique<PropertyTable>();
  build_property_tables(*table, 20.0f, 20.0f, 1.0e5f, 1.0e7f);
  const float first = table->density_table[1][1];
  for (float T : {20.0f, 19.0f, 21.0f}) {
    const float value = fluid_property(*table, 1.0e5f, T, PropertySelector::density);
    EXPECT_TRUE(std::isfinite(value)) << T;
    EXPECT_NEAR(value, first, 0.01f) << T;
  }
}

}  // namespace
}  // namespace bhs
