#!/usr/bin/python3
"""Tests of the ensemble tool: reading and editing "Initdat" with the
program's list-directed rules, the table checks, judging members by their
files, the summary figures, the Slurm job-array script, and whole ensembles on
a local Dask cluster.

The tests that run boreholesim itself take the program from
$BOREHOLESIM_EXECUTABLE (set by CTest) or build/boreholesim, and are skipped
with a message when it is missing or cannot run a tiny case.
"""

import csv
import os
import shutil
import shlex
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock
from fractions import Fraction

SOURCE_DIR = os.environ.get("BOREHOLESIM_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS_DIR = os.path.join(SOURCE_DIR, "tools")
ENSEMBLE = os.path.join(TOOLS_DIR, "ensemble.py")
sys.path.insert(0, TOOLS_DIR)

from boreholesim_ensemble import members, runners, summary  # noqa: E402
from boreholesim_io import editor, initdat, real32  # noqa: E402
from boreholesim_io import InitdatError  # noqa: E402

# A tiny case: 11 x 11 nodes, 5 layers, output times 1 and 2 years.
TINY_INITDAT = (
    b"0.2     1500.0  600.0          well_radius zone_bottom_depth zone_length (m)\n"
    b"50.0    500.0   11             well_spacing_x domain_length_x (m), nx\n"
    b"50.0    500.0   11             well_spacing_y domain_length_y (m), ny\n"
    b"2000.0  5                      domain_depth (m), nz\n"
    b"10.0    0.03                   surface_temperature (C), geothermal_gradient (C/m)\n"
    b"1.0e-14 0.1  2.5  2650.0 900.0 permeability porosity conductivity rock_density heat_capacity\n"
    b"0.001   1.0  500.0  30.0  1.0  chain_fraction_a chain_fraction_b waste_density waste_age release\n"
    b"10.0                           dispersivity (m)\n"
    b"0.001   1.0e-9                 distribution_coefficient diffusion_coefficient\n"
    b"1       1.0                    tracked_chain release_divisor\n"
    b"120     1.0e-4                 max_flow_iterations flow_tolerance\n"
    b"2       1.0  2.0               output_count output_times (years)\n")

# The same kind of case written with every form a list-directed read accepts:
# CR LF ends, commas, tabs, a value continued on the next line, D exponents,
# a repeat count, a null value, a slash and remarks.
TRICKY_INITDAT = (
    b"0.2, 1500.0 ,600.0   radius, zone bottom and length (m)\r\n"
    b"50.0\t500.0\t11\r\n"
    b"50.0 500.0\r\n"
    b"  11     ny continues record 3\r\n"
    b"2.0D3 5\r\n"
    b"10.0 / no geothermal gradient\r\n"
    b"1.0E-14 0.1 2.5 2650. 900\r\n"
    b"1.0d-3 2*1.0 30.0 , 1.0\r\n"
    b"10.0\r\n"
    b"0.001,, 1e-9 is not read: the null leaves the diffusion coefficient\r\n"
    b"1 1.0\r\n"
    b"120 1.0e-4\r\n"
    b"2\r\n"
    b"  1.0 2.0 output times on their own line\r\n")

TRICKY_VALUES = {
    "well_radius": 0.2, "zone_bottom_depth": 1500.0, "zone_length": 600.0,
    "well_spacing_x": 50.0, "domain_length_x": 500.0, "nx": 11,
    "well_spacing_y": 50.0, "domain_length_y": 500.0, "ny": 11,
    "domain_depth": 2000.0, "nz": 5, "surface_temperature": 10.0, "geothermal_gradient": None,
    "permeability": 1.0e-14, "porosity": 0.1, "thermal_conductivity": 2.5, "rock_density": 2650.0,
    "rock_heat_capacity": 900.0, "chain_fraction_a": 1.0e-3, "chain_fraction_b": 1.0,
    "waste_density": 1.0, "waste_age": 30.0, "release_area_factor": 1.0, "dispersivity": 10.0,
    "distribution_coefficient": 0.001, "diffusion_coefficient": None, "tracked_chain": 1,
    "release_divisor": 1.0, "max_flow_iterations": 120, "flow_tolerance": 1.0e-4,
    "output_count": 2, "output_times(1)": 1.0, "output_times(2)": 2.0,
}

# Files of a member directory besides those of a plain run: the tool's records
# and the checkpoint that members keep.
TOOL_FILES = {members.STATUS_FILE, members.STDOUT_FILE, members.STDERR_FILE, members.PID_FILE,
              members.CHECKPOINT_FILE}


def f32(value):
    """A value rounded to single precision, held in a Python float."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def f32_bits(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def expected_values(values):
    return {name: (f32(value) if isinstance(value, float) else value) for name, value in values.items()}


def write(path, data):
    with open(path, "wb") as stream:
        stream.write(data if isinstance(data, bytes) else data.encode())


def read_bytes(path):
    with open(path, "rb") as stream:
        return stream.read()


# ---------------------------------------------------------------------------
# The program, when there is one that runs

_PROGRAM = {}


def program():
    """The path of a boreholesim that runs the tiny case to its end, or None;
    the reason for None is kept for the skip message."""
    if "path" in _PROGRAM:
        return _PROGRAM["path"]
    path = os.environ.get("BOREHOLESIM_EXECUTABLE") or os.path.join(SOURCE_DIR, "build", "boreholesim")
    _PROGRAM["path"], _PROGRAM["reason"] = None, "boreholesim not found at %s" % path
    if os.access(path, os.X_OK):
        with tempfile.TemporaryDirectory() as directory:
            write(os.path.join(directory, "Initdat"), TINY_INITDAT)
            completed = subprocess.run([path], cwd=directory, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
            if completed.returncode == 0 and os.path.isfile(os.path.join(directory, "w 2.grd")):
                _PROGRAM["path"] = path
            else:
                _PROGRAM["reason"] = ("boreholesim at %s does not run the tiny case yet (exit status %d, %s)"
                                      % (path, completed.returncode,
                                         completed.stderr.decode(errors="replace").strip() or "no result files"))
    return _PROGRAM["path"]


def require_program(test):
    if program() is None:
        test.skipTest(_PROGRAM["reason"])
    return program()


def run_by_hand(executable, initdat_bytes, directory):
    """Runs the program in a fresh directory holding only the given Initdat."""
    os.makedirs(directory)
    write(os.path.join(directory, "Initdat"), initdat_bytes)
    return subprocess.run([executable], cwd=directory, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


def program_files(directory):
    """Name -> bytes of every file in a run directory except the tool's own."""
    return {name: read_bytes(os.path.join(directory, name)) for name in sorted(os.listdir(directory))
            if name not in TOOL_FILES and os.path.isfile(os.path.join(directory, name))}


def run_tool(*arguments, timeout=300):
    return subprocess.run([sys.executable, ENSEMBLE] + [str(argument) for argument in arguments],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)


def read_summary(path):
    with open(path, newline="") as stream:
        return list(csv.DictReader(stream))


# ---------------------------------------------------------------------------
# Reading "Initdat"

class InitdatReadingTest(unittest.TestCase):

    def test_every_list_directed_form_reads_as_the_program_reads_it(self):
        values = initdat.parse_initdat(TRICKY_INITDAT).values
        self.assertEqual(values, expected_values(TRICKY_VALUES))

    def test_plain_file_with_lf_ends(self):
        values = initdat.parse_initdat(TINY_INITDAT).values
        self.assertEqual(values["nz"], 5)
        self.assertEqual(values["permeability"], f32(1.0e-14))
        self.assertEqual(values["output_times(2)"], 2.0)

    def test_statement_forms(self):
        # (record 9 text, distribution_coefficient, diffusion_coefficient)
        cases = [
            ("1.5,2.5", 1.5, 2.5),
            ("1.5 , 2.5", 1.5, 2.5),
            ("1.5\t2.5 remark 3.5", 1.5, 2.5),
            ("1.5,,2.5", 1.5, None),
            ("1.5, ,2.5", 1.5, None),
            (",2.5", None, 2.5),
            ("1.5/2.5", 1.5, None),
            ("2*7", 7.0, 7.0),
            ("3*7 remark", 7.0, 7.0),
            ("2* 9", None, None),
            ("1.5D2 -2.5d-1", 150.0, -0.25),
            (".5 +5.", 0.5, 5.0),
            ("1.5,\n,2.5", 1.5, None),
            ("1.5,\n2.5", 1.5, 2.5),
            ("1.5\n\n2.5", 1.5, 2.5),
            ("1.5\r2.5", 1.5, 2.5),
            ("1.5 \r,2.5", 1.5, 2.5),
        ]
        lines = TINY_INITDAT.split(b"\n")
        for text, first, second in cases:
            with self.subTest(text=text):
                data = b"\n".join(lines[:8] + [text.encode()] + lines[9:])
                values = initdat.parse_initdat(data).values
                self.assertEqual(values["distribution_coefficient"], None if first is None else f32(first))
                self.assertEqual(values["diffusion_coefficient"], None if second is None else f32(second))
                # The record after it starts on the line after the last one it used.
                self.assertEqual(values["tracked_chain"], 1)

    def test_unreadable_files_are_reported_with_their_record(self):
        lines = TINY_INITDAT.split(b"\n")
        cases = [
            ("a zero repeat count", 8, b"0*1.0 1.0", "record 9"),
            ("a repeat count beyond 32 bits", 8, b"4294967296*1.0", "record 9"),
            ("a value text too long for the program", 8, b"1." + b"0" * 300 + b" 1.0", "record 9"),
            ("a word for a real", 5, b"1.0e-14 porous 2.5 2650.0 900.0", "record 6"),
            ("a real for an integer", 1, b"50.0 500.0 11.0", "record 2"),
            ("a D exponent for an integer", 3, b"2000.0 5D0", "record 4"),
            ("too many output times", 11, b"22 21*1.0 2.0", "record 12"),
            ("a value beyond single precision", 4, b"1.0e39 0.03", "record 5"),
        ]
        for label, index, text, where in cases:
            with self.subTest(label):
                data = b"\n".join(lines[:index] + [text] + lines[index + 1:])
                with self.assertRaisesRegex(InitdatError, where):
                    initdat.parse_initdat(data)
        with self.assertRaisesRegex(InitdatError, "record 12: end of file before output_times\\(3\\)"):
            initdat.parse_initdat(b"\n".join(lines[:11]) + b"\n3 1.0 2.0\n")


# ---------------------------------------------------------------------------
# Numbers that read back exactly

class SinglePrecisionTextTest(unittest.TestCase):

    def test_written_values_read_back_to_the_same_bits(self):
        values = [0.1, 0.2, 1.0e-14, 2650.0, 3.15e7, 1.0e-45, 3.4028234e38, -0.0, 123456789.0,
                  0.001, 1.0 / 3.0, 2.0 ** -126, 9.999999e-5, 16777217.0]
        # Plus values spread over the whole range, from a fixed sequence.
        bits = 12345
        for _ in range(300):
            bits = (bits * 1103515245 + 12345) % 2**31
            values.append(struct.unpack("<f", struct.pack("<I", (bits * 2) % 0x7F800000))[0])
        for value in values:
            value = f32(value)
            text = real32.format_float32(value)
            with self.subTest(value=value, text=text):
                self.assertRegex(text, r"^-?(\d+\.\d+|\d+(\.\d+)?e[+-]\d\d)$")
                self.assertEqual(f32_bits(real32.decimal_to_float32(text)), f32_bits(value))
                self.assertLessEqual(len(text.replace("-", "").split("e")[0].replace(".", "").strip("0")), 9)

    def test_shortest_texts(self):
        for text, written in [("0.1", "0.1"), ("1.00000001e-14", "1e-14"), ("2650", "2650.0"),
                              ("1e20", "1e+20"), ("0.05", "0.05"), ("-2.5E-3", "-0.0025"),
                              ("1.5D-14", "1.5e-14")]:
            with self.subTest(text=text):
                self.assertEqual(real32.format_float32(real32.decimal_to_float32(text)), written)

    def test_decimal_rounds_once_to_single_precision(self):
        # 1 and 1 + 2^-23 are neighbours; a decimal a hair above their midpoint
        # belongs to the upper one, but a detour through double precision lands
        # on the midpoint itself and then rounds to the even, lower one.
        def decimal(value):
            digits = str(value.numerator * 10**40 // value.denominator)
            return digits[0] + "." + digits[1:]
        lower, upper = 1.0, f32(1.0 + 2.0 ** -23)
        midpoint = Fraction(1) + Fraction(1, 2**24)
        cases = [(midpoint + Fraction(1, 10**30), upper), (midpoint, lower),
                 (midpoint - Fraction(1, 10**30), lower)]
        self.assertEqual(f32(float(decimal(cases[0][0]))), lower)
        for value, expected in cases:
            with self.subTest(text=decimal(value)):
                self.assertEqual(real32.decimal_to_float32(decimal(value)), expected)

    def test_table_values_are_checked(self):
        cases = [
            ("abc", "real", "not a number"), ("", "real", "not a number"), ("nan", "real", "not a number"),
            ("inf", "real", "not a number"), ("1,5", "real", "not a number"), ("2.5", "integer", "whole number"),
            ("1e40", "real", "single-precision range"), ("1e-50", "real", "too small"),
            ("3e9", "integer", "32-bit"),
        ]
        for text, kind, message in cases:
            with self.subTest(text=text):
                with self.assertRaisesRegex(InitdatError, message):
                    editor.coerce_value(text, kind, "value")
        self.assertEqual(editor.coerce_value(" 21.0 ", "integer"), 21)
        self.assertEqual(editor.coerce_value("2.1e1", "integer"), 21)
        self.assertEqual(editor.coerce_value("1.0D-14", "real"), f32(1.0e-14))


# ---------------------------------------------------------------------------
# Writing a member's "Initdat"

class InitdatEditingTest(unittest.TestCase):

    def assert_only_record_changed(self, base, edited, record_number):
        """Every line outside the record's lines is byte for byte the base's."""
        first, last = initdat.parse_initdat(base).record_lines[record_number - 1]
        base_lines, edited_lines = base.splitlines(True), edited.splitlines(True)
        self.assertEqual(len(base_lines), len(edited_lines))
        for number, (old, new) in enumerate(zip(base_lines, edited_lines)):
            if not first <= number <= last:
                self.assertEqual(old, new, "line %d changed" % (number + 1))
            self.assertEqual(old.endswith(b"\r\n"), new.endswith(b"\r\n"))

    def test_each_value_replaced_alone_reads_back_and_leaves_the_rest(self):
        new_values = {
            "well_radius": 0.25, "zone_bottom_depth": 1400.5, "zone_length": 7.0e2,
            "well_spacing_x": 60.0, "domain_length_x": 600.0, "nx": 21,
            "well_spacing_y": 70.0, "domain_length_y": 700.0, "ny": 31,
            "domain_depth": 2500.0, "nz": 9, "surface_temperature": 12.5, "geothermal_gradient": 0.025,
            "permeability": 3.3e-15, "porosity": 0.15, "thermal_conductivity": 3.1,
            "rock_density": 2700.0, "rock_heat_capacity": 850.0, "chain_fraction_a": 0.002,
            "chain_fraction_b": 0.7, "waste_density": 480.0, "waste_age": 45.5,
            "release_area_factor": 2.0, "dispersivity": 5.0, "distribution_coefficient": 0.01,
            "diffusion_coefficient": 2.0e-9, "tracked_chain": 2, "release_divisor": 3.0,
            "max_flow_iterations": 300, "flow_tolerance": 1.0e-5, "output_times(1)": 1.5,
            "output_times(2)": 4.0,
        }
        base_values = expected_values(TRICKY_VALUES)
        record_of = {name: number for number, record in enumerate(initdat.RECORDS, start=1)
                     for name, _ in record}
        for name, value in new_values.items():
            with self.subTest(name=name):
                edited = editor.edit_initdat(TRICKY_INITDAT, {name: value})
                expected = dict(base_values, **expected_values({name: value}))
                self.assertEqual(initdat.parse_initdat(edited).values, expected)
                self.assert_only_record_changed(TRICKY_INITDAT, edited, record_of.get(name, 12))

    def test_edited_lines_keep_their_remarks_and_other_values(self):
        cases = [
            # (replacements, line number, expected line)
            ({"zone_bottom_depth": 1400.0}, 1, b"0.2, 1400.0 ,600.0   radius, zone bottom and length (m)\r\n"),
            ({"ny": 21}, 4, b"  21     ny continues record 3\r\n"),
            ({"nz": 7}, 5, b"2.0D3 7\r\n"),
            ({"permeability": 1.0e-13}, 7, b"1e-13 0.1 2.5 2650. 900\r\n"),
            # A replaced item of a repeat splits it; the others keep the repeated text.
            ({"chain_fraction_b": 0.5}, 8, b"1.0d-3 0.5 1.0 30.0 , 1.0\r\n"),
            ({"waste_density": 500.0}, 8, b"1.0d-3 1.0 500.0 30.0 , 1.0\r\n"),
            ({"chain_fraction_b": 0.5, "waste_density": 500.0}, 8, b"1.0d-3 0.5 500.0 30.0 , 1.0\r\n"),
            # A null gets the value in its place, a slash gets it in front.
            ({"diffusion_coefficient": 3.0e-9}, 10,
             b"0.001,3e-09, 1e-9 is not read: the null leaves the diffusion coefficient\r\n"),
            ({"geothermal_gradient": 0.03}, 6, b"10.0  0.03 / no geothermal gradient\r\n"),
            ({"output_times(2)": 5.0}, 14, b"  1.0 5.0 output times on their own line\r\n"),
        ]
        for replacements, line_number, expected in cases:
            with self.subTest(replacements=replacements):
                edited = editor.edit_initdat(TRICKY_INITDAT, replacements)
                self.assertEqual(edited.splitlines(True)[line_number - 1], expected)

    def test_repeats_split_around_each_replaced_item(self):
        lines = TINY_INITDAT.split(b"\n")
        base = b"\n".join(lines[:6] + [b"5*1.0 remark"] + lines[7:])
        cases = [
            ({"chain_fraction_a": 2.0}, b"2.0 4*1.0 remark"),
            ({"waste_density": 2.0}, b"2*1.0 2.0 2*1.0 remark"),
            ({"release_area_factor": 2.0}, b"4*1.0 2.0 remark"),
            ({"chain_fraction_b": 2.0, "waste_age": 3.0}, b"1.0 2.0 1.0 3.0 1.0 remark"),
        ]
        for replacements, expected in cases:
            with self.subTest(replacements=replacements):
                edited = editor.edit_initdat(base, replacements)
                self.assertEqual(edited.split(b"\n")[6], expected)
        # A repeat far longer than its record needs keeps its surplus.
        base = b"\n".join(lines[:6] + [b"2000000000*1.0"] + lines[7:])
        edited = editor.edit_initdat(base, {"waste_density": 2.0})
        self.assertEqual(edited.split(b"\n")[6], b"2*1.0 2.0 1999999997*1.0")

    def test_a_repeat_of_nulls_keeps_its_other_nulls(self):
        lines = TINY_INITDAT.split(b"\n")
        base = b"\n".join(lines[:6] + [b"0.001 3* 1.0"] + lines[7:])
        edited = editor.edit_initdat(base, {"waste_density": 400.0})
        self.assertEqual(edited.split(b"\n")[6], b"0.001 1* 400.0 1* 1.0")
        values = initdat.parse_initdat(edited).values
        self.assertEqual([values[name] for name in ("chain_fraction_b", "waste_density", "waste_age")],
                         [None, 400.0, None])

    def test_a_slash_leaves_unreplaced_items_unread(self):
        lines = TINY_INITDAT.split(b"\n")
        base = b"\n".join(lines[:5] + [b"1.0e-14 / rest unread"] + lines[6:])
        edited = editor.edit_initdat(base, {"rock_density": 2600.0})
        self.assertEqual(edited.split(b"\n")[5], b"1.0e-14 ,,, 2600.0 / rest unread")
        values = initdat.parse_initdat(edited).values
        self.assertEqual([values[name] for name in ("porosity", "thermal_conductivity", "rock_density",
                                                    "rock_heat_capacity")], [None, None, 2600.0, None])

    def test_output_count_grows_and_shrinks(self):
        edited = editor.edit_initdat(TINY_INITDAT, {"output_count": 4, "output_times(3)": 3.0,
                                                         "output_times(4)": 10.0})
        self.assertEqual(edited.split(b"\n")[11],
                         b"4       1.0  2.0 3.0 10.0               output_count output_times (years)")
        edited = editor.edit_initdat(TINY_INITDAT, {"output_count": 1})
        values = initdat.parse_initdat(edited).values
        self.assertEqual((values["output_count"], values["output_times(1)"]), (1, 1.0))
        self.assertNotIn("output_times(2)", values)
        # Extra items of a repeat supply further output times.
        lines = TINY_INITDAT.split(b"\n")
        base = b"\n".join(lines[:11] + [b"2 3*5.0"] + lines[12:])
        values = initdat.parse_initdat(editor.edit_initdat(base, {"output_count": 3})).values
        self.assertEqual(values["output_times(3)"], 5.0)

    def test_impossible_edits_are_refused(self):
        cases = [
            ({"permeabilty": 1.0}, "unknown value name"),
            ({"output_times(22)": 1.0}, "unknown value name"),
            ({"output_times(3)": 1.0}, "output_count is 2"),
            ({"output_count": 3}, "needs output_times\\(3\\)"),
            ({"output_count": 22}, "exceeds 21"),
            ({"nx": 2.5}, "whole number"),
            ({"permeability": float("inf")}, "finite"),
        ]
        for replacements, message in cases:
            with self.subTest(replacements=replacements):
                with self.assertRaisesRegex(InitdatError, message):
                    editor.edit_initdat(TINY_INITDAT, replacements)

    def test_no_replacement_gives_the_base_file(self):
        self.assertEqual(editor.edit_initdat(TRICKY_INITDAT, {}), TRICKY_INITDAT)


# ---------------------------------------------------------------------------
# The table and the command line

class TableCheckTest(unittest.TestCase):
    """A table that cannot be used stops the tool before anything runs."""

    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)
        self.base = os.path.join(self.directory, "Initdat")
        write(self.base, TINY_INITDAT)
        # A program that leaves a mark if it is ever started.
        self.marker = os.path.join(self.directory, "ran")
        self.fake = os.path.join(self.directory, "fake")
        write(self.fake, "#!/bin/sh\ntouch %s\n" % self.marker)
        os.chmod(self.fake, 0o755)

    def test_bad_tables_are_errors_before_anything_runs(self):
        cases = [
            ("unknown column", "permeabilty\n1e-14\n", "unknown column 'permeabilty'"),
            ("non-numeric value", "permeability,nx\n1e-14,11\nhigh,11\n", "line 3 \\(member 1\\): permeability: 'high' is not a number"),
            ("empty cell", "permeability,nx\n1e-14,\n", "nx: '' is not a number"),
            ("fraction for an integer", "nx\n11.5\n", "not a whole number"),
            ("missing cell", "permeability,nx\n1e-14\n", "1 cells for 2 columns"),
            ("repeated column", "nx,nx\n11,11\n", "appears twice"),
            ("no members", "permeability\n", "no member rows"),
            ("output time beyond the count", "output_times(3)\n5.0\n", "output_count is 2"),
        ]
        for label, table, message in cases:
            with self.subTest(label):
                table_path = os.path.join(self.directory, "table.csv")
                write(table_path, table)
                out = os.path.join(self.directory, "out")
                completed = run_tool(self.base, table_path, "--out", out, "--executable", self.fake)
                self.assertEqual(completed.returncode, 1, completed.stderr)
                self.assertRegex(completed.stderr, message)
                self.assertFalse(os.path.exists(out))
                self.assertFalse(os.path.exists(self.marker))

    def test_unreadable_base_file_is_an_error(self):
        write(self.base, TINY_INITDAT.replace(b"2000.0  5 ", b"2000.0  5.5"))
        table_path = os.path.join(self.directory, "table.csv")
        write(table_path, "permeability\n1e-14\n")
        completed = run_tool(self.base, table_path, "--out", os.path.join(self.directory, "out"),
                             "--executable", self.fake)
        self.assertEqual(completed.returncode, 1)
        self.assertIn("record 4", completed.stderr)
        self.assertFalse(os.path.exists(self.marker))


# ---------------------------------------------------------------------------
# Judging members by their files

class MemberJudgingTest(unittest.TestCase):

    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)

    def make_member(self, status=None, files=(), stderr="", stdout=""):
        member_dir = tempfile.mkdtemp(dir=self.directory)
        for name in files:
            write(os.path.join(member_dir, name), "")
        if status is not None:
            write(os.path.join(member_dir, members.STATUS_FILE), "%s\n" % status)
        write(os.path.join(member_dir, members.STDERR_FILE), stderr)
        write(os.path.join(member_dir, members.STDOUT_FILE), stdout)
        return member_dir

    def test_status_is_judged_by_the_files(self):
        last = ["temper.dat", "t 2.grd", "c 2.grd", "w 2.grd", "tprofile 2.dat", "veloc 2.dat",
                "press.grd", "pressure"]
        cases = [
            ("complete", 0, last, "", "", 2, ("complete", 0, "")),
            ("never run", None, [], "", "", 2, ("not run", "", "no recorded run")),
            ("input error", 1, [], "warning\nInitdat, record 6: porosity must not be 0\r\n\n", "", 2,
             ("failed", 1, "Initdat, record 6: porosity must not be 0")),
            ("silent failure", 3, last, "", "", 2, ("failed", 3, "exit status 3")),
            ("killed", -9, [], "", "", 2, ("failed", -9, "killed by signal 9")),
            ("time-out", "timeout 30", last, "", "", 2, ("failed", "", "timed out after 30 s")),
            ("grid-size stop", 0, [], "", " Minor nx\r\n Press <ENTER> to finish\r\n", 2,
             ("stopped", 0, "grid too small (Minor nx)")),
            ("no output time", 0, ["temper.dat"], "", "", 0, ("stopped", 0, "output_count 0: no output time")),
            ("earlier pass only", 0, [name.replace("2", "1") for name in last], "", "", 2,
             ("stopped", 0, "exit status 0 without 't 2.grd'")),
            ("no time series", 0, last[1:], "", "", 2, ("stopped", 0, "exit status 0 without 'temper.dat'")),
        ]
        for label, status, files, stderr, stdout, output_count, expected in cases:
            with self.subTest(label):
                member_dir = self.make_member(status, files, stderr, stdout)
                self.assertEqual(members.judge_member(member_dir, output_count), expected)

    def test_two_digit_pass_numbers(self):
        self.assertEqual(members.last_result_files(12)[:5],
                         ["t12.grd", "c12.grd", "w12.grd", "tprofile12.dat", "veloc12.dat"])
        self.assertEqual(members.last_result_files(0), [])


class RunMemberTest(unittest.TestCase):
    """One member run by the worker function, with a stand-in program."""

    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)
        self.member_dir = os.path.join(self.directory, "member-0000")
        os.makedirs(self.member_dir)

    def fake(self, body):
        path = os.path.join(self.directory, "fake")
        write(path, "#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def test_member_runs_in_its_directory_with_one_thread_and_no_input(self):
        executable = self.fake('pwd > where\nprintf %s "$OMP_NUM_THREADS" > threads\n'
                               'cat > input\necho hello\necho "bad input" >&2\nexit 1\n')
        with mock.patch.dict(os.environ, {"OMP_NUM_THREADS": "8"}):
            runners.run_member(self.member_dir, executable, None)
        where = read_bytes(os.path.join(self.member_dir, "where")).strip().decode()
        self.assertEqual(os.path.realpath(where), os.path.realpath(self.member_dir))
        self.assertEqual(read_bytes(os.path.join(self.member_dir, "threads")), b"1")
        self.assertEqual(read_bytes(os.path.join(self.member_dir, "input")), b"")
        self.assertEqual(read_bytes(os.path.join(self.member_dir, members.STDOUT_FILE)), b"hello\n")
        self.assertEqual(members.judge_member(self.member_dir, 2), ("failed", 1, "bad input"))

    def test_time_out_stops_the_member_and_is_recorded(self):
        executable = self.fake("exec sleep 30\n")
        runners.run_member(self.member_dir, executable, 0.3)
        self.assertEqual(members.judge_member(self.member_dir, 2), ("failed", "", "timed out after 0.3 s"))

    def test_a_program_that_cannot_start_is_a_failure(self):
        runners.run_member(self.member_dir, os.path.join(self.directory, "missing"), None)
        status, exit_status, message = members.judge_member(self.member_dir, 2)
        self.assertEqual((status, exit_status), ("failed", 127))
        self.assertIn("cannot start", message)


# ---------------------------------------------------------------------------
# Slurm

class SlurmScriptTest(unittest.TestCase):

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="ens slurm ")   # a blank in the path on purpose
        self.addCleanup(shutil.rmtree, self.directory)
        self.base = os.path.join(self.directory, "Initdat")
        write(self.base, TINY_INITDAT)
        self.table = os.path.join(self.directory, "table.csv")
        write(self.table, "permeability,thermal_conductivity\n1e-15,2.0\n1e-14,2.5\n1e-13,3.0\n")
        self.out = os.path.join(self.directory, "out")

    def write_script(self, executable, *extra):
        completed = run_tool(self.base, self.table, "--out", self.out, "--slurm", "--executable", executable, *extra)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        script = os.path.join(self.out, runners.SLURM_SCRIPT)
        return script, completed.stdout

    def run_task(self, script, task):
        return subprocess.run(["bash", script], env=dict(os.environ, SLURM_ARRAY_TASK_ID=str(task)),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)

    def test_script_is_valid_and_covers_exactly_the_members(self):
        fake = os.path.join(self.directory, "fake")
        write(fake, "#!/bin/sh\nexit 0\n")
        os.chmod(fake, 0o755)
        for extra in ([], ["--timeout", "90"]):
            with self.subTest(extra=extra):
                script, printed = self.write_script(fake, *extra)
                self.assertEqual(subprocess.run(["bash", "-n", script]).returncode, 0)
                with open(script) as stream:
                    text = stream.read()
                array_lines = [line for line in text.splitlines() if line.startswith("#SBATCH --array=")]
                self.assertEqual(array_lines, ["#SBATCH --array=0-2"])
                self.assertIn("sbatch", printed)
                self.assertIn("--collect", printed)
                self.assertEqual(sorted(os.listdir(self.out)),
                                 ["ensemble.sbatch", "member-0000", "member-0001", "member-0002"])
                self.assertEqual(self.run_task(script, 3).returncode, 1)

    def test_task_body_runs_its_member_and_collect_judges_it(self):
        fake = os.path.join(self.directory, "fake")
        write(fake, '#!/bin/sh\npwd > where\nprintf %s "$OMP_NUM_THREADS" > threads\ncat > input\n'
                    'for n in temper.dat "t 2.grd" "c 2.grd" "w 2.grd" "tprofile 2.dat" "veloc 2.dat" '
                    'press.grd pressure; do : > "$n"; done\n')
        os.chmod(fake, 0o755)
        script, _ = self.write_script(fake)
        completed = self.run_task(script, 0)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        member_dir = os.path.join(self.out, "member-0000")
        where = read_bytes(os.path.join(member_dir, "where")).strip().decode()
        self.assertEqual(os.path.realpath(where), os.path.realpath(member_dir))
        self.assertEqual(read_bytes(os.path.join(member_dir, "threads")), b"1")
        self.assertEqual(read_bytes(os.path.join(member_dir, "input")), b"")
        self.assertFalse(os.path.exists(os.path.join(self.out, "member-0001", "where")))
        # A second run of the task finds the member complete and leaves it.
        os.remove(os.path.join(member_dir, "where"))
        self.assertIn("complete", self.run_task(script, 0).stdout)
        self.assertFalse(os.path.exists(os.path.join(member_dir, "where")))

        completed = run_tool(self.base, self.table, "--out", self.out, "--collect")
        self.assertEqual(completed.returncode, 3, completed.stderr)
        statuses = [row["status"] for row in read_summary(os.path.join(self.out, "summary.csv"))]
        self.assertEqual(statuses, ["complete", "not run", "not run"])

    def test_task_body_with_the_program_produces_member_zero(self):
        executable = require_program(self)
        script, _ = self.write_script(executable)
        completed = self.run_task(script, 0)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        member_dir = os.path.join(self.out, "member-0000")
        by_hand = os.path.join(self.directory, "by hand")
        run_by_hand(executable, read_bytes(os.path.join(member_dir, "Initdat")), by_hand)
        self.assertEqual(program_files(member_dir), program_files(by_hand))
        self.assertEqual(members.judge_member(member_dir, 2), ("complete", 0, ""))


    def test_task_hands_sigterm_on_and_its_next_run_resumes(self):
        executable = require_program(self)
        # 100 steps in three passes, so that the stop comes in mid-run.
        write(self.base, TINY_INITDAT.replace(b"2       1.0  2.0 ", b"3 2.0 4.0 100.0  "))
        script, _ = self.write_script(executable)
        member_dir = os.path.join(self.out, "member-0000")
        task = subprocess.Popen(["bash", script], env=dict(os.environ, SLURM_ARRAY_TASK_ID="0"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(member_dir, "checkpoint.bhs")) and time.monotonic() < deadline:
            time.sleep(0.01)
        task.send_signal(signal.SIGTERM)   # as Slurm's --signal=B:TERM does, to the batch shell only
        _, stderr = task.communicate(timeout=120)
        self.assertNotEqual(task.returncode, 0)
        self.assertEqual(read_bytes(os.path.join(member_dir, members.STATUS_FILE)), b"4\n", stderr)
        self.assertFalse(os.path.exists(os.path.join(member_dir, "t 3.grd")))

        completed = self.run_task(script, 0)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertIn(b"Resumed from checkpoint.bhs", read_bytes(os.path.join(member_dir, members.STDOUT_FILE)))
        by_hand = os.path.join(self.directory, "by hand")
        run_by_hand(executable, read_bytes(os.path.join(member_dir, "Initdat")), by_hand)
        self.assertEqual(program_files(member_dir), program_files(by_hand))
        self.assertEqual(members.judge_member(member_dir, 3), ("complete", 0, ""))


# ---------------------------------------------------------------------------
# The program reads the written files as intended

class ProgramReadsMembersTest(unittest.TestCase):

    def setUp(self):
        self.executable = require_program(self)
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)

    def test_program_reads_every_form_of_an_edited_file(self):
        # A grid-size stop right after reading: only a file it reads whole gets that far.
        edited = editor.edit_initdat(TRICKY_INITDAT, {"nx": 5, "waste_density": 500.0,
                                                            "geothermal_gradient": 0.03})
        completed = run_by_hand(self.executable, edited, os.path.join(self.directory, "stop"))
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertIn(b"Minor nx", completed.stdout)

    def test_replaced_values_read_back_exactly(self):
        # The member's file, written from table texts, and a plain file holding
        # the same texts give the same run, byte for byte.
        table = {"permeability": "1.00000001e-14", "waste_density": "500", "geothermal_gradient": "3.0D-2",
                 "diffusion_coefficient": "2.0000001e-9", "thermal_conductivity": "2.7"}
        values = {name: editor.coerce_value(text, "real", name) for name, text in table.items()}
        member = editor.edit_initdat(TRICKY_INITDAT, values)
        plain = (
            "0.2 1500.0 600.0\n50.0 500.0 11\n50.0 500.0 11\n2000.0 5\n10.0 3.0E-2\n"
            "1.00000001E-14 0.1 2.7 2650.0 900.0\n0.001 1.0 500.0 30.0 1.0\n10.0\n"
            "0.001 2.0000001E-9\n1 1.0\n120 1.0e-4\n2 1.0 2.0\n").encode()
        member_run = run_by_hand(self.executable, member, os.path.join(self.directory, "member"))
        plain_run = run_by_hand(self.executable, plain, os.path.join(self.directory, "plain"))
        self.assertEqual((member_run.returncode, plain_run.returncode), (0, 0))
        member_files = program_files(os.path.join(self.directory, "member"))
        plain_files = program_files(os.path.join(self.directory, "plain"))
        del member_files["Initdat"], plain_files["Initdat"]
        self.assertIn("w 2.grd", member_files)
        self.assertEqual(member_files, plain_files)


# ---------------------------------------------------------------------------
# Whole ensembles on a local Dask cluster

class LocalEnsembleTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp()
        cls.base = os.path.join(cls.directory, "Initdat")
        write(cls.base, TINY_INITDAT)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory)

    def setUp(self):
        self.executable = require_program(self)

    def ensemble(self, name, table):
        table_path = os.path.join(self.directory, name + ".csv")
        write(table_path, table)
        out = os.path.join(self.directory, name)
        arguments = (self.base, table_path, "--out", out, "--workers", "2")
        return arguments, out

    def test_members_match_runs_by_hand_and_a_second_run_runs_nothing(self):
        arguments, out = self.ensemble(
            "three", "permeability,thermal_conductivity\n1e-16,2.0\n1e-15,2.5\n1e-14,3.0\n")
        completed = run_tool(*arguments)
        self.assertEqual(completed.returncode, 0, completed.stdout + completed.stderr)
        self.assertIn("members done 3/3, failed 0", completed.stdout)
        for index, (permeability, conductivity) in enumerate([(1e-16, 2.0), (1e-15, 2.5), (1e-14, 3.0)]):
            with self.subTest(member=index):
                member_dir = os.path.join(out, "member-%04d" % index)
                member_initdat = read_bytes(os.path.join(member_dir, "Initdat"))
                values = initdat.parse_initdat(member_initdat).values
                self.assertEqual((values["permeability"], values["thermal_conductivity"]),
                                 (f32(permeability), f32(conductivity)))
                by_hand = os.path.join(self.directory, "by-hand-%d" % index)
                self.assertEqual(run_by_hand(self.executable, member_initdat, by_hand).returncode, 0)
                self.assertEqual(program_files(member_dir), program_files(by_hand))

        rows = read_summary(os.path.join(out, "summary.csv"))
        self.assertEqual([row["member"] for row in rows], ["0", "1", "2"])
        self.assertEqual([row["permeability"] for row in rows], ["1e-16", "1e-15", "1e-14"])
        for row in rows:
            self.assertEqual(row["status"], "complete")
            for name, _ in summary.FIGURES:
                float(row[name])
            self.assertGreater(float(row["peak_temperature"]), 0.0)
        with open(os.path.join(out, "summary.png"), "rb") as stream:
            self.assertEqual(stream.read(8), b"\x89PNG\r\n\x1a\n")

        times = {index: os.stat(os.path.join(out, "member-%04d" % index, "temper.dat")).st_mtime_ns
                 for index in range(3)}
        completed = run_tool(*arguments)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertIn("nothing to run", completed.stdout)
        self.assertEqual(times, {index: os.stat(os.path.join(out, "member-%04d" % index, "temper.dat")).st_mtime_ns
                                 for index in range(3)})

    def test_failed_and_stopped_members_are_reported_and_the_others_complete(self):
        arguments, out = self.ensemble("mixed", "porosity,nx\n0.1,11\n0.0,11\n0.1,5\n")
        completed = run_tool(*arguments)
        self.assertEqual(completed.returncode, 3, completed.stdout + completed.stderr)
        self.assertIn("member-0001 failed", completed.stdout)
        self.assertIn("member-0002 stopped", completed.stdout)
        rows = read_summary(os.path.join(out, "summary.csv"))
        self.assertEqual([row["status"] for row in rows], ["complete", "failed", "stopped"])
        self.assertNotEqual(rows[1]["exit_status"], "0")
        self.assertEqual(rows[1]["message"],
                         members.last_nonblank_line(os.path.join(out, "member-0001", members.STDERR_FILE)))
        self.assertNotEqual(rows[1]["message"], "")
        self.assertEqual(rows[2]["message"], "grid too small (Minor nx)")
        self.assertEqual(rows[1]["peak_temperature"], "")
        float(rows[0]["peak_temperature"])


class InterruptedEnsembleTest(unittest.TestCase):
    """Terminating the tool shuts the cluster down and stops the programs its
    workers had started, instead of leaving them running unattended."""

    def test_termination_stops_the_running_members(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        base = os.path.join(directory, "Initdat")
        write(base, TINY_INITDAT)
        table = os.path.join(directory, "table.csv")
        write(table, "permeability\n1e-15\n1e-14\n")
        fake = os.path.join(directory, "fake")
        write(fake, "#!/bin/sh\necho $$ > started\nexec sleep 300\n")
        os.chmod(fake, 0o755)
        out = os.path.join(directory, "out")
        tool = subprocess.Popen([sys.executable, ENSEMBLE, base, table, "--out", out, "--workers", "2",
                                 "--executable", fake], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        markers = [os.path.join(out, "member-%04d" % index, "started") for index in range(2)]

        def alive(pid):
            """Whether the stand-in program of that id still runs (not a zombie)."""
            try:
                with open("/proc/%d/stat" % pid) as stream:
                    running = stream.read().rsplit(")", 1)[1].split()[0] != "Z"
                return running and b"sleep" in read_bytes("/proc/%d/cmdline" % pid)
            except OSError:
                return False

        def wait_until(condition, limit=120.0):
            deadline = time.monotonic() + limit
            while not condition() and time.monotonic() < deadline:
                time.sleep(0.1)
            return condition()

        try:
            self.assertTrue(wait_until(lambda: all(os.path.isfile(marker) and os.path.getsize(marker)
                                                   for marker in markers)))
            pids = [int(read_bytes(marker)) for marker in markers]
            self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in pids if alive(pid)])
            # The marker is written just before the stand-in replaces its shell by sleep.
            self.assertTrue(wait_until(lambda: all(alive(pid) for pid in pids)))
            tool.send_signal(signal.SIGTERM)
            _, stderr = tool.communicate(timeout=120)
        finally:
            if tool.poll() is None:
                tool.kill()
                tool.communicate()
        self.assertEqual(tool.returncode, 130, stderr)
        self.assertIn("interrupted", stderr)
        self.assertTrue(wait_until(lambda: not any(alive(pid) for pid in pids), limit=30.0))
        self.assertEqual([members.judge_member(os.path.dirname(marker), 2)[0] for marker in markers],
                         ["not run", "not run"])


class ResumedMemberTest(unittest.TestCase):
    """A member killed in mid-run goes on from its checkpoint on the next call
    of the tool, instead of starting over, and ends with the files of a run
    that was never stopped."""

    def test_killed_member_resumes_from_its_checkpoint(self):
        executable = require_program(self)
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        # 100 steps in three passes: the first pass ends after two.
        base_bytes = TINY_INITDAT.replace(b"2       1.0  2.0 ", b"3 2.0 4.0 100.0  ")
        base = os.path.join(directory, "Initdat")
        write(base, base_bytes)
        table = os.path.join(directory, "table.csv")
        write(table, "permeability\n1e-14\n")
        calls = os.path.join(directory, "calls")
        # The first call runs the program and kills it (-9) as soon as the
        # checkpoint of the first pass is there; later calls run it as it is.
        wrapper = os.path.join(directory, "kill-once")
        write(wrapper, "#!/bin/sh\n"
                       "echo \"$*\" >> %s\n"
                       "if [ ! -e %s ]; then\n"
                       "  : > %s\n"
                       "  %s \"$@\" &\n"
                       "  child=$!\n"
                       "  while [ ! -e checkpoint.bhs ] && kill -0 $child 2>/dev/null; do sleep 0.01; done\n"
                       "  kill -9 $child\n"
                       "  wait $child\n"
                       "  exit $?\n"
                       "fi\n"
                       "exec %s \"$@\"\n"
                       % (shlex.quote(calls), shlex.quote(calls + ".first"), shlex.quote(calls + ".first"),
                          shlex.quote(executable), shlex.quote(executable)))
        os.chmod(wrapper, 0o755)
        out = os.path.join(directory, "out")
        member_dir = os.path.join(out, "member-0000")

        first = run_tool(base, table, "--out", out, "--workers", "1", "--executable", wrapper)
        self.assertEqual(first.returncode, 3, first.stderr)
        self.assertEqual(members.judge_member(member_dir, 3)[0], "failed")
        self.assertTrue(os.path.isfile(os.path.join(member_dir, "checkpoint.bhs")))
        self.assertFalse(os.path.exists(os.path.join(member_dir, "t 3.grd")), "the kill came too late")

        second = run_tool(base, table, "--out", out, "--workers", "1", "--executable", wrapper)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(read_bytes(calls).decode().split("\n"), ["--checkpoint", "--resume", ""])
        self.assertIn(b"Resumed from checkpoint.bhs", read_bytes(os.path.join(member_dir, members.STDOUT_FILE)))
        self.assertEqual(members.judge_member(member_dir, 3), ("complete", 0, ""))

        by_hand = os.path.join(directory, "by hand")
        self.assertEqual(run_by_hand(executable, read_bytes(os.path.join(member_dir, "Initdat")), by_hand).returncode, 0)
        self.assertEqual(program_files(member_dir), program_files(by_hand))


if __name__ == "__main__":
    unittest.main(verbosity=2)
