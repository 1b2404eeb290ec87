"""Marginal distributions of a study's uncertain inputs, as inverse CDFs.

A design lives in the unit cube; each input's column u in (0, 1) becomes a
physical value x = F^-1(u) of its distribution. The study file names them:

  uniform      lower, upper
  loguniform   lower, upper (both > 0): ln x uniform
  normal       mean, sd; optional lower and/or upper truncation
  lognormal    mu, sigma of ln x; optional lower and/or upper truncation of x
  triangular   lower, mode, upper
  empirical    values (ascending) and optional cdf (ascending from 0 to 1, one per
               value; default equal steps): the CDF is linear between the points

An integer input (nx, ny, nz, ...) takes only `uniform`: every integer from
lower to upper is equally likely.

    marginal = make_marginal("porosity", {"dist": "uniform", "lower": 0.05, "upper": 0.3})
    x = marginal.ppf(u)      # numpy array of doubles
"""

import math

import numpy as np
from scipy import stats

KINDS = ("uniform", "loguniform", "normal", "lognormal", "triangular", "empirical")


class DistributionError(ValueError):
    """A parameter's distribution that the study file does not describe well."""


class Marginal:
    """One input's distribution: ppf(u) maps unit-interval values to physical ones."""

    def __init__(self, name, kind, ppf, cdf, integer=False):
        self.name = name
        self.kind = kind
        self.ppf = ppf
        self.cdf = cdf
        self.integer = integer


def _number(name, table, key, required=True):
    if key not in table:
        if required:
            raise DistributionError("%s: '%s' distribution needs '%s'" % (name, table.get("dist"), key))
        return None
    value = table[key]
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise DistributionError("%s: '%s' must be a finite number, not %r" % (name, key, value))
    return float(value)


def _ordered(name, lower, upper, what="lower < upper"):
    if not lower < upper:
        raise DistributionError("%s: needs %s (lower %r, upper %r)" % (name, what, lower, upper))


def _truncated(name, base, table, transform=None):
    """A continuous scipy distribution `base` truncated to [lower, upper] (in
    x; `transform` maps x to the base's variable, e.g. ln for lognormal)."""
    lower, upper = _number(name, table, "lower", False), _number(name, table, "upper", False)
    transform = transform or (lambda value: value)
    low_p = 0.0 if lower is None else float(base.cdf(transform(lower)))
    high_p = 1.0 if upper is None else float(base.cdf(transform(upper)))
    if lower is not None and upper is not None:
        _ordered(name, lower, upper)
    if not high_p - low_p > 1e-12:
        raise DistributionError("%s: the truncation [%r, %r] holds no probability" % (name, lower, upper))

    def ppf(u):
        return base.ppf(low_p + np.asarray(u, dtype=float) * (high_p - low_p))

    def cdf(x):
        return (np.clip(base.cdf(x), low_p, high_p) - low_p) / (high_p - low_p)

    return ppf, cdf


def make_marginal(name, table, integer=False):
    """The Marginal of a study file's inline table, e.g. {dist = "normal", mean = 2.5, sd = 0.3}."""
    if not isinstance(table, dict):
        raise DistributionError("%s: give an inline table such as { dist = \"uniform\", lower = 1, upper = 2 }"
                                % name)
    kind = table.get("dist")
    if kind not in KINDS:
        raise DistributionError("%s: dist must be one of %s, not %r" % (name, ", ".join(KINDS), kind))
    allowed = {"uniform": {"lower", "upper"}, "loguniform": {"lower", "upper"},
               "normal": {"mean", "sd", "lower", "upper"}, "lognormal": {"mu", "sigma", "lower", "upper"},
               "triangular": {"lower", "mode", "upper"}, "empirical": {"values", "cdf"}}[kind]
    unknown = sorted(set(table) - allowed - {"dist"})
    if unknown:
        raise DistributionError("%s: '%s' takes %s, not %s" % (name, kind, ", ".join(sorted(allowed)),
                                                                ", ".join(unknown)))
    if integer and kind != "uniform":
        raise DistributionError("%s is an integer input: only dist = \"uniform\" (each integer from lower to "
                                "upper equally likely) applies" % name)
    if kind in ("uniform", "loguniform"):
        lower, upper = _number(name, table, "lower"), _number(name, table, "upper")
        _ordered(name, lower, upper)
        if integer:
            low, high = math.ceil(lower), math.floor(upper)
            if low > high:
                raise DistributionError("%s: no integer between %r and %r" % (name, lower, upper))
            return Marginal(name, kind, lambda u: np.minimum(np.floor(low + np.asarray(u) * (high - low + 1)), high),
                            lambda x: np.clip((np.floor(x) - low + 1) / (high - low + 1), 0, 1), integer=True)
        if kind == "uniform":
            base = stats.uniform(lower, upper - lower)
            return Marginal(name, kind, base.ppf, base.cdf)
        if not lower > 0:
            raise DistributionError("%s: loguniform needs lower > 0" % name)
        log_low, log_high = math.log(lower), math.log(upper)
        return Marginal(name, kind, lambda u: np.exp(log_low + np.asarray(u) * (log_high - log_low)),
                        lambda x: np.clip((np.log(x) - log_low) / (log_high - log_low), 0, 1))
    if kind == "normal":
        sd = _number(name, table, "sd")
        if not sd > 0:
            raise DistributionError("%s: normal needs sd > 0" % name)
        ppf, cdf = _truncated(name, stats.norm(_number(name, table, "mean"), sd), table)
        return Marginal(name, kind, ppf, cdf)
    if kind == "lognormal":
        sigma = _number(name, table, "sigma")
        if not sigma > 0:
            raise DistributionError("%s: lognormal needs sigma > 0" % name)
        lower = _number(name, table, "lower", False)
        if lower is not None and not lower > 0:
            raise DistributionError("%s: a lognormal truncation needs lower > 0" % name)
        log_ppf, log_cdf = _truncated(name, stats.norm(_number(name, table, "mu"), sigma), table, math.log)
        return Marginal(name, kind, lambda u: np.exp(log_ppf(u)),
                        lambda x: log_cdf(np.log(np.maximum(x, 1e-300))))
    if kind == "triangular":
        lower, mode, upper = (_number(name, table, key) for key in ("lower", "mode", "upper"))
        _ordered(name, lower, upper)
        if not lower <= mode <= upper:
            raise DistributionError("%s: triangular needs lower <= mode <= upper" % name)
        base = stats.triang((mode - lower) / (upper - lower), lower, upper - lower)
        return Marginal(name, kind, base.ppf, base.cdf)
    values = table.get("values")
    if not isinstance(values, list) or len(values) < 2:
        raise DistributionError("%s: empirical needs a list of at least two values" % name)
    xs = np.array([_number(name, {"v": v}, "v") for v in values])
    cdf_points = table.get("cdf")
    ps = (np.linspace(0.0, 1.0, len(xs)) if cdf_points is None
          else np.array([_number(name, {"p": p}, "p") for p in cdf_points]) if isinstance(cdf_points, list)
          else None)
    if ps is None or len(ps) != len(xs):
        raise DistributionError("%s: empirical cdf needs one probability per value" % name)
    if np.any(np.diff(xs) <= 0) or np.any(np.diff(ps) <= 0) or ps[0] != 0.0 or ps[-1] != 1.0:
        raise DistributionError("%s: empirical values and cdf must rise strictly, the cdf from 0 to 1" % name)
    return Marginal(name, kind, lambda u: np.interp(u, ps, xs), lambda x: np.interp(x, xs, ps))
