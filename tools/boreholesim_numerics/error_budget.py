"""The numerical-error budget of a run: for every headline figure
(grid_study.FIGURES) its three numerical errors, each measured where the run
has what measures it, and their combination as ASME V&V 20 (2009) combines
the numerical uncertainties, the root sum of their squares:

  rounding        the standard deviation of the figure over the members of
                  the run's digits study (tools/digits.py: the run's
                  "Initdat" under seeded random rounding, --perturb), from
                  their result files; at least two complete members
  iteration       how far the run's flow is from the converged flow of its
                  model: |figure of the run - figure of the steady run of the
                  same "Initdat"| where the grid study's unrefined member
                  ran --flow=steady (0 for a run that is steady itself); else,
                  for the block's largest speed only, |march - steady| largest
                  speed of the last flow update of the flow check
                  ("flow_check.csv", --flow-check)
  discretization  the grid convergence index of the grid study (gci.csv) in
                  the figure's unit, 1.25 |f1 - f2| / (r21^p - 1), used as it
                  is: a conservative stand-in for the standard uncertainty
  numerical       sqrt(rounding^2 + iteration^2 + discretization^2), given
                  only when all three are measured

A part that is missing is "not measured", never a zero: no digits study, no
steady run or flow check, no grid study, a study of another "Initdat", a
figure the files do not give, or a grid study whose values diverge or have
no order. Every part is in the unit of the figure.

    rows = budget(run_dir, values, fields_path, digits_dir, study_dir, flow_check_rows)
    write_budget_csv(path, rows);  budget_section(rows)  # HTML
"""

import math
import os

import numpy as np

from boreholesim_ensemble import members as ensemble_members

from . import grid_convergence, grid_study

BUDGET_CSV = "budget.csv"
BUDGET_COLUMNS = ("figure", "value", "rounding", "iteration", "discretization", "numerical", "unit")
PARTS = ("rounding", "iteration", "discretization")
NOT_MEASURED = "not measured"
FIELD_FILE = "fields.nc"   # the digits members' field file


def complete_members(study_dir, run_dir, values):
    """The member directories of a study that are complete and ran the run's "Initdat"."""
    found = []
    for member_dir in grid_study.member_directories(study_dir):
        if (grid_study.same_initdat(run_dir, member_dir)
                and ensemble_members.judge_member(member_dir, values["output_count"])[0] == "complete"):
            found.append(member_dir)
    return found


def rounding_spreads(run_dir, values, digits_dir):
    """{figure: standard deviation over the digits members} ({} without two complete members)."""
    member_dirs = complete_members(digits_dir, run_dir, values) if digits_dir and os.path.isdir(digits_dir) else []
    if len(member_dirs) < 2:
        return {}, "no digits study with two complete members of this Initdat"
    samples = []
    for member_dir in member_dirs:
        fields = os.path.join(member_dir, FIELD_FILE)
        samples.append(grid_study.headline_figures(member_dir, values, fields if os.path.isfile(fields) else None))
    spreads = {}
    for name, _, _ in grid_study.FIGURES:
        measured = [sample[name] for sample in samples if sample[name] is not None]
        if len(measured) >= 2:
            spreads[name] = float(np.std(measured, ddof=1))
    return spreads, "standard deviation over %d members of the digits study (--perturb)" % len(member_dirs)


def steady_member(study_dir, run_dir, values):
    """The grid study's unrefined member that ran --flow=steady on the run's "Initdat", or None."""
    for member_dir in complete_members(study_dir, run_dir, values):
        arguments = grid_study.read_member_arguments(member_dir)
        if grid_study.STEADY_FLOW in arguments and grid_study.refine_of(arguments) == 1:
            return member_dir
    return None


def iteration_distances(run_dir, values, study_dir, flow_check_rows):
    """({figure: |run - steady run|}, source) or, from the flow check, the block's largest speed only."""
    steady_dir = steady_member(study_dir, run_dir, values) if study_dir and os.path.isdir(study_dir) else None
    if steady_dir:
        # Both from the velocity list, so that no difference of the sources enters.
        run_figures = grid_study.headline_figures(run_dir, values)
        steady_figures = grid_study.headline_figures(steady_dir, values)
        distances = {name: abs(run_figures[name] - steady_figures[name]) for name, _, _ in grid_study.FIGURES
                     if run_figures[name] is not None and steady_figures[name] is not None}
        return distances, "distance from the steady run of the same Initdat (%s)" % os.path.relpath(steady_dir,
                                                                                                   run_dir)
    updates = [row for row in flow_check_rows or () if row["steady_iterations"] > 0]
    if updates:
        last = updates[-1]
        return ({"max_speed": abs(last["march_max_speed_m_s"] - last["steady_max_speed_m_s"])},
                "flow check: largest speed of the march against the steady flow at the last flow update "
                "(%.6g years); the other figures need a steady run" % last["time_years"])
    return {}, "no steady run of this Initdat and no flow check"


def discretization_indices(run_dir, study_dir):
    """({figure: index in its unit}, {figure: why not measured}, source) from the grid study's gci.csv."""
    path = os.path.join(study_dir or "", grid_study.GCI_CSV)
    if not study_dir or not os.path.isfile(path):
        return {}, {}, "no grid study"
    members = grid_study.member_directories(study_dir)
    if not members or not grid_study.same_initdat(run_dir, members[0]):
        return {}, {}, "the grid study in %s is of another Initdat" % study_dir
    indices, reasons = {}, {}
    for row in grid_study.read_gci_csv(path):
        convergence = row["convergence"]
        if convergence in (grid_convergence.UNCHANGED, grid_convergence.FINE_EQUALS_MEDIUM):
            indices[row["figure"]] = 0.0
        elif convergence in grid_convergence.WITH_INDEX + (grid_convergence.ZERO_FINE,):
            indices[row["figure"]] = grid_convergence.absolute_gci(
                grid_study.cell(row, "fine"), grid_study.cell(row, "medium"), grid_study.cell(row, "order"),
                grid_study.cell(row, "r21"))
        else:
            reasons[row["figure"]] = convergence
    return indices, reasons, "grid convergence index of the grid study (%s)" % os.path.basename(study_dir)


def budget(run_dir, values, fields_path, digits_dir, study_dir, flow_check_rows):
    """The budget: (rows of BUDGET_COLUMNS as numbers or NOT_MEASURED, {part: source}, {figure: note})."""
    figures_of_run = grid_study.headline_figures(run_dir, values, fields_path)
    rounding, rounding_source = rounding_spreads(run_dir, values, digits_dir)
    iteration, iteration_source = iteration_distances(run_dir, values, study_dir, flow_check_rows)
    discretization, reasons, discretization_source = discretization_indices(run_dir, study_dir)
    rows = []
    for name, _, unit in grid_study.FIGURES:
        parts = {"rounding": rounding.get(name), "iteration": iteration.get(name),
                 "discretization": discretization.get(name)}
        measured = [value for value in parts.values() if value is not None]
        row = {"figure": name, "value": figures_of_run[name], "unit": unit,
               "numerical": math.sqrt(sum(v * v for v in measured)) if len(measured) == len(PARTS) else None}
        row.update(parts)
        rows.append({key: NOT_MEASURED if value is None else value for key, value in row.items()})
    sources = {"rounding": rounding_source, "iteration": iteration_source, "discretization": discretization_source}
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

    head = ("Figure", "Value", "Rounding", "Iteration", "Discretization", "Numerical (root sum of squares)")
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
                    (shown(row["value"], 7), shown(row["rounding"]), shown(row["iteration"]), discretization)),
            numerical))
    listed = "".join("<li><b>%s</b>: %s</li>" % (part, html.escape(sources[part])) for part in PARTS)
    return ("<h2>Numerical-error budget</h2>"
            "<p>Each headline figure's three numerical errors, in the figure's unit, and their combination as "
            "ASME V&amp;V 20 combines numerical uncertainties: the root sum of the squares, given only when "
            "all three parts are measured. \"not measured\" marks a part the run has nothing to measure "
            "with.</p><ul>%s</ul><div class=\"scroll\"><table>%s</table></div>"
            "<p class=\"muted\">The discretization part is the grid convergence index as it is (factor of "
            "safety 1.25, a band of about 95 %%), wider than a standard uncertainty; the rounding part is a "
            "standard deviation; the iteration part a distance. The budget is written to %s beside the "
            "report.</p>"
            % (listed, "".join(cells), BUDGET_CSV))
