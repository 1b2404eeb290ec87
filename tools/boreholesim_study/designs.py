"""Designs of a study in the unit cube, with rank correlations and extension.

A design is a table of points in the unit cube, one column per input, one row
per member, in design order. A factor is a group of inputs that a Sobol or
Morris design moves together (an input outside every declared group is a
factor of its own); correlated inputs must share a group, so that each
factor's inputs stay independent of the others'.

  lhs        Latin hypercube of n points; extendable to a multiple k n (nested: each
             of the n strata of an input splits into k, the old point keeps
             the one it lies in, the new points fill the others, so that the
             whole is a Latin hypercube of k n points)
  sobol      the first n points of a scrambled Sobol sequence (extendable: the
             sequence goes on; powers of two keep its balance)
  saltelli   base matrices A and B (the two halves of one scrambled Sobol sequence
             of twice the inputs), and for each factor g the matrix AB_g, A
             with g's columns taken from B. Point j of the base sample is the
             block of rows A_j, B_j, AB_1j, ..., AB_Gj (G + 2 members).
             With R independent replicates, A and B come from R Sobol
             sequences scrambled independently, point j from replicate j mod R:
             each replicate's estimate errs independently of the others'.
  morris     n trajectories of G + 1 points on the grid of p = `levels` levels
             i / (p - 1), i = 0 .. p - 1, each step moving one factor by
             p / (2 (p - 1)) up or down (Morris 1991). Trajectory t draws from
             a generator seeded by (seed, t).

Rank correlations (Spearman) are imposed by Iman and Conover's rearrangement:
van der Waerden scores are given the Pearson correlation 2 sin(pi rho / 6)
(the normal-score equivalent of rank correlation rho) through Cholesky
factors, and each column of the design is reordered to the ranks of its
scores. Only the pairing of values changes, never a column's values, so every
marginal keeps its stratification. Each planned or extended batch of points
(for saltelli, A and B separately) is rearranged on its own, with a generator
seeded by (seed, batch start), so extending a design leaves every existing row
as it was. Morris trajectories carry no correlation (a rearrangement would
break their one-factor steps).
"""

import warnings

import numpy as np
from scipy import stats
from scipy.stats import qmc

METHODS = ("lhs", "sobol", "saltelli", "morris")


class DesignError(ValueError):
    """A design that cannot be made as asked."""


def block_size(method, factor_count):
    """Members per design point: a Saltelli block, a Morris trajectory or one point."""
    return {"saltelli": factor_count + 2, "morris": factor_count + 1}.get(method, 1)


def _sobol_rows(dimension, start, stop, seed):
    """Rows start..stop-1 of the scrambled Sobol sequence of the seed."""
    engine = qmc.Sobol(dimension, scramble=True, seed=seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)   # balance needs a power of two; the plan says so
        return engine.random(stop)[start:stop]


def iman_conover(batch, columns, spearman, rng):
    """`batch` (rows x inputs) with the values of each column of `columns`
    reordered so that their rank correlations approach the matrix `spearman`."""
    rows = batch.shape[0]
    if rows < len(columns) + 2:
        return batch
    target = 2.0 * np.sin(np.pi * np.asarray(spearman) / 6.0)
    try:
        wanted = np.linalg.cholesky(target)
    except np.linalg.LinAlgError:
        raise DesignError("the rank correlations of %s do not form a valid correlation matrix"
                          % ", ".join(map(str, columns))) from None
    scores = stats.norm.ppf(np.arange(1, rows + 1) / (rows + 1.0))
    shuffled = np.column_stack([rng.permutation(scores) for _ in columns])
    present = np.linalg.cholesky(np.corrcoef(shuffled, rowvar=False))
    correlated = shuffled @ np.linalg.inv(present).T @ wanted.T
    out = batch.copy()
    for k, column in enumerate(columns):
        ranks = np.argsort(np.argsort(correlated[:, k], kind="stable"), kind="stable")
        out[:, column] = np.sort(batch[:, column])[ranks]
    return out


def correlate(batch, correlation_blocks, key):
    """The batch with each block's rank correlations imposed (blocks: list of
    (column indices, Spearman matrix)); `key` seeds the rearrangement."""
    rng = np.random.default_rng(key)
    for columns, spearman in correlation_blocks:
        batch = iman_conover(batch, columns, spearman, rng)
    return batch


def morris_trajectory(factors, inputs, levels, seed, t):
    """The G + 1 points of trajectory t: each factor moved once, in a random
    order, by p / 2 levels up or down (all of its inputs together)."""
    rng = np.random.default_rng([seed, 2, t])
    half = levels // 2
    start = rng.integers(0, levels - half, size=inputs)          # lower level of each input's step
    direction = rng.choice((-1, 1), size=len(factors))
    level = start.copy()
    for g, factor in enumerate(factors):
        if direction[g] < 0:
            level[factor] += half
    points = [level.copy()]
    for g in rng.permutation(len(factors)):
        level[factors[g]] += direction[g] * half
        points.append(level.copy())
    return np.array(points) / (levels - 1.0)


def nested_latin_hypercube(existing, stop, rng):
    """The stop - n points that grow a Latin hypercube of n points (`existing`)
    to one of `stop` = k n points: in each input the new points take, in a
    random order, the strata of width 1 / stop that the old points leave
    empty (each old stratum of width 1 / n splits into k, one of them held)."""
    count, inputs = existing.shape
    if stop % count:
        raise DesignError("a Latin hypercube of %d points grows to a multiple of %d (nested strata), not to %d"
                          % (count, count, stop))
    new = np.empty((stop - count, inputs))
    for j in range(inputs):
        held = np.minimum((existing[:, j] * stop).astype(int), stop - 1)
        empty = np.setdiff1d(np.arange(stop), held)
        if len(empty) != stop - count:
            raise DesignError("the existing points are not a Latin hypercube in input %d" % (j + 1))
        new[:, j] = (rng.permutation(empty) + rng.random(len(empty))) / stop
    return new


def _replicated_sobol_rows(dimension, start, stop, seed, replicates):
    """Rows start..stop-1 of `replicates` independently scrambled Sobol
    sequences dealt in turn: row j is row j // R of replicate j % R."""
    if start % replicates or stop % replicates:
        raise DesignError("a design of %d independent replicates grows by multiples of %d points, not to %d"
                          % (replicates, replicates, stop))
    rows = np.empty((stop - start, dimension))
    for r in range(replicates):
        rows[r::replicates] = _sobol_rows(dimension, start // replicates, stop // replicates,
                                          np.random.default_rng([seed, 5, r]))
    return rows


def design_rows(method, factors, inputs, start, stop, seed, correlation_blocks=(), levels=4, existing=None,
                replicates=1):
    """The unit-cube rows of design points start..stop-1 (blocks of
    block_size(method, len(factors)) rows per point). A Latin hypercube grows
    from its `existing` rows 0..start-1. A Saltelli design of `replicates` > 1
    takes its points from that many independent scramblings, dealt in turn."""
    if method == "lhs":
        if start == 0:
            batch = qmc.LatinHypercube(inputs, seed=seed).random(stop)
        elif existing is None or len(existing) != start:
            raise DesignError("a Latin hypercube grows from its existing %d points" % start)
        else:
            batch = nested_latin_hypercube(np.asarray(existing, dtype=float), stop, np.random.default_rng(
                [seed, 4, start]))
        return correlate(batch, correlation_blocks, [seed, 1, start])
    if method == "sobol":
        return correlate(_sobol_rows(inputs, start, stop, seed), correlation_blocks, [seed, 1, start])
    if method == "saltelli" and replicates > 1:
        both = _replicated_sobol_rows(2 * inputs, start, stop, seed, replicates)
        a, b = both[:, :inputs].copy(), both[:, inputs:].copy()
        for r in range(replicates):
            a[r::replicates] = correlate(a[r::replicates], correlation_blocks, [seed, 1, start, r])
            b[r::replicates] = correlate(b[r::replicates], correlation_blocks, [seed, 3, start, r])
    elif method == "saltelli":
        both = _sobol_rows(2 * inputs, start, stop, seed)
        a = correlate(both[:, :inputs], correlation_blocks, [seed, 1, start])
        b = correlate(both[:, inputs:], correlation_blocks, [seed, 3, start])
    if method == "saltelli":
        blocks = np.empty((stop - start, len(factors) + 2, inputs))
        blocks[:, 0], blocks[:, 1] = a, b
        for g, factor in enumerate(factors):
            blocks[:, 2 + g] = a
            blocks[:, 2 + g, factor] = b[:, factor]
        return blocks.reshape(-1, inputs)
    if method == "morris":
        if levels < 2 or levels % 2:
            raise DesignError("morris levels must be an even number of at least 2, not %r" % levels)
        return np.concatenate([morris_trajectory(factors, inputs, levels, seed, t) for t in range(start, stop)])
    raise DesignError("method must be one of %s, not %r" % (", ".join(METHODS), method))
