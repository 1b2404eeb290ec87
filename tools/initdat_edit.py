#!/usr/bin/python3
"""Reading an "Initdat" input file the way boreholesim reads it, and writing a
copy of it with some named values replaced.

The ensemble tool (tools/ensemble.py) uses this module to make each member's
"Initdat" from a base file. The file is twelve list-directed read statements,
one per record; each statement starts on a new line, takes its values from as
many lines as it needs and ignores the rest of the last line it used (so a line
may carry a remark after its numbers). Within a statement:

* values are separated by blanks, tabs, a comma, or a comma with blanks around
  it; the end of a line counts as a blank, and so does a carriage return
  anywhere in a line;
* a comma that follows another comma (or the start of the statement) with only
  blanks between them is a null value: the item keeps its value;
* r*value gives the same value to r consecutive items, r* gives r null values;
* a slash ends the statement: the items not yet read keep their values;
* a real is an optionally signed integer or a number with a decimal point,
  either optionally followed by an exponent introduced by E or D; an integer is
  an optionally signed digit string;
* lines end in LF or CR LF.

Editing changes only the characters of the values it replaces: every other
byte of the file, remarks and line ends included, is copied unchanged. A
replaced value that stood in an r*value group splits the group around it; a
replaced value that the base file leaves null, or that a slash leaves unread,
is written in place of the null or in front of the slash. Reals are written as
the shortest decimal text that reads back as the same single-precision value,
integers as integers. After an edit the new file is read again and every value
is compared with what was asked for, so an edit that would not read back
exactly is never handed out.

Value names are those of the README's input table; the output times are
named output_times(1) .. output_times(21).
"""

from fractions import Fraction
import math
import re
import struct

# The twelve records in file order: (name, kind) of each item. Record 12 holds
# output_count followed by that many output times.
RECORD_ITEMS = (
    (("well_radius", "real"), ("zone_bottom_depth", "real"), ("zone_length", "real")),
    (("well_spacing_x", "real"), ("domain_length_x", "real"), ("nx", "integer")),
    (("well_spacing_y", "real"), ("domain_length_y", "real"), ("ny", "integer")),
    (("domain_depth", "real"), ("nz", "integer")),
    (("surface_temperature", "real"), ("geothermal_gradient", "real")),
    (("permeability", "real"), ("porosity", "real"), ("thermal_conductivity", "real"),
     ("rock_density", "real"), ("rock_heat_capacity", "real")),
    (("chain_fraction_a", "real"), ("chain_fraction_b", "real"), ("waste_density", "real"),
     ("waste_age", "real"), ("release_area_factor", "real")),
    (("dispersivity", "real"),),
    (("distribution_coefficient", "real"), ("diffusion_coefficient", "real")),
    (("tracked_chain", "integer"), ("release_divisor", "real")),
    (("max_flow_iterations", "integer"), ("flow_tolerance", "real")),
    (("output_count", "integer"),),
)

MAX_OUTPUT_COUNT = 21
OUTPUT_TIME_PATTERN = re.compile(r"output_times\((\d+)\)\Z")

_INTEGER_SYNTAX = re.compile(r"[+-]?\d+\Z")
_REAL_SYNTAX = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([EeDd][+-]?\d+)?\Z")
_REPEAT_SYNTAX = re.compile(r"(\d+)\*(.*)\Z", re.S)
_BLANK_CHARACTERS = " \t\r"
_SEPARATOR_CHARACTERS = " \t\r,/"
_MAX_VALUE_LENGTH = 256   # the longest value text the program accepts
_INT32_MIN, _INT32_MAX = -2**31, 2**31 - 1


class InitdatError(ValueError):
    """An "Initdat" file that cannot be read, or a value that cannot be written."""


def output_time_name(n):
    return "output_times(%d)" % n


def value_kind(name):
    """'real' or 'integer' for a known value name; None for an unknown name."""
    for record in RECORD_ITEMS:
        for item_name, kind in record:
            if item_name == name:
                return kind
    match = OUTPUT_TIME_PATTERN.match(name)
    if match and 1 <= int(match.group(1)) <= MAX_OUTPUT_COUNT and not match.group(1).startswith("0"):
        return "real"
    return None


def known_value_names():
    names = [name for record in RECORD_ITEMS for name, _ in record]
    return names + [output_time_name(n) for n in range(1, MAX_OUTPUT_COUNT + 1)]


# ---------------------------------------------------------------------------
# Numbers in single precision

def _float32_bits(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def _float32_from_bits(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def _float32_neighbours(value):
    """The single-precision values just below and just above a finite one."""
    bits = _float32_bits(value)
    if value == 0.0:
        tiny = _float32_from_bits(1)
        return -tiny, tiny
    if value > 0.0:
        return _float32_from_bits(bits - 1), _float32_from_bits(bits + 1)
    return _float32_from_bits(bits + 1), _float32_from_bits(bits - 1)


_FLOAT32_MAX = _float32_from_bits(0x7F7FFFFF)
# Halfway between the largest single-precision value and the next power of
# two: decimals at or beyond it round to infinity.
_FLOAT32_OVERFLOW = Fraction(_FLOAT32_MAX) + (Fraction(2) ** 128 - Fraction(_FLOAT32_MAX)) / 2


def decimal_to_float32(text):
    """The single-precision value nearest to a decimal number (ties to even),
    as a Python float; the rounding is that of one correctly rounded conversion
    from decimal, not of a detour through double precision."""
    exact = Fraction(text.replace("D", "E").replace("d", "e"))
    if abs(exact) >= _FLOAT32_OVERFLOW:
        raise InitdatError("%s lies beyond the single-precision range" % text)
    try:
        candidate = struct.unpack("<f", struct.pack("<f", float(exact)))[0]
    except OverflowError:
        candidate = math.copysign(_FLOAT32_MAX, float(exact))
    best = candidate
    for neighbour in _float32_neighbours(candidate):
        if math.isinf(neighbour):
            continue
        distance, best_distance = abs(Fraction(neighbour) - exact), abs(Fraction(best) - exact)
        if distance < best_distance or (distance == best_distance and _float32_bits(neighbour) % 2 == 0):
            best = neighbour
    if best == 0.0 and text.lstrip().startswith("-"):
        best = -0.0
    return best


def format_float32(value):
    """The shortest decimal text that reads back as the single-precision value
    `value` (itself a single-precision value held in a Python float), in a form
    that a list-directed real accepts: 2650.0, 0.05, 1e-14, 1.5e+20."""
    if not math.isfinite(value):
        raise InitdatError("%r cannot be written as a number" % value)

    def reads_back(text):
        try:
            return decimal_to_float32(text) == value
        except InitdatError:   # rounded up beyond the largest single-precision value
            return False

    for digits in range(1, 10):
        scientific = "%.*e" % (digits - 1, value)
        if reads_back(scientific):
            break
    mantissa, exponent = scientific.split("e")
    exponent = int(exponent)
    if -5 <= exponent < 8:
        # Plain positional text with at least one decimal.
        text = "%.*f" % (max(digits - 1 - exponent, 1), value)
        if "." in text:
            text = text.rstrip("0")
            if text.endswith("."):
                text += "0"
        if reads_back(text):
            return text
    if "." in mantissa:
        mantissa = mantissa.rstrip("0").rstrip(".")
    return "%se%+03d" % (mantissa, exponent) if exponent < 0 else "%se+%02d" % (mantissa, exponent)


def parse_value_text(text, kind):
    """The value of a number as the program reads it into an item of the given
    kind: a Python int, or a Python float holding a single-precision value.
    Raises InitdatError for text that is not a number of that kind."""
    if kind == "integer":
        if not _INTEGER_SYNTAX.match(text):
            raise InitdatError("'%s' is not an integer" % text)
        value = int(text)
        if not _INT32_MIN <= value <= _INT32_MAX:
            raise InitdatError("%s does not fit a 32-bit integer" % text)
        return value
    if not _REAL_SYNTAX.match(text):
        raise InitdatError("'%s' is not a real number" % text)
    return decimal_to_float32(text)


# ---------------------------------------------------------------------------
# The file as lines

class _Line:
    __slots__ = ("text", "end")

    def __init__(self, text, end):
        self.text = text   # the line without its end (latin-1, so every byte maps to one character)
        self.end = end     # "\r\n", "\n" or "" for a last line without an end


def _split_lines(data):
    text = data.decode("latin-1")
    lines = []
    start = 0
    while start < len(text):
        newline = text.find("\n", start)
        if newline < 0:
            lines.append(_Line(text[start:], ""))
            break
        if newline > start and text[newline - 1] == "\r":
            lines.append(_Line(text[start:newline - 1], "\r\n"))
        else:
            lines.append(_Line(text[start:newline], "\n"))
        start = newline + 1
    return lines


def _join_lines(lines):
    return "".join(line.text + line.end for line in lines).encode("latin-1")


# ---------------------------------------------------------------------------
# One list-directed read statement

class _Token:
    """A value token of the file: plain (count None) or r*value / r*."""
    __slots__ = ("line", "start", "end", "count", "value_text")

    def __init__(self, line, start, end, count, value_text):
        self.line, self.start, self.end = line, start, end
        self.count = count            # the repeat count r, None for a plain value
        self.value_text = value_text  # the value's text; "" for r* (nulls)


class _Slot:
    """Where one item of a statement gets its value from."""
    __slots__ = ("kind", "token", "repeat_index", "line", "column")

    def __init__(self, kind, token=None, repeat_index=0, line=0, column=0):
        self.kind = kind                  # "value", "null" (a comma null) or "repeat"
        self.token = token
        self.repeat_index = repeat_index  # which of the r items of an r*value token
        self.line, self.column = line, column  # for a comma null: the comma that makes it


class _Statement:
    """The reading of one statement: the lexer walks the lines from its first
    line and hands out one slot per item asked for."""

    def __init__(self, lines, first_line, record_number):
        self.lines = lines
        self.record_number = record_number
        self.line, self.column = first_line, 0
        self.after_value = False   # a value was read and its separating comma not yet met
        self.repeat = None         # r*value token still handing out items
        self.repeat_used = 0
        self.slash = None          # (line, column) of the slash that ended the statement
        self.last_line = first_line  # the line in which the last item stood

    def _fail(self, problem):
        raise InitdatError("record %d: %s" % (self.record_number, problem))

    def next_slot(self):
        """The slot of the next item, or None when a slash has ended the statement."""
        if self.slash is not None:
            return None
        if self.repeat is not None and self.repeat_used < self.repeat.count:
            slot = _Slot("repeat", self.repeat, self.repeat_used)
            self.repeat_used += 1
            self.last_line = self.repeat.line
            return slot
        self.repeat = None
        while True:
            if self.line >= len(self.lines):
                self._fail("the file ends before the record has all its values")
            text = self.lines[self.line].text
            while self.column < len(text) and text[self.column] in _BLANK_CHARACTERS:
                self.column += 1
            if self.column >= len(text):
                self.line += 1
                self.column = 0
                continue
            character = text[self.column]
            if character == ",":
                if self.after_value:
                    self.after_value = False
                    self.column += 1
                    continue
                slot = _Slot("null", line=self.line, column=self.column)
                self.column += 1
                self.last_line = self.line
                return slot
            if character == "/":
                self.slash = (self.line, self.column)
                self.last_line = self.line
                return None
            end = self.column
            while end < len(text) and text[end] not in _SEPARATOR_CHARACTERS:
                end += 1
            token_text = text[self.column:end]
            if len(token_text) > _MAX_VALUE_LENGTH:
                self._fail("a value of %d characters is longer than %d" % (len(token_text), _MAX_VALUE_LENGTH))
            repeat = _REPEAT_SYNTAX.match(token_text)
            if repeat:
                count = int(repeat.group(1))
                if count == 0:
                    self._fail("the repeat count of '%s' is zero" % token_text)
                if count > _INT32_MAX:
                    self._fail("the repeat count of '%s' is beyond the 32-bit range" % token_text)
                token = _Token(self.line, self.column, end, count, repeat.group(2))
            else:
                token = _Token(self.line, self.column, end, None, token_text)
            self.column = end
            self.after_value = True
            self.last_line = self.line
            if token.count is None:
                return _Slot("value", token)
            self.repeat, self.repeat_used = token, 1
            return _Slot("repeat", token, 0)

    def has_repeat_left(self):
        return self.repeat is not None and self.repeat_used < self.repeat.count

    def end_position(self):
        """Where values that the statement does not yet read would be put: in
        front of the slash that ended it, or right after its last value."""
        if self.slash is not None:
            return self.slash
        return self.line, self.column


def _slot_text(slot):
    """The value text a slot supplies, or None for a null."""
    if slot.kind == "null":
        return None
    text = slot.token.value_text
    return text if text != "" else None


def _slot_value(slot, kind, name, record_number):
    text = _slot_text(slot)
    if text is None:
        return None
    try:
        return parse_value_text(text, kind)
    except InitdatError as problem:
        raise InitdatError("record %d, %s: %s" % (record_number, name, problem)) from None


# ---------------------------------------------------------------------------
# Reading

class Initdat:
    """The values of an "Initdat" file as the program reads them.

    `values` maps each value name to an int (integer items), a float holding a
    single-precision value (real items) or None (an item left unread by a null
    or a slash: the program keeps its initial value there). The output times
    present are output_times(1) .. output_times(output_count).
    """

    def __init__(self, values, record_lines):
        self.values = values
        self.record_lines = record_lines   # (first line, last line) of each record, 0-based

    def value(self, name):
        return self.values.get(name)

    @property
    def output_count(self):
        return self.values["output_count"] or 0


def _record_12_names(count):
    return [output_time_name(n) for n in range(1, max(count, 0) + 1)]


def read_initdat(data):
    """Reads the bytes of an "Initdat" file with the program's rules."""
    lines = _split_lines(data)
    values = {}
    record_lines = []
    first_line = 0
    for record_number, items in enumerate(RECORD_ITEMS, start=1):
        statement = _Statement(lines, first_line, record_number)
        names = list(items)
        position = 0
        while position < len(names):
            name, kind = names[position]
            slot = statement.next_slot()
            if slot is None:
                for rest_name, _ in names[position:]:
                    values[rest_name] = None
                break
            values[name] = _slot_value(slot, kind, name, record_number)
            if name == "output_count":
                count = values[name] or 0
                if count > MAX_OUTPUT_COUNT:
                    raise InitdatError("record 12: output_count %d exceeds %d" % (count, MAX_OUTPUT_COUNT))
                names += [(time_name, "real") for time_name in _record_12_names(count)]
            position += 1
        record_lines.append((first_line, statement.last_line))
        first_line = statement.last_line + 1
    return Initdat(values, record_lines)


# ---------------------------------------------------------------------------
# Writing

def format_value(value, kind):
    """The text written for a replaced value of the given kind."""
    if kind == "integer":
        return "%d" % value
    return format_float32(value)


def coerce_value(text, kind, name="value"):
    """Turns the text of a new value (as a table holds it: a decimal number
    with an E or D exponent allowed) into the value the program will read: an
    int for integer items (the number must be whole), a single-precision float
    for reals. Raises InitdatError with a message naming `name`."""
    stripped = text.strip()
    if not _REAL_SYNTAX.match(stripped):
        raise InitdatError("%s: '%s' is not a number" % (name, text))
    if kind == "integer":
        exact = Fraction(stripped.replace("D", "E").replace("d", "e"))
        if exact.denominator != 1:
            raise InitdatError("%s: '%s' is not a whole number" % (name, text))
        if not _INT32_MIN <= exact.numerator <= _INT32_MAX:
            raise InitdatError("%s: %s does not fit a 32-bit integer" % (name, text))
        return int(exact)
    try:
        value = decimal_to_float32(stripped)
    except InitdatError as problem:
        raise InitdatError("%s: %s" % (name, problem)) from None
    if value == 0.0 and Fraction(stripped.replace("D", "E").replace("d", "e")) != 0:
        raise InitdatError("%s: %s is too small for single precision (it would be read as 0)" % (name, text))
    return value


def _compressed_run(count, value_text):
    """Text of `count` copies of a value: the value itself, or r*value."""
    if count == 1:
        return value_text if value_text != "" else "1*"
    return "%d*%s" % (count, value_text)


def _split_repeat(token, replaced):
    """Text that replaces an r*value token when some of its items get new
    values: runs of the old value stay r*value groups around the new ones."""
    parts = []
    next_index = 0   # first item of the token not yet written
    for index in sorted(replaced):
        if index > next_index:
            parts.append(_compressed_run(index - next_index, token.value_text))
        parts.append(replaced[index])
        next_index = index + 1
    if token.count > next_index:
        parts.append(_compressed_run(token.count - next_index, token.value_text))
    return " ".join(parts)


def _insertion_text(entries, after_value):
    """Text inserted where a statement stops reading (before its slash or after
    its last value) so that the statement reads `entries` next: value texts, or
    None for an item that must stay null. `after_value` says whether a comma at
    that point would count as the separator of a preceding value."""
    out = ""
    for entry in entries:
        if entry is None:
            if after_value:
                out += ","
            out += ","
            after_value = False
        else:
            out += " " + entry
            after_value = True
    return out


def edit_initdat(data, replacements):
    """A copy of the "Initdat" bytes `data` with the named values replaced.

    `replacements` maps value names to new values (ints for integer items,
    floats for reals; the reals are taken in single precision). Raises
    InitdatError for an unknown name, an output time beyond the new
    output_count, or an output time that neither the base file nor the
    replacements supply."""
    base = read_initdat(data)
    wanted = {}
    for name, value in replacements.items():
        kind = value_kind(name)
        if kind is None:
            raise InitdatError("unknown value name '%s'" % name)
        if kind == "integer":
            if isinstance(value, float):
                if not value.is_integer():
                    raise InitdatError("%s must be a whole number, not %r" % (name, value))
                value = int(value)
            if not _INT32_MIN <= value <= _INT32_MAX:
                raise InitdatError("%s: %d does not fit a 32-bit integer" % (name, value))
        else:
            value = struct.unpack("<f", struct.pack("<f", float(value)))[0]
            if not math.isfinite(value):
                raise InitdatError("%s: %r is not a finite single-precision number" % (name, value))
        wanted[name] = value

    count = wanted.get("output_count", base.output_count)
    if count > MAX_OUTPUT_COUNT:
        raise InitdatError("output_count %d exceeds %d" % (count, MAX_OUTPUT_COUNT))
    for name in wanted:
        match = OUTPUT_TIME_PATTERN.match(name)
        if match and int(match.group(1)) > count:
            raise InitdatError("%s is given but output_count is %d" % (name, count))

    texts = {name: format_value(value, value_kind(name)) for name, value in wanted.items()}
    lines = _split_lines(data)
    edits = []      # (line, start, end, new text): characters start..end of the line become the text
    expected = {}   # what each item of the edited file must read as
    first_line = 0
    for record_number, items in enumerate(RECORD_ITEMS, start=1):
        statement = _Statement(lines, first_line, record_number)
        kinds = dict(items)
        names = [name for name, _ in items]
        if record_number == 12:
            names += _record_12_names(count)
            base_item_count = 1 + max(base.output_count, 0)
        else:
            base_item_count = len(names)
        repeat_edits = {}   # token -> {repeat index: new text}
        missing = []        # names the base statement does not supply
        for position, name in enumerate(names):
            if position >= base_item_count and not statement.has_repeat_left():
                # Beyond the base statement: nothing more is read from the file.
                missing = names[position:]
                break
            slot = statement.next_slot()
            if slot is None:
                missing = names[position:]
                break
            if name not in texts:
                expected[name] = _slot_value(slot, kinds.get(name, "real"), name, record_number)
                continue
            expected[name] = wanted[name]
            if slot.kind == "value":
                edits.append((slot.token.line, slot.token.start, slot.token.end, texts[name]))
            elif slot.kind == "repeat":
                repeat_edits.setdefault(slot.token, {})[slot.repeat_index] = texts[name]
            else:
                edits.append((slot.line, slot.column, slot.column, texts[name]))
        for token, replaced in repeat_edits.items():
            edits.append((token.line, token.start, token.end, _split_repeat(token, replaced)))
        if missing:
            if record_number == 12:
                unsupplied = [name for name in missing if name not in texts and name != "output_count"]
                if unsupplied:
                    raise InitdatError("output_count %d needs %s, which the base file does not hold"
                                       % (count, ", ".join(unsupplied)))
            for name in missing:
                expected[name] = wanted.get(name)
            entries = [texts.get(name) for name in missing]
            while entries and entries[-1] is None:
                entries.pop()
            if entries:
                line, column = statement.end_position()
                text = _insertion_text(entries, statement.after_value)
                if lines[line].text[column:column + 1] not in ("",) + tuple(_BLANK_CHARACTERS):
                    text += " "
                edits.append((line, column, column, text))
        first_line = statement.last_line + 1

    # Apply the edits of each line from its right end, so earlier columns stay valid.
    for line, start, end, text in sorted(edits, key=lambda edit: (edit[0], edit[1], edit[2]), reverse=True):
        old = lines[line].text
        lines[line].text = old[:start] + text + old[end:]
    result = _join_lines(lines)
    _check_edit(read_initdat(result), expected)
    return result


def _same_value(a, b):
    if a is None or b is None:
        return a is b
    if isinstance(a, float) and isinstance(b, float):
        return struct.pack("<f", a) == struct.pack("<f", b)
    return a == b


def _check_edit(edited, expected):
    """Every item of the edited file reads as the edit intends: the new value
    where one was asked for, the base file's value everywhere else."""
    for name, value in expected.items():
        if not _same_value(edited.values.get(name), value):
            raise InitdatError("internal error: %s would read back as %r instead of %r"
                               % (name, edited.values.get(name), value))
