// File units and console bytes of the text layer.
#include "output/text_units.h"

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

#include "driver/process_life.h"
#include "model/run_error.h"

namespace bhs::text {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// File units

class UnitFiles : public ::testing::Test {
 protected:
  // mkdtemp rewrites the trailing XXXXXX in the buffer of pattern itself, so pattern names the
  // newly created directory afterwards; the ASSERT ends the test before directory_ is set if no
  // directory could be made.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "text_units_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  // remove_all also deletes any temporary files a unit left behind, so each test starts from its
  // own empty directory.
  void TearDown() override { fs::remove_all(directory_); }

  std::string path(const std::string& name) const { return (directory_ / name).string(); }
  // Binary mode keeps the CR LF bytes exactly as the units wrote them; an empty result alone does
  // not show whether the file exists.
  static std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The unnamed ofstream is destroyed at the end of this statement, so the bytes are on disk
  // before the units open the file.
  static void create(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }
  // Sorting makes the result independent of directory iteration order; temporaries beside a result
  // file are listed too, which is how the tests see leftovers.
  std::vector<std::string> directory_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path directory_;
};

// Each list-directed float takes a 16-character field: 1.0 prints as 8 spaces plus "1.000000",
// while 0.0123 switches to exponent form "1.230000E-02". A slash in a format ends the record, and
// an empty list-directed write still produces a record of one blank.
TEST_F(UnitFiles, RecordsEndInCarriageReturnLineFeed) {
  TextUnits units;
  units.open(3, path("temper.dat"), OpenMode::truncate);
  units.write_list_directed(3, {1.0f, 12.5f, 0.0123f});
  units.write_formatted(3, "('DSAA',/,'101 101')", {});
  units.write_list_directed(3, {});
  units.close(3);
  EXPECT_EQ(contents(path("temper.dat")),
            "        1.000000       12.500000    1.230000E-02\r\nDSAA\r\n101 101\r\n \r\n");
}

// A second truncating open with no writes must leave zero bytes, not the " 5" record from before.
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
  // fresh.dat is checked for existence separately because contents returns "" for an empty file as
  // well.
  EXPECT_TRUE(fs::exists(path("fresh.dat")));
  EXPECT_EQ(contents(path("fresh.dat")), "");
}

TEST_F(UnitFiles, ResultFileAppearsOnlyWhenComplete) {
  create(path("t 1.grd"), "previous run\r\n");
  TextUnits units;
  units.open(1, path("t 1.grd"), OpenMode::replace_when_complete);
  units.write_formatted(1, "('DSAA')", {});
  // While it is written the old file stands unchanged; the new text is in a
  // temporary file beside it.
  EXPECT_EQ(contents(path("t 1.grd")), "previous run\r\n");
  // The two entries are the untouched old file and the temporary holding "DSAA".
  EXPECT_EQ(directory_entries().size(), 2u);
  units.close(1);
  EXPECT_EQ(contents(path("t 1.grd")), "DSAA\r\n");
  EXPECT_EQ(directory_entries(), (std::vector<std::string>{"t 1.grd"}));
}

// Reopening unit 1 completes t 1.grd, renaming its temporary onto the final name. The first reopen
// leaves time.dat created and empty.
TEST_F(UnitFiles, OpeningAUnitClosesItsFileFirst) {
  TextUnits units;
  units.open(1, path("time.dat"), OpenMode::keep_existing);
  units.open(1, path("t 1.grd"), OpenMode::replace_when_complete);
  units.write_formatted(1, "('first')", {});
  units.open(1, path("c 1.grd"), OpenMode::replace_when_complete);
  EXPECT_EQ(contents(path("t 1.grd")), "first\r\n");
  EXPECT_EQ(units.file_name(1), path("c 1.grd"));
  units.close(1);
  units.close(1);  // closing a closed unit does nothing
  EXPECT_EQ(directory_entries(), (std::vector<std::string>{"c 1.grd", "t 1.grd", "time.dat"}));
}

// abandon_all drops only the replace_when_complete units (1 and 2) and deletes their temporaries.
// w 3.grd never appears, and w 2.grd keeps its older complete text. The truncate unit 3 stays open
// with its record.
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
  // List-directed zero is written in exponent form, not as 0.000000.
  EXPECT_EQ(contents(path("temper.dat")), "    0.000000E+00\r\n");
}

// The first scope is left by an exception and its destructor discards the partial result. The
// second scope ends normally and its destructor completes the file under its final name.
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

// A file written in place (the time series) must be a regular file: a device
// or a FIFO at its name is refused when it is opened, naming the file and what
// stands there, before a byte is written. (A full disk under a regular file is
// injected by the fault tests of tests/faults.)
TEST_F(UnitFiles, ADeviceInPlaceOfAFileIsRefusedNamingIt) {
  // Without this device the refusal cannot be shown, so the test is skipped rather than failed.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TextUnits units;
  try {
    units.open(3, "/dev/full", OpenMode::truncate);
    FAIL() << "a character device was opened as a result file";
  } catch (const RunError& error) {
    // The message must carry the quoted path and the kind of object found there.
    EXPECT_NE(std::string(error.what()).find("\"/dev/full\""), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("a character device"), std::string::npos) << error.what();
  }
  // A refused open leaves the unit closed, so close_all has nothing to complete and must not
  // throw.
  EXPECT_FALSE(units.is_open(3));
  EXPECT_NO_THROW(units.close_all());
}

TEST_F(UnitFiles, AResultThatCannotBeCompletedIsRemoved) {
  // The final name is a directory: the rename fails and the temporary goes.
  fs::create_directory(path("t 1.grd"));
  TextUnits units;
  units.open(1, path("t 1.grd"), OpenMode::replace_when_complete);
  units.write_formatted(1, "('DSAA')", {});
  // close reports the failed rename as a RunError. Afterwards only the directory remains, because
  // the temporary has been removed.
  EXPECT_THROW(units.close(1), RunError);
  EXPECT_EQ(directory_entries(), (std::vector<std::string>{"t 1.grd"}));
  EXPECT_TRUE(fs::is_directory(path("t 1.grd")));
}

// Unit numbers run from 1 to unit_count. A name with an embedded NUL is rejected rather than cut
// at the NUL, so no file "a" may appear. Writing to a unit that was never opened is an error as
// well.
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

// EXPECT_EXIT runs the block in a child process. The cleanup handler must delete the temporary and
// still let SIGTERM kill the child. std::_Exit(0) is reached only if the signal did not end the
// process, and that exit fails KilledBySignal. The parent then checks that the old result is
// intact.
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
  // Both streams are anonymous temporary files that vanish at fclose, so nothing is left on disk.
  Console() : output_(std::tmpfile()), input_(std::tmpfile()) {}
  ~Console() override {
    std::fclose(output_);
    std::fclose(input_);
  }
  // The flush puts all buffered bytes in the file before rewinding and reading them back from the
  // start.
  std::string shown() {
    std::fflush(output_);
    std::rewind(output_);
    std::string text;
    for (int c; (c = std::fgetc(output_)) != EOF;) text += static_cast<char>(c);
    return text;
  }
  // The rewind makes the next read start at the typed text, so type must be called before the
  // units read input.
  void type(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), input_);
    std::rewind(input_);
  }

  std::FILE* output_;
  std::FILE* input_;
};

// The first character of a console record is carriage control. "+" gives only "\r" (overprint),
// "0" gives two line ends, "1" gives a form feed, and a blank or any other character gives "\r\n"
// and is not shown. No line end follows the record itself.
TEST_F(Console, CarriageControlGoesBeforeTheRecordAndNothingAfter) {
  struct Case {
    const char* format;
    std::vector<Item> items;
    const char* bytes;
  };
  // Output stops at the first data descriptor without an item: f10.1 in the first case adds
  // nothing, and (i3) with no items yields only its carriage control. E and F fields print without
  // a leading zero, as in ".1235E+04".
  const Case cases[] = {
      {"(6h+time: ,f8.1,f10.1)", {998.82965f}, "\rtime:   998.8"},
      {"(1h+,2i8,2e12.4)", {2, 17, 1234.5f, 0.5f}, "\r       2      17   .1235E+04   .5000E+00"},
      {"('0after an empty line')", {}, "\r\n\r\nafter an empty line"},
      {"('1new page')", {}, "\fnew page"},
      {"(' plain')", {}, "\r\nplain"},
      {"('xshown from its second character')", {}, "\r\nshown from its second character"},
      {"(i3)", {}, "\r\n"},
  };
  // Each case gets its own output stream so that its bytes can be compared alone.
  for (const Case& c : cases) {
    std::FILE* output = std::tmpfile();
    TextUnits units(output, input_);
    // console_formatted takes an initializer list; pass the items through one.
    switch (c.items.size()) {
      case 0:
        units.console_formatted(c.format, {});
        break;
      case 1:
        units.console_formatted(c.format, {c.items[0]});
        break;
      default:
        // This branch reads four items, so every case with more than one item must have exactly
        // four.
        units.console_formatted(c.format, {c.items[0], c.items[1], c.items[2], c.items[3]});
        break;
    }
    std::rewind(output);
    std::string text;
    for (int ch; (ch = std::fgetc(output)) != EOF;) text += static_cast<char>(ch);
    std::fclose(output);
    EXPECT_EQ(text, c.bytes) << c.format;
  }
}

// The empty list-directed record contributes only its "\r\n", and the "+" record then returns to
// the start of that blank line. Zero in f8.1 prints as ".0". console_read_line consumes the single
// typed newline.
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

// console_read_line consumes input up to and including one newline. At end of input it returns at
// once instead of failing.
TEST_F(Console, ReadLineTakesOneLineAndReturnsAtEndOfInput) {
  type("typed text\nnext line\n");
  TextUnits units(output_, input_);
  units.console_read_line();
  // This fgetc also consumes the 'n', so the next read_line takes the rest of "next line".
  EXPECT_EQ(std::fgetc(input_), 'n');  // exactly one line was taken
  units.console_read_line();
  units.console_read_line();  // end of input counts as Enter, again and again
  units.console_read_line();
  EXPECT_TRUE(std::feof(input_));
}

}  // namespace
}  // namespace bhs::text
