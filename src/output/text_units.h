// Units: the files of a run, opened by name on small unit numbers, and the console.
//
// A unit is connected to one file at a time; opening a file on a unit that has
// one closes the old file first. Every file record ends in CR LF. Console records
// start with a carriage-control character that is not displayed: "+" sends a CR
// only (the line is overwritten), "0" CR LF CR LF, "1" a form feed, anything else
// CR LF; nothing is sent after a record.
//
// Result files are written under a temporary name beside their final name and
// renamed over it when the unit is closed, so a file of that name is always
// complete. A failed open, write, flush or close throws `RunError` naming the file.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "output/text_format.h"

namespace bhs::text {

enum class OpenMode {
  read,                  // an existing file, read only (never created)
  keep_existing,         // created empty if missing, an existing file left unchanged
  truncate,              // created or emptied, written from its start
  replace_when_complete  // written under a temporary name, renamed over the name on close
};

// A list-directed read statement on a unit (or the console). Each statement
// starts at the next record; values are taken in order across as many records
// as needed; `finish` skips the rest of the last record used. A null value or a
// slash leaves the target unchanged. Errors throw `RunError` with `context`
// (for example "Initdat, record 3") and the name of the item in the message.
class ListReader {
 public:
  ListReader(std::FILE* file, std::string_view context);
  // Read the next value into target; `name` names the item in error messages.
  void read_integer(int& target, std::string_view name);
  void read_real(float& target, std::string_view name);
  // Ends the statement: skips the rest of the record in which the last value stood.
  void finish();

 private:
  // The members below are the reader's own business and may change freely.
  std::FILE* file_;
  std::string_view context_;
  // Implementation state (kept small and fixed-size).
  char line_[4096];
  std::size_t line_length_ = 0;   // characters of the current record held
  std::size_t position_ = 0;      // next character of the record to scan
  bool have_record_ = false;      // a record has been started
  bool ended_by_slash_ = false;   // a slash ended the statement
  bool line_truncated_ = false;   // the record was longer than the buffer
  int repeat_left_ = 0;           // values still to hand out from r*value
  bool repeat_is_null_ = false;   // the repeated value is a null (r*)
  char repeat_text_[64] = {};     // the repeated value's text
  std::size_t repeat_length_ = 0;
  long record_number_ = 0;        // records of the statement read so far
};

class TextUnits {
 public:
  static constexpr int unit_count = 4;  // units 1..3 are used

  TextUnits() = default;
  TextUnits(const TextUnits&) = delete;
  TextUnits& operator=(const TextUnits&) = delete;
  // Closes every open unit, completing result files; errors are not reported here.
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

  // Starts a list-directed read statement on the unit's file.
  ListReader read_statement(int unit, std::string_view context);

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
    std::FILE* file = nullptr;
    std::string name;            // the name the program opened
    std::string temporary_name;  // non-empty while a result file is written under it
    OpenMode mode = OpenMode::read;
  };
  Unit& require_open(int unit);
  Unit units_[unit_count + 1];
};

}  // namespace bhs::text
