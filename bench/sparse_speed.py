#!/usr/bin/python3
"""The fine level's two forms side by side: vorn with the grid (--fine grid)
and as it chooses (bricks where the sample is sparse), on the samples of
real rocks' porosities and a dense one.

    bench/sparse_speed.py [BIN_DIR] [--big] [--rounds 3] [--threads 2] [--scratch DIR]

Samples (fixed seeds, one multi-page TIFF each, kept in --scratch):
  random     every voxel pore with probability 0.7, 256^3 (and 512^3 with --big);
  spheres    the pore space between overlapping solid balls of radius 4,
             porosity 0.16, 256^3 (and 512^3);
  threshold  the same at porosity 0.095, near the percolation threshold
             (7 % of the voxels conduct), 256^3.
Each round runs every sample in both forms once, alternating; the table
gives the medians of the wall times (reading and labelling included), the
iterations, the peak memory per voxel and the relative difference of the
two forms' σ.
"""
import argparse
import re
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import scipy.ndimage
import tifffile

HERE = Path(__file__).resolve().parent


def pack(n, porosity, seed, radius=4):
    """Pore space outside overlapping balls, the density of their centres
    corrected until the porosity is the one asked for."""
    wanted = porosity
    for _ in range(4):
        rng = np.random.default_rng(seed)
        count = int(-np.log(porosity) * n**3 / (4 / 3 * np.pi * radius**3))
        centres = np.ones((n, n, n), bool)
        centres[tuple(rng.integers(0, n, (3, count)))] = False
        mask = (scipy.ndimage.distance_transform_edt(centres) > radius).astype(np.uint8)
        porosity *= wanted / mask.mean()
    return mask


def samples(scratch, big):
    made = []
    table = [("random", 256, lambda n: (np.random.default_rng(n).random((n, n, n)) < 0.7).astype(np.uint8)),
             ("spheres", 256, lambda n: pack(n, 0.16, n)), ("threshold", 256, lambda n: pack(n, 0.095, n))]
    if big:
        table += [("random", 512, table[0][2]), ("spheres", 512, table[1][2])]
    for kind, n, make in table:
        path = scratch / f"{kind}{n}.tif"
        if not path.exists():
            tifffile.imwrite(path, make(n))
        made.append((f"{kind} {n}^3", path))
    return made


def run_vorn(vorn, sample, threads, fine):
    result = subprocess.run([str(vorn), "--threads", str(threads), "--fine", fine, str(sample)], capture_output=True,
                            text=True)
    if result.returncode != 0:
        sys.exit(f"vorn failed on {sample}: {result.stderr.strip()}")
    out = result.stdout
    field = lambda name: re.search(rf"^  {name}\s+(.+)$", out, re.M).group(1)
    return {"seconds": float(field("seconds").split()[0]), "sigma": float(field("relative conductivity")),
            "iterations": int(field("iterations").split()[0]),
            "per voxel": float(re.search(r"\(([\d.]+) per cell\)", out).group(1))}


def parse_options():
    """The options of this benchmark and of mpi_sparse.py: the programs'
    directory resolved, the scratch directory made."""
    parser = argparse.ArgumentParser()
    parser.add_argument("bin", nargs="?", default=HERE.parent / "build" / "bin")
    parser.add_argument("--big", action="store_true", help="add the 512^3 samples")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--scratch")
    options = parser.parse_args()
    options.bin = Path(options.bin).resolve()
    options.scratch = Path(options.scratch or tempfile.mkdtemp(prefix="sparse_speed_"))
    options.scratch.mkdir(parents=True, exist_ok=True)
    return options


def main():
    options = parse_options()
    vorn, scratch = options.bin / "vorn", options.scratch
    print(f"{'sample':16} {'grid s':>8} {'auto s':>8} {'ratio':>6} {'its':>7} {'grid B':>7} {'auto B':>7} {'dσ':>8}")
    for name, path in samples(scratch, options.big):
        runs = {"grid": [], "auto": []}
        for _ in range(options.rounds):
            for fine in runs:
                runs[fine].append(run_vorn(vorn, path, options.threads, fine))
        median = {fine: statistics.median(r["seconds"] for r in rs) for fine, rs in runs.items()}
        grid, auto = runs["grid"][0], runs["auto"][0]
        print(f"{name:16} {median['grid']:8.3f} {median['auto']:8.3f} {median['grid'] / median['auto']:6.2f} "
              f"{grid['iterations']:>3}/{auto['iterations']:<3} {grid['per voxel']:7.1f} {auto['per voxel']:7.1f} "
              f"{abs(auto['sigma'] - grid['sigma']) / grid['sigma']:8.1e}", flush=True)


if __name__ == "__main__":
    main()
