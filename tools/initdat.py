"""Reader of a run's input file "Initdat", with the simulator's own list-directed rules.

"Initdat" holds twelve records of numbers whose meaning is their position. Each
record is one list-directed read: it starts on a new line, takes its values in
order (blanks, tabs or a comma separate them; the end of a line counts as a
blank), continues onto the following lines when a line holds too few, and ignores
whatever stands on its last line after the values it needs. Within a record:

  r*value   gives the same value to r consecutive items (r*  gives r null values);
  ,,        two commas with only blanks between them: a null value, the item
            keeps its value;
  /         ends the record; the items not yet read keep their values;
  1.5D3     an exponent may be introduced by E or D (either case).

Every run parameter starts at zero, so a null value or a slash leaves a zero.
Reals are single precision: each is the 32-bit value nearest the decimal text.
Lines may end in LF or CR LF; a carriage return anywhere counts as a blank.

The tools use it as

    values = initdat.read_initdat("run/Initdat")
    values["nz"], values["permeability"], values["output_times"]

and take the quantities the simulator derives from the input (layer spacing,
waste-zone layers, steps per output pass) from the functions at the end, which
repeat the simulator's single-precision arithmetic.
"""

import math
import re
import struct
from fractions import Fraction

REAL = "real"
INTEGER = "integer"

# The twelve records in file order: (name, kind) of each item. Record 12 is the
# output count followed by that many output times.
RECORDS = (
    (("well_radius", REAL), ("zone_bottom_depth", REAL), ("zone_length", REAL)),
    (("well_spacing_x", REAL), ("domain_length_x", REAL), ("nx", INTEGER)),
    (("well_spacing_y", REAL), ("domain_length_y", REAL), ("ny", INTEGER)),
    (("domain_depth", REAL), ("nz", INTEGER)),
    (("surface_temperature", REAL), ("geothermal_gradient", REAL)),
    (("permeability", REAL), ("porosity", REAL), ("thermal_conductivity", REAL),
     ("rock_density", REAL), ("rock_heat_capacity", REAL)),
    (("chain_fraction_a", REAL), ("chain_fraction_b", REAL), ("waste_density", REAL),
     ("waste_age", REAL), ("release_area_factor", REAL)),
    (("dispersivity", REAL),),
    (("distribution_coefficient", REAL), ("diffusion_coefficient", REAL)),
    (("tracked_chain", INTEGER), ("release_divisor", REAL)),
    (("max_flow_iterations", INTEGER), ("flow_tolerance", REAL)),
    (("output_count", INTEGER),),
)

# Most output times a run can hold.
MAX_OUTPUT_COUNT = 21

_INT32_MIN = -2 ** 31
_INT32_MAX = 2 ** 31 - 1

_SEPARATORS = " \t\r,/"
_BLANKS = " \t\r"
_REAL_TEXT = re.compile(r"([+-]?)([0-9]*)(?:\.([0-9]*))?(?:[EeDd]([+-]?[0-9]+))?\Z")
_INTEGER_TEXT = re.compile(r"[+-]?[0-9]+\Z")
_REPEAT_TEXT = re.compile(r"([0-9]+)\*(.*)\Z", re.DOTALL)


class InitdatError(ValueError):
    """Input that the simulator would not accept; the message names the file and the record."""


class InitdatItem:
    """One item of a record as the file gives it.

    value is None for a null value (the item keeps its value). line is the index
    of the file line, start and end the columns of the text that gave the value
    (for r*value the whole r*value text), repeat the r of r*value (1 otherwise).
    """

    __slots__ = ("record", "name", "kind", "value", "line", "start", "end", "repeat")

    def __init__(self, record, name, kind, value, line, start, end, repeat):
        self.record = record
        self.name = name
        self.kind = kind
        self.value = value
        self.line = line
        self.start = start
        self.end = end
        self.repeat = repeat

    def __repr__(self):
        return (f"InitdatItem(record={self.record}, name={self.name!r}, value={self.value!r}, "
                f"line={self.line}, columns={self.start}..{self.end}, repeat={self.repeat})")


def float32(value):
    """The 32-bit real nearest to a Python float, as a Python float (inf beyond the range)."""
    try:
        return struct.unpack("<f", struct.pack("<f", value))[0]
    except OverflowError:
        return math.copysign(math.inf, value)


def _float32_bits(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def _float32_from_bits(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


# Largest finite 32-bit real and the magnitude from which a value rounds to infinity.
_FLOAT32_MAX = _float32_from_bits(0x7F7FFFFF)
_FLOAT32_OVERFLOW = Fraction(_FLOAT32_MAX) + Fraction(2) ** 103


def _nearest_float32(magnitude):
    """The 32-bit real nearest to a non-negative exact value, ties to the even one; None beyond the range."""
    if magnitude >= _FLOAT32_OVERFLOW:
        return None
    guess = float32(float(magnitude))
    if math.isinf(guess):
        guess = _FLOAT32_MAX
    # The double nearest the value, rounded again to 32 bits, may miss by one
    # step when it lies on a midpoint; compare with both neighbours exactly.
    bits = _float32_bits(guess)
    candidates = [bits]
    if bits > 0:
        candidates.append(bits - 1)
    if bits < 0x7F7FFFFF:
        candidates.append(bits + 1)
    best = min(candidates, key=lambda b: (abs(Fraction(_float32_from_bits(b)) - magnitude), b & 1))
    return _float32_from_bits(best)


def parse_real(text):
    """The 32-bit real of a list-directed real value; None if the text is not one.

    Accepts an optionally signed integer or number with a decimal point, either
    followed by an exponent with E or D. Raises OverflowError beyond the 32-bit range.
    """
    match = _REAL_TEXT.match(text)
    if not match:
        return None
    sign, whole, fraction, exponent = match.groups()
    fraction = fraction or ""
    if not whole and not fraction:
        return None
    digits = (whole + fraction).lstrip("0")
    negative = sign == "-"
    if not digits:
        return -0.0 if negative else 0.0
    power = int(exponent or "0") - len(fraction)
    # The value is digits x 10^power; its leading digit stands at 10^(order - 1).
    order = len(digits) + power
    if order > 40:
        raise OverflowError(text)
    if order < -50:
        return -0.0 if negative else 0.0
    # Beyond 120 significant digits only whether anything is left matters.
    if len(digits) > 120:
        sticky = "1" if digits[120:].strip("0") else "0"
        power += len(digits) - 121
        digits = digits[:120] + sticky
    magnitude = Fraction(int(digits)) * Fraction(10) ** power
    result = _nearest_float32(magnitude)
    if result is None:
        raise OverflowError(text)
    return -result if negative else result


def parse_integer(text):
    """The 32-bit integer of a list-directed integer value; None if the text is not one.

    Raises OverflowError beyond the 32-bit range.
    """
    if not _INTEGER_TEXT.match(text):
        return None
    digits = text.lstrip("+-").lstrip("0")
    if len(digits) > 10:
        raise OverflowError(text)
    value = int(text)
    if not _INT32_MIN <= value <= _INT32_MAX:
        raise OverflowError(text)
    return value


def split_records(text):
    """The records of a text file: LF ends a line, a CR just before it belongs to the line end."""
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return [line[:-1] if line.endswith("\r") else line for line in lines]


class _Statement:
    """One list-directed read statement over the lines of a file.

    It starts at the beginning of line `first_line` and hands out values one item
    at a time; `next_line` is where the following statement starts.
    """

    def __init__(self, lines, first_line, file_name, record):
        self.lines = lines
        self.line = first_line
        self.column = 0
        self.file_name = file_name
        self.record = record
        # True while a value may stand before the next comma: at the start of the
        # statement and after a comma. A comma met then is a null value.
        self.value_expected = True
        self.ended_by_slash = False
        self.repeat_left = 0
        self.repeat_text = None
        self.repeat_span = None
        if first_line >= len(lines):
            raise InitdatError(f"{file_name}, record {record}: the file ends before this record")

    @property
    def next_line(self):
        return self.line + 1

    def fail(self, problem):
        raise InitdatError(f"{self.file_name}, record {self.record}: {problem}")

    def _next_text(self, name):
        """The text of the next value (None for a null), its line, columns and repeat; None after a slash."""
        if self.repeat_left > 0:
            self.repeat_left -= 1
            return self.repeat_text, self.repeat_span
        while True:
            line = self.lines[self.line]
            while self.column < len(line) and line[self.column] in _BLANKS:
                self.column += 1
            if self.column >= len(line):
                # The end of a line counts as a blank; the statement goes on below.
                if self.line + 1 >= len(self.lines):
                    self.fail(f"the file ends before the value of {name}")
                self.line += 1
                self.column = 0
                continue
            character = line[self.column]
            if character == "/":
                self.ended_by_slash = True
                return None
            if character == ",":
                start = self.column
                self.column += 1
                if self.value_expected:
                    return None, (self.line, start, start + 1, 1)
                self.value_expected = True
                continue
            start = self.column
            while self.column < len(line) and line[self.column] not in _SEPARATORS:
                self.column += 1
            self.value_expected = False
            text = line[start:self.column]
            span = (self.line, start, self.column, 1)
            repeat = _REPEAT_TEXT.match(text)
            if repeat:
                count = int(repeat.group(1))
                if count == 0:
                    self.fail(f"repeat count of zero in '{text}' (at {name})")
                value_text = repeat.group(2) or None
                span = (self.line, start, self.column, count)
                self.repeat_text = value_text
                self.repeat_span = span
                self.repeat_left = count - 1
                return value_text, span
            return text, span

    def read(self, name, kind):
        """The next item: an InitdatItem, or None when a slash has ended the statement."""
        if self.ended_by_slash:
            return None
        given = self._next_text(name)
        if given is None:
            return None
        text, (line, start, end, repeat) = given
        value = None
        if text is not None:
            try:
                value = parse_real(text) if kind == REAL else parse_integer(text)
            except OverflowError:
                bound = "single-precision" if kind == REAL else "32-bit integer"
                self.fail(f"the value '{text}' of {name} lies beyond the {bound} range")
            if value is None:
                expected = "a real number" if kind == REAL else "an integer"
                self.fail(f"'{text[:40]}' is not {expected} ({name})")
        return InitdatItem(self.record, name, kind, value, line, start, end, repeat)


def parse_initdat_items(text, file_name="Initdat"):
    """The items of the twelve records in file order, as InitdatItem objects.

    Items that a slash left unread are not listed; a null value is listed with
    value None. Raises InitdatError naming the file and the record.
    """
    lines = split_records(text)
    items = []
    first_line = 0
    for record, fields in enumerate(RECORDS, start=1):
        statement = _Statement(lines, first_line, file_name, record)
        wanted = list(fields)
        position = 0
        while position < len(wanted):
            name, kind = wanted[position]
            item = statement.read(name, kind)
            if item is None:
                break
            items.append(item)
            position += 1
            if record == 12 and name == "output_count":
                count = item.value if item.value is not None else 0
                if count > MAX_OUTPUT_COUNT:
                    statement.fail(f"output_count ({count}) exceeds the {MAX_OUTPUT_COUNT} "
                                    "output times a run can hold")
                wanted += [(f"output_times({n})", REAL) for n in range(1, count + 1)]
        first_line = statement.next_line
    return items


def parse_initdat(text, file_name="Initdat"):
    """The named values of the twelve records of an "Initdat" text.

    Returns a dict from each name of RECORDS to its value (Python int or float;
    the floats are 32-bit values), with "output_times" a list of `output_count`
    reals (empty when the count is 0 or negative). Values that a null or a slash
    left unset are zero.
    """
    values = {}
    for fields in RECORDS:
        for name, kind in fields:
            values[name] = 0 if kind == INTEGER else 0.0
    times = {}
    for item in parse_initdat_items(text, file_name):
        if item.name.startswith("output_times("):
            number = int(item.name[len("output_times("):-1])
            times[number] = item.value if item.value is not None else 0.0
        elif item.value is not None:
            values[item.name] = item.value
    values["output_times"] = [times.get(n, 0.0) for n in range(1, max(values["output_count"], 0) + 1)]
    return values


def read_initdat(path):
    """The named values of the file at `path` (see parse_initdat).

    Raises InitdatError when the file is missing, unreadable or not valid input.
    """
    try:
        with open(path, "rb") as stream:
            data = stream.read()
    except FileNotFoundError:
        raise InitdatError(f"{path}: missing") from None
    except OSError as error:
        raise InitdatError(f"{path}: cannot be read ({error.strerror})") from None
    # Every byte maps to one character, so stray bytes become values that are not numbers.
    return parse_initdat(data.decode("latin-1"), str(path))


# Quantities the simulator derives from the input, in its 32-bit arithmetic.

def _truncate(value, what):
    if not math.isfinite(value) or abs(value) >= 2.0 ** 31:
        raise InitdatError(f"Initdat: {what} ({value}) does not give a whole number the simulator can count with")
    return int(value)


def layer_spacing(values):
    """dz = domain_depth / (nz - 1), in metres (32-bit)."""
    intervals = values["nz"] - 1
    if intervals <= 0:
        raise InitdatError(f"Initdat, record 4: nz ({values['nz']}) must be at least 2")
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
