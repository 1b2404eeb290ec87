"""A copy of an "Initdat" file with some named values replaced, every other
byte unchanged.

Editing changes only the characters of the values it replaces: remarks, line
ends and every other byte are copied as they are. A replaced value that stood
in an r*value group splits the group around it; a replaced value that the base
file leaves null, or that a slash leaves unread, is written in place of the
null or in front of the slash. Reals are written as the shortest decimal text
that reads back as the same single-precision value, integers as integers.
After an edit the new file is read again and every value is compared with what
was asked for, so an edit that would not read back exactly is never handed out.

Value names are those of the README's input table; the output times are named
output_times(1) .. output_times(21).
"""

import math
import re

from .initdat import (INT32_MAX, INT32_MIN, INTEGER, MAX_OUTPUT_COUNT, NULL, RECORDS, REPEAT, InitdatError,
                      Statement, output_time_name, parse_initdat, record_place, value_kind)
from .real32 import decimal_fraction, float32, format_float32, nearest_float32, same_float32

_OUTPUT_TIME_NAME = re.compile(r"output_times\((\d+)\)\Z")
# A number as a table of new values may hold it.
_NUMBER_TEXT = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([EeDd][+-]?[0-9]+)?\Z")


def format_value(value, kind):
    """The text written for a replaced value of the given kind."""
    if kind == INTEGER:
        return "%d" % value
    return format_float32(value)


def coerce_value(text, kind, name="value"):
    """Turns the text of a new value (a decimal number, an E or D exponent
    allowed) into the value the program will read: an int for integer items
    (the number must be whole), a single-precision float for reals. Raises
    InitdatError with a message naming `name`."""
    stripped = text.strip()
    if not _NUMBER_TEXT.match(stripped):
        raise InitdatError("%s: '%s' is not a number" % (name, text))
    exact = decimal_fraction(stripped)
    if kind == INTEGER:
        if exact.denominator != 1:
            raise InitdatError("%s: '%s' is not a whole number" % (name, text))
        if not INT32_MIN <= exact.numerator <= INT32_MAX:
            raise InitdatError("%s: %s does not fit a 32-bit integer" % (name, text))
        return int(exact)
    value = nearest_float32(exact)
    if value is None:
        raise InitdatError("%s: %s lies beyond the single-precision range" % (name, text))
    if value == 0.0 and exact != 0:
        raise InitdatError("%s: %s is too small for single precision (it would be read as 0)" % (name, text))
    if value == 0.0 and stripped.startswith("-"):
        value = -0.0
    return value


def _compressed_run(count, value_text):
    """Text of `count` copies of a value: the value itself, or r*value."""
    if count == 1:
        return value_text if value_text != "" else "1*"
    return "%d*%s" % (count, value_text)


def _split_repeat(count, value_text, replaced):
    """Text that replaces an r*value token when some of its items get new
    values: runs of the old value stay r*value groups around the new ones."""
    parts = []
    next_index = 0   # first item of the token not yet written
    for index in sorted(replaced):
        if index > next_index:
            parts.append(_compressed_run(index - next_index, value_text))
        parts.append(replaced[index])
        next_index = index + 1
    if count > next_index:
        parts.append(_compressed_run(count - next_index, value_text))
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


def _wanted_values(base, replacements):
    wanted = {}
    for name, value in replacements.items():
        kind = value_kind(name)
        if kind is None:
            raise InitdatError("unknown value name '%s'" % name)
        if kind == INTEGER:
            if isinstance(value, float):
                if not value.is_integer():
                    raise InitdatError("%s must be a whole number, not %r" % (name, value))
                value = int(value)
            if not INT32_MIN <= value <= INT32_MAX:
                raise InitdatError("%s: %d does not fit a 32-bit integer" % (name, value))
        else:
            value = float32(float(value))
            if not math.isfinite(value):
                raise InitdatError("%s: %r is not a finite single-precision number" % (name, value))
        wanted[name] = value
    count = wanted.get("output_count", base.output_count)
    if count > MAX_OUTPUT_COUNT:
        raise InitdatError("output_count %d exceeds %d" % (count, MAX_OUTPUT_COUNT))
    for name in wanted:
        match = _OUTPUT_TIME_NAME.match(name)
        if match and int(match.group(1)) > count:
            raise InitdatError("%s is given but output_count is %d" % (name, count))
    return wanted, count


def edit_initdat(data, replacements):
    """A copy of the "Initdat" bytes `data` with the named values replaced.

    `replacements` maps value names to new values (ints for integer items,
    floats for reals; the reals are taken in single precision). Raises
    InitdatError for an unknown name, an output time beyond the new
    output_count, or an output time that neither the base file nor the
    replacements supply."""
    base = parse_initdat(data)
    wanted, count = _wanted_values(base, replacements)
    texts = {name: format_value(value, value_kind(name)) for name, value in wanted.items()}
    edits = []      # (start, end, new text): bytes start..end become the text
    expected = {}   # what each item of the edited file must read as
    for record, fields in enumerate(RECORDS, start=1):
        statement = Statement(data, base.record_starts[record - 1], record_place(record), record)
        names = [name for name, _ in fields]
        if record == 12:
            names += [output_time_name(n) for n in range(1, max(count, 0) + 1)]
            base_item_count = 1 + max(base.output_count, 0)
        else:
            base_item_count = len(names)
        repeat_edits = {}   # token start -> (count, value text, end, {repeat index: new text})
        missing = []        # names the base statement does not supply
        for position, name in enumerate(names):
            if position >= base_item_count and not statement.has_repeat_left:
                # Beyond the base statement: nothing more is read from the file.
                missing = names[position:]
                break
            item = statement.read(name, value_kind(name))
            if item is None:
                missing = names[position:]
                break
            if name not in texts:
                expected[name] = item.value
                continue
            expected[name] = wanted[name]
            if item.source == REPEAT:
                value_text = data[item.start:item.end].decode("latin-1").split("*", 1)[1]
                entry = repeat_edits.setdefault(item.start, (item.repeat, value_text, item.end, {}))
                entry[3][item.repeat_index] = texts[name]
            elif item.source == NULL:
                edits.append((item.start, item.start, texts[name]))
            else:
                edits.append((item.start, item.end, texts[name]))
        for start, (repeat, value_text, end, replaced) in repeat_edits.items():
            edits.append((start, end, _split_repeat(repeat, value_text, replaced)))
        if missing:
            if record == 12:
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
                at = statement.end_position()
                text = _insertion_text(entries, statement.after_value)
                if data[at:at + 1] not in (b"", b" ", b"\t", b"\r", b"\n"):
                    text += " "
                edits.append((at, at, text))

    # Apply the edits from the end of the file, so earlier offsets stay valid.
    result = data
    for start, end, text in sorted(edits, key=lambda edit: (edit[0], edit[1]), reverse=True):
        result = result[:start] + text.encode("latin-1") + result[end:]
    _check_edit(parse_initdat(result), expected)
    return result


def _same_value(a, b):
    if a is None or b is None:
        return a is b
    if isinstance(a, float) and isinstance(b, float):
        return same_float32(a, b)
    return a == b


def _check_edit(edited, expected):
    """Every item of the edited file reads as the edit intends: the new value
    where one was asked for, the base file's value everywhere else."""
    for name, value in expected.items():
        if not _same_value(edited.values.get(name), value):
            raise InitdatError("internal error: %s would read back as %r instead of %r"
                               % (name, edited.values.get(name), value))
