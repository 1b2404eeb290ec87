#!/usr/bin/python3
"""Tests of the plotting tool (tools/plot_results.py) and of the run loader it
reads with (boreholesim_io.runs); the package's own tests are in test_boreholesim_io.py.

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

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.normpath(os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, TOOLS)

import numpy as np  # noqa: E402

from boreholesim_io import initdat, results, runs  # noqa: E402
import plot_results  # noqa: E402
from boreholesim_io import pictures  # noqa: E402
from test_boreholesim_io import e_field, f_field, grid_text, list_record, map_header, write_file  # noqa: E402

PLOT_TOOL = os.path.join(TOOLS, "plot_results.py")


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
# The plotting tool

class FlowArrowTest(unittest.TestCase):
    def test_close_nodes_share_one_arrow_per_layer(self):
        xs = [0.0, 0.1, 0.2, 25.0, 48.0, 49.9, 50.0, 50.1, 100.0]
        rows = [[x, height, 0.0, 1.0, 1.0e-9, 1.0e-9] for height in (400.0, 200.0) for x in xs]
        kept = pictures.thinned_vectors(np.array(rows), 10.0)
        for height in (200.0, 400.0):
            with self.subTest(height=height):
                self.assertEqual(list(kept[kept[:, 1] == height, 0]), [0.0, 25.0, 48.0, 100.0])
        self.assertEqual(len(pictures.thinned_vectors(np.empty((0, 6)), 10.0)), 0)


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
        expected = pictures.image_names(OUTPUT_COUNT)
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
        self.assertEqual(sorted(os.listdir(out_dir)), sorted(pictures.image_names(1)))
        self.assertFalse(os.path.exists(os.path.join(self.run_dir, "plots")))
        for name in pictures.image_names(1):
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

    def test_files_of_another_run_and_a_bad_initdat_are_refused(self):
        cases = [  # (the file the line names, the change, further words of the line)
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
            # An Initdat the tools cannot read: the line names its record and item.
            ("Initdat, record 4", lambda: write_file(self.run_dir, "Initdat",
                                                     SYNTHETIC_INITDAT.replace("1000.0  11", "1000.0  eleven")), "nz"),
        ]
        for name, change, *words in cases:
            with self.subTest(name):
                self.fresh_run()
                change()
                self.assert_fails_naming(name, *words)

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
        heights, values = pictures.pressure_section_layers(run)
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
            self.assertEqual(sorted(os.listdir(out_dir)), sorted(pictures.image_names(count)))
            for name in os.listdir(out_dir):
                self.assertEqual(png_size(os.path.join(out_dir, name)), (1200, 900), name)


if __name__ == "__main__":
    unittest.main()
