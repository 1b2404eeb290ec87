"""Reader of a saved console of a run ("boreholesim > console.txt").

The console is a sequence of records, each sent after a line end (CR LF) or,
for a record whose carriage control overwrites the line, after a CR alone. Of
these records the reader keeps:

  the progress line of every flow sweep, "(1h+,2i8,2e12.4)":
      sweep count (after its increment, so the first sweep shows 2), solver
      iterations of the last layer solved, largest pressure change (Pa), and
      that change over the pseudo-time step (the relative change tested
      against flow_tolerance);
  the time line of every step, "(6h+time: ,f8.1,f10.1)": the model time at the
      start of the step.

Consecutive sweep lines form one flow update. The update belongs to the step
whose time line follows it (the flow is solved at the start of a step).

    updates, step_times = read_console("run/console.txt")
    updates[0].sweeps, updates[0].relative_change, updates[0].outcome(initdat)
"""

import re

from .results import ResultFileError, read_text

# The flow sweeps of an update: at least this many, whatever the tolerance.
MIN_SWEEPS = 100

_RECORD_END = re.compile(r"\r\n|\r|\n")
_SWEEP_LINE = re.compile(r"\A([ 0-9]{8})([ 0-9-]{8})([ 0-9.E+-]{12})([ 0-9.E+-]{12})\Z")
_TIME_LINE = re.compile(r"\Atime:([ 0-9.*-]{8})\Z")

MET_TOLERANCE = "met the tolerance"
STOPPED_ON_COUNT = "stopped on its count"


class FlowUpdate:
    """One flow update: its sweep lines and the step it belongs to."""

    def __init__(self, sweep_lines, step_time):
        self.sweep_lines = sweep_lines   # [(count, solver iterations, change, relative change)]
        self.step_time = step_time       # model time at the start of its step (years), None if unseen

    @property
    def last_count(self):
        return self.sweep_lines[-1][0]

    @property
    def sweeps(self):
        """Sweeps performed: the count shown last, less the one it started from."""
        return self.last_count - 1

    @property
    def solver_iterations(self):
        return self.sweep_lines[-1][1]

    @property
    def relative_change(self):
        return self.sweep_lines[-1][3]

    def outcome(self, max_flow_iterations, flow_tolerance):
        """MET_TOLERANCE or STOPPED_ON_COUNT.

        The sweeps go on while (relative change >= tolerance and count <=
        max_flow_iterations) or count <= 100. An update that ended before its
        count ran out ended on the tolerance; one that ended at the count
        limit met the tolerance only if its last relative change lies below it.
        """
        if self.last_count <= max(max_flow_iterations, MIN_SWEEPS):
            return MET_TOLERANCE
        return MET_TOLERANCE if self.relative_change < flow_tolerance else STOPPED_ON_COUNT


def _number(path, text):
    try:
        return float(text)
    except ValueError:
        raise ResultFileError(path, f"'{text.strip()}' in a progress line is not a number") from None


def parse_console(text, path="console"):
    """(flow updates, step times) of a console text."""
    updates = []
    step_times = []
    current = []
    waiting = []   # updates whose step's time line has not been seen yet
    for record in _RECORD_END.split(text):
        sweep = _SWEEP_LINE.match(record)
        if sweep:
            current.append((int(sweep.group(1)), int(sweep.group(2)),
                            _number(path, sweep.group(3)), _number(path, sweep.group(4))))
            continue
        if current:
            update = FlowUpdate(current, None)
            updates.append(update)
            waiting.append(update)
            current = []
        time_line = _TIME_LINE.match(record.rstrip())
        if time_line:
            value = time_line.group(1).strip()
            step_time = None if "*" in value else _number(path, value)
            step_times.append(step_time)
            for update in waiting:
                update.step_time = step_time
            waiting = []
    if current:
        updates.append(FlowUpdate(current, None))
    return updates, step_times


def read_console(path):
    """(flow updates, step times) of a saved console file."""
    return parse_console(read_text(path, "missing"), path)
