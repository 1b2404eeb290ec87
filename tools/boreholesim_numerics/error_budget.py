"""The numerical-error budget of a run: for every headline figure
(grid_study.FIGURES) its three numerical parts, each a standard uncertainty
of the level the run is (R = 1 for a plain run), each measured where the
run has what measures it, and their combination as ASME V&V 20 (2009)
combines standard uncertainties, the root sum of their squares:

  discretization  the grid study's uncertainty of the run's own level in the
                  grid direction (uncertainty.csv: least squares or Celik with
                  Roache's rule, or the resolution of a quantized figure),
                  divided by its coverage factor (U / 1.15; q / (2 sqrt 3) for a
                  resolution +-q/2). The grid direction refines the grid and
                  the time step together, so its part holds both; the time
                  direction of the study only says how they share it and is
                  not counted again.
  rounding        the standard deviation of the figure over the study's member
                  of the run's level and its perturbed twins (--perturb), as
                  measured at that level; without them, for a run at R = 1,
                  over the members of the run's digits study (tools/digits.py)
  iteration       the flow solver's own measure: for the block's largest
                  speed the distance of the march from the steady flow at the
                  last flow update of the flow check ("flow_check.csv"); for a
                  run whose flow is the steady solve, 0 (its relative residual
                  is 1e-10 and below, far under the rounding); for the other
                  figures of a march run |run - steady member of the study|
                  where that exceeds twice the rounding of the level (below it
                  the difference is rounding, counted once under rounding)
  numerical       sqrt(rounding^2 + iteration^2 + discretization^2), given only
                  when all three are measured; a standard uncertainty (twice it
                  is a band of about 95 %)

A part that is missing is "not measured", never a zero: no study, a study of
another "Initdat", a figure the files do not give, or a study that gives no
uncertainty (no order, an extrapolation outside the physical range). Every
part is in the unit of the figure, and budget.csv names the level of each.

    rows, sources, reasons = budget(run_dir, values, fields_path, digits_dir, study_dir, flow_check_rows)
    write_budget_csv(path, rows);  budget_section(rows, sources, reasons)  # HTML
"""

import math
import os

import numpy as np

from boreholesim_ensemble import members as ensemble_members

from . import grid_study

BUDGET_CSV = "budget.csv"
BUDGET_COLUMNS = ("figure", "value", "level", "rounding", "rounding_level", "iteration", "iteration_level",
                  "discretization", "discretization_level", "numerical", "unit")
PARTS = ("rounding", "iteration", "discretization")
NOT_MEASURED = "not measured"
FIELD_FILE = "fields.nc"   # the digits members' field file
ROUNDING_MULTIPLE = 2.0    # a march - steady distance within this many rounding deviations is rounding


def complete_members(study_dir, run_dir, values):
    """The member directories of a study that are complete and ran the run's "Initdat"."""
    found = []
    for member_dir in grid_study.member_directories(study_dir):
        if (grid_study.same_initdat(run_dir, member_dir)
                and ensemble_members.judge_member(member_dir, values["output_count"])[0] == "complete"):
            found.append(member_dir)
    return found


def run_level(run_dir):
    """The grid refinement R of the run (1 for a plain run; a study member's from its options)."""
    return grid_study.refine_of(grid_study.read_member_arguments(run_dir))


def level_name(refine):
    return "R=%d" % refine


def study_rows(run_dir, study_dir):
    """({figure: uncertainty.csv row of the grid direction at the run's level}, source) or ({}, why not)."""
    path = os.path.join(study_dir or "", grid_study.UNCERTAINTY_CSV)
    if not study_dir or not os.path.isfile(path):
        return {}, "no grid study"
    members = grid_study.member_directories(study_dir)
    if not members or not grid_study.same_initdat(run_dir, members[0]):
        return {}, "the grid study in %s is of another Initdat" % study_dir
    level = level_name(run_level(run_dir))
    rows = {row["figure"]: row for row in grid_study.read_uncertainty_csv(path)
            if row["direction"] == "grid" and row["level"] == level}
    if not rows:
        return {}, "the grid study in %s has no level %s" % (study_dir, level)
    return rows, "grid study %s, level %s" % (os.path.basename(study_dir), level)


def discretization_parts(rows):
    """({figure: standard uncertainty}, {figure: why not measured})."""
    parts, reasons = {}, {}
    for name, row in rows.items():
        value = grid_study.cell(row, "standard_uncertainty")
        if math.isfinite(value):
            parts[name] = value
        else:
            reasons[name] = row["basis"]
    return parts, reasons


def digits_spreads(run_dir, values, digits_dir):
    """{figure: standard deviation over the digits members} ({} without two complete members)."""
    member_dirs = complete_members(digits_dir, run_dir, values) if digits_dir and os.path.isdir(digits_dir) else []
    if len(member_dirs) < 2:
        return {}
    samples = []
    for member_dir in member_dirs:
        fields = os.path.join(member_dir, FIELD_FILE)
        samples.append(grid_study.headline_figures(member_dir, values, fields if os.path.isfile(fields) else None))
    spreads = {}
    for name, _, _ in grid_study.FIGURES:
        measured = [sample[name] for sample in samples if sample[name] is not None]
        if len(measured) >= 2:
            spreads[name] = float(np.std(measured, ddof=1))
    return spreads


def rounding_parts(run_dir, values, digits_dir, rows, level):
    """({figure: standard deviation}, {figure: level}, source)."""
    measured = {name: grid_study.cell(row, "rounding") for name, row in rows.items()}
    parts = {name: value for name, value in measured.items() if math.isfinite(value)}
    if parts:
        return parts, dict.fromkeys(parts, level), ("standard deviation over the study's member of level %s and its "
                                                    "perturbed twins (--perturb)" % level)
    if run_level(run_dir) == 1:
        spreads = digits_spreads(run_dir, values, digits_dir)
        if spreads:
            return spreads, dict.fromkeys(spreads, level), "standard deviation over the digits study's members"
    return {}, {}, "no perturbed members at level %s and no digits study" % level


def steady_member(study_dir, run_dir, values):
    """The study's unperturbed member at R = 1 (no time refinement) that ran --flow=steady, or None."""
    for member_dir in complete_members(study_dir, run_dir, values):
        arguments = grid_study.read_member_arguments(member_dir)
        if (grid_study.STEADY_FLOW in arguments and grid_study.refine_of(arguments) == 1
                and grid_study.REFINE_TIME_OPTION not in arguments and grid_study.PERTURB_OPTION not in arguments):
            return member_dir
    return None


def iteration_parts(run_dir, values, study_dir, flow_check_rows, rounding, level):
    """({figure: iteration part}, {figure: level}, source)."""
    parts, notes = {}, []
    steady_dir = steady_member(study_dir, run_dir, values) if study_dir and os.path.isdir(study_dir) else None
    if steady_dir and run_level(run_dir) == 1:
        run_figures = grid_study.headline_figures(run_dir, values)
        steady_figures = grid_study.headline_figures(steady_dir, values)
        for name, _, _ in grid_study.FIGURES:
            if run_figures[name] is None or steady_figures[name] is None or name not in rounding:
                continue
            distance = abs(run_figures[name] - steady_figures[name])
            parts[name] = distance if distance > ROUNDING_MULTIPLE * rounding[name] else 0.0
        notes.append("|run - steady run of the same Initdat| where it exceeds twice the rounding, else 0 (the "
                     "difference is rounding, counted under rounding); 0 for a run whose flow is the steady solve")
    updates = [row for row in flow_check_rows or () if row["steady_iterations"] > 0]
    if updates:
        last = updates[-1]
        parts["max_speed"] = abs(last["march_max_speed_m_s"] - last["steady_max_speed_m_s"])
        notes.append("largest speed: the march against the steady flow at the last flow update of the flow check "
                     "(%.6g years)" % last["time_years"])
    if not notes:
        return {}, {}, "no steady run of this Initdat and no flow check"
    return parts, dict.fromkeys(parts, level), "; ".join(notes)


def budget(run_dir, values, fields_path, digits_dir, study_dir, flow_check_rows):
    """The budget: (rows of BUDGET_COLUMNS as numbers, texts or NOT_MEASURED, {part: source}, {figure: note})."""
    figures_of_run = grid_study.headline_figures(run_dir, values, fields_path)
    level = level_name(run_level(run_dir))
    rows_of_level, study_source = study_rows(run_dir, study_dir)
    discretization, reasons = discretization_parts(rows_of_level)
    rounding, rounding_levels, rounding_source = rounding_parts(run_dir, values, digits_dir, rows_of_level, level)
    iteration, iteration_levels, iteration_source = iteration_parts(run_dir, values, study_dir, flow_check_rows,
                                                                    rounding, level)
    levels = {"rounding": rounding_levels, "iteration": iteration_levels,
              "discretization": dict.fromkeys(discretization, level)}
    rows = []
    for name, _, unit in grid_study.FIGURES:
        parts = {"rounding": rounding.get(name), "iteration": iteration.get(name),
                 "discretization": discretization.get(name)}
        measured = [value for value in parts.values() if value is not None]
        row = {"figure": name, "value": figures_of_run[name], "level": level, "unit": unit,
               "numerical": math.sqrt(sum(v * v for v in measured)) if len(measured) == len(PARTS) else None}
        row.update(parts)
        for part in PARTS:
            row[part + "_level"] = levels[part].get(name)
        rows.append({key: NOT_MEASURED if value is None else value for key, value in row.items()})
    sources = {"rounding": rounding_source, "iteration": iteration_source,
               "discretization": "%s: the uncertainty of the run's own level in standard uncertainty" % study_source
               if discretization else study_source}
    return rows, sources, reasons


def write_budget_csv(path, rows):
    grid_study.write_csv(path, BUDGET_COLUMNS,
                         [{key: value if isinstance(value, str) else repr(float(value)) for key, value in row.items()}
                          for row in rows])


def budget_section(rows, sources, reasons):
    """The report's HTML section of the budget."""
    import html

    def shown(value, digits=3):
        return html.escape(value) if isinstance(value, str) else "%.*g" % (digits, value)

    head = ("Figure", "Value", "Level", "Rounding", "Iteration", "Discretization",
            "Numerical u (root sum of squares)")
    cells = ["<tr>%s</tr>" % "".join("<th>%s</th>" % h for h in head)]
    for row in rows:
        measured = [row[part] for part in PARTS if not isinstance(row[part], str)]
        numerical = shown(row["numerical"])
        if isinstance(row["numerical"], str) and measured:
            missing = ", ".join(part for part in PARTS if isinstance(row[part], str))
            numerical += " (at least %.3g from the parts measured; %s missing)" % (
                math.sqrt(sum(v * v for v in measured)), missing)
        discretization = shown(row["discretization"])
        if row["figure"] in reasons:
            discretization += " (%s)" % html.escape(reasons[row["figure"]])
        cells.append("<tr><td>%s (%s)</td>%s<td class=\"number\">%s</td></tr>" % (
            html.escape(row["figure"]), html.escape(row["unit"]),
            "".join('<td class="number">%s</td>' % text for text in
                    (shown(row["value"], 7), shown(row["level"]), shown(row["rounding"]), shown(row["iteration"]),
                     discretization)),
            numerical))
    listed = "".join("<li><b>%s</b>: %s</li>" % (part, html.escape(sources[part])) for part in PARTS)
    return ("<h2>Numerical-error budget</h2>"
            "<p>Each headline figure's three numerical parts as standard uncertainties of the level the run is "
            "(R = 1 for a plain run), in the figure's unit, and their combination as ASME V&amp;V 20 combines "
            "standard uncertainties: the root sum of the squares, given only when all three parts are measured "
            "(twice it is a band of about 95 %%). \"not measured\" marks a part the run has nothing to measure "
            "with.</p><ul>%s</ul><div class=\"scroll\"><table>%s</table></div>"
            "<p class=\"muted\">The discretization part is the study's uncertainty U of the run's level divided by "
            "the coverage factor 1.15 (V&amp;V 20 reads U as a 95 %% band), or q / (2 sqrt 3) for a figure that "
            "moves in steps of q; the rounding part is a standard deviation measured at the run's level; the "
            "iteration part the solver's own measure, a difference that rounding decides counted once, under "
            "rounding. The grid direction refines the grid and the time step together, so its part holds both; "
            "the time direction of a study only shows how they share it. The budget, with the level of every "
            "part, is written to %s beside the report.</p>"
            % (listed, "".join(cells), BUDGET_CSV))
