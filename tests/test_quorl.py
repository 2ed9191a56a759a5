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


def check_against_scipy(objects, rows, labels):
    """The table and the label image agree with scipy's 4-connected labelling
    of `objects`: the same partition, each rank's row giving its cluster's
    count and box, ranks by decreasing size.  Needs fewer than 65535 rows."""
    reference, count = ndimage.label(objects)
    assert len(rows) == count + 1 < 65535
    height, width = objects.shape
    background = ~objects
    assert rows[0] == ((background.sum(),) + box(np.nonzero(background)) if background.any()
                       else (0, width - 1, height - 1, 0, 0))
    assert np.array_equal(labels == 0, background)
    # One to one: every (rank, scipy label) pair that occurs pairs off distinct labels.
    pairs = np.unique(np.stack([labels[objects], reference[objects]]), axis=1)
    assert pairs.shape[1] == count == len(np.unique(pairs[0])) == len(np.unique(pairs[1]))
    sizes = np.bincount(labels.ravel(), minlength=len(rows))
    boxes = ndimage.find_objects(labels)
    assert rows[1:] == [(sizes[k], s[1].start, s[0].start, s[1].stop - 1, s[0].stop - 1)
                        for k, s in enumerate(boxes, 1)]
    assert list(sizes[1:]) == sorted(sizes[1:], reverse=True)


def chosen(ranges, top):
    """The flags of a range list over the values 0 ... top."""
    flags = np.zeros(top + 1, bool)
    for item in filter(None, ranges.split(",")):
        low, dash, high = item.partition("-")
        flags[int(low or 0):(int(high or top) if dash else int(low)) + 1] = True
    return flags


@pytest.mark.parametrize("seed, shape, density, ranges, bps", [
    (1, (17, 23), 0.5, "1", 1),
    (2, (31, 9), 0.5, "0", 1),
    (3, (1, 1), 1.0, "1", 1),
    (4, (1, 300), 0.3, "1", 1),
    (5, (300, 1), 0.7, "1", 1),
    (6, (1, 70000), 0.4, "1", 1),   # wider than 16-bit coordinates
    (7, (70000, 1), 0.6, "1", 1),
    (8, (2, 65), 0.5, "1", 1),      # a run across a word boundary
    (9, (120, 130), 0.1, "1", 1),
    (10, (120, 130), 0.3, "1", 1),
    (11, (120, 130), 0.59, "1", 1),  # about the percolation threshold: long merge chains
    (12, (120, 130), 0.7, "1", 1),
    (13, (120, 130), 0.9, "1", 1),
    (14, (64, 128), 0.99, "1", 1),
    (15, (20, 20), 0.5, "2-4,7", 8),
    (16, (25, 30), 0.5, "1,3,5", 8),
    (17, (12, 64), 0.5, "0-1,6", 8),
    (18, (90, 70), 0.5, "65535", 16),
    (19, (90, 70), 0.5, "30000-,7", 16),
    (20, (90, 70), 0.5, "-20000,,40000-50000", 16),
])
def test_random_images_against_scipy(tmp, seed, shape, density, ranges, bps):
    rng = np.random.default_rng(seed)
    top = 2**bps - 1
    # Values of the list on a `density` share of the pixels, others elsewhere.
    flags = chosen(ranges, top)
    inside, outside = np.flatnonzero(flags), np.flatnonzero(~flags)
    objects = rng.random(shape) < density
    image = np.where(objects, rng.choice(inside, shape), rng.choice(outside, shape) if len(outside) else 0)
    rows, (labels, label_bps) = quorl(tmp, image, ranges, bps=bps)
    check_against_scipy(objects, rows, labels)
    assert label_bps == next(b for b in (1, 2, 4, 8, 16) if 2**b >= len(rows))


def root_order(objects):
    """scipy's cluster numbers in the order of their root labels.  Labels
    start, numbered in raster order, at the object pixels with no object
    above or on the left; at a pixel with an object above, the set on the left
    joins the set above, whose root stays the root."""
    reference, _ = ndimage.label(objects)
    label = np.zeros(objects.shape, int)
    link = [0]

    def find(k):
        while link[k]:
            k = link[k]
        return k

    for y, x in zip(*np.nonzero(objects)):
        above = label[y - 1, x] if y else 0
        left = label[y, x - 1] if x else 0
        if above:
            label[y, x] = find(above)
            if left and find(left) != label[y, x]:
                link[find(left)] = label[y, x]
        elif left:
            label[y, x] = left
        else:
            link.append(0)
            label[y, x] = len(link) - 1
    roots = {find(label[y, x]): reference[y, x] for y, x in zip(*np.nonzero(objects))}
    return [roots[root] for root in sorted(roots)]


def bars_and_a_u(height=11):
    """A U of 2 (height - 1) + 7 pixels around a block of 3 (height - 2): equal
    sizes for height 11.  The block starts label 2 between the U's arms
    (labels 1 and 3); the U's left arm joins the right one, so the U's root
    is 3 and the block comes first, though the U holds the smallest label."""
    image = np.zeros((height, 7), np.uint8)
    image[:, [0, 6]] = 1
    image[-1] = 1
    image[: height - 2, 2:5] = 1
    return image


@pytest.mark.parametrize("seed", range(10))
def test_equal_sizes_in_the_order_of_their_root_labels(tmp, seed):
    # Up to 16 clusters the sort inserts each in turn and passes none over
    # one of its size, so the order among equal sizes shows plainly.
    rng = np.random.default_rng(seed)
    objects = bars_and_a_u() == 1 if seed == 0 else None
    while objects is None or not 2 <= ndimage.label(objects)[1] <= 16:
        objects = rng.random((7, 9)) < 0.4
    reference, _ = ndimage.label(objects)
    sizes = np.bincount(reference.ravel())
    expected = sorted(root_order(objects), key=lambda k: -sizes[k])  # stable
    rows, (labels, _) = quorl(tmp, objects.astype(np.uint8), "1")
    assert rows[1:] == [(sizes[k],) + box(np.nonzero(reference == k)) for k in expected]
    for rank, k in enumerate(expected, 1):
        assert np.array_equal(labels == rank, reference == k)


@pytest.mark.parametrize("name, image", [
    ("checkerboard", np.indices((9, 10)).sum(axis=0) % 2),
    ("U shape", [[1, 0, 0, 1], [1, 0, 0, 1], [1, 1, 1, 1]]),
    ("spiral", [[1, 1, 1, 1, 1], [0, 0, 0, 0, 1], [1, 1, 1, 0, 1], [1, 0, 0, 0, 1], [1, 1, 1, 1, 1]]),
    ("staircase", [[0, 0, 1, 1], [0, 1, 1, 0], [1, 1, 0, 1]]),
])
def test_shapes_against_scipy(tmp, name, image):
    image = np.array(image)
    rows, (labels, _) = quorl(tmp, image, "1")
    check_against_scipy(image == 1, rows, labels)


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
