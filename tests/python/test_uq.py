#!/usr/bin/python3
"""Tests of the study tool (tools/uq.py and tools/study): the estimators on
functions with known indices, reproducible plans and extensions, sampled
marginals and rank correlations, failed members, and a tiny study run on the
program, interrupted and resumed.

The study run takes the program from $BOREHOLESIM_EXECUTABLE (set by CTest)
or build/boreholesim.
"""

import csv
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np
from scipy import stats

SOURCE_DIR = os.environ.get("BOREHOLESIM_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS_DIR = os.path.join(SOURCE_DIR, "tools")
UQ = os.path.join(TOOLS_DIR, "uq.py")
EXECUTABLE = os.environ.get("BOREHOLESIM_EXECUTABLE", os.path.join(SOURCE_DIR, "build", "boreholesim"))
sys.path.insert(0, TOOLS_DIR)

import uq  # noqa: E402
from boreholesim_io import editor, initdat, results  # noqa: E402
from boreholesim_io.real32 import float32  # noqa: E402
from boreholesim_study import designs, distributions, indices  # noqa: E402
from boreholesim_study import report as study_report  # noqa: E402
from browser import EXTERNAL_REFERENCE, screenshot_pixels  # noqa: E402
import test_boreholesim_io  # noqa: E402

# The file-format tests' tiny case (11 x 11 nodes, 5 layers) with one output
# time at 1 year: about half a second.
TINY_INITDAT = editor.edit_initdat(test_boreholesim_io.TINY_INITDAT, {"output_count": 1})

# Every kind of marginal, and a correlated group.
PARAMETERS = """
[parameters]
permeability = { dist = "loguniform", lower = 1e-15, upper = 1e-13 }
porosity = { dist = "uniform", lower = 0.05, upper = 0.3 }
thermal_conductivity = { dist = "normal", mean = 2.5, sd = 0.3, lower = 1.8 }
dispersivity = { dist = "lognormal", mu = 2.3, sigma = 0.5 }
waste_age = { dist = "triangular", lower = 20.0, mode = 30.0, upper = 60.0 }
distribution_coefficient = { dist = "empirical", values = [0.0, 0.001, 0.01], cdf = [0.0, 0.8, 1.0] }
nz = { dist = "uniform", lower = 4, upper = 7 }
[groups]
rock = ["permeability", "porosity", "thermal_conductivity"]
[correlations]
"permeability,porosity" = 0.6
"porosity,thermal_conductivity" = -0.4
"""


def write_study(directory, method, n, seed=11, parameters=PARAMETERS, extra=""):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "tiny.Initdat"), "wb") as stream:
        stream.write(TINY_INITDAT)
    path = os.path.join(directory, "study.toml")
    with open(path, "w") as stream:
        stream.write('base = "tiny.Initdat"\nmethod = "%s"\nn = %d\nseed = %d\n%s\n%s'
                     % (method, n, seed, extra, parameters))
    return path


def tool(*arguments, timeout=600):
    return subprocess.run([sys.executable, UQ, *arguments], capture_output=True, text=True, timeout=timeout)


def read_bytes(path):
    with open(path, "rb") as stream:
        return stream.read()


def read_csv(path):
    with open(path, newline="") as stream:
        return list(csv.reader(stream))


class AnalyticFunctions(unittest.TestCase):
    """The estimators against the exact indices of Ishigami, Sobol G, a linear
    function (Morris exact) and a constant (every index 0), as `selftest` runs them."""

    def test_every_index_within_tolerance_and_intervals_cover_over_seeds(self):
        rows = uq.selftest_rows()
        self.assertEqual({row[0] for row in rows}, {"ishigami", "sobol_g", "linear", "constant"})
        for row in rows:
            with self.subTest(function=row[0], index=row[1], input=row[2]):
                self.assertTrue(uq.selftest_passes(row), "estimate %.4f [%.4f, %.4f], exact %.4f" % row[3:])
        for name, function, exact, inputs, _ in indices.ANALYTIC:
            with self.subTest(function=name):
                self.assertGreaterEqual(uq.interval_coverage(function, exact, inputs, uq.COVERAGE_POINTS,
                                                             uq.COVERAGE_SEEDS), uq.COVERAGE_FLOOR)

    def test_failed_blocks_are_dropped_not_propagated(self):
        cube = designs.design_rows("saltelli", [[0], [1], [2]], 3, 0, 1024, 5)
        blocks = indices.ishigami(cube).reshape(1024, 5)
        blocks[::7, 3] = np.nan          # one member of every seventh block failed
        result = indices.sobol_indices(blocks)
        self.assertEqual((result["used"], result["dropped"]), (877, 147))
        first, total = indices.ishigami_exact()
        self.assertTrue(np.all(np.isfinite(result["first"])))
        np.testing.assert_allclose(result["total"], total, atol=0.05)
        np.testing.assert_allclose(result["first"], first, atol=0.08)


def plan_known_function(scratch, method, n, inputs, limits=""):
    """A study of `inputs` inputs uniform on (0, 1) planned by the tool; returns
    (study directory, its unit-cube design)."""
    names = ("dispersivity", "waste_age", "rock_density", "rock_heat_capacity", "waste_density",
             "diffusion_coefficient")[:inputs]
    parameters = "[parameters]\n" + "\n".join('%s = { dist = "uniform", lower = 0.0, upper = 1.0 }' % name
                                              for name in names) + "\n" + limits
    study = write_study(scratch, method, n, parameters=parameters)
    out = os.path.join(scratch, "out")
    completed = tool("plan", study, "--out", out, "--no-timing")
    assert completed.returncode == 0, completed.stderr
    return out, uq.load_directory(out)[2]


def write_outputs(path, columns):
    """An outputs table of named columns of values (NaN written as an empty cell)."""
    names = list(columns)
    with open(path, "w") as stream:
        stream.write(",".join(names) + "\n")
        for row in zip(*columns.values()):
            stream.write(",".join("" if np.isnan(v) else repr(float(v)) for v in row) + "\n")
    return path


G_SIX = (0.0, 1.0, 4.5, 9.0, 99.0, 99.0)


class SurrogateNumerics(unittest.TestCase):
    """The pieces the surrogates' verdicts and intervals rest on, against
    answers computed the long way."""

    def test_leave_one_out_formula_equals_refits_without_each_member(self):
        rng = np.random.default_rng(4)
        cases = (("tall", rng.random((30, 5)), rng.random(30)),
                 ("exact fit", np.column_stack([np.ones(12), np.arange(12.0)]), 3.0 + 2.0 * np.arange(12.0)),
                 ("one member alone on a term", np.column_stack([np.ones(8), np.eye(8)[0]]), rng.random(8)))
        from boreholesim_study import surrogates
        for name, matrix, y in cases:
            with self.subTest(case=name):
                expected = np.empty(len(y))
                for i in range(len(y)):
                    kept = np.arange(len(y)) != i
                    coefficients, _, rank, _ = np.linalg.lstsq(matrix[kept], y[kept], rcond=None)
                    expected[i] = matrix[i] @ coefficients if rank == matrix.shape[1] else np.nan
                np.testing.assert_allclose(surrogates.leave_one_out_prediction(matrix, y), expected, atol=1e-9)

    def test_chaos_indices_from_coefficients_and_intervals_that_cover(self):
        """OpenTURNS' shares of a fitted chaos equal the variance shares its
        interval replicates use; over 20 Latin hypercubes of 100 points the
        95 % intervals of Ishigami's indices hold the exact values in 90 to
        99 % of the cases, and the leave-one-out Q2 tells the truth."""
        from boreholesim_study import surrogates
        exact = np.concatenate(indices.ishigami_exact())
        held = []
        for seed in range(1, 21):
            cube = stats.qmc.LatinHypercube(3, seed=seed).random(100)
            model = surrogates.fit("pce", cube, indices.ishigami(cube), [[0], [1], [2]], seed=seed)
            if seed == 1:
                first, total = surrogates.variance_shares(
                    np.array(model.result.getCoefficients())[:, 0], model.supports(model.result), [[0], [1], [2]])
                np.testing.assert_allclose(first[0], model.first, atol=1e-12)
                np.testing.assert_allclose(total[0], model.total, atol=1e-12)
                check = np.random.default_rng(9).random((5000, 3))
                true_q2 = surrogates.q2(indices.ishigami(check), model.predict(check))
                self.assertLess(abs(model.q2 - true_q2), 0.01)
            low = np.concatenate([model.first_low, model.total_low])
            high = np.concatenate([model.first_high, model.total_high])
            held.append((low - 1e-9 <= exact) & (exact <= high + 1e-9))
        self.assertGreaterEqual(np.mean(held), 0.9)
        self.assertLessEqual(np.mean(held), 0.99)

    def test_untrusted_surrogate_is_greyed_with_its_reason(self):
        class Model:
            method, description, q2_method, members, convergence = "pce", "chaos", "leave-one-out", 40, []
            cv_prediction = fitted_values = np.linspace(0.0, 1.0, 40)
            first, first_low, first_high = np.array([0.5, 0.2]), np.array([0.4, 0.1]), np.array([0.6, 0.3])
            total, total_low, total_high = np.array([0.7, 0.3]), np.array([0.6, 0.2]), np.array([0.8, 0.4])

        trusted, doubtful = Model(), Model()
        trusted.q2, doubtful.q2 = 0.97, 0.72

        class Study:
            factor_names = ["a", "b"]
        page = study_report.surrogate_section(Study(), ["good", "poor"], {}, {"good": trusted, "poor": doubtful}, 0.9,
                                              None)
        self.assertEqual(page.count("not trusted: Q² 0.720 below 0.9"), 4)
        self.assertIn("Trusted (Q² ≥ 0.9): good.", page)
        self.assertIn("The first-order index S", page)


class Surrogates(unittest.TestCase):
    """analyse --outputs --surrogate on designs the tool planned, for functions
    of known indices: a polynomial chaos from an LHS of 100 points (Ishigami)
    and of 400 (the G-function of six inputs) gives every index within 0.02
    and a cross-validated Q2 of at least 0.9."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="uq_surrogate_")
        self.addCleanup(shutil.rmtree, self.scratch)

    def analyse(self, method, n, inputs, function, *options, limits=""):
        scratch = tempfile.mkdtemp(dir=self.scratch)
        out, cube = plan_known_function(scratch, method, n, inputs, limits)
        outputs = write_outputs(os.path.join(scratch, "outputs.csv"), {"f": function(cube)})
        completed = tool("analyse", out, "--outputs", outputs, *options)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        return out, completed

    def test_chaos_indices_of_known_functions(self):
        cases = (("ishigami", 100, 3, indices.ishigami, indices.ishigami_exact()),
                 ("sobol_g", 400, 6, lambda u: indices.sobol_g(u, G_SIX), indices.sobol_g_exact(G_SIX)))
        for name, n, inputs, function, (first, total) in cases:
            with self.subTest(function=name):
                out, _ = self.analyse("lhs", n, inputs, function, "--surrogate", "pce")
                surrogate = read_csv(os.path.join(out, "surrogate.csv"))
                self.assertEqual(tuple(surrogate[0]), uq.SURROGATE_COLUMNS)
                self.assertEqual(surrogate[1][:2], ["f", "pce"])
                self.assertGreaterEqual(float(surrogate[1][3]), 0.9)
                self.assertIn("leave-one-out", surrogate[1][4])
                sobol = read_csv(os.path.join(out, "sobol.csv"))
                self.assertEqual(tuple(sobol[0]), uq.SOBOL_COLUMNS)
                estimate = np.array([[float(row[2]), float(row[5])] for row in sobol[1:]])
                np.testing.assert_allclose(estimate[:, 0], first, atol=0.02)
                np.testing.assert_allclose(estimate[:, 1], total, atol=0.02)
                for row in sobol[1:]:
                    self.assertLessEqual(float(row[3]), float(row[4]))
                    self.assertLessEqual(float(row[6]), float(row[7]))

    def test_saltelli_design_with_surrogate_report_and_exceedance(self):
        """Every member of a Saltelli design feeds the chaos; the report shows
        the surrogate's indices beside the sampling estimates, its
        cross-validated predictions, and the exceedance probability on the
        surrogate beside the members' count."""
        out, completed = self.analyse("saltelli", 32, 3, indices.ishigami, "--surrogate", "pce", "--extrapolate",
                                      limits="[limits]\nf = [10.0, 17.0]\n")
        self.assertRegex(completed.stdout, r"f: polynomial chaos of degree \d+, \d+ terms with Q2 [01]\.\d+ "
                                           r"\(leave-one-out")
        self.assertIn("no more members needed", completed.stdout)
        with open(os.path.join(out, "report.html"), encoding="utf-8") as stream:
            page = stream.read()
        for text in ("first order (surrogate)", "total (sampling)", "Surrogate prediction of each member",
                     "surrogate: ", "Trusted (Q² ≥ 0.9): f", "beyond the data",
                     "extrapolated beyond the members by a trusted surrogate"):
            self.assertIn(text, page)
        statistics_rows = read_csv(os.path.join(out, "statistics.csv"))
        on_surrogate = [row for row in statistics_rows if row[1] == "surrogate_exceedance_10.0"]
        # Ishigami exceeds 10 with probability 0.038 (10^6 points of the function itself).
        self.assertLess(abs(float(on_surrogate[0][3]) - 0.038), 0.01)

    def test_kriging_and_refusals(self):
        """Kriging of a linear function; a limit above every member is beyond
        the data: no probability, from the members or the surrogate."""
        out, completed = self.analyse("sobol", 32, 4, indices.linear, "--surrogate", "kriging",
                                      limits="[limits]\nf = [100.0]\n")
        self.assertIn("P(f > 100.0) is beyond the data (no member reached it)", completed.stdout)
        with open(os.path.join(out, "report.html"), encoding="utf-8") as stream:
            page = stream.read()
        self.assertIn('<div class="value">beyond the data</div>', page)
        self.assertIn("surrogate: not estimated (beyond the data (no member reached it)", page)
        statistics_rows = read_csv(os.path.join(out, "statistics.csv"))
        self.assertEqual([row[3] for row in statistics_rows if row[1] == "surrogate_exceedance_100.0"], [""])
        surrogate = read_csv(os.path.join(out, "surrogate.csv"))
        self.assertEqual(surrogate[1][:2], ["f", "kriging"])
        self.assertGreater(float(surrogate[1][3]), 0.99)
        sobol = read_csv(os.path.join(out, "sobol.csv"))
        np.testing.assert_allclose([float(row[5]) for row in sobol[1:]], indices.linear_exact()[1], atol=0.03)
        morris, _ = plan_known_function(os.path.join(self.scratch, "m"), "morris", 4, 3)
        outputs = write_outputs(os.path.join(self.scratch, "m.csv"), {"f": np.ones(16)})
        refused = tool("analyse", morris, "--outputs", outputs, "--surrogate", "pce")
        self.assertEqual(refused.returncode, 1)
        self.assertIn("not to morris trajectories", refused.stderr)


    def test_hold_out_members_judge_the_surrogate(self):
        """--hold-out N: the last N points are never fitted, and their Q2
        decides the trust; holding out every point, or without a surrogate,
        is refused."""
        out, completed = self.analyse("lhs", 40, 4, indices.linear, "--surrogate", "pce", "--hold-out", "10")
        surrogate = read_csv(os.path.join(out, "surrogate.csv"))
        self.assertTrue(surrogate[1][4].startswith("hold-out of the last 10 members (leave-one-out"), surrogate[1])
        self.assertGreater(float(surrogate[1][3]), 0.999)
        outputs = os.path.join(os.path.dirname(out), "outputs.csv")
        for options, status, words in ((("--surrogate", "pce", "--hold-out", "40"), 1, "holds out every one"),
                                       (("--hold-out", "5"), 2, "give --surrogate too")):
            with self.subTest(options=options):
                refused = tool("analyse", out, "--outputs", outputs, *options)
                self.assertEqual(refused.returncode, status)
                self.assertIn(words, refused.stderr)


class Morris(unittest.TestCase):
    """The standard Morris design: levels i / (p - 1), steps of p / (2 (p - 1))."""

    def test_levels_steps_and_ishigami_second_input(self):
        factors = [[0], [1], [2]]
        cube = designs.design_rows("morris", factors, 3, 0, 20, 2026, levels=4)
        np.testing.assert_allclose(np.unique(cube), [0.0, 1.0 / 3.0, 2.0 / 3.0, 1.0])
        steps = np.abs(np.diff(cube.reshape(20, 4, 3), axis=1)).sum(axis=2)
        np.testing.assert_allclose(steps, 2.0 / 3.0)
        measures = indices.morris_measures(indices.elementary_effects(cube, indices.ishigami(cube), factors, 4))
        # sin^2 over a step of 2/3 of its range does not repeat: Ishigami's
        # second input (first-order index 0.44) has effects of several units.
        self.assertGreater(measures[1]["mu_star"], 3.0)

    def test_equal_effects_keep_their_estimate_inside_the_interval(self):
        """Effects all equal (a linear input): the bootstrap means differ from
        mu* only by rounding, and the interval and the picture still hold."""
        for value in (0.7, 1.0 / 3.0, 2.9):
            with self.subTest(value=value):
                measures = indices.morris_measures([np.full(50, value), np.linspace(0.0, 1.0, 50)])
                for m in measures:
                    self.assertLessEqual(m["mu_star_low"], m["mu_star"])
                    self.assertLessEqual(m["mu_star"], m["mu_star_high"])
                self.assertIn("<figure>", study_report.morris_picture({"f": measures}, ["a", "b"], None))

    def test_report_gives_no_sample_statistics_of_trajectory_points(self):
        scratch = tempfile.mkdtemp(prefix="uq_morris_")
        self.addCleanup(shutil.rmtree, scratch)
        out, cube = plan_known_function(scratch, "morris", 20, 3, "[limits]\nf = [10.0]\n")
        outputs = write_outputs(os.path.join(scratch, "outputs.csv"), {"f": indices.ishigami(cube)})
        completed = tool("analyse", out, "--outputs", outputs)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "statistics.csv")))
        with open(os.path.join(out, "report.html"), encoding="utf-8") as stream:
            page = stream.read()
        for text in ("Quantiles", "Rank correlations", "P(f &gt;"):
            self.assertNotIn(text, page)
        self.assertIn("Morris screening", page)


G6 = (0.0, 1.0, 4.5, 9.0, 99.0, 99.0)


def sobol_g6(u):
    return indices.sobol_g(u, G6)


class IntervalCoverage(unittest.TestCase):
    """The sampling estimators' 95 % intervals over 40 scramblings of a
    Saltelli design, on functions of known indices: they hold the exact
    indices (at least 90 % of them), and they are no wider than the error
    needs (the median half-width at most 2.5 times the 95th percentile of the
    actual error; a bootstrap over the points, blind to the Sobol sequence's
    evenness, gives 4 to 4.5 at 1,024 and 4,096 points). At 16 points no
    interval holds its confidence, and the analysis says so for every seed."""

    SEEDS = range(1, 41)
    CASES = (   # function, exact (first, total), inputs, points
        ("ishigami", indices.ishigami, indices.ishigami_exact(), 3, 64),
        ("ishigami", indices.ishigami, indices.ishigami_exact(), 3, 1024),
        ("sobol_g6", sobol_g6, indices.sobol_g_exact(G6), 6, 256),
        ("sobol_g6", sobol_g6, indices.sobol_g_exact(G6), 6, 4096),
    )

    def intervals(self, function, exact, inputs, points):
        """Per seed: held (bool per index), half-width and error per index, the sentences."""
        exact = np.concatenate(exact)
        held, half, error, sentences = [], [], [], []
        for seed in self.SEEDS:
            result = indices.sobol_indices(uq.saltelli_blocks(function, inputs, points, seed))
            low = np.concatenate([result["first_low"], result["total_low"]])
            high = np.concatenate([result["first_high"], result["total_high"]])
            held.append((low <= exact) & (exact <= high))
            half.append((high - low) / 2.0)
            error.append(np.abs(np.concatenate([result["first"], result["total"]]) - exact))
            cube = np.zeros((points * (inputs + 2), inputs))
            sentences.append(" ".join(uq.sampling_sobol_sentences("f", result, list("abcdef"[:inputs]), cube,
                                                                  inputs + 2)))
        return np.array(held), np.array(half), np.array(error), sentences

    def test_intervals_cover_and_are_as_narrow_as_the_error(self):
        for name, function, exact, inputs, points in self.CASES:
            with self.subTest(function=name, points=points):
                held, half, error, sentences = self.intervals(function, exact, inputs, points)
                self.assertGreaterEqual(held.mean(), 0.9)
                excess = np.median(np.median(half, axis=0) / np.quantile(error, 0.95, axis=0))
                self.assertLessEqual(excess, 2.5)
                self.assertFalse(any("too few" in sentence for sentence in sentences))

    def test_independent_scramblings_hold_their_confidence(self):
        """With four independent scramblings (the default of a new Saltelli
        plan) the jackknife over the replicates holds the exact indices in
        90 to 99 % of the cases, where one sequence's intervals at 1,024
        points hold every one: wider than its errors need."""
        cases = (("product", indices.product, indices.product_exact(), 2),
                 ("ishigami", indices.ishigami, indices.ishigami_exact(), 3))
        for name, function, exact, inputs in cases:
            exact = np.concatenate(exact)
            for points in (256, 1024, 4096):
                with self.subTest(function=name, points=points):
                    held = []
                    for seed in range(1, 21):
                        cube = designs.design_rows("saltelli", [[i] for i in range(inputs)], inputs, 0, points, seed,
                                                   replicates=uq.DEFAULT_REPLICATES)
                        result = indices.sobol_indices(function(cube).reshape(points, inputs + 2),
                                                       replicates=uq.DEFAULT_REPLICATES)
                        low = np.concatenate([result["first_low"], result["total_low"]])
                        high = np.concatenate([result["first_high"], result["total_high"]])
                        held.append((low <= exact) & (exact <= high))
                    self.assertGreaterEqual(np.mean(held), 0.9)
                    self.assertLessEqual(np.mean(held), 0.99)

    def test_small_design_is_flagged(self):
        for name, function, exact, inputs, _ in self.CASES[::2]:
            with self.subTest(function=name):
                _, _, _, sentences = self.intervals(function, exact, inputs, 16)
                for sentence in sentences:
                    self.assertIn("16 points are too few for the 95 % intervals to hold their confidence", sentence)

    def test_indices_outside_the_unit_interval_are_called_noise(self):
        from boreholesim_study import report
        result = {"first": np.array([-0.3, 0.2, 1.2]), "total": np.array([0.1, 1.53, 1.4]), "used": 16}
        for key in ("first", "total"):
            result[key + "_low"], result[key + "_high"] = result[key] - 0.3, result[key] + 0.3
        words = " ".join(uq.sampling_sobol_sentences("flow", result, ["k", "phi", "q"], np.zeros((80, 3)), 5))
        self.assertIn("negative first-order index of k:", words)
        self.assertIn("index of phi, q above 1", words)
        self.assertIn("uq.py extend DIR --to 64", words)
        for value, flagged in ((-0.3, True), (-0.005, False), (0.5, False), (1.005, False), (1.53, True)):
            with self.subTest(value=value):
                cell = report._sampling_index(value, value - 0.3, value + 0.3)
                self.assertEqual("noise, not a result" in cell, flagged)


class Plans(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="uq_plan_")

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def plan(self, method, n, name, **options):
        study = write_study(os.path.join(self.scratch, name), method, n, **options)
        completed = tool("plan", study, "--out", os.path.join(self.scratch, name, "out"), "--no-timing")
        self.assertEqual(completed.returncode, 0, completed.stderr)
        return os.path.join(self.scratch, name, "out")

    def test_planning_twice_gives_the_same_bytes_and_extending_keeps_rows(self):
        for method, n, more in (("saltelli", 8, 16), ("sobol", 16, 40), ("morris", 3, 5)):
            with self.subTest(method=method):
                first, second = self.plan(method, n, method + "1"), self.plan(method, n, method + "2")
                for name in ("study.toml", "base.Initdat", "design.csv", "table.csv", "plan.json"):
                    self.assertEqual(read_bytes(os.path.join(first, name)), read_bytes(os.path.join(second, name)))
                # Planning again into the same directory is a no-op; another plan is refused.
                again = tool("plan", os.path.join(self.scratch, method + "1", "study.toml"), "--out", first,
                             "--no-timing")
                self.assertEqual(again.returncode, 0, again.stderr)
                other = write_study(os.path.join(self.scratch, method + "3"), method, n, seed=12)
                refused = tool("plan", other, "--out", first, "--no-timing")
                self.assertEqual(refused.returncode, 1)
                self.assertIn("holds another plan", refused.stderr)
                before = {name: read_bytes(os.path.join(first, name)) for name in ("design.csv", "table.csv")}
                completed = tool("extend", first, "--to", str(more))
                self.assertEqual(completed.returncode, 0, completed.stderr)
                for name, old in before.items():
                    new = read_bytes(os.path.join(first, name))
                    self.assertTrue(new.startswith(old))
                    self.assertGreater(len(new), len(old))
                study, plan, cube = uq.load_directory(first)
                self.assertEqual((plan["n"], len(cube)), (more, more * study.block))
                if method == "saltelli":
                    # Four independent scramblings: the design grows by multiples of four points.
                    self.assertEqual(plan["replicates"], 4)
                    refused = tool("extend", first, "--to", str(more + 2))
                    self.assertEqual(refused.returncode, 1)
                    self.assertIn("grows by multiples of 4 points", refused.stderr)
                    self.assertEqual(uq.load_directory(first)[1], plan)
                table = read_csv(os.path.join(first, "table.csv"))
                self.assertEqual(len(table), 1 + more * study.block)

    def test_latin_hypercube_grows_nested(self):
        """An LHS of 10 grown to 20 and 40 points: the old rows' bytes kept, and
        every prefix the tool planned is a Latin hypercube of its size."""
        out = self.plan("lhs", 10, "lhs", parameters=PARAMETERS.split("[groups]")[0])
        refused = tool("extend", out, "--to", "25")
        self.assertEqual(refused.returncode, 1)
        self.assertIn("multiple of 10", refused.stderr)
        for size in (20, 40):
            before = read_bytes(os.path.join(out, "design.csv"))
            completed = tool("extend", out, "--to", str(size))
            self.assertEqual(completed.returncode, 0, completed.stderr)
            self.assertTrue(read_bytes(os.path.join(out, "design.csv")).startswith(before))
            _, _, cube = uq.load_directory(out)
            strata = np.sort((cube * size).astype(int), axis=0)
            np.testing.assert_array_equal(strata, np.tile(np.arange(size)[:, None], (1, cube.shape[1])))

    def test_table_holds_the_values_the_program_reads(self):
        out = self.plan("saltelli", 4, "values")
        study, _, cube = uq.load_directory(out)
        table = read_csv(os.path.join(out, "table.csv"))
        self.assertEqual(table[0], study.names)
        for j, marginal in enumerate(study.marginals):
            kind = initdat.value_kind(study.names[j])
            for u, row in zip(cube[:, j], table[1:]):
                read = editor.coerce_value(row[j], kind, study.names[j])
                expected = int(marginal.ppf(u)) if kind == initdat.INTEGER else float32(float(marginal.ppf(u)))
                self.assertEqual(read, expected)

    def test_study_files_that_cannot_be_used(self):
        cases = (
            ('unknown = { dist = "uniform", lower = 0, upper = 1 }', "unknown parameter 'unknown'"),
            ('porosity = { dist = "uniform", lower = 0.3, upper = 0.1 }', "needs lower < upper"),
            ('porosity = { dist = "beta", lower = 0.1, upper = 0.3 }', "dist must be one of"),
            ('porosity = { dist = "uniform", lower = 0.1, hi = 0.3 }', "takes lower, upper, not hi"),
            ('nx = { dist = "normal", mean = 10, sd = 1 }', "integer input"),
            ('porosity = { dist = "uniform", lower = 0.1, upper = 0.3 }\n'
             'permeability = { dist = "uniform", lower = 1e-15, upper = 1e-14 }\n'
             '[correlations]\n"porosity,permeability" = 0.5', "must share a group"),
            ('porosity = { dist = "uniform", lower = 0.1, upper = 0.3 }\n'
             'permeability = { dist = "uniform", lower = 1e-15, upper = 1e-14 }\n'
             '[groups]\nrock = ["porosity", "permeability"]\n[correlations]\n"porosity,permeability" = 1.5',
             "strictly between -1 and 1"),
        )
        for index, (parameters, message) in enumerate(cases):
            with self.subTest(message=message):
                study = write_study(os.path.join(self.scratch, "bad%d" % index), "saltelli", 4,
                                    parameters="[parameters]\n" + parameters)
                completed = tool("plan", study, "--out", os.path.join(self.scratch, "bad%d" % index, "out"),
                                 "--no-timing")
                self.assertEqual(completed.returncode, 1)
                self.assertIn(message, completed.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.scratch, "bad%d" % index, "out")))


class HostileInput(unittest.TestCase):
    """Study files, sizes and files that the tool must refuse at once, with a
    message naming the fault, before anything is written."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="uq_hostile_")
        self.addCleanup(shutil.rmtree, self.scratch)

    def test_refusals_before_anything_is_made(self):
        porosity = '[parameters]\nporosity = { dist = "uniform", lower = 0.1, upper = 0.3 }\n'
        cases = (
            ("huge n", 1000000000, porosity, "n = 1000000000 means 3000000000 members"),
            ("porosity beyond 1", 8, '[parameters]\nporosity = { dist = "uniform", lower = 0.5, upper = 2.0 }\n',
             "porosity: the distribution reaches 2.0, where the program takes above 0, at most 1 only"),
            ("nx beyond capacity", 8, '[parameters]\nnx = { dist = "uniform", lower = 11, upper = 500 }\n',
             "nx: the distribution reaches 500.0, where the program takes 1 to 101 only"),
            ("untruncated normal", 8, '[parameters]\nthermal_conductivity = { dist = "normal", mean = 2.5, '
                                      'sd = 0.3 }\n', "thermal_conductivity: the distribution reaches -inf"),
        )
        for name, n, parameters, message in cases:
            with self.subTest(case=name):
                directory = os.path.join(self.scratch, name.replace(" ", "_"))
                study = write_study(directory, "saltelli", n, parameters=parameters)
                completed = tool("plan", study, "--out", os.path.join(directory, "out"), "--no-timing", timeout=60)
                self.assertEqual(completed.returncode, 1, completed.stderr)
                self.assertIn(message, completed.stderr)
                self.assertNotIn("Traceback", completed.stderr)
                self.assertFalse(os.path.exists(os.path.join(directory, "out")))
        # Extending to a size the machine cannot hold changes nothing.
        study = write_study(os.path.join(self.scratch, "grow"), "sobol", 8, parameters=porosity)
        out = os.path.join(self.scratch, "grow", "out")
        self.assertEqual(tool("plan", study, "--out", out, "--no-timing").returncode, 0)
        before = {name: read_bytes(os.path.join(out, name)) for name in os.listdir(out)}
        completed = tool("extend", out, "--to", "1000000000", timeout=60)
        self.assertEqual(completed.returncode, 1, completed.stderr)
        self.assertIn("n = 1000000000 means 1000000000 members", completed.stderr)
        self.assertEqual({name: read_bytes(os.path.join(out, name)) for name in os.listdir(out)}, before)

    def test_misspelt_limit_is_named(self):
        parameters = ('[parameters]\nporosity = { dist = "uniform", lower = 0.1, upper = 0.3 }\n'
                      '[limits]\npeak_temprature = [60.0]\n')
        study = write_study(self.scratch, "lhs", 8, parameters=parameters)
        out = os.path.join(self.scratch, "out")
        planned = tool("plan", study, "--out", out, "--no-timing")
        self.assertIn("warning: [limits] names peak_temprature, not a figure of the program", planned.stdout)
        outputs = write_outputs(os.path.join(self.scratch, "outputs.csv"), {"peak_temperature": np.arange(8.0)})
        completed = tool("analyse", out, "--outputs", outputs)
        self.assertEqual(completed.returncode, 1)
        self.assertIn("[limits] names peak_temprature, which is no figure of this study", completed.stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "report.html")))

    def test_fifos_are_refused_not_waited_on(self):
        fifo = os.path.join(self.scratch, "fifo")
        os.mkfifo(fifo)
        parameters = '[parameters]\nporosity = { dist = "uniform", lower = 0.1, upper = 0.3 }\n'
        study = write_study(self.scratch, "lhs", 8, parameters=parameters)
        out = os.path.join(self.scratch, "out")
        self.assertEqual(tool("plan", study, "--out", out, "--no-timing").returncode, 0)
        with open(study, "a") as stream:
            stream.write("")
        fifo_study = write_study(os.path.join(self.scratch, "f"), "lhs", 8, parameters=parameters)
        with open(fifo_study) as stream:
            text = stream.read().replace('base = "tiny.Initdat"', 'base = "%s"' % fifo)
        with open(fifo_study, "w") as stream:
            stream.write(text)
        for arguments, message in ((("plan", fifo_study, "--out", os.path.join(self.scratch, "f", "out"),
                                     "--no-timing"), "cannot read the base file"),
                                   (("analyse", out, "--outputs", fifo), "cannot read the outputs table")):
            with self.subTest(command=arguments[0]):
                completed = tool(*arguments, timeout=60)
                self.assertEqual(completed.returncode, 1)
                self.assertIn(message, completed.stderr)
                self.assertIn("not a regular file", completed.stderr)

    def test_second_run_waits_for_the_first(self):
        parameters = '[parameters]\nporosity = { dist = "uniform", lower = 0.1, upper = 0.3 }\n'
        study = write_study(self.scratch, "lhs", 2, parameters=parameters)
        out = os.path.join(self.scratch, "out")
        self.assertEqual(tool("plan", study, "--out", out, "--no-timing").returncode, 0)
        import fcntl
        holder = os.open(os.path.join(out, uq.RUN_LOCK), os.O_RDWR | os.O_CREAT, 0o644)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        os.write(holder, b"4242\n")
        process = subprocess.Popen([sys.executable, UQ, "run", out, "--executable", "/nonexistent/boreholesim"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = process.stdout.readline()
        self.assertIn("another 'uq.py run' (pid 4242) is running this study; waiting", line)
        self.assertIsNone(process.poll())
        self.assertEqual(os.listdir(out).count("member-0000"), 0)     # nothing touched while it waits
        fcntl.flock(holder, fcntl.LOCK_UN)
        _, errors = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 1)
        self.assertIn("missing or not executable", errors)


class Sampling(unittest.TestCase):
    """Sampled marginals within Kolmogorov-Smirnov distance 1/n of their
    distributions, rank correlations within 0.02 of their targets."""

    def test_marginals_and_rank_correlations(self):
        import tomllib
        study_table = tomllib.loads('base = "x"\nn = 1024\nseed = 3\nmethod = "%s"\n' + PARAMETERS)
        for method in ("lhs", "sobol", "saltelli"):
            study_table["method"] = method
            study = uq.Study(study_table, "x")
            cube = study.cube_rows(0, 1024)
            sample = cube[uq.sample_rows(study, len(cube))]
            texts = np.array(study.physical_texts(sample))
            n = len(sample)
            for j, marginal in enumerate(study.marginals):
                with self.subTest(method=method, input=study.names[j]):
                    values = np.array([float(t) for t in texts[:, j]])
                    if marginal.integer:
                        # Each integer of the range equally often, to a count.
                        counts = np.unique(values, return_counts=True)[1]
                        self.assertLessEqual(counts.max() - counts.min(),
                                             2 * study.replicates if method == "saltelli" else 1)
                        continue
                    distance = stats.kstest(values, marginal.cdf).statistic
                    # Single precision moves a value by a relative 6e-8 at most. A
                    # Saltelli design's A and B columns are each R nets (R
                    # independent scramblings): 2 R points in each stratum of 2 R / n.
                    strata = 2.0 * study.replicates if method == "saltelli" else 1.0
                    self.assertLessEqual(distance, strata / n * 1.001 + 1e-6)
            for (a, b), rho in (((0, 1), 0.6), ((1, 2), -0.4), ((0, 2), 0.0), ((3, 4), 0.0)):
                with self.subTest(method=method, pair=(a, b)):
                    measured = stats.spearmanr(sample[:, a], sample[:, b]).correlation
                    self.assertLess(abs(measured - rho), 0.02 if rho else 0.05)

    def test_truncated_and_empirical_inverses(self):
        u = np.array([0.0, 0.25, 0.5, 1.0])
        normal = distributions.make_marginal("k", {"dist": "normal", "mean": 0.0, "sd": 1.0, "lower": 0.0})
        np.testing.assert_allclose(normal.ppf(u), [0.0, stats.norm.ppf(0.625), stats.norm.ppf(0.75), np.inf])
        empirical = distributions.make_marginal("k", {"dist": "empirical", "values": [1.0, 2.0, 4.0]})
        np.testing.assert_allclose(empirical.ppf(u), [1.0, 1.5, 2.0, 4.0])
        nz = distributions.make_marginal("nz", {"dist": "uniform", "lower": 4, "upper": 7}, integer=True)
        np.testing.assert_array_equal(nz.ppf(np.array([0.0, 0.2499, 0.25, 0.9999])), [4, 4, 5, 7])


class SobolPicture(unittest.TestCase):
    """The index picture draws an undefined index (a figure equal in every
    member) as no bar and says so, never as a bar of height 0, which would
    read as an input without influence."""

    def test_undefined_indices_get_no_bars(self):
        nan = float("nan")
        defined = {"first": [0.3, 0.6], "first_low": [0.2, 0.5], "first_high": [0.4, 0.7],
                   "total": [0.35, 0.65], "total_low": [0.3, 0.6], "total_high": [0.4, 0.7]}
        undefined = {key: [nan, nan] for key in defined}
        captured = {}

        def keep(figure, caption, picture_dir, name):
            captured["figure"] = figure
            return ""

        original = study_report._picture
        study_report._picture = keep
        try:
            study_report.sobol_picture({"varies": defined, "constant": undefined}, ["a", "b"], None)
        finally:
            study_report._picture = original
        varies, constant = captured["figure"].axes
        self.assertEqual(len(varies.patches), 4)
        self.assertEqual(len(constant.patches), 0)
        self.assertIn("undefined", " ".join(text.get_text() for text in constant.texts))
        self.assertEqual(constant.get_xlim(), varies.get_xlim())


class MissingFigures(unittest.TestCase):
    """A figure missing in members that ran is named with its reason and how
    the analyses treat it; a failed member is no missing figure."""

    def test_reasons_and_counts(self):
        nan = np.nan
        values = np.array([[1e-9, 60.0], [nan, 61.0], [nan, 62.0], [nan, nan], [3e-9, 63.0]])
        states = ["complete", "complete", "complete", "failed", "complete"]
        cases = ((False, "max_speed: missing in 2 members that ran (the block's largest Darcy speed lies below the "
                         "velocity list's floor", "none from 1 failed"),
                 (True, "max_speed: missing in 2 members that ran (an empty cell beside other figures",
                  "use the other 2 members"))
        for from_table, named, treated in cases:
            with self.subTest(from_table=from_table):
                sentences = uq.missing_figure_sentences(["max_speed", "peak_temperature"], values, states, from_table)
                self.assertEqual(len(sentences), 1)
                self.assertIn(named, sentences[0])
                self.assertIn(treated, sentences[0])


class FailedMembers(unittest.TestCase):
    """Figures computed elsewhere (--outputs) with failed members: blocks
    dropped, the count and the places reported."""

    def test_outputs_table_with_failures(self):
        scratch = tempfile.mkdtemp(prefix="uq_fail_")
        self.addCleanup(shutil.rmtree, scratch)
        parameters = ("[parameters]\n" + "\n".join('%s = { dist = "uniform", lower = 0.0, upper = 1.0 }' % name
                                                 for name in ("zone_length", "dispersivity", "waste_age"))
                      + "\n[limits]\nishigami = [5.0]\n")
        study = write_study(scratch, "saltelli", 512, parameters=parameters)
        out = os.path.join(scratch, "out")
        self.assertEqual(tool("plan", study, "--out", out, "--no-timing").returncode, 0)
        _, _, cube = uq.load_directory(out)
        values = indices.ishigami(cube)
        values[np.all(cube[:, [0, 1]] > 0.8, axis=1)] = np.nan    # a corner of the input space fails
        outputs = os.path.join(scratch, "outputs.csv")
        with open(outputs, "w") as stream:
            stream.write("ishigami,constant\n")
            stream.writelines("%s,1.5\n" % ("" if np.isnan(v) else repr(v)) for v in values)
        completed = tool("analyse", out, "--outputs", outputs)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        sobol = read_csv(os.path.join(out, "sobol.csv"))
        self.assertEqual(tuple(sobol[0]), uq.SOBOL_COLUMNS)
        first, total = indices.ishigami_exact()
        for row, exact_first, exact_total in zip(sobol[1:4], first, total):
            self.assertLess(abs(float(row[2]) - exact_first), 0.1)
            self.assertLess(abs(float(row[5]) - exact_total), 0.1)
        self.assertEqual([row[2:] for row in sobol[4:]], [[""] * 6] * 3)   # the constant: undefined, not 0
        with open(os.path.join(out, "report.html"), encoding="utf-8") as stream:
            page = stream.read()
        self.assertIn("constant: the same value in every member; its indices are undefined", page)
        missing = int(np.isnan(values).sum())
        self.assertIn("ishigami: missing in %d members that ran (an empty cell beside other figures in the outputs "
                      "table); quantiles, probabilities and surrogates use the other %d members"
                      % (missing, len(values) - missing), page)
        self.assertNotIn("constant: missing", page)
        dropped = int(re.search(r"(\d+) blocks with a failed member dropped", page).group(1))
        self.assertGreater(dropped, 10)
        # The failures sit in the top quarter of zone_length and dispersivity, none of waste_age's.
        rows = re.findall(r"<tr><td>(\w+)</td>((?:<td class=\"number\">\d+/\d+</td>){4})</tr>", page)
        counts = {name: [int(c) for c in re.findall(r">(\d+)/", cells)] for name, cells in rows}
        self.assertEqual(counts["zone_length"][:3], [0, 0, 0])
        self.assertGreater(counts["zone_length"][3], 0)
        self.assertTrue(all(c > 0 for c in counts["waste_age"]))
        statistics_rows = read_csv(os.path.join(out, "statistics.csv"))
        exceedance = [row for row in statistics_rows if row[:2] == ["ishigami", "exceedance_5.0"]][0]
        self.assertLess(float(exceedance[4]), float(exceedance[3]))
        self.assertLess(float(exceedance[3]), float(exceedance[5]))


@unittest.skipUnless(os.access(EXECUTABLE, os.X_OK), "the program is not built")
class Interrupted(unittest.TestCase):
    """Ctrl-C at a terminal (SIGINT to the whole process group: the tool, its
    Dask workers and the members' programs) ends a run with one line and
    status 130."""

    def test_ctrl_c_prints_one_line(self):
        scratch = tempfile.mkdtemp(prefix="uq_interrupt_")
        self.addCleanup(shutil.rmtree, scratch)
        parameters = '[parameters]\nporosity = { dist = "uniform", lower = 0.1, upper = 0.3 }\n'
        study = write_study(scratch, "lhs", 6, parameters=parameters)
        out = os.path.join(scratch, "out")
        self.assertEqual(tool("plan", study, "--out", out, "--no-timing").returncode, 0)
        process = subprocess.Popen([sys.executable, UQ, "run", out, "--workers", "2", "--executable", EXECUTABLE],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   start_new_session=True)
        # Once a member's program runs, the workers are up.
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline and process.poll() is None:
            if any(os.path.exists(os.path.join(out, name, "run.pid")) for name in os.listdir(out)
                   if name.startswith("member-")):
                break
            time.sleep(0.1)
        os.killpg(process.pid, signal.SIGINT)
        _, errors = process.communicate(timeout=300)
        self.assertEqual(process.returncode, 130, errors)
        self.assertNotIn("Traceback", errors)
        # Dask may warn of a port another cluster on the machine holds; no worker reports the interruption.
        for text in ("KeyboardInterrupt", "terminate called", "Exception"):
            self.assertNotIn(text, errors)
        self.assertEqual([line for line in errors.splitlines() if line.strip()][-1],
                         "uq.py: interrupted; 'uq.py run' again resumes with the members not yet complete")


@unittest.skipUnless(os.access(EXECUTABLE, os.X_OK), "the program is not built")
class TinyStudy(unittest.TestCase):
    """A Saltelli study of two inputs on a tiny grid (2 points x 4 members),
    one member failing, interrupted after some members completed and resumed
    without running them again."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="uq_study_")
        # The program, failing in member 5's directory.
        cls.wrapper = os.path.join(cls.scratch, "boreholesim-wrapper")
        with open(cls.wrapper, "w") as stream:
            stream.write("#!/bin/sh\ncase \"$PWD\" in */member-0005) echo injected failure >&2; exit 1;; esac\n"
                         "exec %s \"$@\"\n" % EXECUTABLE)
        os.chmod(cls.wrapper, 0o755)
        parameters = ("[parameters]\nporosity = { dist = \"uniform\", lower = 0.05, upper = 0.3 }\n"
                      "thermal_conductivity = { dist = \"uniform\", lower = 2.0, upper = 3.0 }\n"
                      "[limits]\npeak_temperature = [55.5]\n"
                      "[figures]\nheat_production_at = [0.0]\ntemperature_at = [7.0]\nconcentration_at = [[0.0, 0.0]]\n")
        study = write_study(cls.scratch, "saltelli", 4, parameters=parameters)
        cls.out = os.path.join(cls.scratch, "out")
        completed = tool("plan", study, "--out", cls.out, "--executable", EXECUTABLE)
        assert completed.returncode == 0, completed.stderr
        cls.plan_output = completed.stdout
        # Interrupt the first run once a few members are complete.
        process = subprocess.Popen([sys.executable, UQ, "run", cls.out, "--workers", "2", "--executable", cls.wrapper],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline and process.poll() is None:
            if len(cls.complete_members()) >= 3:
                process.send_signal(signal.SIGTERM)
                break
            time.sleep(0.2)
        cls.first_run = process.communicate(timeout=300)
        cls.first_status = process.returncode
        cls.done_first = {name: os.stat(os.path.join(cls.out, name, "run.status")).st_mtime_ns
                          for name in cls.complete_members()}
        cls.second = tool("run", cls.out, "--workers", "2", "--executable", cls.wrapper)
        cls.status = tool("status", cls.out)
        cls.analyse = tool("analyse", cls.out)

    @classmethod
    def complete_members(cls):
        names = []
        for name in sorted(os.listdir(cls.out)):
            try:
                with open(os.path.join(cls.out, name, "run.status")) as stream:
                    if stream.read().strip() == "0":
                        names.append(name)
            except OSError:
                pass
        return names

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def test_plan_prints_the_cost(self):
        self.assertRegex(self.plan_output, r"cost: 16 members \(4 points x 4\) x [0-9.]+ s measured for one member")

    def test_resume_runs_only_the_members_not_complete(self):
        self.assertEqual(self.first_status, 130, self.first_run)
        self.assertGreaterEqual(len(self.done_first), 3)
        self.assertEqual(self.second.returncode, 3, self.second.stdout + self.second.stderr)
        self.assertRegex(self.second.stdout, r"16 members, %d already complete" % len(self.done_first))
        for name, mtime in self.done_first.items():
            self.assertEqual(os.stat(os.path.join(self.out, name, "run.status")).st_mtime_ns, mtime, name)
        self.assertIn("complete 15, running 0, failed 1", self.status.stdout)
        self.assertIn("failed or stopped members by quarter", self.status.stdout)

    def test_analysis_files(self):
        self.assertEqual(self.analyse.returncode, 0, self.analyse.stderr)
        self.assertIn("failed or missing: 5", self.analyse.stdout)
        sobol = read_csv(os.path.join(self.out, "sobol.csv"))
        self.assertEqual(tuple(sobol[0]), uq.SOBOL_COLUMNS)
        self.assertEqual({row[1] for row in sobol[1:]}, {"porosity", "thermal_conductivity"})
        outputs = read_csv(os.path.join(self.out, "outputs.csv"))
        self.assertEqual(len(outputs), 17)
        self.assertEqual(outputs[0][-3:], ["heat_production_at_0y", "temperature_at_7y", "concentration_at_0_0"])
        self.assertEqual(outputs[6], [""] * len(outputs[0]))     # the failed member has no figures
        self.assertGreater(float(outputs[1][0]), 40.0)
        # The study's own figures: temper.dat at its records (none at 7 years), the map at the first well.
        series = results.read_time_series(os.path.join(self.out, "member-0000", "temper.dat"))
        self.assertEqual(float(outputs[1][-3]), float(series[0, 2]))
        self.assertEqual(outputs[1][-2], "")
        grid = results.read_dsaa_grid(os.path.join(self.out, "member-0000", "w 1.grd"))
        self.assertEqual(float(outputs[1][-1]), float(grid.values[0][0]))
        statistics_rows = read_csv(os.path.join(self.out, "statistics.csv"))
        self.assertEqual(tuple(statistics_rows[0]), uq.STATISTICS_COLUMNS)
        # Statistics over the A and B members of the three whole blocks and the failed block's A member.
        exceedance = [row for row in statistics_rows if row[:2] == ["peak_temperature", "exceedance_55.5"]]
        self.assertEqual(exceedance[0][6], "7")

    def test_report_is_self_contained_and_renders(self):
        with open(os.path.join(self.out, "report.html"), encoding="utf-8") as stream:
            page = stream.read()
        self.assertIsNone(EXTERNAL_REFERENCE.search(page))
        self.assertNotIn("<script", page.lower())
        pictures = re.findall(r'<img[^>]*\bsrc="([^"]*)"', page)
        # Sobol indices, indices against n, CDF/CCDF, scatter plots, horsetail, inputs
        self.assertEqual(len(pictures), 6)
        self.assertTrue(all(src.startswith("data:image/png;base64,") for src in pictures))
        self.assertIn("P(peak_temperature &gt; 55.50 deg C)", page)
        pixels = screenshot_pixels(os.path.join(self.out, "report.html"), self.scratch)
        if pixels is None:
            self.skipTest("chromium is not installed")
        self.assertGreater(np.any(pixels < 0.9, axis=2).mean(), 0.02)


if __name__ == "__main__":
    unittest.main()
