"""The main job end to end: examples/conductivity.sh, vorn's conductivity
and the seed's tools' maps, on every sample form vorn reads."""
import os
import re
import subprocess
from pathlib import Path

import numpy as np
import pytest
import tifffile

from conftest import BIN
from solvers import direct_currents, percolating_mask
from stacks import write_stack
from tiffs import read_tiff

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def summary(out, name):
    return re.search(rf"^  {name} +(\S+)", out, re.M).group(1)


def main_job(sample, results):
    return subprocess.run([EXAMPLES / "conductivity.sh", sample, results], env={**os.environ, "VORN_BIN": str(BIN)},
                          capture_output=True, text=True, timeout=1200)


def test_bundled_2d_sample_gives_the_direct_solution_and_its_maps(tmp):
    result = main_job(EXAMPLES / "sample2d.tif", tmp / "results")
    assert result.returncode == 0, result.stderr
    mask, _ = read_tiff(EXAMPLES / "sample2d.tif")
    expected = sum(direct_currents(mask)) / 2
    assert float(summary(result.stdout, "relative conductivity")) == pytest.approx(expected, rel=1e-5)
    assert float(summary(result.stdout, "porosity")) == pytest.approx((mask != 0).mean(), abs=1e-6)
    assert re.search(r"^field amplitude: largest \S+$", result.stdout, re.M)
    assert re.search(r"^pore clusters in \S+: \d+, the largest of \d+ pixels", result.stdout, re.M)
    for name in ("field.tif", "amplitude.tif", "labels.tif", "clusters.txt", "summary.json"):
        assert (tmp / "results" / name).exists(), name


MASK = percolating_mask((6, 10, 12), 0.6, seed=41).astype(np.uint8)


def test_a_multi_page_sample_is_solved_whole(tmp):
    # The seed's tools read its first image alone: the conductivity is
    # vorn's, the maps are left out with a line that says so.
    tifffile.imwrite(tmp / "stack.tif", MASK)
    result = main_job(tmp / "stack.tif", tmp / "results")
    assert result.returncode == 0, result.stderr
    assert float(summary(result.stdout, "relative conductivity")) == pytest.approx(sum(direct_currents(MASK)) / 2,
                                                                                   rel=1e-5)
    assert "amplitude and clusters: left out, the seed's tools read no multi-page file" in result.stdout
    assert not (tmp / "results" / "amplitude").exists()


@pytest.mark.parametrize("sample,write,why", [
    ("m.tif", lambda path: tifffile.imwrite(path, MASK[0].astype(np.float32)), "read no image of 32-bit float"),
    ("m", lambda path: write_stack(path, MASK, 8, names=[f"s{z}.tif" for z in (1, 2, 3, 10, 11, 12)]),
     "the slices' names sort otherwise by bytes than by number"),
])
def test_samples_the_seed_tools_cannot_pair_leave_the_maps_out(tmp, sample, write, why):
    write(tmp / sample)
    result = main_job(tmp / sample, tmp / "results")
    assert result.returncode == 0, result.stderr
    assert why in result.stdout
    assert "field amplitude" not in result.stdout


def test_a_sample_directory_gives_the_maps_slice_by_slice(tmp):
    write_stack(tmp / "m", MASK, 8)
    result = main_job(tmp / "m", tmp / "results")
    assert result.returncode == 0, result.stderr
    assert len(os.listdir(tmp / "results" / "field")) == len(os.listdir(tmp / "results" / "amplitude")) == 6


def test_a_sample_that_does_not_conduct_has_an_infinite_formation_factor(tmp):
    mask = np.ones((20, 30), np.uint8)
    mask[:, 15] = 0
    tifffile.imwrite(tmp / "cut.tif", mask)
    result = main_job(tmp / "cut.tif", tmp / "results")
    assert result.returncode == 0, result.stderr
    assert summary(result.stdout, "relative conductivity") == "0.00000000e+00"
    assert summary(result.stdout, "formation factor") == "inf"


def test_a_missing_sample_is_refused(tmp):
    result = subprocess.run([EXAMPLES / "conductivity.sh", tmp / "nothing"], env={**os.environ, "VORN_BIN": str(BIN)},
                            capture_output=True, text=True, cwd=tmp)
    assert result.returncode == 1
    assert result.stderr == f"conductivity: {tmp}/nothing: no such mask or slice directory\n"
