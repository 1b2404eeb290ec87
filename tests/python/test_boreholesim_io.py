#!/usr/bin/python3
"""Tests of the package tools/boreholesim_io: the headline figures of a run
(boreholesim_io.figures) on small fixtures that show where each definition
draws its line.
"""

import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.normpath(os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, TOOLS)

import numpy as np  # noqa: E402

from boreholesim_io import InitdatError, figures, results  # noqa: E402


def f32(value):
    """A value rounded to single precision, held in a Python float."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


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


if __name__ == "__main__":
    unittest.main(verbosity=2)
