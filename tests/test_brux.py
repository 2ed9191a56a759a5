"""brux_2d and brux_3d: block-OR coarsening against a numpy reference, slice grouping and refusals."""
import numpy as np
import pytest
import tifffile

from conftest import fails, run
from stacks import growing_slice, read_stack, tiff_bytes, write_input, write_stack
from tiffs import libtiff_read, read_tiff, write_tiff

RNG = np.random.default_rng(7)


def block_or(mask, blocks):
    """Reference: 1 where any sample of the (possibly partial) block is nonzero."""
    padded = np.pad(mask != 0, [(0, -n % b) for n, b in zip(mask.shape, blocks)])
    shape = [m for n, b in zip(padded.shape, blocks) for m in (n // b, b)]
    return padded.reshape(shape).any(axis=tuple(range(1, 2 * mask.ndim, 2))).astype(np.uint16)


def sparse(shape, density=0.1, top=255):
    return np.where(RNG.random(shape) < density, RNG.integers(1, top + 1, shape), 0)


@pytest.mark.parametrize("mask, bx, by", [
    (sparse((3, 5), 0.3), 2, 1),                  # Nx 5, Bx 2: the third column covers old column 4 only
    (sparse((7, 10)), 3, 2),                       # partial blocks on both axes
    (sparse((4, 6), 0.5, 65535), 1, 1),            # every nonzero sample becomes 1
    (sparse((5, 4), 0.3), 100, 9),                 # blocks beyond the image: one pixel
    (np.zeros((5, 4), int), 2, 2),                 # all solid stays all solid
    (np.pad([[1]], [(5, 0), (6, 0)]), 4, 4),       # one pore pixel in the partial corner block
])
def test_2d_against_numpy(tmp, mask, bx, by):
    tifffile.imwrite(tmp / "old.tif", mask.astype(np.uint16))
    run("brux_2d", tmp / "old.tif", bx, by, tmp / "new.tif")
    expected = block_or(mask, (by, bx))
    samples, bps = read_tiff(tmp / "new.tif")
    assert bps == 1 and np.array_equal(samples, expected)
    assert np.array_equal(libtiff_read(tmp / "new.tif", tmp / "check")[0], expected)


def test_2d_mask_of_one_bit(tmp):
    mask = sparse((9, 13), 0.2, 1)
    write_tiff(tmp / "old.tif", mask, 1)
    run("brux_2d", tmp / "old.tif", " 4", "3px", tmp / "new.tif")  # block sizes read as atoi reads them
    assert np.array_equal(read_tiff(tmp / "new.tif")[0], block_or(mask, (3, 4)))


@pytest.mark.parametrize("nz, bz, names", [
    (10, 4, ["0.tif", "1.tif", "2.tif"]),              # 0-3, 4-7 and the partial 8-9
    (3, 5, ["0.tif"]),                                  # the union of every slice
    (11, 1, [f"{z:02}.tif" for z in range(11)]),        # numbered to the digits of the new count
])
def test_3d_groups_slices_along_z(tmp, nz, bz, names):
    old = sparse((nz, 5, 7), 0.05, 65535)
    write_stack(tmp / "old", old, 16)
    (tmp / "new").mkdir()
    run("brux_3d", tmp / "old", 2, 3, bz, tmp / "new")
    assert sorted(p.name for p in (tmp / "new").iterdir()) == names
    assert np.array_equal(read_stack(tmp / "new", names), block_or(old, (bz, 3, 2)))


def test_3d_slices_of_different_sizes(tmp):
    # Smaller slices add only their own pixels; the grid is the largest.
    slices = [sparse((4, 3), 0.5), sparse((2, 7), 0.5), sparse((5, 2), 0.5)]
    write_stack(tmp / "old", slices, 8)
    (tmp / "new").mkdir()
    run("brux_3d", tmp / "old", 3, 2, 2, tmp / "new")
    padded = np.stack([np.pad(s, [(0, 5 - s.shape[0]), (0, 7 - s.shape[1])]) for s in slices])
    assert np.array_equal(read_stack(tmp / "new", ["0.tif", "1.tif"]), block_or(padded, (2, 2, 3)))


def test_3d_slices_stored_before_a_failure_stay(tmp):
    write_stack(tmp / "old", [np.ones((2, 2))] * 3, 8)
    (tmp / "new" / "1.tif").mkdir(parents=True)
    fails("brux_3d", tmp / "old", 1, 1, 2, tmp / "new", message=f"{tmp}/new/1.tif : file not stored.")
    assert read_tiff(tmp / "new" / "0.tif")[0].tolist() == [[1, 1], [1, 1]]


def test_3d_slice_larger_than_listed(tmp):
    write_stack(tmp / "old", [np.ones((2, 2))], 8)
    small = tiff_bytes(tmp / "small.tif", np.ones((2, 2)), 8)
    large = tiff_bytes(tmp / "large.tif", np.ones((2, 3)), 8)
    (tmp / "new").mkdir()
    status, err = growing_slice(tmp / "old" / "s99.tif", small, large,
                                ["brux_3d", tmp / "old", 1, 1, 1, tmp / "new"])
    assert (status, err) == (1, "bad image size.\n")


@pytest.mark.parametrize("tool, args, message", [
    ("brux_2d", ["old.tif", 1, "new.tif"], "usage : brux_2d oldMask Bx By newMask"),
    ("brux_2d", ["old.tif", 1, 1, 1, "new.tif"], "usage : brux_2d oldMask Bx By newMask"),
    ("brux_3d", ["old", 1, 1, "new"], "usage : brux_3d oldMask Bx By Bz newMask"),
    ("brux_2d", ["old.tif", 0, 1, "new.tif"], "bad block size."),
    ("brux_2d", ["old.tif", 1, -2, "new.tif"], "bad block size."),
    ("brux_3d", ["old", 1, "abc", 1, "new"], "bad block size."),
    ("brux_3d", ["old", 1, 1, 0, "new"], "bad block size."),
    ("brux_2d", ["none.tif", 0, 1, "new.tif"], "none.tif : file not found."),   # the mask before block sizes
    ("brux_3d", ["none", 1, 1, -2, "new"], "none : directory not open."),      # the listing before block sizes
    ("brux_2d", ["old.tif", 1, 1, "none/new.tif"], "none/new.tif : file not stored."),
    ("brux_3d", ["old", 1, 1, 1, "none"], "none/0.tif : file not stored."),
])
def test_refusals(tmp, tool, args, message):
    write_input(tmp / "old.tif", np.ones((2, 2)), 8)
    write_stack(tmp / "old", [np.ones((2, 2))], 8)
    fails(tool, *args, message=message, cwd=tmp)
