// Number fields, formatted records and list-directed records of the text layer:
// the exact characters of every form the result files and the console use.
#include "output/text_format.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "model/run_error.h"

namespace bhs::text {
namespace {

// Collects the records of one statement.
class RecordList final : public RecordSink {
 public:
  void put_record(std::string_view text) override { records.emplace_back(text); }
  std::vector<std::string> records;
};

std::string fixed(float value, int width, int decimals) {
  std::string out(static_cast<std::size_t>(width), '?');
  EXPECT_EQ(format_fixed_field(out.data(), value, width, decimals), static_cast<std::size_t>(width));
  return out;
}

std::string exponent(float value, int width, int digits) {
  std::string out(static_cast<std::size_t>(width), '?');
  EXPECT_EQ(format_exponent_field(out.data(), value, width, digits), static_cast<std::size_t>(width));
  return out;
}

std::string integer(int value, int width) {
  std::string out(static_cast<std::size_t>(width), '?');
  EXPECT_EQ(format_integer_field(out.data(), value, width), static_cast<std::size_t>(width));
  return out;
}

std::string list_real(float value) {
  char text[64];
  return std::string(text, format_list_real(text, value));
}

struct FieldCase {
  float value;
  int width;
  int decimals;
  const char* expected;
};

TEST(FixedField, RoundsFromSevenSignificantDigits) {
  const FieldCase cases[] = {
      {500.0f, 10, 1, "     500.0"},
      {0.5f, 10, 3, "      .500"},  // no digit before the point
      {0.0f, 10, 3, "      .000"},
      {-0.0f, 10, 3, "      .000"},     // negative zero has no minus
      {-0.0004f, 10, 3, "      .000"},  // rounds to zero: no minus
      {-0.0005f, 10, 3, "     -.001"},  // 5.0000002e-4 rounds away from zero
      {998.82965f, 8, 1, "   998.8"},
      {0.0f, 8, 1, "      .0"},
      {12345678.0f, 10, 1, "12345680.0"},  // eighth digit is not from the value
      {123456789.0f, 15, 1, "    123456800.0"},
      {0.9996f, 10, 3, "     1.000"},    // carry gains an integer digit
      {99999.99f, 10, 1, "  100000.0"},  // carry into a new leading digit
      {0.125f, 5, 2, "  .13"},           // exact half: away from zero
      {-0.125f, 5, 2, " -.13"},
      {2.5f, 4, 0, "  3."},
      {0.3f, 4, 0, "  0."},  // d = 0 below one half
      {-0.3f, 4, 0, "  0."},
      {0.7f, 4, 0, "  1."},
      {123.4f, 4, 1, "****"},  // does not fit
      {-12.5f, 5, 1, "-12.5"},
      {-12.5f, 4, 1, "****"},
      {1.0e10f, 10, 1, "**********"},
      {1.0e10f, 15, 1, "  10000000000.0"},
      {3.0f, 3, 3, "***"},  // the decimals alone do not fit
  };
  for (const FieldCase& c : cases) {
    EXPECT_EQ(fixed(c.value, c.width, c.decimals), c.expected)
        << "F" << c.width << "." << c.decimals << " of " << c.value;
  }
}

TEST(ExponentField, NoDigitBeforeThePoint) {
  const FieldCase cases[] = {
      {12.5f, 11, 4, "  .1250E+02"},
      {0.0123f, 11, 4, "  .1230E-01"},
      {0.0f, 11, 4, "  .0000E+00"},
      {-0.0f, 11, 4, "  .0000E+00"},
      {-0.00123f, 11, 4, " -.1230E-02"},
      {0.0001f, 11, 4, "  .1000E-03"},  // 9.9999997e-05 carries into the exponent
      {1.0e-5f, 11, 4, "  .1000E-04"},
      {0.99996f, 11, 4, "  .1000E+01"},
      {1.0f, 12, 4, "   .1000E+01"},
      {1234.5f, 12, 4, "   .1235E+04"},  // exact half: away from zero
      {1.03125f, 12, 5, "  .10313E+01"},
      {-1.03125f, 12, 5, " -.10313E+01"},
      {FLT_MAX, 11, 4, "  .3403E+39"},
      {FLT_TRUE_MIN, 11, 4, "  .1401E-44"},
      {1.0f / 3.0f, 15, 9, " .333333300E+00"},  // digits beyond the seventh are 0
      {-12.5f, 9, 4, "*********"},
      {-12.5f, 10, 4, "-.1250E+02"},
  };
  for (const FieldCase& c : cases) {
    EXPECT_EQ(exponent(c.value, c.width, c.decimals), c.expected)
        << "E" << c.width << "." << c.decimals << " of " << c.value;
  }
}

TEST(IntegerField, RightJustifiedOrAsterisks) {
  struct Case {
    int value;
    int width;
    const char* expected;
  };
  const Case cases[] = {
      {41, 3, " 41"},
      {1234, 3, "***"},
      {2, 8, "       2"},
      {-12, 3, "-12"},
      {-123, 3, "***"},
      {0, 1, "0"},
      {INT_MIN, 11, "-2147483648"},
      {INT_MIN, 10, "**********"},
      {INT_MAX, 10, "2147483647"},
  };
  for (const Case& c : cases) EXPECT_EQ(integer(c.value, c.width), c.expected) << "I" << c.width << " of " << c.value;
}

TEST(IntegerField, PassNumberText) {
  const std::pair<int, std::string> cases[] = {{7, " 7"},   {1, " 1"},  {12, "12"}, {21, "21"},
                                               {100, "**"}, {-1, "-1"}, {-10, "**"}};
  for (const auto& [value, expected] : cases) {
    const std::array<char, 2> text = format_i2(value);
    EXPECT_EQ(std::string(text.data(), 2), expected) << value;
  }
}

TEST(ListReal, FixedFormFromOneToTenMillionElseExponentForm) {
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1.000000"},
      {12.5f, "12.500000"},
      {123.456f, "123.456000"},
      {1234567.0f, "1234567.000000"},
      {9999999.0f, "9999999.000000"},
      {1.9999999f, "2.000000"},  // 1.99999988 rounds up at the seventh digit
      {-2.5f, "-2.500000"},
      {300.0f, "300.000000"},
      {0.1f, "1.000000E-01"},
      {0.5f, "5.000000E-01"},
      {0.0123f, "1.230000E-02"},
      {12345678.0f, "1.234568E+07"},
      {1.0e7f, "1.000000E+07"},
      {0.0f, "0.000000E+00"},
      {-0.0f, "0.000000E+00"},
      {0.0001f, "1.000000E-04"},  // 9.9999997e-05 carries into the exponent
      {1.0e-5f, "1.000000E-05"},
      {-0.0123f, "-1.230000E-02"},
      {0.99999994f, "9.999999E-01"},  // decade taken before rounding
      {FLT_MAX, "3.402823E+38"},
      {FLT_TRUE_MIN, "1.401298E-45"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(list_real(value), expected) << value;
}

TEST(NumberFields, NonFiniteValuesAreNamedNotFormatted) {
  EXPECT_EQ(list_real(NAN), "NaN");
  EXPECT_EQ(list_real(-INFINITY), "-Inf");
  EXPECT_EQ(fixed(INFINITY, 8, 1), "     Inf");
  EXPECT_EQ(exponent(NAN, 11, 4), "        NaN");
  EXPECT_EQ(exponent(-INFINITY, 3, 1), "***");
}

struct FormattedCase {
  const char* format;
  std::vector<Item> items;
  std::vector<std::string> records;
};

std::vector<std::string> formatted(std::string_view format, const std::vector<Item>& items) {
  RecordList sink;
  write_formatted(sink, format, std::span<const Item>(items));
  return sink.records;
}

TEST(FormattedWrite, RecordsOfTheProgramsFormats) {
  const FormattedCase cases[] = {
      // 6H takes "+time:", the blank after it is format text; F10.1 finds no item.
      {"(6h+time: ,f8.1,f10.1)", {998.82965f}, {"+time:   998.8"}},
      {"(6h+time: ,f8.1,f10.1)", {0.0f}, {"+time:      .0"}},
      {"(1h+,2i8,2e12.4)", {2, 17, 1234.5f, 0.5f}, {"+       2      17   .1235E+04   .5000E+00"}},
      {"('DSAA',/,'101 101',/,2('0. ',F10.1,/),2E11.4)",
       {500.0f, 250.0f, -1.5f, 12.5f},
       {"DSAA", "101 101", "0.      500.0", "0.      250.0", " -.1500E+01  .1250E+02"}},
      {"('DSAA',/,'101 ',I3,/,2('0. ',F10.1,/),2E11.4)",
       {21, 500.0f, 3000.0f, 0.0f, 1.0f},
       {"DSAA", "101  21", "0.      500.0", "0.     3000.0", "  .0000E+00  .1000E+01"}},
      {"(1x,3f10.3,5e12.4)",
       {125.0f, 0.5f, -90.0f, 1.0f, 2.5e-9f, -0.0f},
       {"    125.000      .500   -90.000   .1000E+01   .2500E-08   .0000E+00"}},
      // The statement ends at the first data descriptor without an item, after
      // the literals before it.
      {"('a',i3,'b',i3,'c')", {1}, {"a  1b"}},
      {"('a',i3,'b',i3,'c')", {1, 2}, {"a  1b  2c"}},
      {"('a',i3,'b',i3,'c')", {1, 2, 3}, {"a  1b  2c", "a  3b"}},  // reversion to the start
      {"('x',i3)", {}, {"x"}},
      {"(i3)", {}, {""}},
      {"(2x,i2,3x,'end')", {5}, {"   5   end"}},
      {"(i2,/)", {3}, {" 3", ""}},
      {"(3h,a),i1)", {4}, {",a)4"}},  // nH counts characters, commas and parentheses included
      {"('it''s',1H')", {}, {"it's'"}},
      {"(2(i1,2(i1)))", {1, 2, 3, 4, 5, 6}, {"123456"}},
      {"(2E11.4)", {1.0f, 2.0f}, {"  .1000E+01  .2000E+01"}},
      {"(2e11.4)", {1.0f, 2.0f}, {"  .1000E+01  .2000E+01"}},
      {" ( I2 , 2 X , F4.1 ) ", {7, 1.5f}, {" 7   1.5"}},
  };
  for (const FormattedCase& c : cases) EXPECT_EQ(formatted(c.format, c.items), c.records) << c.format;
}

TEST(FormattedWrite, GridRowOfOneHundredAndOneValuesTakesFifteenRecords) {
  std::vector<Item> row;
  for (int column = 0; column < 101; ++column) row.emplace_back(static_cast<float>(column) * 0.5f);
  const std::vector<std::string> records = formatted("(7e11.4)", row);
  ASSERT_EQ(records.size(), 15u);
  for (std::size_t line = 0; line < 14; ++line) EXPECT_EQ(records[line].size(), 77u) << line;
  EXPECT_EQ(records[14], "  .4900E+02  .4950E+02  .5000E+02");
  EXPECT_EQ(records[0].substr(0, 22), "  .0000E+00  .5000E+00");
  EXPECT_EQ(records[13].substr(66), "  .4850E+02");
}

TEST(FormattedWrite, FaultyFormatsAreReportedNotLooped) {
  const std::pair<const char*, std::vector<Item>> cases[] = {
      {"('abc')", {1}},                          // items remain but nothing can take them
      {"(i3", {1}},                              // no closing parenthesis
      {"i3", {1}},                               // no opening parenthesis
      {"(q3)", {1}},                             // unknown descriptor
      {"(f8)", {1.0f}},                          // F without decimals
      {"(i3)", {1.0f}},                          // a real for an integer field
      {"(f8.1)", {1}},                           // an integer for a real field
      {"(e8.2)", {"text"}},                      // a character item for a data field
      {"(5h+ab)", {}},                           // H literal beyond the end
      {"('open)", {}},                           // unterminated literal
      {"(300x,'z')", {}},                        // record longer than the buffer
      {"(0(i1))", {1}},                          // group repeated zero times
      {"(9(9(9(9(9(9(9(9(9(i1))))))))))", {1}},  // nested too deeply
  };
  for (const auto& [format, items] : cases) {
    RecordList sink;
    EXPECT_THROW(write_formatted(sink, format, std::span<const Item>(items)), RunError) << format;
  }
}

std::vector<std::string> list_directed(const std::vector<Item>& items) {
  RecordList sink;
  write_list_directed(sink, std::span<const Item>(items));
  return sink.records;
}

TEST(ListDirectedWrite, RecordLayout) {
  const std::pair<std::vector<Item>, std::vector<std::string>> cases[] = {
      // The time-series record: 15 columns for the first real, 16 for the others.
      {{1.0f, 12.5f, 0.0123f}, {"        1.000000       12.500000    1.230000E-02"}},
      {{"T_max: ", 300.0f}, {" T_max:      300.000000"}},
      {{}, {" "}},
      // A real after a character item takes the first width again.
      {{1.0f, "ab", 2.0f}, {"        1.000000ab       2.000000"}},
      // Four reals fit (15 + 3 x 16 = 63); a fifth would reach 79 and starts the
      // next record in its 16 columns.
      {{1.0f, 2.0f, 3.0f, 4.0f, 5.0f},
       {"        1.000000        2.000000        3.000000        4.000000", "         5.000000"}},
      // 14 + 15 + 3 x 16 = 77 stays below 79 ...
      {{"abcdefghijklmn", 1.0f, 2.0f, 3.0f, 4.0f},
       {" abcdefghijklmn       1.000000        2.000000        3.000000        4.000000"}},
      // ... 16 + 15 + 3 x 16 = 79 does not.
      {{"abcdefghijklmnop", 1.0f, 2.0f, 3.0f, 4.0f},
       {" abcdefghijklmnop       1.000000        2.000000        3.000000", "         4.000000"}},
      {{-0.0f, -1.5f}, {"    0.000000E+00       -1.500000"}},
  };
  for (const auto& [items, records] : cases) EXPECT_EQ(list_directed(items), records);
}

// A velocity-list record: a blank, three F10.3 and three E12.4 fields.
TEST(FormattedWrite, VelocityRecordIsSixtySevenCharacters) {
  const std::vector<std::string> records =
      formatted("(1x,3f10.3,5e12.4)", {-1234.5f, 99999.99f, -179.99f, 1.0f, -3.25e-12f, 7.5e20f});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], "  -1234.500 99999.990  -179.990   .1000E+01  -.3250E-11   .7500E+21");
  EXPECT_EQ(records[0].size(), 67u);
}

}  // namespace
}  // namespace bhs::text
