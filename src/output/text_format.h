// The text layer: every byte the simulator writes or reads passes through here.
//
// Formatted writes are driven by a format text such as "(7e11.4)" or
// "('DSAA',/,'101 101',/,2('0. ',F10.1,/),2E11.4)"; list-directed writes put
// reals in 15/16-character fields with 7 significant digits; list-directed reads
// take blank-, tab- or comma-separated values with repeat counts, null values and
// a slash. Numbers are rounded from their exact 17-digit decimal expansion, half
// away from zero, with at most 7 significant digits taken from the value.
//
// Nothing here allocates: records are built in fixed buffers and handed to a
// `RecordSink` (a file unit or the console), which adds the line control.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace bhs::text {

// One item of an output list: a 4-byte integer, a single-precision real or a
// character string.
struct Item {
  enum class Kind : unsigned char { integer, real, character };
  Kind kind;
  int integer_value = 0;
  float real_value = 0.0f;
  std::string_view characters{};

  Item(int value) : kind(Kind::integer), integer_value(value) {}
  Item(float value) : kind(Kind::real), real_value(value) {}
  Item(std::string_view value) : kind(Kind::character), characters(value) {}
  Item(const char* value) : kind(Kind::character), characters(value) {}
  Item(double) = delete;  // the model writes single-precision reals only
};

// Longest record the program ever writes (77 characters for a grid row line).
inline constexpr std::size_t max_record_length = 256;

// Receives finished records (without any line end).
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void put_record(std::string_view text) = 0;
};

// Formatted write of one statement: interprets `format` left to right with the
// items (literals, nH, /, nX, repeat counts on descriptors and groups, Iw, Fw.d,
// Ew.d, reversion to the start when items remain, end at the first data
// descriptor that finds no item) and hands each record to `sink`.
void write_formatted(RecordSink& sink, std::string_view format, std::span<const Item> items);
inline void write_formatted(RecordSink& sink, std::string_view format, std::initializer_list<Item> items) {
  write_formatted(sink, format, std::span<const Item>(items.begin(), items.size()));
}

// List-directed write of one statement: a leading blank, reals in fields of 15
// characters (the first item, or the first after a character item) or 16, text
// copied as is, a new record when the 79-column limit would be passed. Integers
// take the same fields as reals.
void write_list_directed(RecordSink& sink, std::span<const Item> items);
inline void write_list_directed(RecordSink& sink, std::initializer_list<Item> items) {
  write_list_directed(sink, std::span<const Item>(items.begin(), items.size()));
}

// Internal write of an integer with "(i2)": two characters, right-justified,
// blank-filled, "**" when it does not fit.
std::array<char, 2> format_i2(int value);

// The single fields, for callers and tests. Each writes exactly `width`
// characters into `out` (asterisks when the text does not fit; an F or E field
// wider than a record is all asterisks) and returns width. A value that is not finite
// has no decimal form and is written as "NaN", "Inf" or "-Inf".
std::size_t format_integer_field(char* out, int value, int width);                 // Iw
std::size_t format_fixed_field(char* out, float value, int width, int decimals);   // Fw.d
std::size_t format_exponent_field(char* out, float value, int width, int digits);  // Ew.d
// The text of a list-directed real, without padding; returns its length.
std::size_t format_list_real(char* out, float value);

// A text as a one-line message may quote it: printable characters as they are
// (quote and backslash escaped), other bytes as \xNN, at most 32 characters
// shown, then "..." when the text was longer or `cut_short` says it was cut.
std::string printable(std::string_view text, bool cut_short);

}  // namespace bhs::text
