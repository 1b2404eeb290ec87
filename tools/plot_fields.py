#!/usr/bin/python3
"""A 3-D picture of the solute plume from the field file of a run.

    tools/plot_fields.py FIELDS.nc [--time N] [--threshold C] [--out FILE.png]

Reads the field file that "boreholesim --fields FIELDS.nc" wrote and draws, at
output time N (1 = first; default: the last one in the file), every node whose
concentration (relative to the source) is at least C (default: the plume's
edge of the run report, boreholesim_io.figures.PLUME_THRESHOLD, 1e-6) as a point
coloured by the decade of its concentration, with the four wells as vertical
lines and their waste zones as thick segments. The view is the quarter block
of the model (the planes x = 0 and y = 0 through the first well are symmetry
planes), cut to the plume, the waste zone and the wells. Writes a PNG of
1200 x 900 pixels (default FILE: plume_NN.png beside the field file).
"""

import argparse
import os
import sys

import numpy as np

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib import colors  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boreholesim_io import commands, field_file, files  # noqa: E402
from boreholesim_io.figures import PLUME_THRESHOLD  # noqa: E402

FIGURE_INCHES = (12.0, 9.0)
FIGURE_DPI = 100
DECADES = 6          # concentration decades on the colour scale below the largest value
MARGIN = 0.15        # share of the plume's horizontal extent added around it


class FieldFileError(Exception):
    pass


def read_plume(path, time_number):
    """(x, y, z, concentration of the nodes, model time, wells, zone bottom, zone top, radius)."""
    if not field_file.reader_available():
        raise FieldFileError("reading a field file needs python3-netcdf4")
    try:
        # A FIFO or device would hold the library's open: named at once instead.
        with field_file.open_field_file(path) as data:
            count = field_file.output_time_count(data)
            if count == 0:
                raise FieldFileError(f'"{path}" holds no output time')
            index = count - 1 if time_number is None else time_number - 1
            if not 0 <= index < count:
                raise FieldFileError(f'"{path}" holds output times 1 to {count}, not {time_number}')
            x, y, z = (field_file.node_values(data, name) for name in (field_file.X, field_file.Y, field_file.Z))
            concentration = field_file.node_values(data, field_file.CONCENTRATION, index)
            model_time = float(data[field_file.TIME][index])
            wells = list(zip(field_file.node_values(data, field_file.WELL_X),
                             field_file.node_values(data, field_file.WELL_Y)))
            zone = (float(data[field_file.WASTE_ZONE_BOTTOM][...]), float(data[field_file.WASTE_ZONE_TOP][...]))
            radius = float(data[field_file.WELL_RADIUS][...])
    except (OSError, KeyError, IndexError) as error:
        raise FieldFileError(f'"{path}": not a readable field file of boreholesim ({error})') from None
    return x, y, z, concentration, index + 1, model_time, wells, zone, radius


def draw_plume(path, time_number, threshold, out_path):
    x, y, z, concentration, number, model_time, wells, zone, radius = read_plume(path, time_number)
    k, j, i = np.nonzero(concentration >= threshold)
    values = concentration[k, j, i]

    figure = plt.figure(figsize=FIGURE_INCHES, dpi=FIGURE_DPI, layout="constrained")
    axes = figure.add_subplot(projection="3d")
    if values.size:
        largest = values.max()
        scale = colors.LogNorm(vmin=max(threshold, largest / 10.0 ** DECADES), vmax=largest)
        order = np.argsort(values)   # the strongest drawn last, in front
        points = axes.scatter(x[i][order], y[j][order], z[k][order], c=values[order], cmap="viridis",
                              norm=scale, s=10, alpha=0.6, depthshade=False, linewidths=0)
        figure.colorbar(points, ax=axes, shrink=0.6, pad=0.08,
                        label="concentration relative to the source")
        reach = max(x[i].max(), y[j].max())
        # The layers of the plume and of the waste zone, with a layer to spare.
        spacing = z[1] - z[0] if z.size > 1 else 1.0
        low = max(z[0], min(z[k].min(), zone[0]) - spacing)
        high = min(z[-1], max(z[k].max(), zone[1]) + spacing)
    else:
        axes.text2D(0.5, 0.5, f"no node reaches {threshold:g}", transform=axes.transAxes, ha="center")
        reach = 0.0
        low, high = z[0], z[-1]
    # The wells within view, and their waste zones.
    reach = max(reach, min(max(wx, wy) for wx, wy in wells[1:])) * (1.0 + MARGIN)
    for wx, wy in wells:
        if wx <= reach and wy <= reach:
            axes.plot([wx, wx], [wy, wy], [low, high], color="0.45", linewidth=1.0)
            axes.plot([wx, wx], [wy, wy], list(zone), color="tab:red", linewidth=4.0, solid_capstyle="butt")
    axes.plot([], [], color="tab:red", linewidth=4.0, label=f"waste zone (well radius {radius:g} m)")
    axes.set_xlim(0.0, reach)
    axes.set_ylim(0.0, reach)
    axes.set_zlim(low, high)
    axes.set_box_aspect((1.0, 1.0, 1.4))
    axes.set_xlabel("x (m)")
    axes.set_ylabel("y (m)")
    axes.set_zlabel("height above the bottom of the block (m)")
    axes.view_init(elev=18.0, azim=-60.0)
    axes.legend(loc="upper left")
    axes.set_title(f"Solute plume (concentration ≥ {threshold:g}), output {number}, "
                   f"model time {model_time:.1f} years\nquarter block: x = 0 and y = 0 are symmetry planes")
    try:
        with files.replacing(out_path) as stream:
            figure.savefig(stream, format="png", dpi=FIGURE_DPI)
    finally:
        plt.close(figure)


def main(arguments=None):
    parser = argparse.ArgumentParser(prog="plot_fields.py",
                                     description="Draw the 3-D solute plume of a boreholesim field file.")
    parser.add_argument("fields", metavar="FIELDS.nc", help="field file written with boreholesim --fields")
    parser.add_argument("--time", type=int, metavar="N", help="output time to draw (default: the last)")
    parser.add_argument("--threshold", type=float, default=PLUME_THRESHOLD, metavar="C",
                        help="smallest concentration drawn (default %g, the plume's edge)" % PLUME_THRESHOLD)
    parser.add_argument("--out", metavar="FILE.png", help="picture to write (default: plume_NN.png beside FIELDS)")
    options = parser.parse_args(arguments)
    if not options.threshold > 0.0:
        parser.error("--threshold must be positive")
    try:
        if options.out is None:
            _, _, _, _, number, *_ = read_plume(options.fields, options.time)
            options.out = os.path.join(os.path.dirname(os.path.abspath(options.fields)), f"plume_{number:02d}.png")
        draw_plume(options.fields, options.time, options.threshold, options.out)
    except FieldFileError as error:
        print(f"plot_fields.py: error: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"plot_fields.py: error: {error.filename or options.out}: {error.strerror}", file=sys.stderr)
        return 1
    print(f"plot_fields.py: {options.out}")
    return 0


if __name__ == "__main__":
    commands.run_command(main, "plot_fields.py")
