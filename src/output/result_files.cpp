// Result files of an output pass, written through unit 1 in this order:
//   "t NN.grd"       temperature map at the waste-zone mid layer (DSAA grid)
//   "c NN.grd"       concentration section through the first well row (x, height)
//   "w NN.grd"       concentration map at the waste-zone mid layer
//   "tprofile NN.dat" temperature along x through the first well row
//   "pressure"       an empty file
//   "press.grd"      pressure section through the first well row (the fields'
//                    layers: 41 rows, more in a refined run of more layers)
//   "veloc NN.dat"   flow vectors of that section
// NN is the pass number written with "(i2)". Each grid's header range is the
// range of the model nodes it is drawn from, not of the resampled values.
#include "output/result_files.h"

#include <array>
#include <cmath>
#include <string>

#include "model/physical_constants.h"

namespace bhs {

namespace {

constexpr int result_unit = 1;
constexpr const char* row_format = "(7e11.4)";
// 180/pi rounded to three figures, as the velocity list's directions are formed.
constexpr float degrees_per_radian = 57.3f;

// The format of a DSAA grid's header: "DSAA", the size line given by the
// format items `size` (columns, then rows), the x and y extents from 0 and the
// range of the values. Every grid has output_points columns.
std::string dsaa_header(const std::string& size) { return "('DSAA',/," + size + ",/,2('0. ',F10.1,/),2E11.4)"; }
const std::string columns_text = std::to_string(output_points);
// The maps: output_points rows.
const std::string map_header = dsaa_header("'" + columns_text + " " + columns_text + "'");
// The concentration section: one row per layer, the count written "(I3)".
const std::string section_header = dsaa_header("'" + columns_text + " ',I3");
// The pressure section: one row per layer of the fields (rows above nz hold zeros).
std::string pressure_header(int rows) { return dsaa_header("'" + columns_text + " " + std::to_string(rows) + "'"); }

// Running range of node values: a value replaces the maximum only when greater,
// the minimum only when smaller.
struct Range {
  float minimum;
  float maximum;
  explicit Range(float first) : minimum(first), maximum(first) {}
  void include(float value) {
    if (value > maximum) maximum = value;
    if (value < minimum) minimum = value;
  }
};

Range layer_range(const Field<float>& field, const RunParameters& run, int k) {
  Range range(field(1, 1, k));
  for (int j = 1; j <= run.ny; ++j)
    for (int i = 1; i <= run.nx; ++i) range.include(field(i, j, k));
  return range;
}

Range section_range(const Field<float>& field, const RunParameters& run, float first) {
  Range range(first);
  for (int k = 1; k <= run.nz; ++k)
    for (int i = 1; i <= run.nx; ++i) range.include(field(i, 1, k));
  return range;
}

void write_row(text::TextUnits& units, const std::array<float, output_points>& row) {
  std::array<text::Item, output_points> items{[&]<std::size_t... n>(std::index_sequence<n...>){
      return std::array<text::Item, output_points>{text::Item(row[n])...};
}
(std::make_index_sequence<output_points>{})
};  // namespace
units.write_formatted(result_unit, row_format, std::span<const text::Item>(items));
}  // namespace bhs

// Map of field layer k onto the output grid, row by row from y = 0:
//   lower = (1 - wx) F(m, n) + F(m+1, n) wx,  upper = (1 - wx) F(m, n+1) + F(m+1, n+1) wx,
//   value = (1 - wy) lower + wy upper,  each rounded to single precision.
void write_horizontal_map(text::TextUnits& units, const ModelState& state, const Field<float>& field, int k) {
  const Grid& grid = state.grid;
  std::array<float, output_points> row;
  for (int jo = 1; jo <= output_points; ++jo) {
    const int n = grid.out_iy(jo);
    const float wy = grid.out_wy(jo);
    for (int io = 1; io <= output_points; ++io) {
      const int m = grid.out_ix(io);
      const float wx = grid.out_wx(io);
      const float lower = (1.0f - wx) * field(m, n, k) + field(m + 1, n, k) * wx;
      const float upper = (1.0f - wx) * field(m, n + 1, k) + field(m + 1, n + 1, k) * wx;
      row[io - 1] = (1.0f - wy) * lower + wy * upper;
    }
    write_row(units, row);
  }
}

// Vertical section through the first well row (j = 1), layers 1..layers,
// resampled along x only: value = (1 - wx) F(m, 1, k) + F(m+1, 1, k) wx.
void write_vertical_section(text::TextUnits& units, const ModelState& state, const Field<float>& field, int layers) {
  const Grid& grid = state.grid;
  std::array<float, output_points> row;
  for (int k = 1; k <= layers; ++k) {
    for (int io = 1; io <= output_points; ++io) {
      const int m = grid.out_ix(io);
      const float wx = grid.out_wx(io);
      row[io - 1] = (1.0f - wx) * field(m, 1, k) + field(m + 1, 1, k) * wx;
    }
    write_row(units, row);
  }
}

}  // namespace

void write_result_files(ModelState& state, text::TextUnits& units) {
  const RunParameters& run = state.run;
  const Grid& grid = state.grid;
  const int mid = run.zone_mid_layer;
  constexpr auto mode = text::OpenMode::replace_when_complete;

  // 1. Temperature map.
  const Range temperature_range = layer_range(state.temperature, run, mid);
  const std::array<char, 2> number = text::format_i2(state.clock.output_pass);
  units.open(result_unit, numbered_file_name(temperature_map_file, number), mode);
  units.write_formatted(result_unit, map_header,
                        {grid.out_extent_x, grid.out_extent_y, temperature_range.minimum, temperature_range.maximum});
  write_horizontal_map(units, state, state.temperature, mid);

  // 2. Concentration section through the first well row, bottom layer first.
  const Range section = section_range(state.concentration, run, state.concentration(1, 1, mid));
  units.open(result_unit, numbered_file_name(concentration_section_file, number), mode);
  units.write_formatted(result_unit, section_header,
                        {run.nz, grid.out_extent_x, run.domain_depth, section.minimum, section.maximum});
  write_vertical_section(units, state, state.concentration, run.nz);

  // 3. Concentration map.
  const Range concentration_range = layer_range(state.concentration, run, mid);
  units.open(result_unit, numbered_file_name(concentration_map_file, number), mode);
  units.write_formatted(
      result_unit, map_header,
      {grid.out_extent_x, grid.out_extent_y, concentration_range.minimum, concentration_range.maximum});
  write_horizontal_map(units, state, state.concentration, mid);

  // 4. Temperature profile along x through the first well row.
  units.open(result_unit, numbered_file_name(temperature_profile_file, number), mode);
  for (int i = 1; i <= run.nx; ++i) units.write_list_directed(result_unit, {grid.x(i), state.temperature(i, 1, mid)});

  // 5. The empty file "pressure", and the range of the pressure section.
  units.open(result_unit, pressure_list_file_name, mode);
  const Range pressure_range = section_range(state.pressure, run, state.pressure(1, 1, 1));

  // 6. Pressure section over the fields' layer capacity (rows above nz hold zeros).
  units.open(result_unit, pressure_grid_file_name, mode);
  const int pressure_rows = field_layers(run.nz);
  units.write_formatted(result_unit, pressure_header(pressure_rows),
                        {grid.out_extent_x, grid.out_extent_y, pressure_range.minimum, pressure_range.maximum});
  write_vertical_section(units, state, state.pressure, pressure_rows);

  // 7. Velocity list of the section: position, direction from the upward
  //    vertical (degrees), speed relative to the largest, and the components.
  //    Nodes slower than 1e-5 of the largest speed are left out.
  units.open(result_unit, numbered_file_name(velocity_list_file, number), mode);
  const float max_speed = state.flow.max_speed;
  for (int i = 1; i <= run.nx - 1; ++i) {
    for (int k = 2; k <= run.nz - 1; ++k) {
      const float vx = state.velocity_x(i, 1, k);
      const float vz = state.velocity_z(i, 1, k);
      const float speed = std::sqrt(vz * vz + vx * vx);
      if (max_speed * 1.0e-05f > speed) continue;
      const float height = static_cast<float>(k - 1) * run.dz;
      const float direction = std::atan2(vz, vx) * degrees_per_radian - 90.0f;
      units.write_formatted(result_unit, "(1x,3f10.3,5e12.4)",
                            {grid.x(i), height, direction, speed / max_speed, vx, vz});
    }
  }

  // 8. Close unit 1.
  units.close(result_unit);
}

}  // namespace bhs
