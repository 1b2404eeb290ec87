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

// A value as the printf conversion `conversion` writes it.
template <class Value>
std::string formatted(const char* conversion, Value value) {
  char text[64];
  std::snprintf(text, sizeof text, conversion, value);
  return text;
}

// The text of each column of a row, by the column's declared name: the row
// is written in the order of the declaration, so a column moved there moves
// with its header, and a column declared without its text here (or a text
// without its column) does not compile. Model times to all the digits of a single value, the solver's
// residual to four digits, distances and speeds to seven.
namespace flow_check_column {
std::string time_years(const FlowCheckRow& row) { return formatted("%.9g", double(row.time)); }
std::string sweeps(const FlowCheckRow& row) { return formatted("%d", row.sweeps); }
std::string march_relative_change(const FlowCheckRow& row) { return formatted("%.6e", double(row.march_change)); }
std::string steady_iterations(const FlowCheckRow& row) { return formatted("%d", row.iterations); }
std::string steady_relative_residual(const FlowCheckRow& row) { return formatted("%.3e", row.relative_residual); }
std::string pressure_rel_l2(const FlowCheckRow& row) { return formatted("%.6e", row.pressure_l2); }
std::string pressure_max_diff_Pa(const FlowCheckRow& row) { return formatted("%.6e", row.pressure_max); }
std::string velocity_x_rel_l2(const FlowCheckRow& row) { return formatted("%.6e", row.velocity_l2[0]); }
std::string velocity_x_max_diff_m_s(const FlowCheckRow& row) { return formatted("%.6e", row.velocity_max[0]); }
std::string velocity_y_rel_l2(const FlowCheckRow& row) { return formatted("%.6e", row.velocity_l2[1]); }
std::string velocity_y_max_diff_m_s(const FlowCheckRow& row) { return formatted("%.6e", row.velocity_max[1]); }
std::string velocity_z_rel_l2(const FlowCheckRow& row) { return formatted("%.6e", row.velocity_l2[2]); }
std::string velocity_z_max_diff_m_s(const FlowCheckRow& row) { return formatted("%.6e", row.velocity_max[2]); }
std::string march_max_speed_m_s(const FlowCheckRow& row) { return formatted("%.6e", double(row.march_max_speed)); }
std::string steady_max_speed_m_s(const FlowCheckRow& row) { return formatted("%.6e", double(row.steady_max_speed)); }
}  // namespace flow_check_column

}  // namespace

std::string flow_check_row_text(const FlowCheckRow& row) {
  // The columns in the order of their table, separated by commas.
  std::string text;
  bool first = true;
#define BHS_FLOW_CHECK_COLUMN(name, unit, meaning) \
  if (!first) text.push_back(',');                 \
  first = false;                                   \
  text.append(flow_check_column::name(row));
#include "output/flow_check_columns.def"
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
