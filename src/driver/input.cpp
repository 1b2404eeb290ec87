// Reading "Initdat": twelve list-directed statements, one per record, each
// starting on a new line and taking values from as many lines as it needs.
// Then the derived quantities in the order the physics subsystems expect, and
// the checks of what the model cannot compute soundly.
#include "driver/input.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <string>

#include "driver/list_reader.h"
#include "model/run_error.h"
#include "model/waste_source.h"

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

constexpr float RunParameters::*real_member(float RunParameters::*member) { return member; }
constexpr float RunParameters::*real_member(auto) { return nullptr; }
constexpr int RunParameters::*integer_member(int RunParameters::*member) { return member; }
constexpr int RunParameters::*integer_member(auto) { return nullptr; }

constexpr InputItem items_in_file_order[] = {
#define BHS_INPUT_ITEM(record, name, kind, unit, range, meaning) \
  {record, #name, InputRange::range, real_member(&RunParameters::name), integer_member(&RunParameters::name)},
#include "model/input_records.def"
};

// The output times, output_times(1) .. output_times(output_count), all in the statement of record 12.
void read_output_times(RunParameters& run, const InputItem& item, ListReader& reader) {
  for (int n = 1; n <= run.output_count; ++n) {
    reader.read_real(run.output_times(n), std::string(item.name) + "(" + std::to_string(n) + ")");
  }
}

// Rejects the first item, in file order, of the given ranges whose value lies outside its range.
void check_items(const RunParameters& run, std::initializer_list<InputRange> ranges) {
  for (const InputItem& item : items_in_file_order) {
    if (std::find(ranges.begin(), ranges.end(), item.range) == ranges.end()) continue;
    std::string problem, value;
    if (item.real != nullptr) {
      problem = range_problem(item.range, run.*item.real);
      value = shown(run.*item.real);
    } else if (item.integer != nullptr) {
      problem = range_problem(item.range, run.*item.integer);
      value = std::to_string(run.*item.integer);
    }
    if (!problem.empty()) reject(item.record, std::string(item.name) + " (" + value + ") " + problem);
  }
}

}  // namespace

std::span<const InputItem> input_items() { return items_in_file_order; }

std::string range_problem(InputRange range, float value) {
  switch (range) {
    case InputRange::positive:
      return value > 0.0f ? "" : "must be positive";
    case InputRange::not_negative:
      return value < 0.0f ? "must not be negative" : "";
    case InputRange::pore_fraction:
      return value > 0.0f && value <= 1.0f ? "" : "must lie in (0, 1]";
    case InputRange::table_temperature:
      return value > absolute_zero && value < table_max_temperature
                 ? ""
                 : "must lie above " + shown(absolute_zero) + " and below " + shown(table_max_temperature) +
                       " deg C, the range of the water property tables";
    default:
      return "";
  }
}

std::string range_problem(InputRange range, int value) {
  switch (range) {
    case InputRange::decay_chain:
      return value == 1 || value == 2 ? "" : "must be 1 or 2";
    case InputRange::nodes_x:
      return value > max_nx ? "exceeds the capacity of " + std::to_string(max_nx) + " nodes" : "";
    case InputRange::nodes_y:
      return value > max_ny ? "exceeds the capacity of " + std::to_string(max_ny) + " nodes" : "";
    case InputRange::layers:
      return value < min_nz || value > max_nz
                 ? "must lie between " + std::to_string(min_nz) + " and " + std::to_string(max_nz)
                 : "";
    case InputRange::output_count:
      return value > max_output_count
                 ? "exceeds the " + std::to_string(max_output_count) + " output times a run can hold"
                 : "";
    default:
      return "";
  }
}

void read_input(RunParameters& run, std::string_view initdat) {
  std::size_t position = 0;
  const InputItem* item = std::begin(items_in_file_order);
  for (int record = 1; item != std::end(items_in_file_order); ++record) {
    ListReader reader(initdat, position, "Initdat, record " + std::to_string(record));
    for (; item != std::end(items_in_file_order) && item->record == record; ++item) {
      if (item->real != nullptr) {
        reader.read_real(run.*item->real, item->name);
      } else if (item->integer != nullptr) {
        reader.read_integer(run.*item->integer, item->name);
        // The count of the output times must fit their storage before they are read.
        if (item->range == InputRange::output_count) check_items(run, {InputRange::output_count});
      } else {
        read_output_times(run, *item, reader);
      }
    }
    reader.finish();
  }
}

void check_capacities(const RunParameters& run) {
  check_items(run, {InputRange::nodes_x, InputRange::nodes_y, InputRange::layers});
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
  run.zone_end_weight = 1.0f;
  run.x_intervals = run.nx - 1;
  run.y_intervals = run.ny - 1;
  run.layer_node_count = run.nx * run.ny;
}

bool grid_direction_is_large_enough(int node_count) {
  // nb = nx - 7 - ne stretched intervals beyond the second well line must be at
  // least 2; with ne = 2 (nhalf / 2) but at least 2, that holds from 11 nodes on.
  return node_count >= min_grid_nodes;
}

void check_physical_input(const RunParameters& run) {
  check_items(run, {InputRange::positive, InputRange::not_negative, InputRange::pore_fraction,
                    InputRange::table_temperature, InputRange::decay_chain});
  if (!(run.retardation > 0.0f) || !std::isfinite(run.retardation)) {
    reject(9, "the retardation factor from distribution_coefficient (" + shown(run.distribution_coefficient) + ") is " +
                  shown(run.retardation) + "; it must be positive and finite");
  }
  if (!std::isfinite(run.dispersivity_over_porosity) || !std::isfinite(run.rock_rho_c)) {
    reject(6,
           "porosity, dispersivity, rock_density or rock_heat_capacity give a value beyond the single-precision range");
  }
  // The wells release solute where their source flag is set; the release divides
  // by release_divisor.
  const bool zone_exists =
      run.zone_first_layer <= run.zone_last_layer && run.zone_last_layer >= 1 && run.zone_first_layer <= run.nz;
  if (releases_solute(source_flag(run)) && zone_exists && run.release_divisor == 0.0f) {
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
