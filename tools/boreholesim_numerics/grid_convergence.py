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
