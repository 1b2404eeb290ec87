"""Sensitivity indices of a study's figures, with their intervals.

Sobol indices from a Saltelli design (blocks A_j, B_j, AB_1j .. AB_Gj):

  V      = variance of f over the rows of A and B together
  S_g    = (1/n) sum_j f(B_j) (f(AB_gj) - f(A_j)) / V            (Saltelli et al. 2010)
  ST_g   = (1/2n) sum_j (f(A_j) - f(AB_gj))^2 / V                 (Jansen 1999)

A block holding a failed member (NaN) is dropped from every index. A figure
that does not vary (V = 0) has every index 0.

Morris elementary effects from trajectories: EE = (f(after) - f(before)) /
(u(after) - u(before)) for the factor a step moves, in unit-cube
coordinates; mu* = mean |EE|, sigma = standard deviation of EE. An effect
next to a failed member is dropped.

Intervals of Sobol indices (95 %) come from a delete-a-batch jackknife: the
design points, in design order, fall into 16 runs of consecutive points (a
run of 2^k points of a scrambled Sobol sequence is itself a scrambled net),
the indices are estimated again without each run in turn, and the spread of
these estimates, with Student's t of 15 degrees of freedom, gives the
interval about the estimate from all points. A bootstrap over points would
treat them as independent: a Sobol sequence's points are spread more evenly
than that, its estimates err much less, and the bootstrap's intervals at a
thousand points and more are 3 to 15 times wider than the error. The runs are
independent only for random points; for a Sobol sequence they err against
each other, so the jackknife is still on the wide side (its half-width about twice the
95th percentile of the error on Ishigami and the G function at a thousand
points and more, holding the exact index 97 % of the time). Below 64 points
no interval holds its 95 % (the ratios of means are skewed).

A design of R independent scramblings (R >= 2) needs none of that: its
batches are the replicates, whose estimates err independently, and the
jackknife over them holds its 95 % (0.90 to 0.99 of the exact indices over
20 seeds on Ishigami and x1 x2 from 256 to 4,096 points, 8 replicates).

Intervals of Morris mu* are bootstrap percentile intervals (95 %) over the
trajectories, which are drawn independently, with a fixed seed so that they
are reproducible.
"""

import numpy as np
from scipy import stats

BOOTSTRAP_SAMPLES = 1000
CONFIDENCE = 0.95
SOBOL_BATCHES = 16


def _percentiles(replicates):
    tail = 50.0 * (1.0 - CONFIDENCE)
    return np.percentile(replicates, tail, axis=0), np.percentile(replicates, 100.0 - tail, axis=0)


def bootstrap_weights(count, seed, resamples=BOOTSTRAP_SAMPLES):
    """resamples x count: how often each of count items is drawn in each resample."""
    draws = np.random.default_rng(seed).integers(0, count, size=(resamples, count))
    offsets = count * np.arange(resamples)[:, None]
    return np.bincount((draws + offsets).ravel(), minlength=resamples * count).reshape(resamples, count).astype(float)


def design_batches(count, batches=SOBOL_BATCHES):
    """The batch of each of `count` design points: `batches` runs of
    consecutive points (fewer where there are under two points a batch)."""
    batches = max(2, min(batches, count // 2))
    return np.arange(count) * batches // count


def sobol_indices(blocks, batches=SOBOL_BATCHES, confidence=CONFIDENCE, replicates=1):
    """First-order and total indices of each factor from outputs `blocks`
    (points x (G + 2): f(A), f(B), f(AB_1) .. f(AB_G), in design order).
    A design of `replicates` > 1 independent scramblings (point j from
    replicate j mod R) takes its jackknife batches from the replicates.
    Returns a dict of arrays first, first_low, first_high, total, total_low,
    total_high, and used (blocks without a failure) and dropped."""
    blocks = np.asarray(blocks, dtype=float)
    whole = np.all(np.isfinite(blocks), axis=1)
    batch = (np.arange(len(blocks)) % replicates if replicates > 1 else design_batches(len(blocks), batches))[whole]
    used = blocks[whole]
    factor_count = blocks.shape[1] - 2
    result = {"used": int(whole.sum()), "dropped": int((~whole).sum())}
    nothing = np.full(factor_count, np.nan)
    if len(used) < 2:
        result.update({key: nothing for key in ("first", "first_low", "first_high", "total", "total_low",
                                                "total_high")})
        return result

    # Each estimate is a ratio of means over blocks. Centred on the mean of A
    # and B: the variance as a difference of means then loses no digits.
    used = used - np.mean(used[:, :2])
    fa, fb, fab = used[:, 0], used[:, 1], used[:, 2:]
    terms = np.column_stack([fa + fb, fa * fa + fb * fb, fb[:, None] * (fab - fa[:, None]),
                             0.5 * (fa[:, None] - fab) ** 2])

    def estimate(sums, counts):
        means = sums / counts[:, None]
        variance = means[:, 1] / 2.0 - (means[:, 0] / 2.0) ** 2
        variance = np.where(variance > 0.0, variance, np.inf)   # a figure that does not vary: indices 0
        return (means[:, 2:2 + factor_count] / variance[:, None],
                means[:, 2 + factor_count:] / variance[:, None])

    held = np.unique(batch)                                   # batches with at least one whole block
    batch_sums = np.array([terms[batch == b].sum(axis=0) for b in held])
    batch_counts = np.array([np.count_nonzero(batch == b) for b in held], dtype=float)
    first, total = (values[0] for values in estimate(batch_sums.sum(axis=0)[None], np.array([len(used)], float)))
    result["first"], result["total"] = first, total
    if len(held) < 2:
        result.update({key: nothing for key in ("first_low", "first_high", "total_low", "total_high")})
        return result
    # Delete-a-batch jackknife: the estimate without each batch in turn.
    first_without, total_without = estimate(batch_sums.sum(axis=0) - batch_sums, len(used) - batch_counts)
    quantile = stats.t.ppf(0.5 + confidence / 2.0, len(held) - 1)
    for key, estimate_of_all, without in (("first", first, first_without), ("total", total, total_without)):
        spread = np.sqrt((len(held) - 1.0) / len(held) * np.sum((without - without.mean(axis=0)) ** 2, axis=0))
        result[key + "_low"], result[key + "_high"] = estimate_of_all - quantile * spread, estimate_of_all + quantile * spread
    return result


# An estimate this far outside [0, 1] is no share of a variance: sampling noise.
UNIT_SLACK = 0.01


def below_zero(values):
    return np.asarray(values) < -UNIT_SLACK


def above_one(values):
    return np.asarray(values) > 1.0 + UNIT_SLACK


def elementary_effects(cube, outputs, factors, block):
    """Per factor, the array of its elementary effects over the trajectories
    (cube: rows x inputs in design order, outputs: one value per row)."""
    points = cube.reshape(-1, block, cube.shape[1])
    values = np.asarray(outputs, dtype=float).reshape(-1, block)
    steps = points[:, 1:] - points[:, :-1]                 # trajectories x steps x inputs
    moved = np.argmax(steps != 0, axis=2)                  # the first input each step moves
    step = np.take_along_axis(steps, moved[:, :, None], axis=2)[:, :, 0]
    with np.errstate(invalid="ignore", divide="ignore"):
        effect = (values[:, 1:] - values[:, :-1]) / step
    owner = np.full(cube.shape[1], -1)
    for g, factor in enumerate(factors):
        owner[factor] = g
    factor_of_step = np.where(step != 0, owner[moved], -1)
    effects = [effect[(factor_of_step == g) & np.isfinite(effect)] for g in range(len(factors))]
    return effects


def morris_measures(effects, seed=0, resamples=BOOTSTRAP_SAMPLES):
    """mu*, its bootstrap interval, sigma and mu of each factor's elementary effects."""
    rows = []
    for g, e in enumerate(effects):
        if len(e) == 0:
            rows.append({"mu_star": np.nan, "mu_star_low": np.nan, "mu_star_high": np.nan, "sigma": np.nan,
                         "mu": np.nan, "count": 0})
            continue
        boot = bootstrap_weights(len(e), [seed, g], resamples) @ np.abs(e) / len(e)
        low, high = _percentiles(boot)
        mu_star = float(np.abs(e).mean())
        # Equal effects give resample means that differ from mu* only by
        # rounding: the interval still holds its own estimate.
        low, high = min(float(low), mu_star), max(float(high), mu_star)
        rows.append({"mu_star": mu_star, "mu_star_low": low, "mu_star_high": high,
                     "sigma": float(np.std(e, ddof=1)) if len(e) > 1 else np.nan, "mu": float(e.mean()),
                     "count": len(e)})
    return rows


# ---------------------------------------------------------------------------
# Functions of the unit cube whose indices are known, for the self-test.

def ishigami(u, a=7.0, b=0.1):
    x = -np.pi + 2.0 * np.pi * u
    return np.sin(x[:, 0]) + a * np.sin(x[:, 1]) ** 2 + b * x[:, 2] ** 4 * np.sin(x[:, 0])


def ishigami_exact(a=7.0, b=0.1):
    v1 = 0.5 * (1.0 + b * np.pi ** 4 / 5.0) ** 2
    v2 = a ** 2 / 8.0
    v13 = 8.0 * b ** 2 * np.pi ** 8 / 225.0
    variance = v1 + v2 + v13
    return np.array([v1, v2, 0.0]) / variance, np.array([v1 + v13, v2, v13]) / variance


G_COEFFICIENTS = (0.0, 1.0, 4.5, 9.0, 99.0, 99.0, 99.0, 99.0)


def sobol_g(u, a=G_COEFFICIENTS):
    a = np.asarray(a)
    return np.prod((np.abs(4.0 * u - 2.0) + a) / (1.0 + a), axis=1)


def sobol_g_exact(a=G_COEFFICIENTS):
    partial = 1.0 / (3.0 * (1.0 + np.asarray(a)) ** 2)
    variance = np.prod(1.0 + partial) - 1.0
    total = np.array([partial[i] * np.prod(np.delete(1.0 + partial, i)) for i in range(len(partial))])
    return partial / variance, total / variance


LINEAR_COEFFICIENTS = (1.0, -2.0, 4.0, 0.0)


def linear(u, a=LINEAR_COEFFICIENTS):
    return u @ np.asarray(a)


def linear_exact(a=LINEAR_COEFFICIENTS):
    share = np.asarray(a) ** 2 / np.sum(np.asarray(a) ** 2)
    return share, share


def product(u):
    """x1 x2 on the unit square: a pure interaction beside two main effects."""
    return u[:, 0] * u[:, 1]


def product_exact():
    # Var(x1 x2) = 1/9 - 1/16 = 7/144; each main effect E[x1 x2 | x1] = x1 / 2 has variance 3/144.
    return np.array([3.0, 3.0]) / 7.0, np.array([4.0, 4.0]) / 7.0


G_SIX = G_COEFFICIENTS[:6]


def sobol_g6(u):
    return sobol_g(u, G_SIX)


def constant(u):
    return np.full(len(u), 3.0)


def constant_exact(inputs=3):
    return np.zeros(inputs), np.zeros(inputs)


# name, function, exact (first, total), inputs, exact Morris mu* (None where not closed-form)
ANALYTIC = (
    ("ishigami", ishigami, ishigami_exact(), 3, None),
    ("sobol_g", sobol_g, sobol_g_exact(), len(G_COEFFICIENTS), None),
    ("linear", linear, linear_exact(), len(LINEAR_COEFFICIENTS), np.abs(LINEAR_COEFFICIENTS)),
    ("constant", constant, constant_exact(), 3, np.zeros(3)),
)
