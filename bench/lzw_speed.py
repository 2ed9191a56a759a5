#!/usr/bin/python3
"""LZW speed of the image library against libtiff on two 4096 x 4096 8-bit
images: a ramp with noise and a binary mask of square grains.

    bench/lzw_speed.py [IMGIO_SOURCES]

Builds two small programs in a scratch directory, the suite's side
(lzw_speed_ours.cpp, compiled with the image library's sources, by default
those of this checkout; give another tree's imgio/ to compare versions) and
libtiff's (lzw_speed_libtiff.c, linked to libtiff-dev), both -O3 without
-march.  Each program times itself in process, in CPU seconds (on a shared
machine wall time mostly measures the neighbours), so process start and
image generation are not counted:

- decode: the same file, the one the suite's writer makes (strips of 8192
  bytes, two rows), read whole: ours through ReadImage, which also unpacks
  every byte into a 16-bit sample; libtiff through TIFFReadEncodedStrip on
  every strip.
- encode: the image stored as an LZW file with the same strips: ours through
  StoreImageFile from 16-bit rows, libtiff through TIFFWriteEncodedStrip
  from bytes; both write to /dev/shm (or the scratch directory).

MB/s are 10^6 decoded (image) bytes a CPU second.  The machine is shared, so
the two programs run in turn, ROUNDS times, each taking the median of its
REPS repetitions; the table gives the median over rounds of each rate and of
the per-round ratio ours / libtiff.
"""
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import tifffile

HERE = Path(__file__).resolve().parent
IMGIO = Path(sys.argv[1] if len(sys.argv) > 1 else HERE.parent / "imgio").resolve()
SIZE = 4096
ROUNDS, REPS = 7, 5


def images():
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:SIZE, 0:SIZE]
    ramp = ((x + y) * 255 // (2 * SIZE - 2) + rng.integers(-3, 4, (SIZE, SIZE))).clip(0, 255).astype(np.uint8)
    grains = rng.random((SIZE // 8, SIZE // 8)) < 0.4
    mask = np.kron(grains, np.ones((8, 8), bool)).astype(np.uint8) * 255
    return {"ramp+noise": ramp, "binary mask": mask}


def build(scratch):
    ours, libtiff = scratch / "ours", scratch / "libtiff"
    sources = sorted(str(p) for p in IMGIO.glob("*.cpp"))
    subprocess.run(["g++", "-std=c++20", "-O3", "-DNDEBUG", f"-I{IMGIO}", str(HERE / "lzw_speed_ours.cpp"), *sources,
                    "-ldeflate", "-o", str(ours)], check=True)
    subprocess.run(["cc", "-O3", "-DNDEBUG", str(HERE / "lzw_speed_libtiff.c"), "-ltiff", "-o", str(libtiff)],
                   check=True)
    return ours, libtiff


def median_seconds(*command):
    out = subprocess.run([str(c) for c in command], check=True, capture_output=True, text=True).stdout
    return statistics.median(float(line) for line in out.split())


def main():
    with tempfile.TemporaryDirectory() as name:
        scratch = Path(name)
        ours, libtiff = build(scratch)
        sink = Path("/dev/shm") if os.access("/dev/shm", os.W_OK) else scratch
        print(f"{'image':<13}{'task':<8}{'LZW bytes':>11}{'ours MB/s':>11}{'libtiff MB/s':>14}{'ratio':>7}")
        for label, image in images().items():
            plain = scratch / "plain.tif"
            lzw = scratch / "lzw.tif"
            tifffile.imwrite(plain, image, photometric="minisblack")
            subprocess.run([ours, "encode", plain, lzw, "1"], check=True, capture_output=True)
            megabytes = image.nbytes / 1e6
            tasks = {
                "decode": ([ours, "decode", lzw, REPS], [libtiff, "decode", lzw, REPS]),
                "encode": ([ours, "encode", plain, sink / f"lzw_speed_{os.getpid()}_a.tif", REPS],
                           [libtiff, "encode", plain, sink / f"lzw_speed_{os.getpid()}_b.tif", REPS]),
            }
            for task, (our_run, their_run) in tasks.items():
                rates = []
                for _ in range(ROUNDS):
                    rates.append((megabytes / median_seconds(*our_run), megabytes / median_seconds(*their_run)))
                mine = statistics.median(a for a, _ in rates)
                theirs = statistics.median(b for _, b in rates)
                ratio = statistics.median(a / b for a, b in rates)
                print(f"{label:<13}{task:<8}{lzw.stat().st_size:>11}{mine:>11.0f}{theirs:>14.0f}{ratio:>7.2f}",
                      flush=True)
            for leftover in sink.glob(f"lzw_speed_{os.getpid()}_*.tif"):
                leftover.unlink()


if __name__ == "__main__":
    main()
