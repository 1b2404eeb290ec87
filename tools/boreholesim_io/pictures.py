"""The pictures of a finished run, drawn from a run loaded by
boreholesim_io.runs.load_run: the drawing behind tools/plot_results.py (whose
header lists the pictures) and the pictures of the run report (tools/report.py).

  draw_run(run, out_dir)    writes every picture into out_dir; returns their paths
  image_names(output_count) the names of the pictures of a run
  thinned_vectors, pressure_section_layers
                            what a picture shows of the velocity list and of "press.grd"

Needs numpy and matplotlib. Every picture is written whole through
boreholesim_io.files.
"""

import errno
import os

import numpy as np
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib import patheffects  # noqa: E402

from . import derived, figures, files  # noqa: E402

# Every picture has this size: 12 x 9 inches at 100 dots per inch.
FIGURE_INCHES = (12.0, 9.0)
FIGURE_DPI = 100

CONCENTRATION_DECADES = 6    # orders of magnitude shown below the largest concentration
ARROWS_ACROSS = 40           # at most this many flow arrows side by side in a layer

# ---------------------------------------------------------------------------
# File names

def image_names(output_count):
    """The PNG files the tool writes for a run with `output_count` passes."""
    names = []
    for pass_number in range(1, output_count + 1):
        names += [f"temperature_map_{pass_number:02d}.png",
                  f"concentration_section_{pass_number:02d}.png",
                  f"concentration_map_{pass_number:02d}.png",
                  f"temperature_profile_{pass_number:02d}.png"]
    if output_count > 0:
        names += ["pressure_section.png", "time_series.png"]
    return names


# ---------------------------------------------------------------------------
# Drawing

def new_figure():
    return plt.figure(figsize=FIGURE_INCHES, dpi=FIGURE_DPI, layout="constrained")


def save_figure(figure, path):
    """Writes the figure as a PNG, whole (see files.replacing), and closes it."""
    try:
        with files.replacing(path) as stream:
            figure.savefig(stream, format="png", dpi=FIGURE_DPI)
    finally:
        plt.close(figure)


def pass_label(results):
    return f"pass {results.number}, model time {results.model_time:.1f} years"


def colour_limits(value_range):
    """Colour scale from the header's range of the model nodes (extrapolated values beyond it saturate)."""
    low, high = value_range
    if high <= low:
        half_width = max(abs(low) * 1e-3, 1e-12)
        return low - half_width, high + half_width
    return low, high


def linear_scale(value_range, colour_map):
    low, high = colour_limits(value_range)
    return matplotlib.colors.Normalize(vmin=low, vmax=high), plt.get_cmap(colour_map)


def concentration_scale(value_range):
    """Logarithmic scale over CONCENTRATION_DECADES below the largest node value.

    The released solute falls off by orders of magnitude within metres of the
    wells; lower values and zero take the lowest colour.
    """
    high = value_range[1]
    if not high > 0.0:
        return linear_scale(value_range, "viridis")
    colours = plt.get_cmap("viridis").copy()
    colours.set_bad(colours(0.0))
    colours.set_under(colours(0.0))
    return matplotlib.colors.LogNorm(vmin=high * 10.0 ** -CONCENTRATION_DECADES, vmax=high, clip=True), colours


CONCENTRATION_LABEL = f"concentration (dimensionless; log scale over {CONCENTRATION_DECADES} decades)"


def outlined(colour="white"):
    """Line style that stays visible on any colour: a black rim around `colour`."""
    return {"color": colour, "path_effects": [patheffects.withStroke(linewidth=3.5, foreground="black")]}


def draw_plan_map(run, grid, title, colour_label, scale, path):
    """A horizontal map clipped at the block, with the well centres marked."""
    values = run.values
    figure = new_figure()
    axes = figure.add_subplot()
    norm, colour_map = scale
    mesh = axes.pcolormesh(run.map_x, run.map_y, grid.values, shading="nearest", cmap=colour_map, norm=norm)
    colour_bar = figure.colorbar(mesh, ax=axes)
    colour_bar.set_label(colour_label)
    # Hollow rings, so that the values at the well centres stay visible.
    wells_x, wells_y = zip(*derived.well_positions(values))
    axes.plot(wells_x, wells_y, linestyle="none", marker="o", markersize=16, markerfacecolor="none",
              markeredgecolor="white", markeredgewidth=2.0, clip_on=False, zorder=5,
              path_effects=[patheffects.withStroke(linewidth=4, foreground="black")],
              label="well centres (wells 1 to 4)")
    axes.set_xlim(0.0, values["domain_length_x"])
    axes.set_ylim(0.0, values["domain_length_y"])
    axes.set_aspect("equal")
    axes.set_xlabel("x (m)")
    axes.set_ylabel("y (m)")
    axes.set_title(title)
    axes.legend(loc="upper right")
    save_figure(figure, path)


def mid_layer_description(run):
    depth = run.values["domain_depth"] - run.mid_layer_height
    return f"waste-zone middle layer {run.zone_mid_layer}, depth {depth:.0f} m"


def mark_waste_zone(axes, run):
    """The waste-zone layers of the model, the map layer and the two wells of the section.

    Each layer k is drawn as the band (k - 1) dz +- dz/2; the lines run along
    the outer edges of the bands of the first and the last waste-zone layer.
    """
    values = run.values
    first, last = run.zone_first_layer, run.zone_last_layer
    if first <= last and last >= 1 and first <= values["nz"]:
        bottom = max((first - 1.5) * run.dz, 0.0)
        top = min((last - 0.5) * run.dz, values["domain_depth"])
        for height in (bottom, top):
            axes.axhline(height, linestyle="--", linewidth=1.5, **outlined())
        axes.plot([], [], linestyle="--", linewidth=1.5, label=f"waste zone (layers {first} to {last})",
                  **outlined())
    axes.axhline(run.mid_layer_height, linestyle=":", linewidth=1.5,
                 label=f"middle layer {run.zone_mid_layer} (of the maps)", **outlined())
    axes.plot([0.0, values["well_spacing_x"]], [values["domain_depth"]] * 2, linestyle="none", marker="v",
              markersize=14, markerfacecolor="red", markeredgecolor="black", clip_on=False, zorder=6,
              label="wells 1 and 2")


def thinned_vectors(vectors, smallest_gap):
    """The flow vectors with at most one per `smallest_gap` metres along x in each layer.

    The grid is refined towards the wells; drawn at every node the arrows there
    would pile up. Of a run of close nodes the first (nearest x = 0) is kept.
    """
    if len(vectors) == 0:
        return vectors
    order = np.lexsort((vectors[:, 0], vectors[:, 1]))
    kept = []
    layer_height, last_x = None, None
    for index in order:
        x, height = vectors[index, 0], vectors[index, 1]
        if height != layer_height or x - last_x >= smallest_gap:
            kept.append(index)
            layer_height, last_x = height, x
    return vectors[np.sort(kept)]


def draw_concentration_section(run, results, path):
    values = run.values
    grid = results.concentration_section
    figure = new_figure()
    axes = figure.add_subplot()
    norm, colour_map = concentration_scale(grid.value_range)
    heights = np.arange(grid.rows) * run.dz
    mesh = axes.pcolormesh(run.map_x, heights, grid.values, shading="nearest", cmap=colour_map, norm=norm)
    colour_bar = figure.colorbar(mesh, ax=axes)
    colour_bar.set_label(CONCENTRATION_LABEL)
    mark_waste_zone(axes, run)

    # Flow vectors: direction from vx and vz, length relative to the fastest listed node.
    listed = results.velocities
    section_speed = figures.section_max_speed(listed)
    fastest = section_speed if section_speed is not None else 0.0
    vectors = thinned_vectors(listed, values["domain_length_x"] / ARROWS_ACROSS)
    if fastest > 0.0:
        axes.quiver(vectors[:, 0], vectors[:, 1], vectors[:, 4] / fastest, vectors[:, 5] / fastest,
                    angles="uv", scale_units="width", scale=ARROWS_ACROSS / 2.0, width=0.003,
                    color="white", edgecolor="black", linewidth=0.5, zorder=4)
        axes.plot([], [], linestyle="none", marker=r"$\rightarrow$", markersize=15, color="black",
                  label=f"Darcy velocity; the longest arrow is {fastest:.3g} m/s")
    else:
        axes.plot([], [], linestyle="none", label="no flow vectors listed: the water is at rest")
    axes.set_xlim(0.0, values["domain_length_x"])
    axes.set_ylim(0.0, values["domain_depth"])
    axes.set_xlabel("x (m)")
    axes.set_ylabel("height above the bottom of the block (m)")
    axes.set_title(f"Concentration and flow in the section through wells 1 and 2 (y = 0)\n{pass_label(results)}")
    axes.legend(loc="upper right")
    save_figure(figure, path)


def draw_temperature_profile(run, results, path):
    values = run.values
    figure = new_figure()
    axes = figure.add_subplot()
    axes.plot(results.profile[:, 0], results.profile[:, 1], marker="o", markersize=4, color="tab:red",
              label="model nodes")
    for well_x, name in ((0.0, "well 1"), (values["well_spacing_x"], "well 2")):
        axes.axvline(well_x, color="grey", linestyle="--", linewidth=1)
        axes.annotate(name, (well_x, 1.0), xycoords=("data", "axes fraction"), xytext=(4, -14),
                      textcoords="offset points", color="grey")
    axes.set_xlim(0.0, values["domain_length_x"])
    axes.set_xlabel("x (m)")
    axes.set_ylabel("temperature (°C)")
    axes.set_title(f"Temperature along y = 0, {mid_layer_description(run)}\n{pass_label(results)}")
    axes.grid(True, alpha=0.3)
    axes.legend(loc="upper right")
    save_figure(figure, path)


def pressure_section_layers(run):
    """(heights, values) of the model layers in "press.grd".

    The file always holds 41 rows and its header's second range is a horizontal
    extent; only the first nz rows are layers, at heights (k - 1) dz above the bottom.
    """
    layers = run.values["nz"]
    return np.arange(layers) * run.dz, run.pressure_section.values[:layers]


def draw_pressure_section(run, path):
    """The pressure section of the last pass."""
    values = run.values
    grid = run.pressure_section
    heights, layer_values = pressure_section_layers(run)
    figure = new_figure()
    axes = figure.add_subplot()
    low, high = colour_limits(grid.value_range)
    reach = max(abs(low), abs(high))
    mesh = axes.pcolormesh(run.map_x, heights, layer_values,
                           shading="nearest", cmap="coolwarm", vmin=-reach, vmax=reach)
    colour_bar = figure.colorbar(mesh, ax=axes)
    colour_bar.set_label("pressure deviation from hydrostatic (Pa)")
    mark_waste_zone(axes, run)
    last = run.passes[-1]
    axes.set_xlim(0.0, values["domain_length_x"])
    axes.set_ylim(0.0, values["domain_depth"])
    axes.set_xlabel("x (m)")
    axes.set_ylabel("height above the bottom of the block (m)")
    axes.set_title(f"Pressure deviation in the section through wells 1 and 2 (y = 0)\n"
                   f"last pass: {pass_label(last)}")
    axes.legend(loc="upper right")
    save_figure(figure, path)


def draw_time_series(run, path):
    series = run.time_series
    figure = new_figure()
    temperature_axes, heat_axes = figure.subplots(2, 1, sharex=True)
    temperature_axes.plot(series[:, 0], series[:, 1], color="tab:red")
    temperature_axes.set_ylabel("temperature (°C)")
    temperature_axes.set_title(f"Centre of well 1, {mid_layer_description(run)}")
    heat_axes.plot(series[:, 0], series[:, 2], color="tab:orange")
    heat_axes.set_ylabel("decay heat production (W/m³)")
    heat_axes.set_xlabel("model time (years)")
    heat_axes.set_title("Heat production of the waste")
    for axes in (temperature_axes, heat_axes):
        for results in run.passes:
            axes.axvline(results.model_time, color="grey", linestyle=":", linewidth=1)
        axes.grid(True, alpha=0.3)
    if len(series) == 0:
        temperature_axes.text(0.5, 0.5, "no time step was run", transform=temperature_axes.transAxes,
                              ha="center")
    heat_axes.plot([], [], color="grey", linestyle=":", label="output times (end of each pass)")
    heat_axes.legend(loc="upper right")
    save_figure(figure, path)


def draw_run(run, out_dir):
    """Writes every picture of the run into out_dir; returns the paths written.
    A symbolic link as out_dir is refused (OSError): the pictures would land
    wherever it leads."""
    if os.path.islink(out_dir):
        raise OSError(errno.ELOOP, "it is a symbolic link; the pictures go only into a directory of their own")
    os.makedirs(out_dir, exist_ok=True)
    written = []

    def target(name):
        path = os.path.join(out_dir, name)
        written.append(path)
        return path

    for results in run.passes:
        number = results.number
        draw_plan_map(run, results.temperature_map,
                      f"Temperature, {mid_layer_description(run)}\n{pass_label(results)}",
                      "temperature (°C)", linear_scale(results.temperature_map.value_range, "inferno"),
                      target(f"temperature_map_{number:02d}.png"))
        draw_concentration_section(run, results, target(f"concentration_section_{number:02d}.png"))
        draw_plan_map(run, results.concentration_map,
                      f"Concentration, {mid_layer_description(run)}\n{pass_label(results)}",
                      CONCENTRATION_LABEL, concentration_scale(results.concentration_map.value_range),
                      target(f"concentration_map_{number:02d}.png"))
        draw_temperature_profile(run, results, target(f"temperature_profile_{number:02d}.png"))
    if run.passes:
        draw_pressure_section(run, target("pressure_section.png"))
        draw_time_series(run, target("time_series.png"))
    return written
