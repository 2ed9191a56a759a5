"""quorl: 4-connected clusters of chosen grey values, and its range lists."""
from collections import Counter

import numpy as np
import pytest
import tifffile
from scipy import ndimage

from conftest import fails, run
from tiffs import libtiff_read, read_tiff, write_tiff


def quorl(tmp, image, ranges, bps=8, label=True):
    """Runs quorl: (table rows as tuples, label image and its bits per sample or None)."""
    write_tiff(tmp / "in.tif", image, bps)
    args = [tmp / "in.tif", ranges] + ([tmp / "label.tif"] if label else [])
    lines = run("quorl", *args).stdout.decode().splitlines()
    rows = [tuple(map(int, line.split("\t"))) for line in lines[1:]]
    assert int(lines[0]) == len(rows)
    return rows, read_tiff(tmp / "label.tif") if label else None


def box(where):
    ys, xs = where
    return xs.min(), ys.min(), xs.max(), ys.max()


def test_worked_example(tmp):
    image = [[1, 1, 0, 1], [0, 1, 0, 1], [1, 0, 1, 1]]
    write_tiff(tmp / "in.tif", image, 1)
    out = run("quorl", tmp / "in.tif", "1", tmp / "label.tif").stdout.decode()
    assert out == "4\n4\t0\t0\t2\t2\n4\t2\t0\t3\t2\n3\t0\t0\t1\t1\n1\t0\t2\t0\t2\n"
    labels, bps = libtiff_read(tmp / "label.tif", tmp / "control")
    assert bps == 2
    assert labels.tolist() == [[2, 2, 0, 1], [0, 2, 0, 1], [3, 0, 1, 1]]


def check_against_scipy(image, objects, rows, labels):
    """The table and the label image agree with scipy's 4-connected labelling of `objects`."""
    reference, count = ndimage.label(objects)
    assert len(rows) == count + 1
    height, width = objects.shape
    background = ~objects
    assert rows[0] == ((background.sum(),) + box(np.nonzero(background)) if background.any()
                       else (0, width - 1, height - 1, 0, 0))
    clusters = [(int((reference == k).sum()),) + box(np.nonzero(reference == k)) for k in range(1, count + 1)]
    assert Counter(rows[1:]) == Counter(clusters)
    sizes = [row[0] for row in rows[1:]]
    assert sizes == sorted(sizes, reverse=True)
    # Each label of the image is exactly one of scipy's clusters, described by its row of the table.
    assert np.array_equal(labels == 0, background)
    for rank in range(1, len(rows)):
        where = labels == rank
        ks = np.unique(reference[where])
        assert len(ks) == 1 and np.array_equal(where, reference == ks[0])
        assert rows[rank] == (int(where.sum()),) + box(np.nonzero(where))


@pytest.mark.parametrize("seed, shape, ranges, values", [
    (1, (17, 23), "1", 2),
    (2, (31, 9), "0", 2),
    (3, (20, 20), "2-4,7", 8),
    (4, (1, 40), "3-", 6),
    (5, (40, 1), "-2", 6),
    (6, (25, 30), "1,3,5", 6),
    (7, (12, 64), "0-1,6", 8),
])
def test_random_images_against_scipy(tmp, seed, shape, ranges, values):
    rng = np.random.default_rng(seed)
    image = rng.integers(0, values, shape)
    flags = np.zeros(256, bool)
    for item in ranges.split(","):
        low, _, high = item.partition("-")
        flags[int(low or 0):int(high or 255) + 1 if "-" in item else int(low) + 1] = True
    rows, (labels, bps) = quorl(tmp, image, ranges)
    check_against_scipy(image, flags[image], rows, labels)
    assert bps == next(b for b in (1, 2, 4, 8, 16) if 2**b >= len(rows))


@pytest.mark.parametrize("name, image", [
    ("checkerboard", np.indices((9, 10)).sum(axis=0) % 2),
    ("U shape", [[1, 0, 0, 1], [1, 0, 0, 1], [1, 1, 1, 1]]),
    ("spiral", [[1, 1, 1, 1, 1], [0, 0, 0, 0, 1], [1, 1, 1, 0, 1], [1, 0, 0, 0, 1], [1, 1, 1, 1, 1]]),
    ("staircase", [[0, 0, 1, 1], [0, 1, 1, 0], [1, 1, 0, 1]]),
])
def test_shapes_against_scipy(tmp, name, image):
    image = np.array(image)
    rows, (labels, _) = quorl(tmp, image, "1")
    check_against_scipy(image, image == 1, rows, labels)


def test_every_pixel_an_object(tmp):
    rows, (labels, bps) = quorl(tmp, np.full((3, 5), 9), "1-")
    assert rows == [(0, 4, 2, 0, 0), (15, 0, 0, 4, 2)]
    assert bps == 1 and (labels == 1).all()


def test_comb_joined_at_its_foot(tmp):
    # Every bar starts a label of its own; the foot merges them one after the other
    # into a chain as long as the comb is wide.
    bars = 1000000
    image = np.ones((2, 2 * bars - 1), np.uint8)
    image[0, 1::2] = 0
    tifffile.imwrite(tmp / "comb.tif", image)
    out = run("quorl", tmp / "comb.tif", "1").stdout.decode()
    assert out == f"2\n{bars - 1}\t1\t0\t{2 * bars - 3}\t0\n{3 * bars - 1}\t0\t0\t{2 * bars - 2}\t1\n"


@pytest.mark.parametrize("clusters, bps", [(1, 1), (2, 2), (3, 2), (4, 4), (15, 4), (16, 8), (255, 8), (256, 16)])
def test_label_depth(tmp, clusters, bps):
    # Bars of lengths 1 ... clusters on every other row: no two of the same size.
    image = np.zeros((2 * clusters, clusters), np.uint8)
    for k in range(clusters):
        image[2 * k, : k + 1] = 1
    rows, (labels, label_bps) = quorl(tmp, image, "1")
    assert len(rows) == clusters + 1 and label_bps == bps
    assert [row[0] for row in rows[1:]] == list(range(clusters, 0, -1))
    assert libtiff_read(tmp / "label.tif", tmp / "control")[1] == bps


def test_ranks_beyond_the_label_depth_read_65535(tmp):
    image = np.zeros((514, 512), np.uint8)
    image[::2, ::2] = 1
    clusters = 257 * 256
    rows, (labels, bps) = quorl(tmp, image, "1")
    assert len(rows) == clusters + 1 and bps == 16
    assert all(row[0] == 1 for row in rows[1:])
    counts = np.bincount(labels.ravel(), minlength=65536)
    assert (counts[1:65535] == 1).all()
    assert counts[65535] == clusters - 65534
    # The table still tells every cluster apart.
    assert len(set(rows[1:])) == clusters


def test_no_label_image_asked(tmp):
    rows, _ = quorl(tmp, [[1, 0, 1]], "1", label=False)
    assert rows == [(1, 1, 0, 1, 0), (1, 0, 0, 0, 0), (1, 2, 0, 2, 0)] or rows == [
        (1, 1, 0, 1, 0), (1, 2, 0, 2, 0), (1, 0, 0, 0, 0)]
    assert not (tmp / "label.tif").exists()


# One pixel per value; a value in the list makes its pixel an object (nonzero label).
VALUES = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 64999, 65000, 65534, 65535]


@pytest.mark.parametrize("ranges, chosen", [
    ("5", {5}),
    ("3-3", {3}),
    ("3-5,9", {3, 4, 5, 9}),
    ("1-5,3-7", set(range(1, 8))),
    ("7,7,6-7", {6, 7}),
    ("9,2", {2, 9}),
    ("-2", {0, 1, 2}),
    ("65000-", {65000, 65534, 65535}),
    ("-", set(VALUES)),
    (",,7,,", {7}),
    ("0065535", {65535}),
    ("0", {0}),
    ("0-0,65535-65535", {0, 65535}),
    (",-,", set(VALUES)),
    ("", set()),
    (",,,", set()),
])
def test_range_list_accepted(tmp, ranges, chosen):
    image = np.array([VALUES])
    if not chosen:
        write_tiff(tmp / "in.tif", image, 16)
        fails("quorl", tmp / "in.tif", ranges, message="no object area.")
        return
    _, (labels, _) = quorl(tmp, image, ranges, bps=16)
    assert {v for v, label in zip(VALUES, labels[0]) if label} == chosen


@pytest.mark.parametrize("ranges", [
    "65536", "5-3", "1-2-3", "+1", " 5", "5 ", "1, 2", "7x", "a", "--", "1--", "-3-", "-65536",
    "70000-", "1-70000", "99999999999999999999", "5;6", "1.5",
])
def test_range_list_refused(tmp, ranges):
    write_tiff(tmp / "in.tif", [[1, 2]], 8)
    fails("quorl", tmp / "in.tif", ranges, tmp / "label.tif", message="bad range list.")
    assert not (tmp / "label.tif").exists()


def test_unreadable_image_reported_before_the_range_list(tmp):
    result = run("quorl", tmp / "missing.tif", "x", status=1)
    assert result.stderr.decode().startswith(f"{tmp}/missing.tif : ")


@pytest.mark.parametrize("args", [(), ("a.tif",), ("a.tif", "1", "b.tif", "c")])
def test_usage(args):
    fails("quorl", *args, message="usage : quorl TIFF rangeList {TIFF}")


def test_no_object_area(tmp):
    write_tiff(tmp / "in.tif", [[0, 2], [3, 0]], 2)
    result = fails("quorl", tmp / "in.tif", "1", tmp / "label.tif", message="no object area.")
    assert result.stdout == b""


def test_label_image_not_stored_after_the_first_line(tmp):
    write_tiff(tmp / "in.tif", [[1, 0, 1]], 1)
    result = fails("quorl", tmp / "in.tif", "1", tmp / "no" / "label.tif",
                   message=f"{tmp}/no/label.tif : file not stored.")
    assert result.stdout == b"3\n"
