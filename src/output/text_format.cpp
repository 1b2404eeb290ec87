// Number and record formatting of the text layer: the Iw, Fw.d and Ew.d fields,
// the list-directed real, the interpretation of a format text over a list of
// items, and the list-directed record layout. Used by the file units and the
// console (text_units.cpp), which add the line control to each record.
//
// Every number is rounded from one decimal expansion: the single-precision value
// is widened exactly to double and expanded to 17 significant digits, correctly
// rounded; the printed digits are that expansion rounded at the required
// position, halves away from zero. At most seven significant digits come from
// the value; digit positions beyond the seventh are written as 0. A negative
// zero, or a negative value that rounds to zero, is written without a minus sign.
#include "output/text_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "model/run_error.h"

namespace bhs::text {
namespace {

// Significant digits of a single-precision value that the printed text may use.
constexpr int value_digits = 7;
// Digits of the exact decimal expansion the rounding looks at.
constexpr int expansion_digits = 17;
// Deepest nesting of parenthesised groups a format may use.
constexpr int max_group_depth = 8;
// Largest count (repeat, width, decimals, nH length) a format may state.
constexpr int max_format_count = 1000;
// List-directed layout: field of the first real of a statement (or the first
// after a character item), of each later item, and the record width that the
// sum of the field widths must stay below.
constexpr std::size_t list_first_width = 15;
constexpr std::size_t list_later_width = 16;
constexpr std::size_t list_record_limit = 79;

// |value| = 0.d1 d2 ... d17 x 10^exponent (exponent = n with 10^(n-1) <= |value| < 10^n).
struct DecimalDigits {
  char digits[expansion_digits];
  int exponent = 0;
  bool negative = false;  // the sign of the value, including a negative zero
  bool zero = true;
};

// The 17-digit, correctly rounded decimal expansion of the value taken exactly
// to double precision.
DecimalDigits expand(float value) {
  DecimalDigits decimal;
  decimal.negative = std::signbit(value);
  std::fill(std::begin(decimal.digits), std::end(decimal.digits), '0');
  const double magnitude = std::fabs(static_cast<double>(value));
  if (magnitude == 0.0) return decimal;
  // "%.16e" gives d.dddddddddddddddde+XX: one digit, the point, 16 digits.
  char text[40];
  std::snprintf(text, sizeof text, "%.16e", magnitude);
  decimal.digits[0] = text[0];
  std::memcpy(decimal.digits + 1, text + 2, expansion_digits - 1);
  const char* exponent_text = text + 2 + (expansion_digits - 1) + 1;  // after the 'e'
  const bool exponent_negative = exponent_text[0] == '-';
  int exponent = 0;
  for (const char* c = exponent_text + 1; *c >= '0' && *c <= '9'; ++c) exponent = exponent * 10 + (*c - '0');
  decimal.exponent = (exponent_negative ? -exponent : exponent) + 1;
  decimal.zero = false;
  return decimal;
}

// The expansion rounded to `count` significant digits, halves away from zero;
// the digits after the rounding position become 0. A carry out of the leading
// digit gives 1 followed by zeros one decade higher. With count 0 the value
// rounds to one unit of the decade above or to zero; below that, to zero.
DecimalDigits round_to_significant(const DecimalDigits& decimal, int count) {
  DecimalDigits rounded = decimal;
  if (decimal.zero) return rounded;
  if (count <= 0) {
    std::fill(std::begin(rounded.digits), std::end(rounded.digits), '0');
    if (count == 0 && decimal.digits[0] >= '5') {
      rounded.digits[0] = '1';
      rounded.exponent = decimal.exponent + 1;
    } else {
      rounded.zero = true;
      rounded.exponent = 0;
    }
    return rounded;
  }
  if (count >= expansion_digits) return rounded;
  const bool round_up = decimal.digits[count] >= '5';
  for (int position = count; position < expansion_digits; ++position) rounded.digits[position] = '0';
  if (!round_up) return rounded;
  int position = count - 1;
  while (position >= 0 && rounded.digits[position] == '9') rounded.digits[position--] = '0';
  if (position >= 0) {
    ++rounded.digits[position];
  } else {
    rounded.digits[0] = '1';
    ++rounded.exponent;
  }
  return rounded;
}

// Digit `position` (0 = leading) of a rounded expansion; 0 outside the expansion.
char digit_at(const DecimalDigits& decimal, int position) {
  if (decimal.zero || position < 0 || position >= expansion_digits) return '0';
  return decimal.digits[position];
}

bool prints_minus(const DecimalDigits& rounded) { return rounded.negative && !rounded.zero; }

// Text of a value that has no decimal form: "NaN", "Inf" or "-Inf".
std::size_t non_finite_text(char* text, float value) {
  const char* word = std::isnan(value) ? "NaN" : (value < 0.0f ? "-Inf" : "Inf");
  const std::size_t length = std::strlen(word);
  std::memcpy(text, word, length);
  return length;
}

// The exponent of a printed value: its sign and two digits, or three digits
// when it needs them.
std::size_t exponent_digits(char* text, int exponent) {
  std::size_t length = 0;
  const int magnitude = exponent < 0 ? -exponent : exponent;
  text[length++] = exponent < 0 ? '-' : '+';
  if (magnitude > 99) text[length++] = char('0' + magnitude / 100);
  text[length++] = char('0' + magnitude / 10 % 10);
  text[length++] = char('0' + magnitude % 10);
  return length;
}

// Fw.d text: [-] integer digits (none when the integer part is zero, a single 0
// when d = 0), the point, d decimals. Rounded at the d-th decimal, using at
// most seven significant digits of the value.
std::size_t fixed_text(char* text, float value, int decimals) {
  if (!std::isfinite(value)) return non_finite_text(text, value);
  const DecimalDigits decimal = expand(value);
  const int significant = decimal.zero ? value_digits : decimal.exponent + decimals;
  const DecimalDigits rounded = round_to_significant(decimal, std::min(significant, value_digits));
  std::size_t length = 0;
  if (prints_minus(rounded)) text[length++] = '-';
  if (!rounded.zero && rounded.exponent >= 1) {
    for (int position = 0; position < rounded.exponent; ++position) text[length++] = digit_at(rounded, position);
  } else if (decimals == 0) {
    text[length++] = '0';
  }
  text[length++] = '.';
  const int first_decimal = rounded.zero ? 0 : rounded.exponent;
  for (int place = 0; place < decimals; ++place) text[length++] = digit_at(rounded, first_decimal + place);
  return length;
}

// Ew.d text: [-] point, d digits, exponent (E+nn, or +nnn without the letter).
std::size_t exponent_form_text(char* text, float value, int digits) {
  if (!std::isfinite(value)) return non_finite_text(text, value);
  const DecimalDigits rounded = round_to_significant(expand(value), std::min(digits, value_digits));
  std::size_t length = 0;
  if (prints_minus(rounded)) text[length++] = '-';
  text[length++] = '.';
  for (int position = 0; position < digits; ++position) text[length++] = digit_at(rounded, position);
  // An exponent of three digits takes the place of the letter E.
  const int exponent = rounded.zero ? 0 : rounded.exponent;
  if (exponent >= -99 && exponent <= 99) text[length++] = 'E';
  length += exponent_digits(text + length, exponent);
  return length;
}

std::size_t integer_text(char* text, int value) {
  char reversed[16];
  std::size_t count = 0;
  long long magnitude = value;
  if (magnitude < 0) magnitude = -magnitude;
  do {
    reversed[count++] = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  std::size_t length = 0;
  if (value < 0) text[length++] = '-';
  while (count > 0) text[length++] = reversed[--count];
  return length;
}

// Right-justifies `length` characters of text in `width` columns, or fills the
// field with asterisks when the text does not fit.
std::size_t place_in_field(char* out, const char* text, std::size_t length, int width) {
  if (width <= 0) return 0;
  const std::size_t columns = static_cast<std::size_t>(width);
  if (length > columns) {
    std::fill(out, out + columns, '*');
  } else {
    std::fill(out, out + (columns - length), ' ');
    std::memcpy(out + (columns - length), text, length);
  }
  return columns;
}

std::size_t fill_asterisks(char* out, int width) {
  if (width <= 0) return 0;
  std::fill(out, out + width, '*');
  return static_cast<std::size_t>(width);
}

// One record under construction, in a fixed buffer.
class RecordText {
 public:
  void append(const char* text, std::size_t length) {
    if (length > max_record_length - length_)
      throw RunError("text record longer than " + std::to_string(max_record_length) + " characters");
    std::memcpy(text_ + length_, text, length);
    length_ += length;
  }
  void append_blanks(std::size_t count) {
    if (count > max_record_length - length_)
      throw RunError("text record longer than " + std::to_string(max_record_length) + " characters");
    std::fill(text_ + length_, text_ + length_ + count, ' ');
    length_ += count;
  }
  // Room for a field of `width` characters, to be filled by the caller.
  char* reserve(std::size_t width) {
    if (width > max_record_length - length_)
      throw RunError("text record longer than " + std::to_string(max_record_length) + " characters");
    char* field = text_ + length_;
    length_ += width;
    return field;
  }
  std::string_view view() const { return {text_, length_}; }
  void clear() { length_ = 0; }

 private:
  char text_[max_record_length];
  std::size_t length_ = 0;
};

// ---------------------------------------------------------------------------
// Format interpretation

[[noreturn]] void format_error(std::string_view format, const char* problem) {
  throw RunError("format \"" + std::string(format) + "\": " + problem);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Reads an unsigned count at `position`, or -1 when no digit stands there.
int read_count(std::string_view format, std::size_t& position) {
  if (position >= format.size() || !is_digit(format[position])) return -1;
  int count = 0;
  while (position < format.size() && is_digit(format[position])) {
    count = count * 10 + (format[position] - '0');
    if (count > max_format_count) format_error(format, "count too large");
    ++position;
  }
  return count;
}

std::size_t skip_blanks(std::string_view format, std::size_t position) {
  while (position < format.size() && format[position] == ' ') ++position;
  return position;
}

// A data edit descriptor: I (integer), F (fixed) or E (exponent form).
struct DataDescriptor {
  char letter;
  int width;
  int decimals;
};

DataDescriptor read_data_descriptor(std::string_view format, std::size_t& position) {
  DataDescriptor descriptor{upper(format[position]), 0, 0};
  ++position;
  descriptor.width = read_count(format, position);
  if (descriptor.width <= 0) format_error(format, "data descriptor without a width");
  if (descriptor.width > static_cast<int>(max_record_length)) format_error(format, "field wider than a record");
  if (descriptor.letter == 'I') return descriptor;
  if (position >= format.size() || format[position] != '.') format_error(format, "F or E descriptor without decimals");
  ++position;
  descriptor.decimals = read_count(format, position);
  if (descriptor.decimals < 0) format_error(format, "F or E descriptor without decimals");
  if (descriptor.letter == 'E' && descriptor.decimals == 0) format_error(format, "E descriptor without digits");
  return descriptor;
}

void write_field(RecordText& record, const DataDescriptor& descriptor, const Item& item, std::string_view format) {
  char* field = record.reserve(static_cast<std::size_t>(descriptor.width));
  switch (descriptor.letter) {
    case 'I':
      if (item.kind != Item::Kind::integer) format_error(format, "I descriptor given an item that is not an integer");
      format_integer_field(field, item.integer_value, descriptor.width);
      break;
    case 'F':
      if (item.kind != Item::Kind::real) format_error(format, "F descriptor given an item that is not a real");
      format_fixed_field(field, item.real_value, descriptor.width, descriptor.decimals);
      break;
    default:
      if (item.kind != Item::Kind::real) format_error(format, "E descriptor given an item that is not a real");
      format_exponent_field(field, item.real_value, descriptor.width, descriptor.decimals);
      break;
  }
}

// A parenthesised group being repeated: where its body starts and how many
// more times it is to be run after the current one.
struct GroupFrame {
  std::size_t body_start;
  int repeats_left;
};

}  // namespace

std::size_t format_integer_field(char* out, int value, int width) {
  char text[16];
  return place_in_field(out, text, integer_text(text, value), width);
}

std::size_t format_fixed_field(char* out, float value, int width, int decimals) {
  // The text holds the point and the decimals, so with d >= w it can never fit;
  // fields are at most a record wide, which bounds the text buffer (sign, at
  // most 39 integer digits of a float, point, decimals).
  if (decimals < 0 || decimals >= width || width > static_cast<int>(max_record_length))
    return fill_asterisks(out, width);
  char text[48 + max_record_length];
  return place_in_field(out, text, fixed_text(text, value, decimals), width);
}

std::size_t format_exponent_field(char* out, float value, int width, int digits) {
  // Point, digits, exponent: with d >= w the text can never fit.
  if (digits <= 0 || digits >= width || width > static_cast<int>(max_record_length)) return fill_asterisks(out, width);
  char text[16 + max_record_length];
  return place_in_field(out, text, exponent_form_text(text, value, digits), width);
}

std::array<char, 2> format_i2(int value) {
  std::array<char, 2> text;
  format_integer_field(text.data(), value, 2);
  return text;
}

// The list-directed real: for 1 <= |v| < 10^7 (decade taken before rounding)
// the integer digits, a point and six decimals from seven significant digits;
// otherwise d.ddddddE+nn. A carry may add an integer digit (9.9999995 -> 10.000000).
std::size_t format_list_real(char* out, float value) {
  if (!std::isfinite(value)) return non_finite_text(out, value);
  const DecimalDigits decimal = expand(value);
  const DecimalDigits rounded = round_to_significant(decimal, value_digits);
  std::size_t length = 0;
  if (prints_minus(rounded)) out[length++] = '-';
  if (!decimal.zero && decimal.exponent >= 1 && decimal.exponent <= value_digits) {
    for (int position = 0; position < rounded.exponent; ++position) out[length++] = digit_at(rounded, position);
    out[length++] = '.';
    for (int place = 0; place < 6; ++place) out[length++] = digit_at(rounded, rounded.exponent + place);
    return length;
  }
  out[length++] = digit_at(rounded, 0);
  out[length++] = '.';
  for (int position = 1; position < value_digits; ++position) out[length++] = digit_at(rounded, position);
  out[length++] = 'E';
  const int exponent = rounded.zero ? 0 : rounded.exponent - 1;
  length += exponent_digits(out + length, exponent);
  return length;
}

// Formatted write. The format is read left to right once per pass:
//   literal ('text', "text", nH)  -> copied into the record
//   /                              -> the record is handed on, a new one begins
//   nX                             -> n blanks
//   r(group)                       -> the group's body r times
//   rIw, rFw.d, rEw.d              -> r fields, each taking the next item;
//                                     with no item left the statement ends here
//   closing parenthesis            -> the record ends; with items left the
//                                     format starts again from its beginning
void write_formatted(RecordSink& sink, std::string_view format, std::span<const Item> items) {
  const std::size_t open = skip_blanks(format, 0);
  if (open >= format.size() || format[open] != '(') format_error(format, "does not begin with (");
  const std::size_t body_start = open + 1;

  RecordText record;
  GroupFrame groups[max_group_depth];
  int depth = 0;
  std::size_t next_item = 0;
  bool item_taken_in_pass = false;
  std::size_t position = body_start;

  for (;;) {
    while (position < format.size() && (format[position] == ' ' || format[position] == ',')) ++position;
    if (position >= format.size()) format_error(format, "missing )");

    if (format[position] == ')') {
      if (depth > 0) {
        GroupFrame& group = groups[depth - 1];
        if (--group.repeats_left > 0) {
          position = group.body_start;
        } else {
          --depth;
          ++position;
        }
        continue;
      }
      sink.put_record(record.view());
      record.clear();
      if (next_item >= items.size()) return;
      // Without a data descriptor the remaining items could never be written.
      if (!item_taken_in_pass) format_error(format, "has no data descriptor for the remaining items");
      item_taken_in_pass = false;
      position = body_start;
      continue;
    }

    const int count = read_count(format, position);
    position = skip_blanks(format, position);
    if (position >= format.size()) format_error(format, "ends after a count");
    const char descriptor = upper(format[position]);
    switch (descriptor) {
      case '(':
        if (count == 0) format_error(format, "group repeated zero times");
        if (depth == max_group_depth) format_error(format, "groups nested too deeply");
        ++position;
        groups[depth++] = GroupFrame{position, count < 0 ? 1 : count};
        break;
      case 'H': {
        if (count <= 0) format_error(format, "H literal without a length");
        ++position;
        const std::size_t length = static_cast<std::size_t>(count);
        if (length > format.size() - position) format_error(format, "H literal runs past the end");
        record.append(format.data() + position, length);
        position += length;
        break;
      }
      case '\'':
      case '"': {
        if (count >= 0) format_error(format, "count before a quoted literal");
        const char quote = format[position++];
        for (;;) {
          if (position >= format.size()) format_error(format, "unterminated literal");
          if (format[position] == quote) {
            // A doubled quote stands for one quote character inside the literal.
            if (position + 1 < format.size() && format[position + 1] == quote) {
              record.append(&quote, 1);
              position += 2;
              continue;
            }
            ++position;
            break;
          }
          record.append(format.data() + position, 1);
          ++position;
        }
        break;
      }
      case 'X':
        record.append_blanks(count < 0 ? 1u : static_cast<std::size_t>(count));
        ++position;
        break;
      case '/':
        for (int slash = 0; slash < (count < 0 ? 1 : count); ++slash) {
          sink.put_record(record.view());
          record.clear();
        }
        ++position;
        break;
      case 'I':
      case 'F':
      case 'E': {
        if (count == 0) format_error(format, "data descriptor repeated zero times");
        const DataDescriptor data = read_data_descriptor(format, position);
        for (int repeat = 0; repeat < (count < 0 ? 1 : count); ++repeat) {
          if (next_item >= items.size()) {
            sink.put_record(record.view());
            return;
          }
          write_field(record, data, items[next_item++], format);
          item_taken_in_pass = true;
        }
        break;
      }
      default:
        format_error(format, "unknown edit descriptor");
    }
  }
}

// List-directed write: a leading blank, then each item in turn. A real (or
// integer) is right-justified in 15 columns when it is the first item or
// follows a character item, else in 16; a character item is copied as is. An
// item whose field would bring the sum of the field widths of the record to 79
// or more starts a new record (with the same field width).
void write_list_directed(RecordSink& sink, std::span<const Item> items) {
  RecordText record;
  record.append_blanks(1);
  std::size_t widths_used = 0;
  bool takes_first_width = true;
  for (const Item& item : items) {
    char text[48];
    const char* field_text = text;
    std::size_t length = 0;
    std::size_t width = 0;
    if (item.kind == Item::Kind::character) {
      field_text = item.characters.data();
      length = item.characters.size();
      width = length;
    } else {
      length = item.kind == Item::Kind::real ? format_list_real(text, item.real_value)
                                             : integer_text(text, item.integer_value);
      width = takes_first_width ? list_first_width : list_later_width;
    }
    if (widths_used > 0 && widths_used + width >= list_record_limit) {
      sink.put_record(record.view());
      record.clear();
      record.append_blanks(1);
      widths_used = 0;
    }
    record.append_blanks(width - length);
    record.append(field_text, length);
    widths_used += width;
    takes_first_width = item.kind == Item::Kind::character;
  }
  sink.put_record(record.view());
}

std::string printable(std::string_view text, bool cut_short) {
  constexpr std::size_t shown = 32;
  std::string result;
  for (std::size_t n = 0; n < text.size() && n < shown; ++n) {
    const unsigned char c = static_cast<unsigned char>(text[n]);
    if (c == '"' || c == '\\') {
      result += '\\';
      result += char(c);
    } else if (c >= 0x20 && c < 0x7f) {
      result += char(c);
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      result += "\\x";
      result += hex[c >> 4];
      result += hex[c & 15];
    }
  }
  if (cut_short || text.size() > shown) result += "...";
  return result;
}

}  // namespace bhs::text
