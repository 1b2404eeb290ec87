#!/usr/bin/python3
"""The analytic line-source field on its own, against closed forms:
the infinite line (exponential integral), a short segment seen from far away
(a point source), a constant or decaying power summed over the steps (one
exponential integral per step), the centre of a uniformly heated cylinder, and
the far field of the mirrored well group."""

import math
import sys
import unittest

sys.dont_write_bytecode = True

import numpy as np  # noqa: E402
from scipy.special import erfc, exp1  # noqa: E402

import line_source  # noqa: E402

CONDUCTIVITY = 2.5          # W/(m K)
HEAT_CAPACITY = 2.5e6       # J/(m^3 K)
DIFFUSIVITY = CONDUCTIVITY / HEAT_CAPACITY
YEAR = 3.15e7               # s


class InfiniteLine(unittest.TestCase):
    def test_step_response_is_the_exponential_integral(self):
        r = np.array([0.05, 0.2, 1.0, 10.0, 60.0, 300.0])
        steps = 200
        table = line_source.step_response_table(r, 0.0, np.inf, DIFFUSIVITY, YEAR, steps)
        for j in (1, 2, 7, 50, 200):
            with self.subTest(step=j):
                exact = exp1(r * r / (4.0 * DIFFUSIVITY * j * YEAR))
                significant = exact > 1.0e-12
                np.testing.assert_allclose(table[significant, j - 1], exact[significant], rtol=1.0e-9)
                np.testing.assert_allclose(table[~significant, j - 1], 0.0, atol=1.0e-12)

    def test_long_finite_line_acts_as_infinite_at_its_middle_only(self):
        r = np.array([1.0, 20.0])
        t = 100
        finite = line_source.step_response_table(r, 0.0, 1000.0, DIFFUSIVITY, YEAR, t)[:, -1]
        end = line_source.step_response_table(r, 1000.0, 1000.0, DIFFUSIVITY, YEAR, t)[:, -1]
        exact = exp1(r * r / (4.0 * DIFFUSIVITY * t * YEAR))
        # sqrt(4 a t) = 112 m against a half-length of 1000 m: the middle sees
        # an infinite line; the end of the line sees half of one, less the
        # part of the near field that the missing half would have added.
        np.testing.assert_allclose(finite, exact, rtol=1.0e-9)
        self.assertTrue(np.all(end < 0.5 * exact + 1.0e-9))
        self.assertTrue(np.all(end > 0.45 * exact))


class ShortSegment(unittest.TestCase):
    def test_far_from_a_short_segment_the_field_is_a_point_source(self):
        # A segment of length L = 2h carrying q' per metre acts, seen from a
        # distance d >> L, as a point source of power q' L switched on at
        # t = 0: rise = q' L / (4 pi k d) erfc(d / sqrt(4 a t)), that is
        # H = (L / d) erfc(d / sqrt(4 a t)), up to terms of order (L / d)^2.
        half_length = 0.5
        cases = [  # (radial distance r, height z above the segment's middle, steps)
            (50.0, 0.0, 30),
            (50.0, 30.0, 30),
            (20.0, 40.0, 300),
            (80.0, 0.0, 1000),
        ]
        for r, z, steps in cases:
            with self.subTest(r=r, z=z, steps=steps):
                h = line_source.step_response_table([r], z, half_length, DIFFUSIVITY, YEAR, steps)[0, -1]
                d = math.hypot(r, z)
                point = 2.0 * half_length / d * erfc(d / math.sqrt(4.0 * DIFFUSIVITY * steps * YEAR))
                self.assertAlmostEqual(h / point, 1.0, delta=1.0e-3)


class PowerSummedInTime(unittest.TestCase):
    def field(self, powers, radius=0.2, largest=500.0):
        return line_source.WellField(CONDUCTIVITY, HEAT_CAPACITY, radius, np.inf, 0.0, YEAR, powers, largest)

    def test_constant_power_over_many_steps_is_one_switch_on(self):
        q = 40.0
        steps = 120
        rise = self.field(np.full(steps, q)).rise_function(steps)
        r = np.array([0.2, 0.5, 3.0, 25.0, 140.0, 400.0])
        exact = q / (4.0 * math.pi * CONDUCTIVITY) * exp1(r * r / (4.0 * DIFFUSIVITY * steps * YEAR))
        np.testing.assert_allclose(rise(r), exact, rtol=2.0e-6, atol=1.0e-9)

    def test_decaying_power_is_the_sum_of_its_one_step_pulses(self):
        # Each step's power q'_m, on from t_m to t_m+1, adds
        # q'_m / (4 pi k) [E1(r^2 / 4a(t - t_m)) - E1(r^2 / 4a(t - t_m+1))].
        steps = 60
        powers = 45.0 * np.exp(-0.023 * np.arange(steps)) + 3.0
        r = np.array([0.3, 2.0, 15.0, 90.0])
        for after in (1, 2, 17, 60):
            with self.subTest(after=after):
                rise = self.field(powers).rise_function(after)
                exact = np.zeros(r.size)
                for m in range(after):
                    early = exp1(r * r / (4.0 * DIFFUSIVITY * (after - m) * YEAR))
                    late = exp1(r * r / (4.0 * DIFFUSIVITY * (after - m - 1) * YEAR)) if after - m > 1 else 0.0
                    exact += powers[m] / (4.0 * math.pi * CONDUCTIVITY) * (early - late)
                np.testing.assert_allclose(rise(r), exact, rtol=2.0e-6, atol=1.0e-9)

    def test_centre_of_a_uniformly_heated_cylinder(self):
        # A cylinder of radius R heated uniformly with q' per metre from t = 0:
        # at its axis the rise is q' / (pi R^2 Cb) [t (1 - e^(-c/t)) + c E1(c/t)],
        # c = R^2 / (4 a); for t >> c that is q' / (4 pi k) (E1(R^2 / 4at) + 1).
        q = 40.0
        for radius, steps in ((0.2, 1), (0.2, 50), (0.5, 10)):
            with self.subTest(radius=radius, steps=steps):
                rise = self.field(np.full(steps, q), radius=radius).rise_function(steps)
                c = radius * radius / (4.0 * DIFFUSIVITY)
                t = steps * YEAR
                exact = q / (math.pi * radius ** 2 * HEAT_CAPACITY) * (t * -math.expm1(-c / t) + c * exp1(c / t))
                self.assertAlmostEqual(float(rise(0.0)) / exact, 1.0, delta=1.0e-4)

    def test_spline_through_the_distance_table_matches_direct_evaluation(self):
        steps = 40
        powers = 30.0 * np.exp(-0.02 * np.arange(steps))
        field = self.field(powers, largest=800.0)
        rise = field.rise_function(steps)
        r = np.array([0.21, 0.37, 1.3, 7.7, 33.3, 123.4, 456.0, 790.0])
        table = line_source.step_response_table(r, 0.0, np.inf, DIFFUSIVITY, YEAR, steps)
        direct = table[:, ::-1] @ field.changes / (4.0 * math.pi * CONDUCTIVITY)
        np.testing.assert_allclose(rise(r), direct, rtol=1.0e-6, atol=1.0e-9)


class MirroredGroup(unittest.TestCase):
    def test_heat_in_the_quarter_plane_is_nine_quarters_of_a_well(self):
        # Each well of an infinite medium holds, per metre, the energy released,
        # Q' = sum q'_m dt, as Cb times the areal integral of its rise. The
        # quarter plane of a mirrored group must hold 9/4 of that: a quarter of
        # the well at the corner, two halves and one whole well (a 2 x 2 group
        # mirrored into 4 x 4 would hold 16/4, a missing image less).
        steps = 50
        powers = 40.0 * np.exp(-0.02 * np.arange(steps))
        field = line_source.WellField(CONDUCTIVITY, HEAT_CAPACITY, 0.2, np.inf, 0.0, YEAR, powers, 900.0)
        rise = field.rise_function(steps)
        wells = line_source.mirrored_wells(50.0, 80.0)
        cell = 1.0
        centres = np.arange(0.5 * cell, 600.0, cell)
        x, y = np.meshgrid(centres, centres)
        heat = HEAT_CAPACITY * np.sum(line_source.group_rise(rise, x, y, wells)) * cell * cell
        released = np.sum(powers) * YEAR
        self.assertAlmostEqual(heat / released, 9.0 / 4.0, delta=1.0e-3 * 9.0 / 4.0)

    def test_symmetry_planes_carry_no_flux(self):
        field = line_source.WellField(CONDUCTIVITY, HEAT_CAPACITY, 0.2, np.inf, 0.0, YEAR, np.full(30, 40.0), 500.0)
        rise = field.rise_function(30)
        wells = line_source.mirrored_wells(40.0, 70.0)
        for y in (0.0, 13.0, 70.0, 150.0):
            with self.subTest(y=y):
                left = line_source.group_rise(rise, -0.5, y, wells)
                right = line_source.group_rise(rise, 0.5, y, wells)
                self.assertAlmostEqual(float(left), float(right), delta=1.0e-12 * float(right))
                below = line_source.group_rise(rise, y, -0.5, wells)
                above = line_source.group_rise(rise, y, 0.5, wells)
                self.assertAlmostEqual(float(below), float(above), delta=1.0e-12 * float(above))


if __name__ == "__main__":
    unittest.main(verbosity=2)
