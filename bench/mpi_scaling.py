#!/usr/bin/python3
"""vorn_mpi on this machine: strong scaling on a 256^3 mask of 70 % pores
(1 and 2 ranks), --axis z (the mask turned across the ranks), weak scaling
(128^3 per rank), bytes per cell per rank, and hypre's BoomerAMG-
preconditioned CG on the same network for comparison.

    bench/mpi_scaling.py [BIN_DIR] [--size 256] [--scratch DIR] [--no-hypre] [--repeat 3]

With two cores, the runs compare like with like: one rank of two threads
against two ranks of one thread each, and vorn (one process, two threads)
for the memory per cell.  hypre_network.cpp is compiled here with mpicxx
against Debian's libhypre-dev; it solves the cells of the clusters that join
both electrodes, which this script sorts out with scipy, to the relative
residual vorn stops at.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import scipy.ndimage
import tifffile

HERE = Path(__file__).resolve().parent
TOLERANCE = "2e-8"  # vorn's default


def random_mask(shape, seed):
    return (np.random.default_rng(seed).random(shape) < 0.7).astype(np.uint8)


def stack(scratch, name, mask):
    path = scratch / name
    if not path.exists():
        path.mkdir()
        for z, plane in enumerate(mask):
            tifffile.imwrite(path / f"{z:03d}.tif", plane)
    return path


def mpirun(ranks, *command):
    # mpirun binds each rank to a core: right for a rank per core, but a
    # lone rank's second thread would only share its core.
    unbound = ["--bind-to", "none"] if ranks == 1 else []
    base = ["mpirun", "--oversubscribe", "--quiet", *unbound, "-np", str(ranks), "-x", "OMP_NUM_THREADS=1"]
    if os.geteuid() == 0:
        base.insert(1, "--allow-run-as-root")
    return base + [str(c) for c in command]


def summary(command):
    """The summary of the fastest of `repeat` runs: on a shared machine the
    slower ones measure the others' load."""
    return min((summary_of_run(command) for _ in range(options.repeat)), key=lambda result: result["seconds"])


def summary_of_run(command):
    out = subprocess.run(command, capture_output=True, check=True, text=True).stdout
    values = dict(re.findall(r"^  (\S+(?: \S+)*)\s{2,}(.*)$", out, re.M))
    return {
        "seconds": float(values["seconds"].split()[0]),
        "iterations": int(values["iterations"].split()[0]),
        "sigma": float(values["relative conductivity"]),
        "bytes per cell": float(re.search(r"\(([\d.]+) per cell", values["peak memory"]).group(1)),
    }


def hypre(scratch, mask, ranks):
    program = scratch / "hypre_network"
    if not program.exists():
        subprocess.run(["mpicxx", "-O2", "-std=c++20", "-I/usr/include/hypre", HERE / "hypre_network.cpp",
                        "-lHYPRE", "-o", program], check=True)
    labels, _ = scipy.ndimage.label(mask)
    both = np.intersect1d(labels[..., 0], labels[..., -1])
    roles = scratch / f"roles{mask.shape[0]}.raw"
    np.isin(labels, both[both > 0]).astype(np.uint8).tofile(roles)
    nz, ny, nx = mask.shape
    out = subprocess.run(mpirun(ranks, program, roles, nx, ny, nz, TOLERANCE), capture_output=True, check=True,
                         text=True).stdout.split()
    setup, solve, iterations, sigma, peak = float(out[0]), float(out[1]), int(out[2]), float(out[3]), int(out[4])
    return {"seconds": setup + solve, "setup": setup, "iterations": iterations, "sigma": sigma,
            "bytes per cell": peak / mask.size}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin", nargs="?", default=HERE.parent / "build" / "bin", type=Path)
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--scratch", type=Path)
    parser.add_argument("--no-hypre", action="store_true")
    parser.add_argument("--repeat", type=int, default=3)
    global options
    args = options = parser.parse_args()
    scratch = args.scratch or Path(tempfile.mkdtemp(prefix="vorn-mpi-bench-"))
    scratch.mkdir(exist_ok=True)
    n, half = args.size, args.size // 2
    big = random_mask((n, n, n), n)
    sample = stack(scratch, f"random{n}", big)
    vorn_mpi = args.bin / "vorn_mpi"

    rows = []

    def row(name, result):
        rows.append((name, result))
        print(f"{name:44s} {result['seconds']:8.2f} s {result['iterations']:5d} it  sigma {result['sigma']:.8e}  "
              f"{result['bytes per cell']:6.1f} B/cell", flush=True)

    one = summary([args.bin / "vorn", "--quiet", "--threads", "2", sample])
    row(f"vorn {n}^3, 2 threads", one)
    strong1 = summary(mpirun(1, vorn_mpi, "--quiet", "--threads", "2", sample))
    row(f"vorn_mpi {n}^3, 1 rank x 2 threads", strong1)
    strong1x1 = summary(mpirun(1, vorn_mpi, "--quiet", "--threads", "1", sample))
    row(f"vorn_mpi {n}^3, 1 rank x 1 thread", strong1x1)
    strong2 = summary(mpirun(2, vorn_mpi, "--quiet", "--threads", "1", sample))
    row(f"vorn_mpi {n}^3, 2 ranks x 1 thread", strong2)
    turned = summary(mpirun(2, vorn_mpi, "--quiet", "--threads", "1", "--axis", "z", sample))
    row(f"vorn_mpi {n}^3 --axis z, 2 ranks x 1 thread", turned)
    weak1 = summary(mpirun(1, vorn_mpi, "--quiet", "--threads", "1", stack(scratch, f"random{half}", big[:half, :half, :half])))
    row(f"vorn_mpi {half}^3, 1 rank x 1 thread", weak1)
    weak2 = summary(mpirun(2, vorn_mpi, "--quiet", "--threads", "1", stack(scratch, f"random{half}x2", big[:, :half, :half])))
    row(f"vorn_mpi {half}^2 x {n}, 2 ranks x 1 thread", weak2)
    if not args.no_hypre:
        for ranks in (1, 2):
            result = hypre(scratch, big, ranks)
            row(f"hypre BoomerAMG-CG {n}^3, {ranks} rank(s)", result)
            print(f"{'':44s} setup {result['setup']:.2f} s", flush=True)

    print()
    print(f"strong scaling, 2 ranks x 1 thread over 1 rank x 2 threads: "
          f"{strong1['seconds'] / strong2['seconds']:.2f}x")
    print(f"strong scaling, 2 ranks x 1 thread over 1 rank x 1 thread: "
          f"{strong1x1['seconds'] / strong2['seconds']:.2f}x (target >= 1.7x)")
    print(f"weak scaling, {half}^3 per rank, 2 ranks over 1: time x {weak2['seconds'] / weak1['seconds']:.2f}")
    print(f"memory per cell, vorn_mpi 2 ranks over vorn: {strong2['bytes per cell'] / one['bytes per cell']:.2f} "
          f"(target within 1.10)")
    print(f"--axis z over x, 2 ranks: time x {turned['seconds'] / strong2['seconds']:.2f}, "
          f"memory x {turned['bytes per cell'] / strong2['bytes per cell']:.2f}")
    if not args.no_hypre:
        h = rows[-1][1]  # hypre on 2 ranks
        print(f"hypre over vorn_mpi, 2 ranks: memory {h['bytes per cell'] / strong2['bytes per cell']:.1f}x "
              f"(target >= 10x), time {h['seconds'] / strong2['seconds']:.1f}x (target >= 5x)")


if __name__ == "__main__":
    sys.exit(main())
