"""Reader of a saved console of a run ("boreholesim > console.txt").

The console is a sequence of records, each sent after a line end (CR LF) or,
for a record whose carriage control overwrites the line, after a CR alone. Of
these records the reader keeps:

  the progress line of every flow sweep of the march (the default flow),
  "(1h+,2i8,2e12.4)":
      sweep count (after its increment, so the first sweep shows 2), solver
      iterations of the last layer solved, largest pressure change (Pa), and
      that change over the pseudo-time step (the relative change tested
      against flow_tolerance);
  the note a steady run (--flow=steady) writes once before its first update,
      "Flow: steady (--flow=steady): every flow update solves the steady
      pressure by conjugate gradients with %s multigrid to a relative residual
      of %.1E, instead of the pseudo-time march": the multigrid and the
      tolerance of every solve;
  the line of every steady flow update, "steady flow: %d iterations, relative
      residual %.2E": the iterations of the solve and its final relative
      residual (a steady update has no sweeps);
  the time line of every step, "(6h+time: ,f8.1,f10.1)": the model time at the
      start of the step.

Every other record (the "T_max:" line, the note of a perturbed or resumed run,
...) is passed over. Consecutive sweep lines form one march update; each
steady line is one steady update. An update belongs to the step whose time
line follows it (the flow is solved at the start of a step).

    console = read_console("run/console.txt")
    console.flow                  # MARCH, STEADY, MIXED or None (no update and no note)
    update = console.updates[0]
    update.sweeps, update.relative_change, update.outcome(max_flow_iterations, flow_tolerance)  # march
    update.iterations, update.relative_residual, console.steady_tolerance                       # steady
"""

import re

from .results import ResultFileError, read_text
from .vocabulary import CONSOLE_LINES, CONSTANTS

# The flow sweeps of an update: at least this many, whatever the tolerance.
MIN_SWEEPS = CONSTANTS["minimum_sweeps"]

_RECORD_END = re.compile(r"\r\n|\r|\n")
# The characters of a value's field in a record of the text layer: "Iw" a
# whole number, "Ew.d" a real with an exponent, "Fw.d" a real without one
# (asterisks when it does not fit its width).
_FIELD_CHARACTERS = {"i": "[ 0-9-]", "e": "[ 0-9.E+-]", "f": "[ 0-9.*-]"}
_HOLLERITH = re.compile(r"([0-9]+)[hH]")
_DATA_DESCRIPTOR = re.compile(r"([0-9]*)([iefIEF])([0-9]+)(?:\.[0-9]+)?")
# A printf conversion and the group of the value it writes.
_CONVERSION = re.compile(r"(%(?:\.[0-9]+)?[dsEe])")
_CONVERSION_GROUPS = {"d": "(-?[0-9]+)", "s": "(.*?)", "E": r"(\S+?)", "e": r"(\S+?)"}


def text_layer_pattern(line_format, values):
    """The pattern of a whole record written with the text layer's format
    `line_format` ("(1h+,2i8,2e12.4)") and `values` values: its texts as they
    stand (the first character of the first, the carriage control, is not
    written), one group of the field's width for each value, and nothing
    after the last value (the descriptors left over write nothing)."""
    body = line_format.strip()[1:-1]
    pattern, position, taken, first = "", 0, 0, True
    while position < len(body) and taken < values:
        if body[position] in ", ":
            position += 1
            continue
        hollerith = _HOLLERITH.match(body, position)
        data = _DATA_DESCRIPTOR.match(body, position)
        if hollerith:
            start = hollerith.end()
            text = body[start:start + int(hollerith.group(1))]
            pattern += re.escape(text[1:] if first else text)
            position = start + len(text)
        elif data:
            for _ in range(min(int(data.group(1) or 1), values - taken)):
                pattern += "(%s{%s})" % (_FIELD_CHARACTERS[data.group(2).lower()], data.group(3))
                taken += 1
            position = data.end()
        else:
            raise ValueError("the console format %s holds %r, which the reader does not know"
                             % (line_format, body[position:]))
        first = False
    return re.compile(r"\A%s\Z" % pattern)


def printf_pattern(line_format):
    """The pattern of a whole line written with the printf format
    `line_format`: its texts as they stand and a group for each value."""
    return re.compile(r"\A%s\Z" % "".join(_CONVERSION_GROUPS[part[-1]] if _CONVERSION.fullmatch(part) else re.escape(part)
                                          for part in _CONVERSION.split(line_format)))


def console_line_pattern(name):
    """The pattern of the program's console line `name` as declared (console_lines.def)."""
    line = CONSOLE_LINES[name]
    if line.format.startswith("("):
        return text_layer_pattern(line.format, line.values)
    return printf_pattern(line.format)


_SWEEP_LINE = console_line_pattern("sweep_progress")
_TIME_LINE = console_line_pattern("step_time")
_STEADY_NOTE = console_line_pattern("steady_note")
_STEADY_LINE = console_line_pattern("steady_update")

MET_TOLERANCE = "met the tolerance"
STOPPED_ON_COUNT = "stopped on its count"

# The flow a console shows.
MARCH = "march"
STEADY = "steady"
MIXED = "mixed"   # lines of both flows, which no run writes together


class FlowUpdate:
    """One update of the march: its sweep lines and the step it belongs to."""

    flow = MARCH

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


class SteadyUpdate:
    """One update of the steady flow: one solve of the steady pressure.

    The run stops when a solve does not reach the tolerance, so every update a
    console shows reached it."""

    flow = STEADY
    sweeps = None   # the steady flow does not sweep

    def __init__(self, iterations, relative_residual, step_time):
        self.iterations = iterations                 # iterations of the solve
        self.relative_residual = relative_residual   # final relative residual, as shown (3 digits)
        self.step_time = step_time                   # model time at the start of its step (years), None if unseen


class Console:
    """The flow updates and step times of a console, and the flow it shows."""

    def __init__(self, updates, step_times, steady_note):
        self.updates = updates   # [FlowUpdate or SteadyUpdate] in the order of the console
        self.step_times = step_times   # model time at the start of every step (years), None if overflowed
        # The note of a steady run: (multigrid, tolerance of every solve), or None.
        self.steady_preconditioner, self.steady_tolerance = steady_note or (None, None)

    @property
    def flow(self):
        """MARCH or STEADY when every update (and the steady note, if shown)
        is of one flow, MIXED when both flows appear, None for neither."""
        flows = {update.flow for update in self.updates}
        if self.steady_tolerance is not None:
            flows.add(STEADY)
        if len(flows) > 1:
            return MIXED
        return flows.pop() if flows else None


def _number(path, text):
    try:
        return float(text)
    except ValueError:
        raise ResultFileError(path, f"'{text.strip()}' in a progress line is not a number") from None


def parse_console(text, path="console"):
    """The Console of a console text."""
    updates = []
    step_times = []
    steady_note = None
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
        steady = _STEADY_LINE.match(record)
        if steady:
            update = SteadyUpdate(int(steady.group(1)), _number(path, steady.group(2)), None)
            updates.append(update)
            waiting.append(update)
            continue
        note = _STEADY_NOTE.match(record)
        if note:
            steady_note = (note.group(1), _number(path, note.group(2)))
            continue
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
    return Console(updates, step_times, steady_note)


def read_console(path):
    """The Console of a saved console file."""
    return parse_console(read_text(path, "missing"), path)
