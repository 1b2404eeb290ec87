// "flow_check.csv": one row per flow update of a run with the flow check on,
// saying how far the march's flow is from the steady flow of the same
// properties (flow/flow_check.h).
//
// Columns: as output/flow_check_columns.def declares them (time_years,
// sweeps, ..., steady_max_speed_m_s), with their units and meanings.
//
// The rows are kept in memory and the whole file is written after every row
// under a temporary name (".flow_check.csv.part") and renamed over the name,
// so the file is always whole. A resumed run takes over the rows of the file
// written before its checkpoint's model time.
#pragma once

#include <string>
#include <vector>

#include "model/flow_check_row.h"
#include "model/run_files.h"

namespace bhs {

class FlowCheckFile {
 public:
  // A new file (no rows), or, with `resume_time` >= 0, the rows of an existing
  // file whose time lies before it (none if there is no file).
  explicit FlowCheckFile(float resume_time = -1.0f);
  // Adds a row and writes the file. Throws RunError when it cannot be written.
  void add(const FlowCheckRow& row);
  std::size_t rows() const { return rows_.size(); }

 private:
  void write() const;
  std::vector<std::string> rows_;
};

// The text of one row (no line end).
std::string flow_check_row_text(const FlowCheckRow& row);

}  // namespace bhs
