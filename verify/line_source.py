"""Temperature rise around heated wells in an infinite conducting medium.

Each well's waste zone is a vertical line source of length 2h carrying the
power per metre q'(t), piecewise constant over the time steps. In a medium of
conductivity k and volumetric heat capacity Cb (diffusivity a = k / Cb) an
instantaneous line element of energy Q' per metre gives, at radial distance r
and time s later, the rise Q' / (4 pi k s) exp(-r^2 / (4 a s)); over the
length of the line, at height z from its middle, the vertical spread adds the
factor

    F(z, s) = [erf((h - z) / sqrt(4 a s)) + erf((h + z) / sqrt(4 a s))] / 2.

A power switched on s seconds ago therefore gives (q' / (4 pi k)) H(r, z, s) with

    H(r, z, s) = integral from 0 to s of exp(-r^2 / (4 a sigma)) F(z, sigma) dsigma / sigma,

which for an infinite line (F = 1) is the exponential integral E1(r^2 / (4 a s)).
A power that changes at the step boundaries t_m = m dt is the sum of such
switch-ons of the changes dq'_m = q'_m - q'_(m-1) (Duhamel's superposition):
after M steps

    rise(r) = 1 / (4 pi k) * sum over m < M of dq'_m H(r, z, (M - m) dt).

Inside a well (r < R) the waste is a uniformly heated cylinder rather than a
line. For times long against R^2 / a (hours for a borehole) its field outside
r = R is that of the line, and inside it the steady conduction profile of a
uniform source is added: q' (1 - r^2 / R^2) / (4 pi k), with the power of the
latest step.

H is integrated in the logarithm of time (u = ln sigma, dsigma / sigma = du),
where the integrand is smooth, by Gauss-Legendre panels, on a table of
distances; the field at any distance is a cubic spline in ln r through the
table.
"""

import math

import numpy as np
from scipy.interpolate import CubicSpline
from scipy.special import erf

_GAUSS_NODES, _GAUSS_WEIGHTS = np.polynomial.legendre.leggauss(10)
# The integrand exp(-r^2 / (4 a sigma)) is below exp(-50) ~ 2e-22 before
# sigma = r^2 / (200 a): the integration starts there.
_SWITCH_ON_EXPONENT = 50.0
_PANEL_WIDTH = 0.25  # widest Gauss-Legendre panel in ln sigma


def vertical_factor(z, half_length, sigma, diffusivity):
    """F(z, sigma): share of an instantaneous line element's heat found, in the
    vertical spread, at height z from the middle of a line of half-length h."""
    spread = np.sqrt(4.0 * diffusivity * sigma)
    return 0.5 * (erf((half_length - z) / spread) + erf((half_length + z) / spread))


def _panel_integral(r, z, half_length, diffusivity, u_low, u_high, panels):
    """Integral of exp(-r^2 / (4 a e^u)) F(z, e^u) du from u_low to u_high, per r."""
    r = np.asarray(r, dtype=float)
    edges = u_low[:, None] + (u_high - u_low)[:, None] * np.linspace(0.0, 1.0, panels + 1)[None, :]
    half = 0.5 * (edges[:, 1:] - edges[:, :-1])
    centre = 0.5 * (edges[:, 1:] + edges[:, :-1])
    u = centre[:, :, None] + half[:, :, None] * _GAUSS_NODES[None, None, :]
    sigma = np.exp(u)
    integrand = np.exp(-(r * r)[:, None, None] / (4.0 * diffusivity * sigma))
    integrand = integrand * vertical_factor(z, half_length, sigma, diffusivity)
    return np.sum(half[:, :, None] * _GAUSS_WEIGHTS[None, None, :] * integrand, axis=(1, 2))


def step_response_table(r, z, half_length, diffusivity, step_seconds, steps):
    """H(r, z, j dt) for j = 1..steps, as an array [len(r), steps].

    r > 0 (metres); z the height of the evaluation plane above the middle of
    the line; half_length may be infinite."""
    r = np.atleast_1d(np.asarray(r, dtype=float))
    if np.any(r <= 0.0):
        raise ValueError("the line-source response needs r > 0")
    table = np.empty((r.size, steps))
    total = np.zeros(r.size)
    switch_on = np.log(r * r / (4.0 * diffusivity * _SWITCH_ON_EXPONENT))
    for j in range(1, steps + 1):
        u_high = np.full(r.size, math.log(j * step_seconds))
        u_low = switch_on.copy() if j == 1 else np.full(r.size, math.log((j - 1) * step_seconds))
        u_low = np.maximum(u_low, switch_on)
        active = u_low < u_high
        if np.any(active):
            width = float(np.max(u_high[active] - u_low[active]))
            panels = max(1, int(math.ceil(width / _PANEL_WIDTH)))
            total[active] += _panel_integral(r[active], z, half_length, diffusivity,
                                             u_low[active], u_high[active], panels)
        table[:, j - 1] = total
    return table


class WellField:
    """Rise of temperature around one well whose waste zone carries a power per
    metre that is constant over each time step, at one horizontal plane.

    conductivity (W/(m K)), heat_capacity Cb (J/(m^3 K)), radius R (m) of the
    heated cylinder, half_length h (m) of the zone, z (m) the height of the
    plane above the middle of the zone, step_seconds the time step, powers the
    power per metre (W/m) of each step, largest_distance the farthest point
    asked for.
    """

    def __init__(self, conductivity, heat_capacity, radius, half_length, z, step_seconds, powers,
                 largest_distance, table_points=400):
        self.conductivity = float(conductivity)
        self.diffusivity = conductivity / heat_capacity
        self.radius = float(radius)
        self.powers = np.asarray(powers, dtype=float)
        self.distances = np.geomspace(radius, max(largest_distance, 10.0 * radius) * 1.01, table_points)
        self.table = step_response_table(self.distances, z, half_length, self.diffusivity, step_seconds,
                                         self.powers.size)
        self.changes = np.diff(np.concatenate(([0.0], self.powers)))

    def kernel(self, steps):
        """sum over m < M of dq'_m H(r, z, (M - m) dt) on the table of distances."""
        if steps == 0:
            return np.zeros(self.distances.size)
        return self.table[:, steps - 1::-1] @ self.changes[:steps]

    def rise_function(self, steps):
        """The rise (K) after `steps` steps as a function of the distance from the
        well's axis."""
        spline = CubicSpline(np.log(self.distances), self.kernel(steps) / (4.0 * math.pi * self.conductivity))
        latest = self.powers[steps - 1] if steps > 0 else 0.0
        inner = latest / (4.0 * math.pi * self.conductivity)
        radius = self.radius

        def rise(r):
            r = np.asarray(r, dtype=float)
            outside = np.maximum(r, radius)
            value = spline(np.log(outside))
            return value + inner * np.clip(1.0 - (r / radius) ** 2, 0.0, None)

        return rise


def mirrored_wells(spacing_x, spacing_y):
    """Centres of the wells that the quarter block [0, Lx] x [0, Ly] stands for.

    The block holds wells at (0, 0), (sx, 0), (0, sy) and (sx, sy); the planes
    x = 0 and y = 0 carry no heat flux, which is the field of the block
    mirrored across both: a 3 x 3 group at x, y in {-s, 0, s}, nine whole wells
    of which the block holds a quarter of the centre one, halves of the four on
    the axes and the whole one in its corner (9/4 wells' worth of waste)."""
    return [(i * spacing_x, j * spacing_y) for i in (-1, 0, 1) for j in (-1, 0, 1)]


def group_rise(rise, x, y, wells):
    """Sum of one well's rise function over the well centres, at points (x, y)."""
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    total = np.zeros(np.broadcast(x, y).shape)
    for wx, wy in wells:
        total = total + rise(np.hypot(x - wx, y - wy))
    return total


def nearest_well_distance(x, y, wells):
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    return np.min([np.hypot(x - wx, y - wy) for wx, wy in wells], axis=0)
