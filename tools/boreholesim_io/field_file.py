"""Reader of the field file that "boreholesim --fields FILE.nc" writes (NetCDF):
the names of its variables, as the program declares them
(boreholesim_io.vocabulary.FIELD_VARIABLES, with their units and meanings),
and reading them.

  TIME, X, Y, Z         the coordinates: model time (years) of each output
                        time, node positions (m; z the height above the
                        bottom of the block)
  TEMPERATURE, REFERENCE_TEMPERATURE, CONCENTRATION, PRESSURE_DEVIATION,
  VELOCITY              the node fields (VELOCITY: the Darcy velocity's x, y
                        and z components); REFERENCE_TEMPERATURE is the
                        undisturbed column, one value a layer
  WELL_X, WELL_Y, WELL_RADIUS, WASTE_ZONE_BOTTOM, WASTE_ZONE_TOP,
  WASTE_ZONE_MIDDLE_LAYER
                        the wells and the waste zone (m)
  INITDAT_ATTRIBUTE     the global attribute holding the run's "Initdat" text

  open_field_file(path) the netCDF4 Dataset of a field file, opened only once
                        `path` is known to be a regular file (the library
                        would wait for ever on a FIFO): FileKindError from
                        boreholesim_io.files otherwise, ImportError without
                        python3-netcdf4
  node_values(data, name, index=slice(None))
                        a variable (at output time `index`) in double precision
  darcy_speed(data, index=slice(None))
                        sqrt(vx^2 + vy^2 + vz^2) of every node in double precision
  output_time_count(data)
  reader_available()    whether python3-netcdf4 is installed
"""

import numpy as np

from . import files, vocabulary


def _declared(name):
    """The name of a variable the program declares it writes (KeyError otherwise)."""
    return vocabulary.field_variable(name).name


def _declared_attribute(name):
    """The name of a global attribute the program declares (KeyError otherwise)."""
    vocabulary.FIELD_ATTRIBUTES[name]
    return name


TIME = _declared("time")
X, Y, Z = _declared("x"), _declared("y"), _declared("z")
TEMPERATURE = _declared("temperature")
REFERENCE_TEMPERATURE = _declared("reference_temperature")
CONCENTRATION = _declared("concentration")
PRESSURE_DEVIATION = _declared("pressure_deviation")
VELOCITY = (_declared("velocity_x"), _declared("velocity_y"), _declared("velocity_z"))
WELL_X, WELL_Y, WELL_RADIUS = _declared("well_x"), _declared("well_y"), _declared("well_radius")
WASTE_ZONE_BOTTOM, WASTE_ZONE_TOP = _declared("waste_zone_bottom"), _declared("waste_zone_top")
WASTE_ZONE_MIDDLE_LAYER = _declared("waste_zone_middle_layer")
INITDAT_ATTRIBUTE = _declared_attribute("Initdat")


def reader_available():
    """Whether python3-netcdf4, which reads field files, is installed."""
    import importlib.util
    return importlib.util.find_spec("netCDF4") is not None


def open_field_file(path):
    """The netCDF4 Dataset of the field file `path` (a context manager)."""
    import netCDF4
    files.require_regular_file(path)
    return netCDF4.Dataset(path)


def node_values(data, name, index=slice(None)):
    return np.asarray(data[name][index], dtype=np.float64)


def darcy_speed(data, index=slice(None)):
    """The Darcy speed of every node (at output time `index`), squares summed
    in double precision in the order x, y, z."""
    squared = 0.0
    for name in VELOCITY:
        component = node_values(data, name, index)
        squared = squared + component * component
    return np.sqrt(squared)


def output_time_count(data):
    return data.dimensions[TIME].size
