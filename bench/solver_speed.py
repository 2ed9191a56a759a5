#!/usr/bin/python3
"""Speed of every solver: cell updates per second and peak memory.

    bench/solver_speed.py [BIN_DIR] [--sweeps2d N] [--sweeps3d N] [--only NAME...]

Generates a 2048 x 2048 mask and a 256 x 256 x 256 stack, both of 70 %
porosity (fixed seed), with linear starting fields, in a scratch directory.
Each solver runs twice, with 0 sweeps and with N sweeps; the difference of the
wall times is the time of N sweeps, free of reading and writing the images.
Cell updates per second count every cell of the image or stack per sweep.
Peak memory is the largest resident set of the N-sweep run, sampled while it runs.
"""
import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import tifffile

SOLVERS_2D = [f"vorn_2d_{k}_{p}" for k in (0, 1, 2) for p in ("sp", "dp")] + ["vorn_2d_classic"]
SOLVERS_3D = [f"vorn_3d_{k}_{p}" for k in (0, 1, 4) for p in ("sp", "dp")] + ["vorn_3d_classic"]


def linear_row(nx):
    return np.floor(65535 * (np.arange(nx) + 1) / (nx + 1) + 0.5).astype(np.uint16)


def make_inputs(scratch):
    rng = np.random.default_rng(2026)
    mask = (rng.random((2048, 2048)) < 0.7).astype(np.uint8)
    tifffile.imwrite(scratch / "mask.tif", mask)
    tifffile.imwrite(scratch / "field.tif", np.broadcast_to(linear_row(2048), (2048, 2048)).copy())
    for d in ("mask3d", "field3d", "out3d"):
        (scratch / d).mkdir()
    field = np.broadcast_to(linear_row(256), (256, 256)).copy()
    for z in range(256):
        tifffile.imwrite(scratch / "mask3d" / f"{z:03d}.tif", (rng.random((256, 256)) < 0.7).astype(np.uint8))
        tifffile.imwrite(scratch / "field3d" / f"{z:03d}.tif", field)


def timed(args):
    """Wall time and peak resident set (KiB) of one run.  The peak is read
    from /proc while the program runs: the kernel's own figure for a child
    also counts the memory of this (Python) process at the time of the fork."""
    start = time.perf_counter()
    process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak = 0
    while process.poll() is None:
        try:
            with open(f"/proc/{process.pid}/status") as status:
                peak = max([peak] + [int(line.split()[1]) for line in status if line.startswith("VmHWM:")])
        except (OSError, ValueError):
            pass
        time.sleep(0.002)
    elapsed = time.perf_counter() - start
    if process.returncode != 0:
        sys.exit(f"{args[0]} failed")
    return elapsed, peak


def measure(tool, inputs, output, sweeps, cells):
    base, _ = min(timed([tool, *inputs, "0", output]) for _ in range(3))
    full, peak = min(timed([tool, *inputs, str(sweeps), output]) for _ in range(3))
    rate = cells * sweeps / max(full - base, 1e-9)
    return rate, full - base, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin", nargs="?", default=Path(__file__).resolve().parent.parent / "build" / "bin")
    parser.add_argument("--sweeps2d", type=int, default=100)
    parser.add_argument("--sweeps3d", type=int, default=20)
    parser.add_argument("--only", nargs="*")
    options = parser.parse_args()
    bin_dir = Path(options.bin)
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        make_inputs(scratch)
        print(f"{'solver':18} {'Mcell updates/s':>16} {'sweep time s':>13} {'peak MiB':>9}")
        jobs = [(t, [scratch / "mask.tif", scratch / "field.tif"], scratch / "out.tif", options.sweeps2d, 2048**2)
                for t in SOLVERS_2D]
        jobs += [(t, [scratch / "mask3d", scratch / "field3d"], scratch / "out3d", options.sweeps3d, 256**3)
                 for t in SOLVERS_3D]
        for tool, inputs, output, sweeps, cells in jobs:
            if options.only and tool not in options.only:
                continue
            rate, seconds, peak = measure(str(bin_dir / tool), inputs, output, sweeps, cells)
            print(f"{tool:18} {rate / 1e6:16.1f} {seconds:13.2f} {peak / 1024:9.1f}", flush=True)


if __name__ == "__main__":
    main()
