"""Quantities the simulator derives from "Initdat", in its 32-bit arithmetic.

`values` is anything indexed by the input names (an Initdat, or a dict with
the same keys): the layer spacing, the waste-zone layers, the four well
centres, the one-year steps of each output pass and the model time at the end
of each pass (the clock adds 0.05 year twenty times per step in single
precision, so it drifts from whole years).
"""

import math

from .initdat import INPUT_FILE_NAME, InitdatError, record_place
from .real32 import float32
from .vocabulary import CONSTANTS

SUBSTEPS_PER_STEP = CONSTANTS["substep_count"]   # the clock advances by dt/20 twenty times per step


def _truncate(value, what):
    """INT of a 32-bit real: towards zero; an error beyond a 32-bit count."""
    if not math.isfinite(value) or abs(value) >= 2.0 ** 31:
        raise InitdatError(f"{INPUT_FILE_NAME}: {what} ({value}) does not give a whole number the simulator can "
                           "count with")
    return int(value)


def layer_spacing(values):
    """dz = domain_depth / (nz - 1), in metres (32-bit)."""
    intervals = values["nz"] - 1
    if intervals <= 0:
        raise InitdatError(f"{record_place(4)}: nz ({values['nz']}) must be at least 2")
    return float32(values["domain_depth"] / float32(intervals))


def waste_zone_layers(values):
    """(zone_first_layer, zone_last_layer, zone_mid_layer): the layers of the waste zone.

    Layer 1 is the bottom of the block; the truncations and the integer halving
    go towards zero.
    """
    dz = layer_spacing(values)
    below_zone = float32(values["domain_depth"] - values["zone_bottom_depth"])
    first = _truncate(float32(float32(below_zone / dz) + 1.0), "the first waste-zone layer")
    last = _truncate(float32(float32(float32(below_zone + values["zone_length"]) / dz) + 1.0),
                     "the last waste-zone layer")
    total = first + last
    middle = total // 2 if total >= 0 else -((-total) // 2)
    return first, last, middle


def well_positions(values):
    """(x, y) in metres of the centres of wells 1 to 4: well 1 at the origin,
    well 2 along x, well 3 along y, well 4 diagonally opposite."""
    sx, sy = values["well_spacing_x"], values["well_spacing_y"]
    return [(0.0, 0.0), (sx, 0.0), (0.0, sy), (sx, sy)]


def steps_per_pass(values):
    """Number of one-year time steps of each output pass.

    Pass 1 runs INT(output_times(1)) steps (none when that is below 1); pass n
    runs INT(output_times(n) - output_times(n-1)) steps, at least one.
    """
    times = values["output_times"]
    counts = []
    for n, time in enumerate(times):
        if n == 0:
            counts.append(max(_truncate(time, "output_times(1)"), 0))
        else:
            span = float32(time - times[n - 1])
            counts.append(max(_truncate(span, f"output_times({n + 1}) - output_times({n})"), 1))
    return counts


def steps_before_outputs(values):
    """The total number of one-year steps run before each output time."""
    totals = []
    total = 0
    for steps in steps_per_pass(values):
        total += steps
        totals.append(total)
    return totals


def clock_after_steps(start, steps):
    """The 32-bit clock after `steps` one-year steps of twenty additions of 0.05 from `start`."""
    import numpy as np
    time = np.float32(start)
    increment = np.float32(1.0) / np.float32(SUBSTEPS_PER_STEP)
    additions = steps * SUBSTEPS_PER_STEP
    chunk = 1 << 20
    while additions > 0:
        # Once an addition no longer changes the clock, none ever will.
        if np.float32(time + increment) == time:
            break
        count = min(additions, chunk)
        terms = np.full(count + 1, increment, dtype=np.float32)
        terms[0] = time
        time = np.add.accumulate(terms, dtype=np.float32)[-1]
        additions -= count
    return time


def pass_end_times(step_counts):
    """The model time (32-bit) at the end of every output pass, from the steps of each pass."""
    import numpy as np
    times = []
    time = np.float32(0.0)
    for steps in step_counts:
        time = clock_after_steps(time, steps)
        times.append(float(time))
    return times


def expected_time_series_records(step_counts):
    """Records of "temper.dat": one per step, plus the initial one when pass 1 has steps."""
    if not step_counts:
        return 0
    return sum(step_counts) + (1 if step_counts[0] > 0 else 0)
