// Reading "Initdat": twelve list-directed statements, one per record, each
// starting on a new line and taking values from as many lines as it needs.
// Then the derived quantities in the order the physics subsystems expect, and
// the checks of what the model cannot compute soundly.
#include "driver/input.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "driver/list_reader.h"
#include "model/run_error.h"

namespace bhs {

namespace {

// Formats a real for an error message with enough digits to recognise it.
std::string shown(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", static_cast<double>(value));
  return text;
}

[[noreturn]] void reject(int record, const std::string& problem) {
  throw RunError("Initdat, record " + std::to_string(record) + ": " + problem);
}

}  // namespace

void read_input(RunParameters& run, std::string_view initdat) {
  std::size_t position = 0;
  {
    ListReader record(initdat, position, "Initdat, record 1");
    record.read_real(run.well_radius, "well_radius");
    record.read_real(run.zone_bottom_depth, "zone_bottom_depth");
    record.read_real(run.zone_length, "zone_length");
    record.finish();
  }
  {
    ListReader record(initdat, position, "Initdat, record 2");
    record.read_real(run.well_spacing_x, "well_spacing_x");
    record.read_real(run.domain_length_x, "domain_length_x");
    record.read_integer(run.nx, "nx");
    record.finish();
  }
  {
    ListReader record(initdat, position, "Initdat, record 3");
    record.read_real(run.well_spacing_y, "well_spacing_y");
    record.read_real(run.domain_length_y, "domain_length_y");
    record.read_integer(run.ny, "ny");
    record.finish();
  }
  {
    ListReader record(initdat, position, "Initdat, record 4");
    record.read_real(run.domain_depth, "domain_depth");
    record.read_integer(run.nz, "nz");
    record.finish();
  }
  {
    ListReader record(initdat, position, "Initdat, record 5");
    record.read_real(run.surface_temperature, "surface_temperature");
    record.read_real(run.geothermal_gradient, "geothermal_gradient");
    record.finish();
  }
  {
    ListReader record(initdat, position, "Initdat, record 6");
    record.read_real(run.permeability, "permeability");
    record.read_real(run.porosity, "porosity");
    record.read_real(run.thermal_conductivity, "thermal_conductivity");
    record.read_real(run.rock_density, "rock_density");
    record.read_real(run.rock_heat_capacity, "rock_heat_capacity");
    record.finish();
  }
  {
    ListReader record(initdat, position, "Initdat, record 7");
    record.read_real(run.chain_fraction_a, "chain_fraction_a");
    record.read_real(run.chain_fraction_b, "chain_fraction_b");
    record.read_real(run.waste_density, "waste_density");
    record.read_real(run.waste_age, "waste_age");
    record.read_real(run.release_area_factor, "release_area_factor");
    record.finish();
  }
  {
    ListReader record(initdat, position, "Initdat, record 8");
    record.read_real(run.dispersivity, "dispersivity");
    record.finish();
  }
  {
    ListReader record(initdat, position, "Initdat, record 9");
    record.read_real(run.distribution_coefficient, "distribution_coefficient");
    record.read_real(run.diffusion_coefficient, "diffusion_coefficient");
    record.finish();
  }
  {
    ListReader record(initdat, position, "Initdat, record 10");
    record.read_integer(run.tracked_chain, "tracked_chain");
    record.read_real(run.release_divisor, "release_divisor");
    record.finish();
  }
  {
    ListReader record(initdat, position, "Initdat, record 11");
    record.read_integer(run.max_flow_iterations, "max_flow_iterations");
    record.read_real(run.flow_tolerance, "flow_tolerance");
    record.finish();
  }
  {
    ListReader record(initdat, position, "Initdat, record 12");
    record.read_integer(run.output_count, "output_count");
    if (run.output_count > max_output_count) {
      reject(12, "output_count (" + std::to_string(run.output_count) + ") exceeds the " +
                     std::to_string(max_output_count) + " output times a run can hold");
    }
    static const char* const time_names[max_output_count + 1] = {"",
                                                                 "output_times(1)",
                                                                 "output_times(2)",
                                                                 "output_times(3)",
                                                                 "output_times(4)",
                                                                 "output_times(5)",
                                                                 "output_times(6)",
                                                                 "output_times(7)",
                                                                 "output_times(8)",
                                                                 "output_times(9)",
                                                                 "output_times(10)",
                                                                 "output_times(11)",
                                                                 "output_times(12)",
                                                                 "output_times(13)",
                                                                 "output_times(14)",
                                                                 "output_times(15)",
                                                                 "output_times(16)",
                                                                 "output_times(17)",
                                                                 "output_times(18)",
                                                                 "output_times(19)",
                                                                 "output_times(20)",
                                                                 "output_times(21)"};
    for (int n = 1; n <= run.output_count; ++n) record.read_real(run.output_times(n), time_names[n]);
    record.finish();
  }
}

void check_capacities(const RunParameters& run) {
  if (run.nx > max_nx) reject(2, "nx (" + std::to_string(run.nx) + ") exceeds the capacity of 101 nodes");
  if (run.ny > max_ny) reject(3, "ny (" + std::to_string(run.ny) + ") exceeds the capacity of 101 nodes");
  if (run.nz < 2 || run.nz > max_nz) reject(4, "nz (" + std::to_string(run.nz) + ") must lie between 2 and 41");
  if (run.porosity == 0.0f) reject(6, "porosity must not be 0");
}

void derive_run_parameters(RunParameters& run) {
  run.solid_fraction = 1.0f - run.porosity;
  run.dispersivity_over_porosity = run.dispersivity / run.porosity;
  run.retardation = ((1.0f - run.porosity) / run.porosity) * run.distribution_coefficient * run.rock_density + 1.0f;
  run.rock_rho_c = run.rock_heat_capacity * run.rock_density;
  run.layer_intervals = run.nz - 1;
  run.dz = run.domain_depth / static_cast<float>(run.layer_intervals);
  run.dz_squared = run.dz * run.dz;
  // Truncation towards zero of a real, guarded against values beyond an int.
  auto truncate = [](float value) {
    if (!(std::fabs(value) < 2147483520.0f)) return value > 0.0f ? 2147483647 : -2147483647;
    return static_cast<int>(value);
  };
  run.zone_first_layer = truncate((run.domain_depth - run.zone_bottom_depth) / run.dz + 1.0f);
  run.zone_last_layer = truncate((run.domain_depth - run.zone_bottom_depth + run.zone_length) / run.dz + 1.0f);
  run.zone_mid_layer = static_cast<int>((static_cast<long long>(run.zone_first_layer) + run.zone_last_layer) / 2);
  run.x_intervals = run.nx - 1;
  run.y_intervals = run.ny - 1;
  run.layer_node_count = run.nx * run.ny;
}

bool grid_direction_is_large_enough(int node_count) {
  // nb = nx - 7 - ne stretched intervals beyond the second well line must be at
  // least 2; with ne = 2 (nhalf / 2) but at least 2, that holds from 11 nodes on.
  return node_count >= 11;
}

void check_physical_input(const RunParameters& run) {
  if (!(run.well_radius > 0.0f)) reject(1, "well_radius (" + shown(run.well_radius) + ") must be positive");
  if (!(run.domain_depth > 0.0f)) reject(4, "domain_depth (" + shown(run.domain_depth) + ") must be positive");
  if (!(run.surface_temperature > -273.15f && run.surface_temperature < 300.0f)) {
    reject(5, "surface_temperature (" + shown(run.surface_temperature) +
                  ") must lie above -273.15 and below 300 deg C, the range of the water property tables");
  }
  if (!(run.porosity > 0.0f && run.porosity <= 1.0f)) {
    reject(6, "porosity (" + shown(run.porosity) + ") must lie in (0, 1]");
  }
  if (run.thermal_conductivity < 0.0f)
    reject(6, "thermal_conductivity (" + shown(run.thermal_conductivity) + ") must not be negative");
  if (run.rock_density < 0.0f) reject(6, "rock_density (" + shown(run.rock_density) + ") must not be negative");
  if (run.rock_heat_capacity < 0.0f)
    reject(6, "rock_heat_capacity (" + shown(run.rock_heat_capacity) + ") must not be negative");
  if (run.dispersivity < 0.0f) reject(8, "dispersivity (" + shown(run.dispersivity) + ") must not be negative");
  if (run.diffusion_coefficient < 0.0f)
    reject(9, "diffusion_coefficient (" + shown(run.diffusion_coefficient) + ") must not be negative");
  if (!(run.retardation > 0.0f) || !std::isfinite(run.retardation)) {
    reject(9, "the retardation factor from distribution_coefficient (" + shown(run.distribution_coefficient) + ") is " +
                  shown(run.retardation) + "; it must be positive and finite");
  }
  if (!std::isfinite(run.dispersivity_over_porosity) || !std::isfinite(run.rock_rho_c)) {
    reject(6,
           "porosity, dispersivity, rock_density or rock_heat_capacity give a value beyond the single-precision range");
  }
  if (run.tracked_chain != 1 && run.tracked_chain != 2) {
    reject(10, "tracked_chain (" + std::to_string(run.tracked_chain) + ") must be 1 or 2");
  }
  // The wells release solute where the source flag well_radius^2 x waste_density
  // x release_area_factor x 3.14 exceeds 1e-5; the release divides by release_divisor.
  const float source_flag = run.well_radius * run.well_radius * run.waste_density * run.release_area_factor * 3.14f;
  const bool zone_exists =
      run.zone_first_layer <= run.zone_last_layer && run.zone_last_layer >= 1 && run.zone_first_layer <= run.nz;
  if (source_flag > 1.0e-5f && zone_exists && run.release_divisor == 0.0f) {
    reject(10, "release_divisor must not be 0 while the wells release solute");
  }
  if (run.zone_mid_layer < 1 || run.zone_mid_layer > run.nz) {
    reject(1, "the waste zone (zone_bottom_depth " + shown(run.zone_bottom_depth) + ", zone_length " +
                  shown(run.zone_length) + ") lies outside the block: its middle layer " +
                  std::to_string(run.zone_mid_layer) + " is not within 1.." + std::to_string(run.nz));
  }
  // Step counts are whole numbers of one-year steps and must fit a 32-bit count.
  constexpr float largest_count = 2147483520.0f;
  float previous = 0.0f;
  for (int n = 1; n <= run.output_count; ++n) {
    const float t = run.output_times(n);
    const float span = n == 1 ? t : t - previous;
    if (!std::isfinite(span) || std::fabs(span) >= largest_count) {
      reject(12, "output_times(" + std::to_string(n) + ") (" + shown(t) +
                     ") gives a number of one-year steps that does not fit a 32-bit count");
    }
    previous = t;
  }
}

}  // namespace bhs
