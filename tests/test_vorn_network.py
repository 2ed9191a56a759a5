"""The networks beyond unit links between cubic cells: voxels that are not
cubes (--voxel-size, or as the file records them) and electrodes on the
sample's faces (--electrodes face), against a direct solve of the same
network built here, a hand-worked one, uniform samples, and vorn_mpi on one
to three ranks."""
import json
import re

import numpy as np
import pytest
import tifffile
from PIL import Image

from conftest import fails, program, run
from solvers import direct_currents, percolating_mask
from test_vorn import sphere_pack, summary, write_sample
from test_vorn_mpi import MPIRUN, mpirun, stack


def sigma(path, *options, axis="x"):
    result = run("vorn", "--quiet", "--axis", axis, *options, path)
    return float(summary(result.stdout)[axis]["relative conductivity"])


def turned(mask, spacing, axis):
    """The mask and cell sizes with `axis` along x, as vorn turns them."""
    if axis == "x":
        return mask, spacing
    k = {"y": 1, "z": 2}[axis]
    sizes = list(spacing)
    sizes[0], sizes[k] = sizes[k], sizes[0]
    return np.swapaxes(mask, mask.ndim - 1, mask.ndim - 1 - k), sizes


def exact(mask, spacing, electrodes, axis="x"):
    along, sizes = turned(mask, spacing, axis)
    return sum(direct_currents(np.ascontiguousarray(along), sizes, electrodes)) / 2


SAMPLES = {
    "random 3d": lambda: percolating_mask((12, 14, 16), 0.55, seed=71),
    "sphere pack": lambda: sphere_pack((26, 28, 30), seed=72),
    "random 2d": lambda: percolating_mask((40, 50), 0.62, seed=73),
}
NETWORKS = [((1, 1, 2.5), "outside"), ((1, 1, 1), "face"), ((2, 1, 0.7), "face"), ((0.5, 3, 1), "outside")]


@pytest.mark.parametrize("spacing,electrodes", NETWORKS, ids=[f"{s}-{e}" for s, e in NETWORKS])
@pytest.mark.parametrize("name", SAMPLES)
def test_conductivity_matches_a_direct_solve_of_the_same_network(tmp, name, spacing, electrodes):
    mask = SAMPLES[name]().astype(np.uint8)
    path = write_sample(tmp, mask)
    options = ["--voxel-size", ",".join(map(str, spacing if mask.ndim == 3 else spacing[:2])), "--electrodes", electrodes]
    for axis in ("x", "y", "z") if mask.ndim == 3 else ("x", "y"):
        for coarsening in ("blocks", "pieces"):
            got = sigma(path, *options, "--coarsening", coarsening, axis=axis)
            assert got == pytest.approx(exact(mask, spacing, electrodes, axis), rel=1e-5), (axis, coarsening)


def test_face_electrodes_against_a_network_worked_by_hand(tmp):
    # Cells a b / c -: with the electrodes a cell outside, a = 1/4, b = 5/8,
    # c = 1/8 and σ = (3/8) / (2/3) = 9/16; on the faces (links of 2), a =
    # 1/5, b = 11/15, c = 1/15 and σ = 2 (4/15) / (2/2) = 8/15.
    mask = np.array([[1, 1], [1, 0]], np.uint8)
    path = write_sample(tmp, mask)
    assert sigma(path, "--tol", "1e-14", "--accuracy", "1e-12") == pytest.approx(9 / 16, rel=1e-8)
    assert sigma(path, "--electrodes", "face", "--tol", "1e-14", "--accuracy", "1e-12") == pytest.approx(8 / 15, rel=1e-8)


@pytest.mark.parametrize("spacing", ["1,1,2.5", "0.3,2,1", "4"])
@pytest.mark.parametrize("electrodes", ["outside", "face"])
def test_a_uniform_sample_conducts_as_its_phase_along_every_axis(tmp, spacing, electrodes):
    path = write_sample(tmp, np.ones((5, 6, 7), np.uint8))
    result = run("vorn", "--quiet", "--axis", "all", "--voxel-size", spacing, "--electrodes", electrodes,
                 "--current", tmp / "c", path)
    for axis, values in summary(result.stdout).items():
        assert float(values["relative conductivity"]) == pytest.approx(1, rel=1e-9), axis
    for axis in "xyz":
        density = np.stack([tifffile.imread(tmp / f"c_{axis}" / f"{z}.tif") for z in range(5)])
        assert np.allclose(density, 1, rtol=1e-5), axis


def test_the_summary_and_json_say_which_network(tmp):
    path = write_sample(tmp, percolating_mask((6, 7, 8), 0.7, seed=74).astype(np.uint8))
    result = run("vorn", "--quiet", "--voxel-size", "1,1,2.5", "--electrodes", "face", "--json", tmp / "r.json", path)
    axis = summary(result.stdout)["x"]
    assert axis["voxel size"] == "1 x 1 x 2.5 (--voxel-size)"
    assert axis["electrodes"] == "on the faces (length Nx)"
    settings = json.loads((tmp / "r.json").read_text())["settings"]
    assert (settings["voxel_size"], settings["voxel_size_from"], settings["electrodes"]) == ([1, 1, 2.5], "--voxel-size", "face")


MASK = percolating_mask((6, 12, 10), 0.6, seed=76).astype(np.uint8)
# Files as tifffile writes them, the voxel size vorn must read in each (None:
# cubes), and the summary's line.
RECORDED = {
    "imagej stack": (lambda p: tifffile.imwrite(p, MASK, imagej=True, resolution=(2, 2),
                                                metadata={"spacing": 2.5, "unit": "um", "axes": "ZYX"}),
                     (0.5, 0.5, 2.5), "0.5 x 0.5 x 2.5 um (ImageJ metadata)"),
    "imagej stack, no spacing": (lambda p: tifffile.imwrite(p, MASK, imagej=True, resolution=(2, 4),
                                                            metadata={"axes": "ZYX"}),
                                 None, "1 x 1 x 1 (default: the file records no slice spacing)"),
    "resolution tags 2d": (lambda p: tifffile.imwrite(p, MASK[0], resolution=(300, 150), resolutionunit="CENTIMETER"),
                           (1 / 300, 1 / 150), "0.00333333 x 0.00666667 cm (resolution tags)"),
    "resolution tags, big-endian BigTIFF": (lambda p: tifffile.imwrite(p, MASK[0], bigtiff=True, byteorder=">",
                                                                       resolution=(4, 2), resolutionunit="NONE"),
                                            (0.25, 0.5), "0.25 x 0.5 (resolution tags)"),
    "no tags 2d (PIL)": (lambda p: Image.fromarray(MASK[0]).save(p), None, "1 x 1 (default)"),
}


@pytest.mark.parametrize("name", RECORDED)
def test_the_voxel_size_the_file_records_is_the_default(tmp, name):
    write, spacing, line = RECORDED[name]
    path = tmp / "sample.tif"
    write(path)
    mask = tifffile.imread(path)
    result = run("vorn", "--quiet", "--axis", "all", "--json", tmp / "r.json", path)
    for axis, values in summary(result.stdout).items():
        assert values["voxel size"] == line
        want = exact(mask, spacing or (1, 1, 1), "outside", axis)
        assert float(values["relative conductivity"]) == pytest.approx(want, rel=1e-5), axis
    overridden = run("vorn", "--quiet", "--voxel-size", "1", path)
    assert summary(overridden.stdout)["x"]["voxel size"].endswith("(--voxel-size)")


def test_a_recorded_voxel_size_that_cannot_be_used_fails(tmp):
    tifffile.imwrite(tmp / "zero.tif", MASK[0], resolution=((0, 1), (1, 1)))
    fails("vorn", tmp / "zero.tif",
          message=f"vorn: {tmp / 'zero.tif'} : its resolution tags give a voxel size of inf x 1; give --voxel-size")
    assert summary(run("vorn", "--quiet", "--voxel-size", "1", tmp / "zero.tif").stdout)["x"]["voxel size"] == "1 x 1 (--voxel-size)"
    fails("vorn", "--voxel-size", "1,1,2000", tmp / "zero.tif",
          message="vorn: --voxel-size 1,1,2000: sizes more than 1000 times apart")


@pytest.mark.parametrize("ranks", [1, 2, 3])
def test_vorn_mpi_solves_the_same_network(tmp, ranks):
    if MPIRUN is None or not program("vorn_mpi").exists():
        pytest.skip("vorn_mpi not built (no MPI)")
    mask = percolating_mask((24, 11, 13), 0.55, seed=75).astype(np.uint8)
    path = stack(tmp, mask)
    options = ["--quiet", "--axis", "all", "--voxel-size", "1.5,1,0.8", "--electrodes", "face"]
    ours = summary(mpirun(ranks, *options, path).stdout)
    for axis in "xyz":
        assert float(ours[axis]["relative conductivity"]) == pytest.approx(
            exact(mask, (1.5, 1, 0.8), "face", axis), rel=1e-5), axis
    write, spacing, line = RECORDED["imagej stack"]  # the recorded size reaches every rank
    write(tmp / "imagej.tif")
    ours = summary(mpirun(ranks, "--quiet", "--axis", "all", tmp / "imagej.tif").stdout)
    for axis in "xyz":
        assert ours[axis]["voxel size"] == line
        assert float(ours[axis]["relative conductivity"]) == pytest.approx(exact(MASK, spacing, "outside", axis), rel=1e-5)


def periodic_exact(mask, spacing, electrodes, axis, conductivity=None):
    along, sizes = turned(mask, spacing, axis)
    along = np.ascontiguousarray(along)
    k = None if conductivity is None else np.ascontiguousarray(turned(conductivity, spacing, axis)[0])
    return sum(direct_currents(along, sizes, electrodes, conductivity=k, periodic=True)) / 2


PERIODIC = {
    "random 3d, odd": lambda: percolating_mask((13, 15, 17), 0.5, seed=77),
    "random 3d, even": lambda: percolating_mask((12, 14, 16), 0.5, seed=78),
    "sphere pack, two planes": lambda: sphere_pack((2, 27, 25), seed=79),
    "random 2d, odd": lambda: percolating_mask((41, 38), 0.6, seed=80),
}


@pytest.mark.parametrize("name", PERIODIC)
def test_periodic_sides_match_a_direct_solve_of_the_same_network(tmp, name):
    mask = PERIODIC[name]().astype(np.uint8)
    path = write_sample(tmp, mask)
    axes = ("x", "y", "z") if mask.ndim == 3 else ("x", "y")
    want = {axis: periodic_exact(mask, (1, 1, 1), "outside", axis) for axis in axes}
    for coarsening in ("blocks", "pieces"):
        for axis in axes:
            got = sigma(path, "--sides", "periodic", "--coarsening", coarsening, axis=axis)
            assert got == pytest.approx(want[axis], rel=1e-5), (axis, coarsening)


def test_periodic_sides_with_phases_voxels_and_face_electrodes(tmp):
    labels = np.random.default_rng(91).integers(0, 4, (11, 12, 13)).astype(np.uint8)
    k = np.array([0, 1, 1e-2, 1e-4])[labels]
    path = write_sample(tmp, labels)
    options = ["--sides", "periodic", "--voxel-size", "1,1,2.5", "--electrodes", "face",
               "--phase", "1=1", "--phase", "2=1e-2", "--phase", "3=1e-4"]
    for axis in "xyz":
        assert sigma(path, *options, axis=axis) == pytest.approx(
            periodic_exact(labels, (1, 1, 2.5), "face", axis, conductivity=k), rel=1e-5), axis


def test_a_path_across_a_periodic_side_against_a_chain_worked_by_hand(tmp):
    # Two runs of pore that meet only across the side y = 0 / y = 3: sealed,
    # neither joins both electrodes; periodic, a chain of 7 cells, 8 unit
    # links from electrode to electrode: a current of 1/8 where a uniform
    # sample of 4 rows carries 4 / 7, σ = 7 / 32.  The current density is
    # that of the chain's links, σ (4 rows) in every cell of it.
    mask = np.zeros((4, 6), np.uint8)
    mask[0, 0:3] = 1
    mask[3, 2:6] = 1
    path = write_sample(tmp, mask)
    sealed = summary(run("vorn", "--quiet", path).stdout)["x"]
    assert sealed["status"].startswith("not percolating")
    result = run("vorn", "--quiet", "--sides", "periodic", "--tol", "1e-14", "--accuracy", "1e-12",
                 "--field-format", "float32", "--current", tmp / "c.tif", path)
    values = summary(result.stdout)["x"]
    assert float(values["relative conductivity"]) == pytest.approx(7 / 32, rel=1e-8)
    assert values["sides"] == "periodic"
    density = tifffile.imread(tmp / "c.tif")
    along = np.where(mask == 1)
    # cells (2, 0) and (2, 3) turn the corner: half the current along x, half along y
    straight = [(y, x) for y, x in zip(*along) if x != 2]
    assert [density[c] for c in straight] == pytest.approx([4 * 7 / 32] * len(straight), rel=1e-5)


@pytest.mark.parametrize("ranks", [1, 2, 3])
def test_vorn_mpi_solves_the_same_periodic_sides(tmp, ranks):
    # The first slab and the last are neighbours across the side z: the
    # clusters, the halo of every level and the current density join them.
    if MPIRUN is None or not program("vorn_mpi").exists():
        pytest.skip("vorn_mpi not built (no MPI)")
    labels = np.random.default_rng(93).integers(0, 3, (25, 14, 17)).astype(np.uint8)
    k = np.array([0, 1, 1e-2])[labels]
    path = stack(tmp, labels)
    options = ["--quiet", "--axis", "all", "--threads", "1", "--coarsening", "blocks", "--sides", "periodic",
               "--phase", "1=1", "--phase", "2=1e-2", "--field-format", "float32", "--tol", "1e-11", "--accuracy", "1e-9"]
    ours = summary(mpirun(ranks, *options, "--current", tmp / "mpi", path).stdout)
    theirs = summary(run("vorn", *options, "--current", tmp / "one", path).stdout)
    for axis in "xyz":
        assert float(ours[axis]["relative conductivity"]) == pytest.approx(
            periodic_exact(labels, (1, 1, 1), "outside", axis, conductivity=k), rel=1e-8), axis
        # The same iterations and levels; the residual to the rounding of sums
        # taken in rank order.
        (count, residual, levels), (count1, residual1, levels1) = (
            re.fullmatch(r"(\d+) \(relative residual (\S+), levels (\d+)\)", side[axis]["iterations"]).groups()
            for side in (ours, theirs))
        assert (count, levels) == (count1, levels1)
        assert float(residual) == pytest.approx(float(residual1), rel=2e-3)
        density = [np.stack([tifffile.imread(f) for f in sorted((tmp / f"{name}_{axis}").iterdir())])
                   for name in ("mpi", "one")]
        assert np.abs(density[0] - density[1]).max() <= 1e-6 * density[1].max(), axis
