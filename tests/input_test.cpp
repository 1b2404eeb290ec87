// Reading "Initdat": the list-directed records, the derived quantities, the
// checks of unsound input, and the driver's step counts and clock.
#include "driver/input.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/input_file.h"
#include "driver/run.h"
#include "model/model_state.h"
#include "model/run_error.h"
#include "run_program.h"

namespace bhs {
namespace {

using testing::ScratchDirectory;

// Records 1 to 11 of a sound "Initdat", one per line. Each test appends record 12 itself, which
// holds the output count and then the times.
const std::string valid_records =
    "0.2 3000.0 1000.0\n"
    "100.0 2000.0 21\n"
    "100.0 2000.0 21\n"
    "5000.0 11\n"
    "10.0 0.03\n"
    "1.0e-16 0.25 2.5 2650.0 900.0\n"
    "0.001 1.0 500.0 30.0 1.0\n"
    "10.0\n"
    "0.001 1.0e-9\n"
    "1 1.0\n"
    "120 1.0e-4\n";

// Reads `text` as "Initdat" from a scratch directory into a fresh parameter set.
RunParameters read_initdat(const std::string& text) {
  // A fresh model state is built and reset for each read, so values the file leaves unread keep
  // their starting values. The null and slash checks below rely on this.
  ScratchDirectory directory;
  directory.write_file("Initdat", text);
  auto state = std::make_unique<ModelState>();
  reset_model_state(*state);
  // The file is read from the scratch directory's path, and its records are parsed into
  // state->run. That parameter set is returned by value before the state goes out of scope.
  read_input(state->run, read_input_file((directory.path() / "Initdat").string()));
  return state->run;
}

// Returns the RunError message, or an empty string when the file reads cleanly. An empty string
// makes every find check in the caller fail.
std::string read_error(const std::string& text) {
  try {
    read_initdat(text);
  } catch (const RunError& error) {
    return error.what();
  }
  return "";
}

// Record 1 is rewritten with commas and a trailing remark, and the other ten records are kept.
// Record 12 gives a count of 3, with its times spread over two lines and followed by a remark.
TEST(InputRecords, ValuesWithRemarksAndTimesOverSeveralLines) {
  const RunParameters run =
      read_initdat("0.2, 3000.0, 1000.0   remark after the values\n" +
                   valid_records.substr(valid_records.find('\n') + 1) + "3\n10. 20.\n 50. and a remark\n");
  EXPECT_EQ(run.well_radius, 0.2f);
  EXPECT_EQ(run.zone_bottom_depth, 3000.0f);
  EXPECT_EQ(run.nx, 21);
  EXPECT_EQ(run.nz, 11);
  EXPECT_EQ(run.permeability, 1.0e-16f);
  EXPECT_EQ(run.tracked_chain, 1);
  EXPECT_EQ(run.max_flow_iterations, 120);
  ASSERT_EQ(run.output_count, 3);
  EXPECT_EQ(run.output_times(1), 10.0f);
  EXPECT_EQ(run.output_times(2), 20.0f);
  EXPECT_EQ(run.output_times(3), 50.0f);
}

// Record 6 becomes "1.0D-16,,2*2.5 900.0". The D exponent reads as 1e-16, and the empty item
// between commas is a null for porosity. 2*2.5 fills both conductivity and density, and 900 goes
// to heat capacity.
TEST(InputRecords, SlashRepeatCountsNullsAndDExponents) {
  std::string text = valid_records;
  text.replace(text.find("1.0e-16 0.25"), std::string("1.0e-16 0.25 2.5 2650.0 900.0").size(), "1.0D-16,,2*2.5 900.0");
  // Record 12 "1 /" sets the count to 1, and the slash ends the record before output_times(1) is
  // read.
  const RunParameters run = read_initdat(text + "1 /\n");
  EXPECT_EQ(run.permeability, 1.0e-16f);
  EXPECT_EQ(run.porosity, 0.0f);  // a null value leaves the starting value
  EXPECT_EQ(run.thermal_conductivity, 2.5f);
  EXPECT_EQ(run.rock_density, 2.5f);
  EXPECT_EQ(run.rock_heat_capacity, 900.0f);
  EXPECT_EQ(run.output_count, 1);
  EXPECT_EQ(run.output_times(1), 0.0f);  // the slash leaves it unread
}

// Each message must name the file, the record and the item where reading stopped.
TEST(InputRecords, ErrorsNameTheRecordAndTheItem) {
  struct Case {
    const char* what;
    std::string text;
    const char* record;
    const char* item;
  };
  const Case cases[] = {
      {"file ends inside record 12", valid_records + "2 10.0\n", "record 12", "output_times(2)"},
      {"file ends before record 5", valid_records.substr(0, valid_records.find("10.0 0.03")), "record 5",
       "surface_temperature"},
      {"a real where an integer stands", "0.2 3000.0 1000.0\n100.0 2000.0 21.5\n", "record 2", "nx"},
      {"text where a real stands", "0.2 abc 1000.0\n", "record 1", "zone_bottom_depth"},
      {"too many output times", valid_records + "22 1 2 3\n", "record 12", "output_count"},
  };
  for (const Case& c : cases) {
    const std::string message = read_error(c.text);
    EXPECT_NE(message.find("Initdat"), std::string::npos) << c.what << ": " << message;
    EXPECT_NE(message.find(c.record), std::string::npos) << c.what << ": " << message;
    EXPECT_NE(message.find(c.item), std::string::npos) << c.what << ": " << message;
  }
}

// The expected values follow from the inputs. dz = 1000/(11-1) = 100 and layer_node_count = 21*21
// = 441. Retardation = 1 + 2650*0.001*0.75/0.25 = 8.95, and solid_fraction = 1 - 0.25.
TEST(DerivedQuantities, WasteZoneLayersAndRetardation) {
  RunParameters run{};
  run.domain_depth = 1000.0f;
  run.nz = 11;
  run.nx = run.ny = 21;
  run.zone_bottom_depth = 850.0f;
  run.zone_length = 300.0f;
  run.porosity = 0.25f;
  run.distribution_coefficient = 0.001f;
  run.rock_density = 2650.0f;
  derive_run_parameters(run);
  EXPECT_EQ(run.dz, 100.0f);
  EXPECT_EQ(run.zone_first_layer, 2);
  EXPECT_EQ(run.zone_last_layer, 5);
  EXPECT_EQ(run.zone_mid_layer, 3);
  EXPECT_FLOAT_EQ(run.retardation, 8.95f);
  EXPECT_EQ(run.layer_node_count, 441);
  EXPECT_EQ(run.solid_fraction, 0.75f);
}

// Each case changes one field of a sound set, then derives and checks. Several edge values must
// pass: zero conductivity, zero permeability, a negative zone length, and a zero release divisor
// when there is no waste.
TEST(InputChecks, UnsoundValuesAreRejectedAndModelCasesKept) {
  auto base = [] {
    RunParameters run{};
    run.well_radius = 0.2f;
    run.zone_bottom_depth = 3000.0f;
    run.zone_length = 1000.0f;
    run.nx = run.ny = 21;
    run.domain_depth = 5000.0f;
    run.nz = 11;
    run.surface_temperature = 10.0f;
    run.porosity = 0.25f;
    run.thermal_conductivity = 2.5f;
    run.rock_density = 2650.0f;
    run.rock_heat_capacity = 900.0f;
    run.waste_density = 500.0f;
    run.release_area_factor = 1.0f;
    run.tracked_chain = 1;
    run.release_divisor = 1.0f;
    run.output_count = 2;
    run.output_times(1) = 10.0f;
    run.output_times(2) = 20.0f;
    return run;
  };
  struct Case {
    const char* what;
    void (*change)(RunParameters&);
    bool rejected;
  };
  const Case cases[] = {
      {"valid", [](RunParameters&) {}, false},
      {"zero well radius", [](RunParameters& r) { r.well_radius = 0.0f; }, true},
      {"negative depth", [](RunParameters& r) { r.domain_depth = -5.0f; }, true},
      {"porosity above 1", [](RunParameters& r) { r.porosity = 1.5f; }, true},
      {"negative conductivity", [](RunParameters& r) { r.thermal_conductivity = -1.0f; }, true},
      {"zero conductivity kept", [](RunParameters& r) { r.thermal_conductivity = 0.0f; }, false},
      {"zero permeability kept", [](RunParameters& r) { r.permeability = 0.0f; }, false},
      {"negative dispersivity", [](RunParameters& r) { r.dispersivity = -1.0f; }, true},
      {"negative retardation", [](RunParameters& r) { r.distribution_coefficient = -1.0f; }, true},
      {"third decay chain", [](RunParameters& r) { r.tracked_chain = 3; }, true},
      {"no release divisor while releasing", [](RunParameters& r) { r.release_divisor = 0.0f; }, true},
      {"no release divisor, no waste",
       [](RunParameters& r) {
         r.release_divisor = 0.0f;
         r.waste_density = 0.0f;
       },
       false},
      {"surface at the table bound", [](RunParameters& r) { r.surface_temperature = 300.0f; }, true},
      {"surface below absolute zero", [](RunParameters& r) { r.surface_temperature = -300.0f; }, true},
      {"waste zone below the block",
       [](RunParameters& r) {
         r.zone_bottom_depth = 9000.0f;
         r.zone_length = 100.0f;
       },
       true},
      {"no waste zone kept", [](RunParameters& r) { r.zone_length = -10.0f; }, false},
      {"steps beyond 32 bits", [](RunParameters& r) { r.output_times(2) = 3.0e9f; }, true},
      {"negative and repeated times kept",
       [](RunParameters& r) {
         r.output_times(1) = -4.0f;
         r.output_times(2) = -4.0f;
       },
       false},
  };
  for (const Case& c : cases) {
    RunParameters run = base();
    c.change(run);
    // The derived quantities are computed first, because check_physical_input is called only after
    // derivation in every case.
    derive_run_parameters(run);
    bool rejected = false;
    std::string message;
    try {
      check_physical_input(run);
    } catch (const RunError& error) {
      rejected = true;
      message = error.what();
    }
    EXPECT_EQ(rejected, c.rejected) << c.what << ": " << message;
    if (rejected) {
      // rfind with position 0 matches only when the message begins with the prefix.
      EXPECT_EQ(message.rfind("Initdat, record ", 0), 0u) << message;
    }
  }
}

// A 101 x 101 x 41 grid with porosity 0.1 fits. Each change applied to it must be rejected: one
// more node in x or z, far more in y, a single layer, or zero porosity.
TEST(InputChecks, CapacitiesOfTheFields) {
  RunParameters run{};
  run.nx = run.ny = 101;
  run.nz = 41;
  run.porosity = 0.1f;
  EXPECT_NO_THROW(check_capacities(run));
  // The unary plus turns each captureless lambda into a plain function pointer, so the braced list
  // has one element type.
  for (auto change : {+[](RunParameters& r) { r.nx = 102; }, +[](RunParameters& r) { r.ny = 500; },
                      +[](RunParameters& r) { r.nz = 42; }, +[](RunParameters& r) { r.nz = 1; },
                      +[](RunParameters& r) { r.porosity = 0.0f; }}) {
    RunParameters changed = run;
    change(changed);
    EXPECT_THROW(check_capacities(changed), RunError);
  }
}

// The cases show the step count of each pass with a step of 1. The first pass truncates its time:
// 0.5 gives 0 and -4 gives -4. Later passes truncate the gap from the previous time: 3 - 0.5 gives
// 2. A gap of zero or less gives 1, as in 3 to 3, or -4 to -8.
TEST(TimeLoop, StepsOfEachPassFollowTheRequestedTimes) {
  struct Case {
    std::vector<float> times;
    std::vector<int> steps;
  };
  const Case cases[] = {
      {{0.5f, 3.0f}, {0, 2}},
      {{1.0f, 3.0f, 3.0f}, {1, 2, 1}},
      {{10.0f, 20.0f}, {10, 10}},
      {{-4.0f, -8.0f}, {-4, 1}},
  };
  for (const Case& c : cases) {
    RunParameters run{};
    run.output_count = static_cast<int>(c.times.size());
    for (std::size_t n = 0; n < c.times.size(); ++n) run.output_times(int(n) + 1) = c.times[n];
    for (std::size_t n = 0; n < c.steps.size(); ++n) EXPECT_EQ(steps_of_pass(run, int(n) + 1, 1.0f), c.steps[n]);
  }
}

// A step is advanced by adding dt_sub substep_count times in single precision. Rounding makes the
// clock drift from whole numbers: it is slightly ahead after 1 and 2000 steps, but behind after
// 999.
TEST(TimeLoop, ClockDriftsAsTwentySinglePrecisionSubSteps) {
  Clock clock{};
  start_clock(clock);
  EXPECT_EQ(clock.dt_sub, 0.05f);
  EXPECT_EQ(clock.dt_seconds, 3.15e7f);
  struct Case {
    int steps;
    const char* printed;
  };
  const Case cases[] = {{1, "1.0000001"}, {10, "10.00002"}, {100, "100.0015"}, {999, "998.82965"}, {2000, "2000.7765"}};
  // done is not reset between cases, so the steps add up across them. Each case's count is the
  // total number of steps taken so far.
  float time = clock.time;
  int done = 0;
  for (const Case& c : cases) {
    for (; done < c.steps; ++done)
      for (int sub = 0; sub < substep_count; ++sub) time += clock.dt_sub;
    char text[32];
    // Printing with nine significant digits and reading the text back makes the comparison exact
    // at float precision.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(time));
    EXPECT_EQ(std::stof(text), std::stof(c.printed)) << c.steps << " steps: " << text;
  }
}

}  // namespace
}  // namespace bhs
