#!/usr/bin/python3
"""Every solver program of two builds on the same random samples, result
lines, messages and output files compared byte for byte: the check to run
before and after a change to the kernels, beside the twin tests.

    tests/compare_solver_builds.py BEFORE_BIN AFTER_BIN

Build the old revision's programs into a directory of their own first.  Exit
status 0 when every output agrees."""
import subprocess, sys, tempfile
from pathlib import Path
import numpy as np
import tifffile

before, after = Path(sys.argv[1]), Path(sys.argv[2])
tools2 = [f"vorn_2d_{k}_{p}" for k in (0, 1, 2) for p in ("sp", "dp")] + ["vorn_2d_classic"]
tools3 = [f"vorn_3d_{k}_{p}" for k in (0, 1, 4) for p in ("sp", "dp")] + ["vorn_3d_classic"]
shapes2 = [(1, 1), (1, 17), (17, 1), (2, 2), (37, 29), (64, 70), (5, 300), (40, 130)]
shapes3 = [(1, 1, 1), (1, 9, 13), (5, 7, 1), (6, 1, 9), (6, 7, 9), (16, 17, 15), (3, 40, 33), (9, 20, 70),
           (4, 40, 1040)]  # the last walked in tiles of a plane's rows
bad = 0
def run(binary, args):
    r = subprocess.run([str(binary), *map(str, args)], capture_output=True)
    return r.returncode, r.stdout, r.stderr
with tempfile.TemporaryDirectory() as t:
    t = Path(t)
    for seed, shape in enumerate(shapes2):
        rng = np.random.default_rng(seed)
        for porosity, bps, sweeps in [(0.6, 16, 7), (0.9, 8, 3), (0.45, 16, 25)]:
            tifffile.imwrite(t / "m.tif", (rng.random(shape) < porosity).astype(np.uint8))
            dtype = np.uint16 if bps == 16 else np.uint8
            tifffile.imwrite(t / "f.tif", rng.integers(0, 2**bps, shape).astype(dtype))
            for tool in tools2:
                outs = []
                for b in (before, after):
                    rc, out, err = run(b / tool, [t / "m.tif", t / "f.tif", sweeps, t / "o.tif"])
                    outs.append((rc, out, err, (t / "o.tif").read_bytes()))
                if outs[0] != outs[1]:
                    bad += 1; print("DIFF", tool, shape, porosity, outs[0][:3], outs[1][:3])
    for seed, shape in enumerate(shapes3):
        rng = np.random.default_rng(100 + seed)
        for porosity, sweeps in [(0.6, 5), (0.35, 12)]:
            for d in ("m", "f", "o"):
                (t / d).mkdir(exist_ok=True)
            for z in range(shape[0]):
                tifffile.imwrite(t / "m" / f"{z:03d}.tif", (rng.random(shape[1:]) < porosity).astype(np.uint8))
                tifffile.imwrite(t / "f" / f"{z:03d}.tif", rng.integers(0, 65536, shape[1:]).astype(np.uint16))
            for tool in tools3:
                outs = []
                for b in (before, after):
                    rc, out, err = run(b / tool, [t / "m", t / "f", sweeps, t / "o"])
                    outs.append((rc, out, err, [p.read_bytes() for p in sorted((t / "o").iterdir())]))
                if outs[0] != outs[1]:
                    bad += 1; print("DIFF", tool, shape, porosity, outs[0][:3], outs[1][:3])
print("differences:", bad)
sys.exit(bad != 0)
