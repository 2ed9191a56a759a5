"""The 3D solvers: the streaming driver with the lexicographic, red-black and
four-thread kernels in both precisions, and the all-in-one solver."""
import os
import subprocess
import struct

import numpy as np
import pytest

from conftest import SANITIZER_MARKS, fails, program, run
from solvers import direct_currents, linear_field, percolating_mask, random_mask, result_fields
from stacks import read_stack, write_stack
from tiffs import read_tiff, write_tiff

KERNELS = [f"vorn_3d_{k}_{p}" for k in (0, 1, 4) for p in ("sp", "dp")]
SOLVERS = KERNELS + ["vorn_3d_classic"]


def solve(tool, tmp, mask, field, bps, sweeps):
    write_stack(tmp / "mask", mask, 1)
    write_stack(tmp / "old", field, bps)
    (tmp / "new").mkdir(exist_ok=True)
    result = run(tool, tmp / "mask", tmp / "old", sweeps, tmp / "new")
    new = read_stack(tmp / "new")
    assert read_tiff(next((tmp / "new").iterdir()))[1] == bps
    return new, result_fields(result.stdout), result


@pytest.mark.parametrize("precision", ["sp", "dp"])
@pytest.mark.parametrize("shape,sweeps", [((1, 1, 1), 2), ((1, 9, 13), 4), ((5, 7, 1), 4), ((6, 7, 9), 6), ((16, 16, 16), 10)])
def test_four_threads_agree_with_red_black_bit_for_bit(tmp, precision, shape, sweeps):
    rng = np.random.default_rng(sum(shape))
    mask = random_mask(shape, 0.7, rng)
    field = rng.integers(0, 65536, shape)
    outputs = []
    for kernel in ("1", "4"):
        _, _, result = solve(f"vorn_3d_{kernel}_{precision}", tmp, mask, field, 16, sweeps)
        slices = [p.read_bytes() for p in sorted((tmp / "new").iterdir())]
        outputs.append((slices, result.stdout))
    assert outputs[0] == outputs[1]


@pytest.mark.parametrize("tool", SOLVERS)
def test_converged_currents_match_a_direct_solution(tmp, tool):
    mask = percolating_mask((6, 7, 10), 0.55, seed=3)
    expected = direct_currents(mask)
    _, line, _ = solve(tool, tmp, mask, linear_field(mask.shape, 16), 16, 1500)
    assert float(line[0]) == pytest.approx(expected[0], abs=1e-4)
    assert float(line[1]) == pytest.approx(expected[1], abs=1e-4)


@pytest.mark.parametrize("tool", SOLVERS)
def test_linear_field_is_a_fixed_point_of_a_fully_conducting_stack(tmp, tool):
    # 65535 / (14 + 1) is whole: the samples hold the linear potential itself.
    field = linear_field((3, 4, 14), 16)
    new, line, _ = solve(tool, tmp, np.ones(field.shape), field, 16, 30)
    assert (new == field).all()
    assert line[2:] == ["0"]
    assert float(line[0]) == pytest.approx(1, abs=1e-4) and float(line[1]) == pytest.approx(1, abs=1e-4)


def test_one_slice_stack_has_the_physics_of_the_2d_solver(tmp):
    mask = percolating_mask((1, 12, 15), 0.65, seed=5)
    field = linear_field(mask.shape, 16)
    _, line3, _ = solve("vorn_3d_0_dp", tmp, mask, field, 16, 1500)
    write_tiff(tmp / "m.tif", mask[0], 1)
    write_tiff(tmp / "f.tif", field[0], 16)
    line2 = result_fields(run("vorn_2d_0_dp", tmp / "m.tif", tmp / "f.tif", 1500, tmp / "o.tif").stdout)
    for a, b in zip(line3[:2], line2[:2]):
        assert float(a) == pytest.approx(float(b), abs=1e-9)


def test_worked_strip_matches_the_2d_kernels(tmp):
    # A 3 x 1 x 1 stack: counts 3 as in 2D, so one lexicographic sweep from
    # zeros gives (0, 0, 0.625) and red-black (0, 0.390625, 0.625).
    for tool, samples in [("vorn_3d_0_dp", [0, 0, 159]), ("vorn_3d_1_sp", [0, 100, 159]), ("vorn_3d_4_dp", [0, 100, 159])]:
        new, line, _ = solve(tool, tmp, np.ones((1, 1, 3)), np.zeros((1, 1, 3)), 8, 1)
        assert new.ravel().tolist() == samples
        assert line[:2] == ["0.000000e+00", "1.500000e+00"]


class TestStreaming:
    def test_output_slices_keep_the_old_names_and_may_replace_them(self, tmp):
        mask = np.ones((3, 4, 5))
        names = write_stack(tmp / "mask", mask, 1, names=["b.tif", "a.tif", "c.tif"])
        write_stack(tmp / "old", np.zeros(mask.shape), 8, names=["x1.tif", "x2.tif", "x3.tif"])
        (tmp / "new").mkdir()
        run("vorn_3d_1_dp", tmp / "mask", tmp / "old", 5, tmp / "new")
        assert sorted(os.listdir(tmp / "new")) == ["x1.tif", "x2.tif", "x3.tif"]
        expected = read_stack(tmp / "new")
        run("vorn_3d_1_dp", tmp / "mask", tmp / "old", 5, tmp / "old")
        assert sorted(os.listdir(tmp / "old")) == ["x1.tif", "x2.tif", "x3.tif"]
        assert (read_stack(tmp / "old") == expected).all()

    def test_a_smaller_slice_stops_the_run_when_it_is_read(self, tmp):
        (tmp / "mask").mkdir()
        (tmp / "old").mkdir()
        (tmp / "new").mkdir()
        for z, width in enumerate([6, 6, 5]):
            write_tiff(tmp / "mask" / f"{z}.tif", np.ones((4, width)), 1)
            write_tiff(tmp / "old" / f"{z}.tif", np.zeros((4, 6)), 8)
        for tool in SOLVERS:
            fails(tool, tmp / "mask", tmp / "old", 1, tmp / "new", message="pixel number not match.")
        assert not os.listdir(tmp / "new")

    def test_a_failed_store_leaves_every_slice_whole(self, tmp):
        # Slices 0 and 1 are solid (their output is a tiny file); slice 2
        # conducts with a noisy field, so its output outgrows a file size
        # limit of 512 bytes and cannot be written.  The run writes into the
        # old directory: slices 0 and 1 are new, 2 and 3 old, all whole.
        rng = np.random.default_rng(2)
        mask = np.zeros((4, 32, 32))
        mask[2] = 1
        field = rng.integers(0, 65536, mask.shape)
        field[[0, 1, 3]] = 0
        field[3, 0, 0] = 1
        write_stack(tmp / "mask", mask, 1)
        names = write_stack(tmp / "old", field, 16)
        before = {name: (tmp / "old" / name).read_bytes() for name in names}
        limited = f"trap '' XFSZ; ulimit -f 1; exec {program('vorn_3d_0_dp')} {tmp}/mask {tmp}/old 1 {tmp}/old"
        result = subprocess.run(["sh", "-c", limited], capture_output=True)
        assert not any(mark in result.stderr.decode() for mark in SANITIZER_MARKS)
        assert result.returncode == 1
        assert result.stderr.decode() == f"{tmp}/old/s02.tif : file not stored.\n"
        assert sorted(os.listdir(tmp / "old")) == names
        after = read_stack(tmp / "old")
        assert not after[:2].any()
        for name in names[2:]:
            assert (tmp / "old" / name).read_bytes() == before[name]


def test_a_grid_too_large_for_memory_is_refused(tmp):
    # A slice header claiming 65535 x 65535 pixels: the stack is listed from
    # headers alone, and the grid of 65537^2 x 3 cells cannot be allocated.
    header = b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", 3)
    for tag, value in [(256, 65535), (257, 65535), (258, 8)]:
        header += struct.pack("<HHIHH", tag, 3, 1, value, 0)
    header += struct.pack("<I", 0)
    for d in ("mask", "old", "new"):
        (tmp / d).mkdir()
    (tmp / "mask" / "0.tif").write_bytes(header)
    (tmp / "old" / "0.tif").write_bytes(header)
    for tool in KERNELS:
        fails(tool, tmp / "mask", tmp / "old", 1, tmp / "new", message="memory allocation error.")


class TestDeadEnds:
    """The all-in-one solver removes branches that carry no current."""

    def run(self, tmp, mask, field, bps, sweeps):
        return solve("vorn_3d_classic", tmp, mask, field, bps, sweeps)

    def test_branches_take_the_electrode_or_root_potential(self, tmp):
        mask = np.zeros((3, 3, 8), np.uint16)
        mask[0, 0, :] = 1        # a path across
        mask[2, 2, 0:3] = 1      # touches only electrode 0
        mask[2, 0, 5:8] = 1      # touches only electrode 1
        mask[1, 0, 3] = 1        # hangs below the path
        new, _, result = self.run(tmp, mask, linear_field(mask.shape, 16), 16, 2000)
        assert new[2, 2, 0:3].tolist() == [0, 0, 0]
        assert new[2, 0, 5:8].tolist() == [65535] * 3
        assert new[1, 0, 3] == new[0, 0, 3]
        assert result.stderr == b""

    def test_isolated_pair_warns_once(self, tmp):
        mask = np.zeros((2, 3, 6), np.uint16)
        mask[1, 1, 2:4] = 1
        new, line, result = self.run(tmp, mask, np.full(mask.shape, 9), 8, 3)
        assert result.stderr == b"isolated pixel exists (warning).\n"
        assert not new.any()
        assert line == ["0.000000e+00", "0.000000e+00", "0"]

    def test_one_column_wide_stack_feeds_both_electrodes(self, tmp):
        mask = np.ones((2, 3, 1))
        _, line, _ = self.run(tmp, mask, np.zeros(mask.shape), 8, 100)
        assert float(line[0]) == pytest.approx(1.0, abs=1e-6) and float(line[1]) == pytest.approx(1.0, abs=1e-6)
        _, line, _ = solve("vorn_3d_0_dp", tmp, mask, np.zeros(mask.shape), 8, 100)
        assert float(line[0]) == pytest.approx(1.0, abs=1e-6) and float(line[1]) == 0


@pytest.mark.parametrize("tool", SOLVERS)
def test_refusals(tmp, tool):
    write_stack(tmp / "a", np.ones((2, 3, 4)), 1)
    write_stack(tmp / "b", np.ones((3, 3, 4)), 8)
    (tmp / "c").mkdir()
    usage = "usage : vorn_3d mask oldData iteration newData"
    fails(tool, tmp / "a", tmp / "a", 1, message=usage)
    # the stacks are compared before the count is looked at
    fails(tool, tmp / "a", tmp / "b", "abc", tmp / "c", message="pixel number not match.")
    for count in ["abc", "-1", "18446744073709551616"]:
        fails(tool, tmp / "a", tmp / "a", count, tmp / "c", message="bad relaxation iteration count.")
    fails(tool, tmp / "a", tmp / "a", 1, tmp / "missing", message=f"{tmp}/missing/s00.tif : file not stored.")
