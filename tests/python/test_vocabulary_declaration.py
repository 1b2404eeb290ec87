"""The names the program and the tools share against their one declaration
(the .def tables under src/ that the C++ code includes and
boreholesim_io.vocabulary reads):

  - every entry of every table is read, and a malformed entry is refused
    rather than skipped;
  - no tool (tools/, verify/) spells a declared file name or option as a
    word of a string of its own (the prose of messages and pages excepted,
    file by file), or a list of flow-check columns, and no C++ source
    outside the tables a file name or column;
  - the user guide's table of the field file lists every declared variable
    and no other, the node fields with their declared units;
  - the built program (BOREHOLESIM_EXECUTABLE) writes exactly the declared
    files, the declared header and as many values in every row of
    "flow_check.csv", and a field file of exactly the declared variables,
    units, meanings and attributes.
"""

import ast
import fcntl
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from boreholesim_io import field_file, initdat, vocabulary  # noqa: E402
from boreholesim_io.flow_check import read_flow_check  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guide_tables  # noqa: E402

# The macros of each table, as the tables name them.
MACROS = {
    "run_files.def": ("BHS_RUN_FILE", "BHS_NUMBERED_FILE"),
    "model_constants.def": ("BHS_CONSTANT",),
    "field_variables.def": ("BHS_FIELD_ATTRIBUTE", "BHS_FIELD_DIMENSION", "BHS_FIELD_COORDINATE",
                            "BHS_FIELD_CONSTANT", "BHS_FIELD_NOTE", "BHS_NODE_FIELD"),
    "flow_check_columns.def": ("BHS_FLOW_CHECK_COLUMN",),
    "options.def": ("BHS_OPTION",),
    "run_outcomes.def": ("BHS_EXIT_STATUS", "BHS_RUN_MESSAGE"),
    "console_lines.def": ("BHS_CONSOLE_LINE",),
}


def declared_spellings():
    """Every text a tool or a C++ source must take from the declarations: the
    fixed file names and the options as typed. The empty file "pressure" is
    left out: the word names much else."""
    names = {entry.text for entry in vocabulary.RUN_FILES.values()} - {vocabulary.run_file("pressure_list_file_name")}
    return names | {entry.spelling for entry in vocabulary.OPTIONS.values()}


class EveryEntryIsRead(unittest.TestCase):
    def test_each_table_read_whole(self):
        read = {"BHS_RUN_FILE": len(vocabulary.RUN_FILES), "BHS_NUMBERED_FILE": len(vocabulary.NUMBERED_FILES),
                "BHS_CONSTANT": len(vocabulary.CONSTANTS), "BHS_FIELD_ATTRIBUTE": len(vocabulary.FIELD_ATTRIBUTES),
                "BHS_FIELD_DIMENSION": len(vocabulary.FIELD_DIMENSIONS),
                "BHS_FIELD_COORDINATE": sum(v.kind == "coordinate" for v in vocabulary.FIELD_VARIABLES.values()),
                "BHS_FIELD_CONSTANT": sum(v.kind == "constant" for v in vocabulary.FIELD_VARIABLES.values()),
                "BHS_FIELD_NOTE": None, "BHS_NODE_FIELD": sum(v.kind == "node" for v in vocabulary.FIELD_VARIABLES.values()),
                "BHS_FLOW_CHECK_COLUMN": len(vocabulary.FLOW_CHECK_COLUMNS), "BHS_OPTION": len(vocabulary.OPTIONS),
                "BHS_EXIT_STATUS": len(vocabulary.EXIT_STATUSES), "BHS_RUN_MESSAGE": len(vocabulary.RUN_MESSAGES),
                "BHS_CONSOLE_LINE": len(vocabulary.CONSOLE_LINES)}
        for table, macros in MACROS.items():
            with open(vocabulary.declaration_path(table), encoding="utf-8") as stream:
                text = stream.read()
            for macro in macros:
                with self.subTest(table=table, macro=macro):
                    lines = len(re.findall(r"^%s\(" % macro, text, re.MULTILINE))
                    self.assertGreater(lines, 0)
                    if read[macro] is not None:
                        self.assertEqual(read[macro], lines)

    def test_declared_values_as_the_program_holds_them(self):
        # A few values the tools compute with, as the C++ literals give them.
        self.assertEqual(vocabulary.run_file("input_file_name"), "Initdat")
        self.assertEqual(vocabulary.numbered_file_name("temperature_map_file", 3), "t 3.grd")
        self.assertEqual(vocabulary.numbered_file_name("velocity_list_file", 14), "veloc14.dat")
        self.assertEqual(vocabulary.CONSTANTS["seconds_per_year"], 3.15e7)
        self.assertIsInstance(vocabulary.CONSTANTS["substep_count"], int)
        self.assertEqual(vocabulary.option("resume"), "--resume")
        self.assertIn("\n", vocabulary.OPTIONS["checkpoint"].help)   # escapes decoded, literals joined
        self.assertEqual(field_file.VELOCITY, ("velocity_x", "velocity_y", "velocity_z"))
        with self.assertRaises(KeyError):
            vocabulary.run_file("no_such_file_name")

    def test_malformed_entries_are_refused(self):
        cases = [
            ("a text where a word belongs", 'BHS_RUN_FILE("name", "text", "meaning")\n', "wtt"),
            ("an argument missing", 'BHS_RUN_FILE(name, "text")\n', "wtt"),
            ("an entry that does not end", 'BHS_RUN_FILE(name, "text", "meaning"\n', "wtt"),
            ("an unterminated text", 'BHS_RUN_FILE(name, "text, "meaning")\n', "wtt"),
        ]
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "table.def")
            for what, text, shape in cases:
                with self.subTest(what):
                    with open(path, "w") as stream:
                        stream.write("// a table\n#define BHS_RUN_FILE(name, text, meaning)\n" + text)
                    with self.assertRaises(ValueError):
                        vocabulary.read_entries(path, "BHS_RUN_FILE", shape)

    def test_comments_and_continued_texts(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "table.def")
            with open(path, "w") as stream:
                stream.write('// BHS_RUN_FILE(commented, "x", "y")\n'
                             'BHS_RUN_FILE(name, "a//b",  // a comment\n'
                             '             "first " "second\\n")\n')
            self.assertEqual(vocabulary.read_entries(path, "BHS_RUN_FILE", "wtt"), [("name", "a//b", "first second\n")])


def python_sources():
    for top in ("tools", "verify"):
        yield from sorted(glob.glob(os.path.join(ROOT, top, "**", "*.py"), recursive=True))


# Calls whose string arguments are lookups in the declarations (or a tool's
# own option of the same name as the program's), not copies of a name.
LOOKUPS = {"run_file", "option", "field_variable", "numbered_file", "numbered_file_name", "_declared",
           "_declared_attribute", "add_argument"}


# Prose: the messages, captions and page texts addressed to people in which a
# declared name stands as a word of a sentence ("no steady run of this
# Initdat", "(--flow=steady)"), by file. Anywhere else a tool takes a name it
# uses from the declarations.
PROSE = {
    "tools/boreholesim_ensemble/digits.py": {"--perturb", "temper.dat"},
    "tools/boreholesim_io/initdat.py": {"Initdat"},   # the repr of an Initdat object
    "tools/boreholesim_io/runs.py": {"--fields", "Initdat"},
    "tools/boreholesim_numerics/error_budget.py": {"--perturb", "Initdat"},
    "tools/boreholesim_numerics/grid_study.py": {"--refine", "--refine-time", "Initdat"},
    "tools/boreholesim_study/report.py": {"temper.dat"},
    "tools/grid_study.py": {"--flow", "--perturb"},
    "tools/plot_results.py": {"Initdat"},
    "tools/report.py": {"--flow", "--steady-tolerance", "--refine", "--refine-time", "Initdat"},
    "tools/uq.py": {"Initdat", "temper.dat"},
    "verify/check_flow_check.py": {"--flow-check"},
}


def name_pattern(spellings):
    """A declared name as a word of a text: not part of a longer name."""
    names = "|".join(re.escape(name) for name in sorted(spellings, key=len, reverse=True))
    return re.compile(r"(?<![\w.-])(%s)(?![\w-]|\.\w)" % names)


def copied_names(tree, spellings, columns, prose=frozenset()):
    """(constant, name) of the string constants of a module that copy a
    declared name: a file name or option standing as a word anywhere in a
    string but in a docstring, in __all__, as the argument of a lookup or, for
    the names in `prose`, in a sentence; flow-check columns where two or more
    stand in one display (a typed-in header; one column read by its name is a
    lookup)."""
    passed = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.Module, ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)) and node.body:
            first = node.body[0]
            if isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant):
                passed.add(id(first.value))
        elif isinstance(node, ast.Call):
            function = node.func.attr if isinstance(node.func, ast.Attribute) else getattr(node.func, "id", "")
            if function in LOOKUPS:
                passed.update(id(argument) for argument in ast.walk(node) if argument is not node)
        elif isinstance(node, ast.Assign) and any(getattr(target, "id", "") == "__all__" for target in node.targets):
            passed.update(id(item) for item in ast.walk(node.value))
    pattern = name_pattern(spellings)
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, str) and id(node) not in passed:
            for match in pattern.finditer(node.value):
                if match.group(1) not in prose:
                    yield node, match.group(1)
        elif isinstance(node, (ast.Tuple, ast.List, ast.Set)):
            listed = [item for item in node.elts if isinstance(item, ast.Constant) and item.value in columns]
            if len(listed) >= 2:
                yield from ((item, item.value) for item in listed)


class NoCopiesOfTheDeclaredNames(unittest.TestCase):
    def test_tools_take_names_from_the_declarations(self):
        spellings = declared_spellings()
        columns = {column.name for column in vocabulary.FLOW_CHECK_COLUMNS}
        found = []
        for path in python_sources():
            with open(path, encoding="utf-8") as stream:
                tree = ast.parse(stream.read(), path)
            relative = os.path.relpath(path, ROOT)
            found += ["%s:%d: %s in %r" % (relative, node.lineno, name, node.value)
                      for node, name in copied_names(tree, spellings, columns, PROSE.get(relative, set()))]
        self.assertEqual(found, [])

    def test_a_name_within_a_text_is_found(self):
        # Word-bounded occurrences inside longer strings, as a shell script or
        # a command line would hold them; a longer name or a tool's own word
        # that merely contains a declared one is not.
        source = "\n".join([
            "SCRIPT = 'if [ -f checkpoint.bhs ]; then option=--resume; fi'",
            "LINE = 'grep -q x run.stderr > temper.dat'",
            "OTHER = ['--flow-check-off', 'xtemper.dat', 'InitdatError', 'checkpoint.bhs.old']",
            "PROSE = 'the steady flow (--flow=steady) of this Initdat'",
        ])
        flagged = [(node.lineno, name) for node, name in
                   copied_names(ast.parse(source), declared_spellings(), set(), {"--flow", "Initdat"})]
        self.assertEqual(flagged, [(1, "checkpoint.bhs"), (1, "--resume"), (2, "temper.dat")])

    def test_cpp_sources_take_names_from_the_declarations(self):
        # File names and columns (the field file's names, "x", "time", ...,
        # are too common words to search for; the program's test of the field
        # file below finds any the declaration does not hold).
        spellings = declared_spellings() - {entry.spelling for entry in vocabulary.OPTIONS.values()}
        spellings |= {column.name for column in vocabulary.FLOW_CHECK_COLUMNS}
        literal = re.compile(r'//[^\n]*|/\*.*?\*/|"((?:[^"\\\n]|\\.)*)"', re.DOTALL)
        found = []
        for path in sorted(glob.glob(os.path.join(ROOT, "src", "**", "*.[ch]*"), recursive=True)):
            with open(path, encoding="utf-8") as stream:
                text = stream.read()
            for match in literal.finditer(text):
                if match.group(1) is not None and match.group(1) in spellings:
                    found.append("%s:%d: \"%s\"" % (os.path.relpath(path, ROOT), text.count("\n", 0, match.start()) + 1,
                                                     match.group(1)))
        self.assertEqual(found, [])


class GuideListsTheFieldVariables(unittest.TestCase):
    HEADER = "| variable | dimensions | unit | meaning |"

    def test_every_variable_once_with_its_units(self):
        listed = []
        for cells in guide_tables.table_rows("outputs.md", self.HEADER):
            names = re.findall(r"`(\w+)`", cells[0])
            units = [unit.strip() for unit in cells[2].split(",")]
            listed += names
            for index, name in enumerate(names):
                declared = vocabulary.FIELD_VARIABLES.get(name)
                self.assertIsNotNone(declared, "the guide lists %s, which the field file does not hold" % name)
                if declared.kind == "node":
                    self.assertEqual(units[index] if len(units) == len(names) else units[0], declared.units, name)
        self.assertEqual(sorted(listed), sorted(vocabulary.FIELD_VARIABLES))


@unittest.skipUnless(os.environ.get("BOREHOLESIM_EXECUTABLE"), "the built program is not given")
class ProgramWritesTheDeclaration(unittest.TestCase):
    FIELDS = "fields.nc"

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="vocabulary_")
        shutil.copy(os.path.join(ROOT, "examples", "small", "Initdat"), cls.directory)
        arguments = [vocabulary.option("checkpoint"), vocabulary.option("flow_check"), vocabulary.option("fields"),
                     cls.FIELDS]
        cls.completed = subprocess.run([os.environ["BOREHOLESIM_EXECUTABLE"], *arguments], cwd=cls.directory,
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=600)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory)

    def test_the_declared_files_and_no_other(self):
        self.assertEqual(self.completed.returncode, 0, self.completed.stderr)
        passes = initdat.read_initdat(os.path.join(self.directory, "Initdat"))["output_count"]
        # Every declared file but the lock, which a finished run no longer holds.
        expected = {entry.text for entry in vocabulary.RUN_FILES.values()} | {self.FIELDS}
        expected -= {vocabulary.run_file("lock_file_name")}
        expected |= {vocabulary.numbered_file_name(entry.name, number)
                     for entry in vocabulary.NUMBERED_FILES for number in range(1, passes + 1)}
        self.assertEqual(set(os.listdir(self.directory)), expected)

    def test_flow_check_columns(self):
        path = os.path.join(self.directory, vocabulary.run_file("flow_check_file_name"))
        with open(path, encoding="ascii") as stream:
            lines = stream.read().splitlines()
        self.assertEqual(lines[0].split(","), [column.name for column in vocabulary.FLOW_CHECK_COLUMNS])
        self.assertGreater(len(lines), 1)
        for line in lines[1:]:
            self.assertEqual(len(line.split(",")), len(vocabulary.FLOW_CHECK_COLUMNS), line)
        self.assertEqual(len(read_flow_check(path)), len(lines) - 1)

    @unittest.skipUnless(field_file.reader_available(), "python3-netcdf4 is not installed")
    def test_field_file_variables(self):
        with field_file.open_field_file(os.path.join(self.directory, self.FIELDS)) as data:
            self.assertEqual(set(data.variables), set(vocabulary.FIELD_VARIABLES))
            self.assertEqual(set(data.dimensions), {name for name, variable in vocabulary.FIELD_VARIABLES.items()
                                                    if variable.kind == "coordinate"} | set(vocabulary.FIELD_DIMENSIONS))
            self.assertLessEqual(set(data.ncattrs()), set(vocabulary.FIELD_ATTRIBUTES))
            self.assertIn(field_file.INITDAT_ATTRIBUTE, data.ncattrs())
            for name, declared in vocabulary.FIELD_VARIABLES.items():
                with self.subTest(name):
                    variable = data.variables[name]
                    self.assertEqual(variable.units, declared.units)
                    self.assertEqual(variable.long_name, declared.long_name)
                    self.assertEqual(getattr(variable, "standard_name", ""), declared.standard_name)
                    if declared.kind == "node":
                        self.assertEqual(variable.dimensions, ("time", "z", "y", "x"))
                        self.assertEqual(getattr(variable, "comment", ""), declared.comment)
                    elif declared.kind == "coordinate":
                        self.assertEqual(variable.dimensions, (name,))
                    else:
                        self.assertEqual(variable.dimensions, () if declared.dimension == "scalar"
                                         else (declared.dimension,))


@unittest.skipUnless(os.environ.get("BOREHOLESIM_EXECUTABLE"), "the built program is not given")
class ProgramEndsAsDeclared(unittest.TestCase):
    """The exit statuses and message starts the tools act on, as the program
    gives them: a resume without a checkpoint, a directory whose lock another
    process holds, a wrong command line."""

    def test_statuses_and_messages(self):
        def nothing(_directory):
            return None

        def hold_lock(directory):
            holder = open(os.path.join(directory, vocabulary.run_file("lock_file_name")), "w")
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return holder

        cases = [  # (what, arguments, preparation, status, message start or None)
            ("resume without a checkpoint", [vocabulary.option("resume")], nothing, "status_failure", "cannot_resume"),
            ("another run holds the directory", [], hold_lock, "status_failure", "directory_locked"),
            ("a wrong command line", ["--no-such-option"], nothing, "status_usage", None),
        ]
        for what, arguments, prepare, status, message in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as directory:
                shutil.copy(os.path.join(ROOT, "examples", "small", "Initdat"), directory)
                held = prepare(directory)
                completed = subprocess.run([os.environ["BOREHOLESIM_EXECUTABLE"], *arguments], cwd=directory,
                                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
                if held is not None:
                    held.close()
                self.assertEqual(completed.returncode, vocabulary.EXIT_STATUSES[status], completed.stderr)
                if message is not None:
                    self.assertTrue(completed.stderr.startswith("boreholesim: " + vocabulary.RUN_MESSAGES[message]),
                                    completed.stderr)


if __name__ == "__main__":
    unittest.main()
