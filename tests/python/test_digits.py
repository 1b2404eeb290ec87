#!/usr/bin/python3
"""The digits tool (tools/digits.py): its estimators on synthetic samples of
known spread, and three verification cases on the small example's grid run
with 8 perturbed members for 6 years: without heat there is no plume to
judge and the temperatures keep their column but for the rounding noise,
wells of 1 m radius keep at least 4 digits of the temperature rise, and the
0.2 m wells of the example lose digits next to the wells.

The cases run the built program (BOREHOLESIM_EXECUTABLE) on examples/small of
the source tree (BOREHOLESIM_SOURCE_DIR).
"""

import csv
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

SOURCE_DIR = os.environ.get("BOREHOLESIM_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))

import digits  # noqa: E402
from boreholesim_ensemble import digits as perturbed  # noqa: E402
from boreholesim_io import results  # noqa: E402
from test_ensemble import interrupt_tool, running_tool  # noqa: E402

EXECUTABLE = os.environ.get("BOREHOLESIM_EXECUTABLE", os.path.join(SOURCE_DIR, "build", "boreholesim"))
SMALL_INITDAT = os.path.join(SOURCE_DIR, "examples", "small", "Initdat")
MEMBERS = 8


class Estimators(unittest.TestCase):
    def test_normal_estimate_covers_a_new_member_with_its_probability(self):
        # 20000 points, 16 normal members each, relative spread 1e-4: the
        # estimate is about -log10(factor * 1e-4), and a 17th member lies
        # within 10^-digits of the mean at (at least) 95 % of the points.
        rng = np.random.default_rng(5)
        members, points, relative = 16, 20000, 1e-4
        mean = rng.uniform(1.0, 100.0, points)
        samples = mean * (1.0 + relative * rng.standard_normal((members, points)))
        normal, bernoulli, spread, scale = perturbed.estimate(samples)
        expected = -math.log10(perturbed.normal_factor(members) * relative)
        self.assertAlmostEqual(float(np.median(normal)), expected, delta=0.05)
        self.assertTrue(np.allclose(np.median(spread / scale), relative, rtol=0.05))
        new_member = mean * (1.0 + relative * rng.standard_normal(points))
        sample_mean = samples.mean(axis=0)
        covered = np.abs(new_member - sample_mean) <= 10.0 ** -normal * np.abs(sample_mean)
        self.assertGreaterEqual(covered.mean(), 0.95)
        # All members share the Bernoulli digits with the mean, by construction,
        # and a new one does so with about the probability the bound gives.
        within = np.abs(new_member - sample_mean) <= 10.0 ** -bernoulli * np.abs(sample_mean)
        self.assertGreaterEqual(within.mean(), perturbed.bernoulli_probability(members) - 0.05)

    def test_known_deviations_zero_spread_and_masking(self):
        samples = np.array([[100.0, 5.0, 1e-9, 0.0, 7.0],
                            [100.1, 5.0, 2e-9, 0.0, 7.0],
                            [99.9, 5.0, 3e-9, 0.0, 7.0]])
        normal, bernoulli, spread, scale = perturbed.estimate(samples)
        # Largest deviation 0.1 of 100: three digits shared by every member.
        self.assertAlmostEqual(bernoulli[0], 3.0, places=9)
        self.assertAlmostEqual(spread[0], 0.1, places=9)
        self.assertAlmostEqual(normal[0], 3.0 - math.log10(perturbed.normal_factor(3)), places=9)
        # A zero spread counts as single precision's 7.2 digits.
        self.assertAlmostEqual(normal[1], perturbed.SINGLE_PRECISION_DIGITS)
        self.assertAlmostEqual(bernoulli[1], perturbed.SINGLE_PRECISION_DIGITS)
        # Below 1e-3 of the largest magnitude, and where everything is zero: not judged.
        self.assertTrue(np.isnan(normal[2]) and np.isnan(bernoulli[2]) and np.isnan(scale[3]))
        # Digits never go below zero.
        wild = perturbed.estimate(np.array([[1.0], [-3.0], [10.0]]))
        self.assertEqual(float(wild[0][0]), 0.0)
        self.assertEqual(perturbed.summary_figures(np.array([1.0, 2.0, 3.0, 4.0, np.nan]))[2:], (1.0, 0.5))
        with self.assertRaises(ValueError):
            perturbed.estimate(np.ones((1, 3)))


def small_initdat(replace_line=None, with_text=None):
    with open(SMALL_INITDAT) as stream:
        lines = stream.read().splitlines(keepends=True)
    if replace_line is not None:
        lines[replace_line] = with_text + "\n"
    return "".join(lines)


def run_digits(test, initdat_text):
    """Runs the tool on a run directory holding `initdat_text`; returns the
    output directory and the rows of digits.csv keyed by (file, time, estimator)."""
    directory = tempfile.mkdtemp(prefix="digits_")
    test.addCleanup(shutil.rmtree, directory, True)
    with open(os.path.join(directory, "Initdat"), "w") as stream:
        stream.write(initdat_text)
    status = digits.main([directory, "--members", str(MEMBERS), "--workers", "2", "--executable", EXECUTABLE])
    test.assertEqual(status, 0)
    out = os.path.join(directory, "digits")
    with open(os.path.join(out, "digits.csv")) as stream:
        rows = {(row["file"], row["estimator"], row["time"]): row for row in csv.DictReader(stream)}
    return out, rows


def last(rows, file_name, estimator="normal"):
    """The row of `file_name` at its last output time."""
    matching = [row for (name, kind, _), row in rows.items() if name == file_name and kind == estimator]
    return matching[-1]


class SlurmMembers(unittest.TestCase):
    def test_slurm_script_runs_each_member_with_its_seed_and_field_file(self):
        directory = tempfile.mkdtemp(prefix="digits slurm ")
        self.addCleanup(shutil.rmtree, directory, True)
        with open(os.path.join(directory, "Initdat"), "w") as stream:
            stream.write(small_initdat())
        fake = os.path.join(directory, "fake")
        with open(fake, "w") as stream:
            stream.write('#!/bin/sh\nprintf "%s\\n" "$@" > words\n')
        os.chmod(fake, 0o755)
        self.assertEqual(digits.main([directory, "--members", "3", "--slurm", "--executable", fake]), 0)
        out = os.path.join(directory, "digits")
        for task in range(3):
            completed = subprocess.run(["bash", os.path.join(out, "ensemble.sbatch")],
                                       env=dict(os.environ, SLURM_ARRAY_TASK_ID=str(task)), timeout=60)
            self.assertEqual(completed.returncode, 0)
            with open(os.path.join(out, "member-%04d" % task, "words")) as stream:
                self.assertEqual(stream.read().split("\n")[:-1],
                                 ["--checkpoint"] + perturbed.member_arguments(task + 1))


class RefusedCommands(unittest.TestCase):
    """What the tool refuses before it makes anything: an Initdat it cannot
    read without waiting, more members than the machine can hold, a time-out
    that is no time; and how it ends when interrupted."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="digits_refused_")
        self.addCleanup(shutil.rmtree, self.directory, True)
        self.out = os.path.join(self.directory, "digits")
        # A program that leaves a mark when started, then waits.
        self.marker = os.path.join(self.directory, "ran")
        self.fake = os.path.join(self.directory, "fake")
        with open(self.fake, "w") as stream:
            stream.write("#!/bin/sh\necho $$ >> %s\nexec sleep 300\n" % self.marker)
        os.chmod(self.fake, 0o755)

    def run_tool(self, *arguments, initdat=True):
        if initdat:
            with open(os.path.join(self.directory, "Initdat"), "w") as stream:
                stream.write(small_initdat())
        return subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "digits.py"), self.directory,
                               "--executable", self.fake, *arguments], capture_output=True, text=True, timeout=60)

    def assert_refused(self, completed, status, *words):
        self.assertEqual(completed.returncode, status, completed.stderr)
        for word in words:
            self.assertIn(word, completed.stderr)
        self.assertNotIn("Traceback", completed.stderr)
        self.assertFalse(os.path.exists(self.out))
        self.assertFalse(os.path.exists(self.marker))

    def test_an_initdat_that_is_no_regular_file_is_named_at_once(self):
        path = os.path.join(self.directory, "Initdat")
        for make, kind in ((os.mkfifo, "a FIFO"), (os.mkdir, "a directory")):
            with self.subTest(kind):
                make(path)
                self.assert_refused(self.run_tool(initdat=False), 1, "it is %s, not a regular file" % kind)
                os.rmdir(path) if os.path.isdir(path) else os.unlink(path)

    def test_members_beyond_the_machine_are_refused_with_their_cost(self):
        self.assert_refused(self.run_tool("--members", "100000000"), 1, "100000000 members", "of memory",
                            "nothing was made")

    def test_a_time_out_that_is_no_time_is_refused(self):
        for value in ("-5", "0", "nan", "inf"):
            with self.subTest(value):
                self.assert_refused(self.run_tool("--timeout=" + value), 2,
                                    "argument --timeout: must be a finite number of seconds above 0")

    def started(self):
        """The process ids of the stand-in programs started so far."""
        try:
            with open(self.marker) as stream:
                return stream.read().split()
        except FileNotFoundError:
            return []

    def test_ctrl_c_ends_with_one_line_and_status_130(self):
        with open(os.path.join(self.directory, "Initdat"), "w") as stream:
            stream.write(small_initdat())
        with running_tool([os.path.join(SOURCE_DIR, "tools", "digits.py"), self.directory, "--members", "2",
                           "--workers", "2", "--executable", self.fake]) as tool:
            # Both members started (each wrote its process id), then Ctrl-C to the whole group.
            while tool.poll() is None and len(self.started()) < 2:
                time.sleep(0.1)
            stderr = interrupt_tool(tool, "Ctrl-C")
        self.assertEqual(tool.returncode, 130, stderr)
        self.assertEqual(stderr.strip().splitlines(), ["digits.py: interrupted"])


@unittest.skipUnless(os.access(EXECUTABLE, os.X_OK), "the program is not built")
class VerificationCases(unittest.TestCase):
    def test_without_heat_nothing_is_judged_but_the_rounding_noise_of_the_temperature(self):
        out, rows = run_digits(self, small_initdat(6, "0.001   1.0   0.0  30.0  1.0"))
        import xarray as xr
        with xr.open_dataset(os.path.join(out, "digits.nc")) as data:
            spread = float(data["temperature_rise_spread"].max())
            concentration = data["concentration_digits_normal"].values
        # No waste: no source, so no concentration to judge anywhere. The
        # undisturbed column is an exact steady state of the unperturbed
        # run; rounded at random it drifts by hundredths of a kelvin in six
        # years (the heat step amplifies the noise of single units in the
        # last place), and no more.
        self.assertTrue(np.isnan(concentration).all())
        self.assertGreater(spread, 0.0)
        self.assertLess(spread, 0.1)
        rise = last(rows, results.TIME_SERIES_NAME + ":rise")
        self.assertLess(float(rise["median"]), 3.0)

    def test_one_metre_wells_keep_four_digits_of_the_rise(self):
        out, rows = run_digits(self, small_initdat(0, "1.0     1500.0  600.0"))
        self.assertGreaterEqual(float(last(rows, "fields.nc:temperature_rise")["median"]), 4.0)
        self.assertGreaterEqual(float(last(rows, results.TIME_SERIES_NAME + ":rise")["minimum"]), 4.0)

    def test_wells_of_the_example_lose_digits_next_to_the_wells(self):
        out, rows = run_digits(self, small_initdat())
        self.assertLess(float(last(rows, results.TIME_SERIES_NAME + ":rise")["minimum"]), 4.0)
        grid = results.read_dsaa_grid(os.path.join(out, "t 2 digits.grd"))
        values = np.where(grid.values > 1e30, np.nan, grid.values)
        # The fewest digits lie next to the first well (x = y = 0) and the
        # others, 50 m away; far from the wells the rise keeps more.
        x, y = np.meshgrid(grid.column_coordinates(), grid.row_coordinates())
        near = np.hypot(np.minimum(x, np.abs(x - 50.0)), np.minimum(y, np.abs(y - 50.0))) < 10.0
        self.assertLess(np.nanmedian(values[near]), np.nanmedian(values[~near]))
        self.assertLess(np.nanmin(values[near]), 3.0)
        # The report shows the digits maps of the last output time's
        # temperature and concentration maps, and no other grid.
        section = perturbed.report_section(os.path.dirname(out), out)
        shown = {name for name in os.listdir(out) if name.endswith(" digits.grd") and 'alt="%s"' % name in section}
        self.assertEqual(shown, {"t 2 digits.grd", "w 2 digits.grd"})
        self.assertIn("%d members" % MEMBERS, section)


if __name__ == "__main__":
    unittest.main()
