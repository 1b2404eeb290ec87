// Writing of "flow_check.csv" (see output/flow_check_file.h).
#include "output/flow_check_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "model/run_error.h"
#include "output/text_units.h"

namespace bhs {
namespace {

constexpr char header[] =
    "time_years,sweeps,march_relative_change,steady_iterations,steady_relative_residual,pressure_rel_l2,"
    "pressure_max_diff_Pa,velocity_x_rel_l2,velocity_x_max_diff_m_s,velocity_y_rel_l2,velocity_y_max_diff_m_s,"
    "velocity_z_rel_l2,velocity_z_max_diff_m_s,march_max_speed_m_s,steady_max_speed_m_s";

// Largest file taken over on resume: far more rows than any run makes.
constexpr std::streamsize largest_kept_file = 64 << 20;

}  // namespace

std::string flow_check_row_text(const FlowCheckRow& row) {
  char text[512];
  std::snprintf(text, sizeof text, "%.9g,%d,%.6e,%d,%.3e,%.6e,%.6e,%.6e,%.6e,%.6e,%.6e,%.6e,%.6e,%.6e,%.6e",
                double(row.time), row.sweeps, double(row.march_change), row.iterations, row.relative_residual,
                row.pressure_l2, row.pressure_max, row.velocity_l2[0], row.velocity_max[0], row.velocity_l2[1],
                row.velocity_max[1], row.velocity_l2[2], row.velocity_max[2], double(row.march_max_speed),
                double(row.steady_max_speed));
  return text;
}

FlowCheckFile::FlowCheckFile(float resume_time) {
  if (resume_time < 0.0f) return;
  std::ifstream in(flow_check_file_name, std::ios::binary);
  if (!in) return;
  std::string line;
  bool first = true;
  std::streamsize read = 0;
  while (std::getline(in, line)) {
    read += std::streamsize(line.size()) + 1;
    if (read > largest_kept_file)
      throw RunError(std::string("\"") + flow_check_file_name + "\" is too large to continue");
    if (first) {
      first = false;
      continue;
    }
    char* end = nullptr;
    const float time = std::strtof(line.c_str(), &end);
    if (end == line.c_str() || *end != ',') continue;
    if (time < resume_time) rows_.push_back(line);
  }
}

void FlowCheckFile::add(const FlowCheckRow& row) {
  rows_.push_back(flow_check_row_text(row));
  write();
}

void FlowCheckFile::write() const {
  const std::string name = flow_check_file_name;
  const std::string temporary = text::temporary_name_for(name);
  const int entry = text::keep_for_interrupt_cleanup(temporary);
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  bool ok = file != nullptr;
  if (ok) {
    ok = std::fprintf(file, "%s\n", header) > 0;
    for (const std::string& text : rows_) ok = ok && std::fprintf(file, "%s\n", text.c_str()) > 0;
    ok = std::fclose(file) == 0 && ok;
  }
  const int error = errno;
  if (ok) ok = std::rename(temporary.c_str(), name.c_str()) == 0;
  if (!ok) {
    std::remove(temporary.c_str());
    text::drop_from_interrupt_cleanup(entry);
    throw RunError("cannot write \"" + name + "\": " + std::strerror(error != 0 ? error : errno));
  }
  text::drop_from_interrupt_cleanup(entry);
}

}  // namespace bhs
