#!/usr/bin/python3
"""What the networks beyond a binary mask cost vorn, against its binary
solve of the same geometry along x: phases, periodic sides, the tensor.

    bench/physics_speed.py [BIN_DIR] [--sizes 128 256] [--threads 2] [--repeat 3] [--scratch DIR]

Samples (fixed seeds, written with tifffile into a scratch directory):
  coated pack  the pore space (value 1) between overlapping balls of radius
               4 at porosity about 0.14 (as vorn_speed.py's spheres), each
               ball's outer shell a cell thick clay (2), the rest grain (3);
  random       every voxel pore with probability 0.7.
For each size: the binary pack (--pore 1: the pore alone), the three-phase
pack (pore 1, clay 1e-2, grain 1e-3: every cell conducts), each sample
with sealed and periodic sides, and its tensor (--tensor: three solves of
the periodic cell); wall time (median of --repeat runs, from the command
line to the summary), iterations (the tensor's largest) and peak memory
per cell, with the ratios the targets are set in (the time ratio: the
median of those of each round, every solve of a sample run once a round).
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
PHASES = ["--phase", "1=1", "--phase", "2=1e-2", "--phase", "3=1e-3"]


def coated_pack(n, seed, radius=4, porosity=0.14):
    rng = np.random.default_rng(seed)
    count = int(-np.log(porosity) * n**3 / (4 / 3 * np.pi * radius**3))
    centres = np.ones((n, n, n), dtype=bool)
    centres[tuple(rng.integers(0, n, (3, count)))] = False
    distance = scipy.ndimage.distance_transform_edt(centres).astype(np.float32)
    return np.where(distance > radius, 1, np.where(distance > radius - 1, 2, 3)).astype(np.uint8)


def random_mask(n, seed):
    return (np.random.default_rng(seed).random((n, n, n)) < 0.7).astype(np.uint8)


def run(vorn, path, options, threads):
    """(seconds, iterations, bytes per cell) of vorn's summary."""
    out = subprocess.run([str(vorn), "--quiet", "--threads", str(threads), *options, str(path)],
                         capture_output=True, text=True, check=True).stdout
    seconds = float(re.search(r"seconds\s+([\d.]+)", out).group(1))
    iterations = max(map(int, re.search(r"iterations\s+([\d, ]+)", out).group(1).replace(",", " ").split()))
    return seconds, iterations, float(re.search(r"\(([\d.]+) per cell\)", out).group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bin", nargs="?", default=HERE.parent / "build" / "bin", type=Path)
    parser.add_argument("--sizes", nargs="+", type=int, default=[128, 256])
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--scratch", type=Path)
    args = parser.parse_args()
    vorn = args.bin / "vorn"
    scratch = args.scratch or Path(tempfile.mkdtemp(prefix="physics_speed"))
    scratch.mkdir(parents=True, exist_ok=True)
    print(f"| sample | solve | seconds | iterations | B/cell | time ratio | iteration ratio | B/cell more |")
    print("|---|---|---|---|---|---|---|---|")
    for n in args.sizes:
        for kind, make in (("coated pack", coated_pack), ("random", random_mask)):
            path = scratch / f"{kind.replace(' ', '_')}{n}.tif"
            if not path.exists():
                tifffile.imwrite(path, make(n, n), photometric="minisblack")
            binary = ["--pore", "1"]
            solves = [("binary, sealed", binary), ("binary, periodic", binary + ["--sides", "periodic"]),
                      ("binary, tensor", binary + ["--tensor"])]
            if kind == "coated pack":
                solves.insert(1, ("three phases, sealed", PHASES))
            # Rounds of every solve in turn, so that a drift of the
            # machine's speed falls on each alike; the time ratio is the
            # median of each round's.
            rounds = [[run(vorn, path, options, args.threads) for _, options in solves] for _ in range(args.repeat)]
            for k, (name, _) in enumerate(solves):
                t = statistics.median(r[k][0] for r in rounds)
                ratio = statistics.median(r[k][0] / r[0][0] for r in rounds)
                (_, it, b), (_, base_it, base_b) = rounds[-1][k], rounds[-1][0]
                print(f"| {kind} {n}^3 | {name} | {t:.3f} | {it} | {b:.1f} | {ratio:.2f} | "
                      f"{it / base_it:.2f} | {b - base_b:+.1f} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
