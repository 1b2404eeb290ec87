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


def check_study_follows_from_its_levels(test, gci_rows, uncertainty_rows):
    """Every direction's figure in gci.csv follows from its levels' values in
    uncertainty.csv by the procedure (computed again), and the rules hold: a
    factor of safety of 1.25 only with an observed order from half the formal
    one to 1.1 times it, any other order the factor 3 (the formal order in its
    place with three levels); quantized figures a resolution, no order; an
    extrapolation below the physical minimum no uncertainty."""
    for row in gci_rows:
        with test.subTest(direction=row["direction"], figure=row["figure"]):
            levels = [r for r in uncertainty_rows
                      if r["direction"] == row["direction"] and r["figure"] == row["figure"]]
            test.assertGreaterEqual(len(levels), 3)
            if row["figure"] in grid_study.QUANTA:
                test.assertEqual((row["method"], row["order"], row["safety_factor"]), ("resolution", "", ""))
                for level in levels:
                    test.assertTrue(level["basis"].startswith("resolution"), level)
                    test.assertAlmostEqual(float(level["standard_uncertainty"]),
                                           float(level["uncertainty"]) / math.sqrt(3.0), delta=1e-12)
                continue
            if row["method"] == "not measured":
                continue
            formal = grid_study.FORMAL_ORDERS[row["figure"]]
            test.assertEqual(float(row["formal_order"]), formal)
            spacings = [float(level["spacing"]) for level in levels]
            values = [float(level["value"]) for level in levels]
            again = gc.level_uncertainties(spacings, values, formal)
            test.assertEqual(row["method"], again.method)
            observed, factor = grid_study.cell(row, "observed_order"), grid_study.cell(row, "safety_factor")
            if math.isfinite(observed) and math.isfinite(factor):
                in_band = 0.5 * formal <= observed <= 1.1 * formal
                test.assertEqual(factor, 1.25 if in_band else 3.0)
                if not in_band and row["method"] == gc.CELIK_ROACHE:
                    test.assertEqual(float(row["order"]), formal)
            if row["convergence"] == grid_study.OUTSIDE_PHYSICAL_RANGE:
                test.assertLess(again.extrapolated, grid_study.PHYSICAL_MINIMA[row["figure"]])
                test.assertTrue(all(level["uncertainty"] == "" for level in levels))
                continue
            for level, expected in zip(levels, again.uncertainties):
                if math.isfinite(expected):
                    test.assertAlmostEqual(float(level["uncertainty"]), expected, delta=1e-9 * abs(expected))
                    test.assertAlmostEqual(float(level["standard_uncertainty"]), expected / 1.15,
                                           delta=1e-9 * abs(expected))
                else:
                    test.assertEqual(level["uncertainty"], "")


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


class LevelUncertainties(unittest.TestCase):
    """The uncertainty of every level: least squares from four levels on,
    Celik with Roache's rule for three, on manufactured data of known order."""

    def test_power_laws_of_known_order_are_bracketed_at_every_level(self):
        # f(h) = f0 + c h^p, exact: the order and the limit come back, the
        # factor is 1.25 and every level's U is 1.25 times its true error.
        cases = [(10.0, 2.0, 2.0, 2, (1.0, 1 / 2, 1 / 3)), (10.0, 2.0, 2.0, 2, (1.0, 1 / 2, 1 / 3, 1 / 4)),
                 (-4.0, 0.7, 1.0, 1, (1.0, 1 / 2, 1 / 4, 1 / 8)), (60.0, -5.0, 1.6, 2, (1.0, 1 / 2, 1 / 3, 1 / 4, 1 / 6)),
                 (2.5e-9, 1e-10, 1.0, 1, (1.0, 1 / 2, 1 / 4))]
        for f0, c, p, formal, spacings in cases:
            with self.subTest(order=p, levels=len(spacings)):
                values = [f0 + c * h ** p for h in spacings]
                result = gc.level_uncertainties(spacings, values, formal)
                self.assertEqual(result.method, gc.LEAST_SQUARES if len(spacings) >= 4 else gc.CELIK_ROACHE)
                self.assertAlmostEqual(result.observed_order, p, delta=1e-6 * p)
                self.assertEqual(result.safety_factor, 1.25)
                self.assertAlmostEqual(result.extrapolated, f0, delta=1e-8 * abs(f0))
                true_errors = [abs(value - f0) for value in values]
                np.testing.assert_allclose(result.uncertainties, [1.25 * e for e in true_errors], rtol=1e-5)

    def test_noisy_levels_are_bracketed(self):
        # Second-order data with noise of 2 % of the finest error: the least
        # squares' U brackets the true error of every level in nearly every
        # draw, and the deviation of the fit is counted.
        rng = np.random.default_rng(11)
        spacings = np.array([1.0, 1 / 2, 1 / 3, 1 / 4, 1 / 5])
        exact = 300.0 + 4.0 * spacings ** 2
        bracketed, draws = 0, 200
        for _ in range(draws):
            values = exact + rng.normal(0.0, 0.02 * 4.0 / 25.0, spacings.size)
            result = gc.level_uncertainties(spacings, values, 2)
            self.assertEqual(result.method, gc.LEAST_SQUARES)
            self.assertGreater(result.fit_deviation, 0.0)
            bracketed += all(u >= abs(v - 300.0) for u, v in zip(result.uncertainties, values))
        self.assertGreaterEqual(bracketed / draws, 0.95)

    def test_classes_and_fall_backs(self):
        nan = math.nan
        h3, h4 = (1.0, 1 / 2, 1 / 4), (1.0, 1 / 2, 1 / 3, 1 / 4)

        def law(order, spacings, f0=5.0, c=1.0):
            return [f0 + c * h ** order for h in spacings]

        # (case, spacings, values, formal order, method, convergence, factor, order used)
        cases = [
            ("order 5 of a second-order figure", h3, law(5.0, h3), 2, gc.CELIK_ROACHE, gc.MONOTONE, 3.0, 2.0),
            ("order 2.1: within 1.1 times the formal", h3, law(2.1, h3), 2, gc.CELIK_ROACHE, gc.MONOTONE, 1.25, 2.1),
            ("order 0.6 of a second-order figure", h3, law(0.6, h3), 2, gc.CELIK_ROACHE, gc.MONOTONE, 3.0, 2.0),
            ("order 2 of a first-order figure", h3, law(2.0, h3), 1, gc.CELIK_ROACHE, gc.MONOTONE, 3.0, 1.0),
            ("alternating, shrinking at order 2", h3, [5.0 + 0.2, 5.0 - 0.05, 5.0 + 0.0125][::-1][::-1], 2,
             gc.CELIK_ROACHE, gc.OSCILLATORY, 1.25, 2.0),
            ("changes that grow", h3, [1.0, 2.0, 2.5][::-1], 2, gc.CELIK_ROACHE, gc.DIVERGENT, nan, nan),
            ("the same value", h3, [3.0, 3.0, 3.0], 2, gc.CELIK_ROACHE, gc.UNCHANGED, 1.25, nan),
            ("four levels, order 5", h4, law(5.0, h4), 2, gc.LEAST_SQUARES, gc.MONOTONE, 3.0, 2.0),
            ("four levels, order 0.4", h4, law(0.4, h4), 2, gc.LEAST_SQUARES, gc.MONOTONE, 3.0, 2.0),
            ("four levels that do not converge", h4, [1.0, 3.0, 0.5, 4.0], 2, gc.LEAST_SQUARES, gc.DATA_RANGE,
             3.0, nan),
            ("four levels, the same value", h4, [2.0] * 4, 1, gc.LEAST_SQUARES, gc.UNCHANGED, 1.25, nan),
        ]
        for case, spacings, values, formal, method, convergence, factor, order in cases:
            with self.subTest(case=case):
                result = gc.level_uncertainties(spacings, values, formal)
                self.assertEqual(result.method if result.method != gc.DATA_RANGE else gc.LEAST_SQUARES, method)
                self.assertEqual(result.convergence, convergence)
                for got, expected in ((result.safety_factor, factor), (result.order, order)):
                    if math.isnan(expected):
                        self.assertTrue(math.isnan(got), got)
                    else:
                        self.assertAlmostEqual(got, expected, delta=1e-6)
                if convergence == gc.DIVERGENT:
                    self.assertTrue(all(math.isnan(u) for u in result.uncertainties))
                elif convergence == gc.DATA_RANGE:
                    self.assertEqual(result.uncertainties, [3.0 * 3.5] * 4)
                elif factor == 3.0:
                    # Never less than 3 times the error at the formal order:
                    # the fall-back stays conservative.
                    self.assertTrue(all(u > 0.0 for u in result.uncertainties))
        # The order far above the formal one: three levels give the formal
        # order's extrapolation with the factor 3, which brackets the true error.
        result = gc.level_uncertainties(h3, law(5.0, h3), 2)
        self.assertTrue(all(u >= abs(v - 5.0) for u, v in zip(result.uncertainties, law(5.0, h3))))
        with self.assertRaises(ValueError):
            gc.level_uncertainties((1.0, 0.5), (1.0, 2.0), 2)


class StudyRows(unittest.TestCase):
    """The rows of a direction: resolution for quantized figures, a flag for
    an extrapolation outside the physical range, the level of each value."""

    def test_quantized_figures_and_the_physical_range(self):
        values = read_initdat_text(TINY_INITDAT)
        direction = grid_study.grid_direction([1, 2, 4])
        base = {"peak_temperature": 60.0, "peak_temperature_time": 6.0, "max_speed": 1e-9, "max_section_speed": 1e-9,
                "max_concentration": 0.02, "plume_distance": 25.0, "plume_above": 0.0, "plume_below": 100.0,
                "peak_temperature_rise": 10.0}
        by_value = {}
        for R in (1, 2, 4):
            figures = dict(base)
            figures["peak_temperature"] = 60.0 + 0.8 / R ** 2
            # A concentration whose first-order extrapolation is negative.
            figures["max_concentration"] = {1: 0.05, 2: 0.02, 4: 0.006}[R]
            figures["plume_below"] = {1: 0.0, 2: 100.0, 4: 66.7}[R]
            by_value[R] = figures
        rounding = {1: {"peak_temperature": 0.01}}
        gci_rows, level_rows = grid_study.direction_rows(direction, by_value, values, rounding)
        gci = {row["figure"]: row for row in gci_rows}
        levels = {(row["figure"], row["level"]): row for row in level_rows}
        # The peak time moves in steps of 1/R years, the reach below the zone in layers of 200/R m.
        self.assertEqual(gci["peak_temperature_time"]["method"], "resolution")
        self.assertEqual(gci["plume_below"]["method"], "resolution")
        for R in (1, 2, 4):
            self.assertAlmostEqual(float(levels[("peak_temperature_time", "R=%d" % R)]["uncertainty"]), 0.5 / R)
            self.assertAlmostEqual(float(levels[("plume_below", "R=%d" % R)]["uncertainty"]), 100.0 / R)
        self.assertEqual(gci["max_concentration"]["convergence"], grid_study.OUTSIDE_PHYSICAL_RANGE)
        self.assertEqual(levels[("max_concentration", "R=1")]["uncertainty"], "")
        self.assertEqual(gci["peak_temperature"]["method"], gc.CELIK_ROACHE)
        self.assertAlmostEqual(float(gci["peak_temperature"]["order"]), 2.0, places=6)
        self.assertAlmostEqual(float(levels[("peak_temperature", "R=1")]["uncertainty"]), 1.25 * 0.8, places=6)
        self.assertEqual(levels[("peak_temperature", "R=1")]["rounding"], repr(0.01))
        check_study_follows_from_its_levels(self, gci_rows, level_rows)


    def test_the_two_directions_apart_and_the_zone_lines_of_the_members(self):
        # The error each direction gives the base run, |f(base) - f_ext|: here
        # the time step's share of the peak temperature's is 70 %.
        values = read_initdat_text(TINY_INITDAT)
        grid, time = grid_study.grid_direction([1, 2, 4]), grid_study.time_direction([1, 2, 4])
        base = {name: None for name, _, _ in grid_study.FIGURES}
        gci_rows, level_rows = [], []
        for direction, error in ((grid, 1.0), (time, 0.7)):
            by_value = {level.value: dict(base, peak_temperature=60.0 + error * level.spacing ** 2)
                        for level in direction.levels}
            rows, per_level = grid_study.direction_rows(direction, by_value, values, {})
            gci_rows += rows
            level_rows += per_level
        errors = grid_study.base_errors(gci_rows, level_rows)
        self.assertAlmostEqual(errors[("grid", "peak_temperature")], 1.0, places=9)
        self.assertAlmostEqual(errors[("time", "peak_temperature")], 0.7, places=9)
        self.assertNotIn(("grid", "plume_below"), errors)
        # The members' consoles state the zone their grid holds; the report lists each with its options.
        with tempfile.TemporaryDirectory() as study:
            for index, (arguments, console) in enumerate(((["--flow=steady"], "\nT_max: 300\n"), (
                    ["--refine", "2"], "\nWaste zone: the grid holds 800 m of the 600 m Initdat asks for\nT_max\n"))):
                member = os.path.join(study, "member-%04d" % index)
                os.makedirs(member)
                with open(os.path.join(member, "run.arguments"), "w") as stream:
                    stream.write("\n".join(arguments) + "\n")
                with open(os.path.join(member, "run.stdout"), "w") as stream:
                    stream.write(console)
            self.assertEqual(grid_study.held_zone_lines(study),
                             ["Waste zone: the grid holds 800 m of the 600 m Initdat asks for (--refine 2)"])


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

    def test_directions_share_the_base_member_and_have_twins(self):
        directions = [grid_study.grid_direction([1, 2, 3]), grid_study.time_direction([1, 2, 4])]
        members, place, twins = grid_study.study_members(TINY_INITDAT.encode(), directions, "steady", rounding_seeds=1)
        arguments = [member.arguments for member in members]
        self.assertEqual(arguments[:5], [["--flow=steady"], ["--refine", "2", "--flow=steady"],
                                         ["--refine", "3", "--flow=steady"], ["--refine-time", "2", "--flow=steady"],
                                         ["--refine-time", "4", "--flow=steady"]])
        self.assertEqual(place[("grid", 1)], place[("time", 1)])
        self.assertEqual(len(members), 10)
        self.assertEqual(arguments[twins[3][0]], ["--refine-time", "2", "--flow=steady", "--perturb", "1"])
        self.assertEqual([level.spacing for level in directions[1].levels], [1.0, 0.5, 0.25])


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
        cls.status, cls.output = run_tool(cls.grid_study_main, [cls.run_dir, "--refine", "1,2,3", "--rounding", "1",
                                                                "--workers", "2", "--executable", STANDIN])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def gci_rows(self, study_dir=None):
        rows = grid_study.read_gci_csv(os.path.join(study_dir or self.study_dir, "gci.csv"))
        return {row["figure"]: row for row in rows if row["direction"] == "grid"}

    def uncertainty_rows(self, study_dir=None):
        return grid_study.read_uncertainty_csv(os.path.join(study_dir or self.study_dir, "uncertainty.csv"))

    def test_the_study_follows_from_its_levels(self):
        self.assertEqual(self.status, 0, self.output)
        self.assertIn("--flow=steady", self.output)
        with open(os.path.join(self.study_dir, "gci.csv")) as stream:
            self.assertEqual(next(csv.reader(stream)), list(grid_study.GCI_COLUMNS))
        rows = self.gci_rows()
        self.assertEqual(list(rows), [name for name, _, _ in grid_study.FIGURES])
        check_study_follows_from_its_levels(self, rows.values(), self.uncertainty_rows())
        # Three levels and a perturbed twin of each.
        self.assertEqual(len(grid_study.member_directories(self.study_dir)), 6)

    def test_known_order_extrapolation_and_index_maps(self):
        # The stand-in scales by 1 - A + A R^-2: order 2 (in the band of a
        # second-order figure: factor 1.25) and the limit (1 - A) times the
        # unrefined value, to the digits the files hold.
        rows = self.gci_rows()
        limit = 1.0 - refine_standin.AMPLITUDE
        for name in ("peak_temperature", "peak_temperature_rise", "max_speed"):
            with self.subTest(figure=name):
                row = rows[name]
                self.assertEqual((row["convergence"], row["safety_factor"]), ("monotone", "1.25"))
                self.assertAlmostEqual(float(row["observed_order"]), refine_standin.ORDER, delta=0.02)
                unrefined = [r for r in self.uncertainty_rows() if r["figure"] == name and r["level"] == "R=1"][0]
                self.assertAlmostEqual(float(row["extrapolated"]) / (limit * float(unrefined["value"])), 1.0,
                                       delta=2e-4)
                # The base run's uncertainty: 1.25 times its error A v1.
                self.assertAlmostEqual(float(unrefined["uncertainty"]) / float(unrefined["value"]),
                                       1.25 * refine_standin.AMPLITUDE, delta=1e-3)
        # The concentration is first order: order 2 lies above its band, the factor is 3.
        self.assertEqual(rows["max_concentration"]["safety_factor"], "3.0")
        # The plume's reach moves by output points: its resolution, no order.
        self.assertEqual((rows["plume_distance"]["method"], rows["plume_distance"]["order"]), ("resolution", ""))
        # The temperature map's index at every point: 1.25 |f1 - f_limit| = 1.25 A v1 / 9 of the unrefined v1.
        unrefined = results.read_dsaa_grid(os.path.join(self.study_dir, "member-0000", "t 1.grd")).values
        index = results.read_dsaa_grid(os.path.join(self.study_dir, "t 1 gci.grd"))
        self.assertEqual(index.values.shape, (101, 101))
        expected = 1.25 * refine_standin.AMPLITUDE * 3.0 ** -refine_standin.ORDER * unrefined
        np.testing.assert_allclose(index.values, expected, rtol=0.05)
        self.assertTrue(os.path.isfile(os.path.join(self.study_dir, "w 1 gci.grd")))

    def test_a_second_call_runs_nothing_and_longer_lists_only_the_new_members(self):
        status_files = [os.path.join(self.study_dir, "member-%04d" % i, "run.status") for i in range(3)]
        before = [os.stat(path).st_mtime_ns for path in status_files]
        status, output = run_tool(self.grid_study_main, [self.run_dir, "--rounding", "1", "--workers", "2",
                                                         "--executable", STANDIN])
        self.assertEqual(status, 0, output)
        self.assertNotIn("to run", output)
        self.assertEqual([os.stat(path).st_mtime_ns for path in status_files], before)
        other = os.path.join(self.scratch, "other_levels")
        shutil.copytree(self.study_dir, other)
        # Four grid levels (least squares) and a time direction sharing the base member, without twins.
        status, output = run_tool(self.grid_study_main, [self.run_dir, "--refine", "1,2,3,4", "--refine-time",
                                                         "1,2,3", "--rounding", "0", "--out", other,
                                                         "--workers", "2", "--executable", STANDIN])
        self.assertEqual(status, 0, output)
        self.assertIn("6 members, 3 to run", output)
        rows = grid_study.read_gci_csv(os.path.join(other, "gci.csv"))
        self.assertEqual({row["direction"] for row in rows}, {"grid", "time"})
        grid_rows = {row["figure"]: row for row in rows if row["direction"] == "grid"}
        self.assertEqual(grid_rows["peak_temperature"]["method"], gc.LEAST_SQUARES)
        self.assertAlmostEqual(float(grid_rows["peak_temperature"]["observed_order"]), 2.0, delta=0.05)
        check_study_follows_from_its_levels(self, rows, self.uncertainty_rows(other))
        # The time direction's members ran the real program with the time step alone divided.
        with open(os.path.join(other, "member-0004", "run.stdout"), errors="replace") as stream:
            console = stream.read()
        self.assertIn("Time step: refined (--refine-time 2)", console)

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

    def test_report_shows_the_budget_of_every_part(self):
        out = os.path.join(self.scratch, "report", "report.html")
        os.makedirs(os.path.dirname(out), exist_ok=True)
        status, output = run_tool(tool_main("report"), [self.run_dir, "--console",
                                                        os.path.join(self.run_dir, "console.txt"), "--out", out])
        self.assertEqual(status, 0, output)
        with open(out, encoding="utf-8") as stream:
            page = stream.read()
        for heading in ("Grid convergence", "Numerical-error budget", "standard uncertainties",
                        "Waste-zone length: the grid holds 800", "1.333 times those asked for"):
            self.assertTrue(heading in page, heading)
        budget = {row["figure"]: row for row in
                  grid_study.read_csv(os.path.join(os.path.dirname(out), "budget.csv"), error_budget.BUDGET_COLUMNS)}
        levels = {(row["figure"], row["level"]): row for row in self.uncertainty_rows()}
        for name in ("peak_temperature", "peak_temperature_time", "max_speed"):
            with self.subTest(figure=name):
                row = budget[name]
                # The run is the plain run: every part is of level R = 1, none of the finest.
                self.assertEqual((row["level"], row["rounding_level"], row["discretization_level"]),
                                 ("R=1", "R=1", "R=1"))
                parts = [float(row[part]) for part in ("rounding", "iteration", "discretization")]
                self.assertAlmostEqual(float(row["numerical"]), math.sqrt(sum(p * p for p in parts)), places=12)
                own = levels[(name, "R=1")]
                self.assertEqual(float(row["discretization"]), float(own["standard_uncertainty"]))
                self.assertEqual(float(row["rounding"]), float(own["rounding"]))
        # The peak temperature's discretization part: the base run's U, 1.25 A v, over 1.15.
        peak = budget["peak_temperature"]
        self.assertAlmostEqual(float(peak["discretization"]) / float(peak["value"]),
                               1.25 * refine_standin.AMPLITUDE / 1.15, delta=1e-3)
        # The peak time: half a step of one year, uniform.
        self.assertAlmostEqual(float(budget["peak_temperature_time"]["discretization"]), 0.5 / math.sqrt(3.0))
        # Iteration: the run's march against the steady member is counted only beyond twice the rounding.
        steady = grid_study.headline_figures(os.path.join(self.study_dir, "member-0000"),
                                             read_initdat(self.run_dir))
        distance = abs(float(peak["value"]) - steady["peak_temperature"])
        expected = distance if distance > 2.0 * float(peak["rounding"]) else 0.0
        self.assertAlmostEqual(float(peak["iteration"]), expected, places=9)

    def test_a_damaged_gci_csv_ends_the_report_with_its_name(self):
        with open(os.path.join(self.study_dir, "gci.csv")) as stream:
            lines = stream.read().splitlines()
        first = lines[1].split(",")
        first[grid_study.GCI_COLUMNS.index("extrapolated")] = "x"
        damaged = {"a word for a number": [lines[0], ",".join(first)] + lines[2:],
                   "a short line": lines[:2] + [lines[2].rsplit(",", 2)[0]] + lines[3:],
                   "another header": [lines[0].replace("safety_factor", "factor")] + lines[1:]}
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
                self.assertEqual((row["rounding"], row["discretization"], row["numerical"], row["rounding_level"]),
                                 ("not measured",) * 4)
                # Only the flow check measures an iteration distance: of the block's largest speed.
                if name == "max_speed":
                    self.assertGreater(float(row["iteration"]), 0.0)
                else:
                    self.assertEqual(row["iteration"], "not measured")


class ProducedStudy(unittest.TestCase):
    @unittest.skipUnless(os.environ.get("BOREHOLESIM_GCI_CSV"), "BOREHOLESIM_GCI_CSV names no gci.csv")
    def test_named_study_follows_from_its_levels(self):
        path = os.environ["BOREHOLESIM_GCI_CSV"]
        check_study_follows_from_its_levels(self, grid_study.read_gci_csv(path), grid_study.read_uncertainty_csv(
            os.path.join(os.path.dirname(path), grid_study.UNCERTAINTY_CSV)))


def read_initdat(run_dir):
    from boreholesim_io.initdat import read_initdat as read
    return read(os.path.join(run_dir, "Initdat"))


def read_initdat_text(content):
    with tempfile.TemporaryDirectory() as scratch:
        with open(os.path.join(scratch, "Initdat"), "w") as stream:
            stream.write(content)
        return read_initdat(scratch)


if __name__ == "__main__":
    unittest.main()
