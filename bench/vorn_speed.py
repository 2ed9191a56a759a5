#!/usr/bin/python3
"""Speed of the study program vorn: wall time, iterations, peak memory and
accuracy.

    bench/vorn_speed.py [BIN_DIR] [--big] [--sizes 64 128 ...] [--scratch DIR]

Samples (fixed seeds, written uncompressed with tifffile into a scratch
directory; --scratch keeps them between runs):
  random    every voxel pore with probability 0.7;
  spheres   the pore space between overlapping solid balls of radius 4 placed
            at random, porosity about 0.14 (formation factor about 60: at
            porosity 0.2 these packs conduct better, F about 20);
at 64^3, 128^3, 256^3 (and 512^3 with --big), and 2D random masks of 1024^2
and 4096^2.  For each: vorn's wall time from the command line to the
summary (reading the stack included, best of --repeat runs), its
iterations, peak resident memory per cell (VmHWM, read by vorn itself), and
the error of sigma against vorn's own solve in double precision to a
relative residual and an accuracy of 1e-10.
"""
import argparse
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import scipy.ndimage
import tifffile

HERE = Path(__file__).resolve().parent
BALL_RADIUS = 4
SPHERES_POROSITY = 0.14


def random_mask(shape, seed):
    return (np.random.default_rng(seed).random(shape) < 0.7).astype(np.uint8)


def spheres_mask(n, seed):
    """Pore space outside overlapping balls whose centres fall at random:
    with ball volume V, a density of centres -ln(porosity) / V leaves the
    wanted porosity on average."""
    rng = np.random.default_rng(seed)
    volume = 4 / 3 * np.pi * BALL_RADIUS**3
    count = int(-np.log(SPHERES_POROSITY) * n**3 / volume)
    centres = np.ones((n, n, n), dtype=bool)
    centres[tuple(rng.integers(0, n, (3, count)))] = False
    distance = scipy.ndimage.distance_transform_edt(centres).astype(np.float32)
    return (distance > BALL_RADIUS).astype(np.uint8)


def write_sample(path, mask):
    if mask.ndim == 2:
        tifffile.imwrite(path, mask)
        return
    path.mkdir()
    for z, plane in enumerate(mask):
        tifffile.imwrite(path / f"{z:03d}.tif", plane)


def samples(scratch, sizes, sizes2d):
    """(name, path, cells) of every sample, made when not in scratch yet."""
    made = []
    for n in sizes:
        for kind, make in (("random", lambda: random_mask((n, n, n), n)), ("spheres", lambda: spheres_mask(n, n))):
            path = scratch / f"{kind}{n}"
            if not path.exists():
                write_sample(path, make())
            made.append((f"{kind} {n}^3", path, n**3))
    for n in sizes2d:
        path = scratch / f"random{n}.tif"
        if not path.exists():
            write_sample(path, random_mask((n, n), n))
        made.append((f"random {n}^2", path, n**2))
    return made


def run_vorn(vorn, sample, *options):
    start = time.perf_counter()
    result = subprocess.run([str(vorn), "--quiet", *options, str(sample)], capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"vorn failed on {sample}: {result.stderr.strip()}")
    out = result.stdout
    number = lambda name: float(re.search(rf"^  {name}\s+(\S+)", out, re.M).group(1))
    return {
        "seconds": elapsed,
        "sigma": number("relative conductivity"),
        "F": number("formation factor"),
        "iterations": int(number("iterations")),
        "per cell": float(re.search(r"\(([\d.]+) per cell\)", out).group(1)),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin", nargs="?", default=HERE.parent / "build" / "bin")
    parser.add_argument("--big", action="store_true", help="add the 512^3 samples")
    parser.add_argument("--sizes", type=int, nargs="*")
    parser.add_argument("--sizes2d", type=int, nargs="*", default=[1024, 4096])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--scratch")
    parser.add_argument("--threads", type=int)
    options = parser.parse_args()
    options.bin = Path(options.bin).resolve()
    sizes = options.sizes or ([64, 128, 256] + ([512] if options.big else []))
    vorn = options.bin / "vorn"
    scratch = Path(options.scratch) if options.scratch else Path(tempfile.mkdtemp(prefix="vorn_speed_"))
    scratch.mkdir(parents=True, exist_ok=True)
    extra = ["--threads", str(options.threads)] if options.threads else []
    try:
        print(f"{'sample':16} {'seconds':>8} {'iter':>5} {'B/cell':>7} {'sigma':>12} {'F':>9} {'error':>9}")
        for name, path, cells in samples(scratch, sizes, options.sizes2d):
            best = min((run_vorn(vorn, path, *extra) for _ in range(options.repeat)), key=lambda r: r["seconds"])
            reference = run_vorn(vorn, path, "--double", "--tol", "1e-10", "--accuracy", "1e-10", "--max-iter", "10000",
                                 *extra)
            error = abs(best["sigma"] - reference["sigma"]) / reference["sigma"]
            print(f"{name:16} {best['seconds']:8.3f} {best['iterations']:5d} {best['per cell']:7.1f} "
                  f"{best['sigma']:12.6e} {best['F']:9.3f} {error:9.1e}", flush=True)
    finally:
        if not options.scratch:
            shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
