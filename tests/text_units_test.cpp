// File units, console bytes and the list-directed reader of the text layer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model/run_error.h"
#include "output/text_units.h"

namespace bhs::text {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// List-directed reads

// An input file held in a temporary stream, read by successive statements.
class InputFile {
 public:
  explicit InputFile(const std::string& content) : file_(std::tmpfile()) {
    std::fwrite(content.data(), 1, content.size(), file_);
    std::rewind(file_);
  }
  ~InputFile() { std::fclose(file_); }
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
};

std::vector<float> read_reals(std::FILE* file, int count, float initial) {
  std::vector<float> values(static_cast<std::size_t>(count), initial);
  ListReader reader(file, "Initdat, record 1");
  for (float& value : values) reader.read_real(value, "value");
  reader.finish();
  return values;
}

std::vector<int> read_integers(std::FILE* file, int count, int initial) {
  std::vector<int> values(static_cast<std::size_t>(count), initial);
  ListReader reader(file, "Initdat, record 1");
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
      {"1.5,,3\n", {1.5f, -1.0f, 3.0f}},       // two commas: a null
      {"2*4 5\n", {4.0f, 4.0f, 5.0f}},
      {"3*\n", {-1.0f, -1.0f, -1.0f}},         // r* gives r nulls
      {"2*,7\n", {-1.0f, -1.0f, 7.0f}},
      {"1 2 / 3\n", {1.0f, 2.0f, -1.0f}},      // a slash ends the statement
      {"/\n", {-1.0f, -1.0f, -1.0f}},
      {"1/\n", {1.0f, -1.0f, -1.0f}},
      {"1\t2 , 3\n", {1.0f, 2.0f, 3.0f}},      // blanks and tabs around a comma
      {" , 5 6\n", {-1.0f, 5.0f, 6.0f}},       // a comma first: a null
      {"1,\n,3\n", {1.0f, -1.0f, 3.0f}},       // end of record counts as a blank
      {"1\n,3 4\n", {1.0f, 3.0f, 4.0f}},       // blank (line end) then comma: one separator
      {"1.5D3 2e-5 -.5\n", {1500.0f, 2.0e-5f, -0.5f}},
      {"5. +7 1.25d-2\n", {5.0f, 7.0f, 0.0125f}},
      {"1E+2 -3 .5E1\n", {100.0f, -3.0f, 5.0f}},
      {"1\r\n2\r\n3\r\n", {1.0f, 2.0f, 3.0f}},  // CR LF line ends
      {"1 2 3", {1.0f, 2.0f, 3.0f}},           // last record without a line end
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
    ListReader reader(file.get(), "Initdat, record 12");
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
    ListReader reader(second.get(), "console");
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
  ListReader reader(file.get(), context);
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
      {"99999999999999999999999 1\n", true, "Initdat, record 3: integer beyond the 32-bit range for ny, found \"99999999999999999999999\""},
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
      {"-3.5D38 1\n", false, "Initdat, record 3: real beyond the single-precision range for porosity, found \"-3.5D38\""},
      {"1e999999999999 1\n", false, "Initdat, record 3: real beyond the single-precision range for porosity, found \"1e999999999999\""},
      {std::string("\x01\xff\x00\"\\", 5) + " 1\n", false, "Initdat, record 3: expected a real for porosity, found \"\\x01\\xff\\x00\\\"\\\\\""},
      {std::string(1 << 20, '7') + "\n", true, "Initdat, record 3: expected an integer for ny, found \"77777777777777777777777777777777...\""},
      {std::string(40, 'x') + "\n", false, "Initdat, record 3: expected a real for porosity, found \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\""},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(read_error(c.input, c.integer_item, "Initdat, record 3"), c.message) << c.input.substr(0, 40);
  }
}

TEST(ListRead, ContextIsKeptWhenTheCallersTextIsGone) {
  InputFile file("x\n");
  auto context = std::make_unique<std::string>("Initdat, record ");
  *context += "9";
  ListReader reader(file.get(), *context);
  context.reset();
  int value = 0;
  try {
    reader.read_integer(value, "nz");
    FAIL() << "no error";
  } catch (const RunError& error) {
    EXPECT_EQ(std::string(error.what()), "Initdat, record 9: expected an integer for nz, found \"x\"");
  }
}

// ---------------------------------------------------------------------------
// File units

class UnitFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "text_units_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { fs::remove_all(directory_); }

  std::string path(const std::string& name) const { return (directory_ / name).string(); }
  static std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void create(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  std::vector<std::string> directory_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path directory_;
};

TEST_F(UnitFiles, RecordsEndInCarriageReturnLineFeed) {
  TextUnits units;
  units.open(3, path("temper.dat"), OpenMode::truncate);
  units.write_list_directed(3, {1.0f, 12.5f, 0.0123f});
  units.write_formatted(3, "('DSAA',/,'101 101')", {});
  units.write_list_directed(3, {});
  units.close(3);
  EXPECT_EQ(contents(path("temper.dat")), "        1.000000       12.500000    1.230000E-02\r\nDSAA\r\n101 101\r\n \r\n");
}

TEST_F(UnitFiles, TruncateEmptiesAnOlderLongerFile) {
  create(path("temper.dat"), std::string(5000, 'o'));
  TextUnits units;
  units.open(3, path("temper.dat"), OpenMode::truncate);
  units.write_formatted(3, "(i2)", {5});
  units.close(3);
  EXPECT_EQ(contents(path("temper.dat")), " 5\r\n");
  units.open(3, path("temper.dat"), OpenMode::truncate);
  units.close(3);
  EXPECT_EQ(contents(path("temper.dat")), "");
}

TEST_F(UnitFiles, KeepExistingCreatesAMissingFileAndLeavesAnExistingOne) {
  create(path("time.dat"), "old bytes\r\n");
  TextUnits units;
  units.open(2, path("time.dat"), OpenMode::keep_existing);
  units.open(3, path("fresh.dat"), OpenMode::keep_existing);
  units.close_all();
  EXPECT_EQ(contents(path("time.dat")), "old bytes\r\n");
  EXPECT_TRUE(fs::exists(path("fresh.dat")));
  EXPECT_EQ(contents(path("fresh.dat")), "");
}

TEST_F(UnitFiles, ReadingAMissingFileFailsWithoutCreatingIt) {
  TextUnits units;
  try {
    units.open(1, path("Initdat"), OpenMode::read);
    FAIL() << "no error";
  } catch (const RunError& error) {
    EXPECT_NE(std::string(error.what()).find("Initdat\""), std::string::npos) << error.what();
  }
  EXPECT_FALSE(fs::exists(path("Initdat")));
  EXPECT_FALSE(units.is_open(1));
}

TEST_F(UnitFiles, ReadStatementsOnAUnit) {
  create(path("Initdat"), "0.2 4000. 500. remark\r\n100. 5000. 41\r\n");
  TextUnits units;
  units.open(1, path("Initdat"), OpenMode::read);
  float radius = 0.0f;
  int nx = 0;
  float spacing = 0.0f;
  {
    ListReader reader = units.read_statement(1, "Initdat, record 1");
    reader.read_real(radius, "well_radius");
    reader.finish();
  }
  {
    ListReader reader = units.read_statement(1, "Initdat, record 2");
    reader.read_real(spacing, "well_spacing_x");
    reader.read_real(spacing, "domain_length_x");
    reader.read_integer(nx, "nx");
    reader.finish();
  }
  EXPECT_EQ(radius, 0.2f);
  EXPECT_EQ(spacing, 5000.0f);
  EXPECT_EQ(nx, 41);
  EXPECT_THROW(units.write_list_directed(1, {1.0f}), RunError);  // opened for reading
  EXPECT_THROW(units.read_statement(2, "unit 2"), RunError);     // not open
}

TEST_F(UnitFiles, ResultFileAppearsOnlyWhenComplete) {
  create(path("t 1.grd"), "previous run\r\n");
  TextUnits units;
  units.open(1, path("t 1.grd"), OpenMode::replace_when_complete);
  units.write_formatted(1, "('DSAA')", {});
  // While it is written the old file stands unchanged; the new text is in a
  // temporary file beside it.
  EXPECT_EQ(contents(path("t 1.grd")), "previous run\r\n");
  EXPECT_EQ(directory_entries().size(), 2u);
  units.close(1);
  EXPECT_EQ(contents(path("t 1.grd")), "DSAA\r\n");
  EXPECT_EQ(directory_entries(), (std::vector<std::string>{"t 1.grd"}));
}

TEST_F(UnitFiles, OpeningAUnitClosesItsFileFirst) {
  create(path("Initdat"), "1\n");
  TextUnits units;
  units.open(1, path("Initdat"), OpenMode::read);
  units.open(1, path("t 1.grd"), OpenMode::replace_when_complete);
  units.write_formatted(1, "('first')", {});
  units.open(1, path("c 1.grd"), OpenMode::replace_when_complete);
  EXPECT_EQ(contents(path("t 1.grd")), "first\r\n");
  EXPECT_EQ(units.file_name(1), path("c 1.grd"));
  units.close(1);
  units.close(1);  // closing a closed unit does nothing
  EXPECT_EQ(directory_entries(), (std::vector<std::string>{"Initdat", "c 1.grd", "t 1.grd"}));
}

TEST_F(UnitFiles, AbandonedResultFilesLeaveNoTrace) {
  create(path("w 2.grd"), "complete older result\r\n");
  TextUnits units;
  units.open(3, path("temper.dat"), OpenMode::truncate);
  units.write_list_directed(3, {0.0f});
  units.open(1, path("w 2.grd"), OpenMode::replace_when_complete);
  units.write_formatted(1, "('DSAA')", {});
  units.open(2, path("w 3.grd"), OpenMode::replace_when_complete);
  units.abandon_all();
  EXPECT_FALSE(units.is_open(1));
  EXPECT_FALSE(units.is_open(2));
  EXPECT_TRUE(units.is_open(3));  // the time series keeps the records written so far
  EXPECT_EQ(contents(path("w 2.grd")), "complete older result\r\n");
  EXPECT_EQ(directory_entries(), (std::vector<std::string>{"temper.dat", "w 2.grd"}));
  EXPECT_EQ(contents(path("temper.dat")), "    0.000000E+00\r\n");
}

TEST_F(UnitFiles, AnErrorUnwindingPastTheUnitsDiscardsResultFiles) {
  try {
    TextUnits units;
    units.open(1, path("veloc 1.dat"), OpenMode::replace_when_complete);
    units.write_formatted(1, "('half')", {});
    throw RunError("stopped");
  } catch (const RunError&) {
  }
  EXPECT_TRUE(directory_entries().empty());
  {
    TextUnits units;
    units.open(1, path("veloc 1.dat"), OpenMode::replace_when_complete);
    units.write_formatted(1, "('whole')", {});
  }
  EXPECT_EQ(contents(path("veloc 1.dat")), "whole\r\n");
}

TEST_F(UnitFiles, AFullDiskIsAnErrorNamingTheFile) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TextUnits units;
  units.open(3, "/dev/full", OpenMode::truncate);
  try {
    units.write_list_directed(3, {1.0f, 2.0f, 3.0f});
    FAIL() << "no error";
  } catch (const RunError& error) {
    EXPECT_NE(std::string(error.what()).find("\"/dev/full\""), std::string::npos) << error.what();
  }
  EXPECT_THROW(units.close_all(), RunError);
  EXPECT_FALSE(units.is_open(3));
}

TEST_F(UnitFiles, AResultThatCannotBeCompletedIsRemoved) {
  // The final name is a directory: the rename fails and the temporary goes.
  fs::create_directory(path("t 1.grd"));
  TextUnits units;
  units.open(1, path("t 1.grd"), OpenMode::replace_when_complete);
  units.write_formatted(1, "('DSAA')", {});
  EXPECT_THROW(units.close(1), RunError);
  EXPECT_EQ(directory_entries(), (std::vector<std::string>{"t 1.grd"}));
  EXPECT_TRUE(fs::is_directory(path("t 1.grd")));
}

TEST_F(UnitFiles, BadUnitsAndNamesAreErrors) {
  TextUnits units;
  EXPECT_THROW(units.open(0, path("a"), OpenMode::truncate), RunError);
  EXPECT_THROW(units.open(TextUnits::unit_count + 1, path("a"), OpenMode::truncate), RunError);
  EXPECT_THROW(units.open(1, "", OpenMode::truncate), RunError);
  std::string embedded_nul = path("a");
  embedded_nul += '\0';
  embedded_nul += "b";
  EXPECT_THROW(units.open(1, embedded_nul, OpenMode::truncate), RunError);
  EXPECT_THROW(units.write_formatted(2, "(i2)", {1}), RunError);
  EXPECT_TRUE(directory_entries().empty());
}

TEST_F(UnitFiles, InterruptRemovesTheResultBeingWritten) {
  create(path("t 1.grd"), "from the completed output time\r\n");
  const std::string name = path("t 1.grd");
  EXPECT_EXIT(
      {
        install_interrupt_cleanup();
        TextUnits units;
        units.open(1, name, OpenMode::replace_when_complete);
        units.write_formatted(1, "('DSAA')", {});
        std::raise(SIGTERM);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(directory_entries(), (std::vector<std::string>{"t 1.grd"}));
  EXPECT_EQ(contents(name), "from the completed output time\r\n");
}

// ---------------------------------------------------------------------------
// Console

// Console output and input captured in temporary streams.
class Console : public ::testing::Test {
 protected:
  Console() : output_(std::tmpfile()), input_(std::tmpfile()) {}
  ~Console() override {
    std::fclose(output_);
    std::fclose(input_);
  }
  std::string shown() {
    std::fflush(output_);
    std::rewind(output_);
    std::string text;
    for (int c; (c = std::fgetc(output_)) != EOF;) text += static_cast<char>(c);
    return text;
  }
  void type(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), input_);
    std::rewind(input_);
  }

  std::FILE* output_;
  std::FILE* input_;
};

TEST_F(Console, CarriageControlGoesBeforeTheRecordAndNothingAfter) {
  struct Case {
    const char* format;
    std::vector<Item> items;
    const char* bytes;
  };
  const Case cases[] = {
      {"(6h+time: ,f8.1,f10.1)", {998.82965f}, "\rtime:   998.8"},
      {"(1h+,2i8,2e12.4)", {2, 17, 1234.5f, 0.5f}, "\r       2      17   .1235E+04   .5000E+00"},
      {"('0after an empty line')", {}, "\r\n\r\nafter an empty line"},
      {"('1new page')", {}, "\fnew page"},
      {"(' plain')", {}, "\r\nplain"},
      {"('xshown from its second character')", {}, "\r\nshown from its second character"},
      {"(i3)", {}, "\r\n"},
  };
  for (const Case& c : cases) {
    std::FILE* output = std::tmpfile();
    TextUnits units(output, input_);
    // console_formatted takes an initializer list; pass the items through one.
    switch (c.items.size()) {
      case 0: units.console_formatted(c.format, {}); break;
      case 1: units.console_formatted(c.format, {c.items[0]}); break;
      default: units.console_formatted(c.format, {c.items[0], c.items[1], c.items[2], c.items[3]}); break;
    }
    std::rewind(output);
    std::string text;
    for (int ch; (ch = std::fgetc(output)) != EOF;) text += static_cast<char>(ch);
    std::fclose(output);
    EXPECT_EQ(text, c.bytes) << c.format;
  }
}

TEST_F(Console, StopSequenceOfATooSmallGrid) {
  type("\n");
  TextUnits units(output_, input_);
  units.console_list_directed({"T_max: ", 300.0f});
  units.console_list_directed({});
  units.console_formatted("(6h+time: ,f8.1,f10.1)", {0.0f});
  units.console_message("Minor nx");
  units.console_message("Press <ENTER> to finish");
  units.console_read_line();
  units.console_message("Stop - Program terminated.");
  EXPECT_EQ(shown(),
            "\r\nT_max:      300.000000\r\n\rtime:      .0"
            "\r\nMinor nx\r\nPress <ENTER> to finish\r\nStop - Program terminated.");
}

TEST_F(Console, ReadLineTakesOneLineAndReturnsAtEndOfInput) {
  type("typed text\nnext line\n");
  TextUnits units(output_, input_);
  units.console_read_line();
  EXPECT_EQ(std::fgetc(input_), 'n');  // exactly one line was taken
  units.console_read_line();
  units.console_read_line();  // end of input counts as Enter, again and again
  units.console_read_line();
  EXPECT_TRUE(std::feof(input_));
}

}  // namespace
}  // namespace bhs::text
