"""The study's page: one self-contained HTML file (pictures embedded as PNG,
no script, no reference outside the page) with the exceedance probabilities,
quantiles, sensitivity indices, rank correlations, failed members, the CDF
and CCDF of each figure with their DKW band, Sobol and Morris pictures and a
horsetail plot of the members' "temper.dat" with 5/50/95 % bands. Written by
`tools/uq.py analyse`, in the style of the run report (tools/report.py); its
pictures are also written beside it (distributions.png, sobol.png or
morris.png, horsetail.png).
"""

import base64
import html
import io
import os

import numpy as np

from boreholesim_io import html_page as run_report
from boreholesim_io.files import write_file
from boreholesim_io import results

from . import indices, statistics


def figure_label(name):
    """A figure's axis label with its unit: the program's figures as the
    ensemble summary names them; the study's own figures by their kind."""
    from boreholesim_ensemble import summary
    labels = dict(summary.FIGURES)
    if name in labels:
        return labels[name]
    for prefix, unit in (("temperature_at_", "deg C"), ("heat_production_at_", "W"),
                         ("concentration_at_", "relative to the source")):
        if name.startswith(prefix):
            return "%s (%s)" % (name, unit)
    return name


def figure_unit(name):
    label = figure_label(name)
    return label[label.rfind("(") + 1:-1] if label.endswith(")") else ""


def labelled_figure(name):
    """A figure's name over its unit, for a table cell."""
    unit = figure_unit(name)
    return html.escape(name) + (f'<br><span class="muted">{html.escape(unit)}</span>' if unit else "")


def input_label(name):
    """An input's name with its unit from the input's declaration."""
    from boreholesim_io import input_records
    try:
        unit = input_records.item(name).unit
    except (KeyError, ValueError):
        unit = ""
    return "%s (%s)" % (name, unit) if unit else name


def _picture(figure, caption, picture_dir, name):
    """The figure as an embedded <figure>, also written to picture_dir/NAME.png."""
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=100)
    from matplotlib import pyplot
    pyplot.close(figure)
    if picture_dir:
        path = os.path.join(picture_dir, name + ".png")
        write_file(path, buffer.getvalue())
    encoded = base64.b64encode(buffer.getvalue()).decode("ascii")
    caption = html.escape(caption)
    return (f'<figure><img src="data:image/png;base64,{encoded}" alt="{caption}">'
            f"<figcaption>{caption}</figcaption></figure>")


def _pyplot():
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot
    return pyplot


def spans_decades(values, decades=2.0):
    """Positive values spanning at least `decades` powers of ten: shown on a log axis."""
    values = np.asarray(values, dtype=float)
    values = values[np.isfinite(values)]
    return len(values) > 1 and values.min() > 0 and np.log10(values.max() / values.min()) >= decades


def _panels(count, columns, width=3.0, height=2.4):
    """A grid of `count` panels, `columns` a row at most, the spare ones hidden."""
    pyplot = _pyplot()
    columns = max(1, min(columns, count))
    rows = -(-count // columns)
    figure, axes = pyplot.subplots(rows, columns, squeeze=False, figsize=(width * columns + 0.6, height * rows + 0.4))
    figure.subplots_adjust(left=0.1, right=0.98, bottom=0.12, top=0.94, wspace=0.4, hspace=0.7)
    for panel in axes.ravel()[count:]:
        panel.set_visible(False)
    return figure, axes.ravel()[:count]


def _tidy(panel, title):
    panel.set_title(title, fontsize=8)
    panel.tick_params(labelsize=7)
    panel.grid(True, alpha=0.3)


def scatter_pictures(figure_names, sample_values, physical, input_names, picture_dir):
    """Each figure against each input over the sample (one row of panels per figure)."""
    shown = [f for f in range(len(figure_names)) if np.isfinite(sample_values[:, f]).any()]
    if not shown or not len(physical):
        return ""
    columns = min(len(input_names), 3)
    figure, panels = _panels(len(shown) * len(input_names), columns, 3.2, 2.6)
    for k, (f, j) in enumerate((f, j) for f in shown for j in range(len(input_names))):
        panel = panels[k]
        panel.plot(physical[:, j], sample_values[:, f], ".", markersize=4, alpha=0.6)
        if spans_decades(physical[:, j]):
            panel.set_xscale("log")
        if spans_decades(sample_values[:, f]):
            panel.set_yscale("log")
        panel.set_xlabel(input_label(input_names[j]), fontsize=9)
        _tidy(panel, figure_label(figure_names[f]))
        panel.title.set_fontsize(9)
        panel.tick_params(labelsize=8)
    return _picture(figure, "Each figure against each input over the sample", picture_dir, "scatter")


def input_pictures(physical, input_names, picture_dir):
    """Each input's sampled values as a histogram."""
    if not len(physical):
        return ""
    figure, panels = _panels(len(input_names), 4, 2.2, 1.8)
    for j, panel in enumerate(panels):
        values = physical[np.isfinite(physical[:, j]), j]
        log = spans_decades(values)
        bins = np.geomspace(values.min(), values.max(), 21) if log else 20
        panel.hist(values, bins=bins, color="C2", alpha=0.8)
        if log:
            panel.set_xscale("log")
        _tidy(panel, input_label(input_names[j]))
    return _picture(figure, "The sampled values of each input", picture_dir, "inputs")


def predicted_picture(models, figure_names, picture_dir):
    """Each figure's cross-validated surrogate prediction against the computed value."""
    shown = [f for f, name in enumerate(figure_names) if name in models]
    if not shown:
        return ""
    figure, panels = _panels(len(shown), 3, 2.8, 2.6)
    for panel, f in zip(panels, shown):
        model = models[figure_names[f]]
        computed = model.fitted_values
        panel.plot(computed, model.cv_prediction, ".", markersize=4)
        ends = [np.nanmin([computed.min(), np.nanmin(model.cv_prediction)]),
                np.nanmax([computed.max(), np.nanmax(model.cv_prediction)])]
        panel.plot(ends, ends, color="black", linewidth=0.7)
        panel.set_xlabel("computed: " + figure_label(figure_names[f]), fontsize=7)
        panel.set_ylabel("predicted", fontsize=7)
        _tidy(panel, "%s (Q2 %.3f)" % (figure_names[f], model.q2))
    return _picture(figure, "Surrogate prediction of each member from fits without it (cross-validation) against "
                            "its computed value", picture_dir, "predicted")


def convergence_picture(sobol_series, factor_names, picture_dir, name="convergence", unit="design points",
                        caption="Total index of each input against the number of design points (nested prefixes), "
                                "with its 95 % interval where one is estimated"):
    """Total indices of each figure over nested prefixes of the design
    (series: figure -> [(size, result with total, total_low, total_high)])."""
    if not sobol_series:
        return ""
    figure, panels = _panels(len(sobol_series), 3, 2.8, 2.4)
    figure.subplots_adjust(bottom=0.85 / figure.get_figheight())
    for panel, (title, series) in zip(panels, sobol_series.items()):
        sizes = np.array([size for size, _ in series], dtype=float)
        for g, factor in enumerate(factor_names):
            # Each input's points a little apart: its intervals stay apart.
            shifted = sizes * 2.0 ** (0.06 * (g - (len(factor_names) - 1) / 2.0))
            total = np.array([result["total"][g] for _, result in series], dtype=float)
            low = np.array([result.get("total_low", np.full(len(factor_names), np.nan))[g] for _, result in series],
                           dtype=float)
            high = np.array([result.get("total_high", np.full(len(factor_names), np.nan))[g]
                             for _, result in series], dtype=float)
            reach = np.nan_to_num(np.clip([total - low, high - total], 0.0, None))
            panel.errorbar(shifted, total, yerr=reach, fmt="o-", markersize=3, capsize=2, linewidth=1,
                           color="C%d" % (g % 10), label=factor)
        panel.set_xscale("log", base=2)
        panel.set_xlabel(unit, fontsize=7)
        _tidy(panel, title)
    handles, labels = panels[0].get_legend_handles_labels()
    figure.legend(handles, labels, loc="lower center", ncol=min(len(labels), 6), fontsize=7, frameon=False)
    return _picture(figure, caption, picture_dir, name)


def distribution_pictures(figure_names, sample_values, limits, picture_dir):
    """For each figure: its empirical CDF and CCDF with the DKW 95 % band."""
    pyplot = _pyplot()
    shown = [(name, v[np.isfinite(v)]) for name, v in zip(figure_names, sample_values.T)]
    shown = [(name, v) for name, v in shown if len(v)]
    if not shown:
        return ""
    figure, axes = pyplot.subplots(len(shown), 2, squeeze=False, figsize=(9.0, 2.4 * len(shown) + 0.5))
    figure.subplots_adjust(left=0.09, right=0.98, bottom=0.3 / (2.4 * len(shown) + 0.5) + 0.05, top=0.97,
                           hspace=0.6, wspace=0.25)
    for row, (name, v) in enumerate(shown):
        x = np.sort(v)
        cdf = np.arange(1, len(x) + 1) / len(x)
        band = statistics.dkw_halfwidth(len(x))
        for column, (curve, label) in enumerate(((cdf, "CDF"), (1.0 - cdf, "CCDF (exceedance)"))):
            panel = axes[row][column]
            if spans_decades(x):
                panel.set_xscale("log")
            panel.step(x, curve, where="post", color="C0")
            panel.fill_between(x, np.clip(curve - band, 0, 1), np.clip(curve + band, 0, 1), step="post",
                               color="C0", alpha=0.2, linewidth=0)
            for limit in limits.get(name, []):
                panel.axvline(limit, color="C3", linestyle="--", linewidth=1)
            panel.set_xlabel(figure_label(name), fontsize=8)
            panel.set_ylabel(label, fontsize=8)
            panel.set_ylim(0, 1)
            panel.tick_params(labelsize=7)
            panel.grid(True, alpha=0.3)
    return _picture(figure, "Empirical CDF and CCDF of each figure over the sample, with the 95 % DKW band "
                            "(shaded) and the limits (dashed)", picture_dir, "distributions")


def sobol_picture(sobol_results, factor_names, picture_dir, name="sobol",
                  caption="Sobol first-order and total indices of each figure with their 95 % intervals (an index "
                          "outside [0, 1] is noise)", faded=()):
    pyplot = _pyplot()
    figures = list(sobol_results)
    figure, axes = pyplot.subplots(len(figures), 1, squeeze=False, figsize=(9.0, 2.2 * len(figures) + 0.6))
    figure.subplots_adjust(left=0.09, right=0.98, bottom=0.12, top=0.95, hspace=0.9)
    positions = np.arange(len(factor_names))
    for row, figure_name in enumerate(figures):
        result, panel = sobol_results[figure_name], axes[row][0]
        for offset, key, label in ((-0.18, "first", "first order"), (0.18, "total", "total")):
            # An undefined index (a figure equal in every member) gets no bar:
            # drawn as 0 it would read as an input without influence.
            estimate = np.asarray(result[key], dtype=float)
            defined = np.isfinite(estimate)
            low = np.asarray(result[key + "_low"], dtype=float)
            high = np.asarray(result[key + "_high"], dtype=float)
            error = np.vstack([np.where(np.isfinite(low), estimate - low, 0.0),
                               np.where(np.isfinite(high), high - estimate, 0.0)])
            panel.bar(positions[defined] + offset, estimate[defined], width=0.34,
                      yerr=np.clip(error[:, defined], 0, None), capsize=3, label=label,
                      alpha=0.35 if name in faded else 1.0)
        panel.set_xlim(-0.6, len(factor_names) - 0.4)
        panel.set_xticks(positions)
        panel.set_xticklabels(factor_names, fontsize=7)
        panel.set_title(figure_name + (" (not trusted)" if figure_name in faded else ""), fontsize=9)
        if np.isfinite(np.asarray(result["total"], dtype=float)).any():
            panel.axhline(0, color="black", linewidth=0.5)
        else:
            panel.set_yticks([])
            panel.text(0.5, 0.5, "indices undefined: the figure does not vary over the members",
                       transform=panel.transAxes, ha="center", va="center", fontsize=8)
        panel.tick_params(labelsize=7)
        if row == 0:
            panel.legend(fontsize=7)
    return _picture(figure, caption, picture_dir, name)


def morris_picture(morris_results, factor_names, picture_dir):
    pyplot = _pyplot()
    figures = list(morris_results)
    columns = min(3, len(figures))
    rows = -(-len(figures) // columns)
    figure, axes = pyplot.subplots(rows, columns, squeeze=False, figsize=(3.2 * columns + 0.5, 3.0 * rows + 0.3))
    figure.subplots_adjust(left=0.08, right=0.98, bottom=0.1, top=0.94, wspace=0.45, hspace=0.5)
    for panel in axes.ravel()[len(figures):]:
        panel.set_visible(False)
    for column, name in enumerate(figures):
        panel = axes.ravel()[column]
        for g, m in enumerate(morris_results[name]):
            if not np.isfinite(m["mu_star"]):
                continue
            reach = np.clip([[m["mu_star"] - m["mu_star_low"]], [m["mu_star_high"] - m["mu_star"]]], 0.0, None)
            panel.errorbar([m["mu_star"]], [np.nan_to_num(m["sigma"])], xerr=np.nan_to_num(reach),
                           fmt="o", color="C%d" % (g % 10), label=factor_names[g], capsize=2)
        panel.set_title(name, fontsize=8)
        panel.set_xlabel("mu*", fontsize=8)
        panel.set_ylabel("sigma", fontsize=8)
        panel.tick_params(labelsize=7)
        panel.grid(True, alpha=0.3)
        if column == 0:
            panel.legend(fontsize=6)
    return _picture(figure, "Morris screening: mean absolute elementary effect mu* (with its 95 % interval) "
                            "against their spread sigma, per figure", picture_dir, "morris")


def horsetail_picture(out_dir, members, states, picture_dir):
    """Every complete member's waste-zone temperature against time, with the 5/50/95 % bands."""
    series = []
    for member, state in zip(members, states):
        if state != "complete":
            continue
        try:
            records = results.read_time_series(os.path.join(out_dir, member.name, results.TIME_SERIES_NAME))
        except (OSError, ValueError):
            continue
        if len(records) > 1:
            series.append(records[:, :2])
    if not series:
        return ""
    end = min(s[-1, 0] for s in series)
    grid = np.linspace(max(s[0, 0] for s in series), end, 200)
    curves = np.array([np.interp(grid, s[:, 0], s[:, 1]) for s in series])
    pyplot = _pyplot()
    figure, panel = pyplot.subplots(figsize=(9.0, 4.0))
    figure.subplots_adjust(left=0.08, right=0.98, bottom=0.13, top=0.95)
    for s in series:
        panel.plot(s[:, 0], s[:, 1], color="grey", alpha=0.25, linewidth=0.7)
    low, middle, high = np.percentile(curves, [5, 50, 95], axis=0)
    panel.fill_between(grid, low, high, color="C1", alpha=0.3, label="5-95 %")
    panel.plot(grid, middle, color="C1", linewidth=2, label="median")
    panel.set_xlabel("model time (years)")
    panel.set_ylabel("waste-zone temperature (°C)")
    panel.legend(fontsize=8)
    panel.grid(True, alpha=0.3)
    return _picture(figure, "Horsetail of the %d complete members' temper.dat with the 5, 50 and 95 %% bands"
                    % len(series), picture_dir, "horsetail")


def _stat(stat_rows, figure, statistic, parameter=""):
    for row in stat_rows:
        if row[0] == figure and row[1] == statistic and row[2] == parameter:
            return row
    return None


def _with_interval(value, low, high, digits=4):
    """A number over its interval (two lines: the table stays narrow)."""
    number = run_report.number
    return f"{number(value, digits)}<br><span class=\"muted\">[{number(low, digits)}, {number(high, digits)}]</span>"


def _sampling_index(value, low, high):
    """A sampling estimate over its interval, or, outside [0, 1], said to be noise."""
    cell = _with_interval(value, low, high, 3)
    if indices.below_zero(value) or indices.above_one(value):
        cell += '<br><span class="muted">outside [0, 1]: noise, not a result</span>'
    return cell


def exceedance_cards(study, figure_names, stat_rows, surrogate_models):
    number = run_report.number
    cards = []
    for figure in figure_names:
        for limit in study.limits.get(figure, []):
            row = next((r for r in stat_rows if r[0] == figure and r[1].startswith("exceedance_")
                        and float(r[1].split("_", 1)[1]) == np.float32(limit)), None)
            model = surrogate_models.get(figure)
            on_surrogate = ""
            if model is not None and limit in model.exceedances:
                probability, how = model.exceedances[limit]
                said = "not estimated" if probability is None else f"{probability:.3g}"
                on_surrogate = f"<br>surrogate: {said} ({html.escape(how)})"
            if row:
                count = int(round(row[3] * row[6]))
                unit = figure_unit(figure)
                unit = "" if not unit or unit.startswith("relative") else " " + html.escape(unit)
                label = f"P({html.escape(figure)} &gt; {number(limit)}{unit})"
                if count in (0, row[6]):
                    # The members bound the probability; they do not estimate it.
                    bound = f"below {row[5]:.3g}" if count == 0 else f"above {row[4]:.3g}"
                    value = "beyond the data"
                    note = (f"{'no member reached it' if count == 0 else 'every member exceeded it'}: {count} of "
                            f"{row[6]} members; {bound} at 95 % confidence{on_surrogate}")
                else:
                    value = f"{row[3]:.3f}"
                    note = f"{count} of {row[6]} members; 95 % interval {row[4]:.3f} – {row[5]:.3f}{on_surrogate}"
                cards.append(run_report.card(label, value, note))
    return cards


def groups_section(study, sample_cube):
    """The groups (factors) and the rank correlations asked for and achieved."""
    parts = []
    grouped = [(name, factor) for name, factor in zip(study.factor_names, study.factors) if len(factor) > 1]
    if grouped:
        parts.append("<p>Inputs moved together as one factor of the indices:</p>" + run_report.table(
            ["group", "inputs"], [[html.escape(name), html.escape(", ".join(study.names[c] for c in factor))]
                                  for name, factor in grouped]))
    rows = []
    for columns, spearman in study.correlation_blocks:
        for a in range(len(columns)):
            for b in range(a + 1, len(columns)):
                achieved = statistics.spearman(sample_cube[:, columns[a]], sample_cube[:, columns[b]])
                rows.append([html.escape("%s, %s" % (study.names[columns[a]], study.names[columns[b]])),
                             run_report.number(spearman[a][b], 3), run_report.number(achieved, 3)])
    if rows:
        parts.append("<p>Rank correlations (Spearman) asked for in the study file and achieved in the sample:</p>"
                     + run_report.table(["inputs", "asked", "achieved"], rows, numeric=(1, 2)))
    if study.correlations_ignored:
        parts.append("<p>The study file's rank correlations do not apply to Morris trajectories.</p>")
    return "<h2>Groups and correlations</h2>" + "".join(parts) if parts else ""


INDEX_DEFINITIONS = (
    "<p>The first-order index S of an input is the share of the figure's variance that the input explains "
    "on its own: how much the variance would fall, on average, were the input known. The total index ST is "
    "the share in which the input takes part at all, alone or with others: ST − S is its interactions, and "
    "an input of ST near 0 can be fixed anywhere in its range without changing the figure. Both lie in "
    "[0, 1]; the 95 % interval beside each says how far the estimate may lie from the index the design "
    "stands for.</p>")


def q2_definition(trusted_q2):
    return ("<p>Q² = 1 − Σ(y − ŷ)² / Σ(y − ȳ)² compares each member's value y with the surrogate's prediction ŷ "
            "of it from a fit that did not see it: 1 is a perfect surrogate, 0 one no better than the mean. "
            f"From Q² ≥ {trusted_q2:g} the surrogate's indices and probabilities are trusted; below, they are "
            "greyed and their reason given: more members, not a different reading, will settle them.</p>")


def _model_indices(model):
    return {key: np.asarray(getattr(model, key), dtype=float) for key in (
        "first", "first_low", "first_high", "total", "total_low", "total_high")}


def surrogate_section(study, figure_names, sobol_results, surrogate_models, trusted_q2, picture_dir):
    number = run_report.number
    rows = []
    for figure in figure_names:
        model = surrogate_models.get(figure)
        if model is None:
            continue
        verdict = "trusted" if model.q2 >= trusted_q2 else "not trusted"
        rows.append([html.escape(figure), html.escape(model.description), number(model.q2, 4),
                     html.escape(model.q2_method), verdict])
    trusted = [row[0] for row in rows if row[4] == "trusted"]
    body = [f"<h2>Surrogate</h2><p>Each figure's surrogate, fitted to every member with a value, and its accuracy on "
            f"members it was not fitted to (Q²). Trusted (Q² ≥ {trusted_q2:g}): "
            f"{', '.join(trusted) if trusted else 'none'}.</p>", q2_definition(trusted_q2),
            run_report.table(["figure", "surrogate", "Q²", "how", "verdict"], rows, numeric=(2,))]
    rows = []
    for figure, model in surrogate_models.items():
        sampling = sobol_results.get(figure)
        doubt = None if model.q2 >= trusted_q2 else "not trusted: Q² %.3f below %g" % (model.q2, trusted_q2)
        for g, name in enumerate(study.factor_names):
            cells = [html.escape(figure), html.escape(name)]
            for key in ("first", "total"):
                cell = _with_interval(getattr(model, key)[g], getattr(model, key + "_low")[g],
                                      getattr(model, key + "_high")[g], 3)
                cells.append(cell if doubt is None else
                             f'<span class="muted">{cell}<br>{html.escape(doubt)}</span>')
            if sobol_results:
                cells += ["–", "–"] if sampling is None else [
                    _sampling_index(sampling[key][g], sampling[key + "_low"][g], sampling[key + "_high"][g])
                    for key in ("first", "total")]
            rows.append(cells)
    headers = ["figure", "input", "first order (surrogate)", "total (surrogate)"]
    if sobol_results:
        headers += ["first order (sampling)", "total (sampling)"]
    body.append("<p>Sobol indices from the surrogate, with 95 % intervals from refits without each tenth of the "
                "members (grouped jackknife; kriging's also hold the error of its estimator on the predictor)"
                + ("; beside them the sampling estimates of the Saltelli design." if sobol_results else ".")
                + "</p>" + INDEX_DEFINITIONS)
    body.append(run_report.table(headers, rows, numeric=tuple(range(2, len(headers)))))
    body.append(sobol_picture({figure: _model_indices(model) for figure, model in surrogate_models.items()},
                              study.factor_names, picture_dir, name="surrogate_sobol",
                              caption="Sobol first-order and total indices of each figure from its surrogate, with "
                                      "their 95 % intervals; an untrusted surrogate's bars are pale",
                              faded={figure for figure, model in surrogate_models.items()
                                     if not model.q2 >= trusted_q2}))
    series = {figure: [(size, {"total": total}) for size, _, total in model.convergence[:-1]]
              + [(model.members, _model_indices(model))] for figure, model in surrogate_models.items()
              if len(getattr(model, "convergence", ())) > 1}
    body.append(convergence_picture(series, study.factor_names, picture_dir, name="surrogate_convergence",
                                    unit="members", caption="Total index of each input from surrogates fitted to the "
                                    "first quarter, half and all of the members, with the 95 % interval of all"))
    body.append(predicted_picture(surrogate_models, figure_names, picture_dir))
    return "".join(body)


def write_report(path, out_dir, study, plan, cube, figure_names, values, states, stat_rows, sobol_results,
                 morris_results, sentences, failure_rows, members, surrogate_models=None, trusted_q2=0.9):
    number = run_report.number
    surrogate_models = surrogate_models or {}
    complete = states.count("complete")
    title = "boreholesim study %s" % os.path.basename(out_dir)
    body = [f"<h1>{html.escape(title)}</h1>",
            f'<p class="meta">{html.escape(study.method)} design, {plan["n"]} points, {len(states)} members '
            f"({complete} complete), seed {study.seed}; numpy {html.escape(plan['versions']['numpy'])}, "
            f"scipy {html.escape(plan['versions']['scipy'])}.</p>"]
    cards = exceedance_cards(study, figure_names, stat_rows, surrogate_models)
    if cards:
        body.append("<h2>Exceedance probabilities</h2><div class=\"cards\">" + "".join(cards) + "</div>")
    if sentences or complete < len(states):
        body.append("<h2>Reading the sample</h2><ul>")
        body += [f"<li>{html.escape(s)}</li>" for s in sentences]
        failed = [i for i, s in enumerate(states) if s != "complete"]
        if failed:
            listed = ", ".join("%d" % i for i in failed[:40]) + (" …" if len(failed) > 40 else "")
            body.append(f"<li>{len(failed)} member{'s' if len(failed) != 1 else ''} without figures "
                        f"(failed, stopped or not run): {listed}. A Saltelli block holding one is left out of the "
                        "Sobol estimates; the statistics use the other members.</li>")
        body.append("</ul>")
        if failed:
            body.append("<p>Members without figures per quarter of each input's range (low to high):</p>")
            body.append(run_report.table(["input", "first", "second", "third", "fourth"],
                                         [[html.escape(name)] + cells for name, cells in failure_rows],
                                         numeric=(1, 2, 3, 4)))
    sample = np.arange(len(values)) if study.method != "saltelli" else np.nonzero(
        (np.arange(len(values)) % study.block) < 2)[0]
    morris = study.method == "morris"
    if not morris:
        rows = []
        for figure in figure_names:
            cells = [labelled_figure(figure)]
            for p in (0.05, 0.5, 0.95):
                row = _stat(stat_rows, figure, "quantile_%g" % p)
                cells.append("–" if row is None else _with_interval(row[3], row[4], row[5]))
            row = _stat(stat_rows, figure, "wilks_upper_95_95")
            cells.append("–" if row is None else number(row[3]))
            mean, spread = _stat(stat_rows, figure, "mean"), _stat(stat_rows, figure, "standard_deviation")
            cells.append("–" if mean is None else number(mean[3]) + (
                "" if spread is None else f'<br><span class="muted">± {number(spread[3])}</span>'))
            cells.append("0" if mean is None else str(mean[6]))
            rows.append(cells)
        body.append("<h2>Quantiles</h2><p>Each quantile with its distribution-free 95 % interval of order "
                    "statistics, in the figure's unit; the Wilks bound is the one-sided 95/95 upper tolerance "
                    "bound (at least 59 values); the mean with the standard deviation of the members.</p>")
        body.append(run_report.table(["figure", "5 %", "median", "95 %", "Wilks 95/95", "mean ± sd", "n"], rows,
                                     numeric=(1, 2, 3, 4, 5, 6)))
    if surrogate_models:
        body.append(surrogate_section(study, figure_names, sobol_results, surrogate_models, trusted_q2,
                                      out_dir))
    if sobol_results:
        rows = []
        for figure, result in sobol_results.items():
            for g, name in enumerate(study.factor_names):
                rows.append([html.escape(figure), html.escape(name)] + [
                    _sampling_index(result[key][g], result[key + "_low"][g], result[key + "_high"][g])
                    for key in ("first", "total")])
        body.append("<h2>Sobol indices of the sampling estimators</h2>" + INDEX_DEFINITIONS + run_report.table(
            ["figure", "input", "first order", "total"], rows, numeric=(2, 3)))
        body.append(sobol_picture(sobol_results, study.factor_names, out_dir))
        series = {}
        for f, figure in enumerate(figure_names):
            if figure in sobol_results and np.isfinite(sobol_results[figure]["total"]).any():
                blocks = values[:, f].reshape(-1, study.block)
                series[figure] = [(size, indices.sobol_indices(blocks[:size], replicates=study.replicates))
                                  for size in (len(blocks) // d for d in (8, 4, 2, 1)) if size >= 4]
        body.append(convergence_picture(series, study.factor_names, out_dir))
    if morris_results:
        rows = []
        for figure, measures in morris_results.items():
            for name, m in zip(study.factor_names, measures):
                rows.append([html.escape(figure), html.escape(name),
                             _with_interval(m["mu_star"], m["mu_star_low"], m["mu_star_high"]), number(m["sigma"]),
                             str(m["count"])])
        body.append("<h2>Morris screening</h2><p>Elementary effects per unit of each input's probability scale. "
                    "Trajectory points are no random sample of the inputs: the screening gives no quantiles or "
                    "probabilities.</p>"
                    + run_report.table(["figure", "input", "mu*", "sigma", "effects"], rows, numeric=(2, 3, 4)))
        body.append(morris_picture(morris_results, study.factor_names, out_dir))
    physical = np.column_stack([marginal.ppf(cube[sample, j]) for j, marginal in enumerate(study.marginals)])
    if not morris:
        rows = []
        for figure in figure_names:
            for name in study.names:
                spearman, partial = _stat(stat_rows, figure, "spearman", name), _stat(
                    stat_rows, figure, "partial_rank_correlation", name)
                if spearman:
                    rows.append([html.escape(figure), html.escape(name), number(spearman[3], 3),
                                 number(partial[3], 3)])
        body.append("<h2>Rank correlations</h2>" + run_report.table(["figure", "input", "Spearman", "partial rank"],
                                                                    rows, numeric=(2, 3)))
        pictures = [distribution_pictures(figure_names, values[sample], study.limits, out_dir),
                    scatter_pictures(figure_names, values[sample], physical, study.names, out_dir)]
    else:
        pictures = []
    if members is not None:
        pictures.append(horsetail_picture(out_dir, members, states, out_dir))
    if any(pictures):
        body.append("<h2>Distributions</h2>" + "".join(pictures))
    body.append(groups_section(study, cube[sample]))
    body.append("<h2>Inputs</h2>" + run_report.table(
        ["input", "distribution"], [[html.escape(input_label(name)), html.escape(", ".join(
            "%s = %s" % item for item in study.study_table["parameters"][name].items()))] for name in study.names]))
    body.append(input_pictures(physical, study.names, out_dir))
    run_report.write_page(path, title, body)
