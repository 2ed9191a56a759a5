#!/usr/bin/python3
"""Generates the bundled samples: grain packs whose pore space percolates.

    examples/make_samples.py [BIN_DIR]

sample2d.tif: 128 x 128 pixels, solid disks of radius 6 placed uniformly at
random (overlaps allowed), porosity about 0.5.
stack3d/: 64 slices 00.tif ... 63.tif of 64 x 64 pixels, solid spheres of
radius 5, porosity about 0.3.
Pore is 1, solid 0.  The seed is fixed, so the samples come out the same every
time.  The masks are drawn with numpy and stored through brux_2d / brux_3d
with blocks of 1, which writes them as the suite's own 1-bit LZW TIFF files.
"""
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import tifffile

HERE = Path(__file__).resolve().parent


def grain_pack(shape, radius, porosity, rng):
    """Pore mask of a box filled with overlapping balls; their count gives the
    porosity on average (the uncovered fraction is exp(-density * volume))."""
    ball = np.pi * radius**2 if len(shape) == 2 else 4 / 3 * np.pi * radius**3
    count = rng.poisson(np.prod(shape) * np.log(1 / porosity) / ball)
    centres = rng.random((count, len(shape))) * np.array(shape)
    grid = np.stack(np.meshgrid(*[np.arange(n) + 0.5 for n in shape], indexing="ij"), axis=-1)
    solid = np.zeros(shape, bool)
    for centre in centres:
        solid |= ((grid - centre) ** 2).sum(axis=-1) < radius**2
    return (~solid).astype(np.uint8)


def main():
    bin_dir = Path(sys.argv[1]) if len(sys.argv) > 1 else HERE.parent / "build" / "bin"
    rng = np.random.default_rng(20261215)
    sample2d = grain_pack((128, 128), 6, 0.5, rng)
    stack3d = grain_pack((64, 64, 64), 5, 0.3, rng)
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        tifffile.imwrite(scratch / "sample2d.tif", sample2d)
        subprocess.run([bin_dir / "brux_2d", scratch / "sample2d.tif", "1", "1", HERE / "sample2d.tif"], check=True)
        (scratch / "stack3d").mkdir()
        for z, plane in enumerate(stack3d):
            tifffile.imwrite(scratch / "stack3d" / f"{z:02d}.tif", plane)
        (HERE / "stack3d").mkdir(exist_ok=True)
        subprocess.run([bin_dir / "brux_3d", scratch / "stack3d", "1", "1", "1", HERE / "stack3d"], check=True)
    print(f"sample2d.tif porosity {sample2d.mean():.3f}, stack3d porosity {stack3d.mean():.3f}")


if __name__ == "__main__":
    main()
