"""The names and constants the program and the tools share, read from the
program's own declarations (the .def tables its C++ code includes), so that a
tool never holds a typed-in copy:

  run_files.def           the files of a run: RUN_FILES (C++ name -> RunFile),
                          NUMBERED_FILES (the result files of an output time,
                          in declared order) and numbered_file_name
  model_constants.def     CONSTANTS: name -> value of the constants of the
                          model the tools compute with (seconds_per_year,
                          substep_count, output_points, ...)
  field_variables.def     FIELD_VARIABLES: name -> FieldVariable of every
                          variable of the field file (coordinates, constants
                          and node fields with their units and meanings),
                          FIELD_ATTRIBUTES: name -> meaning of its global
                          attributes, FIELD_DIMENSIONS
  flow_check_columns.def  FLOW_CHECK_COLUMNS: the columns of "flow_check.csv"
                          in file order
  options.def             OPTIONS: key -> Option, the program's command-line
                          options (spelling, form, value, effect, help)
  run_outcomes.def        EXIT_STATUSES: name -> the program's exit status
                          (status_failure, ..., status_stopped_with_checkpoint),
                          RUN_MESSAGES: name -> the start of a message on
                          standard error the tools act on (cannot_resume,
                          directory_locked), after "boreholesim: "
  console_lines.def       CONSOLE_LINES: name -> ConsoleLine, the formats of
                          the console lines the tools read back (sweep
                          progress, step time, steady update and note)

Looking a name up (run_file("time_series_file_name"), field_variable("x"),
option("resume")) raises KeyError when the program no longer declares it, so
a rename in the program stops a tool at once instead of letting it look for a
file that no run writes.

An installed tree keeps the tables beside this module; a source tree has them
under src/ (where each table stands is in DECLARATIONS).
"""

import collections
import os
import re

# Each table and the directory of the source tree that holds it.
DECLARATIONS = {
    "input_records.def": ("src", "model"),
    "run_files.def": ("src", "model"),
    "model_constants.def": ("src", "model"),
    "field_variables.def": ("src", "output"),
    "flow_check_columns.def": ("src", "output"),
    "options.def": ("src", "driver"),
    "run_outcomes.def": ("src", "model"),
    "console_lines.def": ("src", "driver"),
}

RunFile = collections.namedtuple("RunFile", "name text meaning")
NumberedFile = collections.namedtuple("NumberedFile", "name prefix suffix meaning")
Constant = collections.namedtuple("Constant", "type name value unit meaning")
FieldVariable = collections.namedtuple("FieldVariable", "kind name dimension units standard_name long_name comment")
Column = collections.namedtuple("Column", "name unit meaning")
Option = collections.namedtuple("Option", "key member spelling form value effect help")
ConsoleLine = collections.namedtuple("ConsoleLine", "name format values meaning")

# One argument of an entry: adjacent string literals (joined, as C++ joins
# them) or one bare word (a name, a number, a type).
_ARGUMENT = re.compile(r'\s*(?:((?:"(?:[^"\\\n]|\\.)*"\s*)+)|([\w:.+-]+))\s*([,)])')
_ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'"}
_COMMENT = re.compile(r'//[^\n]*|("(?:[^"\\\n]|\\.)*")')


def declaration_path(name):
    """The path of declaration table `name`: beside this module in an
    installed tree, else in its directory of the source tree."""
    here = os.path.dirname(os.path.abspath(__file__))
    for path in (os.path.join(here, name), os.path.join(here, "..", "..", *DECLARATIONS[name], name)):
        if os.path.isfile(path):
            return os.path.normpath(path)
    raise FileNotFoundError("the declaration %s is neither beside %s nor in %s"
                            % (name, here, "/".join(DECLARATIONS[name])))


def _string_value(literals):
    """The text of adjacent C++ string literals."""
    text = "".join(re.findall(r'"((?:[^"\\\n]|\\.)*)"', literals))
    return re.sub(r"\\(.)", lambda match: _ESCAPES.get(match.group(1), "\\" + match.group(1)), text)


def read_entries(path, macro, shape):
    """The entries of `macro` in the declaration at `path`, in order: each a
    tuple of its arguments, a string literal as its text and a bare word as
    written. `shape` says what each argument is ("t" text, "w" word); an entry
    of another shape, or one that does not end, raises ValueError naming the
    file and line. Entries start a line; the #define lines are no entries."""
    with open(path, encoding="utf-8") as stream:
        source = stream.read(1 << 20)
    # Comments out, string literals kept (a "//" inside a text stays).
    source = _COMMENT.sub(lambda match: match.group(1) or "", source)
    entries = []
    for start in re.finditer(r"^%s\(" % re.escape(macro), source, re.MULTILINE):
        line = source.count("\n", 0, start.start()) + 1
        position, arguments = start.end(), []
        while True:
            match = _ARGUMENT.match(source, position)
            if not match:
                raise ValueError("%s:%d: malformed %s entry" % (path, line, macro))
            literals, word, end = match.groups()
            arguments.append(("t", _string_value(literals)) if literals else ("w", word))
            position = match.end()
            if end == ")":
                break
        kinds = "".join(kind for kind, _value in arguments)
        if kinds != shape:
            raise ValueError("%s:%d: a %s entry has the arguments %s, the declaration says %s"
                             % (path, line, macro, kinds, shape))
        entries.append(tuple(value for _kind, value in arguments))
    return entries


def _table(name, macro, shape):
    return read_entries(declaration_path(name), macro, shape)


def _constant_value(kind, text):
    if kind == "float":
        return float(text[:-1] if text.endswith("f") else text)
    return int(text)


RUN_FILES = {entry[0]: RunFile(*entry) for entry in _table("run_files.def", "BHS_RUN_FILE", "wtt")}
NUMBERED_FILES = tuple(NumberedFile(*entry) for entry in _table("run_files.def", "BHS_NUMBERED_FILE", "wttt"))

CONSTANTS = {name: _constant_value(kind, value)
             for kind, name, value, _unit, _meaning in _table("model_constants.def", "BHS_CONSTANT", "wwwtt")}

FIELD_ATTRIBUTES = dict(_table("field_variables.def", "BHS_FIELD_ATTRIBUTE", "wt"))
FIELD_DIMENSIONS = dict(_table("field_variables.def", "BHS_FIELD_DIMENSION", "wt"))
_FIELD_NOTES = dict(_table("field_variables.def", "BHS_FIELD_NOTE", "wt"))
_FIELD_NOTES["no_note"] = ""
FIELD_VARIABLES = {}
for _name, _units, _long_name in _table("field_variables.def", "BHS_FIELD_COORDINATE", "wtt"):
    FIELD_VARIABLES[_name] = FieldVariable("coordinate", _name, _name, _units, "", _long_name, "")
for _name, _dimension, _units, _long_name in _table("field_variables.def", "BHS_FIELD_CONSTANT", "wwtt"):
    FIELD_VARIABLES[_name] = FieldVariable("constant", _name, _dimension, _units, "", _long_name, "")
for _name, _member, _units, _standard, _long_name, _note in _table("field_variables.def", "BHS_NODE_FIELD", "wwtttw"):
    FIELD_VARIABLES[_name] = FieldVariable("node", _name, "node", _units, _standard, _long_name, _FIELD_NOTES[_note])

FLOW_CHECK_COLUMNS = tuple(Column(*entry) for entry in _table("flow_check_columns.def", "BHS_FLOW_CHECK_COLUMN", "wtt"))

OPTIONS = {entry[0]: Option(*entry) for entry in _table("options.def", "BHS_OPTION", "wwtwtwt")}

EXIT_STATUSES = {name: int(status, 10) for name, status, _meaning in _table("run_outcomes.def", "BHS_EXIT_STATUS", "wwt")}
RUN_MESSAGES = {name: text for name, text, _meaning in _table("run_outcomes.def", "BHS_RUN_MESSAGE", "wtt")}

CONSOLE_LINES = {name: ConsoleLine(name, line_format, int(values, 10), meaning)
                 for name, line_format, values, meaning in _table("console_lines.def", "BHS_CONSOLE_LINE", "wtwt")}


def run_file(name):
    """The file name the program calls `name` ("time_series_file_name" -> "temper.dat")."""
    return RUN_FILES[name].text


def numbered_file(name):
    """The declared result file of an output time the program calls `name`."""
    for candidate in NUMBERED_FILES:
        if candidate.name == name:
            return candidate
    raise KeyError(name)


def numbered_file_name(name, pass_number):
    """The name of result file `name` of output pass `pass_number`: the number
    right-justified in two characters ("t 1.grd", "t14.grd")."""
    declared = numbered_file(name)
    return "%s%2d%s" % (declared.prefix, pass_number, declared.suffix)


def numbered_file_of(name):
    """(declared result file, output pass) of the name of a result file of an
    output time ("t 3.grd" -> (the temperature_map_file entry, 3)), the pass
    number as the program writes it (a blank or a digit, then a digit); None
    for any other name."""
    for declared in NUMBERED_FILES:
        number = name[len(declared.prefix):len(name) - len(declared.suffix)]
        if name.startswith(declared.prefix) and name.endswith(declared.suffix) and \
                re.fullmatch(r"[ 0-9][0-9]", number):
            return declared, int(number)
    return None


def field_variable(name):
    """The declared variable `name` of the field file."""
    return FIELD_VARIABLES[name]


def option(key):
    """The spelling of the program's option `key` ("resume" -> "--resume")."""
    return OPTIONS[key].spelling
