// The list-directed reader of the input file: separators, nulls, repeat
// counts, slashes, records, single-precision rounding and the messages of bad input.
#include "driver/list_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/run_error.h"

namespace bhs {
namespace {

// ---------------------------------------------------------------------------
// List-directed reads

// An input text read by successive statements, each starting where the last one finished.
struct InputFile {
  explicit InputFile(std::string content) : text(std::move(content)) {}
  InputFile* get() { return this; }
  std::string text;
  std::size_t position = 0;
};

std::vector<float> read_reals(InputFile* file, int count, float initial) {
  std::vector<float> values(static_cast<std::size_t>(count), initial);
  ListReader reader(file->text, file->position, "Initdat, record 1");
  for (float& value : values) reader.read_real(value, "value");
  reader.finish();
  return values;
}

std::vector<int> read_integers(InputFile* file, int count, int initial) {
  std::vector<int> values(static_cast<std::size_t>(count), initial);
  ListReader reader(file->text, file->position, "Initdat, record 1");
  for (int& value : values) reader.read_integer(value, "value");
  reader.finish();
  return values;
}

TEST(ListRead, SeparatorsNullsRepeatsAndSlash) {
  struct Case {
    const char* input;
    std::vector<float> expected;  // read into items that start at -1
  };
  const Case cases[] = {
      {"1.5,,3\n", {1.5f, -1.0f, 3.0f}},  // two commas: a null
      {"2*4 5\n", {4.0f, 4.0f, 5.0f}},
      {"3*\n", {-1.0f, -1.0f, -1.0f}},  // r* gives r nulls
      {"2*,7\n", {-1.0f, -1.0f, 7.0f}},
      {"1 2 / 3\n", {1.0f, 2.0f, -1.0f}},  // a slash ends the statement
      {"/\n", {-1.0f, -1.0f, -1.0f}},
      {"1/\n", {1.0f, -1.0f, -1.0f}},
      {"1\t2 , 3\n", {1.0f, 2.0f, 3.0f}},  // blanks and tabs around a comma
      {" , 5 6\n", {-1.0f, 5.0f, 6.0f}},   // a comma first: a null
      {"1,\n,3\n", {1.0f, -1.0f, 3.0f}},   // end of record counts as a blank
      {"1\n,3 4\n", {1.0f, 3.0f, 4.0f}},   // blank (line end) then comma: one separator
      {"1.5D3 2e-5 -.5\n", {1500.0f, 2.0e-5f, -0.5f}},
      {"5. +7 1.25d-2\n", {5.0f, 7.0f, 0.0125f}},
      {"1E+2 -3 .5E1\n", {100.0f, -3.0f, 5.0f}},
      {"1\r\n2\r\n3\r\n", {1.0f, 2.0f, 3.0f}},  // CR LF line ends
      {"1 2 3", {1.0f, 2.0f, 3.0f}},            // last record without a line end
      {"0.2 4000. 500.  well radius, zone depth and length\n", {0.2f, 4000.0f, 500.0f}},
      {"1e-50 1e-40 -0\n", {0.0f, 1.0e-40f, -0.0f}},  // underflow is accepted
  };
  for (const Case& c : cases) {
    InputFile file(c.input);
    const std::vector<float> values = read_reals(file.get(), 3, -1.0f);
    for (std::size_t n = 0; n < 3; ++n) {
      EXPECT_EQ(values[n], c.expected[n]) << c.input << " item " << n;
      EXPECT_EQ(std::signbit(values[n]), std::signbit(c.expected[n])) << c.input << " item " << n;
    }
  }
}

TEST(ListRead, RealsAreRoundedOnceToSinglePrecision) {
  // Just above the midpoint between 1 and the next float: correctly rounded it
  // is 1 + 2^-23; through double it would land on the midpoint and tie to 1.
  InputFile file("1.0000000596046447753906251 16777217 0.1 3.4028235e38\n");
  const std::vector<float> values = read_reals(file.get(), 4, 0.0f);
  EXPECT_EQ(values[0], 1.0f + std::ldexp(1.0f, -23));
  EXPECT_EQ(values[1], 16777216.0f);
  EXPECT_EQ(values[2], 0.1f);
  EXPECT_EQ(values[3], std::numeric_limits<float>::max());
}

TEST(ListRead, IntegersAndStatementsOverSeveralRecords) {
  // Record 12 of the input: the count on one line, the times on the next two,
  // a remark after the last; then one more statement on the following line.
  InputFile file("3\n10. 20.\n50. years\n7 8\n");
  int count = 0;
  float times[3] = {};
  {
    ListReader reader(file.text, file.position, "Initdat, record 12");
    reader.read_integer(count, "output_count");
    for (int n = 0; n < count; ++n) reader.read_real(times[n], "output_times");
    reader.finish();
  }
  EXPECT_EQ(count, 3);
  EXPECT_EQ(times[0], 10.0f);
  EXPECT_EQ(times[1], 20.0f);
  EXPECT_EQ(times[2], 50.0f);
  EXPECT_EQ(read_integers(file.get(), 2, 0), (std::vector<int>{7, 8}));
}

TEST(ListRead, EachStatementStartsAtTheNextRecord) {
  InputFile file("3*7 8 9\n+12 -2147483648 2147483647\n\n5\n");
  EXPECT_EQ(read_integers(file.get(), 2, 0), (std::vector<int>{7, 7}));  // the third 7 and 8 9 are dropped
  EXPECT_EQ(read_integers(file.get(), 3, 0), (std::vector<int>{12, std::numeric_limits<int>::min(), 2147483647}));
  EXPECT_EQ(read_integers(file.get(), 1, 4), (std::vector<int>{5}));  // the empty line is only a blank
  // A slash leaves the items unchanged and the rest of its record is skipped.
  InputFile second("skip me\n/ 1 2\n6\n");
  {
    ListReader reader(second.text, second.position, "console");
    reader.finish();  // a read with no items consumes one record
  }
  EXPECT_EQ(read_integers(second.get(), 2, -3), (std::vector<int>{-3, -3}));
  EXPECT_EQ(read_integers(second.get(), 1, 0), (std::vector<int>{6}));
}

TEST(ListRead, LongLinesNeedNoBuffer) {
  // A megabyte of blanks before a value, and a megabyte of values after it.
  std::string content(1 << 20, ' ');
  content += "42";
  for (int n = 0; n < 250000; ++n) content += " 1.5";
  content += "\n17\n";
  InputFile file(content);
  EXPECT_EQ(read_integers(file.get(), 1, 0), (std::vector<int>{42}));
  EXPECT_EQ(read_integers(file.get(), 1, 0), (std::vector<int>{17}));
}

struct ErrorCase {
  std::string input;
  bool integer_item;
  const char* message;  // the whole message, or its start when it ends in "..."
};

std::string read_error(const std::string& input, bool integer_item, const std::string& context) {
  InputFile file(input);
  ListReader reader(file.text, file.position, context);
  try {
    int integer = 0;
    float real = 0.0f;
    if (integer_item) {
      reader.read_integer(integer, "ny");
      reader.read_integer(integer, "output_times(2)");
    } else {
      reader.read_real(real, "porosity");
      reader.read_real(real, "output_times(2)");
    }
  } catch (const RunError& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(ListRead, BadInputIsReportedWithContextItemAndValue) {
  const ErrorCase cases[] = {
      {"4.5 1\n", true, "Initdat, record 3: expected an integer for ny, found \"4.5\""},
      {"12abc 1\n", true, "Initdat, record 3: expected an integer for ny, found \"12abc\""},
      {"+ 1\n", true, "Initdat, record 3: expected an integer for ny, found \"+\""},
      {"2147483648 1\n", true, "Initdat, record 3: integer beyond the 32-bit range for ny, found \"2147483648\""},
      {"-2147483649 1\n", true, "Initdat, record 3: integer beyond the 32-bit range for ny, found \"-2147483649\""},
      {"99999999999999999999999 1\n", true,
       "Initdat, record 3: integer beyond the 32-bit range for ny, found \"99999999999999999999999\""},
      {"0*5 1\n", true, "Initdat, record 3: repeat count of zero for ny, found \"0*5\""},
      {"99999999999*5\n", true, "Initdat, record 3: repeat count out of range for ny, found \"99999999999*5\""},
      {"", true, "Initdat, record 3: end of file before ny"},
      {"\n\n  \r\n", true, "Initdat, record 3: end of file before ny"},
      {"1\n", true, "Initdat, record 3: end of file before output_times(2)"},
      {"NaN 1\n", false, "Initdat, record 3: expected a real for porosity, found \"NaN\""},
      {"nan 1\n", false, "Initdat, record 3: expected a real for porosity, found \"nan\""},
      {"inf 1\n", false, "Initdat, record 3: expected a real for porosity, found \"inf\""},
      {"-Infinity 1\n", false, "Initdat, record 3: expected a real for porosity, found \"-Infinity\""},
      {"0x1p3 1\n", false, "Initdat, record 3: expected a real for porosity, found \"0x1p3\""},
      {"1.5E 1\n", false, "Initdat, record 3: expected a real for porosity, found \"1.5E\""},
      {"E5 1\n", false, "Initdat, record 3: expected a real for porosity, found \"E5\""},
      {". 1\n", false, "Initdat, record 3: expected a real for porosity, found \".\""},
      {"1..2 1\n", false, "Initdat, record 3: expected a real for porosity, found \"1..2\""},
      {"1.5+3 1\n", false, "Initdat, record 3: expected a real for porosity, found \"1.5+3\""},
      {"'0.25' 1\n", false, "Initdat, record 3: expected a real for porosity, found \"'0.25'\""},
      {"1e39 1\n", false, "Initdat, record 3: real beyond the single-precision range for porosity, found \"1e39\""},
      {"-3.5D38 1\n", false,
       "Initdat, record 3: real beyond the single-precision range for porosity, found \"-3.5D38\""},
      {"1e999999999999 1\n", false,
       "Initdat, record 3: real beyond the single-precision range for porosity, found \"1e999999999999\""},
      {std::string("\x01\xff\x00\"\\", 5) + " 1\n", false,
       "Initdat, record 3: expected a real for porosity, found \"\\x01\\xff\\x00\\\"\\\\\""},
      {std::string(1 << 20, '7') + "\n", true,
       "Initdat, record 3: expected an integer for ny, found \"77777777777777777777777777777777...\""},
      {std::string(40, 'x') + "\n", false,
       "Initdat, record 3: expected a real for porosity, found \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\""},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(read_error(c.input, c.integer_item, "Initdat, record 3"), c.message) << c.input.substr(0, 40);
  }
}

TEST(ListRead, ContextIsKeptWhenTheCallersTextIsGone) {
  InputFile file("x\n");
  auto context = std::make_unique<std::string>("Initdat, record ");
  *context += "9";
  ListReader reader(file.text, file.position, *context);
  context.reset();
  int value = 0;
  try {
    reader.read_integer(value, "nz");
    FAIL() << "no error";
  } catch (const RunError& error) {
    EXPECT_EQ(std::string(error.what()), "Initdat, record 9: expected an integer for nz, found \"x\"");
  }
}

}  // namespace
}  // namespace bhs
