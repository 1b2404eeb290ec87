#!/usr/bin/python3
"""Tests of the "Initdat" reader (tools/boreholesim_io) and the plotting tool (tools/plot_results.py).

The tool is run on result files written here in the simulator's exact record
layouts (DSAA grids of E11.4 fields, list-directed records, the velocity list),
and, when the built program is available (BOREHOLESIM_EXECUTABLE and
BOREHOLESIM_SOURCE_DIR), on a real run of the small example.
"""

import contextlib
import io
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.normpath(os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, TOOLS)

import numpy as np  # noqa: E402

from boreholesim_io import derived, initdat, real32, results, runs  # noqa: E402
import plot_results  # noqa: E402

PLOT_TOOL = os.path.join(TOOLS, "plot_results.py")


# ---------------------------------------------------------------------------
# Writers of the simulator's number forms, for the synthetic run

def e_field(value, width, digits):
    """Ew.d: sign, point, d digits, E, exponent sign and two digits, right-justified."""
    if value == 0.0:
        text = "." + "0" * digits + "E+00"
    else:
        mantissa, exponent = f"{abs(value):.{digits - 1}e}".split("e")
        text = ("-" if value < 0 else "") + "." + mantissa.replace(".", "") + f"E{int(exponent) + 1:+03d}"
    return text.rjust(width)


def f_field(value, width, decimals):
    """Fw.d with no digit before the point when the integer part is zero."""
    text = f"{abs(value):.{decimals}f}"
    if text.startswith("0."):
        text = text[1:]
    if value < 0 and text.strip("0.") != "":
        text = "-" + text
    return text.rjust(width)


def list_real(value):
    """A list-directed real without its padding: fixed form for 1 <= |v| < 1e7, else exponent form."""
    magnitude = abs(value)
    if 1.0 <= magnitude < 1.0e7:
        integer_digits = len(str(int(magnitude)))
        text = f"{magnitude:.{7 - integer_digits}f}" + "0" * (integer_digits - 1)
        return ("-" if value < 0 else "") + text
    return f"{value:.6E}"


def list_record(values):
    return " " + "".join(list_real(v).rjust(15 if n == 0 else 16) for n, v in enumerate(values))


def grid_text(header_lines, rows):
    lines = list(header_lines)
    for row in rows:
        for start in range(0, len(row), 7):
            lines.append("".join(e_field(v, 11, 4) for v in row[start:start + 7]))
    return "".join(line + "\r\n" for line in lines)


def map_header(extent_x, extent_y, values):
    return ["DSAA", "101 101", "0. " + f_field(extent_x, 10, 1), "0. " + f_field(extent_y, 10, 1),
            e_field(min(values), 11, 4) + e_field(max(values), 11, 4)]


def write_file(directory, name, text):
    with open(os.path.join(directory, name), "w", newline="") as stream:
        stream.write(text)


# A small case: 11 x 11 x 11 nodes, dz = 100 m, waste zone layers 2..5 (middle 3),
# output times 1, 3, 3 (passes of 1, 2 and 1 steps). The blocks are 480 m and
# 390 m wide; the output grids reach to 500 m and 400 m.
SYNTHETIC_INITDAT = (
    "0.2     850.0   300.0     well_radius zone_bottom_depth zone_length (m)\r\n"
    "50.0    480.0   11        well_spacing_x domain_length_x nx\r\n"
    "40.0    390.0   11        well_spacing_y domain_length_y ny\r\n"
    "1000.0  11                domain_depth nz\r\n"
    "10.0    0.03              surface_temperature geothermal_gradient\r\n"
    "1.0e-14 0.1 2.5 2650.0 900.0\r\n"
    "0.001   1.0   500.0  30.0  1.0\r\n"
    "10.0\r\n"
    "0.001   1.0e-9\r\n"
    "1       1.0\r\n"
    "100     1.0e-4\r\n"
    "3       1.0  3.0  3.0     output_count output_times\r\n")
NX = NZ = 11
OUTPUT_COUNT = 3
PRESSURE_ABOVE_MODEL = 9.0e9   # what the rows of "press.grd" above nz hold in the synthetic file


def write_synthetic_run(directory):
    """Writes "Initdat" and every result file of a finished run of SYNTHETIC_INITDAT."""
    write_file(directory, "Initdat", SYNTHETIC_INITDAT)
    extent_x, extent_y, depth = 500.0, 400.0, 1000.0
    columns = np.linspace(0.0, extent_x, 101)
    plan_rows = np.linspace(0.0, extent_y, 101)
    heights = np.arange(NZ) * 100.0
    node_x = np.array([0.0, 0.1, 0.2, 12.0, 25.0, 49.8, 49.9, 50.0, 50.1, 200.0, 480.0])
    for number in range(1, OUTPUT_COUNT + 1):
        temperature = [[40.0 + 20.0 * number * math.exp(-(x * x + y * y) / 2.0e4) for x in columns]
                       for y in plan_rows]
        flat = [v for row in temperature for v in row]
        write_file(directory, results.temperature_map_name(number),
                   grid_text(map_header(extent_x, extent_y, flat), temperature))
        section = [[0.01 * number * math.exp(-x / 100.0) * (1.0 if 100.0 <= h <= 400.0 else 0.1)
                    for x in columns] for h in heights]
        flat = [v for row in section for v in row]
        header = ["DSAA", f"101 {NZ:3d}", "0. " + f_field(extent_x, 10, 1), "0. " + f_field(depth, 10, 1),
                  e_field(min(flat), 11, 4) + e_field(max(flat), 11, 4)]
        write_file(directory, results.concentration_section_name(number), grid_text(header, section))
        concentration = [[0.01 * number * math.exp(-(x + y) / 100.0) for x in columns] for y in plan_rows]
        flat = [v for row in concentration for v in row]
        write_file(directory, results.concentration_map_name(number),
                   grid_text(map_header(extent_x, extent_y, flat), concentration))
        write_file(directory, results.profile_name(number),
                   "".join(list_record([x, 40.0 + number * math.exp(-x / 50.0)]) + "\r\n" for x in node_x))
        records = []
        for x in node_x[:-1]:
            for k in range(2, NZ):
                vx, vz = 1.0e-9 * math.sin(x / 80.0), 2.0e-9 * math.cos(k / 3.0)
                speed = math.hypot(vx, vz)
                records.append(" " + f_field(x, 10, 3) + f_field((k - 1) * 100.0, 10, 3)
                               + f_field(math.degrees(math.atan2(vz, vx)) - 90.0, 10, 3)
                               + e_field(speed / 2.0e-9, 12, 4) + e_field(vx, 12, 4) + e_field(vz, 12, 4))
        write_file(directory, results.velocity_name(number), "".join(r + "\r\n" for r in records))
    pressure = [[1.0e5 * math.sin(x / 100.0) * (h - 500.0) / 500.0 for x in columns] for h in heights]
    pressure += [[PRESSURE_ABOVE_MODEL] * 101 for _ in range(41 - NZ)]
    flat = [v for row in pressure[:NZ] for v in row]
    write_file(directory, "press.grd",
               grid_text(["DSAA", "101 41", "0. " + f_field(extent_x, 10, 1), "0. " + f_field(extent_y, 10, 1),
                          e_field(min(flat), 11, 4) + e_field(max(flat), 11, 4)], pressure))
    write_file(directory, "pressure", "")
    times = [0.0, 0.0, 1.0000001, 2.0000002, 3.0000002]
    write_file(directory, "temper.dat",
               "".join(list_record([t, 40.0 + t, 100.0 / (1.0 + t)]) + "\r\n" for t in times))


def png_size(path):
    """(width, height) from a PNG's signature and header chunk; fails on anything else."""
    with open(path, "rb") as stream:
        head = stream.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG image")
    return struct.unpack(">II", head[16:24])


def run_tool(*arguments):
    """Runs plot_results.main in this process: (status, standard output, standard error)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = plot_results.main(list(arguments))
    return status, out.getvalue(), err.getvalue()


# ---------------------------------------------------------------------------
# The "Initdat" reader

REFERENCE_LINES = [
    "0.2     5000.0  2000.0     well_radius zone_bottom_depth zone_length (m)",
    "100.0   2000.0  41         well_spacing_x domain_length_x (m), nx",
    "100.0   2000.0  41",
    "6000.0  31",
    "10.0    0.025",
    "1.0e-16 0.05  2.5  2650.0  900.0",
    "0.001   1.0   500.0  30.0  1.0",
    "10.0",
    "0.001   1.0e-9",
    "1       1.0",
    "200     1.0e-4",
    "2       10.0  20.0         output_count output_times (years)",
]


def with_lines(replacements, ending="\n"):
    """The reference file with some of its lines (by record index 0..11) replaced."""
    lines = list(REFERENCE_LINES)
    for index, text in replacements.items():
        lines[index] = text
    return "".join(line + ending for line in lines)


class InitdatSyntaxTest(unittest.TestCase):
    def test_reference_file_gives_every_named_value(self):
        values = initdat.parse_initdat(with_lines({}))
        expected = {
            "well_radius": 0.2, "zone_bottom_depth": 5000.0, "zone_length": 2000.0,
            "well_spacing_x": 100.0, "domain_length_x": 2000.0, "nx": 41,
            "well_spacing_y": 100.0, "domain_length_y": 2000.0, "ny": 41,
            "domain_depth": 6000.0, "nz": 31, "surface_temperature": 10.0, "geothermal_gradient": 0.025,
            "permeability": 1.0e-16, "porosity": 0.05, "thermal_conductivity": 2.5, "rock_density": 2650.0,
            "rock_heat_capacity": 900.0, "chain_fraction_a": 0.001, "chain_fraction_b": 1.0,
            "waste_density": 500.0, "waste_age": 30.0, "release_area_factor": 1.0, "dispersivity": 10.0,
            "distribution_coefficient": 0.001, "diffusion_coefficient": 1.0e-9, "tracked_chain": 1,
            "release_divisor": 1.0, "max_flow_iterations": 200, "flow_tolerance": 1.0e-4,
            "output_count": 2, "output_times": [10.0, 20.0]}
        given = {name for name in values.values if not name.startswith("output_times(")}
        self.assertEqual(given | {"output_times"}, set(expected))
        for name, value in expected.items():
            if isinstance(value, float):
                self.assertEqual(values[name], real32.float32(value), name)
            else:
                self.assertEqual(values[name], value, name)
        self.assertIsInstance(values["nx"], int)

    def test_list_directed_forms(self):
        # (what, replaced lines, name, expected value)
        cases = [
            ("commas as separators", {0: "0.3,4000.0,1500.0"}, "zone_length", 1500.0),
            ("comma with blanks around it", {0: "0.3 , 4000.0 ,1500.0"}, "zone_bottom_depth", 4000.0),
            ("tabs as separators", {1: "50.0\t900.0\t21"}, "nx", 21),
            ("carriage return inside a line is a blank", {1: "50.0\r900.0 21"}, "domain_length_x", 900.0),
            ("repeat count", {0: "3*0.5"}, "zone_length", 0.5),
            ("repeat count, first item", {0: "3*0.5"}, "well_radius", 0.5),
            ("repeat then a value", {5: "2*0.25 2.0 2600.0 800.0"}, "porosity", 0.25),
            ("repeat then a value, after it", {5: "2*0.25 2.0 2600.0 800.0"}, "thermal_conductivity", 2.0),
            ("null between two commas keeps zero", {0: "0.2,,2000.0"}, "zone_bottom_depth", 0.0),
            ("null between commas with blanks", {0: "0.2 , , 2000.0"}, "zone_length", 2000.0),
            ("leading comma is a null", {4: ",0.03"}, "surface_temperature", 0.0),
            ("leading comma, next value", {4: ",0.03"}, "geothermal_gradient", 0.03),
            ("r* gives r nulls", {5: "2* 2.0 2600.0 800.0"}, "porosity", 0.0),
            ("r* then the next value", {5: "2* 2.0 2600.0 800.0"}, "thermal_conductivity", 2.0),
            ("slash ends the record", {6: "0.002 /  1.0 500.0"}, "chain_fraction_b", 0.0),
            ("value before the slash", {6: "0.002 /  1.0 500.0"}, "chain_fraction_a", 0.002),
            ("slash right after a value", {3: "5000.0/"}, "nz", 0),
            ("D exponent", {5: "1.0D-14 0.05 2.5 2650.0 900.0"}, "permeability", 1.0e-14),
            ("lower-case d exponent", {8: "1d-3 2.5d-9"}, "diffusion_coefficient", 2.5e-9),
            ("integer written for a real", {7: "12"}, "dispersivity", 12.0),
            ("exponent without a point", {7: "5E1"}, "dispersivity", 50.0),
            ("point without digits after it", {7: "7."}, "dispersivity", 7.0),
            ("point without digits before it", {4: "10.0 .03"}, "geothermal_gradient", 0.03),
            ("signed values", {4: "-2.5 +0.02"}, "surface_temperature", -2.5),
            ("signed integer", {10: "+150 1.0e-4"}, "max_flow_iterations", 150),
            ("remark right after the values", {3: "6000.0 31 depth, nz"}, "nz", 31),
            ("blank lines inside a record", {11: "2\n\n10.0 20.0"}, "output_times", [10.0, 20.0]),
        ]
        for what, replacements, name, expected in cases:
            with self.subTest(what):
                values = initdat.parse_initdat(with_lines(replacements))
                if isinstance(expected, float):
                    self.assertEqual(values[name], real32.float32(expected))
                else:
                    self.assertEqual(values[name], expected)

    def test_records_continue_on_following_lines(self):
        cases = [
            ("output times on the next line", {11: "3\n10. 20. 50."}, "output_times", [10.0, 20.0, 50.0]),
            ("one output time per line", {11: "3 10.\n20.\n50. remark"}, "output_times", [10.0, 20.0, 50.0]),
            ("record 6 over two lines", {5: "1.0e-15 0.1\n3.0 2700.0 950.0"}, "rock_heat_capacity", 950.0),
            ("comma at a line end, value below", {4: "11.0,\n0.02"}, "geothermal_gradient", 0.02),
            ("comma after a line end is one separator", {4: "11.0\n,0.02"}, "geothermal_gradient", 0.02),
        ]
        for what, replacements, name, expected in cases:
            with self.subTest(what):
                values = initdat.parse_initdat(with_lines(replacements))
                self.assertEqual(values[name], [real32.float32(v) for v in expected]
                                 if isinstance(expected, list) else real32.float32(expected))
                # The records after the continued one still line up.
                self.assertEqual(values["output_count"], len(values["output_times"]))

    def test_rest_of_the_last_line_is_skipped(self):
        # Extra numbers after the values a record needs belong to no record.
        text = with_lines({0: "0.2 5000.0 2000.0 99.0 98.0", 3: "6000.0 31 77"})
        values = initdat.parse_initdat(text)
        self.assertEqual(values["well_spacing_x"], 100.0)
        self.assertEqual(values["surface_temperature"], 10.0)

    def test_line_ends_lf_and_cr_lf_read_the_same(self):
        self.assertEqual(initdat.parse_initdat(with_lines({}, "\r\n")), initdat.parse_initdat(with_lines({})))
        # No line end after the last record.
        self.assertEqual(initdat.parse_initdat(with_lines({}).rstrip("\n")), initdat.parse_initdat(with_lines({})))

    def test_output_times_and_counts(self):
        cases = [
            ("slash leaves the time at zero", "1 /", 1, [0.0]),
            ("zero count reads no time", "0 10.0", 0, []),
            ("negative count reads no time", "-2 10.0 20.0", -2, []),
            ("repeat count for the times", "3 3*5.0", 3, [5.0, 5.0, 5.0]),
            ("null time", "2 ,, 20.0", 2, [0.0, 20.0]),
            ("twenty-one times", "21 " + " ".join(str(n) for n in range(1, 22)), 21, [float(n) for n in range(1, 22)]),
        ]
        for what, line, count, times in cases:
            with self.subTest(what):
                values = initdat.parse_initdat(with_lines({11: line}))
                self.assertEqual(values["output_count"], count)
                self.assertEqual(values["output_times"], times)

    def test_items_report_where_each_value_stands(self):
        text = with_lines({0: "3*0.5 remark", 4: "10.0,,"})
        items = initdat.parse_initdat(text).items
        first = items[:3]
        self.assertEqual([item.name for item in first], ["well_radius", "zone_bottom_depth", "zone_length"])
        self.assertEqual([(item.start, item.end, item.repeat, item.repeat_index) for item in first],
                         [(0, 5, 3, 0), (0, 5, 3, 1), (0, 5, 3, 2)])
        gradient = next(item for item in items if item.name == "geothermal_gradient")
        self.assertIsNone(gradient.value)
        self.assertEqual((gradient.source, gradient.start), (initdat.NULL, len("".join(text.splitlines(True)[:4])) + 5))

    def test_reals_are_the_nearest_single_precision_values(self):
        one = Fraction(1)
        step = Fraction(1, 2 ** 23)       # spacing of 32-bit reals just above 1
        tiny = Fraction(1, 2 ** 60)       # lost when the text goes through a double first
        # (what, exact value written out in decimal, expected 32-bit value)
        cases = [
            ("halfway between 1 and the next, ties to even", one + step / 2, 1.0),
            ("just above halfway rounds up", one + step / 2 + tiny, float(one + step)),
            ("just below halfway rounds down", one + step / 2 - tiny, 1.0),
            ("halfway above an odd value, ties to even", one + 3 * step / 2, float(one + 2 * step)),
            ("negative, just above halfway", -(one + step / 2 + tiny), -float(one + step)),
        ]
        for what, exact, wanted in cases:
            with self.subTest(what):
                self.assertEqual(initdat.parse_real(_exact_decimal(exact)), wanted)
        self.assertEqual(initdat.parse_real("0.1"), float(np.float32(0.1)))
        self.assertEqual(initdat.parse_real("3.4028235e38"), float(np.finfo(np.float32).max))
        self.assertEqual(initdat.parse_real("1.0e-50"), 0.0)


def _exact_decimal(fraction):
    """The finite decimal text of a fraction whose denominator is a power of two."""
    if fraction < 0:
        return "-" + _exact_decimal(-fraction)
    denominator = fraction.denominator
    power = denominator.bit_length() - 1
    assert denominator == 1 << power
    scaled = fraction.numerator * 5 ** power          # value x 10^power
    digits = str(scaled).rjust(power + 1, "0")
    return digits[:-power] + "." + digits[-power:] if power else digits


class InitdatErrorTest(unittest.TestCase):
    def test_input_the_program_rejects(self):
        # (what, file text, record named in the message, words in the message)
        cases = [
            ("empty file", "", 1, "end of file before well_radius"),
            ("file ends inside record 12", with_lines({11: "3 10.0 20.0"}), 12, "output_times(3)"),
            ("file ends before record 12", "".join(line + "\n" for line in REFERENCE_LINES[:11]), 12,
             "end of file before output_count"),
            ("text where a real belongs", with_lines({0: "0.2 deep 2000.0"}), 1, "zone_bottom_depth"),
            ("real where an integer belongs", with_lines({1: "100.0 2000.0 41.0"}), 2, "nx"),
            ("exponent in an integer", with_lines({3: "6000.0 3e1"}), 4, "nz"),
            ("repeat count of zero", with_lines({0: "0*0.2 1.0 2.0"}), 1, "repeat count of zero"),
            ("NaN", with_lines({4: "NaN 0.03"}), 5, "surface_temperature"),
            ("Inf", with_lines({4: "10.0 Inf"}), 5, "geothermal_gradient"),
            ("hexadecimal", with_lines({7: "0x10"}), 8, "dispersivity"),
            ("beyond single precision", with_lines({7: "1.0e39"}), 8, "single-precision"),
            ("huge exponent", with_lines({7: "1.0e999999999"}), 8, "single-precision"),
            ("integer beyond 32 bits", with_lines({10: "2147483648 1.0e-4"}), 11, "32-bit"),
            ("value longer than 256 characters", with_lines({10: "9" * 5000 + " 1.0e-4"}), 11, "expected an integer"),
            ("more than 21 output times", with_lines({11: "22 " + "1.0 " * 22}), 12, "21"),
            ("bytes that are no text", with_lines({5: "\x00\xff\xfe 0.05 2.5 2650.0 900.0"}), 6, "permeability"),
        ]
        for what, text, record, words in cases:
            with self.subTest(what):
                with self.assertRaises(initdat.InitdatError) as caught:
                    initdat.parse_initdat(text, "case/Initdat")
                message = str(caught.exception)
                self.assertIn(f"case/Initdat, record {record}:", message)
                self.assertIn(words, message)

    def test_missing_file_is_named(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "Initdat")
            with self.assertRaises(initdat.InitdatError) as caught:
                initdat.read_initdat(path)
            self.assertIn(path, str(caught.exception))
            self.assertIn("missing", str(caught.exception))


class DerivedQuantityTest(unittest.TestCase):
    def test_waste_zone_layers(self):
        # (domain_depth, nz, zone_bottom_depth, zone_length, dz, first, last, middle)
        cases = [
            (1000.0, 11, 850.0, 300.0, 100.0, 2, 5, 3),
            (6000.0, 31, 5000.0, 2000.0, 200.0, 6, 16, 11),
            (2000.0, 11, 1500.0, 600.0, 200.0, 3, 6, 4),
            (1000.0, 11, 1000.0, 0.0, 100.0, 1, 1, 1),
            (1000.0, 11, 1400.0, 100.0, 100.0, -3, -2, -2),   # below the block: halving towards zero
        ]
        for depth, nz, bottom, length, dz, first, last, middle in cases:
            with self.subTest(depth=depth, nz=nz, bottom=bottom, length=length):
                values = {"domain_depth": depth, "nz": nz, "zone_bottom_depth": bottom, "zone_length": length}
                self.assertEqual(derived.layer_spacing(values), dz)
                self.assertEqual(derived.waste_zone_layers(values), (first, last, middle))

    def test_layer_spacing_is_single_precision(self):
        values = {"domain_depth": real32.float32(1000.0), "nz": 4}
        self.assertEqual(derived.layer_spacing(values), float(np.float32(1000.0) / np.float32(3.0)))
        with self.assertRaises(initdat.InitdatError):
            derived.layer_spacing({"domain_depth": 1000.0, "nz": 1})

    def test_steps_per_pass(self):
        cases = [
            ([10.0, 20.0], [10, 10]),
            ([1.0, 3.0, 3.0], [1, 2, 1]),
            ([0.5, 2.5], [0, 2]),
            ([-4.0, -3.5, 7.9], [0, 1, 11]),
            ([2.9, 3.1], [2, 1]),
            ([], []),
        ]
        for times, counts in cases:
            with self.subTest(times=times):
                values = {"output_times": [real32.float32(t) for t in times]}
                self.assertEqual(derived.steps_per_pass(values), counts)


# ---------------------------------------------------------------------------
# The plotting tool

class ModelClockTest(unittest.TestCase):
    def test_clock_drifts_as_a_single_precision_sum(self):
        cases = [(1, "1.0000001"), (10, "10.00002"), (100, "100.0015"), (999, "998.82965"), (2000, "2000.7765")]
        for steps, reading in cases:
            with self.subTest(steps=steps):
                self.assertEqual(derived.clock_after_steps(0.0, steps), np.float32(reading))

    def test_pass_end_times_follow_the_step_counts(self):
        ends = derived.pass_end_times([1, 2, 1])
        self.assertEqual(ends[-1], float(derived.clock_after_steps(0.0, 4)))
        self.assertEqual(f"{ends[-1]:.1f}", "4.0")
        self.assertEqual(derived.pass_end_times([0, 2]), [0.0, float(derived.clock_after_steps(0.0, 2))])
        # The clock stops growing once 0.05 is below half its spacing; the loop ends there.
        self.assertEqual(derived.clock_after_steps(np.float32(4.0e6), 10 ** 9), np.float32(4.0e6))

    def test_time_series_record_count(self):
        cases = [([10, 10], 21), ([1, 2, 1], 5), ([0, 2], 2), ([0], 0), ([], 0)]
        for counts, records in cases:
            with self.subTest(counts=counts):
                self.assertEqual(derived.expected_time_series_records(counts), records)


class FileNameTest(unittest.TestCase):
    def test_pass_numbers_are_right_justified_in_two_characters(self):
        cases = [
            (1, "t 1.grd", "c 1.grd", "w 1.grd", "tprofile 1.dat", "veloc 1.dat"),
            (9, "t 9.grd", "c 9.grd", "w 9.grd", "tprofile 9.dat", "veloc 9.dat"),
            (14, "t14.grd", "c14.grd", "w14.grd", "tprofile14.dat", "veloc14.dat"),
            (21, "t21.grd", "c21.grd", "w21.grd", "tprofile21.dat", "veloc21.dat"),
        ]
        for number, *names in cases:
            with self.subTest(number=number):
                self.assertEqual([results.temperature_map_name(number),
                                  results.concentration_section_name(number),
                                  results.concentration_map_name(number),
                                  results.profile_name(number),
                                  results.velocity_name(number)], names)


class ResultReadingTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)

    def test_grid_is_read_by_its_header(self):
        # 10 columns (a record of 7 values and one of 3 per row), 3 rows, from y low to high.
        rows = [[row * 100.0 + column for column in range(10)] for row in range(3)]
        header = ["DSAA", "10 3", "0.      90.0", "0.      20.0", e_field(0.0, 11, 4) + e_field(209.0, 11, 4)]
        write_file(self.directory, "g.grd", grid_text(header, rows))
        grid = results.read_dsaa_grid(os.path.join(self.directory, "g.grd"))
        self.assertEqual((grid.columns, grid.rows), (10, 3))
        self.assertEqual(grid.values.shape, (3, 10))
        self.assertEqual(grid.values[2, 9], 209.0)
        self.assertEqual(grid.values[1, 0], 100.0)
        self.assertEqual(grid.value_range, (0.0, 209.0))
        self.assertEqual(grid.y_range, (0.0, 20.0))

    def test_signed_and_small_values(self):
        rows = [[-0.0123, 12.5, 0.0, -1.0e-30, 3.0e20, 1.0, -99.5]]
        header = ["DSAA", "7 1", "0.       6.0", "0.       0.0", e_field(-99.5, 11, 4) + e_field(3.0e20, 11, 4)]
        text = grid_text(header, rows)
        self.assertIn(" -.1230E-01  .1250E+02  .0000E+00", text)
        write_file(self.directory, "g.grd", text)
        grid = results.read_dsaa_grid(os.path.join(self.directory, "g.grd"))
        np.testing.assert_array_equal(grid.values[0], [-0.0123, 12.5, 0.0, -1.0e-30, 3.0e20, 1.0, -99.5])

    def test_malformed_grids_name_the_file(self):
        good = grid_text(map_header(500.0, 400.0, [0.0, 1.0]), [[float(n) for n in range(101)]] * 101)
        lines = good.split("\r\n")
        cases = [
            ("truncated at a line end", "\r\n".join(lines[:800]) + "\r\n", "truncated"),
            ("truncated inside a line", good[:len(good) // 2 + 5], "truncated"),
            ("truncated inside a number", good[:-12], "characters"),
            ("header only", "\r\n".join(lines[:5]) + "\r\n", "truncated"),
            ("empty", "", "not a DSAA grid"),
            ("another format", good.replace("DSAA", "DSBB", 1), "not a DSAA grid"),
            ("bad size", good.replace("101 101", "101 abc", 1), "header line 2"),
            ("missing range", good.replace("0.      500.0", "0.", 1), "header line 3"),
            ("letters in a value", good.replace(".1000E+01", ".10x0E+01", 1), "is not a number"),
            ("extra lines", good + good, "more lines"),
        ]
        for what, text, words in cases:
            with self.subTest(what):
                write_file(self.directory, "t 1.grd", text)
                path = os.path.join(self.directory, "t 1.grd")
                with self.assertRaises(results.ResultFileError) as caught:
                    results.read_dsaa_grid(path)
                self.assertIn(f'"{path}"', str(caught.exception))
                self.assertIn(words, str(caught.exception))

    def test_velocity_list_columns(self):
        record = (" " + f_field(12.5, 10, 3) + f_field(300.0, 10, 3) + f_field(-45.0, 10, 3)
                  + e_field(0.5, 12, 4) + e_field(1.0e-9, 12, 4) + e_field(-2.0e-9, 12, 4))
        self.assertEqual(len(record), 67)
        write_file(self.directory, "veloc 1.dat", record + "\r\n" + record[:40] + "\r\n")
        path = os.path.join(self.directory, "veloc 1.dat")
        with self.assertRaises(results.ResultFileError) as caught:
            results.read_velocity_list(path)
        self.assertIn("line 2", str(caught.exception))
        write_file(self.directory, "veloc 1.dat", record + "\r\n")
        np.testing.assert_array_equal(results.read_velocity_list(path),
                                      [[12.5, 300.0, -45.0, 0.5, 1.0e-9, -2.0e-9]])
        # With no flow at all the relative speed is 0/0, written as NaN: still a valid list.
        still = (" " + f_field(12.5, 10, 3) + f_field(300.0, 10, 3) + f_field(-90.0, 10, 3)
                 + "NaN".rjust(12) + e_field(0.0, 12, 4) + e_field(0.0, 12, 4))
        write_file(self.directory, "veloc 1.dat", still + "\r\n")
        table = results.read_velocity_list(path)
        self.assertTrue(math.isnan(table[0, 3]))
        self.assertEqual(list(table[0, 4:]), [0.0, 0.0])
        # The components themselves must be numbers.
        write_file(self.directory, "veloc 1.dat", record[:43] + "NaN".rjust(12) + record[55:] + "\r\n")
        with self.assertRaises(results.ResultFileError) as caught:
            results.read_velocity_list(path)
        self.assertIn("'NaN' is not a number", str(caught.exception))


class FlowArrowTest(unittest.TestCase):
    def test_close_nodes_share_one_arrow_per_layer(self):
        xs = [0.0, 0.1, 0.2, 25.0, 48.0, 49.9, 50.0, 50.1, 100.0]
        rows = [[x, height, 0.0, 1.0, 1.0e-9, 1.0e-9] for height in (400.0, 200.0) for x in xs]
        kept = plot_results.thinned_vectors(np.array(rows), 10.0)
        for height in (200.0, 400.0):
            with self.subTest(height=height):
                self.assertEqual(list(kept[kept[:, 1] == height, 0]), [0.0, 25.0, 48.0, 100.0])
        self.assertEqual(len(plot_results.thinned_vectors(np.empty((0, 6)), 10.0)), 0)


class SyntheticRunTest(unittest.TestCase):
    """The tool on result files of a finished run written in the simulator's layouts."""

    @classmethod
    def setUpClass(cls):
        cls.finished_run = tempfile.mkdtemp()
        write_synthetic_run(cls.finished_run)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.finished_run)

    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.scratch)
        self.fresh_run()

    def fresh_run(self):
        """A new copy of the finished run in self.run_dir."""
        self.run_dir = os.path.join(self.scratch, "run")
        shutil.rmtree(self.run_dir, ignore_errors=True)
        shutil.copytree(self.finished_run, self.run_dir)

    def remove(self, name):
        os.remove(os.path.join(self.run_dir, name))

    def assert_fails_naming(self, name, words=""):
        status, _, error = run_tool(self.run_dir)
        self.assertEqual(status, 1)
        self.assertIn(name, error)
        self.assertIn(words, error)
        self.assertEqual(error.count("\n"), 1, "one clear line")

    def test_every_picture_is_a_png_of_the_stated_size(self):
        # Run as a command, as users do; without --out the pictures go to RUN_DIR/plots.
        # Files of an older, longer run lying in the directory are not drawn.
        for name in ("t 4.grd", "c 4.grd", "w 4.grd", "tprofile 4.dat", "veloc 4.dat"):
            write_file(self.run_dir, name, "left over")
        done = subprocess.run([sys.executable, PLOT_TOOL, self.run_dir], capture_output=True, text=True,
                              timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        out_dir = os.path.join(self.run_dir, "plots")
        expected = plot_results.image_names(OUTPUT_COUNT)
        self.assertEqual(len(expected), 4 * OUTPUT_COUNT + 2)
        self.assertEqual(sorted(os.listdir(out_dir)), sorted(expected))
        for name in expected:
            with self.subTest(name):
                self.assertEqual(png_size(os.path.join(out_dir, name)), (1200, 900))
        self.assertIn(out_dir, done.stdout)

    def test_output_directory_option(self):
        # A run of one pass whose first output time is below a year: no step, no record.
        write_file(self.run_dir, "Initdat", SYNTHETIC_INITDAT.replace("3       1.0  3.0  3.0", "1  0.5"))
        write_file(self.run_dir, "temper.dat", "")
        # No water moves: every node is listed with the relative speed 0/0.
        still = (" " + f_field(25.0, 10, 3) + f_field(300.0, 10, 3) + f_field(-90.0, 10, 3)
                 + "NaN".rjust(12) + e_field(0.0, 12, 4) + e_field(0.0, 12, 4))
        write_file(self.run_dir, "veloc 1.dat", (still + "\r\n") * 3)
        out_dir = os.path.join(self.scratch, "pictures", "of the run")
        status, output, error = run_tool(self.run_dir, "--out", out_dir)
        self.assertEqual(status, 0, error)
        self.assertEqual(sorted(os.listdir(out_dir)), sorted(plot_results.image_names(1)))
        self.assertFalse(os.path.exists(os.path.join(self.run_dir, "plots")))
        for name in plot_results.image_names(1):
            self.assertEqual(png_size(os.path.join(out_dir, name)), (1200, 900), name)

    def test_failure_status_of_the_command(self):
        self.remove("c 1.grd")
        done = subprocess.run([sys.executable, PLOT_TOOL, self.run_dir], capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 1)
        self.assertIn('c 1.grd": missing', done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.run_dir, "plots")))

    def test_missing_files_give_a_clear_error(self):
        for name in ("c 2.grd", "t 3.grd", "w 1.grd", "tprofile 2.dat", "veloc 3.dat", "press.grd",
                     "temper.dat", "Initdat"):
            with self.subTest(name):
                self.fresh_run()
                self.remove(name)
                self.assert_fails_naming(name, "missing")

    def test_truncated_files_give_a_clear_error(self):
        def cut(name, keep):
            path = os.path.join(self.run_dir, name)
            with open(path, "rb") as stream:
                data = stream.read()
            with open(path, "wb") as stream:
                stream.write(data[:keep(len(data))])

        cases = [
            ("t 2.grd", lambda n: n // 2),
            ("c 3.grd", lambda n: n - 100),
            ("w 1.grd", lambda n: n - 2 * 79),
            ("press.grd", lambda n: 200),
            ("tprofile 1.dat", lambda n: n - 34),
            ("veloc 2.dat", lambda n: n - 20),
            ("temper.dat", lambda n: n - 50),
        ]
        for name, keep in cases:
            with self.subTest(name):
                self.fresh_run()
                cut(name, keep)
                self.assert_fails_naming(name)

    def test_files_of_another_run_are_refused(self):
        cases = [
            # Initdat asks for more layers than the concentration section holds.
            ("c 1.grd", lambda: write_file(self.run_dir, "Initdat",
                                           SYNTHETIC_INITDAT.replace("1000.0  11", "1000.0  12"))),
            # Output times asking for more steps than "temper.dat" records.
            ("temper.dat", lambda: write_file(self.run_dir, "Initdat",
                                              SYNTHETIC_INITDAT.replace("1.0  3.0  3.0", "1.0  3.0  5.0"))),
            # A profile with a node count other than nx.
            ("tprofile 1.dat", lambda: write_file(self.run_dir, "Initdat",
                                                  SYNTHETIC_INITDAT.replace("480.0   11", "480.0   12"))),
            # Wells 33 m apart: the output grid steps 5.5 m to 550 m, the maps' headers say 500 m.
            ("t 1.grd", lambda: write_file(self.run_dir, "Initdat",
                                           SYNTHETIC_INITDAT.replace("50.0    480.0", "33.0    480.0"))),
        ]
        for name, change in cases:
            with self.subTest(name):
                self.fresh_run()
                change()
                self.assert_fails_naming(name)

    def test_bad_initdat_names_file_and_record(self):
        write_file(self.run_dir, "Initdat", SYNTHETIC_INITDAT.replace("1000.0  11", "1000.0  eleven"))
        self.assert_fails_naming("Initdat, record 4", "nz")

    def test_pass_times_and_layers_of_the_run(self):
        run = runs.load_run(self.run_dir)
        self.assertEqual([results.number for results in run.passes], [1, 2, 3])
        self.assertEqual([f"{results.model_time:.1f}" for results in run.passes], ["1.0", "3.0", "4.0"])
        self.assertEqual((run.zone_first_layer, run.zone_last_layer, run.zone_mid_layer), (2, 5, 3))
        self.assertEqual(run.mid_layer_height, 200.0)
        self.assertEqual(run.time_series.shape, (5, 3))
        np.testing.assert_array_equal(run.time_series[:, 0], [0.0, 0.0, 1.0, 2.0, 3.0])
        self.assertEqual(run.time_series[4, 2], 25.0)

    def test_pressure_section_holds_only_the_model_layers(self):
        run = runs.load_run(self.run_dir)
        self.assertEqual(run.pressure_section.rows, 41)
        heights, values = plot_results.pressure_section_layers(run)
        np.testing.assert_array_equal(heights, np.arange(NZ) * 100.0)
        self.assertEqual(values.shape, (NZ, 101))
        self.assertLess(np.abs(values).max(), PRESSURE_ABOVE_MODEL)

    def test_no_output_time_draws_nothing(self):
        write_file(self.run_dir, "Initdat", SYNTHETIC_INITDAT.replace("3       1.0  3.0  3.0", "0"))
        out_dir = os.path.join(self.run_dir, "pictures")
        status, output, _ = run_tool(self.run_dir, "--out", out_dir)
        self.assertEqual(status, 0)
        self.assertIn("no output time", output)
        self.assertFalse(os.path.exists(out_dir))


class ProgramRunTest(unittest.TestCase):
    """The tool on a real run of the small example by the built program."""

    def test_pictures_of_the_small_example(self):
        program = os.environ.get("BOREHOLESIM_EXECUTABLE", "")
        source = os.environ.get("BOREHOLESIM_SOURCE_DIR", "")
        example = os.path.join(source, "examples", "small", "Initdat")
        if not program or not os.path.isfile(program):
            self.skipTest("BOREHOLESIM_EXECUTABLE does not name a built program: no end-to-end run")
        if not source or not os.path.isfile(example):
            self.skipTest("BOREHOLESIM_SOURCE_DIR has no examples/small/Initdat: no end-to-end run")
        with tempfile.TemporaryDirectory() as run_dir:
            shutil.copy(example, os.path.join(run_dir, "Initdat"))
            done = subprocess.run([program], cwd=run_dir, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=600)
            self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
            if not os.path.exists(os.path.join(run_dir, "press.grd")):
                self.skipTest("the program wrote no result files yet: no end-to-end run")
            out_dir = os.path.join(run_dir, "plots")
            status, _, error = run_tool(run_dir)
            self.assertEqual(status, 0, error)
            count = initdat.read_initdat(os.path.join(run_dir, "Initdat"))["output_count"]
            self.assertEqual(sorted(os.listdir(out_dir)), sorted(plot_results.image_names(count)))
            for name in os.listdir(out_dir):
                self.assertEqual(png_size(os.path.join(out_dir, name)), (1200, 900), name)


if __name__ == "__main__":
    unittest.main()
