// The command line of the program: one declaration of every option
// (driver/options.def) gives the parser, the usage line, the --help text and
// the identity of a run that its checkpoint records.
//
// Used by main: `read_command_line` turns the words into RunOptions or says
// why it cannot; `usage_line` and `help_text` are printed as asked.
#pragma once

#include <string>

#include "driver/run.h"

namespace bhs {

// What the command line asks for.
enum class CommandLineRequest { run, help, version, wrong };

// Reads the words `argv[1 .. argc-1]` into `options`. --help or --version
// anywhere answers at once, whatever else is there (help before version);
// otherwise every word must be a declared option given at most once with a
// value of its form and range. Returns `wrong` with `message` (the text after
// "boreholesim: ", the usage line included where it helps) for anything else.
CommandLineRequest read_command_line(int argc, const char* const* argv, RunOptions& options, std::string& message);

// The usage line (three lines, no final newline).
const std::string& usage_line();
// The whole --help text.
std::string help_text();

// The identity of a run: every option that changes its results or adds a
// file, with its value, in declaration order ("--flow=march\n--fields=\n...").
// A checkpoint keeps it; a resumed run must have the same.
std::string run_identity(const RunOptions& options);

// The smallest relative residual the steady solves are asked for: a few
// units of double precision's rounding, below which no residual can be told
// from rounding noise.
inline constexpr double smallest_steady_tolerance = 1.0e-14;

}  // namespace bhs
