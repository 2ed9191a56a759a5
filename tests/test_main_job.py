"""The main job end to end: examples/conductivity.sh on the bundled 2D sample."""
import os
import re
import subprocess
from pathlib import Path

import pytest

import numpy as np

from conftest import BIN
from solvers import direct_currents
from tiffs import read_tiff, write_tiff

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def summary(out, name):
    return float(re.search(rf"^  {name} +(\S+)", out, re.M).group(1))


def main_job(sample, results, **settings):
    return subprocess.run([EXAMPLES / "conductivity.sh", sample, results],
                          env={**os.environ, "VORN_BIN": str(BIN), **settings}, capture_output=True, text=True,
                          timeout=1200)


def test_bundled_2d_sample_converges_to_the_direct_solution(tmp):
    result = main_job(EXAMPLES / "sample2d.tif", tmp / "results")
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


def channel_with_room():
    """A one-row channel through a square room, 200 rows high: F is about 115."""
    mask = np.zeros((200, 41), np.uint16)
    mask[100, :] = 1
    mask[80:121, 10:31] = 1
    return mask


def fully_conducting():
    return np.ones((8, 9), np.uint16)


def cut_in_two():
    """Pore everywhere but one solid column: no current can pass."""
    mask = np.ones((20, 30), np.uint16)
    mask[:, 15] = 0
    return mask


# The stopping rule: the first batch has no previous one to agree with (the
# linear start is already exact in a fully conducting sample, yet one batch
# must follow); the tolerance is relative, so a sample of F ~ 100 is held to
# its digits; a sample that does not conduct ends with currents of rounding
# noise and an infinite formation factor.
@pytest.mark.parametrize("make, settings, expect", [
    (fully_conducting, {"BATCH": "10"}, {"sweeps": 20, "relative conductivity": 1.0}),
    (channel_with_room, {"BATCH": "100", "TOLERANCE": "1e-3"}, {"relative conductivity": "direct"}),
    (cut_in_two, {"BATCH": "100"}, {"relative conductivity": 0.0, "formation factor": "infinite"}),
])
def test_stopping_rule(tmp, make, settings, expect):
    mask = make()
    write_tiff(tmp / "mask.tif", mask, 1)
    result = main_job(tmp / "mask.tif", tmp / "results", **settings)
    assert result.returncode == 0, result.stdout + result.stderr
    for name, value in expect.items():
        printed = re.search(rf"^  {name} +(\S+)", result.stdout, re.M).group(1)
        if value == "direct":
            tolerance = float(settings["TOLERANCE"])
            assert float(printed) == pytest.approx(sum(direct_currents(mask)) / 2, rel=2 * tolerance)
        elif isinstance(value, str):
            assert printed == value
        else:
            assert float(printed) == pytest.approx(value, abs=1e-5)
