#!/usr/bin/python3
"""The grid convergence index (boreholesim_numerics.grid_convergence) against
the published example of Celik et al. (2008) and manufactured power laws of
known order; the grid-study tool (tools/grid_study.py) on a tiny case run by
a stand-in for refinement (refine_standin.py: the built program's values
scaled by a power law of known order in 1/R); and the numerical-error budget
of the run report (tools/report.py, budget.csv).

With BOREHOLESIM_GCI_CSV naming a gci.csv written by a real study, the check
that its orders, extrapolations and indices follow from its own coarse,
medium and fine columns runs on that file too.
"""

import contextlib
import csv
import io
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

SOURCE_DIR = os.environ.get("BOREHOLESIM_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from boreholesim_io import results  # noqa: E402
from boreholesim_numerics import error_budget, grid_convergence as gc, grid_study  # noqa: E402
import refine_standin  # noqa: E402

EXECUTABLE = os.environ.get("BOREHOLESIM_EXECUTABLE", os.path.join(SOURCE_DIR, "build", "boreholesim"))
STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "refine_standin.py")
TOOLS = os.path.join(SOURCE_DIR, "tools")
# The small example, 6 years to one output time: the flow has started (the
# velocity lists are not empty) and a run takes a few seconds.
TINY_INITDAT = """0.2     1500.0  600.0                    well_radius zone_bottom_depth zone_length (m)
50.0    500.0   21                       well_spacing_x domain_length_x (m), nx
50.0    500.0   21                       well_spacing_y domain_length_y (m), ny
2000.0  11                               domain_depth (m), nz
10.0    0.03                             surface_temperature (C), geothermal_gradient (C/m)
1.0e-14 0.1   2.5  2650.0  900.0         permeability porosity conductivity rock_density rock_heat_capacity
0.001   1.0   500.0  30.0  1.0           chain_fraction_a chain_fraction_b waste_density waste_age release_area_factor
10.0                                     dispersivity (m)
0.001   1.0e-9                           distribution_coefficient diffusion_coefficient
1       1.0                              tracked_chain release_divisor
120     1.0e-4                           max_flow_iterations flow_tolerance
1       6.0                              output_count output_times (years)
"""


def celik_residual(order, eps21, eps32, r21, r32):
    """p ln r21 - (ln|eps32/eps21| + q(p)): zero at Celik et al.'s apparent
    order of changes that shrink (their equation holds then without its
    absolute value)."""
    s = math.copysign(1.0, eps32 / eps21)
    q = math.log((r21 ** order - s) / (r32 ** order - s))
    return order * math.log(r21) - (math.log(abs(eps32 / eps21)) + q)


def shrinks_as_a_power(eps21, eps32, r21, r32):
    """Whether the changes shrink as a positive power of the spacing: the
    residual changes sign somewhere on p in [1e-6, 50] (scanned)."""
    residuals = [celik_residual(p, eps21, eps32, r21, r32) for p in np.logspace(-6, 1.7, 4000)]
    return any(a * b <= 0.0 for a, b in zip(residuals, residuals[1:]))


def check_follows_from_its_columns(test, rows):
    """Every row's order, extrapolation, relative error, index and named
    convergence follow from its coarse, medium and fine values and ratios
    by Celik et al.'s formulas (written out here again)."""
    for row in rows:
        with test.subTest(figure=row["figure"]):
            if row["convergence"] == "not measured":
                test.assertIn("", (row["coarse"], row["medium"], row["fine"]))
                continue
            f3, f2, f1, r21, r32 = (float(row[c]) for c in ("coarse", "medium", "fine", "r21", "r32"))
            eps21, eps32 = f2 - f1, f3 - f2
            if eps21 == 0.0:
                test.assertEqual(row["convergence"], "unchanged" if eps32 == 0.0 else "fine equals medium")
                test.assertEqual((row["order"], float(row["extrapolated"]), float(row["gci_fine"])), ("", f1, 0.0))
                continue
            if eps32 == 0.0 or not shrinks_as_a_power(eps21, eps32, r21, r32):
                test.assertEqual(row["convergence"], "divergent")
                test.assertEqual((row["order"], row["extrapolated"], row["gci_fine"]), ("", "", ""))
                continue
            expected = "oscillatory" if eps21 / eps32 < 0.0 else ("zero fine value" if f1 == 0.0 else "monotone")
            test.assertEqual(row["convergence"], expected)
            p = float(row["order"])
            test.assertAlmostEqual(celik_residual(p, eps21, eps32, r21, r32), 0.0, places=9)
            growth = r21 ** p - 1.0
            test.assertAlmostEqual(float(row["extrapolated"]), (r21 ** p * f1 - f2) / growth,
                                   delta=1e-9 * abs(f1) + 1e-300)
            if f1 != 0.0:
                relative = abs((f1 - f2) / f1)
                test.assertAlmostEqual(float(row["relative_error"]), relative, delta=1e-12 * relative)
                test.assertAlmostEqual(float(row["gci_fine"]), 1.25 * relative / growth,
                                       delta=1e-9 * relative / growth)


class CelikProcedure(unittest.TestCase):
    def test_published_example(self):
        # Celik et al. (2008), Table 1: N = 18000, 8000, 4500 cells of a 2-D
        # grid, so r21 = (18000/8000)^(1/2) = 1.5 and r32 = (8000/4500)^(1/2)
        # = 4/3; phi = 6.063, 5.972, 5.863. By hand: eps32/eps21 = -0.109 /
        # -0.091 = 1.1978, s = 1; at p = 1.53, 1.5^p = 1.8596 and
        # (4/3)^p = 1.5530, q = ln(0.8596 / 0.5530) = 0.4411 and
        # (ln 1.1978 + q) / ln 1.5 = (0.1805 + 0.4411) / 0.4055 = 1.533;
        # phi_ext = (1.8596 x 6.063 - 5.972) / 0.8596 = 6.1689; e_a21 =
        # 0.091 / 6.063 = 1.50 %; GCI = 1.25 x 1.50 % / 0.8596 = 2.18 %.
        # The table gives p = 1.53, phi_ext = 6.1685, e_a = 1.5 %, GCI = 2.2 %.
        result = gc.celik_gci(6.063, 5.972, 5.863, math.sqrt(18000 / 8000), math.sqrt(8000 / 4500))
        self.assertEqual(result.convergence, gc.MONOTONE)
        self.assertAlmostEqual(result.order, 1.53, delta=0.005)
        self.assertAlmostEqual(result.extrapolated, 6.1685, delta=0.0005)
        self.assertAlmostEqual(100 * result.relative_error, 1.5, delta=0.005)
        self.assertAlmostEqual(100 * result.gci_fine, 2.2, delta=0.05)

    def test_manufactured_power_laws_of_known_order(self):
        # f(h) = f0 + c h^p on spacings h1 < h2 < h3, equal and unequal
        # ratios (the last two as the grid study's refinements 3, 2, 1 and
        # 4, 2, 1): the order and the limit come back, and the index is
        # 1.25 times the true error of the finest value.
        cases = [(10.0, 2.0, 2.0, (1.0, 2.0, 4.0)), (1.0, -0.3, 1.0, (0.5, 1.0, 2.0)),
                 (60.0, 5.0, 1.6, (1 / 3, 1 / 2, 1.0)), (-4.0, 0.7, 0.8, (1.0, 1.5, 3.0)),
                 (2.5e-9, 1e-10, 3.0, (1 / 4, 1 / 2, 1.0)),
                 # r21 = 3 > r32 = 2 and a low order: the fine change is the larger, yet it converges
                 (3.0, 1.0, 0.5, (1 / 6, 1 / 2, 1.0))]
        for f0, c, p, (h1, h2, h3) in cases:
            with self.subTest(f0=f0, p=p, spacings=(h1, h2, h3)):
                f1, f2, f3 = (f0 + c * h ** p for h in (h1, h2, h3))
                result = gc.celik_gci(f1, f2, f3, h2 / h1, h3 / h2)
                self.assertEqual(result.convergence, gc.MONOTONE)
                self.assertAlmostEqual(result.order, p, delta=1e-7 * p)
                self.assertAlmostEqual(result.extrapolated, f0, delta=1e-9 * abs(f0))
                self.assertAlmostEqual(result.gci_fine * abs(f1), 1.25 * abs(f1 - f0), delta=1e-7 * abs(f1 - f0))
                self.assertAlmostEqual(gc.absolute_gci(f1, f2, result.order, h2 / h1), 1.25 * abs(f1 - f0),
                                       delta=1e-7 * abs(f1 - f0))

    def test_oscillatory_convergence_is_named_and_its_order_found(self):
        # f = f0 + c (-1)^k h^p: the changes alternate, their magnitudes
        # shrink as h^p; with s = -1 the iteration finds p for unequal
        # ratios too.
        for h1, h2, h3 in ((1.0, 2.0, 4.0), (1 / 3, 1 / 2, 1.0)):
            with self.subTest(spacings=(h1, h2, h3)):
                f1, f2, f3 = 5.0 + 0.2 * h1 ** 2, 5.0 - 0.2 * h2 ** 2, 5.0 + 0.2 * h3 ** 2
                result = gc.celik_gci(f1, f2, f3, h2 / h1, h3 / h2)
                self.assertEqual(result.convergence, gc.OSCILLATORY)
                self.assertAlmostEqual(celik_residual(result.order, f2 - f1, f3 - f2, h2 / h1, h3 / h2), 0.0, places=9)
                self.assertTrue(math.isfinite(result.gci_fine) and result.gci_fine > 0.0)

    def test_degenerate_and_divergent_solutions_are_named(self):
        nan = math.nan
        # (fine, medium, coarse) at r21 = r32 = 2: name, order, extrapolated, relative error, index
        cases = [((3.0, 3.0, 3.0), gc.UNCHANGED, nan, 3.0, 0.0, 0.0),
                 ((3.0, 3.0, 3.5), gc.FINE_EQUALS_MEDIUM, nan, 3.0, 0.0, 0.0),
                 ((1.0, 2.0, 2.5), gc.DIVERGENT, nan, nan, 1.0, nan),        # the changes grow
                 ((1.0, 2.0, 2.0), gc.DIVERGENT, nan, nan, 1.0, nan),        # medium = coarse
                 ((1.0, 2.0, 3.0), gc.DIVERGENT, nan, nan, 1.0, nan),        # equal changes: order 0
                 ((1.0, 2.0, 1.5), gc.DIVERGENT, nan, nan, 1.0, nan),        # alternating and growing
                 ((0.0, 0.25, 1.25), gc.ZERO_FINE, 2.0, -1 / 12, nan, nan),  # relative to a zero
                 ((0.0, 0.0, 0.0), gc.UNCHANGED, nan, 0.0, 0.0, 0.0)]
        for (f1, f2, f3), name, order, extrapolated, relative, index in cases:
            with self.subTest(values=(f1, f2, f3)):
                result = gc.celik_gci(f1, f2, f3, 2.0, 2.0)
                self.assertEqual(result.convergence, name)
                for got, expected in ((result.order, order), (result.extrapolated, extrapolated),
                                      (result.relative_error, relative), (result.gci_fine, index)):
                    if math.isnan(expected):
                        self.assertTrue(math.isnan(got), got)
                    else:
                        self.assertAlmostEqual(got, expected, places=12)
        for r21, r32 in ((1.0, 2.0), (2.0, 0.5)):
            with self.assertRaises(ValueError):
                gc.celik_gci(1.0, 2.0, 3.0, r21, r32)

    def test_maps_agree_with_one_point_at_a_time(self):
        rng = np.random.default_rng(7)
        fine = rng.normal(10.0, 1.0, 300)
        medium = fine + rng.normal(0.0, 0.3, 300)
        coarse = medium + rng.normal(0.0, 0.3, 300)
        fine[:3], medium[:3], coarse[:3] = (1.0, 1.0, 0.0), (1.0, 2.0, 0.0), (1.0, 2.0, 0.0)
        order, extrapolated, relative, index, names = gc.celik_gci_arrays(fine, medium, coarse, 1.5, 2.0)
        self.assertGreater(len(set(names)), 2)
        for i in range(fine.size):
            one = gc.celik_gci(fine[i], medium[i], coarse[i], 1.5, 2.0)
            self.assertEqual(one.convergence, names[i])
            np.testing.assert_allclose([one.order, one.extrapolated, one.relative_error, one.gci_fine],
                                       [order[i], extrapolated[i], relative[i], index[i]], rtol=1e-9)


    def test_rows_of_every_behaviour_follow_from_their_columns(self):
        # (coarse R = 1, medium R = 2, fine R = 3) of each figure: monotone,
        # oscillatory, alternating and growing, unchanged, fine equals
        # medium, zero fine value, a figure missing on one grid, growing, and
        # first order; written to gci.csv and read back.
        triples = [(5.0, 5.6, 5.7), (1.0, 1.3, 1.2), (1.0, 1.2, 1.5), (4.0, 4.0, 4.0), (2.0, 3.0, 3.0),
                   (0.3, 0.1, 0.0), (1.0, None, 2.0), (1.0, 1.1, 1.3), (2.0, 1.5, 4 / 3)]
        names = [name for name, _, _ in grid_study.FIGURES]
        by_level = {level: {name: triple[index] for name, triple in zip(names, triples)}
                    for index, level in enumerate((1, 2, 3))}
        rows = grid_study.figure_rows(by_level, [1, 2, 3])
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "gci.csv")
            grid_study.write_csv(path, grid_study.GCI_COLUMNS, rows)
            read = grid_study.read_gci_csv(path)
        self.assertEqual([row["convergence"] for row in read],
                         ["monotone", "oscillatory", "divergent", "unchanged", "fine equals medium",
                          "zero fine value", "not measured", "divergent", "monotone"])
        self.assertAlmostEqual(float(read[-1]["order"]), 1.0, places=9)
        check_follows_from_its_columns(self, read)


class RefineLevels(unittest.TestCase):
    def test_levels_and_refused_lists(self):
        self.assertEqual(grid_study.parse_refine_levels("3,1,2"), [1, 2, 3])
        self.assertEqual(grid_study.parse_refine_levels("1,2,4,8"), [1, 2, 4, 8])
        for text, said in (("1,2", "at least 3"), ("1,2,2", "twice"), ("0,1,2", "at least 1"),
                           ("1,x,3", "whole numbers"), ("1.5,2,3", "whole numbers")):
            with self.subTest(text=text), self.assertRaises(ValueError) as caught:
                grid_study.parse_refine_levels(text)
            self.assertIn(said, str(caught.exception))
        # R = 1 is the run as its Initdat describes it, without --refine.
        self.assertEqual(grid_study.member_arguments(1, "steady"), ["--flow=steady"])
        self.assertEqual(grid_study.member_arguments(3, "march"), ["--refine", "3"])
        self.assertEqual(grid_study.refine_of(grid_study.member_arguments(3, "steady")), 3)


def run_tool(main, arguments):
    """(exit status, standard output) of a tool's main()."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
        status = main(arguments)
    return status, out.getvalue()


def tool_main(name):
    """The main() of a tool script, loaded by its path (no tool imports another)."""
    import importlib.util
    spec = importlib.util.spec_from_file_location(name, os.path.join(TOOLS, name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.main


@unittest.skipUnless(os.access(EXECUTABLE, os.X_OK), "the program %s is not built" % EXECUTABLE)
class StudyOnTheStandIn(unittest.TestCase):
    """A march run with --flow-check, and its grid study at R = 1, 2, 3 run by the stand-in."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="grid_study_test_")
        cls.run_dir = os.path.join(cls.scratch, "run")
        os.makedirs(cls.run_dir)
        with open(os.path.join(cls.run_dir, "Initdat"), "w") as stream:
            stream.write(TINY_INITDAT)
        with open(os.path.join(cls.run_dir, "console.txt"), "wb") as console:
            subprocess.run([EXECUTABLE, "--flow-check"], cwd=cls.run_dir, stdout=console, check=True,
                           env=dict(os.environ, OMP_NUM_THREADS="1"))
        os.environ["BOREHOLESIM_STANDIN_PROGRAM"] = EXECUTABLE
        cls.study_dir = os.path.join(cls.run_dir, "grid_study")
        cls.grid_study_main = staticmethod(tool_main("grid_study"))
        cls.status, cls.output = run_tool(cls.grid_study_main, [cls.run_dir, "--refine", "1,2,3", "--workers", "2",
                                                                "--executable", STANDIN])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def gci_rows(self):
        return {row["figure"]: row for row in grid_study.read_gci_csv(os.path.join(self.study_dir, "gci.csv"))}

    def test_gci_csv_follows_from_its_own_columns(self):
        self.assertEqual(self.status, 0, self.output)
        self.assertIn("--flow=steady", self.output)
        with open(os.path.join(self.study_dir, "gci.csv")) as stream:
            self.assertEqual(next(csv.reader(stream)), list(grid_study.GCI_COLUMNS))
        rows = self.gci_rows()
        self.assertEqual(list(rows), [name for name, _, _ in grid_study.FIGURES])
        check_follows_from_its_columns(self, rows.values())

    def test_known_order_extrapolation_and_index_maps(self):
        # The stand-in scales by 1 - A + A R^-2: order 2 and the limit (1 - A) times the unrefined value,
        # to the digits the files hold.
        rows = self.gci_rows()
        limit = 1.0 - refine_standin.AMPLITUDE
        for name in ("peak_temperature", "peak_temperature_rise", "max_concentration", "max_speed"):
            with self.subTest(figure=name):
                row = rows[name]
                self.assertEqual(row["convergence"], "monotone")
                self.assertAlmostEqual(float(row["order"]), refine_standin.ORDER, delta=0.02)
                self.assertAlmostEqual(float(row["extrapolated"]) / (limit * float(row["coarse"])), 1.0, delta=2e-4)
        # The plume of 6 years does not move on the output map: unchanged, index 0, named.
        self.assertEqual((rows["plume_distance"]["convergence"], rows["plume_distance"]["gci_fine"]),
                         ("unchanged", "0.0"))
        # The temperature map's index at every point: 1.25 |f1 - f_limit| = 1.25 A v1 / 9 of the unrefined v1.
        unrefined = results.read_dsaa_grid(os.path.join(self.study_dir, "member-0000", "t 1.grd")).values
        index = results.read_dsaa_grid(os.path.join(self.study_dir, "t 1 gci.grd"))
        self.assertEqual(index.values.shape, (101, 101))
        expected = 1.25 * refine_standin.AMPLITUDE * 3.0 ** -refine_standin.ORDER * unrefined
        np.testing.assert_allclose(index.values, expected, rtol=0.05)
        self.assertTrue(os.path.isfile(os.path.join(self.study_dir, "w 1 gci.grd")))

    def test_a_second_call_runs_nothing_and_a_longer_list_only_the_new_member(self):
        status_files = [os.path.join(self.study_dir, "member-%04d" % i, "run.status") for i in range(3)]
        before = [os.stat(path).st_mtime_ns for path in status_files]
        status, output = run_tool(self.grid_study_main, [self.run_dir, "--workers", "2", "--executable", STANDIN])
        self.assertEqual(status, 0, output)
        self.assertNotIn("to run", output)
        self.assertEqual([os.stat(path).st_mtime_ns for path in status_files], before)
        other = os.path.join(self.scratch, "other_levels")
        shutil.copytree(self.study_dir, other)
        status, output = run_tool(self.grid_study_main, [self.run_dir, "--refine", "1,2,3,4", "--out", other,
                                                         "--workers", "2", "--executable", STANDIN])
        self.assertEqual(status, 0, output)
        self.assertIn("4 members, 1 to run", output)
        rows = {row["figure"]: row for row in grid_study.read_gci_csv(os.path.join(other, "gci.csv"))}
        self.assertEqual((rows["peak_temperature"]["r21"], rows["peak_temperature"]["r32"]),
                         (repr(4 / 3), repr(3 / 2)))

    def test_a_failing_member_fails_the_study(self):
        out = os.path.join(self.scratch, "failing")
        os.environ["BOREHOLESIM_STANDIN_PROGRAM"] = "/bin/false"
        try:
            status, output = run_tool(self.grid_study_main, [self.run_dir, "--out", out, "--workers", "2",
                                                             "--executable", STANDIN])
        finally:
            os.environ["BOREHOLESIM_STANDIN_PROGRAM"] = EXECUTABLE
        self.assertEqual(status, 3, output)
        self.assertFalse(os.path.exists(os.path.join(out, "gci.csv")))

    def make_digits_members(self, digits_dir, factors):
        """Members of a digits study from the run's files, "temper.dat" scaled by each factor."""
        for index, factor in enumerate(factors):
            member_dir = os.path.join(digits_dir, "member-%04d" % index)
            shutil.copytree(self.run_dir, member_dir, ignore=shutil.ignore_patterns("grid_study", "digits*"))
            with open(os.path.join(member_dir, "run.status"), "w") as stream:
                stream.write("0\n")
            cwd = os.getcwd()
            os.chdir(member_dir)
            try:
                refine_standin.scale_fields("temper.dat", [(16, 16)], factor)
            finally:
                os.chdir(cwd)

    def test_report_shows_the_budget_of_every_part(self):
        digits_dir = os.path.join(self.scratch, "digits_members")
        if not os.path.isdir(digits_dir):
            self.make_digits_members(digits_dir, (1.0 + 1e-5, 1.0 - 1e-5, 1.0))
        out = os.path.join(self.scratch, "report", "report.html")
        os.makedirs(os.path.dirname(out), exist_ok=True)
        status, output = run_tool(tool_main("report"), [self.run_dir, "--console",
                                                        os.path.join(self.run_dir, "console.txt"),
                                                        "--digits", digits_dir, "--out", out])
        self.assertEqual(status, 0, output)
        with open(out, encoding="utf-8") as stream:
            page = stream.read()
        for heading in ("Grid convergence", "Numerical-error budget", "Distance from the steady flow"):
            self.assertIn(heading, page)
        budget = {row["figure"]: row for row in
                  grid_study.read_csv(os.path.join(os.path.dirname(out), "budget.csv"), error_budget.BUDGET_COLUMNS)}
        peak = budget["peak_temperature"]
        parts = [float(peak[part]) for part in ("rounding", "iteration", "discretization")]
        self.assertAlmostEqual(float(peak["numerical"]), math.sqrt(sum(p * p for p in parts)), places=12)
        # Rounding: the spread of the members' peaks, 1e-5 either side of the run's.
        value = float(peak["value"])
        self.assertAlmostEqual(parts[0] / value, 1e-5, delta=1e-6)
        # Iteration: the march against the steady unrefined member of the grid study.
        steady = grid_study.headline_figures(os.path.join(self.study_dir, "member-0000"),
                                             read_initdat(self.run_dir))
        self.assertAlmostEqual(parts[1], abs(value - steady["peak_temperature"]), places=9)
        # Discretization: the index of gci.csv in degrees.
        row = self.gci_rows()["peak_temperature"]
        self.assertAlmostEqual(parts[2], float(row["gci_fine"]) * float(row["fine"]), places=9)
        self.assertEqual(peak["unit"], "°C")

    def test_a_damaged_gci_csv_ends_the_report_with_its_name(self):
        with open(os.path.join(self.study_dir, "gci.csv")) as stream:
            lines = stream.read().splitlines()
        damaged = {"a word for a number": [lines[0], lines[1].replace(",monotone", "").rsplit(",", 1)[0]
                                           + ",x,monotone"] + lines[2:],
                   "a short line": lines[:2] + [lines[2].rsplit(",", 2)[0]] + lines[3:],
                   "another header": [lines[0].replace("gci_fine", "gci")] + lines[1:]}
        study = os.path.join(self.scratch, "damaged")
        shutil.copytree(self.study_dir, study)
        path = os.path.join(study, "gci.csv")
        for case, content in damaged.items():
            with self.subTest(case=case):
                with open(path, "w") as stream:
                    stream.write("\n".join(content) + "\n")
                with self.assertRaises(grid_study.GridStudyError) as caught:
                    grid_study.read_gci_csv(path)
                self.assertIn(path, str(caught.exception))
        # The report ends with the file's name, and writes nothing.
        out = os.path.join(study, "report.html")
        status, output = run_tool(tool_main("report"), [self.run_dir, "--grid-study", study, "--out", out])
        self.assertEqual(status, 1, output)
        self.assertIn("gci.csv", output)
        self.assertFalse(os.path.exists(out) or os.path.exists(os.path.join(study, "budget.csv")))

    def test_a_part_that_is_missing_is_not_measured_never_zero(self):
        # The run's Initdat edited in a comment: the grid study and the steady
        # run are of another Initdat, and there is no digits study.
        other = os.path.join(self.scratch, "edited")
        shutil.copytree(self.run_dir, other, ignore=shutil.ignore_patterns("grid_study"))
        with open(os.path.join(other, "Initdat"), "a") as stream:
            stream.write("edited\n")
        out = os.path.join(other, "report.html")
        status, output = run_tool(tool_main("report"), [other, "--grid-study", self.study_dir, "--out", out])
        self.assertEqual(status, 0, output)
        with open(out, encoding="utf-8") as stream:
            self.assertIn("This grid study ran another Initdat than the run's", stream.read())
        budget = {row["figure"]: row for row in
                  grid_study.read_csv(os.path.join(other, "budget.csv"), error_budget.BUDGET_COLUMNS)}
        for name, row in budget.items():
            with self.subTest(figure=name):
                self.assertEqual((row["rounding"], row["discretization"], row["numerical"]),
                                 ("not measured",) * 3)
                # Only the flow check measures an iteration distance: of the block's largest speed.
                if name == "max_speed":
                    self.assertGreater(float(row["iteration"]), 0.0)
                else:
                    self.assertEqual(row["iteration"], "not measured")


class ProducedStudy(unittest.TestCase):
    @unittest.skipUnless(os.environ.get("BOREHOLESIM_GCI_CSV"), "BOREHOLESIM_GCI_CSV names no gci.csv")
    def test_named_gci_csv_follows_from_its_own_columns(self):
        check_follows_from_its_columns(self, grid_study.read_gci_csv(os.environ["BOREHOLESIM_GCI_CSV"]))


def read_initdat(run_dir):
    from boreholesim_io.initdat import read_initdat as read
    return read(os.path.join(run_dir, "Initdat"))


if __name__ == "__main__":
    unittest.main()
