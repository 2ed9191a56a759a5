"""The 2D solvers: the lexicographic, red-black and two-thread kernels in
both precisions, and the all-in-one solver with dead-end pruning."""
import numpy as np
import pytest

from conftest import fails, run
from solvers import direct_currents, linear_field, percolating_mask, random_mask, result_fields
from tiffs import read_tiff, write_tiff

KERNELS = [f"vorn_2d_{k}_{p}" for k in (0, 1, 2) for p in ("sp", "dp")]
SOLVERS = KERNELS + ["vorn_2d_classic"]


def solve(tool, tmp, mask, field, bps, sweeps, mask_bps=1):
    write_tiff(tmp / "mask.tif", mask, mask_bps)
    write_tiff(tmp / "old.tif", field, bps)
    result = run(tool, tmp / "mask.tif", tmp / "old.tif", sweeps, tmp / "new.tif")
    new, new_bps = read_tiff(tmp / "new.tif")
    assert new_bps == bps
    return new, result_fields(result.stdout), result


# A fully conducting strip three pixels wide and one high, from zeros (C =
# 255): every count is 3, so the factor on the neighbour sum is 0.625.
# Lexicographic: (0, 0, 0.625); red-black: x = 0 and 2 first, then x = 1 from
# them: (0, 0.390625, 0.625).
@pytest.mark.parametrize("tool,samples,fields", [
    ("vorn_2d_0_sp", [0, 0, 159], ["0.000000e+00", "1.500000e+00", "1", "1.590000e+02", "0.000000e+00"]),
    ("vorn_2d_0_dp", [0, 0, 159], ["0.000000e+00", "1.500000e+00", "1", "1.590000e+02", "0.000000e+00"]),
    ("vorn_2d_1_sp", [0, 100, 159], ["0.000000e+00", "1.500000e+00", "2", "1.295000e+02", "2.950000e+01"]),
    ("vorn_2d_1_dp", [0, 100, 159], ["0.000000e+00", "1.500000e+00", "2", "1.295000e+02", "2.950000e+01"]),
    ("vorn_2d_2_sp", [0, 100, 159], ["0.000000e+00", "1.500000e+00", "2", "1.295000e+02", "2.950000e+01"]),
    ("vorn_2d_2_dp", [0, 100, 159], ["0.000000e+00", "1.500000e+00", "2", "1.295000e+02", "2.950000e+01"]),
    # factor 1.5 on the mean of two neighbours: x = 2 gets 0.75 from electrode 1
    ("vorn_2d_classic", [0, 0, 191], ["0.000000e+00", "1.000000e+00", "1", "1.910000e+02", "0.000000e+00"]),
])
def test_three_pixel_strip_after_one_sweep(tmp, tool, samples, fields):
    new, line, _ = solve(tool, tmp, np.ones((1, 3)), np.zeros((1, 3)), 8, 1)
    assert new.tolist() == [samples]
    assert line == fields


@pytest.mark.parametrize("precision", ["sp", "dp"])
@pytest.mark.parametrize("shape,sweeps", [((1, 1), 3), ((1, 23), 5), ((23, 1), 5), ((2, 2), 1), ((37, 29), 7), ((64, 64), 20)])
def test_threads_agree_with_red_black_bit_for_bit(tmp, precision, shape, sweeps):
    rng = np.random.default_rng(shape[0] * 100 + shape[1])
    mask = random_mask(shape, 0.7, rng)
    field = rng.integers(0, 65536, shape)
    outputs = []
    for kernel in ("1", "2"):
        new, line, result = solve(f"vorn_2d_{kernel}_{precision}", tmp, mask, field, 16, sweeps)
        outputs.append(((tmp / "new.tif").read_bytes(), result.stdout))
    assert outputs[0] == outputs[1]


@pytest.mark.parametrize("tool", SOLVERS)
def test_converged_currents_match_a_direct_solution(tmp, tool):
    mask = percolating_mask((20, 28), 0.65, seed=7)
    expected = direct_currents(mask)
    _, line, _ = solve(tool, tmp, mask, linear_field(mask.shape, 16), 16, 3000)
    assert float(line[0]) == pytest.approx(expected[0], abs=1e-4)
    assert float(line[1]) == pytest.approx(expected[1], abs=1e-4)


@pytest.mark.parametrize("tool", SOLVERS)
def test_linear_field_is_a_fixed_point_of_a_fully_conducting_image(tmp, tool):
    # 65535 / (14 + 1) is whole, so the samples hold the linear potential
    # itself rather than a rounding of it.
    field = linear_field((5, 14), 16)
    new, line, _ = solve(tool, tmp, np.ones((5, 14)), field, 16, 50)
    assert (new == field).all()
    assert line[2:] == ["0"]
    assert float(line[0]) == pytest.approx(1, abs=1e-4)
    assert float(line[1]) == pytest.approx(1, abs=1e-4)


@pytest.mark.parametrize("tool", SOLVERS)
def test_zero_sweeps_requantise_the_given_field(tmp, tool):
    # Conducting cells keep their samples (and the currents are those of the
    # given field); solid and isolated cells are written as 0 without counting.
    mask = np.array([[1, 1, 0, 1, 0],
                     [1, 0, 0, 0, 1],
                     [1, 1, 1, 1, 1]])
    field = np.full(mask.shape, 100)
    new, line, _ = solve(tool, tmp, mask, field, 8, 0)
    assert (new == np.where(mask.astype(bool) & ~isolated(mask), 100, 0)).all()
    assert line[2:] == ["0"]
    assert float(line[0]) == pytest.approx(3 * (100 / 255) / (3 / 6), rel=1e-6)


def isolated(mask):
    padded = np.pad(mask, 1)
    neighbours = padded[:-2, 1:-1] + padded[2:, 1:-1] + padded[1:-1, :-2] + padded[1:-1, 2:]
    neighbours[:, 0] += 1
    neighbours[:, -1] += 1
    return neighbours == 0


def test_isolated_pixel_keeps_nothing_but_zero(tmp):
    # Its old sample is nonzero, yet it is written as 0 and counts for nothing.
    mask = np.array([[0, 0, 0], [0, 1, 0], [0, 0, 0]])
    for tool in SOLVERS:
        new, line, _ = solve(tool, tmp, mask, np.full((3, 3), 77), 8, 3)
        assert new.tolist() == [[0] * 3] * 3
        assert line == ["0.000000e+00", "0.000000e+00", "0"]


def test_one_pixel_wide_image(tmp):
    # The driver adds a one-column image to the first current only; the
    # all-in-one solver to both, and prunes nothing since each pixel touches
    # both electrodes.
    mask = np.ones((4, 1))
    _, line, _ = solve("vorn_2d_0_dp", tmp, mask, np.zeros((4, 1)), 8, 200)
    assert float(line[0]) == pytest.approx(1.0, abs=1e-6) and float(line[1]) == 0
    _, line, _ = solve("vorn_2d_classic", tmp, mask, np.zeros((4, 1)), 8, 200)
    assert float(line[0]) == pytest.approx(1.0, abs=1e-6) and float(line[1]) == pytest.approx(1.0, abs=1e-6)


def test_out_of_range_potentials_are_clamped_but_counted_unclamped(tmp):
    # Over-relaxation from a field of full scale next to electrode 0 dips
    # below 0; the sample is clamped, the current is not.
    mask = np.ones((1, 2))
    new, line, _ = solve("vorn_2d_0_dp", tmp, mask, np.array([[0, 255]]), 8, 1)
    # x = 0: -0.25*0 + 0.625*(0 + 1) = 0.625; x = 1: -0.25 + 0.625*(0.625 + 1) = 0.765625
    assert new.tolist() == [[159, 195]]
    mask = np.ones((1, 3))
    new, line, _ = solve("vorn_2d_0_dp", tmp, mask, np.array([[255, 0, 255]]), 8, 1)
    # x = 0: -0.25 + 0.625*(0 + 0) = -0.25 -> sample 0, current -0.25
    assert new[0, 0] == 0
    assert float(line[0]) == pytest.approx(-0.25 / (1 / 4))


class TestDeadEnds:
    """Branches that carry no current: pruned before the sweeps, restored after."""

    # Row 0 conducts across; row 2 holds a branch that touches nothing but
    # one electrode.
    def test_branch_from_the_left_electrode_is_written_zero(self, tmp):
        mask = np.zeros((3, 8), np.uint16)
        mask[0, :] = 1
        mask[2, 0:4] = 1
        new, _, result = solve("vorn_2d_classic", tmp, mask, np.full(mask.shape, 128), 8, 100)
        assert new[2, 0:4].tolist() == [0, 0, 0, 0]
        assert result.stderr == b""

    def test_branch_into_the_right_electrode_is_written_full_scale(self, tmp):
        mask = np.zeros((3, 8), np.uint16)
        mask[0, :] = 1
        mask[2, 4:8] = 1
        new, _, _ = solve("vorn_2d_classic", tmp, mask, np.full(mask.shape, 128), 8, 100)
        assert new[2, 4:8].tolist() == [255] * 4

    def test_branch_off_the_network_takes_its_root_potential(self, tmp):
        mask = np.zeros((4, 9), np.uint16)
        mask[1, :] = 1
        mask[2:4, 4] = 1          # two pixels hanging below column 4
        new, _, _ = solve("vorn_2d_classic", tmp, mask, linear_field(mask.shape, 16), 16, 2000)
        assert new[2, 4] == new[3, 4] == new[1, 4]

    def test_isolated_pair_warns_once_and_is_written_zero(self, tmp):
        mask = np.zeros((3, 6), np.uint16)
        mask[1, 2:4] = 1
        new, line, result = solve("vorn_2d_classic", tmp, mask, np.full(mask.shape, 9), 8, 5)
        assert result.stderr == b"isolated pixel exists (warning).\n"
        assert not new.any()
        assert line == ["0.000000e+00", "0.000000e+00", "0"]


@pytest.mark.parametrize("tool", SOLVERS)
def test_refusals(tmp, tool):
    write_tiff(tmp / "a.tif", np.ones((3, 4)), 1)
    write_tiff(tmp / "b.tif", np.ones((3, 5)), 8)
    usage = "usage : vorn_2d mask oldData iteration newData"
    fails(tool, tmp / "a.tif", tmp / "a.tif", 1, message=usage)
    fails(tool, tmp / "a.tif", tmp / "a.tif", 1, tmp / "c.tif", "x", message=usage)
    # sizes are compared before the count is looked at
    fails(tool, tmp / "a.tif", tmp / "b.tif", "abc", tmp / "c.tif", message="pixel number not match.")
    for count in ["abc", "", "-1", " -5", "4294967296"]:
        fails(tool, tmp / "a.tif", tmp / "a.tif", count, tmp / "c.tif", message="bad relaxation iteration count.")
    fails(tool, tmp / "missing.tif", tmp / "a.tif", 1, tmp / "c.tif", message=f"{tmp}/missing.tif : file not found.")
    assert not (tmp / "c.tif").exists()


def test_count_with_trailing_letters_runs_its_digits(tmp):
    mask, field = np.ones((1, 3)), np.zeros((1, 3))
    _, line_digits, _ = solve("vorn_2d_0_dp", tmp, mask, field, 8, "10")
    _, line_letters, _ = solve("vorn_2d_0_dp", tmp, mask, field, 8, "10x")
    assert line_digits == line_letters
