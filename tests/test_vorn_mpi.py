"""vorn_mpi, the study program on MPI ranks that each hold a slab of slices:
the same summary as vorn whatever the number of ranks, clusters joined
across slab faces, vorn's options and outputs along every axis, and
failures on one rank that end every rank."""
import json
import os
import re
import shutil
import subprocess

import numpy as np
import pytest
import tifffile
from PIL import Image

from conftest import assert_ran, program, run
from solvers import direct_currents, percolating_mask
from stacks import read_stack, write_input, write_stack
from test_vorn import sphere_pack, summary  # vorn_mpi prints vorn's summary

MPIRUN = shutil.which("mpirun")
pytestmark = pytest.mark.skipif(not program("vorn_mpi").exists() or MPIRUN is None,
                                reason="vorn_mpi not built (no MPI)")

# 37 slices: 12, 12 and 13 on three ranks, 18 and 19 on two.
SLICES = 37


def mpirun(ranks, *args, status=0, timeout=120, cwd=None):
    """Runs vorn_mpi on `ranks` ranks (more ranks than cores are fine); a
    hang fails the test through the time limit."""
    command = [MPIRUN, "--oversubscribe", "--quiet", "-np", str(ranks)]
    if os.geteuid() == 0:
        command.insert(1, "--allow-run-as-root")
    # Open MPI's own allocations outlive MPI_Finalize; the leak checker would
    # report them as vorn_mpi's (sanitizer builds; other reports stay on).
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    command += [str(program("vorn_mpi"))] + [str(a) for a in args]
    result = subprocess.run(command, capture_output=True, timeout=timeout, env=env, cwd=cwd)
    assert_ran(command, result, status)
    return result


def stack(tmp, mask, name="mask"):
    write_stack(tmp / name, mask, 8)
    return tmp / name


def floating(mask, seed):
    """The mask with floating pore cells and dead ends cut into the solid."""
    rng = np.random.default_rng(seed)
    mask = mask.copy()
    mask[rng.random(mask.shape) < 0.05] = 1
    return mask


def snake(cut_at=None):
    """A sample whose one path between the electrode faces climbs through
    every slice: in along the first slice, up a column, out along the last.
    With `cut_at`, the column steps aside at that slice, so that the two
    halves meet only along an edge, which carries no current."""
    mask = np.zeros((SLICES, 6, 9), np.uint8)
    mask[0, 2, :4] = 1
    mask[:, 2, 3] = 1
    mask[-1, 2, 3:] = 1
    if cut_at is not None:
        mask[cut_at:, 2, 3] = 0
        mask[cut_at:, 2, 4] = 1
    mask[5, 4, 6:] = 1  # a dead end on the last face
    mask[20:30, 0, 0] = 1  # a dead end on the first face, across a slab face
    return mask


SAMPLES = {
    "random": lambda: floating(percolating_mask((SLICES, 11, 13), 0.45, seed=1), 1),
    "near the threshold": lambda: percolating_mask((SLICES, 10, 9), 0.34, seed=2),
    "snake": snake,
}


@pytest.mark.parametrize("ranks", [1, 2, 3])
@pytest.mark.parametrize("sample", SAMPLES)
def test_sigma_is_the_direct_solves_on_any_number_of_ranks(tmp, sample, ranks):
    mask = SAMPLES[sample]()
    single = summary(run("vorn", "--quiet", "--threads", "1", stack(tmp, mask)).stdout)["x"]
    axis = summary(mpirun(ranks, "--quiet", stack(tmp, mask)).stdout)["x"]
    current0, current1 = direct_currents(mask)
    assert float(axis["relative conductivity"]) == pytest.approx((current0 + current1) / 2, rel=1e-5)
    for name in ("size", "porosity", "percolating fraction"):
        assert axis[name] == single[name]
    # The hierarchy is the same whatever the split: so is the convergence.
    alone = summary(mpirun(1, "--quiet", stack(tmp, mask)).stdout)["x"]
    assert abs(int(axis["iterations"].split()[0]) - int(alone["iterations"].split()[0])) <= 2


# Sparse samples take levels of pieces, which rank 0 forms from the whole
# sample: vorn's own, on any split, one slab of a single plane included (9
# slices on 3 ranks: 4, 4 and 1), and the fine level in either form (slabs
# of bricks hold ghost bricks of their neighbours' faces); a dense sample
# takes them when asked.  A piece of a slab numbered apart from the whole
# level's, or a ghost brick out of date, would still give σ, but at the cost
# of iterations.
PIECES_SAMPLES = {"pack": lambda: sphere_pack((SLICES, 30, 32), seed=SLICES),
                  "thin pack": lambda: sphere_pack((9, 30, 32), seed=9),
                  "dense": lambda: SAMPLES["random"]()}


@pytest.mark.parametrize("fine", ["grid", "bricks"])
@pytest.mark.parametrize("ranks", [1, 2, 3])
@pytest.mark.parametrize("options", [[], ["--sides", "periodic"], ["--phase", "1=0.5", "--electrodes", "face"],
                                     ["--axis", "all", "--voxel-size", "2,1,1", "--double"]],
                         ids=lambda o: " ".join(o) or "default")
@pytest.mark.parametrize("sample", PIECES_SAMPLES)
def test_vorn_mpi_takes_vorns_levels_of_pieces_on_any_split(tmp, options, ranks, sample, fine):
    mask = PIECES_SAMPLES[sample]()
    outputs = ["--quiet", "--threads", "2", "--coarsening", "pieces", "--fine", fine, *options, stack(tmp, mask)]
    run("vorn", *outputs, "--json", tmp / "vorn.json")
    mpirun(ranks, *outputs, "--json", tmp / "mpi.json")
    single, split = (json.loads((tmp / f"{name}.json").read_text())["axes"] for name in ("vorn", "mpi"))
    assert single[0]["hierarchy"][1]["kind"] == "pieces"
    periodic_odd = "--sides" in options and any(n % 2 for n in mask.shape[:2])  # across z or y
    assert single[0]["hierarchy"][0]["kind"] == ("grid" if periodic_odd else fine)
    for ours, theirs in zip(split, single, strict=True):
        counts = [[level[n] for n in ("kind", "unknowns", "links")] for level in theirs["hierarchy"]]
        assert [[level[n] for n in ("kind", "unknowns", "links")] for level in ours["hierarchy"]] == counts
        assert ours["relative_conductivity"] == pytest.approx(theirs["relative_conductivity"], rel=1e-6)
        assert abs(ours["iterations"] - theirs["iterations"]) <= 1


# Slab bounds of every residue mod 4, wide enough that the first coarse
# levels are shared before one is gathered: with 18 slices on 3 ranks
# (bounds 6 and 12) the first coarse level splits and the second, whose
# slabs would not halve, is gathered.
@pytest.mark.parametrize("slices,ranks,bounds", [(18, 3, "0 6 12 18"), (20, 2, "0 10 20"), (35, 2, "0 16 35"),
                                                 (37, 3, "0 12 24 37")])
def test_any_split_converges_as_one_rank(tmp, slices, ranks, bounds):
    mask = floating(percolating_mask((slices, 128, 128), 0.5, seed=slices), slices)
    path = stack(tmp, mask)
    alone = summary(mpirun(1, "--quiet", "--threads", "2", path).stdout)["x"]
    axis = summary(mpirun(ranks, "--quiet", "--threads", "2", path).stdout)["x"]
    shares = np.diff([int(b) for b in bounds.split()])
    assert axis["ranks"] == f"{ranks} (slabs of {shares[0]} to {shares[-1]} slices)"
    assert float(axis["relative conductivity"]) == pytest.approx(float(alone["relative conductivity"]), rel=1e-6)
    assert abs(int(axis["iterations"].split()[0]) - int(alone["iterations"].split()[0])) <= 2
    single = summary(run("vorn", "--quiet", "--coarsening", "blocks", path).stdout)["x"]
    assert float(axis["relative conductivity"]) == pytest.approx(float(single["relative conductivity"]), rel=1e-6)


@pytest.mark.parametrize("ranks", [2, 3])
def test_the_field_is_vorns_whatever_the_split(tmp, ranks):
    mask = SAMPLES["random"]()
    run("vorn", "--quiet", "--field", tmp / "single", stack(tmp, mask))
    mpirun(ranks, "--quiet", "--field", tmp / "split", stack(tmp, mask))
    assert sorted(os.listdir(tmp / "split")) == sorted(os.listdir(tmp / "single"))
    assert np.abs(read_stack(tmp / "split").astype(int) - read_stack(tmp / "single").astype(int)).max() <= 1


def test_a_path_cut_at_a_slab_face_does_not_percolate(tmp):
    axis = summary(mpirun(3, "--quiet", stack(tmp, snake(cut_at=24))).stdout)["x"]  # 24: the third rank's first slice
    assert axis["relative conductivity"] == "0.00000000e+00"
    assert axis["percolating fraction"] == "0.000000"
    assert axis["status"].startswith("not percolating")


def test_a_path_through_every_slab_face_percolates(tmp):
    mask = snake()
    axis = summary(mpirun(3, "--quiet", stack(tmp, mask)).stdout)["x"]
    path = 4 + SLICES + 6 - 2
    assert float(axis["percolating fraction"]) == pytest.approx(path / mask.sum(), abs=1e-6)
    # One path of `path` cells in series, and a link to each electrode.
    assert float(axis["relative conductivity"]) == pytest.approx((9 + 1) / (6 * SLICES) / (path + 1), rel=1e-5)


def one_line(result, expected):
    """vorn_mpi's one line of standard error, less any notice Open MPI frames
    in lines of dashes on its own (an oversubscribed run may get one)."""
    lines, framed = [], False
    for line in result.stderr.decode().splitlines():
        if set(line) == {"-"} and len(line) > 40:
            framed = not framed
        elif not framed:
            lines.append(line)
    assert lines == [expected], result.stderr.decode()


@pytest.mark.parametrize("damage", ["missing", "corrupt"])
def test_a_bad_slice_on_one_rank_ends_every_rank(tmp, damage):
    path = stack(tmp, SAMPLES["random"]())
    listed = sorted(os.listdir(path))
    victim = listed[30]  # the third rank's
    if damage == "missing":
        (path / victim).unlink()
        one_line(mpirun(3, "--quiet", "--slices", "-" + " ".join(listed), path, status=1, timeout=60),
                 f"{path / victim} : file not found.")
    else:
        # Cut short in its pixels: the header that rank 0 checks is whole.
        (path / victim).write_bytes((path / victim).read_bytes()[:-20])
        result = mpirun(3, "--quiet", path, status=1, timeout=60)
        assert len(result.stderr.decode().splitlines()) == 1
        assert result.stderr.decode().startswith(str(path / victim) + " : ")


def test_too_many_ranks_for_the_slices(tmp):
    one_line(mpirun(19, "--quiet", stack(tmp, snake()), status=1, timeout=60),
             "vorn_mpi: 37 slices cannot be shared by 19 ranks (at least two slices each)")


def test_bad_options_end_with_one_line_from_one_rank(tmp):
    one_line(mpirun(2, "--foo", "s", status=1, timeout=60), "vorn_mpi: unknown option --foo")


def test_an_image_on_one_rank_is_vorns_bit_for_bit(tmp):
    write_input(tmp / "m.tif", percolating_mask((20, 31), 0.6, seed=4), 8)
    outputs = ["--quiet", "--axis", "all", "--threads", "1", "--field", "f.tif", "--pictures", "p", tmp / "m.tif"]
    for name in ("vorn", "mpi"):
        (tmp / name).mkdir()
    single = summary(run("vorn", *outputs, cwd=tmp / "vorn").stdout)
    split = summary(mpirun(1, *outputs, cwd=tmp / "mpi").stdout)
    assert list(split) == ["x", "y"]  # no z in an image
    for axis in "xy":
        assert split[axis]["relative conductivity"] == single[axis]["relative conductivity"]
        for name in (f"f_{axis}.tif", f"p/potential_{axis}.png", f"p/current_{axis}.png"):
            assert (tmp / "mpi" / name).read_bytes() == (tmp / "vorn" / name).read_bytes(), name


def test_bad_option_values_end_with_one_line_from_one_rank(tmp):
    path = stack(tmp, snake())
    for option, value, line in [("--axis", "w", "vorn_mpi: bad axis: w"),
                                ("--pore", "a", "vorn_mpi: bad range list for --pore: a"),
                                ("--field-format", "float16", "vorn_mpi: bad field format: float16"),
                                ("--tol", "0", "vorn_mpi: bad number for --tol: 0")]:
        one_line(mpirun(2, option, value, path, status=1, timeout=60), line)


def test_axis_z_needs_two_columns_per_rank(tmp):
    one_line(mpirun(3, "--axis", "all", stack(tmp, SAMPLES["random"]()[:, :, :5]), status=1, timeout=60),
             "vorn_mpi: axis z: a width of 5 cannot be shared by 3 ranks (at least two columns each)")


def test_a_slice_that_cannot_be_written_on_one_rank_ends_every_rank(tmp):
    # The third rank runs under a file size limit of 2 KB, below its first
    # float slice, 24 (the ranks talk over TCP: shared memory would need
    # larger files).  The old field stays as it was, and the new one's
    # directory goes.
    (tmp / "f").mkdir()
    (tmp / "f" / "0.tif").write_bytes(b"old")
    args = [str(program("vorn_mpi")), "--quiet", "--field-format", "float32", "--field", str(tmp / "f"),
            str(stack(tmp, percolating_mask((SLICES, 40, 40), 0.6, seed=4)))]
    command = [MPIRUN, "--oversubscribe", "--quiet", "--mca", "btl", "self,tcp"]
    command += ["--allow-run-as-root"] if os.geteuid() == 0 else []
    command += ["-np", "2", *args, ":", "-np", "1", "/bin/sh", "-c", 'ulimit -f 4 && exec "$@"', "sh", *args]
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")  # as mpirun() says
    result = subprocess.run(command, capture_output=True, timeout=120, env=env)
    assert_ran(command, result, 1)
    assert re.fullmatch(re.escape(str(tmp)) + r"/\.tmp-\w{6}/24\.tif : file not stored\.\n", result.stderr.decode())
    assert sorted(os.listdir(tmp)) == ["f", "mask"] and os.listdir(tmp / "f") == ["0.tif"]


def read_floats(directory):
    """Every float slice of a directory, in name order, through tifffile."""
    return np.stack([tifffile.imread(directory / name) for name in sorted(os.listdir(directory))])


def without_timing(document):
    """A JSON result less what differs from run to run and from vorn to vorn_mpi."""
    document.pop("program")
    document["settings"].pop("ranks", None)
    for axis in document["axes"]:
        for name in ("seconds", "reading_seconds", "clusters_seconds", "setup_seconds", "peak_memory_bytes"):
            axis.pop(name)
        for level in axis["hierarchy"]:
            level.pop("bytes")  # slabs keep halo planes
        axis["history"].pop("seconds")
    return document


def assert_close(ours, theirs, path=""):
    """Equal structure, strings and whole numbers; numbers within rounding of
    sums taken in another order."""
    assert type(ours) is type(theirs), path
    if isinstance(ours, dict):
        assert list(ours) == list(theirs), path
        for key in ours:
            assert_close(ours[key], theirs[key], f"{path}.{key}")
    elif isinstance(ours, list):
        assert len(ours) == len(theirs), path
        for k, (a, b) in enumerate(zip(ours, theirs)):
            assert_close(a, b, f"{path}[{k}]")
    elif isinstance(ours, float):
        # The two currents agree to about the tolerance, and the float
        # preconditioner's roundings, which follow the split, move their
        # difference, and the error estimate (a sum of float residuals that
        # cancels likewise), by parts in 1e-4 to 1e-3 of it.
        cancelling = path.endswith("current_difference") or ".error_estimate" in path
        near = 1e-10 if cancelling else 1e-12
        assert ours == pytest.approx(theirs, rel=1e-3 if cancelling else 1e-4, abs=near), path
    else:
        assert ours == theirs, path


def three_phases(seed):
    """Values 0 (solid), 1 and 2: --pore 1 leaves 2 solid."""
    rng = np.random.default_rng(seed)
    return rng.choice(np.array([0, 1, 2], np.uint8), size=(SLICES, 11, 13), p=[0.25, 0.6, 0.15])


# Each run of vorn_mpi takes every output of every axis at once, in one
# field format per number of ranks.
OUTPUTS = [(1, ["--field-format", "suite16"]), (2, ["--field-format", "float32", "--pore", "1"]),
           (3, ["--field-format", "float32-deflate", "--double"])]


@pytest.mark.parametrize("ranks,options", OUTPUTS)
def test_every_axis_and_output_is_vorns(tmp, ranks, options):
    path = stack(tmp, three_phases(ranks))
    outputs = ["--quiet", "--axis", "all", "--threads", "1", "--json", "r.json", "--field", "f", "--current", "c",
               "--pictures", "p", *options, path]
    for name in ("vorn", "mpi"):
        (tmp / name).mkdir()
    single_run, split_run = run("vorn", *outputs, cwd=tmp / "vorn"), mpirun(ranks, *outputs, cwd=tmp / "mpi")
    single, split = summary(single_run.stdout), summary(split_run.stdout)
    assert list(split) == list(single) == ["x", "y", "z"]
    # three phases read as nonzero: warned of once, the values of every slab added up
    warning = f"{path} holds 3 distinct values, and without --pore every nonzero one is pore (warning).\n"
    for program_run, name in ((single_run, "vorn"), (split_run, "vorn_mpi")):
        assert program_run.stderr.decode() == ("" if "--pore" in options else f"{name}: {warning}")
    for axis in "xyz":
        ours, theirs = split[axis], single[axis]
        assert float(ours["relative conductivity"]) == pytest.approx(float(theirs["relative conductivity"]), rel=1e-6)
        assert abs(int(ours["iterations"].split()[0]) - int(theirs["iterations"].split()[0])) <= 2
        for name in ("size", "porosity", "percolating fraction"):
            assert ours[name] == theirs[name]
        assert ours["size"] == f"13 x 11 x {SLICES}"  # the sample's own, whatever the axis
        suite16 = options[1] == "suite16"
        potential = [(read_stack if suite16 else read_floats)(tmp / name / f"f_{axis}").astype(float)
                     for name in ("mpi", "vorn")]
        assert sorted(os.listdir(tmp / "mpi" / f"f_{axis}")) == sorted(os.listdir(tmp / "vorn" / f"f_{axis}"))
        assert np.abs(potential[0] - potential[1]).max() <= (1 if suite16 else 1 / 65535)
        current = [read_floats(tmp / name / f"c_{axis}") for name in ("mpi", "vorn")]
        assert current[0].dtype == np.float32
        assert np.abs(current[0] - current[1]).max() <= 1e-4 * current[1].max()
        for picture in (f"potential_{axis}.png", f"current_{axis}.png"):
            with Image.open(tmp / "mpi" / "p" / picture) as ours, Image.open(tmp / "vorn" / "p" / picture) as theirs:
                a, b = np.asarray(ours).astype(int), np.asarray(theirs).astype(int)
            assert a.shape == b.shape
            assert np.abs(a - b).max() <= 1, picture
        assert (tmp / "mpi" / "p" / f"convergence_{axis}.svg").exists()
    documents = [json.loads((tmp / name / "r.json").read_text()) for name in ("mpi", "vorn")]
    assert documents[0]["settings"]["ranks"] == ranks
    assert_close(without_timing(documents[0]), without_timing(documents[1]))


def test_help_is_printed_once_with_vorns_options():
    text = mpirun(2, "--help", timeout=60).stdout.decode()
    assert text.count("usage: mpirun -np N vorn_mpi") == 1
    single = run("vorn", "--help").stdout.decode()
    version = run("vorn", "--version").stdout.decode()
    assert mpirun(2, "--version", timeout=60).stdout.decode() == "vorn_mpi" + version[len("vorn"):]
