// Writing of "flow_check.csv" (see output/flow_check_file.h).
#include "output/flow_check_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "model/run_error.h"
#include "model/run_files.h"
#include "output/file_io.h"

namespace bhs {
namespace {

// The header: the declared column names, each after a comma (the first comma
// is not written).
constexpr char comma_and_header[] =
#define BHS_FLOW_CHECK_COLUMN(name, unit, meaning) "," #name
#include "output/flow_check_columns.def"
    ;
constexpr std::string_view header = std::string_view(comma_and_header).substr(1);

// Largest file taken over on resume: far more rows than any run makes.
constexpr std::size_t largest_kept_file = std::size_t(64) << 20;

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
  std::string text;
  try {
    text = read_bounded_file(flow_check_file_name, largest_kept_file, "flow check");
  } catch (const RunError&) {
    // No file (or none that can be read) to take over: the check starts anew.
    struct stat status {};
    if (::lstat(flow_check_file_name, &status) != 0) return;
    throw;
  }
  std::istringstream in(text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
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
  FileReplacement replacement(flow_check_file_name);
  FileWriter file;
  if (!file.open_new(replacement, flow_check_file_name))
    throw_file_error("create a temporary file for", flow_check_file_name, errno);
  file.put(header);
  file.put("\n");
  for (const std::string& text : rows_) {
    file.put(text);
    file.put("\n");
  }
  file.close();
  replacement.commit();
}

}  // namespace bhs
