#!/usr/bin/python3
"""The readers and grid reconstructions that the verification builds on: the
waste-zone layers and step counts derived from "Initdat", the control widths,
the sampled well coverage, the resampling onto the output grid and the
printed resolution of the result files (the files themselves are read by the
tools' package boreholesim_io, tested with it)."""

import math
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True

import numpy as np  # noqa: E402

import model_run  # noqa: E402

INITDAT = """{well_radius} {zone_bottom_depth} {zone_length}   remarks after the numbers
50.0  500.0  41
50.0  500.0  41
{domain_depth} {nz}
10.0 0.03
1.0e-20 0.25 2.5 2650.0 900.0
0.001 1.0 500.0 30.0 1.0
10.0
0.001 1.0e-9
1 1.0
100 1.0e-4
{times}
"""


def write_initdat(directory, **values):
    defaults = {"well_radius": 1.0, "zone_bottom_depth": 850.0, "zone_length": 300.0, "domain_depth": 1000.0,
                "nz": 11, "times": "2 10.0 20.0"}
    defaults.update(values)
    path = os.path.join(directory, model_run.INITDAT)
    with open(path, "w") as f:
        f.write(INITDAT.format(**defaults))
    return path


class InputRecords(unittest.TestCase):
    def test_waste_zone_layers(self):
        cases = [  # depth, nz, zone bottom, zone length -> first, last, middle layer
            (1000.0, 11, 850.0, 300.0, 2, 5, 3),
            (6000.0, 21, 5000.0, 2000.0, 4, 11, 7),
            (3500.0, 15, 2500.0, 1500.0, 5, 11, 8),
            (6000.0, 41, 5000.0, 2000.0, 7, 21, 14),
        ]
        with tempfile.TemporaryDirectory() as directory:
            for depth, nz, bottom, length, first, last, mid in cases:
                with self.subTest(depth=depth, nz=nz):
                    p = model_run.read_initdat(write_initdat(directory, domain_depth=depth, nz=nz,
                                                             zone_bottom_depth=bottom, zone_length=length))
                    self.assertEqual((p["zone_first_layer"], p["zone_last_layer"], p["zone_mid_layer"]),
                                     (first, last, mid))

    def test_output_times_spread_over_lines(self):
        with tempfile.TemporaryDirectory() as directory:
            p = model_run.read_initdat(write_initdat(directory, times="3\n10.0 20.\n50."))
            self.assertEqual(p["output_times"], [10.0, 20.0, 50.0])

    def test_steps_before_each_output_time(self):
        cases = [([10.0, 20.0], [10, 20]), ([1.0, 3.0, 3.0], [1, 3, 4]), ([0.5, 2.5], [0, 2]),
                 ([10.0, 30.0, 100.0, 300.0, 1000.0], [10, 30, 100, 300, 1000])]
        for times, steps in cases:
            with self.subTest(times=times):
                self.assertEqual(model_run.step_counts(times), steps)


class GridReconstruction(unittest.TestCase):
    # Nodes of a 41-node direction with well radius 1, wells 50 apart and a
    # 500 m block, as the grid builder lays them (the midpoint 25 at node 11,
    # the second well at node 21).
    X41 = np.array([0.0, 0.5, 1.0, 1.5, 2.2464, 3.3605, 5.0235, 7.506, 11.2116, 16.743, 24.9999, 33.257,
                    38.7884, 42.494, 44.9765, 46.6395, 47.7536, 48.5, 49.0, 49.5, 50.0, 50.5, 51.0, 51.5,
                    52.1918, 53.1491, 54.4735, 56.3062, 58.8419, 62.3504, 67.2049, 73.9219, 83.2159, 96.0754,
                    113.8685, 138.4879, 172.5525, 219.6858, 284.9018, 375.1377, 499.9925])

    def test_control_widths_tile_the_block(self):
        x = np.array([0.0, 1.0, 3.0, 7.0])
        np.testing.assert_allclose(model_run.control_widths(x), [0.5, 1.5, 3.0, 2.0])
        self.assertAlmostEqual(model_run.control_widths(self.X41).sum(), self.X41[-1])

    def test_sampled_coverage_covers_nine_quarters_of_a_well(self):
        x = self.X41
        coverage, index = model_run.well_coverage(x, x, 1.0, 21, 21)
        area = np.outer(model_run.control_widths(x), model_run.control_widths(x)) * coverage
        self.assertEqual(coverage[0, 0], 1.0)
        self.assertEqual(index[0, 0], 1)
        self.assertTrue(np.all(coverage[-1, :] == 0.0) and np.all(coverage[:, -1] == 0.0))
        shares = {1: 0.25, 2: 0.5, 3: 0.5, 4: 1.0}
        for well, share in shares.items():
            with self.subTest(well=well):
                self.assertAlmostEqual(area[index == well].sum() / (share * math.pi), 1.0, delta=0.03)

    def test_output_map_reproduces_bilinear_fields_exactly(self):
        x = self.X41
        spacing, interval, weight = model_run.output_map(x, 20, 500.0)
        self.assertEqual(spacing, 5.0)  # ten output columns between the wells
        # Output column 11 (x = 50) is the end of the interval that ends at the
        # second well column, the first interval holding it.
        self.assertEqual((interval[10], weight[10]), (19, 1.0))
        M = model_run.interpolation_matrix(x.size, interval, weight)
        X, Y = np.meshgrid(x, x, indexing="ij")
        field = 3.0 + 0.2 * X - 0.1 * Y + 0.001 * X * Y
        xo = np.arange(101) * spacing
        XO, YO = np.meshgrid(xo, xo, indexing="xy")
        expected = 3.0 + 0.2 * XO - 0.1 * YO + 0.001 * XO * YO
        np.testing.assert_allclose(M @ field.T @ M.T, expected, rtol=0.0, atol=1.0e-4)


class ResultFiles(unittest.TestCase):
    def test_printed_resolution_is_half_a_unit_of_the_last_digit(self):
        cases = [(12.5, 4, 0.005), (150.0, 4, 0.05), (1.5, 4, 0.0005), (99.99, 4, 0.005), (123.456, 7, 5.0e-5)]
        for value, digits, half_unit in cases:
            with self.subTest(value=value, digits=digits):
                self.assertAlmostEqual(float(model_run.printed_resolution(value, digits)), half_unit)


if __name__ == "__main__":
    unittest.main(verbosity=2)
