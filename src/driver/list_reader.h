// The list-directed reader of the input file: read statements that take
// numbers from the text of "Initdat" held in memory (see input_file.h for how
// that text is read with a bound).
//
// Each statement starts at the next record; values are taken in order across
// as many records as needed; `finish` skips the rest of the last record used
// (a statement that read nothing consumes one record). A null value or a slash
// leaves the target unchanged. Errors throw `RunError` with `context` (for
// example "Initdat, record 3") and the name of the item in the message.
//
// Input syntax: values separated by blanks, tabs or a comma with optional
// blanks around it, the end of a record counting as a blank; two commas with
// only blanks between them (or a comma first in the statement) give a null
// value; r*value repeats a value, r* gives r nulls (r from 1 to 2147483647); a
// slash ends the statement. Records end in LF or CR LF. A real is an
// optionally signed integer or decimal number, optionally followed by an
// exponent with E or D, converted correctly rounded to single precision; NaN,
// Inf, hexadecimal forms and values beyond the single-precision range are
// rejected. An integer is an optionally signed digit string within the 32-bit
// range. A single value (with its repeat count) longer than
// `max_value_length` characters is rejected.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "model/input_bounds.h"

namespace bhs {

class ListReader {
 public:
  static constexpr std::size_t max_context_length = 128;

  // Reads from `*position` in `text` (the start of a record); `*position`
  // follows what the statement consumes, so the next statement starts where
  // this one's `finish` left it. `text` must outlive the reader.
  ListReader(std::string_view text, std::size_t& position, std::string_view context);
  // Read the next value into target; `name` names the item in error messages.
  void read_integer(int& target, std::string_view name);
  void read_real(float& target, std::string_view name);
  // Ends the statement: skips the rest of the record in which the last value stood.
  void finish();

 private:
  // What stands between the previous value and the next one.
  enum class Separator : unsigned char { statement_start, comma, blank };
  enum class ValueKind : unsigned char { text, null, statement_end };

  static constexpr int end_of_text = -1;
  int peek_character() const;
  int next_character();
  // Finds the next value for the item `name`: its text, a null, or the end of
  // the statement (a slash, seen now or before).
  ValueKind next_value(std::string_view name);
  void read_value_text();
  std::string_view value_text() const;
  [[noreturn]] void fail(const std::string& problem) const;
  [[noreturn]] void fail_with_value(const char* problem, std::string_view name) const;

  std::string_view text_;
  std::size_t& position_;             // next character not yet taken
  char context_[max_context_length];  // copied: the caller's text may be a temporary
  std::size_t context_length_ = 0;
  Separator separator_ = Separator::statement_start;
  bool statement_ended_ = false;  // a slash ended the statement
  std::string_view value_;        // text of the last value read, as it stood
  std::size_t value_start_ = 0;   // start of the value after a repeat count "r*"
  int repeat_left_ = 0;           // further items that take the same value
  bool repeat_is_null_ = false;   // the repeated value is a null (r*)
};

}  // namespace bhs
