"""Samples of phases (--phase VALUES=K): each value conducts with its
phase's conductivity, a link between two cells is their two half cells in
series, a link to an electrode the cell's own.  Against a direct solve of
the same network built here, networks worked by hand, uniform samples, the
bounds every σ lies between, and vorn_mpi on one to three ranks."""
import json

import numpy as np
import pytest
import scipy.ndimage
import tifffile

from conftest import fails, program, run
from solvers import direct_currents, percolating_mask
from test_multigrid import coated_pack
from test_vorn import summary, write_sample
from test_vorn_mpi import MPIRUN, mpirun, stack
from test_vorn_network import turned


def options_of(conductivities):
    """--phase options giving value v the conductivity conductivities[v - 1]."""
    return [item for v, k in enumerate(conductivities, 1) for item in ("--phase", f"{v}={k}")]


def exact(labels, conductivities, spacing=(1, 1, 1), electrodes="outside", axis="x"):
    """σ of the direct solve; values past the list, and 0, insulate."""
    k = np.concatenate([[0.0], conductivities, np.zeros(256)])[labels]
    along, sizes = turned(k, spacing, axis)
    along = np.ascontiguousarray(along)
    return sum(direct_currents(along, sizes, electrodes, conductivity=along)) / 2


def study(path, *options):
    return summary(run("vorn", "--quiet", "--axis", "all", *options, path).stdout)


def three_phases(shape, seed):
    """Values 0 to 4 at random: 0 solid, 4 a phase given conductivity 0 that
    leaves clusters of the others."""
    return np.random.default_rng(seed).integers(0, 5, shape).astype(np.uint8)


SAMPLES = {
    "random 3d": lambda: three_phases((12, 14, 16), seed=81),
    "coated pack": lambda: coated_pack((22, 24, 26), seed=82).astype(np.uint8),
    "random 2d": lambda: np.random.default_rng(83).integers(1, 4, (40, 46)).astype(np.uint8),
}
CONTRASTS = {1: (1, 1, 1, 0), 1e-2: (1, 1e-2, 0.3, 0), 1e-4: (1e-4, 1, 1e-2, 0)}


@pytest.mark.parametrize("contrast", CONTRASTS)
@pytest.mark.parametrize("name", SAMPLES)
def test_conductivity_matches_a_direct_solve_of_the_same_network(tmp, name, contrast):
    labels = SAMPLES[name]()
    path = write_sample(tmp, labels)
    conductivities = CONTRASTS[contrast]
    axes = "xyz" if labels.ndim == 3 else "xy"
    want = {axis: exact(labels, conductivities, axis=axis) for axis in axes}
    for coarsening in ("blocks", "pieces"):
        got = study(path, *options_of(conductivities), "--coarsening", coarsening)
        assert set(got) == set(axes)
        for axis, values in got.items():
            assert float(values["relative conductivity"]) == pytest.approx(want[axis], rel=1e-5), (axis, coarsening)


NETWORKS = [((1, 1, 2.5), "outside"), ((1, 1, 1), "face"), ((2, 1, 0.7), "face")]


@pytest.mark.parametrize("spacing,electrodes", NETWORKS, ids=[f"{s}-{e}" for s, e in NETWORKS])
def test_phases_with_voxels_and_electrodes_of_every_kind(tmp, spacing, electrodes):
    labels = three_phases((10, 12, 14), seed=84)
    path = write_sample(tmp, labels)
    conductivities = CONTRASTS[1e-2]
    result = study(path, *options_of(conductivities), "--voxel-size", ",".join(map(str, spacing)),
                   "--electrodes", electrodes)
    for axis, values in result.items():
        assert float(values["relative conductivity"]) == pytest.approx(
            exact(labels, conductivities, spacing, electrodes, axis), rel=1e-5), axis


@pytest.mark.parametrize("electrodes", ["outside", "face"])
def test_a_chain_of_phases_against_the_resistances_in_series(tmp, electrodes):
    # One row of cells of conductivities k: the links are the half cells in
    # series, so the row's resistance is the sum of 1 / k over the cells,
    # plus half of the first and last cell's with the electrodes a cell
    # outside (their links conduct k, not 2 k); the current is the same in
    # every cell, so its density is σ everywhere.
    k = np.array([1, 0.01, 1, 0.5, 2e-3])
    labels = np.arange(1, 6, dtype=np.uint8)[None, :]
    path = write_sample(tmp, labels)
    resistance = (1 / k).sum() + (0.5 / k[0] + 0.5 / k[-1] if electrodes == "outside" else 0)
    length = len(k) + (1 if electrodes == "outside" else 0)
    result = run("vorn", "--quiet", "--electrodes", electrodes, "--tol", "1e-14", "--accuracy", "1e-12",
                 "--field-format", "float32", "--current", tmp / "c.tif", *options_of(k), path)
    sigma = float(summary(result.stdout)["x"]["relative conductivity"])
    assert sigma == pytest.approx(length / resistance, rel=1e-8)  # as printed
    assert np.allclose(tifffile.imread(tmp / "c.tif"), sigma, rtol=1e-5)


@pytest.mark.parametrize("k", [1, 0.25, 1e-4])
@pytest.mark.parametrize("electrodes", ["outside", "face"])
def test_a_uniform_sample_conducts_as_its_phase(tmp, k, electrodes):
    labels = np.full((5, 6, 7), 3, np.uint8)
    path = write_sample(tmp, labels)
    result = study(path, "--phase", f"3={k}", "--electrodes", electrodes, "--voxel-size", "1,2,0.5")
    for axis, values in result.items():
        assert float(values["relative conductivity"]) == pytest.approx(k, rel=1e-9), axis
        assert float(values["tortuosity factor"]) == pytest.approx(1, rel=1e-9), axis


def test_the_summary_and_json_give_each_phase_and_the_bounds(tmp):
    labels = three_phases((10, 11, 12), seed=85)
    path = write_sample(tmp, labels)
    conductivities = (1, 0.01, 0.3, 0)
    result = run("vorn", "--quiet", "--electrodes", "face", *options_of(conductivities), "--json", tmp / "r.json", path)
    values = summary(result.stdout)["x"]
    fractions = [(labels == v).mean() for v in (1, 2, 3, 4)]
    assert values["phase 2"] == f"values 2, conductivity 0.01, fraction {fractions[1]:.6f}"
    assert values["conducting fraction"] == f"{sum(fractions[:3]):.6f}"
    axis = json.loads((tmp / "r.json").read_text())["axes"][0]
    assert [p["values"] for p in axis["phases"]] == ["1", "2", "3", "4"]
    assert [p["conductivity"] for p in axis["phases"]] == list(conductivities)
    assert [p["fraction"] for p in axis["phases"]] == pytest.approx(fractions, rel=1e-12)
    mean = sum(f * k for f, k in zip(fractions, conductivities))
    assert axis["arithmetic_bound"] == pytest.approx(mean, rel=1e-12)
    assert axis["harmonic_bound"] == 0  # solid cells insulate
    assert axis["tortuosity_factor"] == pytest.approx(mean / axis["relative_conductivity"], rel=1e-12)
    assert axis["porosity"] == pytest.approx(sum(fractions[:3]), rel=1e-12)


@pytest.mark.parametrize("electrodes", ["outside", "face"])
def test_sigma_lies_between_the_bounds(tmp, electrodes):
    # Exactly with the electrodes on the faces; a cell outside, the first
    # and last columns weigh a half cell more, a little outside at most.
    labels = np.random.default_rng(86).integers(1, 4, (16, 18, 20)).astype(np.uint8)
    path = write_sample(tmp, labels)
    result = run("vorn", "--quiet", "--axis", "all", "--electrodes", electrodes, *options_of((1, 0.01, 0.2)),
                 "--json", tmp / "r.json", path)
    slack = 0 if electrodes == "face" else 1 / 20
    for axis in json.loads((tmp / "r.json").read_text())["axes"]:
        assert axis["harmonic_bound"] > 0
        assert axis["harmonic_bound"] * (1 - slack) <= axis["relative_conductivity"] <= axis["arithmetic_bound"] * (1 + slack)


def test_a_mask_of_phases_of_conductivity_0_and_1_is_solved_as_the_mask(tmp):
    # The same network as --pore takes, to the bit: the unit links' solver.
    labels = three_phases((14, 15, 16), seed=87)
    path = write_sample(tmp, labels)
    by_pore = study(path, "--pore", "1,3")
    by_phase = study(path, "--phase", "1=1", "--phase", "2=0", "--phase", "3=1")
    for axis in by_pore:
        for name in ("relative conductivity", "iterations", "current difference"):
            assert by_pore[axis][name] == by_phase[axis][name], (axis, name)


def test_a_value_is_of_the_first_phase_that_lists_it(tmp):
    labels = three_phases((8, 9, 10), seed=88)
    path = write_sample(tmp, labels)
    first = study(path, "--phase", "1-2=0.5", "--phase", "2-3=0.01")
    assert float(first["x"]["relative conductivity"]) == pytest.approx(exact(labels, (0.5, 0.5, 0.01)), rel=1e-5)
    assert first["x"]["phase 2"].startswith("values 2-3, conductivity 0.01, fraction "
                                            f"{(labels == 3).mean():.6f}")
    # a value list holding '=' of its own: the conductivity follows the last
    assert float(study(path, "--phase", ">=2=0.5")["x"]["relative conductivity"]) == pytest.approx(
        exact(labels, (0, 0.5, 0.5, 0.5)), rel=1e-5)


BAD = {
    "no conductivity": (["--phase", "1"], "vorn: --phase 1: give VALUES=K"),
    "negative": (["--phase", "1=-1"], "vorn: bad number for --phase: -1"),
    "infinite": (["--phase", "1=inf"], "vorn: bad number for --phase: inf"),
    "not a number": (["--phase", "1=x"], "vorn: bad number for --phase: x"),
    "bad values": (["--phase", "a=1"], "vorn: bad range list for --phase: a"),
    "ambiguous values": (["--phase", "-3=1"], "vorn: --phase -3 is ambiguous: write 0..3 for the range, =-3 for the value"),
    "too many phases": ([item for v in range(256) for item in ("--phase", f"{v}=1")], "vorn: more than 255 phases"),
}


@pytest.mark.parametrize("name", BAD)
def test_a_bad_phase_fails_in_one_line(tmp, name):
    args, message = BAD[name]
    fails("vorn", *args, write_sample(tmp, three_phases((4, 5, 6), seed=89)), message=message)


@pytest.mark.parametrize("ranks", [1, 2, 3])
def test_vorn_mpi_solves_the_same_phases(tmp, ranks):
    if MPIRUN is None or not program("vorn_mpi").exists():
        pytest.skip("vorn_mpi not built (no MPI)")
    labels = three_phases((24, 11, 13), seed=90)
    path = stack(tmp, labels)
    conductivities = CONTRASTS[1e-4]
    options = ["--quiet", "--axis", "all", "--threads", "1", *options_of(conductivities), "--voxel-size", "1,1,2.5",
               "--field-format", "float32", "--tol", "1e-11", "--accuracy", "1e-9"]
    ours = summary(mpirun(ranks, *options, "--current", tmp / "mpi", path).stdout)
    theirs = summary(run("vorn", *options, "--current", tmp / "one", path).stdout)
    for axis in "xyz":
        assert float(ours[axis]["relative conductivity"]) == pytest.approx(
            exact(labels, conductivities, (1, 1, 2.5), axis=axis), rel=1e-5), axis
        assert ours[axis]["phase 3"] == theirs[axis]["phase 3"]
        density = [np.stack([tifffile.imread(f) for f in sorted((tmp / f"{name}_{axis}").iterdir())])
                   for name in ("mpi", "one")]
        assert np.abs(density[0] - density[1]).max() <= 1e-6 * density[1].max(), axis
