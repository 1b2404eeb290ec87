#!/usr/bin/python3
"""Coverage of the study tool's 95 % Sobol index intervals, measured over
seeds on functions whose indices are known: the share of intervals (first
and total, every input, every seed) that hold the exact index, with the
median error and median half-width beside it, and the validation Q2 that the
surrogate reports against one computed on independent points.

    /usr/bin/python3 verify/surrogate_coverage.py [--seeds 20] [--methods pce,kriging,sampling]
                                                  [--functions ishigami,product] [--points N]

Surrogates are fitted to a Latin hypercube of `points` members (default 100);
the sampling estimators run on a Saltelli design of `points` base points
(default 1024) from `replicates` independent scramblings (default 8; 1 is a
single scrambled sequence, whose intervals come from runs of its points). A sound 95 % interval holds the exact value in 0.90 to 0.99
of the cases: fewer means it misses errors, more that it is wider than the
errors need. The numbers go to the README; this is no test (it takes minutes).
"""

import argparse
import os
import sys
import time

import numpy as np
from scipy.stats import qmc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
from boreholesim_study import designs, indices, surrogates  # noqa: E402

FUNCTIONS = {name: (function, exact, inputs) for name, function, exact, inputs, _ in indices.ANALYTIC}
FUNCTIONS["product"] = (indices.product, indices.product_exact(), 2)
FUNCTIONS["sobol_g6"] = (indices.sobol_g6, indices.sobol_g_exact(indices.G_SIX), 6)
VALIDATION_POINTS = 20000
# Slack of a zero-width interval about an index the fit reproduces to rounding.
SLACK = 1e-9


def surrogate_case(method, function, inputs, points, seed):
    """(estimates, lows, highs, reported Q2, independent Q2) of one seed."""
    cube = qmc.LatinHypercube(inputs, seed=seed).random(points)
    model = surrogates.fit(method, cube, function(cube), [[i] for i in range(inputs)], seed=seed)
    check = np.random.default_rng([seed, 99]).random((VALIDATION_POINTS, inputs))
    truth = function(check)
    independent = surrogates.q2(truth, model.predict(check))
    return (np.concatenate([model.first, model.total]), np.concatenate([model.first_low, model.total_low]),
            np.concatenate([model.first_high, model.total_high]), model.q2, independent)


def sampling_case(function, inputs, points, seed, replicates):
    cube = designs.design_rows("saltelli", [[i] for i in range(inputs)], inputs, 0, points, seed,
                               replicates=replicates)
    result = indices.sobol_indices(function(cube).reshape(points, inputs + 2), replicates=replicates)
    return (np.concatenate([result["first"], result["total"]]),
            np.concatenate([result["first_low"], result["total_low"]]),
            np.concatenate([result["first_high"], result["total_high"]]), np.nan, np.nan)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--methods", default="pce,kriging,sampling")
    parser.add_argument("--functions", default="ishigami,product")
    parser.add_argument("--points", type=int)
    parser.add_argument("--replicates", type=int, default=8, help="independent scramblings of a Saltelli design")
    args = parser.parse_args()
    print("%-9s %-9s %6s %9s %12s %14s %10s %10s %8s" % ("method", "function", "points", "coverage", "median error",
                                                         "median half", "Q2 told", "Q2 true", "seconds"))
    for method in args.methods.split(","):
        for name in args.functions.split(","):
            function, exact, inputs = FUNCTIONS[name]
            exact = np.concatenate(exact)
            points = args.points or (1024 if method == "sampling" else 100)
            held, errors, halves, told, true = [], [], [], [], []
            start = time.process_time()
            for seed in range(1, args.seeds + 1):
                if method == "sampling":
                    estimate, low, high, q2, independent = sampling_case(function, inputs, points, seed,
                                                                         args.replicates)
                else:
                    estimate, low, high, q2, independent = surrogate_case(method, function, inputs, points, seed)
                held.append((low - SLACK <= exact) & (exact <= high + SLACK))
                errors.append(np.abs(estimate - exact))
                halves.append((high - low) / 2.0)
                told.append(q2)
                true.append(independent)
            print("%-9s %-9s %6d %9.3f %12.2g %14.2g %10.4f %10.4f %8.0f" % (
                method, name, points, np.mean(held), np.median(errors), np.median(halves), np.nan if method == "sampling" else np.nanmin(told),
                np.nan if method == "sampling" else np.nanmin(true), time.process_time() - start), flush=True)


if __name__ == "__main__":
    main()
