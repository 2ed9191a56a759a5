"""tesk_2d and tesk_3d: field amplitude of a solved potential."""
import numpy as np
import pytest
import tifffile

from conftest import fails, run
from stacks import write_input, write_stack
from tiffs import libtiff_read, read_tiff


def amplitudes(mask, field, bps_field, limit, bps):
    """Independent model on a (depth, height, width) stack: (printed maximum, output codes)."""
    cd = 2**bps_field - 1
    depth, height, width = mask.shape
    on = mask != 0
    c = field.astype(np.int64)
    pad_on = np.pad(on, 1)
    pad_c = np.pad(c, 1)
    # The electrodes: code 0 left of the first column, cd right of the last, both conducting.
    pad_on[1:-1, 1:-1, 0] = pad_on[1:-1, 1:-1, -1] = True
    pad_c[1:-1, 1:-1, -1] = cd

    def neighbour(dz, dy, dx):
        window = np.s_[1 + dz:1 + dz + depth, 1 + dy:1 + dy + height, 1 + dx:1 + dx + width]
        return np.where(pad_on[window], pad_c[window], c)

    gx = neighbour(0, 0, -1) - neighbour(0, 0, 1)
    gy = neighbour(0, -1, 0) - neighbour(0, 1, 0)
    gz = neighbour(-1, 0, 0) - neighbour(1, 0, 0)
    squared = np.where(on, gx * gx + gy * gy + gz * gz, 0)
    # Evaluated with a 64-bit significand, rounded to double when stored.
    scale = np.float64((np.longdouble(width) + 1) / (2 * np.longdouble(cd)))
    amp = (np.longdouble(scale) * np.sqrt(squared.astype(np.longdouble))).astype(np.float64)
    largest = amp.max()
    top = limit if limit is not None else largest
    full = 2**bps - 1
    if top == 0:
        return largest, np.zeros(mask.shape, np.uint16)
    scaled = np.floor(amp.astype(np.longdouble) * (np.longdouble(full) / np.longdouble(top)) + np.longdouble(0.5))
    return largest, np.where(amp >= top, full, scaled).astype(np.uint16)


def tesk_2d(tmp, mask, field, bps_field, *limit, bps=8):
    write_input(tmp / "mask.tif", mask, 8)
    write_input(tmp / "field.tif", field, bps_field)
    out = run("tesk_2d", tmp / "mask.tif", tmp / "field.tif", *limit, bps, tmp / "out.tif").stdout.decode()
    codes, out_bps = read_tiff(tmp / "out.tif")
    assert out_bps == bps
    return out, codes


def tesk_3d(tmp, mask, field, bps_field, *limit, bps=8, names=None):
    names = names or [f"s{z:02}.tif" for z in range(len(mask))]
    write_stack(tmp / "mask", mask, 8, [f"m{z:02}.tif" for z in range(len(mask))])
    write_stack(tmp / "field", field, bps_field, names)
    (tmp / "out").mkdir()
    out = run("tesk_3d", tmp / "mask", tmp / "field", *limit, bps, tmp / "out").stdout.decode()
    assert sorted(p.name for p in (tmp / "out").iterdir()) == sorted(names)
    codes = []
    for name in names:
        samples, out_bps = read_tiff(tmp / "out" / name)
        assert out_bps == bps
        codes.append(samples)
    return out, np.array(codes)


# A field with the exact linear profile of a uniform conductor has amplitude 1.
@pytest.mark.parametrize("limit, bps, expected", [
    ((), 8, 255),
    ((), 16, 65535),
    ((2,), 8, 128),
    (("0.5",), 8, 255),
])
def test_uniform_conductor(tmp, limit, bps, expected):
    out, codes = tesk_2d(tmp, [[1, 1]], [[85, 170]], 8, *limit, bps=bps)
    assert out == "1.000000e+00\n"
    assert codes.tolist() == [[expected, expected]]


# With a limit of 10 and 16 output bits, amplitude a reads floor(a * 6553.5 + 0.5);
# a field of two 8-bit columns has scale 3/510, so a code difference of 170 is 1.
@pytest.mark.parametrize("mask, field, expected", [
    # The left electrode stands in whatever the first column holds ...
    ([[1, 1]], [[0, 170]], [[6554, 9830]]),
    ([[1, 1]], [[255, 170]], [[6554, 0]]),
    # ... and the right one whatever the last column holds.
    ([[1, 1]], [[85, 255]], [[9830, 6554]]),
    ([[1, 1]], [[85, 0]], [[0, 6554]]),
    # Next to an insulator the difference is one-sided, still over two spacings.
    ([[1, 0]], [[85, 9]], [[3277, 0]]),
    ([[0, 1]], [[9, 85]], [[0, 6554]]),
    # Neighbours in y count; an insulating one, or none, stands in with the pixel's own code.
    ([[1, 1], [1, 0]], [[85, 170], [0, 7]], [[7327, 6554], [3277, 0]]),
])
def test_neighbours(tmp, mask, field, expected):
    _, codes = tesk_2d(tmp, mask, field, 8, 10, bps=16)
    assert codes.tolist() == expected


def test_isolated_pixel_has_no_gradient(tmp):
    mask = np.zeros((3, 5), np.uint8)
    mask[1, 2] = 1
    out, codes = tesk_2d(tmp, mask, np.arange(15).reshape(3, 5) * 17, 8)
    assert out == "0.000000e+00\n"
    assert not codes.any()


@pytest.mark.parametrize("limit", [(), (1,)])
def test_all_insulating(tmp, limit):
    out, codes = tesk_2d(tmp, np.zeros((4, 6), np.uint8), np.full((4, 6), 100), 8, *limit)
    assert out == "0.000000e+00\n"
    assert codes.shape == (4, 6) and not codes.any()
    out, codes = tesk_3d(tmp, np.zeros((2, 4, 6), np.uint8), np.full((2, 4, 6), 100), 8, *limit)
    assert out == "0.000000e+00\n"
    assert codes.shape == (2, 4, 6) and not codes.any()


@pytest.mark.parametrize("seed, bps_field, limit, bps", [
    (1, 8, None, 8),
    (2, 16, None, 16),
    (3, 12, 0.75, 4),
    (4, 5, None, 1),
])
def test_random_2d_against_model(tmp, seed, bps_field, limit, bps):
    rng = np.random.default_rng(seed)
    # Any nonzero mask sample conducts.
    mask = (rng.random((9, 13)) < 0.7) * rng.integers(1, 256, (9, 13))
    field = rng.integers(0, 2**bps_field, (9, 13))
    largest, expected = amplitudes(mask[None], field[None], bps_field, limit, bps)
    limit_arg = () if limit is None else (repr(limit),)
    out, codes = tesk_2d(tmp, mask, field, bps_field, *limit_arg, bps=bps)
    assert out == "%e\n" % largest
    assert np.array_equal(codes, expected[0])
    # Amplitudes above the limit saturate; the printed maximum stays the computed one.
    if limit is not None:
        assert largest > limit and (codes == 2**bps - 1).any()


@pytest.mark.parametrize("seed, limit", [(5, None), (6, 1.5)])
def test_random_3d_against_model(tmp, seed, limit):
    rng = np.random.default_rng(seed)
    mask = (rng.random((4, 6, 7)) < 0.75).astype(np.uint8)
    field = rng.integers(0, 256, (4, 6, 7))
    largest, expected = amplitudes(mask, field, 8, limit, 8)
    limit_arg = () if limit is None else (repr(limit),)
    out, codes = tesk_3d(tmp, mask, field, 8, *limit_arg)
    assert out == "%e\n" % largest
    assert np.array_equal(codes, expected)


def test_one_slice_stack_is_the_2d_map(tmp):
    rng = np.random.default_rng(7)
    mask = (rng.random((8, 11)) < 0.6).astype(np.uint8)
    field = rng.integers(0, 1024, (8, 11))
    out_2d, codes_2d = tesk_2d(tmp, mask, field, 10, bps=12)
    out_3d, codes_3d = tesk_3d(tmp, mask[None], field[None], 10, bps=12, names=["only.tif"])
    assert out_3d == out_2d
    assert np.array_equal(codes_3d[0], codes_2d)


def test_insulating_slices_around_give_no_z_gradient(tmp):
    mask = np.zeros((3, 1, 2), np.uint8)
    mask[1] = 1
    field = np.array([[[0, 0]], [[85, 170]], [[255, 255]]])
    out, codes = tesk_3d(tmp, mask, field, 8)
    assert out == "1.000000e+00\n"
    assert codes[:, 0].tolist() == [[0, 0], [255, 255], [0, 0]]


def test_output_carries_the_field_names(tmp):
    # The slices are taken in name order; the output lands under each field slice's name.
    names = ["b.tif", "a.tif", "c.tif"]
    mask = np.ones((3, 1, 2), np.uint8)
    field = np.array([[[85, 170]]] * 3)
    _, codes = tesk_3d(tmp, mask, field, 8, names=names)
    assert codes.tolist() == [[[255, 255]]] * 3


def test_output_read_by_libtiff(tmp):
    tesk_2d(tmp, [[1, 1, 1]], [[10, 100, 200]], 8, bps=5)
    samples, bps = libtiff_read(tmp / "out.tif", tmp / "control")
    assert bps == 5
    assert np.array_equal(samples, read_tiff(tmp / "out.tif")[0])


@pytest.fixture
def files_2d(tmp):
    tifffile.imwrite(tmp / "mask.tif", np.ones((2, 3), np.uint8))
    tifffile.imwrite(tmp / "field.tif", np.full((2, 3), 9, np.uint8))
    tifffile.imwrite(tmp / "wide.tif", np.full((2, 4), 9, np.uint8))
    return tmp


@pytest.mark.parametrize("args, message", [
    (("mask.tif", "field.tif", "out.tif"), "usage : tesk_2d mask data {limit} BPS TESK"),
    (("mask.tif", "field.tif", "1", "2", "8", "out.tif"), "usage : tesk_2d mask data {limit} BPS TESK"),
    (("mask.tif", "wide.tif", "8", "out.tif"), "pixel number not match."),
    (("mask.tif", "field.tif", "0", "8", "out.tif"), "bad amplitude limit."),
    (("mask.tif", "field.tif", "-1", "8", "out.tif"), "bad amplitude limit."),
    (("mask.tif", "field.tif", "many", "8", "out.tif"), "bad amplitude limit."),
    (("mask.tif", "field.tif", "nan", "8", "out.tif"), "bad amplitude limit."),
    (("mask.tif", "field.tif", "0", "out.tif"), "bad bits per sample (BPS)."),
    (("mask.tif", "field.tif", "17", "out.tif"), "bad bits per sample (BPS)."),
    (("mask.tif", "field.tif", "1", "x", "out.tif"), "bad bits per sample (BPS)."),
    (("mask.tif", "field.tif", "8", "nowhere/out.tif"), "{tmp}/nowhere/out.tif : file not stored."),
])
def test_2d_failures(files_2d, args, message):
    tmp = files_2d
    fails("tesk_2d", *[tmp / a for a in args[:2]], *args[2:-1], tmp / args[-1], message=message.replace("{tmp}", str(tmp)))
    assert not (tmp / "out.tif").exists()


@pytest.fixture
def stacks(tmp):
    for name, shape, count in [("mask", (2, 3), 2), ("field", (2, 3), 2), ("short", (2, 3), 1), ("tall", (3, 3), 2)]:
        (tmp / name).mkdir()
        for z in range(count):
            tifffile.imwrite(tmp / name / f"{z}.tif", np.ones(shape, np.uint8))
    (tmp / "mixed").mkdir()
    tifffile.imwrite(tmp / "mixed" / "0.tif", np.ones((2, 3), np.uint8))
    tifffile.imwrite(tmp / "mixed" / "1.tif", np.ones((1, 2), np.uint8))
    (tmp / "out").mkdir()
    return tmp


@pytest.mark.parametrize("args, message", [
    (("mask", "field", "out"), "usage : tesk_3d mask data {limit} BPS TESK"),
    (("mask", "short", "8", "out"), "pixel number not match."),
    (("mask", "tall", "8", "out"), "pixel number not match."),
    # A slice smaller than the largest of its stack.
    (("mask", "mixed", "8", "out"), "pixel number not match."),
    (("mask", "field", "0", "8", "out"), "bad amplitude limit."),
    (("mask", "field", "0", "out"), "bad bits per sample (BPS)."),
    (("mask", "field", "32", "out"), "bad bits per sample (BPS)."),
    (("mask", "field", "8", "missing"), "{tmp}/missing/0.tif : file not stored."),
])
def test_3d_failures(stacks, args, message):
    tmp = stacks
    fails("tesk_3d", *[tmp / a for a in args[:2]], *args[2:-1], tmp / args[-1], message=message.replace("{tmp}", str(tmp)))
    assert not any((tmp / "out").iterdir())
