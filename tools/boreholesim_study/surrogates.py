"""Surrogates of a study's figures over the unit cube of its inputs, from
OpenTURNS: sparse polynomial chaos or kriging, their cross-validated
accuracy, and the Sobol indices and exceedance probabilities they give.

  polynomial chaos  Legendre polynomials of total degree p in the inputs'
                    unit-cube coordinates (Nataf-transformed where a group's
                    inputs carry rank correlations), terms chosen by
                    least-angle regression with the corrected leave-one-out
                    error; p chosen as the degree whose selected terms best
                    predict held-out members (K folds).
  kriging           a constant trend and a Matern 5/2 covariance whose scales
                    are fitted by maximum likelihood.

Accuracy: Q2 = 1 - sum (y - y_cv)^2 / sum (y - mean y)^2, where y_cv is each
member's value predicted by a surrogate refitted (degree fixed, terms
selected again) without the fold that holds it. The fit's own error on the
members it was fitted to is never reported: it flatters.

Sobol indices: from the chaos's coefficients (the share of the variance in
the terms of a factor's inputs only, first; in any term touching them,
total), from kriging by the Saltelli and Jansen estimators on a large
scrambled Sobol design evaluated on its predictor. Their 95 % intervals are
percentiles over refits on bootstrap resamples of the members (the chaos's
coefficients on its selected terms, kriging's predictor with its fitted
scales).

    model = fit("pce", cube, values, factors, correlation_blocks, seed)
    model.q2, model.terms, model.first, model.first_low, ...
    model.exceedance(limit) -> (probability, how)
"""

import numpy as np
import openturns as ot

from . import designs, indices

METHODS = ("pce", "kriging")
FOLDS = 5
MAX_DEGREE = 12
# Degrees tried beyond the best one before the search stops.
DEGREE_PATIENCE = 2
# Candidate terms beyond which a degree is not tried (least-angle regression
# grows with their number times the members').
MAX_CANDIDATE_TERMS = 1000
BOOTSTRAP_REFITS = 100
KRIGING_BOOTSTRAP_REFITS = 20
# Points of the Saltelli design on a kriging predictor, and of Monte Carlo on any surrogate.
KRIGING_SOBOL_POINTS = 1024
EXCEEDANCE_POINTS = 100000
# Monte Carlo counts below which subset sampling estimates the probability.
RARE_COUNT = 50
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


def folds(count, seed, k=FOLDS):
    """Fold number of each member: a seeded shuffle dealt round the folds."""
    fold = np.empty(count, dtype=int)
    fold[np.random.default_rng([seed, 7]).permutation(count)] = np.arange(count) % k
    return fold


def _percentiles(replicates):
    tail = 50.0 * (1.0 - CONFIDENCE)
    return np.percentile(replicates, tail, axis=0), np.percentile(replicates, 100.0 - tail, axis=0)


# ---------------------------------------------------------------------------
# Polynomial chaos

def _chaos(x, y, distribution, degree):
    inputs = x.shape[1]
    enumerate_function = ot.LinearEnumerateFunction(inputs)
    basis = ot.OrthogonalProductPolynomialFactory([ot.LegendreFactory()] * inputs, enumerate_function)
    candidates = enumerate_function.getStrataCumulatedCardinal(degree)
    selection = ot.LeastSquaresMetaModelSelectionFactory(ot.LARS(), ot.CorrectedLeaveOneOut())
    algorithm = ot.FunctionalChaosAlgorithm(_sample(x), _sample(y[:, None]), distribution,
                                            ot.FixedStrategy(basis, candidates), ot.LeastSquaresStrategy(selection))
    algorithm.run()
    return algorithm.getResult()


def _chaos_cv_prediction(x, y, distribution, degree, fold):
    predicted = np.empty(len(y))
    for f in range(fold.max() + 1):
        held = fold == f
        result = _chaos(x[~held], y[~held], distribution, degree)
        predicted[held] = _column(result.getMetaModel()(_sample(x[held])))
    return predicted


def _terms_matrix(result, x):
    """Each selected term of the chaos evaluated at the members (members x terms)."""
    standard = result.getTransformation()(_sample(x))
    return np.column_stack([_column(term(standard)) for term in result.getReducedBasis()])


def _variance_shares(coefficients, supports, factors):
    """First and total indices of each factor from chaos coefficients
    (resamples x terms) and each term's set of inputs."""
    coefficients = np.atleast_2d(coefficients)
    squares = coefficients ** 2
    varying = np.array([len(s) > 0 for s in supports])
    variance = squares[:, varying].sum(axis=1)
    variance = np.where(variance > 0, variance, np.nan)
    first = np.empty((len(coefficients), len(factors)))
    total = np.empty_like(first)
    for g, factor in enumerate(factors):
        inside = np.array([len(s) > 0 and s <= set(factor) for s in supports])
        touching = np.array([len(s & set(factor)) > 0 for s in supports])
        first[:, g] = squares[:, inside].sum(axis=1) / variance
        total[:, g] = squares[:, touching].sum(axis=1) / variance
    return first, total


class Chaos:
    method = "pce"

    def __init__(self, x, y, factors, distribution, seed, validate=True):
        fold = folds(len(y), seed)
        # The degree: least-angle regression on all members picks each degree's
        # terms; refitting those terms without each fold tells the degrees apart.
        best = None
        inputs = x.shape[1]
        for degree in range(1, MAX_DEGREE + 1):
            if ot.LinearEnumerateFunction(inputs).getStrataCumulatedCardinal(degree) > MAX_CANDIDATE_TERMS:
                break
            result = _chaos(x, y, distribution, degree)
            matrix = _terms_matrix(result, x)
            predicted = np.empty(len(y))
            for f in range(FOLDS):
                held = fold == f
                coefficients = np.linalg.lstsq(matrix[~held], y[~held], rcond=None)[0]
                predicted[held] = matrix[held] @ coefficients
            score = q2(y, predicted)
            if best is None or score > best[0]:
                best = (score, degree, result)
            elif degree - best[1] >= DEGREE_PATIENCE:
                break
        _, self.degree, self.result = best
        self.supports = self._supports(self.result)
        self.terms = len(self.supports)
        self.description = "polynomial chaos of degree %d, %d terms" % (self.degree, self.terms)
        coefficients = _column(self.result.getCoefficients())
        first, total = _variance_shares(coefficients, self.supports, factors)
        self.first, self.total = first[0], total[0]
        if not validate:
            return
        # Validation of the whole fit (terms selected again in every fold) at that degree.
        self.cv_prediction = _chaos_cv_prediction(x, y, distribution, self.degree, fold)
        self.q2 = q2(y, self.cv_prediction)
        self.q2_method = "%d-fold cross-validation" % FOLDS
        # Refits on bootstrap resamples of the members: of the selected terms'
        # coefficients where a resample's distinct members outnumber the terms
        # twice, else of the whole chaos (terms selected again, fewer of them).
        matrix = _terms_matrix(self.result, x)
        weights = indices.bootstrap_weights(len(y), [seed, 11], BOOTSTRAP_REFITS)
        first_boot, total_boot = [], []
        for w in weights:
            if np.count_nonzero(w) >= 2 * self.terms:
                coefficients = np.linalg.lstsq(matrix * np.sqrt(w)[:, None], y * np.sqrt(w), rcond=None)[0]
                supports = self.supports
            else:
                drawn = np.repeat(np.arange(len(y)), w.astype(int))
                refit = _chaos(x[drawn], y[drawn], distribution, self.degree)
                coefficients = _column(refit.getCoefficients())
                supports = self._supports(refit)
            first, total = _variance_shares(coefficients, supports, factors)
            first_boot.append(first[0])
            total_boot.append(total[0])
        self.first_low, self.first_high = _percentiles(np.array(first_boot))
        self.total_low, self.total_high = _percentiles(np.array(total_boot))

    @staticmethod
    def _supports(result):
        """The set of inputs of each term of a chaos."""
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
    cube = designs.design_rows("saltelli", factors, inputs, 0, KRIGING_SOBOL_POINTS, seed, correlation_blocks)
    blocks = function(cube).reshape(KRIGING_SOBOL_POINTS, len(factors) + 2)
    result = indices.sobol_indices(blocks)
    return result["first"], result["total"]


class Kriging:
    method = "kriging"

    def __init__(self, x, y, factors, correlation_blocks, seed, validate=True):
        inputs = x.shape[1]
        self.result = _kriging(x, y)
        covariance = self.result.getCovarianceModel()
        self.terms = len(y)
        self.description = "kriging (Matern 5/2, scales %s)" % ", ".join("%.3g" % s for s in covariance.getScale())
        self.first, self.total = _sobol_on(self.predict, factors, inputs, correlation_blocks, seed)
        if not validate:
            return
        fold = folds(len(y), seed)
        self.cv_prediction = np.empty(len(y))
        for f in range(FOLDS):
            held = fold == f
            refit = _kriging(x[~held], y[~held])
            self.cv_prediction[held] = _column(refit.getMetaModel()(_sample(x[held])))
        self.q2 = q2(y, self.cv_prediction)
        self.q2_method = "%d-fold cross-validation" % FOLDS
        rng = np.random.default_rng([seed, 13])
        first_boot, total_boot = [], []
        for _ in range(KRIGING_BOOTSTRAP_REFITS):
            chosen = np.unique(rng.integers(0, len(y), len(y)))
            refit = _kriging(x[chosen], y[chosen], covariance).getMetaModel()
            first, total = _sobol_on(lambda u: _column(refit(_sample(u))), factors, inputs, correlation_blocks, seed)
            first_boot.append(first)
            total_boot.append(total)
        self.first_low, self.first_high = _percentiles(np.array(first_boot))
        self.total_low, self.total_high = _percentiles(np.array(total_boot))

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
    model.members = len(y)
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
    algorithm.setMaximumOuterSampling(10000)
    algorithm.setBlockSize(1)
    ot.RandomGenerator.SetSeed(int(seed) % (1 << 31))
    algorithm.run()
    result = algorithm.getResult()
    return (float(result.getProbabilityEstimate()),
            "subset sampling on the surrogate, %d steps" % algorithm.getStepsNumber())
