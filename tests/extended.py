"""Exact references for results rounded with a 64-bit significand."""
from fractions import Fraction

EXTENDED, DOUBLE = 64, 53  # significant bits of long double (x87) and double


def rounded(value, bits):
    """A positive rational rounded to nearest (ties to even) on `bits` significant bits."""
    value = Fraction(value)
    exponent = value.numerator.bit_length() - value.denominator.bit_length()
    if Fraction(2) ** exponent > value:
        exponent -= 1
    scale = Fraction(2) ** (bits - 1 - exponent)
    return Fraction(round(value * scale)) / scale
