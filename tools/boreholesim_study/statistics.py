"""Distribution-free statistics of one figure over a sample of members.

  quantile_interval   the sample quantile and an interval of order statistics
                      X_(l) <= q_p <= X_(u) holding with probability >= 95 %
                      (the count of values below q_p is binomial(n, p))
  wilks_bounds        one-sided 95/95 tolerance bounds: the order statistic that
                      lies above the 95 % quantile (below the 5 % one) with
                      probability >= 95 %; none below 59 values
  exceedance          the fraction of values above a limit with its
                      Clopper-Pearson (exact binomial) 95 % interval
  dkw_halfwidth       the half-width of the Dvoretzky-Kiefer-Wolfowitz 95 % band
                      around the empirical CDF: sqrt(ln(2 / 0.05) / 2n)
  rank_correlations   Spearman's rank correlation and the partial rank correlation
                      (ranks of output and input, each with the other inputs'
                      ranks regressed out) of the output with each input
"""

import math

import numpy as np
from scipy import stats

CONFIDENCE = 0.95


def quantile_interval(values, p, confidence=CONFIDENCE):
    """(estimate, low, high) of the p-quantile; low/high None where the sample is too small."""
    x = np.sort(np.asarray(values, dtype=float))
    n = len(x)
    estimate = float(np.quantile(x, p))
    tail = (1.0 - confidence) / 2.0
    # Ranks l and u (1-based) with P(l <= B) >= 1 - tail and P(B < u) >= 1 - tail, B ~ binomial(n, p).
    low_rank = int(stats.binom.ppf(tail, n, p))            # P(B <= low_rank - 1) <= tail
    while low_rank >= 1 and stats.binom.cdf(low_rank - 1, n, p) > tail:
        low_rank -= 1
    high_rank = int(stats.binom.ppf(1.0 - tail, n, p)) + 1
    low = float(x[low_rank - 1]) if low_rank >= 1 else None
    high = float(x[high_rank - 1]) if high_rank <= n else None
    return estimate, low, high


def wilks_bounds(values, coverage=0.95, confidence=CONFIDENCE):
    """(upper, lower) one-sided coverage/confidence bounds, None each where n is too small."""
    x = np.sort(np.asarray(values, dtype=float))
    n = len(x)
    # Upper: X_(m) >= q_coverage when at most m - 1 values lie below it.
    ranks = np.arange(1, n + 1)
    upper_ok = stats.binom.cdf(ranks - 1, n, coverage) >= confidence
    upper = float(x[ranks[upper_ok][0] - 1]) if upper_ok.any() else None
    # Lower: X_(k) <= q_(1 - coverage) when at least k values lie below it.
    lower_ok = stats.binom.sf(ranks - 1, n, 1.0 - coverage) >= confidence
    lower = float(x[ranks[lower_ok][-1] - 1]) if lower_ok.any() else None
    return upper, lower


def exceedance(values, limit, confidence=CONFIDENCE):
    """(probability, low, high) that a value exceeds the limit, Clopper-Pearson interval."""
    x = np.asarray(values, dtype=float)
    n, k = len(x), int(np.sum(x > limit))
    tail = (1.0 - confidence) / 2.0
    low = 0.0 if k == 0 else float(stats.beta.ppf(tail, k, n - k + 1))
    high = 1.0 if k == n else float(stats.beta.ppf(1.0 - tail, k + 1, n - k))
    return k / n, low, high


def dkw_halfwidth(n, confidence=CONFIDENCE):
    return math.sqrt(math.log(2.0 / (1.0 - confidence)) / (2.0 * n))


def _ranks(matrix):
    return np.apply_along_axis(stats.rankdata, 0, np.asarray(matrix, dtype=float))


def spearman(a, b):
    """Spearman's rank correlation of two columns (NaN where one does not vary)."""
    if np.ptp(a) == 0 or np.ptp(b) == 0:
        return math.nan
    return float(np.corrcoef(stats.rankdata(a), stats.rankdata(b))[0, 1])


def rank_correlations(inputs, output):
    """(Spearman, partial rank correlation) of the output with each input column."""
    x, y = _ranks(inputs), stats.rankdata(output)
    n, k = x.shape
    spearman, partial = np.full(k, np.nan), np.full(k, np.nan)
    if n < 3 or np.ptp(y) == 0:
        return spearman, partial
    for i in range(k):
        if np.ptp(x[:, i]) == 0:
            continue
        spearman[i] = np.corrcoef(x[:, i], y)[0, 1]
        others = np.column_stack([np.ones(n), np.delete(x, i, axis=1)])
        if n <= others.shape[1] + 1:
            continue
        residual_x = x[:, i] - others @ np.linalg.lstsq(others, x[:, i], rcond=None)[0]
        residual_y = y - others @ np.linalg.lstsq(others, y, rcond=None)[0]
        if np.std(residual_x) > 0 and np.std(residual_y) > 0:
            partial[i] = np.corrcoef(residual_x, residual_y)[0, 1]
    return spearman, partial
