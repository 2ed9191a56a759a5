#!/usr/bin/python3
"""vorn_mpi against vorn on the samples of bench/sparse_speed.py (a dense
random mask, a sphere pack, a pack near the percolation threshold): the
iterations on 1, 2 and 3 ranks, one rank of N threads against vorn's N
threads, and two ranks of one thread against one.

    bench/mpi_sparse.py [BIN_DIR] [--big] [--rounds 3] [--threads 2] [--scratch DIR]

Each round runs every configuration once, in turn; the table gives the
medians of the wall times (reading and labelling included).  Three ranks
on a two-core machine share the cores: only their iterations count.
"""
import os
import re
import statistics
import subprocess
import sys

from sparse_speed import parse_options, samples


def run(command):
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{command[0]} failed: {result.stderr.strip()}")
    field = lambda name: re.search(rf"^  {name}\s+(.+)$", result.stdout, re.M).group(1)
    return {"seconds": float(field("seconds").split()[0]), "iterations": int(field("iterations").split()[0]),
            "sigma": float(field("relative conductivity"))}


def mpirun(ranks, threads, program, sample):
    # A lone rank left bound to one core would run its threads on it.
    command = ["mpirun", "--oversubscribe", "--quiet", "--bind-to", "none", "-np", ranks]
    if os.geteuid() == 0:
        command.insert(1, "--allow-run-as-root")
    return command + [program, "--threads", threads, sample]


def main():
    options = parse_options()
    bin_dir, scratch = options.bin, options.scratch
    n = options.threads
    print(f"{'sample':16} {'vorn s':>7} {f'1x{n} s':>7} {'ratio':>6} {'1x1 s':>7} {'2x1 s':>7} {'speedup':>7} "
          f"{'its vorn/1/2/3 ranks':>20} {'max dσ':>8}")
    for name, path in samples(scratch, options.big):
        configurations = {"vorn": [bin_dir / "vorn", "--threads", n, path],
                          f"1x{n}": mpirun(1, n, bin_dir / "vorn_mpi", path),
                          "1x1": mpirun(1, 1, bin_dir / "vorn_mpi", path),
                          "2x1": mpirun(2, 1, bin_dir / "vorn_mpi", path)}
        runs = {key: [] for key in configurations}
        for _ in range(options.rounds):
            for key, command in configurations.items():
                runs[key].append(run(command))
        three = run(mpirun(3, 1, bin_dir / "vorn_mpi", path))
        median = {key: statistics.median(r["seconds"] for r in rs) for key, rs in runs.items()}
        its = [runs[key][0]["iterations"] for key in ("vorn", "1x1", "2x1")] + [three["iterations"]]
        sigma = runs["vorn"][0]["sigma"]
        spread = max(abs(r["sigma"] - sigma) / sigma for r in [three] + [rs[0] for rs in runs.values()])
        print(f"{name:16} {median['vorn']:7.3f} {median[f'1x{n}']:7.3f} {median[f'1x{n}'] / median['vorn']:6.2f} "
              f"{median['1x1']:7.3f} {median['2x1']:7.3f} {median['1x1'] / median['2x1']:7.2f} "
              f"{'/'.join(map(str, its)):>20} {spread:8.1e}", flush=True)


if __name__ == "__main__":
    main()
