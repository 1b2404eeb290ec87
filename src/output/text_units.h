// Units: the files a run writes, opened by name on small unit numbers, and the console.
//
// A unit is connected to one file at a time; opening a file on a unit that has
// one closes the old file first. Every file record ends in CR LF. Console records
// start with a carriage-control character that is not displayed: "+" sends a CR
// only (the line is overwritten), "0" CR LF CR LF, "1" a form feed, anything else
// CR LF; nothing is sent after a record.
//
// Result files are written under a temporary name beside their final name
// ("dir/.name.part") and renamed over it when the unit is closed, so a file of
// that name is always complete. A failed open, write, flush, close or rename
// throws `RunError` naming the file; a result file that failed is removed. Files
// written in place (the time series) are flushed after every write statement,
// so they hold every record written so far and a full disk is reported at once.
//
// So that an interrupted run leaves no partial result file, each is a
// `FileReplacement` (model/run_files.h), whose temporary name the interrupt
// handlers remove.
#pragma once

#include <cstdio>
#include <exception>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "model/run_files.h"
#include "output/file_io.h"
#include "output/text_format.h"

namespace bhs::text {

enum class OpenMode {
  keep_existing,         // created empty if missing, an existing file left unchanged
  truncate,              // created or emptied, written from its start
  replace_when_complete  // written under a temporary name, renamed over the name on close
};

class TextUnits {
 public:
  static constexpr int unit_count = 4;  // units 1..3 are used

  TextUnits() = default;
  // Console records go to `console_output`, console input comes from
  // `console_input` (standard output and input by default).
  TextUnits(std::FILE* console_output, std::FILE* console_input)
      : console_output_(console_output), console_input_(console_input) {}
  TextUnits(const TextUnits&) = delete;
  TextUnits& operator=(const TextUnits&) = delete;
  // Closes every open unit, completing result files; errors are not reported here.
  // When the object is destroyed by an exception unwinding the stack, result
  // files being written are removed instead: they may be incomplete.
  ~TextUnits();

  void open(int unit, std::string_view name, OpenMode mode);
  // Closes the unit's file (renaming a result file to its name); no-op if none.
  void close(int unit);
  // Closes every unit; throws on the first failure.
  void close_all();
  // Removes temporary result files without renaming them (after an error).
  void abandon_all();
  bool is_open(int unit) const;
  const std::string& file_name(int unit) const;

  void write_formatted(int unit, std::string_view format, std::initializer_list<Item> items);
  void write_formatted(int unit, std::string_view format, std::span<const Item> items);
  void write_list_directed(int unit, std::initializer_list<Item> items);

  // Console output with carriage control, to standard output.
  void console_formatted(std::string_view format, std::initializer_list<Item> items);
  void console_list_directed(std::initializer_list<Item> items);
  // A console record of plain text after a line end (CR LF, then the text), as
  // the stop message "Stop - Program terminated." is shown.
  void console_message(std::string_view text);
  // Waits for one line of console input (its content ignored); end of input counts as the Enter key.
  void console_read_line();
  // Flushes standard output.
  void console_flush();

 private:
  struct Unit {
    FileWriter file;
    std::string name;                              // the name the program opened
    std::unique_ptr<FileReplacement> replacement;  // while a result file is written under its temporary name
    OpenMode mode = OpenMode::truncate;
  };
  Unit& require_open(int unit);
  Unit& unit_at(int unit);
  void write_records_done(Unit& unit);
  void discard_temporary(Unit& unit) noexcept;
  Unit units_[unit_count + 1];
  std::FILE* console_output_ = stdout;
  std::FILE* console_input_ = stdin;
  int uncaught_at_creation_ = std::uncaught_exceptions();
};

}  // namespace bhs::text
