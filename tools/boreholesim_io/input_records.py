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

from .vocabulary import declaration_path, read_entries

DECLARATION_NAME = "input_records.def"

InputItem = collections.namedtuple("InputItem", "record name kind unit range meaning")

# The kinds of values an item may declare, and the C++ types of the bounds
# (a float bound holds a real, the others a whole number).
_ITEM_KINDS = ("real", "integer", "list")
_BOUND_TYPES = ("int", "std::size_t", "float")


def read_declaration(path):
    """(bounds, items) of a declaration file, through the one reader of the
    program's declarations (boreholesim_io.vocabulary.read_entries): an entry
    of another shape, an unknown kind or type, or a bound that is not a
    decimal number of its type raises ValueError naming the file."""
    bounds = {}
    for kind, name, value, _meaning in read_entries(path, "BHS_INPUT_BOUND", "wwwt"):
        if kind not in _BOUND_TYPES:
            raise ValueError("%s: bound %s has the type %s" % (path, name, kind))
        bounds[name] = float(value[:-1] if value.endswith("f") else value) if kind == "float" else int(value, 10)
    items = []
    for record, name, kind, unit, range_, meaning in read_entries(path, "BHS_INPUT_ITEM", "wwwtwt"):
        if kind not in _ITEM_KINDS:
            raise ValueError("%s: item %s has the kind %s" % (path, name, kind))
        items.append(InputItem(int(record, 10), name, kind, unit, range_, meaning))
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
