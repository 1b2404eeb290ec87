#!/usr/bin/python3
"""Pictures of a finished boreholesim run.

    tools/plot_results.py RUN_DIR [--out DIR]        (default DIR: RUN_DIR/plots)

Reads the run's "Initdat" (with the simulator's list-directed rules) and the
result files it wrote, and draws PNG images of 1200 x 900 pixels:

  for every output pass NN (passes 1 .. output_count of "Initdat"):
    temperature_map_NN.png        "t NN.grd": temperature in the waste zone's middle
                                  layer, with the four well centres marked
    concentration_section_NN.png  "c NN.grd": concentration in the vertical section
                                  through the first well row, with the waste zone
                                  and the flow vectors of "veloc NN.dat"
    concentration_map_NN.png      "w NN.grd": concentration in the middle layer
    temperature_profile_NN.png    "tprofile NN.dat": temperature along x
  once per run:
    pressure_section.png          "press.grd" (rewritten every pass, so the last pass)
    time_series.png               "temper.dat": waste-zone temperature and decay heat

Concentrations are drawn on a logarithmic colour scale over six decades below
the largest node value: the released solute falls off by orders of magnitude
within metres of the wells. Flow arrows are thinned to at most 40 across the
section; their length is the speed relative to the fastest listed node.

The drawing lives in boreholesim_io.pictures, shared with the run report.
The run is read and checked by boreholesim_io.runs.load_run: no result file
holds the model time, so it is recomputed from the output times the way the
simulator's clock runs (twenty 32-bit additions of 0.05 year per one-year step)
and checked against the number of "temper.dat" records, and the output grids'
columns and rows lie where the program places them. The output grids reach
beyond the block with extrapolated values; the maps are clipped at the block's
edge. A missing, malformed or truncated file ends the tool with a message
naming the file and exit status 1.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from boreholesim_io import InitdatError, commands  # noqa: E402
from boreholesim_io.pictures import draw_run  # noqa: E402
from boreholesim_io.results import ResultFileError  # noqa: E402
from boreholesim_io.runs import load_run  # noqa: E402


def main(arguments=None):
    parser = argparse.ArgumentParser(
        prog="plot_results.py",
        description="Draw PNG pictures of the result files of a finished boreholesim run.")
    parser.add_argument("run_dir", metavar="RUN_DIR", help="directory holding Initdat and the run's result files")
    parser.add_argument("--out", metavar="DIR", help="directory for the pictures (default: RUN_DIR/plots)")
    options = parser.parse_args(arguments)
    out_dir = options.out if options.out else os.path.join(options.run_dir, "plots")
    try:
        run = load_run(options.run_dir)
        if not run.passes:
            print(f"plot_results.py: Initdat in {options.run_dir} asks for no output time: nothing to draw")
            return 0
        written = draw_run(run, out_dir)
    except (ResultFileError, InitdatError) as error:
        print(f"plot_results.py: error: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"plot_results.py: error: cannot write the pictures in \"{out_dir}\": {error}", file=sys.stderr)
        return 1
    print(f"plot_results.py: {len(written)} pictures in {out_dir}")
    return 0


if __name__ == "__main__":
    commands.run_command(main, "plot_results.py")
