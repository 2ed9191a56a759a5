"""plim_2d and plim_3d: nearest-neighbour resampling, its index tables and ties, slice names and refusals."""
import math
from fractions import Fraction

import numpy as np
import pytest
import tifffile

from conftest import fails, run
from stacks import growing_slice, read_stack, tiff_bytes, write_input, write_stack
from extended import DOUBLE, EXTENDED, rounded
from tiffs import libtiff_read, read_tiff, write_tiff

RNG = np.random.default_rng(11)


def sources(new, old):
    """Old index of each new cell: floor((i + 0.5) r), r = old/new rounded to
    extended precision and then stored as a double, the product in extended precision."""
    r = rounded(rounded(Fraction(old, new), EXTENDED), DOUBLE)
    return [math.floor(rounded((i + Fraction(1, 2)) * r, EXTENDED)) for i in range(new)]


def field(shape, bps=16):
    return RNG.integers(0, 2**bps, shape)


def resampled(old, new_shape):
    """numpy reference: every axis through its index table."""
    return old[np.ix_(*[sources(n, o) for n, o in zip(new_shape, old.shape)])]


@pytest.mark.parametrize("old, new, columns", [
    (4, 4, [0, 1, 2, 3]),           # same size: an exact copy
    (4, 2, [1, 3]),
    (2, 4, [0, 0, 1, 1]),
    (2, 3, [0, 0, 1]),              # the middle centre lies on the border: 1 exactly, 0 here
    (4, 6, [0, 0, 1, 2, 2, 3]),
])
def test_worked_index_tables(tmp, old, new, columns):
    assert sources(new, old) == columns
    row = np.arange(old) + 10
    write_input(tmp / "old.tif", [row], 8)
    write_input(tmp / "col.tif", row[:, None], 8)
    run("plim_2d", tmp / "old.tif", new, 1, tmp / "row.tif")
    run("plim_2d", tmp / "col.tif", 1, new, tmp / "col_new.tif")
    assert read_tiff(tmp / "row.tif")[0].tolist() == [list(row[columns])]
    assert read_tiff(tmp / "col_new.tif")[0][:, 0].tolist() == list(row[columns])


@pytest.mark.parametrize("old, new", [(3, 7), (7, 3), (10, 15), (6, 10), (5, 1), (1, 9), (41, 123), (1000, 3000)])
def test_index_tables_against_exact_arithmetic(tmp, old, new):
    # Away from cell borders the exact floor decides; a centre exactly on a
    # border goes to either side, as the rounding of r does.
    exact = [Fraction((2 * i + 1) * old, 2 * new) for i in range(new)]
    table = sources(new, old)
    for centre, index in zip(exact, table):
        assert index == math.floor(centre) or (centre.denominator == 1 and index == centre - 1)
    write_input(tmp / "old.tif", [np.arange(old) % 65536], 16)
    run("plim_2d", tmp / "old.tif", new, 1, tmp / "new.tif")
    assert read_tiff(tmp / "new.tif")[0][0].tolist() == [i % 65536 for i in table]


def test_scale_factor_is_rounded_through_extended_precision(tmp):
    # 230/2051 rounded to a 64-bit significand and then to a double lies above
    # the quotient; rounded straight to a double it would lie below.  The
    # centre of cell 1025 is exactly old border 115, so the two disagree there.
    exact = Fraction(230, 2051)
    assert rounded(rounded(exact, EXTENDED), DOUBLE) > exact > rounded(exact, DOUBLE)
    assert (1025 + Fraction(1, 2)) * exact == 115 and sources(2051, 230)[1025] == 115
    write_input(tmp / "old.tif", [np.arange(230)], 8)
    run("plim_2d", tmp / "old.tif", 2051, 1, tmp / "new.tif")
    assert read_tiff(tmp / "new.tif")[0][0].tolist() == sources(2051, 230)


@pytest.mark.parametrize("old_shape, new_shape", [((5, 7), (5, 7)), ((6, 9), (4, 15)), ((4, 6), (3, 2))])
def test_2d_against_numpy(tmp, old_shape, new_shape):
    old = field(old_shape)
    tifffile.imwrite(tmp / "old.tif", old.astype(np.uint16))
    run("plim_2d", tmp / "old.tif", new_shape[1], new_shape[0], tmp / "new.tif")
    samples, bps = read_tiff(tmp / "new.tif")
    assert bps == 16 and np.array_equal(samples, resampled(old, new_shape))
    assert np.array_equal(libtiff_read(tmp / "new.tif", tmp / "check")[0], samples)


def test_2d_size_from_a_mask_keeps_depth_and_drops_the_description(tmp):
    old = field((3, 4), 12)
    write_tiff(tmp / "old.tif", old, 12, description="old field")
    tifffile.imwrite(tmp / "mask.tif", np.zeros((5, 6), np.uint32))  # only the mask's size is read
    run("plim_2d", tmp / "old.tif", tmp / "mask.tif", tmp / "new.tif")
    samples, bps = read_tiff(tmp / "new.tif")
    assert bps == 12 and np.array_equal(samples, resampled(old, (5, 6)))
    assert run("imgio_probe", "header", tmp / "new.tif", "d").stdout == b"-1 -1 -1 (none)\n"


@pytest.mark.parametrize("old_shape, new_shape", [
    ((3, 4, 5), (6, 4, 5)),  # each old slice feeds two new ones
    ((4, 3, 3), (7, 2, 5)),
    ((5, 2, 2), (2, 2, 2)),  # old slices 0, 2 and 4 are never sampled
])
def test_3d_numbered_against_numpy(tmp, old_shape, new_shape):
    old = field(old_shape, 12)
    write_stack(tmp / "old", old, 12)
    (tmp / "new").mkdir()
    nz, ny, nx = new_shape
    run("plim_3d", tmp / "old", nx, ny, nz, tmp / "new")
    names = [f"{z}.tif" for z in range(nz)]
    assert sorted(p.name for p in (tmp / "new").iterdir()) == names
    assert np.array_equal(read_stack(tmp / "new", names), resampled(old, new_shape))
    assert read_tiff(tmp / "new" / "0.tif")[1] == 12


def test_3d_reads_only_the_slices_it_samples(tmp):
    # Down to two slices from four takes old slices 1 and 3; the others have
    # sound headers but no pixel data, which a read would report.
    old = field((4, 2, 3))
    write_stack(tmp / "old", old, 16)
    for name in ("s00.tif", "s02.tif"):
        path = tmp / "old" / name
        with tifffile.TiffFile(path) as tif:
            start = tif.pages[0].dataoffsets[0]  # the pixel data follows the header
        path.write_bytes(path.read_bytes()[:start])
    (tmp / "new").mkdir()
    run("plim_3d", tmp / "old", 3, 2, 2, tmp / "new")
    assert np.array_equal(read_stack(tmp / "new", ["0.tif", "1.tif"]), old[[1, 3]])


def test_3d_mask_names_and_padding_of_smaller_slices(tmp):
    # The mask gives the grid (largest width and height, slice count) and the
    # names, in its listing order; old slices smaller than the largest read
    # as 0 beyond their edges.
    write_stack(tmp / "mask", [np.zeros((2, 4)), np.zeros((4, 1)), np.zeros((1, 1))], 1, ["m1.tif", "m0.tif", "m2.tif"])
    slices = [field((4, 4), 8), field((2, 3), 8)]
    write_stack(tmp / "old", slices, 8)
    (tmp / "new").mkdir()
    run("plim_3d", tmp / "old", tmp / "mask", tmp / "new")
    padded = np.stack([np.pad(s, [(0, 4 - s.shape[0]), (0, 4 - s.shape[1])]) for s in slices])
    names = ["m0.tif", "m1.tif", "m2.tif"]
    assert sorted(p.name for p in (tmp / "new").iterdir()) == names
    assert np.array_equal(read_stack(tmp / "new", names), resampled(padded, (3, 4, 4)))


@pytest.mark.parametrize("shape, bps", [((3, 2), 8), ((2, 3), 8), ((2, 2), 12)])
def test_3d_slice_larger_than_listed(tmp, shape, bps):
    # Grown in height, in width or in depth: it would not fit the new slices.
    write_stack(tmp / "old", [np.ones((2, 2))], 8)
    (tmp / "new").mkdir()
    small = tiff_bytes(tmp / "small.tif", np.ones((2, 2)), 8)
    large = tiff_bytes(tmp / "large.tif", np.ones(shape), bps)
    status, err = growing_slice(tmp / "old" / "s01.tif", small, large, ["plim_3d", tmp / "old", 2, 2, 2, tmp / "new"])
    assert (status, err) == (1, "bad image size.\n")


@pytest.mark.parametrize("tool, args, message", [
    ("plim_2d", ["old.tif", "new.tif"], "usage : plim_2d oldData mask|(Nx Ny) newData"),
    ("plim_2d", ["old.tif", 1, 1, 1, "new.tif"], "usage : plim_2d oldData mask|(Nx Ny) newData"),
    ("plim_3d", ["old", 1, 1, "new"], "usage : plim_3d oldData mask|(Nx Ny Nz) newData"),
    ("plim_2d", ["old.tif", 0, 1, "new.tif"], "bad pixel number."),
    ("plim_2d", ["old.tif", 1, "abc", "new.tif"], "bad pixel number."),
    ("plim_3d", ["old", 1, 1, -1, "new"], "bad pixel number."),
    ("plim_2d", ["none.tif", 0, 1, "new.tif"], "bad pixel number."),                # sizes before the old data
    ("plim_2d", ["none.tif", "nomask.tif", "new.tif"], "nomask.tif : file not found."),  # the mask first
    ("plim_3d", ["none", "nomask", "new"], "nomask : directory not open."),
    ("plim_3d", ["none", 1, 1, 1, "new"], "none : directory not open."),
    ("plim_2d", ["old.tif", 1, 1, "none/new.tif"], "none/new.tif : file not stored."),
    ("plim_3d", ["old", "old", "none"], "none/s00.tif : file not stored."),
])
def test_refusals(tmp, tool, args, message):
    write_input(tmp / "old.tif", np.ones((2, 2)), 8)
    write_stack(tmp / "old", [np.ones((2, 2))], 8)
    fails(tool, *args, message=message, cwd=tmp)
