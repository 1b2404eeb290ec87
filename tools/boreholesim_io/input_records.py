"""The input records of "Initdat" and the bounds of their values, as the
program declares them (src/model/input_records.def, which the C++ code
includes): one table for the program and the tools.

  ITEMS     every item in file order: record, name, kind, unit, range, meaning
            (kind "real", "integer", or "list" for the output times that end
            record 12; unit "" for a pure number)
  BOUNDS    name -> value of every shared bound (max_nx, table_max_temperature,
            flow_period, ...)

An installed tree keeps the table beside this module; a source tree has it
under src/model/ (boreholesim_io.vocabulary.declaration_path).
"""

import collections
import re

from .vocabulary import declaration_path

DECLARATION_NAME = "input_records.def"

InputItem = collections.namedtuple("InputItem", "record name kind unit range meaning")

_BOUND = re.compile(r'BHS_INPUT_BOUND\((int|std::size_t|float), (\w+), ([-+0-9.e]+)f?, "([^"]*)"\)\Z')
_ITEM = re.compile(r'BHS_INPUT_ITEM\((\d+), (\w+), (real|integer|list), "([^"]*)", (\w+), "([^"]*)"\)\Z')


def read_declaration(path):
    """(bounds, items) of a declaration file; every line that starts with an
    entry's macro must be a whole, well-formed entry."""
    bounds, items = {}, []
    with open(path, encoding="utf-8") as stream:
        for number, line in enumerate(stream, start=1):
            line = line.strip()
            if line.startswith("BHS_INPUT_BOUND("):
                match = _BOUND.match(line)
                if not match:
                    raise ValueError("%s:%d: malformed bound: %s" % (path, number, line))
                kind, name, value, _meaning = match.groups()
                bounds[name] = float(value) if kind == "float" else int(value)
            elif line.startswith("BHS_INPUT_ITEM("):
                match = _ITEM.match(line)
                if not match:
                    raise ValueError("%s:%d: malformed item: %s" % (path, number, line))
                record, name, kind, unit, range_, meaning = match.groups()
                items.append(InputItem(int(record), name, kind, unit, range_, meaning))
    return bounds, tuple(items)


BOUNDS, ITEMS = read_declaration(declaration_path(DECLARATION_NAME))

MAX_NX = BOUNDS["max_nx"]
MAX_NY = BOUNDS["max_ny"]
MIN_NZ = BOUNDS["min_nz"]
MAX_NZ = BOUNDS["max_nz"]
MIN_GRID_NODES = BOUNDS["min_grid_nodes"]
MAX_OUTPUT_COUNT = BOUNDS["max_output_count"]
ABSOLUTE_ZERO = BOUNDS["absolute_zero"]
TABLE_MAX_TEMPERATURE = BOUNDS["table_max_temperature"]
FLOW_PERIOD = BOUNDS["flow_period"]
MAX_VALUE_LENGTH = BOUNDS["max_value_length"]
MAX_INPUT_SIZE = BOUNDS["max_input_size"]


def item(name):
    """The declared item of a name (output_times for every output time)."""
    for candidate in ITEMS:
        if candidate.name == name:
            return candidate
    raise KeyError(name)
