"""The grid convergence index of three solutions on systematically refined
grids, by the procedure of Celik, Ghia, Roache, Freitas, Coleman and Raad
(2008, "Procedure for estimation and reporting of uncertainty due to
discretization in CFD applications", J. Fluids Eng. 130, 078001).

For the solutions f1 (fine), f2 (medium) and f3 (coarse) of one quantity on
grids of spacings h1 < h2 < h3, with r21 = h2/h1 and r32 = h3/h2:

    eps21 = f2 - f1,  eps32 = f3 - f2,  s = sign(eps32 / eps21)
    p = |ln|eps32 / eps21| + q(p)| / ln r21,  q(p) = ln((r21^p - s) / (r32^p - s))
    f_ext21 = (r21^p f1 - f2) / (r21^p - 1)
    e_a21 = |(f1 - f2) / f1|
    GCI_fine21 = 1.25 e_a21 / (r21^p - 1)

The apparent order p is found by fixed-point iteration, started from q = 0;
for equal ratios q vanishes and the first iterate is the order.

Every result carries a name for how the three solutions behave, never
hidden behind a number:

  MONOTONE     0 < eps21/eps32 < 1: the changes shrink with refinement
  OSCILLATORY  eps21/eps32 < 0: the changes alternate in sign; the order and
               the index follow from |eps32/eps21| with s = -1 as Celik et al.
               do, and are less reliable
  DIVERGENT    the changes do not shrink as a positive power of the spacing:
               at the order found, ln|eps32/eps21| + q(p) <= 0, so that only the
               absolute value in the equation gives p a positive value (for
               equal ratios: |eps21| >= |eps32|, monotone or alternating), or
               the medium equals the coarse and the fine differs; no order,
               extrapolation or index is given
  UNCHANGED    f1 = f2 = f3: the refinement does not change the value (within
               the digits the results hold); the index is 0
  FINE_EQUALS_MEDIUM  f1 = f2 but f3 differs: the order is unbounded; the
               index is 0 and the extrapolation f1
  NO_ORDER     the fixed-point iteration did not settle: no order,
               extrapolation or index
  ZERO_FINE    f1 = 0 with a change from f2: the relative error and the
               index (relative to f1) are undefined; order and extrapolation
               are given

`celik_gci(f1, f2, f3, r21, r32)` returns a GridConvergence for one quantity;
`celik_gci_arrays` does the same for whole arrays of points (maps) at once and
returns arrays and an array of names.
"""

import math

import numpy as np

SAFETY_FACTOR = 1.25        # Celik et al.'s factor of safety for three grids
ORDER_TOLERANCE = 1e-12     # relative change of p that ends the fixed-point iteration
MAX_ITERATIONS = 500
SMALLEST_ORDER = 1e-6       # below this the changes do not shrink (and r21^p - 1 vanishes)

MONOTONE = "monotone"
OSCILLATORY = "oscillatory"
DIVERGENT = "divergent"
UNCHANGED = "unchanged"
FINE_EQUALS_MEDIUM = "fine equals medium"
NO_ORDER = "order not found"
ZERO_FINE = "zero fine value"

# The behaviours for which an order and an index are given.
WITH_INDEX = (MONOTONE, OSCILLATORY)


class GridConvergence:
    """The outcome for one quantity; a value that cannot be given is NaN."""

    def __init__(self, order, extrapolated, relative_error, gci_fine, convergence):
        self.order = order                      # apparent order p
        self.extrapolated = extrapolated        # f_ext21
        self.relative_error = relative_error    # e_a21 (a fraction)
        self.gci_fine = gci_fine                # GCI_fine21 (a fraction of f1)
        self.convergence = convergence          # one of the names above


def apparent_order(eps21, eps32, r21, r32):
    """(p, settled, shrinking) by fixed-point iteration of Celik et al.'s
    equation for arrays of changes (eps21 and eps32 nonzero); settled is False
    where the iteration does not settle within MAX_ITERATIONS, shrinking
    False where the changes do not shrink as a positive power of the spacing:
    ln|eps32/eps21| + q(p) <= 0, or p below SMALLEST_ORDER (equal changes on
    equal ratios)."""
    eps21 = np.asarray(eps21, dtype=np.float64)
    eps32 = np.asarray(eps32, dtype=np.float64)
    ratio = eps32 / eps21
    s = np.sign(ratio)
    log_ratio = np.log(np.abs(ratio))
    log_r21 = math.log(r21)
    order = np.abs(log_ratio) / log_r21
    settled = np.zeros(order.shape, dtype=bool)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        for _ in range(MAX_ITERATIONS):
            q = np.log((r21 ** order - s) / (r32 ** order - s))
            following = np.abs(log_ratio + q) / log_r21
            change = np.abs(following - order)
            settled = np.isfinite(following) & (change <= ORDER_TOLERANCE * np.maximum(np.abs(following), 1.0))
            order = np.where(np.isfinite(following), following, order)
            if settled.all():
                break
        shrinking = (log_ratio + np.log((r21 ** order - s) / (r32 ** order - s)) > 0.0) & (order >= SMALLEST_ORDER)
    return order, settled, shrinking


def celik_gci_arrays(fine, medium, coarse, r21, r32):
    """(order, extrapolated, relative_error, gci_fine, convergence) for
    arrays of the three solutions (equal shapes), ratios r21, r32 > 1; NaN
    where a value cannot be given, convergence an array of names."""
    if not (r21 > 1.0 and r32 > 1.0):
        raise ValueError("the grid ratios must exceed 1: r21 = %g, r32 = %g" % (r21, r32))
    f1, f2, f3 = (np.asarray(values, dtype=np.float64) for values in (fine, medium, coarse))
    eps21, eps32 = f2 - f1, f3 - f2
    shape = f1.shape
    convergence = np.full(shape, MONOTONE, dtype=object)
    order = np.full(shape, np.nan)
    extrapolated = np.full(shape, np.nan)
    gci = np.full(shape, np.nan)
    with np.errstate(divide="ignore", invalid="ignore"):
        relative_error = np.where(f1 != 0.0, np.abs(eps21 / f1), np.nan)

    unchanged = (eps21 == 0.0) & (eps32 == 0.0)
    fine_equals_medium = (eps21 == 0.0) & (eps32 != 0.0)
    both = (eps21 != 0.0) & (eps32 != 0.0)
    convergence[both & (eps32 / np.where(both, eps21, 1.0) < 0.0)] = OSCILLATORY
    convergence[(eps21 != 0.0) & (eps32 == 0.0)] = DIVERGENT
    convergence[fine_equals_medium] = FINE_EQUALS_MEDIUM
    convergence[unchanged] = UNCHANGED
    for flat in (unchanged, fine_equals_medium):
        extrapolated[flat] = f1[flat]
        gci[flat] = 0.0
        relative_error[flat] = 0.0

    if both.any():
        p, settled, shrinking = apparent_order(eps21[both], eps32[both], r21, r32)
        with np.errstate(over="ignore"):
            growth_factor = r21 ** p - 1.0
        found = settled & shrinking & np.isfinite(growth_factor)
        index = np.flatnonzero(both)
        good = index[found]
        convergence.flat[index[~shrinking]] = DIVERGENT
        convergence.flat[index[shrinking & ~found]] = NO_ORDER
        f1s, f2s = f1.flat[good], f2.flat[good]
        order.flat[good] = p[found]
        extrapolated.flat[good] = (r21 ** p[found] * f1s - f2s) / growth_factor[found]
        gci.flat[good] = SAFETY_FACTOR * relative_error.flat[good] / growth_factor[found]
        convergence.flat[good[f1s == 0.0]] = ZERO_FINE
    return order, extrapolated, relative_error, gci, convergence


def celik_gci(fine, medium, coarse, r21, r32):
    """The GridConvergence of one quantity (see celik_gci_arrays)."""
    values = celik_gci_arrays([fine], [medium], [coarse], r21, r32)
    order, extrapolated, relative_error, gci, convergence = (v[0] for v in values)
    return GridConvergence(float(order), float(extrapolated), float(relative_error), float(gci), convergence)


def absolute_gci(fine, medium, order, r21):
    """The index in the unit of the quantity, 1.25 |f1 - f2| / (r21^p - 1):
    GCI_fine21 |f1|, and defined also where f1 = 0."""
    if fine == medium:
        return 0.0
    return SAFETY_FACTOR * abs(fine - medium) / (r21 ** order - 1.0)


# ---------------------------------------------------------------------------
# The uncertainty of every level of a study, with the order checked against
# the formal order of the scheme.
#
# Three levels: Celik et al.'s apparent order and extrapolation, with Roache's
# rule: an order near the formal one (ORDER_BAND: from half of it to a little
# above it) keeps the factor of safety 1.25; an order outside the band falls
# back to the formal order with the factor 3.
#
# Four or more levels: the least-squares procedure of Eca and Hoekstra (2014,
# "A procedure for the estimation of the numerical uncertainty of CFD
# calculations based on grid refinement studies", J. Comput. Phys. 262,
# 104-130): f(h) = f0 + alpha h^p fitted to all levels (plain and weighted
# least squares, the one of the smaller standard deviation kept); an order
# in the band gives the error estimate eps(h) = |alpha h^p| with factor 1.25;
# an order above the band the smaller of it and the fit at the formal order,
# with factor 3; an order below the band the smaller of it and the fit of
# the formal and half the formal order (their first- plus second-order fit
# for formal order 2), with factor 3; no convergence (p <= 0 or no fit) the
# data range, U = 3 max|f_i - f_j|. The uncertainty of level i is
#   U_i = Fs eps(h_i) + sigma + |f_i - f_fit(h_i)|             if sigma < D,
#   U_i = 3 sigma / D (eps(h_i) + sigma + |f_i - f_fit(h_i)|)   otherwise,
# with sigma the standard deviation of the fit and D = (max f - min f) /
# (n - 1) the data range parameter.

LOW_ORDER_FACTOR = 0.5      # an order below this share of the formal one is "far below"
HIGH_ORDER_FACTOR = 1.1     # ... and above this multiple of it "above"
ROACHE_FACTOR = 3.0         # the factor of safety of an order outside the band, or a fall-back
LEAST_SQUARES_LEVELS = 4

LEAST_SQUARES = "least squares"
CELIK_ROACHE = "Celik, Roache's rule"
DATA_RANGE = "data range (no convergence)"


def order_in_band(order, formal):
    """Whether an observed order is near the formal one: from half of it to 1.1 times it."""
    return LOW_ORDER_FACTOR * formal <= order <= HIGH_ORDER_FACTOR * formal


class LevelUncertainty:
    """The outcome for one quantity over the levels of a study; a value that
    cannot be given is NaN.

      method           LEAST_SQUARES, CELIK_ROACHE or DATA_RANGE
      observed_order   the order the data show (NaN where none)
      order            the order the error estimate uses (the observed or the formal one)
      safety_factor    1.25 or 3
      extrapolated     the value at h = 0 of the fit used
      fit_deviation    the standard deviation of the fit (0 for three levels)
      convergence      the named behaviour (grid_convergence names, or DATA_RANGE)
      uncertainties    U_i of every level, in the quantity's unit (a 95 % band)
      note             why the factor or the order is what it is
    """

    def __init__(self, method, observed_order, order, safety_factor, extrapolated, fit_deviation, convergence,
                 uncertainties, note):
        self.method = method
        self.observed_order = observed_order
        self.order = order
        self.safety_factor = safety_factor
        self.extrapolated = extrapolated
        self.fit_deviation = fit_deviation
        self.convergence = convergence
        self.uncertainties = uncertainties
        self.note = note


def power_fit(spacings, values, order, weights=None):
    """(f0, alpha, residuals) of the least-squares fit f = f0 + alpha h^order."""
    h = np.asarray(spacings, dtype=np.float64)
    f = np.asarray(values, dtype=np.float64)
    w = np.ones_like(h) if weights is None else np.sqrt(np.asarray(weights, dtype=np.float64))
    design = np.column_stack((np.ones_like(h), h ** order))
    coefficients = np.linalg.lstsq(design * w[:, None], f * w, rcond=None)[0]
    return coefficients[0], coefficients[1], f - design @ coefficients


def two_term_fit(spacings, values, orders, weights=None):
    """(f0, (alpha1, alpha2), residuals) of f = f0 + alpha1 h^q1 + alpha2 h^q2."""
    h = np.asarray(spacings, dtype=np.float64)
    f = np.asarray(values, dtype=np.float64)
    w = np.ones_like(h) if weights is None else np.sqrt(np.asarray(weights, dtype=np.float64))
    design = np.column_stack([np.ones_like(h)] + [h ** q for q in orders])
    coefficients = np.linalg.lstsq(design * w[:, None], f * w, rcond=None)[0]
    return coefficients[0], coefficients[1:], f - design @ coefficients


def fit_deviation(residuals, unknowns, weights=None):
    """The standard deviation of a fit of `unknowns` coefficients (Eca and Hoekstra, eq. 12 and 15)."""
    n = len(residuals)
    if n <= unknowns:
        return 0.0
    if weights is None:
        return math.sqrt(float(np.sum(np.square(residuals))) / (n - unknowns))
    w = np.asarray(weights, dtype=np.float64)
    return math.sqrt(float(np.sum(w * np.square(residuals))) * n / ((n - unknowns) * float(np.sum(w))))


def least_squares_order(spacings, values, weights=None):
    """(p, f0, alpha, residuals) of the fit f = f0 + alpha h^p that minimises
    the (weighted) sum of squares over p in (0, 20]; p NaN where the data
    do not fall towards a limit as a positive power of h."""
    h = np.asarray(spacings, dtype=np.float64)
    w = np.ones_like(h) if weights is None else np.asarray(weights, dtype=np.float64)

    def squares(order):
        return float(np.sum(w * np.square(power_fit(h, values, order, weights)[2])))

    # A scan on a logarithmic grid of orders, then a golden-section search in the best bracket.
    candidates = np.logspace(-3, math.log10(20.0), 241)
    sums = [squares(p) for p in candidates]
    best = int(np.argmin(sums))
    low, high = candidates[max(best - 1, 0)], candidates[min(best + 1, len(candidates) - 1)]
    ratio = (math.sqrt(5.0) - 1.0) / 2.0
    a, b = low, high
    c, d = b - ratio * (b - a), a + ratio * (b - a)
    for _ in range(100):
        if squares(c) < squares(d):
            b = d
        else:
            a = c
        c, d = b - ratio * (b - a), a + ratio * (b - a)
        if b - a <= 1e-10 * b:
            break
    order = 0.5 * (a + b)
    f0, alpha, residuals = power_fit(h, values, order, weights)
    if best == 0 or best == len(candidates) - 1:
        # The best order lies at an end of the range: no power law fits.
        return math.nan, f0, alpha, residuals
    return order, f0, alpha, residuals


def data_range_uncertainty(values):
    """U = 3 max|f_i - f_j| of every level: what a study without convergence can say."""
    spread = float(np.max(values) - np.min(values))
    return LevelUncertainty(DATA_RANGE, math.nan, math.nan, ROACHE_FACTOR, math.nan, math.nan, DATA_RANGE,
                            [ROACHE_FACTOR * spread] * len(values),
                            "the values do not converge as a power of the spacing: three times their range")


def least_squares_uncertainty(spacings, values, formal_order):
    """The LevelUncertainty of four or more levels (Eca and Hoekstra 2014)."""
    h = np.asarray(spacings, dtype=np.float64)
    f = np.asarray(values, dtype=np.float64)
    n = len(f)
    if float(np.max(f) - np.min(f)) == 0.0:
        return LevelUncertainty(LEAST_SQUARES, math.nan, math.nan, 1.25, float(f[0]), 0.0, UNCHANGED, [0.0] * n,
                                "the same value at every level")
    # Plain and weighted fits (weights 1/h normalised, finer levels weigh more); the smaller deviation wins.
    weights = (1.0 / h) / np.sum(1.0 / h)
    fits = []
    for w in (None, weights):
        order, f0, alpha, residuals = least_squares_order(h, f, w)
        fits.append((fit_deviation(residuals, 3, w), order, f0, alpha, residuals, w))
    fits = [fit for fit in fits if math.isfinite(fit[1])] or fits
    sigma, order, f0, alpha, residuals, w = min(fits, key=lambda fit: fit[0])
    if not math.isfinite(order) or order <= 0.0:
        return data_range_uncertainty(f)
    eps = np.abs(alpha * h ** order)
    if order_in_band(order, formal_order):
        factor, note = 1.25, "observed order %.3g near the formal %g" % (order, formal_order)
        fitted = f - residuals
    else:
        if order > formal_order:
            g0, beta, other = power_fit(h, f, formal_order, w)
            alternative = np.abs(beta * h ** formal_order)
            what = "above"
        else:
            g0, betas, other = two_term_fit(h, f, (formal_order / 2.0, formal_order), w)
            alternative = np.abs(betas[0] * h ** (formal_order / 2.0) + betas[1] * h ** formal_order)
            what = "below"
        factor = ROACHE_FACTOR
        note = ("observed order %.3g %s the formal %g: the smaller of its error and that of the fit at the formal "
                "order, factor 3" % (order, what, formal_order))
        use_alternative = alternative < eps
        eps = np.where(use_alternative, alternative, eps)
        fitted = np.where(use_alternative, f - other, f - residuals)
        if use_alternative[0]:
            f0 = g0
    spread = float(np.max(f) - np.min(f)) / (n - 1)
    distance = np.abs(f - fitted)
    if sigma < spread:
        uncertainties = factor * eps + sigma + distance
    else:
        uncertainties = 3.0 * sigma / spread * (eps + sigma + distance)
    convergence = MONOTONE if np.all(np.diff(f[np.argsort(h)]) * np.sign(alpha) >= 0.0) else OSCILLATORY
    return LevelUncertainty(LEAST_SQUARES, order, order if factor == 1.25 else formal_order, factor, float(f0),
                            sigma, convergence, [float(u) for u in uncertainties], note)


def celik_roache_uncertainty(spacings, values, formal_order):
    """The LevelUncertainty of three levels: Celik et al.'s order and
    extrapolation, Roache's fall-back to the formal order with factor 3
    outside the band; U_i = Fs |f_i - f_ext| (at the finest level Celik's
    GCI_fine in the quantity's unit)."""
    order_of = np.argsort(spacings)
    h = np.asarray(spacings, dtype=np.float64)[order_of]
    f = np.asarray(values, dtype=np.float64)[order_of]
    r21, r32 = h[1] / h[0], h[2] / h[1]
    result = celik_gci(f[0], f[1], f[2], r21, r32)
    back = np.empty(3, dtype=int)
    back[order_of] = np.arange(3)
    if result.convergence in (UNCHANGED, FINE_EQUALS_MEDIUM):
        spread = np.abs(f - f[0])
        return LevelUncertainty(CELIK_ROACHE, math.nan, math.nan, 1.25, float(f[0]), 0.0, result.convergence,
                                [float(1.25 * spread[i]) for i in back], "the finest two values are equal")
    if result.convergence in (DIVERGENT, NO_ORDER):
        return LevelUncertainty(CELIK_ROACHE, math.nan, math.nan, math.nan, math.nan, 0.0, result.convergence,
                                [math.nan] * 3, "no order: no index")
    observed = result.order
    if order_in_band(observed, formal_order):
        order, factor = observed, 1.25
        note = "observed order %.3g near the formal %g" % (observed, formal_order)
    else:
        order, factor = float(formal_order), ROACHE_FACTOR
        note = ("observed order %.3g %s the formal %g: the formal order with factor 3 (Roache)"
                % (observed, "above" if observed > formal_order else "below half of", formal_order))
    extrapolated = f[0] + (f[0] - f[1]) / (r21 ** order - 1.0)
    uncertainties = factor * np.abs(f - extrapolated)
    return LevelUncertainty(CELIK_ROACHE, observed, order, factor, float(extrapolated), 0.0, result.convergence,
                            [float(uncertainties[i]) for i in back], note)


def level_uncertainties(spacings, values, formal_order):
    """The LevelUncertainty of a study's levels (spacings h > 0, distinct):
    least squares from four levels on, Celik with Roache's rule for three."""
    if len(values) < 3:
        raise ValueError("an uncertainty needs at least three levels, not %d" % len(values))
    if len(values) >= LEAST_SQUARES_LEVELS:
        return least_squares_uncertainty(spacings, values, formal_order)
    return celik_roache_uncertainty(spacings, values, formal_order)
