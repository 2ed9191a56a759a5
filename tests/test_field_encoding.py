"""The field encoding where a relaxed potential leaves [0, 1]."""
import numpy as np

from conftest import run
from tiffs import read_tiff, write_tiff


def test_potential_above_one_stores_full_scale(tmp):
    # One lexicographic sweep of a fully conducting 2 x 2 mask from the field
    # [[0, 0], [1, 1]], each cell with three conducting neighbours:
    # (0, 0): 1.25 (0 + 0 + 1)/3 = 0.41667 -> 106;
    # (0, 1): 1.25 (0.41667 + 1 + 1)/3 = 1.00694, above 1 -> full scale.
    write_tiff(tmp / "mask.tif", np.ones((2, 2)), 1)
    write_tiff(tmp / "old.tif", [[0, 0], [255, 255]], 8)
    run("vorn_2d_0_dp", tmp / "mask.tif", tmp / "old.tif", 1, tmp / "new.tif")
    assert read_tiff(tmp / "new.tif")[0].tolist() == [[106, 255], [87, 186]]
