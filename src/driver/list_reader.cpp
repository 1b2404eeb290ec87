// List-directed read statements on the text of the input file (see
// list_reader.h for the syntax). The text is held in memory, read once with a
// bound (input_file.cpp); a statement walks it one character at a time, so a
// record of any length needs no buffer of its own.
#include "driver/list_reader.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "model/run_error.h"
#include "output/text_format.h"

namespace bhs {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Blanks, tabs and a carriage return (which before LF belongs to the line end)
// separate values like a blank.
bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r'; }

bool ends_value(int c) { return c < 0 || c == '\n' || c == ',' || c == '/' || is_blank(c); }

// An optionally signed digit string within the 32-bit range. Returns false on
// bad form; sets out_of_range when the digits are too many for 32 bits.
bool parse_integer(std::string_view text, int& value, bool& out_of_range) {
  out_of_range = false;
  std::size_t position = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) ++position;
  if (position == text.size()) return false;
  long long magnitude = 0;
  for (; position < text.size(); ++position) {
    if (!is_digit(text[position])) return false;
    if (magnitude <= 1LL << 32) magnitude = magnitude * 10 + (text[position] - '0');
  }
  const long long signed_value = negative ? -magnitude : magnitude;
  if (signed_value < INT_MIN || signed_value > INT_MAX) {
    out_of_range = true;
    return true;
  }
  value = static_cast<int>(signed_value);
  return true;
}

// [sign] (digits [. [digits]] | . digits) [(E|D) [sign] digits]
bool has_real_form(std::string_view text) {
  std::size_t position = 0;
  auto count_digits = [&] {
    const std::size_t start = position;
    while (position < text.size() && is_digit(text[position])) ++position;
    return position - start;
  };
  if (position < text.size() && (text[position] == '+' || text[position] == '-')) ++position;
  std::size_t mantissa_digits = count_digits();
  if (position < text.size() && text[position] == '.') {
    ++position;
    mantissa_digits += count_digits();
  }
  if (mantissa_digits == 0) return false;
  if (position < text.size()) {
    const char letter = text[position];
    if (letter != 'E' && letter != 'e' && letter != 'D' && letter != 'd') return false;
    ++position;
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) ++position;
    if (count_digits() == 0) return false;
  }
  return position == text.size();
}

// Converts a text of real form (at most max_value_length characters) to the
// nearest single-precision value, directly (never through double, which could
// round twice). Returns false when the magnitude lies beyond the
// single-precision range; values that underflow to a subnormal or zero are kept.
bool convert_real(std::string_view text, float& value) {
  char cleaned[max_value_length + 1];
  std::size_t length = 0;
  for (const char c : text) cleaned[length++] = (c == 'D' || c == 'd') ? 'E' : c;
  cleaned[length] = '\0';
  const float converted = std::strtof(cleaned, nullptr);
  if (std::isinf(converted)) return false;
  value = converted;
  return true;
}

}  // namespace

ListReader::ListReader(std::string_view text, std::size_t& position, std::string_view context)
    : text_(text), position_(position) {
  context_length_ = std::min(context.size(), max_context_length);
  std::memcpy(context_, context.data(), context_length_);
}

int ListReader::peek_character() const {
  return position_ < text_.size() ? static_cast<unsigned char>(text_[position_]) : end_of_text;
}

int ListReader::next_character() {
  const int c = peek_character();
  if (c != end_of_text) ++position_;
  return c;
}

void ListReader::fail(const std::string& problem) const {
  throw RunError(std::string(context_, context_length_) + ": " + problem);
}

void ListReader::fail_with_value(const char* problem, std::string_view name) const {
  const bool too_long = value_.size() > max_value_length;
  fail(std::string(problem) + " for " + std::string(name) + ", found \"" +
       text::printable(value_.substr(0, max_value_length), too_long) + "\"");
}

std::string_view ListReader::value_text() const { return value_.substr(value_start_); }

// Takes the characters of one value up to its separator, which stays unread.
void ListReader::read_value_text() {
  const std::size_t start = position_;
  while (!ends_value(peek_character())) ++position_;
  value_ = text_.substr(start, position_ - start);
  value_start_ = 0;
}

ListReader::ValueKind ListReader::next_value(std::string_view name) {
  if (statement_ended_) return ValueKind::statement_end;
  if (repeat_left_ > 0) {
    --repeat_left_;
    return repeat_is_null_ ? ValueKind::null : ValueKind::text;
  }
  for (;;) {
    const int c = peek_character();
    if (c == end_of_text) fail("end of file before " + std::string(name));
    if (is_blank(c) || c == '\n') {
      next_character();
      if (separator_ == Separator::statement_start || separator_ == Separator::comma) continue;
      separator_ = Separator::blank;
      continue;
    }
    if (c == ',') {
      next_character();
      // A comma after blanks is the separator of the previous value; a comma
      // after a comma (or first in the statement) closes a null value.
      if (separator_ == Separator::blank) {
        separator_ = Separator::comma;
        continue;
      }
      separator_ = Separator::comma;
      return ValueKind::null;
    }
    if (c == '/') {
      next_character();
      statement_ended_ = true;
      return ValueKind::statement_end;
    }
    break;
  }

  read_value_text();
  if (peek_character() == ',') {
    next_character();
    separator_ = Separator::comma;
  } else {
    separator_ = Separator::blank;  // blank, line end, slash or end of file
  }

  // r*value or r*: a digit string, an asterisk, and an optional value.
  const std::size_t star = value_.find('*');
  if (star != std::string_view::npos && star > 0 && value_.size() <= max_value_length &&
      std::all_of(value_.begin(), value_.begin() + static_cast<std::ptrdiff_t>(star),
                  [](char c) { return is_digit(c); })) {
    int repeat = 0;
    bool out_of_range = false;
    parse_integer(value_.substr(0, star), repeat, out_of_range);
    if (out_of_range) fail_with_value("repeat count out of range", name);
    if (repeat == 0) fail_with_value("repeat count of zero", name);
    value_start_ = star + 1;
    repeat_is_null_ = value_start_ == value_.size();
    repeat_left_ = repeat - 1;
    return repeat_is_null_ ? ValueKind::null : ValueKind::text;
  }
  return ValueKind::text;
}

void ListReader::read_integer(int& target, std::string_view name) {
  if (next_value(name) != ValueKind::text) return;
  int value = 0;
  bool out_of_range = false;
  if (value_.size() > max_value_length || !parse_integer(value_text(), value, out_of_range)) {
    fail_with_value("expected an integer", name);
  }
  if (out_of_range) fail_with_value("integer beyond the 32-bit range", name);
  target = value;
}

void ListReader::read_real(float& target, std::string_view name) {
  if (next_value(name) != ValueKind::text) return;
  float value = 0.0f;
  if (value_.size() > max_value_length || !has_real_form(value_text())) fail_with_value("expected a real", name);
  if (!convert_real(value_text(), value)) fail_with_value("real beyond the single-precision range", name);
  target = value;
}

// The statement has read from the record it stands in (or none): either way the
// rest of that record, up to and including its line end, is skipped.
void ListReader::finish() {
  for (;;) {
    const int c = next_character();
    if (c == '\n' || c == end_of_text) return;
  }
}

}  // namespace bhs
