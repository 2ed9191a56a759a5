"""The main job end to end: examples/conductivity.sh on the bundled 2D sample."""
import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import BIN
from solvers import direct_currents
from tiffs import read_tiff

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def summary(out, name):
    return float(re.search(rf"^  {name} +(\S+)", out, re.M).group(1))


def test_bundled_2d_sample_converges_to_the_direct_solution(tmp):
    result = subprocess.run([EXAMPLES / "conductivity.sh", EXAMPLES / "sample2d.tif", tmp / "results"],
                            env={**os.environ, "VORN_BIN": str(BIN)}, capture_output=True, text=True, timeout=1200)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "not converged" not in out
    mask, _ = read_tiff(EXAMPLES / "sample2d.tif")
    expected = sum(direct_currents(mask)) / 2
    assert summary(out, "relative conductivity") == pytest.approx(expected, abs=1e-3)
    assert summary(out, "formation factor") == pytest.approx(1 / expected, rel=1e-2)
    assert summary(out, "porosity") == pytest.approx((mask != 0).mean(), abs=1e-4)
    assert re.search(r"^sweeps +\d+  currents \S+ \S+  difference \S+$", out, re.M)
    assert (tmp / "results" / "field.tif").exists() and (tmp / "results" / "amplitude.tif").exists()


def test_a_missing_sample_is_refused(tmp):
    result = subprocess.run([EXAMPLES / "conductivity.sh", tmp / "nothing"], env={**os.environ, "VORN_BIN": str(BIN)},
                            capture_output=True, text=True, cwd=tmp)
    assert result.returncode == 1
    assert result.stderr == f"conductivity: {tmp}/nothing: no such mask or slice directory\n"
