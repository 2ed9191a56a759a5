"""vorn_mpi, the study program on MPI ranks that each hold a slab of slices:
the same summary as vorn whatever the number of ranks, clusters joined
across slab faces, and failures on one rank that end every rank."""
import os
import shutil
import subprocess

import numpy as np
import pytest

from conftest import SANITIZER_MARKS, program, run
from solvers import direct_currents, percolating_mask
from stacks import read_stack, write_stack
from test_vorn import summary  # vorn_mpi prints vorn's summary

MPIRUN = shutil.which("mpirun")
pytestmark = pytest.mark.skipif(not program("vorn_mpi").exists() or MPIRUN is None,
                                reason="vorn_mpi not built (no MPI)")

# 37 slices: 12, 12 and 13 on three ranks, 18 and 19 on two.
SLICES = 37


def mpirun(ranks, *args, status=0, timeout=120):
    """Runs vorn_mpi on `ranks` ranks (more ranks than cores are fine); a
    hang fails the test through the time limit."""
    command = [MPIRUN, "--oversubscribe", "--quiet", "-np", str(ranks)]
    if os.geteuid() == 0:
        command.insert(1, "--allow-run-as-root")
    # Open MPI's own allocations outlive MPI_Finalize; the leak checker would
    # report them as vorn_mpi's (sanitizer builds; other reports stay on).
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    result = subprocess.run(command + [str(program("vorn_mpi"))] + [str(a) for a in args],
                            capture_output=True, timeout=timeout, env=env)
    err = result.stderr.decode(errors="replace")
    assert not any(mark in err for mark in SANITIZER_MARKS), err
    assert result.returncode == status, (result.returncode, err)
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
    assert abs(int(axis["iterations"].split()[0]) - int(single["iterations"].split()[0])) <= 2


@pytest.mark.parametrize("ranks", [2, 3])
def test_coarse_levels_split_among_ranks_converge_as_vorn(tmp, ranks):
    # Large enough that the first coarse levels stay split (more cells than
    # one worker takes alone) before the gathered one: 28, 24 and 28 slices
    # on three ranks, 40 and 40 on two.
    mask = floating(percolating_mask((80, 64, 64), 0.5, seed=3), 3)
    path = stack(tmp, mask)
    single = summary(run("vorn", "--quiet", "--threads", "1", path).stdout)["x"]
    axis = summary(mpirun(ranks, "--quiet", "--threads", "2", path).stdout)["x"]
    assert float(axis["relative conductivity"]) == pytest.approx(float(single["relative conductivity"]), rel=1e-6)
    assert abs(int(axis["iterations"].split()[0]) - int(single["iterations"].split()[0])) <= 2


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
    lines = result.stderr.decode().splitlines()
    assert lines == [expected], lines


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


def test_axes_other_than_x_are_refused_with_one_line(tmp):
    path = stack(tmp, snake())
    for axis in ("y", "z", "all"):
        one_line(mpirun(2, "--axis", axis, path, status=1, timeout=60),
                 f"vorn_mpi: --axis {axis} is not available yet (the potential runs along x)")


def test_help_is_printed_once():
    result = mpirun(2, "--help", timeout=60)
    assert result.stdout.decode().count("usage: mpirun -np N vorn_mpi") == 1
