"""vorn --tensor: the effective conductivity tensor of the sample as a
periodic cell, against a direct solve of the same network built here
(solvers.cell_tensor), uniform samples, a tilted laminate and an isotropic
random sample."""
import json
import re

import numpy as np
import pytest
import tifffile

from conftest import fails, program, run
from solvers import cell_tensor, percolating_mask
from test_vorn import write_sample
from test_vorn_mpi import MPIRUN, mpirun, stack


def tensor_of(path, *options, json_path):
    """The tensor's summary lines by name and its JSON object."""
    result = run("vorn", "--quiet", "--tensor", *options, "--json", json_path, path)
    header, *lines = result.stdout.decode().splitlines()
    assert header == "tensor (the sample as a periodic cell)"
    values = dict(re.match(r"  (\S+(?: \S+)*)\s{2,}(.*)", line).groups() for line in lines)
    return values, json.loads(json_path.read_text())


def laminate(shape, degrees, period):
    """Layers of two phases (values 1 and 2) across the direction at
    `degrees` from x in the x-y plane, `period` cells apart."""
    y, x = np.mgrid[0:shape[-2], 0:shape[-1]]
    t = np.deg2rad(degrees)
    layer = (np.floor((x * np.cos(t) + y * np.sin(t)) / (period / 2)) % 2).astype(np.uint8) + 1
    return np.broadcast_to(layer, shape).copy()


SAMPLES = {
    "random 3d, odd": (lambda: percolating_mask((11, 13, 15), 0.55, seed=101), (1,), (1, 1, 1)),
    # a cube: each column's solve takes the arrays of the one before
    "random cube": (lambda: percolating_mask((14, 14, 14), 0.6, seed=108), (1,), (1, 1, 1)),
    "three phases, voxels": (lambda: np.random.default_rng(102).integers(0, 4, (10, 12, 14)).astype(np.uint8),
                             (1, 1e-2, 1e-4), (1, 1, 2.5)),
    "laminate 2d": (lambda: laminate((34, 40), 30, 8), (1, 0.05), (1, 1, 1)),
    "laminate 3d": (lambda: laminate((6, 20, 24), 25, 6), (1, 1e-2), (2, 1, 1)),
}


@pytest.mark.parametrize("name", SAMPLES)
def test_the_tensor_matches_a_direct_solve_of_the_periodic_cell(tmp, name):
    make, conductivities, spacing = SAMPLES[name]
    labels = make()
    path = write_sample(tmp, labels)
    k = np.concatenate([[0.0], conductivities, np.zeros(256)])[labels]
    want = cell_tensor(k, spacing)
    options = [item for v, c in enumerate(conductivities, 1) for item in ("--phase", f"{v}={c}")]
    options += ["--voxel-size", ",".join(map(str, spacing[:labels.ndim]))]
    for coarsening in ("blocks", "pieces"):
        _, document = tensor_of(path, *options, "--coarsening", coarsening, json_path=tmp / "t.json")
        got = np.array(document["tensor"]["matrix"])
        assert got.shape == want.shape
        assert np.abs(got - want).max() <= 1e-5 * np.abs(want).max(), (coarsening, got, want)


def test_a_tilted_laminate_has_off_diagonal_terms_and_principal_values_along_and_across(tmp):
    labels = laminate((48, 48), 30, 8)
    path = write_sample(tmp, labels)
    lines, document = tensor_of(path, "--phase", "1=1", "--phase", "2=0.05", json_path=tmp / "t.json")
    tensor = document["tensor"]
    m = np.array(tensor["matrix"])
    assert abs(m[0, 1]) > 0.1 * m[0, 0]  # the layers tilt the current
    assert m[0, 1] == pytest.approx(m[1, 0], rel=1e-5) and tensor["asymmetry"] < 1e-5
    values, directions = np.array(tensor["eigenvalues"]), np.array(tensor["directions"])
    symmetric = (m + m.T) / 2
    assert directions.T @ np.diag(values) @ directions == pytest.approx(symmetric, abs=1e-12)
    assert values[0] > values[1]
    # between the mean conductivities in parallel and in series, as any
    # laminate of these phases, and its axes near the layers' (30 degrees
    # and 120 from x: the staircase of cells tilts them a little)
    assert 2 / (1 + 1 / 0.05) <= values[1] < values[0] <= (1 + 0.05) / 2
    along = np.array([-np.sin(np.deg2rad(30)), np.cos(np.deg2rad(30))])
    assert abs(directions[0] @ along) > 0.97
    assert lines["row x"].split() == [f"{v:.8e}" for v in m[0]]


def test_an_isotropic_random_sample_has_off_diagonal_terms_near_zero(tmp):
    mask = percolating_mask((24, 26, 28), 0.6, seed=103)
    _, document = tensor_of(write_sample(tmp, mask), json_path=tmp / "t.json")
    m = np.array(document["tensor"]["matrix"])
    off = m - np.diag(np.diag(m))
    assert np.abs(off).max() < 0.05 * np.diag(m).min()
    assert np.diag(m) == pytest.approx(np.diag(m).mean(), rel=0.1)
    assert np.abs(m - m.T).max() <= 1e-5 * np.abs(m).max()


@pytest.mark.parametrize("spacing", ["1", "1,2,0.5"])
def test_a_uniform_sample_gives_its_conductivity_times_the_identity(tmp, spacing):
    path = write_sample(tmp, np.full((5, 6, 7), 2, np.uint8))
    _, document = tensor_of(path, "--phase", "2=0.3", "--voxel-size", spacing, json_path=tmp / "t.json")
    assert np.array(document["tensor"]["matrix"]) == pytest.approx(0.3 * np.eye(3), abs=1e-9)
    assert document["tensor"]["eigenvalues"] == pytest.approx([0.3] * 3, rel=1e-9)


def test_clusters_that_do_not_cross_the_cell_carry_nothing(tmp):
    # Pore closed on itself inside solid (a ring in a plane, a lone cell),
    # beside a channel along y: only the channel's column conducts.
    mask = np.zeros((6, 8, 10), np.uint8)
    mask[:, :, 3] = 1          # a wall of pore across z and y at x = 3
    mask[2, 2:5, 6:9] = 1      # a block apart
    mask[2, 3, 7] = 0
    _, document = tensor_of(write_sample(tmp, mask), json_path=tmp / "t.json")
    m = np.array(document["tensor"]["matrix"])
    assert m == pytest.approx(np.diag([0, 0.1, 0.1]), abs=1e-9)  # the wall: a tenth of the cells, along y and z


def test_the_tensor_fails_with_outputs_and_on_too_thin_a_sample(tmp):
    path = write_sample(tmp, percolating_mask((6, 7, 8), 0.7, seed=104).astype(np.uint8))
    fails("vorn", "--tensor", "--field", tmp / "f", path, message="vorn: --tensor stores no field, current or pictures")
    thin = write_sample(tmp, np.ones((3, 1, 5), np.uint8), name="thin")
    fails("vorn", "--tensor", thin, message="vorn: --tensor needs at least 2 cells along every axis")


def helix(shape):
    """A tube of pore that climbs one cell along z for each cell along x
    (x and z of one size): it crosses the cell along x only by going round
    it along z, across the first slab and the last of vorn_mpi.  Beside
    it, a loop through every slab, which carries nothing, and a column
    along z, which crosses the cell along z alone."""
    nz, ny, nx = shape
    mask = np.zeros(shape, np.uint8)
    for x in range(nx):
        mask[x % nz, 1, x] = mask[(x + 1) % nz, 1, x] = 1  # face-joined steps
    mask[:-1, 4, 2] = mask[:-1, 4, 4] = 1
    mask[0, 4, 2:5] = mask[-2, 4, 2:5] = 1
    mask[:, 4, 7] = 1
    return mask


# (Sizes even along every axis let the fine level take bricks, whose
# ghost bricks then join the first slab and the last across the side z.)
MPI_SAMPLES = {
    "random near the threshold": (lambda: percolating_mask((13, 11, 12), 0.38, seed=105), (1,), ()),
    "three phases": (lambda: np.random.default_rng(106).integers(0, 4, (12, 9, 11)).astype(np.uint8), (1, 1e-2, 0.3),
                     ()),
    "helix": (lambda: helix((9, 6, 9)), (1,), ()),
    "helix in bricks": (lambda: helix((10, 6, 10)), (1,), ("--coarsening", "pieces", "--fine", "bricks")),
    "three phases in bricks": (lambda: np.random.default_rng(108).integers(0, 4, (12, 10, 12)).astype(np.uint8),
                               (1, 1e-2, 0.3), ("--coarsening", "pieces", "--fine", "bricks")),
}


@pytest.mark.parametrize("ranks", [1, 2, 3])
@pytest.mark.parametrize("name", MPI_SAMPLES)
def test_vorn_mpi_gives_the_tensor_of_the_direct_solve(tmp, name, ranks):
    # The clusters that cross the cell are merged across slabs with their
    # periods, and the mean currents are summed over the slabs.
    if MPIRUN is None or not program("vorn_mpi").exists():
        pytest.skip("vorn_mpi not built (no MPI)")
    make, conductivities, forms = MPI_SAMPLES[name]
    labels = make()
    k = np.concatenate([[0.0], conductivities, np.zeros(256)])[labels]
    want = cell_tensor(k)
    options = [item for v, c in enumerate(conductivities, 1) for item in ("--phase", f"{v}={c}")]
    options += ["--tol", "1e-9", "--accuracy", "1e-9", *forms]
    path = stack(tmp, labels)
    mpirun(ranks, "--quiet", "--tensor", *options, "--json", tmp / "t.json", path)
    split = json.loads((tmp / "t.json").read_text())["tensor"]
    if forms:  # a ghost brick out of date across the ring would cost iterations
        _, one = tensor_of(path, *options, json_path=tmp / "one.json")
        assert np.abs(np.array(split["iterations"]) - one["tensor"]["iterations"]).max() <= 1
    got = np.array(split["matrix"])
    assert np.abs(got - want).max() <= 1e-7 * np.abs(want).max(), (got, want)
    if name == "helix":  # the tube carries as much along x as along z; the column, along z
        # (18 links in series round the tube, a ninth of the cell's links along z in the column)
        hand = np.array([[1 / 108, 0, 1 / 108], [0, 0, 0], [1 / 108, 0, 1 / 108 + 1 / 54]])
        assert np.abs(want - hand).max() < 1e-12


def test_vorn_mpi_takes_the_iterations_of_vorns_levels_of_blocks(tmp):
    # Big enough that coarse levels stay split among the ranks: their
    # links across the side x wrap on every slab as on the whole level
    # (without: 16 to 17 iterations instead of 11).
    if MPIRUN is None or not program("vorn_mpi").exists():
        pytest.skip("vorn_mpi not built (no MPI)")
    path = stack(tmp, percolating_mask((72, 64, 64), 0.7, seed=107))
    mpirun(2, "--quiet", "--tensor", "--threads", "1", "--json", tmp / "t.json", path)
    split = json.loads((tmp / "t.json").read_text())["tensor"]
    _, one = tensor_of(path, "--threads", "1", "--coarsening", "blocks", json_path=tmp / "one.json")
    assert np.abs(np.array(split["iterations"]) - one["tensor"]["iterations"]).max() <= 1, (split, one["tensor"])
    assert np.array(split["matrix"]) == pytest.approx(np.array(one["tensor"]["matrix"]), rel=1e-5)
