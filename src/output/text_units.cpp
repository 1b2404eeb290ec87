// File units and the console of the text layer.
//
// The run driver opens the files it writes on small unit numbers through
// `TextUnits`: "time.dat" kept as it is, the time series written
// from its start, and each result file under a temporary name beside its final
// name, renamed over it only when the file is complete. Records are formatted by
// text_format.cpp and written here with CR LF after each; console records get
// their carriage control. Every failure to open, write, flush, close or rename
// a file throws `RunError` naming the file, so a run never ends with status 0
// after losing data.
//
// Each result file is a `FileReplacement` (model/run_files.h), which also
// keeps its temporary name where the interrupt handlers remove it.
#include "output/text_units.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "model/run_error.h"
#include "model/run_files.h"
#include "output/file_io.h"

namespace bhs::text {
namespace {

// ---------------------------------------------------------------------------
// Messages

// Sinks that write a finished record to a file (followed by CR LF) or to the
// console (preceded by its carriage control).
class FileRecordSink final : public RecordSink {
 public:
  explicit FileRecordSink(FileWriter& file) : file_(file) {}
  void put_record(std::string_view text) override {
    file_.put(text);
    file_.put("\r\n");
  }

 private:
  FileWriter& file_;
};

// The first character of a console record is not shown; it selects what goes
// before the rest: '+' a carriage return only (the line is overwritten), '0'
// CR LF CR LF, '1' a form feed, anything else CR LF. Nothing follows the
// record. Each record is flushed at once so that progress lines are seen while
// the run goes on. Console output is a display only: a failure to show it does
// not stop the run.
class ConsoleRecordSink final : public RecordSink {
 public:
  explicit ConsoleRecordSink(std::FILE* console) : console_(console) {}
  void put_record(std::string_view text) override {
    const char control = text.empty() ? ' ' : text[0];
    const std::string_view shown = text.empty() ? text : text.substr(1);
    switch (control) {
      case '+':
        std::fputs("\r", console_);
        break;
      case '0':
        std::fputs("\r\n\r\n", console_);
        break;
      case '1':
        std::fputs("\f", console_);
        break;
      default:
        std::fputs("\r\n", console_);
        break;
    }
    std::fwrite(shown.data(), 1, shown.size(), console_);
    std::fflush(console_);
  }

 private:
  std::FILE* console_;
};

}  // namespace

// ---------------------------------------------------------------------------
// TextUnits

TextUnits::~TextUnits() {
  const bool unwinding = std::uncaught_exceptions() > uncaught_at_creation_;
  for (int unit = 1; unit <= unit_count; ++unit) {
    Unit& open_unit = units_[unit];
    if (!open_unit.file.is_open()) continue;
    if (unwinding && open_unit.replacement) {
      discard_temporary(open_unit);
      continue;
    }
    try {
      close(unit);
    } catch (...) {
      // Reported by close_all when the program ends normally; here only the
      // files are released (a failed result file has been removed by close).
    }
  }
}

TextUnits::Unit& TextUnits::unit_at(int unit) {
  if (unit < 1 || unit > unit_count) throw RunError("unit " + std::to_string(unit) + " does not exist");
  return units_[unit];
}

const std::string& TextUnits::file_name(int unit) const {
  if (unit < 1 || unit > unit_count) throw RunError("unit " + std::to_string(unit) + " does not exist");
  return units_[unit].name;
}

bool TextUnits::is_open(int unit) const { return unit >= 1 && unit <= unit_count && units_[unit].file.is_open(); }

TextUnits::Unit& TextUnits::require_open(int unit) {
  Unit& open_unit = unit_at(unit);
  if (!open_unit.file.is_open()) throw RunError("unit " + std::to_string(unit) + " is not open");
  return open_unit;
}

void TextUnits::open(int unit, std::string_view name, OpenMode mode) {
  Unit& target = unit_at(unit);
  close(unit);
  const std::string file_name(name);
  if (file_name.empty() || file_name.find('\0') != std::string::npos)
    throw RunError("cannot open " + quoted(printable(name, false)) + ": not a valid file name");

  std::unique_ptr<FileReplacement> replacement;
  switch (mode) {
    case OpenMode::keep_existing:
      // Appending never changes the bytes already there; a missing file is created.
      if (!target.file.open_end(file_name, file_name)) throw_file_error("open", file_name, errno);
      break;
    case OpenMode::truncate:
      if (!target.file.open_in_place(file_name, file_name)) throw_file_error("open", file_name, errno);
      break;
    case OpenMode::replace_when_complete:
      replacement = std::make_unique<FileReplacement>(file_name);
      if (!target.file.open_new(*replacement, file_name))
        throw_file_error("create a temporary file for", file_name, errno);
      break;
  }
  target.name = file_name;
  target.mode = mode;
  target.replacement = std::move(replacement);
}

// Closes the file and removes the temporary file of an incomplete result.
void TextUnits::discard_temporary(Unit& unit) noexcept {
  unit.file.discard();
  unit.replacement.reset();  // removes the temporary file
  unit.name.clear();
}

void TextUnits::close(int unit) {
  Unit& open_unit = unit_at(unit);
  // A failed result file is removed with its replacement.
  const std::unique_ptr<FileReplacement> replacement = std::move(open_unit.replacement);
  if (!open_unit.file.is_open()) return;
  open_unit.name.clear();
  open_unit.file.close();
  if (replacement) replacement->commit();
}

void TextUnits::close_all() {
  bool failed = false;
  RunError first_error("");
  for (int unit = 1; unit <= unit_count; ++unit) {
    try {
      close(unit);
    } catch (const RunError& error) {
      if (!failed) first_error = error;
      failed = true;
    }
  }
  if (failed) throw first_error;
}

void TextUnits::abandon_all() {
  for (int unit = 1; unit <= unit_count; ++unit) {
    if (units_[unit].replacement) discard_temporary(units_[unit]);
  }
}

// After a write statement: a file written in place (the time series) is
// flushed at once, so that it holds every record written so far should the run
// be stopped, and a full disk is reported by the statement that met it.
void TextUnits::write_records_done(Unit& unit) {
  if (!unit.replacement) unit.file.flush();
}

void TextUnits::write_formatted(int unit, std::string_view format, std::span<const Item> items) {
  Unit& open_unit = require_open(unit);
  FileRecordSink sink(open_unit.file);
  text::write_formatted(sink, format, items);
  write_records_done(open_unit);
}

void TextUnits::write_formatted(int unit, std::string_view format, std::initializer_list<Item> items) {
  write_formatted(unit, format, std::span<const Item>(items.begin(), items.size()));
}

void TextUnits::write_list_directed(int unit, std::initializer_list<Item> items) {
  Unit& open_unit = require_open(unit);
  FileRecordSink sink(open_unit.file);
  text::write_list_directed(sink, std::span<const Item>(items.begin(), items.size()));
  write_records_done(open_unit);
}

void TextUnits::console_formatted(std::string_view format, std::initializer_list<Item> items) {
  ConsoleRecordSink sink(console_output_);
  text::write_formatted(sink, format, std::span<const Item>(items.begin(), items.size()));
}

void TextUnits::console_list_directed(std::initializer_list<Item> items) {
  ConsoleRecordSink sink(console_output_);
  text::write_list_directed(sink, std::span<const Item>(items.begin(), items.size()));
}

void TextUnits::console_message(std::string_view text) {
  std::fputs("\r\n", console_output_);
  std::fwrite(text.data(), 1, text.size(), console_output_);
  std::fflush(console_output_);
}

// Reads up to and including the next line end; the end of input (or an input
// error) counts as the Enter key, so this never waits once input has ended.
void TextUnits::console_read_line() {
  std::fflush(console_output_);
  if (console_input_ == nullptr) return;
  for (;;) {
    const int c = std::getc(console_input_);
    if (c == '\n' || c == EOF) return;
  }
}

void TextUnits::console_flush() { std::fflush(console_output_); }

}  // namespace bhs::text
