"""Reading a run's input file "Initdat" with the simulator's own rules.

"Initdat" holds twelve records of numbers whose meaning is their position
(RECORDS). Each record is one list-directed read statement: it starts at the
beginning of a line, takes its values in order from as many lines as it needs
and skips the rest of the last line it used (so a line may carry a remark after
its numbers). Within a statement:

  values    are separated by blanks, tabs or a comma with optional blanks around
            it; the end of a line and a carriage return count as blanks;
  ,,        two commas with only blanks between them (or a comma first in the
            statement): a null value, the item keeps its value;
  r*value   gives the same value to r consecutive items (r* gives r nulls); r
            is a digit string from 1 to 2147483647;
  /         ends the statement: the items not yet read keep their values;
  real      an optionally signed integer or decimal number, optionally followed
            by an exponent with E or D, rounded once to the nearest 32-bit real;
            NaN, Inf, hexadecimal forms and values beyond the 32-bit range are
            rejected (values too small for it become 0 or a subnormal);
  integer   an optionally signed digit string within the 32-bit range;
  length    a value text (with its r*) of more than 256 characters is rejected.

Lines end in LF or CR LF. A file larger than 1 MiB is not input.

Every run parameter starts at zero, so a null value or a slash leaves a zero.
Record 12 is output_count and then that many output times; a count beyond 21
is rejected. The verdict of this reader and the message of a rejection are the
program's (the messages name the file and the record: 'Initdat, record 3:
expected an integer for ny, found "4.5"').

    initdat = read_initdat("run/Initdat")       # or parse_initdat(bytes)
    initdat["nz"], initdat["output_times"]       # the program's values
    initdat.values["porosity"]                   # None where the file leaves it unset
"""

import re
from fractions import Fraction

from .input_records import ITEMS, MAX_INPUT_SIZE, MAX_OUTPUT_COUNT, MAX_VALUE_LENGTH
from .real32 import nearest_float32
from .vocabulary import run_file

REAL = "real"
INTEGER = "integer"

# The twelve records in file order, as the program declares them: (name, kind)
# of each item. Record 12 is the output count followed by that many output
# times.
RECORDS = tuple(
    tuple((item.name, item.kind) for item in ITEMS if item.record == record and item.kind != "list")
    for record in sorted({item.record for item in ITEMS}))


INT32_MIN = -2 ** 31
INT32_MAX = 2 ** 31 - 1

_OUTPUT_TIME_NAME = re.compile(r"output_times\(([1-9][0-9]*)\)\Z")
_BLANKS = b" \t\r"
_VALUE_ENDS = b" \t\r\n,/"
_INTEGER_FORM = re.compile(rb"[+-]?[0-9]+\Z")
_REAL_FORM = re.compile(rb"([+-]?)([0-9]*)(?:\.([0-9]*))?(?:[EeDd]([+-]?[0-9]+))?\Z")


class InitdatError(ValueError):
    """Input that the simulator does not accept; the message names the file and the record."""


def output_time_name(n):
    return "output_times(%d)" % n


def value_kind(name):
    """REAL or INTEGER for a value name (output_times(1) .. output_times(21)
    included); None for an unknown name."""
    for record in RECORDS:
        for item_name, kind in record:
            if item_name == name:
                return kind
    match = _OUTPUT_TIME_NAME.match(name)
    if match and int(match.group(1)) <= MAX_OUTPUT_COUNT:
        return REAL
    return None


def known_value_names():
    names = [name for record in RECORDS for name, _ in record]
    return names + [output_time_name(n) for n in range(1, MAX_OUTPUT_COUNT + 1)]


# ---------------------------------------------------------------------------
# Numbers

def parse_integer(text):
    """The integer of a value text (bytes or str): None when it is not an
    optionally signed digit string, OverflowError beyond the 32-bit range."""
    if isinstance(text, str):
        text = text.encode("latin-1")
    if not _INTEGER_FORM.match(text):
        return None
    value = int(text)
    if not INT32_MIN <= value <= INT32_MAX:
        raise OverflowError(text)
    return value


def parse_real(text):
    """The 32-bit real of a value text (bytes or str) as a Python float: None
    when it is not of real form, OverflowError beyond the 32-bit range."""
    if isinstance(text, str):
        text = text.encode("latin-1")
    match = _REAL_FORM.match(text)
    if not match:
        return None
    sign, whole, fraction, exponent = match.groups()
    fraction = fraction or b""
    if not whole and not fraction:
        return None
    negative = sign == b"-"
    digits = (whole + fraction).lstrip(b"0")
    if not digits:
        return -0.0 if negative else 0.0
    power = int(exponent or b"0") - len(fraction)
    # The value is digits x 10^power, at least 10^(order - 1) and below 10^order.
    order = len(digits) + power
    if order > 39:                 # at least 1e39
        raise OverflowError(text)
    if order <= -46:               # below 1e-46, under half the smallest subnormal
        return -0.0 if negative else 0.0
    value = nearest_float32(Fraction(int(digits)) * Fraction(10) ** power)
    if value is None:
        raise OverflowError(text)
    return -value if negative else value


def printable(text, cut_short):
    """A value as a one-line message quotes it: printable characters as they
    are (quote and backslash escaped), other bytes as \\xNN, at most 32 bytes
    shown, "..." after a text that was cut."""
    shown = []
    for byte in text[:32]:
        if byte in b'"\\':
            shown.append("\\" + chr(byte))
        elif 0x20 <= byte < 0x7F:
            shown.append(chr(byte))
        else:
            shown.append("\\x%02x" % byte)
    if cut_short or len(text) > 32:
        shown.append("...")
    return "".join(shown)


# ---------------------------------------------------------------------------
# One list-directed read statement

VALUE = "value"     # a plain value token
REPEAT = "repeat"   # one of the r items of an r*value or r* token
NULL = "null"       # a comma null


class Item:
    """One item of a statement and where its value comes from.

    `value` is None when the item keeps its value (a null). `source` is VALUE,
    REPEAT or NULL; `start`, `end` are the byte offsets of the token that
    gives the value (for r*value the whole token, for a comma null the comma);
    `repeat` is r of an r*value token and `repeat_index` which of its r items
    this is (0 for other sources).
    """

    __slots__ = ("record", "name", "kind", "value", "source", "start", "end", "repeat", "repeat_index")

    def __init__(self, record, name, kind, value, source, start, end, repeat, repeat_index):
        self.record = record
        self.name = name
        self.kind = kind
        self.value = value
        self.source = source
        self.start = start
        self.end = end
        self.repeat = repeat
        self.repeat_index = repeat_index

    def __repr__(self):
        return ("Item(record=%d, name=%r, value=%r, source=%s, bytes=%d..%d, repeat=%r/%d)"
                % (self.record, self.name, self.value, self.source, self.start, self.end,
                   self.repeat, self.repeat_index))


class Statement:
    """One list-directed read statement over the bytes of a file, from offset
    `position` (the start of a line). `read` hands out one item at a time;
    `finish` skips the rest of the line of the last value and gives the
    offset where the next statement starts."""

    _START, _COMMA, _BLANK = range(3)

    def __init__(self, data, position, context, record):
        self.data = data
        self.position = position       # next byte not yet taken
        self.context = context         # "Initdat, record 3"
        self.record = record
        self.separator = self._START   # what stands between the previous value and the next
        self.slash_at = None           # offset of the slash that ended the statement
        self.token = None              # (start, end) of the last value token
        self.value_start = 0           # offset of the value after "r*" in the token
        self.repeat = None             # r of the current r*value token
        self.repeat_left = 0           # further items that take the same value
        self.repeat_is_null = False

    def fail(self, problem):
        raise InitdatError("%s: %s" % (self.context, problem))

    def _fail_with_value(self, problem, name):
        start, end = self.token
        text = self.data[start:min(end, start + MAX_VALUE_LENGTH)]
        self.fail('%s for %s, found "%s"' % (problem, name, printable(text, end - start > MAX_VALUE_LENGTH)))

    @property
    def after_value(self):
        """Whether a comma here would be the separator of the value before it."""
        return self.separator == self._BLANK

    @property
    def ended_by_slash(self):
        return self.slash_at is not None

    @property
    def has_repeat_left(self):
        return self.slash_at is None and self.repeat_left > 0

    def _next(self, name):
        """(source, start, end) of the next item's value; None at the end of the statement."""
        if self.slash_at is not None:
            return None
        if self.repeat_left > 0:
            self.repeat_left -= 1
            return (REPEAT,) + self.token
        data = self.data
        while True:
            if self.position >= len(data):
                self.fail("end of file before %s" % name)
            c = data[self.position]
            if c in _BLANKS or c == 0x0A:
                self.position += 1
                if self.separator != self._START and self.separator != self._COMMA:
                    self.separator = self._BLANK
                continue
            if c == 0x2C:  # comma
                comma = self.position
                self.position += 1
                # A comma after blanks is the separator of the previous value; a
                # comma after a comma (or first in the statement) closes a null.
                if self.separator == self._BLANK:
                    self.separator = self._COMMA
                    continue
                self.separator = self._COMMA
                self.repeat = None
                return (NULL, comma, comma + 1)
            if c == 0x2F:  # slash
                self.slash_at = self.position
                self.position += 1
                return None
            break

        start = self.position
        while self.position < len(data) and data[self.position] not in _VALUE_ENDS:
            self.position += 1
        end = self.position
        if self.position < len(data) and data[self.position] == 0x2C:
            self.position += 1
            self.separator = self._COMMA
        else:
            self.separator = self._BLANK  # blank, line end, slash or end of file
        self.token = (start, end)
        self.value_start = start
        self.repeat = None
        text = data[start:end]
        star = text.find(b"*")
        if star > 0 and len(text) <= MAX_VALUE_LENGTH and text[:star].isdigit():
            count = int(text[:star])
            if count > INT32_MAX:
                self._fail_with_value("repeat count out of range", name)
            if count == 0:
                self._fail_with_value("repeat count of zero", name)
            self.value_start = start + star + 1
            self.repeat = count
            self.repeat_is_null = self.value_start == end
            self.repeat_left = count - 1
            return (REPEAT, start, end)
        return (VALUE, start, end)

    def read(self, name, kind):
        """The next item as an Item; None when a slash has ended the statement."""
        given = self._next(name)
        if given is None:
            return None
        source, start, end = given
        repeat, index = None, 0
        if source == REPEAT:
            repeat = self.repeat
            index = repeat - 1 - self.repeat_left
        if source == NULL or (source == REPEAT and self.repeat_is_null):
            return Item(self.record, name, kind, None, source, start, end, repeat, index)
        too_long = end - start > MAX_VALUE_LENGTH
        text = self.data[self.value_start:end]
        parse, expected, beyond_range = ((parse_integer, "expected an integer", "integer beyond the 32-bit range")
                                         if kind == INTEGER else
                                         (parse_real, "expected a real", "real beyond the single-precision range"))
        try:
            value = None if too_long else parse(text)
        except OverflowError:
            self._fail_with_value(beyond_range, name)
        if value is None:
            self._fail_with_value(expected, name)
        return Item(self.record, name, kind, value, source, start, end, repeat, index)

    def end_position(self):
        """Where values that the statement does not read yet would go: in front
        of the slash that ended it, or right after its last value (and comma)."""
        return self.slash_at if self.slash_at is not None else self.position

    def finish(self):
        """Skips the rest of the line in which the statement stopped; returns
        the offset where the next statement starts."""
        newline = self.data.find(b"\n", self.position)
        self.position = len(self.data) if newline < 0 else newline + 1
        return self.position


# ---------------------------------------------------------------------------
# The file

class Initdat:
    """The values of an "Initdat" file as the program reads them.

    `values` maps the name of every item the statements read to its value: an
    int (integer items), a float holding a 32-bit value (reals), or None where
    a null or a slash leaves the item as it was. The output times read are
    output_times(1) .. output_times(output_count).

    `initdat[name]` is the value the program computes with: a zero where the
    file leaves the item unset, and for "output_times" the list of the
    output_count times.

    `items` lists every item in file order with the bytes it comes from;
    `record_lines` gives (first line, last line) of each record (0-based);
    `record_starts` the byte offset at which each record's statement starts.
    """

    def __init__(self, values, items, record_lines, record_starts, data=b""):
        self.values = values
        self.items = items
        self.record_lines = record_lines
        self.record_starts = record_starts
        self.data = data

    def decimal_value(self, name):
        """The real item's value as its text writes it, in double precision
        (not rounded to single precision as the program holds it); 0.0 where
        the file leaves the item unset. For comparisons with closed-form
        solutions of the physics, which take the input as written."""
        for item in self.items:
            if item.name == name and item.value is not None:
                text = self.data[item.start:item.end].decode("latin-1")
                if item.source == REPEAT:
                    text = text.split("*", 1)[1]
                return float(text.replace("D", "E").replace("d", "e"))
        return 0.0

    def value(self, name):
        """The value the file gives (None where it leaves the item unset)."""
        return self.values.get(name)

    @property
    def output_count(self):
        return self["output_count"]

    def __getitem__(self, name):
        if name == "output_times":
            return [self[output_time_name(n)] for n in range(1, max(self["output_count"], 0) + 1)]
        kind = value_kind(name)
        if kind is None:
            raise KeyError(name)
        value = self.values.get(name)
        if value is None:
            return 0 if kind == INTEGER else 0.0
        return value

    def __eq__(self, other):
        return isinstance(other, Initdat) and self.values == other.values

    def __repr__(self):
        return "Initdat(%r)" % (self.values,)


def _line_of(data, offset):
    return data.count(b"\n", 0, offset)


INPUT_FILE_NAME = run_file("input_file_name")


def record_place(record, file_name=INPUT_FILE_NAME):
    """Where a message places a value, as the program's messages do: "Initdat, record 3"."""
    return "%s, record %d" % (file_name, record)


def parse_initdat(data, file_name=INPUT_FILE_NAME):
    """Reads the bytes (or a str, taken as latin-1) of an "Initdat" file with
    the program's rules; returns an Initdat. Raises InitdatError naming
    `file_name` and the record."""
    if isinstance(data, str):
        data = data.encode("latin-1")
    if len(data) > MAX_INPUT_SIZE:
        raise InitdatError('cannot read "%s": it is larger than %d bytes, far beyond any input file'
                           % (file_name, MAX_INPUT_SIZE))
    values = {}
    items = []
    record_lines = []
    record_starts = []
    position = 0
    for record, fields in enumerate(RECORDS, start=1):
        statement = Statement(data, position, record_place(record, file_name), record)
        record_starts.append(position)
        wanted = list(fields)
        index = 0
        while index < len(wanted):
            name, kind = wanted[index]
            item = statement.read(name, kind)
            if item is None:
                for rest_name, _ in wanted[index:]:
                    values[rest_name] = None
                break
            values[name] = item.value
            items.append(item)
            index += 1
            if name == "output_count":
                count = item.value if item.value is not None else 0
                if count > MAX_OUTPUT_COUNT:
                    statement.fail("output_count (%d) exceeds the %d output times a run can hold"
                                   % (count, MAX_OUTPUT_COUNT))
                wanted += [(output_time_name(n), REAL) for n in range(1, count + 1)]
        next_start = statement.finish()
        record_lines.append((_line_of(data, position), _line_of(data, max(next_start - 1, position))))
        position = next_start
    return Initdat(values, items, record_lines, record_starts, data)


def read_initdat(path):
    """Reads the file at `path` (see parse_initdat). Raises InitdatError when
    it is missing, unreadable, not a regular file or larger than 1 MiB."""
    from . import files
    try:
        data = files.read_regular_file(path, MAX_INPUT_SIZE)
    except FileNotFoundError:
        raise InitdatError("%s: missing" % path) from None
    except files.FileKindError as error:
        raise InitdatError('cannot read "%s": it is %s, not a regular file' % (path, error.kind)) from None
    except files.FileTooLargeError:
        raise InitdatError('cannot read "%s": it is larger than %d bytes, far beyond any input file'
                           % (path, MAX_INPUT_SIZE)) from None
    except OSError as error:
        raise InitdatError("%s: cannot be read (%s)" % (path, error.strerror)) from None
    return parse_initdat(data, str(path))
