"""Surrogates of a study's figures over the unit cube of its inputs, from
OpenTURNS: sparse polynomial chaos or kriging, their accuracy on members
they were not fitted to, and the Sobol indices and exceedance probabilities
they give.

  polynomial chaos  Legendre polynomials in the inputs' unit-cube
                    coordinates (Nataf-transformed where a group's inputs
                    carry rank correlations): the candidates of total degree
                    p, or of a hyperbolic (q-norm) truncation where those are
                    too many, terms chosen by least-angle regression with the
                    corrected leave-one-out error; p chosen as the degree
                    whose selected terms have the best leave-one-out Q2.
  kriging           a constant trend and a Matern 5/2 covariance whose scales
                    are fitted by maximum likelihood.

Accuracy: Q2 = 1 - sum (y - y_cv)^2 / sum (y - mean y)^2, where y_cv is each
member's value predicted without it: for the chaos by the exact
leave-one-out formula of least squares on its selected terms, for kriging
by repeated K-fold cross-validation (scales kept). The fit's own error on
the members it was fitted to is never reported: it flatters.

Sobol indices: from the chaos's coefficients (OpenTURNS' shares of the
variance in the terms of a factor's inputs only, first; in any term touching
them, total), from kriging by the Saltelli and Jansen estimators on a large
scrambled Sobol design evaluated on its predictor. Their 95 % intervals are
a grouped jackknife over refits without each tenth of the members (the
chaos's coefficients on its selected terms, kriging's predictor with its
fitted scales), kriging's widened by its estimator's own error.

    model = fit("pce", cube, values, factors, correlation_blocks, seed)
    model.q2, model.q2_method, model.terms, model.first, model.first_low, ...
    exceedance(model, limit, seed) -> (probability or None, how)
"""

import functools

import numpy as np
import openturns as ot
from scipy import stats

from . import designs, indices

METHODS = ("pce", "kriging")
FOLDS = 5
# Groups of members left out in turn for the chaos's index intervals.
JACKKNIFE_GROUPS = 10
MAX_DEGREE = 20
# q of the hyperbolic truncations tried, largest first, once the total-degree
# basis of a degree holds more than MAX_CANDIDATE_TERMS candidates.
Q_NORMS = (0.75, 0.5, 0.4)
# The largest total-degree basis, in multiples of MAX_CANDIDATE_TERMS, at
# which each q's truncation is counted (beyond, it would hold too many).
HYPERBOLIC_REACH = {0.75: 20, 0.5: 200, 0.4: 2000}
# Degrees tried beyond the best one before the search stops.
DEGREE_PATIENCE = 2
# Candidate terms beyond which a degree is not tried (least-angle regression
# grows with their number times the members').
MAX_CANDIDATE_TERMS = 1000
# Repetitions of the K-fold cross-validation of kriging.
KRIGING_FOLD_REPETITIONS = 3
# Points of the Saltelli design on a kriging predictor, and of Monte Carlo on any surrogate.
KRIGING_SOBOL_POINTS = 4096
EXCEEDANCE_POINTS = 100000
# Monte Carlo counts below which subset sampling estimates the probability.
RARE_COUNT = 50
# Subset sampling: blocks of points per conditional step, and points per block.
SUBSET_BLOCKS = 10
SUBSET_BLOCK_SIZE = 1000
CONFIDENCE = 0.95
# The smallest design the surrogates fit: a few members per input beyond the
# constant, and enough for K folds.
MIN_MEMBERS_PER_INPUT = 3

ot.Log.Show(ot.Log.NONE)


class SurrogateError(ValueError):
    """A surrogate that cannot be fitted to these members."""


def _sample(array):
    return ot.Sample(np.ascontiguousarray(array, dtype=float))


def _column(sample):
    return np.array(sample, dtype=float)[:, 0]


def input_distribution(inputs, correlation_blocks):
    """(distribution, column order): independent uniform marginals on the unit
    interval, each correlated block joined by the normal copula of its
    Spearman matrix. OpenTURNS composes copulas of consecutive columns: the
    order puts each block's columns together."""
    order, copulas = [], []
    for columns, spearman in correlation_blocks:
        order += list(columns)
        pearson = ot.NormalCopula.GetCorrelationFromSpearmanCorrelation(
            ot.CorrelationMatrix(len(columns), [float(v) for v in np.asarray(spearman).ravel()]))
        copulas.append(ot.NormalCopula(pearson))
    for column in range(inputs):
        if column not in order:
            order.append(column)
            copulas.append(ot.IndependentCopula(1))
    marginals = [ot.Uniform(0.0, 1.0)] * inputs
    copula = ot.ComposedCopula(copulas) if correlation_blocks else ot.IndependentCopula(inputs)
    return ot.ComposedDistribution(marginals, copula), order


def q2(values, predicted):
    values = np.asarray(values, dtype=float)
    spread = np.sum((values - values.mean()) ** 2)
    return float(1.0 - np.sum((values - predicted) ** 2) / spread) if spread > 0 else float("nan")


def folds(count, seed, k, repetition=0):
    """Fold number of each member: a seeded shuffle dealt round the folds."""
    fold = np.empty(count, dtype=int)
    fold[np.random.default_rng([seed, 7, repetition]).permutation(count)] = np.arange(count) % k
    return fold


# ---------------------------------------------------------------------------
# Polynomial chaos

@functools.lru_cache(maxsize=None)
def _truncation(inputs, degree):
    """(q, candidate terms) of a degree: the total-degree basis (q = 1) while
    it holds at most MAX_CANDIDATE_TERMS candidates, else the hyperbolic
    (q-norm) truncation of the largest q of Q_NORMS that does (fewer high
    interactions, so that many inputs reach high degrees); None when none
    does. A q is counted only where the total-degree basis is at most
    HYPERBOLIC_REACH[q] times the limit: counting a hyperbolic basis costs
    time in proportion to its terms."""
    total = ot.LinearEnumerateFunction(inputs).getStrataCumulatedCardinal(degree)
    if total <= MAX_CANDIDATE_TERMS:
        return 1.0, total
    for q in Q_NORMS:
        if total > HYPERBOLIC_REACH[q] * MAX_CANDIDATE_TERMS:
            continue
        enumerate_function = ot.HyperbolicAnisotropicEnumerateFunction(inputs, q)
        candidates = enumerate_function.getStrataCumulatedCardinal(
            enumerate_function.getMaximumDegreeStrataIndex(degree))
        if candidates <= MAX_CANDIDATE_TERMS:
            return q, candidates
    return None


def _enumeration(inputs, q):
    return ot.LinearEnumerateFunction(inputs) if q == 1.0 else ot.HyperbolicAnisotropicEnumerateFunction(inputs, q)


def _chaos(x, y, distribution, degree):
    """Least-angle regression (corrected leave-one-out) over the candidate terms of a degree."""
    inputs = x.shape[1]
    q, candidates = _truncation(inputs, degree)
    basis = ot.OrthogonalProductPolynomialFactory([ot.LegendreFactory()] * inputs, _enumeration(inputs, q))
    selection = ot.LeastSquaresMetaModelSelectionFactory(ot.LARS(), ot.CorrectedLeaveOneOut())
    algorithm = ot.FunctionalChaosAlgorithm(_sample(x), _sample(y[:, None]), distribution,
                                            ot.FixedStrategy(basis, candidates), ot.LeastSquaresStrategy(selection))
    algorithm.run()
    return algorithm.getResult()


def _terms_matrix(result, x):
    """Each selected term of the chaos evaluated at the members (members x terms)."""
    standard = result.getTransformation()(_sample(x))
    return np.column_stack([_column(term(standard)) for term in result.getReducedBasis()])


def leave_one_out_prediction(matrix, y):
    """Each member's value predicted by least squares on the terms `matrix`
    fitted without it: y_i - r_i / (1 - h_ii), r the residual of the fit to
    all members and h_ii the leverage (the diagonal of the hat matrix, from
    a QR factorisation). A member of leverage 1 is predicted by nothing: NaN."""
    q, _ = np.linalg.qr(matrix)
    leverage = np.sum(q ** 2, axis=1)
    residual = y - q @ (q.T @ y)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(leverage < 1.0 - 1e-10, y - residual / (1.0 - leverage), np.nan)


def chaos_indices(result, factors):
    """(first, total) of each factor from the chaos's coefficients (OpenTURNS'
    variance shares of the terms of the factor's inputs only, and of every
    term touching them)."""
    shares = ot.FunctionalChaosSobolIndices(result)
    first = np.array([shares.getSobolGroupedIndex(factor) for factor in factors])
    total = np.array([shares.getSobolGroupedTotalIndex(factor) for factor in factors])
    return first, total


def variance_shares(coefficients, supports, factors):
    """First and total indices of each factor from chaos coefficients
    (replicates x terms of an orthonormal basis) and each term's set of
    inputs: the shares of the variance sum c_k^2 over non-constant terms.
    chaos_indices gives the same for a fitted chaos; this takes many
    coefficient vectors on one basis at once."""
    squares = np.atleast_2d(coefficients) ** 2
    varying = np.array([len(s) > 0 for s in supports])
    variance = squares[:, varying].sum(axis=1)
    variance = np.where(variance > 0, variance, np.nan)[:, None]
    inside = np.array([[len(s) > 0 and s <= set(factor) for s in supports] for factor in factors])
    touching = np.array([[len(s & set(factor)) > 0 for s in supports] for factor in factors])
    return squares @ inside.T / variance, squares @ touching.T / variance


def grouped_jackknife(estimates, estimate_of_all, confidence=CONFIDENCE):
    """(low, high): the interval about `estimate_of_all` from estimates each
    without one of K groups of members (delete-a-group jackknife variance
    (K - 1) / K sum (theta_k - mean)^2, Student's t of K - 1 degrees)."""
    estimates = np.asarray(estimates, dtype=float)
    groups = len(estimates)
    spread = np.sqrt((groups - 1.0) / groups * np.sum((estimates - estimates.mean(axis=0)) ** 2, axis=0))
    quantile = stats.t.ppf(0.5 + confidence / 2.0, groups - 1)
    return estimate_of_all - quantile * spread, estimate_of_all + quantile * spread


class Chaos:
    method = "pce"

    def __init__(self, x, y, factors, distribution, seed, validate=True):
        # The degree: least-angle regression picks each degree's terms; the
        # leave-one-out error of least squares on them tells the degrees apart.
        inputs = x.shape[1]
        best = None
        for trial in range(1, MAX_DEGREE + 1):
            if _truncation(inputs, trial) is None:
                break
            result = _chaos(x, y, distribution, trial)
            predicted = leave_one_out_prediction(_terms_matrix(result, x), y)
            score = q2(y, predicted)
            if best is None or score > best[0]:
                best = (score, trial, result, predicted)
            elif trial - best[1] >= DEGREE_PATIENCE:
                break
        self.q2, self.degree, self.result, self.cv_prediction = best
        self.q2_method = "leave-one-out (least squares on the selected terms)"
        self.terms = self.result.getReducedBasis().getSize()
        self.description = "polynomial chaos of degree %d, %d terms" % (self.degree, self.terms)
        self.first, self.total = chaos_indices(self.result, factors)
        if not validate:
            return
        # Intervals: least squares on the selected terms without each of K
        # groups of members in turn. (Selecting the terms again in each refit
        # gives intervals hundreds of times wider than the error: a refit
        # that drops a term of tiny coefficient moves no index, but the
        # changing selection does.)
        matrix = _terms_matrix(self.result, x)
        group = folds(len(y), seed, JACKKNIFE_GROUPS)
        coefficients = np.array([np.linalg.lstsq(matrix[group != g], y[group != g], rcond=None)[0]
                                 for g in range(JACKKNIFE_GROUPS)])
        first_without, total_without = variance_shares(coefficients, self.supports(self.result), factors)
        self.first_low, self.first_high = grouped_jackknife(first_without, self.first)
        self.total_low, self.total_high = grouped_jackknife(total_without, self.total)

    @staticmethod
    def supports(result):
        """The set of inputs of each selected term of a chaos."""
        enumerate_function = result.getOrthogonalBasis().getEnumerateFunction()
        return [{i for i, power in enumerate(enumerate_function(int(k))) if power} for k in result.getIndices()]

    def predict(self, x):
        return _column(self.result.getMetaModel()(_sample(x)))

    def function(self):
        return self.result.getMetaModel()


# ---------------------------------------------------------------------------
# Kriging

def _kriging(x, y, covariance=None):
    inputs = x.shape[1]
    model = covariance or ot.MaternModel([0.2] * inputs, [float(np.std(y)) or 1.0], 2.5)
    algorithm = ot.KrigingAlgorithm(_sample(x), _sample(y[:, None]), model, ot.ConstantBasisFactory(inputs).build())
    if covariance is not None:
        algorithm.setOptimizeParameters(False)
    else:
        bounds = ot.Interval([1e-3] * inputs, [10.0] * inputs)
        algorithm.setOptimizationBounds(bounds)
    algorithm.run()
    return algorithm.getResult()


def _sobol_on(function, factors, inputs, correlation_blocks, seed):
    """The Saltelli and Jansen estimates of a function of the unit cube (a
    dict as indices.sobol_indices gives, with the batch-jackknife intervals
    of the estimator's own sampling error)."""
    cube = designs.design_rows("saltelli", factors, inputs, 0, KRIGING_SOBOL_POINTS, seed, correlation_blocks)
    return indices.sobol_indices(function(cube).reshape(KRIGING_SOBOL_POINTS, len(factors) + 2))


def combined_interval(estimate, fit_interval, estimator_interval):
    """(low, high) about `estimate` whose half-widths are the root sum of
    squares of two independent errors' half-widths: the fit's (other members
    would give another predictor) and the estimator's on a finite sample."""
    fit_half = (fit_interval[1] - fit_interval[0]) / 2.0
    estimator_half = (estimator_interval[1] - estimator_interval[0]) / 2.0
    half = np.hypot(fit_half, estimator_half)
    return estimate - half, estimate + half


class Kriging:
    method = "kriging"

    def __init__(self, x, y, factors, correlation_blocks, seed, validate=True):
        inputs = x.shape[1]
        self.result = _kriging(x, y)
        covariance = self.result.getCovarianceModel()
        self.terms = len(y)
        self.description = "kriging (Matern 5/2, scales %s)" % ", ".join("%.3g" % s for s in covariance.getScale())
        on_predictor = _sobol_on(self.predict, factors, inputs, correlation_blocks, seed)
        self.first, self.total = on_predictor["first"], on_predictor["total"]
        if not validate:
            return
        # Q2 of repeated K-fold cross-validation, the covariance's scales
        # kept: each repetition deals the members into other folds.
        predictions = []
        for repetition in range(KRIGING_FOLD_REPETITIONS):
            fold = folds(len(y), seed, FOLDS, repetition)
            predicted = np.empty(len(y))
            for f in range(FOLDS):
                held = fold == f
                refit = _kriging(x[~held], y[~held], covariance)
                predicted[held] = _column(refit.getMetaModel()(_sample(x[held])))
            predictions.append(predicted)
        self.cv_prediction = predictions[0]
        self.q2 = float(np.mean([q2(y, predicted) for predicted in predictions]))
        self.q2_method = "%d-fold cross-validation, %d repetitions" % (FOLDS, KRIGING_FOLD_REPETITIONS)
        # Intervals: predictors refitted without each of K groups of members
        # (grouped jackknife), combined with the estimator's own error.
        group = folds(len(y), seed, JACKKNIFE_GROUPS)
        first_without, total_without = [], []
        for g in range(JACKKNIFE_GROUPS):
            refit = _kriging(x[group != g], y[group != g], covariance).getMetaModel()
            without = _sobol_on(lambda u: _column(refit(_sample(u))), factors, inputs, correlation_blocks, seed)
            first_without.append(without["first"])
            total_without.append(without["total"])
        self.first_low, self.first_high = combined_interval(
            self.first, grouped_jackknife(first_without, self.first),
            (on_predictor["first_low"], on_predictor["first_high"]))
        self.total_low, self.total_high = combined_interval(
            self.total, grouped_jackknife(total_without, self.total),
            (on_predictor["total_low"], on_predictor["total_high"]))

    def predict(self, x):
        return _column(self.result.getMetaModel()(_sample(x)))

    def function(self):
        return self.result.getMetaModel()


def fit(method, cube, values, factors, correlation_blocks=(), seed=0, validate=True):
    """The surrogate `method` ("pce" or "kriging") of one figure's values at
    the design's unit-cube points (rows with a NaN value left out). Its
    predict() takes points in the design's columns. Without `validate`, only
    the fit and its indices (no cross-validation, no intervals)."""
    cube = np.asarray(cube, dtype=float)
    values = np.asarray(values, dtype=float)
    keep = np.isfinite(values)
    x, y = cube[keep], values[keep]
    inputs = cube.shape[1]
    smallest = max(MIN_MEMBERS_PER_INPUT * inputs + 1, 2 * FOLDS)
    if len(y) < smallest:
        raise SurrogateError("%d members with a value; a surrogate of %d inputs needs at least %d"
                             % (len(y), inputs, smallest))
    if np.ptp(y) == 0:
        raise SurrogateError("the same value in every member: its indices are undefined")
    distribution, order = input_distribution(inputs, correlation_blocks)
    if method == "pce":
        # The chaos lives in the distribution's column order.
        position = {column: k for k, column in enumerate(order)}
        model = Chaos(x[:, order], y, [[position[c] for c in factor] for factor in factors], distribution, seed,
                      validate)
        chaos_predict = model.predict
        model.predict = lambda points: chaos_predict(np.asarray(points)[:, order])
    elif method == "kriging":
        model = Kriging(x, y, factors, correlation_blocks, seed, validate)
    else:
        raise SurrogateError("surrogate must be one of %s, not %r" % (", ".join(METHODS), method))
    model.members, model.fitted_values = len(y), y
    model.distribution, model.order = distribution, order
    return model


def exceedance(model, limit, seed=0):
    """(probability, how): Monte Carlo on the surrogate, subset sampling where
    fewer than RARE_COUNT of its points exceed the limit."""
    in_design_columns = np.argsort(model.order)
    ot.RandomGenerator.SetSeed(int(seed) % (1 << 31))
    points = np.array(model.distribution.getSample(EXCEEDANCE_POINTS))[:, in_design_columns]
    values = model.predict(points)
    count = int(np.sum(values > limit))
    if count >= RARE_COUNT:
        return count / len(values), "Monte Carlo on the surrogate, %d points" % len(values)
    inputs = len(model.order)
    function = ot.PythonFunction(inputs, 1, func_sample=lambda sample: _sample(
        model.predict(np.array(sample)[:, in_design_columns])[:, None]))
    event = ot.ThresholdEvent(ot.CompositeRandomVector(function, ot.RandomVector(model.distribution)),
                              ot.Greater(), float(limit))
    algorithm = ot.SubsetSampling(event)
    # Points of each conditional step evaluated together: the surrogate's
    # predictor costs per call far more than per point.
    algorithm.setMaximumOuterSampling(SUBSET_BLOCKS)
    algorithm.setBlockSize(SUBSET_BLOCK_SIZE)
    ot.RandomGenerator.SetSeed(int(seed) % (1 << 31))
    try:
        algorithm.run()
    except RuntimeError:
        # The steps ran out before the limit (a probability below what
        # the chain of conditional levels resolves).
        return None, ("below what subset sampling on the surrogate resolves; none of %d Monte Carlo points "
                      "exceeded it" % len(values) if count == 0 else
                      "subset sampling on the surrogate failed; %d of %d Monte Carlo points exceeded it"
                      % (count, len(values)))
    result = algorithm.getResult()
    return (float(result.getProbabilityEstimate()),
            "subset sampling on the surrogate, %d steps" % algorithm.getStepsNumber())
