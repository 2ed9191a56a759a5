"""gado_2d and gado_3d: the linear starting field, its sizes, slice names and refusals."""
import math
from fractions import Fraction

import numpy as np
import pytest
import tifffile

from conftest import fails, run
from extended import EXTENDED, rounded
from tiffs import libtiff_read, read_tiff, write_tiff

def ramp(nx, bps):
    """The ramp row, each step rounded to extended precision as the tools do."""
    q = rounded(Fraction(2**bps - 1, nx + 1), EXTENDED)
    return [math.floor(rounded(rounded(q * (x + 1), EXTENDED) + Fraction(1, 2), EXTENDED)) for x in range(nx)]


def field(path):
    samples, bps = read_tiff(path)
    return samples.tolist(), bps


@pytest.mark.parametrize("nx, bps, row", [
    (4, 8, [51, 102, 153, 204]),  # q = 51 exactly
    (2, 16, [21845, 43690]),
    (3, 1, [0, 1, 1]),            # 0.5 + 0.5 rounds up
    (1, 4, [8]),
])
def test_worked_rows(tmp, nx, bps, row):
    run("gado_2d", nx, 3, bps, tmp / "f.tif")
    assert field(tmp / "f.tif") == ([row] * 3, bps)


def test_tie_goes_below_in_extended_precision(tmp):
    # Exactly, column 20 is 15 * 21/42 + 0.5 = 8; with 15/42 rounded to a
    # 64-bit significand the sum falls just below 8.
    assert Fraction(15 * 21, 42) + Fraction(1, 2) == 8 and ramp(41, 4)[20] == 7
    run("gado_2d", 41, 2, 4, tmp / "f.tif")
    samples, _ = field(tmp / "f.tif")
    assert samples[0][20] == 7 and samples == [ramp(41, 4)] * 2


# Among these, 14 and 16 bits with 21, 25, 41 or 97 columns hold ties that
# exact arithmetic or double precision would round the other way.
@pytest.mark.parametrize("bps", [1, 2, 3, 5, 8, 12, 14, 16])
@pytest.mark.parametrize("nx", [2, 21, 25, 41, 97, 1000])
def test_rows_match_the_extended_precision_reference(tmp, nx, bps):
    run("gado_2d", nx, 1, bps, tmp / "f.tif")
    assert field(tmp / "f.tif") == ([ramp(nx, bps)], bps)


def test_size_from_a_mask_ignores_its_samples(tmp):
    # A 32-bit mask is beyond the reader's depths: only its size is read.
    tifffile.imwrite(tmp / "mask.tif", np.zeros((3, 5), np.uint32))
    run("gado_2d", tmp / "mask.tif", 8, tmp / "f.tif")
    assert field(tmp / "f.tif") == ([ramp(5, 8)] * 3, 8)
    assert libtiff_read(tmp / "f.tif", tmp / "check")[0].tolist() == [ramp(5, 8)] * 3
    assert run("imgio_probe", "header", tmp / "f.tif", "d").stdout == b"-1 -1 -1 (none)\n"


@pytest.mark.parametrize("nz, names", [
    (1, ["0.tif"]),
    (10, [f"{z}.tif" for z in range(10)]),
    (11, [f"{z:02}.tif" for z in range(11)]),
    (101, [f"{z:03}.tif" for z in range(101)]),
])
def test_numbered_slices(tmp, nz, names):
    (tmp / "out").mkdir()
    run("gado_3d", 4, 3, nz, 8, tmp / "out")
    assert sorted(p.name for p in (tmp / "out").iterdir()) == names
    for name in (names[0], names[-1]):
        assert field(tmp / "out" / name) == ([ramp(4, 8)] * 3, 8)


def test_slices_named_after_a_mask_of_mixed_sizes(tmp):
    (tmp / "mask").mkdir()
    (tmp / "out").mkdir()
    for name, (height, width), bps in [("b.tif", (2, 3), 1), ("a.tif", (1, 6), 8), ("c.tif", (4, 2), 16)]:
        write_tiff(tmp / "mask" / name, np.zeros((height, width)), bps)  # an all-zero mask still gets the ramp
    run("gado_3d", tmp / "mask", 12, tmp / "out")
    assert sorted(p.name for p in (tmp / "out").iterdir()) == ["a.tif", "b.tif", "c.tif"]
    for name in ("a.tif", "b.tif", "c.tif"):
        assert field(tmp / "out" / name) == ([ramp(6, 12)] * 4, 12)


def test_output_paths_of_any_length(tmp):
    out = tmp
    while len(str(out)) < 1100:
        out = out / ("d" * 200)
    out.mkdir(parents=True)
    run("gado_3d", 2, 1, 12, 8, out)
    assert field(out / "11.tif") == ([ramp(2, 8)], 8)


def test_slices_stored_before_a_failure_stay(tmp):
    (tmp / "out" / "1.tif").mkdir(parents=True)  # no file can replace a directory
    fails("gado_3d", 2, 1, 3, 8, tmp / "out", message=f"{tmp}/out/1.tif : file not stored.")
    assert field(tmp / "out" / "0.tif") == ([ramp(2, 8)], 8)
    assert not (tmp / "out" / "2.tif").exists()


def test_numbers_are_read_as_atoi_reads_them(tmp):
    run("gado_2d", "12abc", " +3", "8x", tmp / "f.tif")
    assert field(tmp / "f.tif") == ([ramp(12, 8)] * 3, 8)


@pytest.mark.parametrize("tool, args, message", [
    ("gado_2d", [8, "f"], "usage : gado_2d mask|(Nx Ny) BPS data"),
    ("gado_2d", [1, 1, 1, 8, "f"], "usage : gado_2d mask|(Nx Ny) BPS data"),
    ("gado_3d", [1, 1, 8, "d"], "usage : gado_3d mask|(Nx Ny Nz) BPS data"),
    ("gado_3d", [8, "d"], "usage : gado_3d mask|(Nx Ny Nz) BPS data"),
    ("gado_2d", ["abc", 1, 8, "f"], "bad pixel number."),
    ("gado_2d", [1, 0, 8, "f"], "bad pixel number."),
    ("gado_2d", [-3, 1, 8, "f"], "bad pixel number."),
    ("gado_3d", [1, 1, 0, 8, "d"], "bad pixel number."),
    ("gado_2d", [1, 1, 17, "f"], "bad bits per sample (BPS)."),
    ("gado_2d", [1, 1, 0, "f"], "bad bits per sample (BPS)."),
    ("gado_3d", [1, 1, 1, "abc", "d"], "bad bits per sample (BPS)."),
    ("gado_2d", [0, 1, 17, "f"], "bad pixel number."),          # sizes before BPS
    ("gado_3d", [1, 1, "x", 17, "d"], "bad pixel number."),
    ("gado_2d", ["nomask", 17, "f"], "nomask : file not found."),  # the mask before BPS
    ("gado_3d", ["nodir", 17, "d"], "nodir : directory not open."),
    ("gado_2d", [1, 1, 8, "nodir/f.tif"], "nodir/f.tif : file not stored."),
    ("gado_3d", [1, 1, 1, 8, "nodir"], "nodir/0.tif : file not stored."),
])
def test_refusals(tmp, tool, args, message):
    fails(tool, *args, message=message, cwd=tmp)
