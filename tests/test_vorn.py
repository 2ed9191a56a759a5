"""The study program vorn: conductivity against a direct solve of the same
network, the axes, agreement with the seed's all-in-one solvers, the
precisions and thread counts, and its command line."""
import json
import re
from pathlib import Path

import numpy as np
import pytest
import scipy.ndimage
import tifffile

from conftest import fails, run
from solvers import direct_currents, face_structure, linear_field, percolating_mask, periodic_labels
from stacks import growing_slice, read_stack, write_input, write_stack
from tiffs import read_tiff


def write_sample(tmp, mask, name="mask"):
    """A 2D array as a TIFF file, a 3D one as a stack of slices."""
    if mask.ndim == 2:
        path = tmp / f"{name}.tif"
        write_input(path, mask, 8)
    else:
        path = tmp / name
        write_stack(path, mask, 8)
    return path


def summary(stdout):
    """The summary's values by name, one dictionary per axis."""
    axes = {}
    for line in stdout.decode().splitlines():
        if line.startswith("axis "):
            current = axes.setdefault(line[5:], {})
        else:
            name, value = re.match(r"  (\S+(?: \S+)*)\s{2,}(.*)", line).groups()
            current[name] = value
    return axes


def sigma(mask, tmp, *options, status=0):
    result = run("vorn", "--quiet", *options, write_sample(tmp, mask), status=status)
    return float(summary(result.stdout)["x"]["relative conductivity"])


def exact_sigma(mask):
    current0, current1 = direct_currents(mask)
    return (current0 + current1) / 2


def holes(mask, seed):
    """The mask with a few floating pore cells and dead ends cut into the solid."""
    rng = np.random.default_rng(seed)
    mask = mask.copy()
    mask[rng.random(mask.shape) < 0.05] = 1
    return mask


def sphere_pack(shape, seed):
    """The pore space between overlapping solid balls of radius 3, porosity
    about 0.2: most 2 x 2 x 2 blocks hold no pore, and some hold pieces that
    meet only far away (the solver's sparse case)."""
    rng = np.random.default_rng(seed)
    while True:
        centres = np.ones(shape, bool)
        centres[tuple(rng.integers(0, n, centres.size // 70) for n in shape)] = False
        mask = (scipy.ndimage.distance_transform_edt(centres) > 3).astype(np.uint8)
        labels, _ = scipy.ndimage.label(mask, structure=face_structure(3))
        if np.intersect1d(labels[..., 0], labels[..., -1]).size > 1:
            return mask


def channels(shape, seed):
    """Rows of pore every fifth line, joined here and there by short
    columns: fewer than half of its 2 x 2 blocks hold pore."""
    rng = np.random.default_rng(seed)
    mask = np.zeros(shape, np.uint8)
    mask[::5] = 1
    for y, x in zip(rng.integers(0, shape[0] - 5, 60), rng.integers(0, shape[1], 60)):
        mask[y:y + 5, x] = 1
    mask[:, shape[1] // 2] = 0  # a wall the columns cannot all cross
    mask[::10, shape[1] // 2] = 1
    return mask


def separate_channels():
    """576 channels along x, each with a step aside, that never meet: more
    clusters joining both faces than the coarsest level's dense factor
    takes, so the coarsening ends at a single block of unlinked pieces."""
    mask = np.zeros((96, 96, 4), np.uint8)
    mask[::4, ::4, 0:2] = 1
    mask[::4, 1::4, 1:4] = 1
    return mask


CASES = {
    "2d": lambda: holes(percolating_mask((20, 31), 0.6, seed=1), 1),
    "3d": lambda: holes(percolating_mask((9, 10, 12), 0.45, seed=2), 2),
    "one column": lambda: percolating_mask((7, 1), 0.7, seed=3),
    "one row": lambda: np.ones((1, 17), np.uint8),
    "single slice": lambda: percolating_mask((1, 12, 15), 0.65, seed=4),
    "thin 3d": lambda: percolating_mask((3, 4, 40), 0.8, seed=5),
    "near the threshold": lambda: percolating_mask((12, 12, 12), 0.34, seed=6),
    "sparse 3d": lambda: sphere_pack((36, 40, 44), seed=9),
    "sparse 2d": lambda: channels((120, 160), seed=10),
    "separate channels": separate_channels,
}


@pytest.mark.parametrize("case", CASES)
def test_conductivity_matches_a_direct_solve(tmp, case):
    mask = CASES[case]()
    assert sigma(mask, tmp) == pytest.approx(exact_sigma(mask), rel=1e-5)


def serpentine(n, slices=None):
    """One path of single cells between the electrode faces, n x n: columns
    along y at every second x, joined alternately at either end, so that
    the formation factor is about n^2 / 2.  With `slices`, the columns take
    turns between the first two slices, each join climbing between them."""
    mask = np.zeros((slices or 1, n, n), np.uint8)
    for k, x in enumerate(range(0, n, 2)):
        z = k % 2 if slices else 0
        mask[z, :, x] = 1
        if x + 2 < n:
            end = n - 1 if k % 2 == 0 else 0
            mask[z, end, x + 1:x + 3] = 1  # the next column's end, in this slice
    return mask if slices else mask[0]


# The residual alone is no stopping rule here: at 2e-8 it left σ 6e-4 off.
@pytest.mark.parametrize("n,slices", [(51, None), (101, None), (141, None), (81, 2), (141, 2)])
def test_long_paths_keep_the_promised_accuracy(tmp, n, slices):
    mask = serpentine(n, slices)
    exact = exact_sigma(mask)
    assert 1 / exact > n * n / 2.5  # formation factors of 10^3 to 10^4
    axis = summary(run("vorn", "--quiet", write_sample(tmp, mask)).stdout)["x"]
    assert float(axis["relative conductivity"]) == pytest.approx(exact, rel=1e-5)
    assert axis["status"] == "converged (tolerance 2.0e-08, accuracy 1.0e-05)"
    # the estimate is the error to first order
    error = abs(float(axis["relative conductivity"]) / exact - 1)
    assert error == pytest.approx(float(axis["error estimate"].split()[0]), rel=0.05, abs=1e-9)


@pytest.mark.parametrize("options,accuracy", [
    (["--tol", "0.5"], 1e-5),  # a loose residual alone stopped at once, σ 1.2 times too high
    (["--accuracy", "1e-3"], 1e-3),
    (["--tol", "1e-6", "--accuracy", "1e-7"], 1e-7),
])
def test_the_accuracy_asked_for_holds_whatever_the_tolerance(tmp, options, accuracy):
    mask = serpentine(61)
    assert sigma(mask, tmp, *options) == pytest.approx(exact_sigma(mask), rel=accuracy)


def test_a_sample_that_does_not_percolate_has_zero_conductivity(tmp):
    mask = np.ones((6, 7, 8), np.uint8)
    mask[:, :, 4] = 0  # a solid wall across the current
    axes = summary(run("vorn", "--quiet", "--axis", "all", write_sample(tmp, mask)).stdout)
    assert axes["x"]["relative conductivity"] == "0.00000000e+00"
    assert axes["x"]["formation factor"] == axes["x"]["tortuosity factor"] == "inf"
    assert axes["x"]["status"].startswith("not percolating")
    assert float(axes["y"]["relative conductivity"]) == pytest.approx(7 / 8, rel=1e-6)


@pytest.mark.parametrize("sample", ["dense", "sparse"])
@pytest.mark.parametrize("options", [["--threads", "1"], ["--threads", "2"], ["--double", "--threads", "2"]])
def test_precision_and_threads_keep_the_promise(tmp, options, sample):
    if sample == "dense":
        mask = holes(percolating_mask((24, 20, 28), 0.4, seed=7), 7)
    else:
        mask = sphere_pack((30, 32, 34), seed=7)
    assert sigma(mask, tmp, *options) == pytest.approx(exact_sigma(mask), rel=1e-5)


# The options of the network, in the fine level's two forms: a sphere pack
# of even sizes (periodic sides and cells take bricks only then) and of odd
# ones (half bricks on the far faces).
NETWORK_OPTIONS = [[], ["--voxel-size", "1,2,0.5"], ["--electrodes", "face"], ["--sides", "periodic"],
                   ["--axis", "all", "--voxel-size", "2,1,1", "--electrodes", "face"], ["--tensor"],
                   ["--phase", "1=0.5", "--electrodes", "face"]]


@pytest.mark.parametrize("options", NETWORK_OPTIONS, ids=lambda o: " ".join(o) or "default")
@pytest.mark.parametrize("shape", [(20, 22, 24), (19, 21, 23)])
def test_the_fine_level_in_bricks_gives_the_grid_s_study(tmp, options, shape):
    path = write_sample(tmp, sphere_pack(shape, seed=21))
    even = shape[0] % 2 == 0
    results = {}
    for fine in ("grid", "bricks"):
        field = [] if "--tensor" in options else ["--field-format", "float32", "--field", tmp / fine]
        run("vorn", "--quiet", "--threads", "2", "--coarsening", "pieces", "--fine", fine, *options, *field,
            "--json", tmp / f"{fine}.json", path)
        results[fine] = json.loads((tmp / f"{fine}.json").read_text())
    periodic = "--sides" in options or "--tensor" in options
    kind = "bricks" if even or not periodic else "grid"
    grid, bricks = results["grid"], results["bricks"]
    if "--tensor" in options:
        assert np.array(bricks["tensor"]["matrix"]) == pytest.approx(np.array(grid["tensor"]["matrix"]), rel=1e-5,
                                                                     abs=1e-7)
        return
    for ours, theirs in zip(bricks["axes"], grid["axes"]):
        assert ours["hierarchy"][0]["kind"] == kind and theirs["hierarchy"][0]["kind"] == "grid"
        assert [ours["hierarchy"][0][n] for n in ("unknowns", "links")] == [theirs["hierarchy"][0][n] for n in
                                                                            ("unknowns", "links")]
        assert ours["relative_conductivity"] == pytest.approx(theirs["relative_conductivity"], rel=1e-5)
        assert abs(ours["iterations"] - theirs["iterations"]) <= 1
    for name in [p.name for p in tmp.iterdir() if p.name.startswith("grid") and p.is_dir()]:
        expected = np.stack([tifffile.imread(f) for f in sorted((tmp / name).iterdir())])
        field = np.stack([tifffile.imread(f) for f in sorted((tmp / name.replace("grid", "bricks")).iterdir())])
        assert np.abs(field - expected).max() <= 1e-5


def test_threads_share_the_levels_of_pieces(tmp):
    # Large enough that the first levels of pieces are shared by the threads
    # rather than done by one: against a single thread's solve in double to
    # a far tighter tolerance.
    mask = sphere_pack((112, 112, 112), seed=11)
    reference = sigma(mask, tmp, "--threads", "1", "--double", "--tol", "1e-11")
    assert sigma(mask, tmp, "--threads", "2") == pytest.approx(reference, rel=1e-5)


@pytest.mark.parametrize("sample", ["dense", "sparse"])
@pytest.mark.parametrize("axis,swap", [("y", (-1, -2)), ("z", (0, 2))])
def test_an_axis_is_axis_x_of_the_turned_sample(tmp, axis, swap, sample):
    if sample == "dense":
        mask = holes(percolating_mask((10, 11, 13), 0.5, seed=8), 8)
    else:  # every axis of the pack percolates
        mask = sphere_pack((30, 30, 30), seed=8)
    turned = np.ascontiguousarray(np.swapaxes(mask, *swap))
    result = run("vorn", "--quiet", "--axis", axis, "--field", tmp / "f", write_sample(tmp, mask))
    assert summary(result.stdout)[axis]["size"] == " x ".join(map(str, mask.shape[::-1]))  # the sample's own
    run("vorn", "--quiet", "--field", tmp / "g", write_sample(tmp, turned, "turned"))
    along = read_stack(tmp / "f").astype(int)
    across = np.swapaxes(read_stack(tmp / "g").astype(int), *swap)
    assert np.abs(along - across).max() <= 1


def test_axis_all_names_one_field_per_axis(tmp):
    mask = percolating_mask((9, 13), 0.7, seed=9)
    result = run("vorn", "--quiet", "--axis", "all", "--field", tmp / "f.tif", write_sample(tmp, mask))
    assert list(summary(result.stdout)) == ["x", "y"]
    assert read_tiff(tmp / "f_x.tif")[0].shape == read_tiff(tmp / "f_y.tif")[0].shape == mask.shape


def classic_field(tmp, mask, sweeps):
    """The seed's all-in-one solver run from the linear field: (field, sigma)."""
    if mask.ndim == 2:
        write_input(tmp / "m.tif", mask, 8)
        write_input(tmp / "old.tif", linear_field(mask.shape, 16), 16)
        out = run("vorn_2d_classic", tmp / "m.tif", tmp / "old.tif", sweeps, tmp / "new.tif").stdout
        field = read_tiff(tmp / "new.tif")[0]
    else:
        write_stack(tmp / "m", mask, 8)
        write_stack(tmp / "old", linear_field(mask.shape, 16), 16)
        (tmp / "new").mkdir()
        out = run("vorn_3d_classic", tmp / "m", tmp / "old", sweeps, tmp / "new").stdout
        field = read_stack(tmp / "new")
    current0, current1 = map(float, out.decode().split("\t")[:2])
    return field.astype(int), (current0 + current1) / 2


@pytest.mark.parametrize("shape,seed", [((24, 30), 10), ((7, 8, 12), 11)])
def test_field_and_conductivity_agree_with_the_seed_solver(tmp, shape, seed):
    mask = holes(percolating_mask(shape, 0.6, seed=seed), seed)
    expected, expected_sigma = classic_field(tmp, mask, 4000)
    result = run("vorn", "--quiet", "--field", tmp / ("f.tif" if mask.ndim == 2 else "f"), write_sample(tmp, mask))
    field = (read_tiff(tmp / "f.tif")[0] if mask.ndim == 2 else read_stack(tmp / "f")).astype(int)
    assert float(summary(result.stdout)["x"]["relative conductivity"]) == pytest.approx(expected_sigma, rel=1e-5)
    # A floating cluster keeps whatever the relaxation left in it: its
    # potential is not determined, and vorn writes 0 there.
    labels, _ = scipy.ndimage.label(mask, structure=face_structure(mask.ndim))
    wired = np.isin(labels, np.union1d(labels[..., 0], labels[..., -1])) & (mask != 0)
    assert np.abs(field - expected)[wired].max() <= 1
    assert (field[~wired] == 0).all()


@pytest.mark.parametrize("periodic", [False, True])
def test_threads_label_the_clusters_as_one_does(tmp, periodic):
    # Each thread labels whole planes and the planes where their shares
    # meet are joined after: more threads than planes too.  A cell's
    # potential tells its role: above 0 in the solve (1 in float32 next to
    # the electrode at 1), 1 in a cluster of the last face alone, 0
    # elsewhere; the JSON counts the cells in the solve.
    mask = percolating_mask((13, 11, 17), 0.36, seed=17)
    labels = periodic_labels(mask, periodic)
    first, last = np.unique(labels[..., 0]), np.unique(labels[..., -1])
    conducting = np.isin(labels, np.intersect1d(first, last)) & (mask != 0)
    at_one = np.isin(labels, last) & ~conducting & (mask != 0)
    path = write_sample(tmp, mask)
    sides = ["--sides", "periodic"] if periodic else []
    for threads in (1, 2, 3, 5, 13, 40):
        run("vorn", "--quiet", "--threads", threads, *sides, "--field-format", "float32", "--field", tmp / "f",
            "--json", tmp / "s.json", path)
        field = np.stack([tifffile.imread(f) for f in sorted((tmp / "f").iterdir())])
        assert (field[conducting] > 0).all() and (field[at_one] == 1).all(), threads
        assert (field[~conducting & ~at_one] == 0).all(), threads
        axis = json.loads((tmp / "s.json").read_text())["axes"][0]
        assert round(axis["percolating_fraction"] * mask.sum()) == conducting.sum(), threads


def test_not_converged_still_prints_the_summary(tmp):
    mask = percolating_mask((16, 16, 16), 0.6, seed=12)
    result = run("vorn", "--max-iter", "1", write_sample(tmp, mask), status=1)
    axis = summary(result.stdout)["x"]
    assert axis["status"] == "not converged within 1 iterations"
    assert axis["iterations"].startswith("1 ")
    assert "iteration    1" in result.stderr.decode()


def test_progress_tells_of_reading_and_setup_once_a_run_takes_a_while(tmp):
    # The second slice arrives half a second late: past the quarter second
    # before which a run prints its iterations alone.
    mask = percolating_mask((2, 30, 40), 0.7, seed=14)
    write_stack(tmp / "s", mask, 8, names=["00.tif", "01.tif"])
    late = (tmp / "s" / "01.tif").read_bytes()
    (tmp / "s" / "01.tif").unlink()
    status, err = growing_slice(tmp / "s" / "01.tif", late, late, ["vorn", tmp / "s"], pause=0.5)
    lines = err.splitlines()
    assert status == 0
    reading = re.fullmatch(r"vorn: reading slice 2 of 2 \(100 %\)  (\d+\.\d\d) s", lines[0])
    assert reading and float(reading.group(1)) >= 0.5, lines
    assert lines[1:3] == ["vorn: axis x  labelling the clusters", "vorn: axis x  setting up the solver"]
    assert all(line.startswith("vorn: axis x  iteration ") for line in lines[3:]) and len(lines) > 3


def test_help_lists_every_option():
    text = run("vorn", "--help").stdout.decode()
    for option in ["--axis", "--tol", "--accuracy", "--max-iter", "--threads", "--double", "--field", "--slices",
                   "--quiet", "--help", "--version"]:
        assert option in text


def test_version_is_the_projects():
    cmake = (Path(__file__).resolve().parent.parent / "CMakeLists.txt").read_text()
    version = re.search(r"project\(vorn_suite VERSION (\S+)", cmake).group(1)
    assert run("vorn", "--version", "ignored").stdout.decode() == f"vorn {version}\n"


@pytest.mark.parametrize("args,message", [
    (["--foo", "s"], "vorn: unknown option --foo"),
    ([], "vorn: no sample given (vorn --help lists the options)"),
    (["--tol", "abc", "s"], "vorn: bad number for --tol: abc"),
    (["--tol", "0", "s"], "vorn: bad number for --tol: 0"),
    (["--threads", "1.5", "s"], "vorn: bad number for --threads: 1.5"),
    (["--max-iter", "-1", "s"], "vorn: bad number for --max-iter: -1"),
    (["--axis", "w", "s"], "vorn: bad axis: w"),
    (["--fine", "cells", "s"], "vorn: bad fine level: cells"),
    (["--tol"], "vorn: missing value for --tol"),
    (["a", "b"], "vorn: more than one sample: a and b"),
])
def test_bad_options_end_with_one_line(args, message):
    fails("vorn", *args, message=message)


def test_bad_samples_end_with_the_readers_line(tmp):
    (tmp / "not.tif").write_bytes(b"not a tiff at all")
    fails("vorn", tmp / "not.tif", message=f"{tmp / 'not.tif'} : bad magic number.")
    write_input(tmp / "flat.tif", np.ones((4, 5)), 8)
    fails("vorn", "--axis", "z", tmp / "flat.tif", message="vorn: axis z needs a 3D sample")


def test_slices_option_takes_a_name_list(tmp):
    mask = percolating_mask((4, 6, 7), 0.7, seed=13)
    write_stack(tmp / "m", mask, 8, names=["c.tif", "a.tif", "b.tif", "stray.tif"])
    listed = sigma(mask, tmp)
    result = run("vorn", "--quiet", "--slices", "-c.tif a.tif b.tif stray.tif", tmp / "m")
    assert float(summary(result.stdout)["x"]["relative conductivity"]) == pytest.approx(listed, rel=1e-9)
