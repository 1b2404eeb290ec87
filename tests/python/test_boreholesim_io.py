#!/usr/bin/python3
"""Tests of the package tools/boreholesim_io on small fixtures: reading
"Initdat" (the forms both readers of the input share stand in
tests/data/initdat_cases.txt, run by test_initdat_cases.py), the quantities
derived from it, the result file readers, single-precision texts, editing an
"Initdat", and the headline figures of a run (where each definition draws its
line), and the reader of a saved console (the march's sweep lines and the
steady flow's lines).

The writers of the program's number forms here serve the other tests as well.
"""

import math
import os
import shutil
import struct
import sys
import tempfile
import unittest
from fractions import Fraction
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.normpath(os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, TOOLS)

import numpy as np  # noqa: E402

from boreholesim_io import InitdatError, console, derived, editor, figures, files, initdat, real32, results  # noqa: E402


def f32(value):
    """A value rounded to single precision, held in a Python float."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def f32_bits(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def expected_values(values):
    return {name: (f32(value) if isinstance(value, float) else value) for name, value in values.items()}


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


# ---------------------------------------------------------------------------
# Writers of the simulator's number forms, for result files written by the tests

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


def block(spacing, length):
    """Input values of a square block with the wells `spacing` apart."""
    return {"well_spacing_x": spacing, "domain_length_x": length, "well_spacing_y": spacing,
            "domain_length_y": length, "domain_depth": 2000.0, "zone_bottom_depth": 1500.0, "zone_length": 600.0}


def grid(values, rows=101, value_range=None):
    """A DSAA grid of 101 columns holding `values` (a [row, column] array)."""
    values = np.asarray(values, dtype=float)
    value_range = value_range or (float(values.min()), float(values.max()))
    return results.DsaaGrid(101, rows, (0.0, 500.0), (0.0, 500.0), value_range, values)


def velocity_list(records):
    return np.array(records, dtype=float).reshape(-1, 6)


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

    def test_a_file_beyond_the_bound_is_refused_unread(self):
        path = os.path.join(self.directory, "temper.dat")
        write_file(self.directory, "temper.dat", list_record([0.0, 10.0, 1.0]) + "\r\n")
        with mock.patch.object(results, "MAX_FILE_BYTES", 50):
            self.assertEqual(len(results.read_time_series(path)), 1)
        with mock.patch.object(results, "MAX_FILE_BYTES", 49):
            with self.assertRaisesRegex(results.ResultFileError, "temper.dat.*larger than 49 bytes"):
                results.read_time_series(path)

    def test_a_special_file_in_place_of_a_result_is_named_at_once(self):
        # A FIFO without a writer would block an ordinary open; /dev/zero
        # would be read to the bound; a directory is no file at all.
        path = os.path.join(self.directory, "temper.dat")
        cases = [("a FIFO", lambda: os.mkfifo(path)),
                 ("a character device", lambda: os.symlink("/dev/zero", path)),
                 ("a directory", lambda: os.mkdir(path))]
        for words, make in cases:
            with self.subTest(words):
                make()
                try:
                    with self.assertRaisesRegex(results.ResultFileError, f'"{path}": {words}'):
                        results.read_time_series(path)
                    with self.assertRaisesRegex(results.ResultFileError, words):
                        results.require_regular_file(path)
                finally:
                    (os.rmdir if os.path.isdir(path) and not os.path.islink(path) else os.remove)(path)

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

    def test_unreplaced_items_stay_null_or_unread(self):
        # (line index, base line, replacement, edited line, items read after the edit)
        cases = [
            ("a repeat of nulls keeps its other nulls", 6, b"0.001 3* 1.0", {"waste_density": 400.0},
             b"0.001 1* 400.0 1* 1.0", {"chain_fraction_b": None, "waste_density": 400.0, "waste_age": None}),
            ("a slash leaves the items before a replaced one null", 5, b"1.0e-14 / rest unread",
             {"rock_density": 2600.0}, b"1.0e-14 ,,, 2600.0 / rest unread",
             {"porosity": None, "thermal_conductivity": None, "rock_density": 2600.0, "rock_heat_capacity": None}),
        ]
        lines = TINY_INITDAT.split(b"\n")
        for label, index, line, replacements, expected_line, expected_values in cases:
            with self.subTest(label):
                base = b"\n".join(lines[:index] + [line] + lines[index + 1:])
                edited = editor.edit_initdat(base, replacements)
                self.assertEqual(edited.split(b"\n")[index], expected_line)
                values = initdat.parse_initdat(edited).values
                self.assertEqual({name: values[name] for name in expected_values}, expected_values)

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
# The run's headline figures

class OutputGridTest(unittest.TestCase):
    def test_columns_follow_the_program_in_single_precision(self):
        # Columns sit at n x (spacing / INT(spacing / length x 100)), each
        # product and quotient rounded once to single precision.
        for spacing, length, steps in [(30.0, 470.0, 6), (35.0, 470.0, 7), (33.3, 470.0, 7), (50.0, 500.0, 10)]:
            with self.subTest(spacing=spacing):
                step = f32(f32(spacing) / steps)
                self.assertEqual(figures.output_spacing(spacing, length), step)
                self.assertEqual(figures.output_coordinates(step).tolist(), [f32(n * step) for n in range(101)])
                self.assertEqual(figures.output_extent(step), f32(100.0 * step))
        # 33.3 m in 7 steps: the headers write 475.7 for 475.71426.
        step = figures.output_spacing(33.3, 470.0)
        self.assertTrue(figures.extent_matches(475.7, step))
        self.assertFalse(figures.extent_matches(475.8, step))

    def test_spacing_the_program_refuses(self):
        for spacing, length in [(4.0, 500.0), (600.0, 500.0)]:
            with self.subTest(spacing=spacing), self.assertRaises(InitdatError) as caught:
                figures.output_spacing(spacing, length, 3, "well_spacing_y", "domain_length_y")
            self.assertIn("record 3: well_spacing_y", str(caught.exception))


class RunFiguresTest(unittest.TestCase):
    def test_peak_temperature_and_its_first_record(self):
        series = [[0.0, 10.0, 1e-2], [0.0, 35.25, 1e-2], [1.0, 35.25, 9e-3], [2.0, float("nan"), 8e-3],
                  [3.0, 20.5, 8e-3]]
        self.assertEqual(figures.peak_temperature(series), (35.25, 0.0, 1))
        self.assertIsNone(figures.peak_temperature(np.empty((0, 3))))

    def test_block_and_section_speeds_of_a_velocity_list(self):
        listed = velocity_list([(1.0, 100.0, 45.0, 0.25, 3.0e-9, 4.0e-9),     # 5e-9, a quarter of the block's
                                (2.0, 100.0, -30.0, 0.2, -6.0e-9, -8.0e-9),   # 1e-8, the section's fastest
                                (9.0, 500.0, 0.0, float("nan"), 0.0, 0.0)])    # no direction: skipped
        # The block's largest from the node fastest relative to it: 5e-9 / 0.25.
        self.assertAlmostEqual(figures.block_max_speed_from_list(listed), 2.0e-8, delta=1e-22)
        self.assertAlmostEqual(figures.section_max_speed(listed), 1.0e-8, delta=1e-22)
        # A block slower than 1e-10 m/s: the list is relative to that floor.
        slow = velocity_list([(1.0, 100.0, 45.0, 0.05, 3.0e-12, 4.0e-12), (2.0, 100.0, 0.0, 0.01, 0.0, 1.0e-12)])
        self.assertIsNone(figures.block_max_speed_from_list(slow))
        self.assertAlmostEqual(figures.section_max_speed(slow), 5.0e-12, delta=1e-24)
        empty = velocity_list([])
        self.assertIsNone(figures.block_max_speed_from_list(empty))
        self.assertIsNone(figures.section_max_speed(empty))

    def test_largest_concentration_is_the_header_range_of_the_nodes(self):
        # The resampled points may miss the largest node; the header holds it.
        concentration_map = grid(np.full((101, 101), 0.5), value_range=(0.0, 0.75))
        self.assertEqual(figures.max_concentration(concentration_map), 0.75)

    def test_plume_reach(self):
        # Wells 50 m apart in a 480 m block: columns every 5 m
        # (50 / INT(50 / 480 x 100) = 50 / 10), so column 96 lies at 480 m
        # (inside) and column 97 at 485 m (beyond the block).
        values = block(50.0, 480.0)
        xs = ys = figures.output_coordinates(figures.output_spacing(50.0, 480.0))
        cases = [
            ("a point beyond the block is left out", {(0, 0): 2.0, (97, 0): 50.0, (96, 0): 1.0}, 430.0),
            ("the threshold is reached at equality", {(0, 0): 1.0, (20, 60): 1.0e-6, (30, 0): 0.99e-6},
             np.hypot(50.0, 250.0)),
            ("the distance is from the nearest of the four wells", {(10, 10): 4.0, (10, 12): 1.0, (16, 18): 9e-7},
             10.0),
            ("a row beyond the block is left out", {(0, 0): 1.0, (0, 97): 9.0}, 0.0),
            ("no solute", {}, 0.0),
        ]
        for label, cells, reach in cases:
            with self.subTest(label):
                values_map = np.zeros((101, 101))
                for (column, row), value in cells.items():
                    values_map[row, column] = value
                self.assertAlmostEqual(figures.plume_reach(grid(values_map), xs, ys, values), reach, places=4)

    def test_plume_reach_above_and_below_the_waste_zone(self):
        # 11 layers 200 m apart; the waste zone spans heights 500 to 1100 m.
        values = block(50.0, 500.0)
        xs = figures.output_coordinates(figures.output_spacing(50.0, 500.0))
        cases = [
            ("within the zone", {4: 1.0, 5: 1.0}, (0.0, 0.0)),
            ("a layer above and a layer below", {2: 1e-6, 4: 1.0, 6: 1e-5, 8: 9e-7}, (100.0, 100.0)),
            ("nowhere", {}, (0.0, 0.0)),
        ]
        for label, layers, reach in cases:
            with self.subTest(label):
                section = np.zeros((11, 101))
                for row, value in layers.items():
                    section[row, 3] = value
                self.assertEqual(figures.plume_vertical_reach(grid(section, rows=11), xs, values, 200.0), reach)


# Console records as the program sends them: CR LF after a whole line, a CR
# before a line that overwrites the one before (sweep and time lines).
CONSOLE_START = "\r\nT_max:      300.000000\r\n\r\n"
PERTURBED_NOTE = ("Perturbed run: stored fields randomly rounded after each update, seed 3, scope all; results "
                  "differ from an unperturbed run\r\n\r\n")
RESUMED_NOTE = "Resumed from checkpoint at model time 1.0 years, after output pass 1\r\n\r\n"
STEADY_NOTE = ("Flow: steady (--flow=steady): every flow update solves the steady pressure by conjugate gradients "
               "with PFMG multigrid to a relative residual of 3.0E-09, instead of the pseudo-time march\r\n\r\n")
# The note of a steady run that keeps its multigrid hierarchy.
KEPT_NOTE = STEADY_NOTE.replace("march\r\n", "march; hierarchy kept (--steady-hierarchy=kept)\r\n")
# Two march updates (the first after 100 sweeps, shortened here) and three steps.
MARCH_UPDATES = ("\r       2       0   .0000E+00   .0000E+00\r     101       0   .0000E+00   .0000E+00\r\n"
                 "\rtime:      .0\rtime:     1.0\r\n"
                 "\r       2     103   .7723E+00   .7723E-01\r     121     101   .6876E+00   .6876E-02\r\n"
                 "\rtime:     2.0")
# Two steady updates and three steps.
STEADY_UPDATES = ("steady flow: 0 iterations, relative residual 0.00E+00\r\n"
                  "\rtime:      .0\rtime:     1.0\r\n"
                  "steady flow: 202 iterations, relative residual 2.46E-09\r\n"
                  "\rtime:     2.0")


class ConsoleReadingTest(unittest.TestCase):
    def test_updates_of_each_flow_belong_to_the_step_that_follows(self):
        march = console.parse_console(CONSOLE_START + PERTURBED_NOTE + MARCH_UPDATES)
        self.assertEqual(march.flow, console.MARCH)
        self.assertEqual(march.step_times, [0.0, 1.0, 2.0])
        self.assertEqual([(u.sweeps, u.solver_iterations, u.relative_change, u.step_time) for u in march.updates],
                         [(100, 0, 0.0, 0.0), (120, 101, 0.6876e-2, 2.0)])
        self.assertEqual([u.outcome(120, 1.0e-4) for u in march.updates],
                         [console.MET_TOLERANCE, console.STOPPED_ON_COUNT])

        steady = console.parse_console(CONSOLE_START + PERTURBED_NOTE + RESUMED_NOTE + STEADY_NOTE + STEADY_UPDATES)
        self.assertEqual(steady.flow, console.STEADY)
        self.assertEqual((steady.steady_preconditioner, steady.steady_tolerance), ("PFMG", 3.0e-9))
        self.assertEqual(steady.step_times, [0.0, 1.0, 2.0])
        self.assertEqual([(u.iterations, u.relative_residual, u.step_time, u.sweeps) for u in steady.updates],
                         [(0, 0.0, 0.0, None), (202, 2.46e-9, 2.0, None)])

    def test_the_flow_a_console_shows(self):
        # Neither flow, one of them, or lines that no run writes together.
        for text, flow, tolerance in (
                (CONSOLE_START + "\rtime:      .0", None, None),
                (CONSOLE_START + MARCH_UPDATES, console.MARCH, None),
                (CONSOLE_START + STEADY_NOTE + STEADY_UPDATES, console.STEADY, 3.0e-9),
                (CONSOLE_START + STEADY_NOTE + "\rtime:      .0", console.STEADY, 3.0e-9),
                (CONSOLE_START + KEPT_NOTE + STEADY_UPDATES, console.STEADY, 3.0e-9),
                (CONSOLE_START + STEADY_UPDATES, console.STEADY, None),
                (CONSOLE_START + STEADY_NOTE + MARCH_UPDATES, console.MIXED, 3.0e-9),
                (CONSOLE_START + MARCH_UPDATES + "\r\n" + STEADY_UPDATES, console.MIXED, None),
                ("", None, None)):
            with self.subTest(text=text[-60:]):
                read = console.parse_console(text)
                self.assertEqual((read.flow, read.steady_tolerance), (flow, tolerance))

    def test_a_number_that_does_not_read_is_named(self):
        for line in ("steady flow: 9 iterations, relative residual 2.4.6E-09",
                     "       2     103   .77.3E+00   .7723E-01"):
            with self.subTest(line=line), tempfile.TemporaryDirectory() as scratch:
                path = os.path.join(scratch, "console.txt")
                with open(path, "w", newline="") as handle:
                    handle.write(CONSOLE_START + line + "\r\n")
                with self.assertRaisesRegex(results.ResultFileError, "console.txt.*is not a number"):
                    console.read_console(path)



class WholeFileTest(unittest.TestCase):
    """Files written through the helper: never through a link or over an
    entry at the temporary name, whole or not at all; reads never wait on a
    FIFO and are bounded."""

    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)
        self.target = os.path.join(self.directory, "summary.csv")
        self.victim = os.path.join(self.directory, "victim")
        with open(self.victim, "wb") as stream:
            stream.write(b"not yours\n")

    def leftovers(self):
        return sorted(name for name in os.listdir(self.directory) if name not in ("summary.csv", "victim"))

    def test_an_entry_at_the_temporary_name_is_never_written_or_removed(self):
        # The first name drawn is taken by a link to another file, by a
        # dangling link and by a directory: each stays as it is, and the file
        # is written under the next name drawn.
        for make in (lambda path: os.symlink(self.victim, path),
                     lambda path: os.symlink(os.path.join(self.directory, "nowhere"), path),
                     os.mkdir):
            with self.subTest(make=make):
                taken = os.path.join(self.directory, ".summary.csv.00000000.part")
                make(taken)
                with mock.patch.object(files.secrets, "token_hex", side_effect=["00000000", "11111111"]):
                    files.write_file(self.target, "a,b\n")
                with open(self.target, "rb") as stream:
                    self.assertEqual(stream.read(), b"a,b\n")
                self.assertFalse(os.path.islink(self.target))
                with open(self.victim, "rb") as stream:
                    self.assertEqual(stream.read(), b"not yours\n")
                self.assertEqual(self.leftovers(), [".summary.csv.00000000.part"])
                if os.path.isdir(taken) and not os.path.islink(taken):
                    os.rmdir(taken)
                else:
                    os.unlink(taken)

    def test_a_link_at_the_target_is_replaced_not_followed(self):
        os.symlink(self.victim, self.target)
        files.write_file(self.target, b"new")
        self.assertFalse(os.path.islink(self.target))
        with open(self.victim, "rb") as stream:
            self.assertEqual(stream.read(), b"not yours\n")

    def test_a_failed_writing_keeps_the_old_file_and_leaves_nothing(self):
        files.write_file(self.target, b"old")
        with self.assertRaises(RuntimeError):
            with files.replacing(self.target) as stream:
                stream.write(b"half")
                raise RuntimeError("disk full")
        with self.assertRaises(RuntimeError):
            with files.replacing_by_name(self.target) as name:
                with open(name, "wb") as stream:
                    stream.write(b"half")
                raise RuntimeError("library failed")
        with open(self.target, "rb") as stream:
            self.assertEqual(stream.read(), b"old")
        self.assertEqual(self.leftovers(), [])

    def test_a_target_no_file_can_replace_is_refused_before_writing(self):
        cases = [("a directory", self.directory, IsADirectoryError),
                 ("a missing directory", os.path.join(self.directory, "missing", "report.html"), FileNotFoundError)]
        for label, target, error in cases:
            with self.subTest(label):
                with self.assertRaises(error) as raised:
                    files.write_file(target, b"x")
                self.assertEqual(raised.exception.filename, target)
                self.assertEqual(self.leftovers(), [])

    def test_a_new_file_gets_the_permissions_of_an_ordinary_creation(self):
        mask = os.umask(0o027)
        try:
            files.write_file(self.target, b"x")
            files.write_file(self.target + ".sh", b"#!/bin/sh\n", executable=True)
        finally:
            os.umask(mask)
        self.assertEqual(os.stat(self.target).st_mode & 0o777, 0o640)
        self.assertEqual(os.stat(self.target + ".sh").st_mode & 0o777, 0o750)

    def test_readers_name_what_is_no_regular_file_at_once_and_bound_the_rest(self):
        fifo = os.path.join(self.directory, "fifo")
        os.mkfifo(fifo)
        for path, kind in ((fifo, "a FIFO"), (self.directory, "a directory"), ("/dev/null", "a character device")):
            with self.subTest(kind):
                for read in (lambda: files.read_regular_file(path, 10), lambda: files.require_regular_file(path),
                             lambda: files.read_regular_file_end(path, 10)):
                    with self.assertRaises(files.FileKindError) as raised:
                        read()
                    self.assertEqual(raised.exception.kind, kind)
        self.assertEqual(files.read_regular_file(self.victim, 10), b"not yours\n")
        with self.assertRaises(files.FileTooLargeError):
            files.read_regular_file(self.victim, 9)
        self.assertEqual(files.read_regular_file_start(self.victim, 3), b"not")
        self.assertEqual(files.read_regular_file_end(self.victim, 6), b"yours\n")

if __name__ == "__main__":
    unittest.main(verbosity=2)
