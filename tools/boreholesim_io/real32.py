"""Single-precision (32-bit) reals held in Python floats.

The simulator keeps every run parameter and every field in single precision.
These helpers give the 32-bit value nearest to a Python float or to an exact
decimal (rounded once, ties to the even value, subnormals included, as a
correctly rounded decimal conversion does), the bits of a value, and the
shortest decimal text that reads back as a given 32-bit value.
"""

import math
import struct
from fractions import Fraction

# Largest finite 32-bit real.
FLOAT32_MAX = struct.unpack("<f", struct.pack("<I", 0x7F7FFFFF))[0]


def float32(value):
    """The 32-bit real nearest to a Python float, as a Python float (an infinity beyond the range)."""
    try:
        return struct.unpack("<f", struct.pack("<f", value))[0]
    except OverflowError:
        return math.copysign(math.inf, value)


def float32_bits(value):
    """The 32 bits of a single-precision value held in a Python float."""
    return struct.unpack("<I", struct.pack("<f", value))[0]


def same_float32(a, b):
    """Whether two single-precision values are the same bits (so -0.0 differs from 0.0)."""
    return float32_bits(a) == float32_bits(b)


def nearest_float32(exact):
    """The 32-bit real nearest to an exact rational value (a Fraction), ties to
    the even one; None when it rounds beyond the largest finite value. A value
    that rounds to zero keeps its sign."""
    negative = exact < 0
    numerator, denominator = abs(exact.numerator), exact.denominator
    if numerator == 0:
        return -0.0 if negative else 0.0
    # 2^e <= |exact| < 2^(e + 1)
    e = numerator.bit_length() - denominator.bit_length()
    if (numerator < (denominator << e)) if e >= 0 else ((numerator << -e) < denominator):
        e -= 1
    # The unit in the last place: 24 significant bits for normal values, a
    # fixed 2^-149 for subnormal ones.
    ulp_exponent = max(e, -126) - 23
    if ulp_exponent >= 0:
        units, remainder = divmod(numerator, denominator << ulp_exponent)
        twice_remainder, divisor = 2 * remainder, denominator << ulp_exponent
    else:
        units, remainder = divmod(numerator << -ulp_exponent, denominator)
        twice_remainder, divisor = 2 * remainder, denominator
    if twice_remainder > divisor or (twice_remainder == divisor and units & 1):
        units += 1
    if units.bit_length() - 1 + ulp_exponent >= 128:
        return None
    value = math.ldexp(units, ulp_exponent)
    return -value if negative else value


def decimal_fraction(text):
    """The exact value of a decimal number text ([sign] digits [. digits] [E|D exponent])."""
    return Fraction(text.replace("D", "E").replace("d", "e"))


def decimal_to_float32(text):
    """The 32-bit real nearest to a decimal number text; ValueError beyond the
    single-precision range."""
    value = nearest_float32(decimal_fraction(text))
    if value is None:
        raise ValueError("%s lies beyond the single-precision range" % text)
    if value == 0.0 and text.lstrip().startswith("-"):
        value = -0.0
    return value


def format_float32(value):
    """The shortest decimal text that reads back as the 32-bit value `value`,
    in a form a list-directed real accepts: 2650.0, 0.05, 1e-14, 1.5e+20."""
    if not math.isfinite(value):
        raise ValueError("%r cannot be written as a number" % value)

    def reads_back(text):
        return nearest_float32(decimal_fraction(text)) == value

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
