#!/usr/bin/python3
"""Labelling speed: quorl beside OpenCV's connectedComponentsWithStats.

    bench/labelling_speed.py [BIN_DIR] [--size N] [--pairs K] [--densities D...]

Needs python3-numpy, python3-tifffile and python3-opencv (Debian packages).

Random masks of N x N pixels (default 4096) at each density (default 0.3,
0.5, 0.7; fixed seed), labelled 4-connected by both.  Every pair times OpenCV
and quorl back to back; the table gives the medians over K pairs (default 7)
and the median of the pairs' ratios.

What is counted.  Times are CPU time (user + system) of one thread: on a
shared machine that is far steadier than wall time, and neither side runs a
second thread (OpenCV is set to one).
- OpenCV: one call of connectedComponentsWithStats(mask, connectivity=4) on
  a ready uint8 mask, the allocation of its label image, statistics and
  centroids included.
- quorl net: a run on the mask (table printed to /dev/null) minus a run on
  the same file with a range list that selects nothing, which ends with "no
  object area." after the scan that marks the objects.  What is left is the
  labelling, the sort and the printing of the table; the process start, the
  TIFF read and the marking scan are not counted.
- quorl whole: the run on the mask with everything, for reference.
Pixels per second count every pixel of the mask.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import cv2
import numpy as np
import tifffile


def child_cpu_seconds(args):
    """CPU time of one run, and its standard output."""
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    first_line = process.stdout.readline()
    process.stdout.read()  # the table, read away as /dev/null would take it
    _, _, usage = os.wait4(process.pid, 0)
    return usage.ru_utime + usage.ru_stime, first_line


def opencv_cpu_seconds(mask):
    start = time.process_time()
    count, _, _, _ = cv2.connectedComponentsWithStats(mask, connectivity=4)
    return time.process_time() - start, count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bin", nargs="?", default=Path(__file__).resolve().parent.parent / "build" / "bin", type=Path)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--densities", type=float, nargs="+", default=[0.3, 0.5, 0.7])
    options = parser.parse_args()
    cv2.setNumThreads(1)
    quorl = str(options.bin / "quorl")
    pixels = options.size**2 / 1e6
    rng = np.random.default_rng(2026)
    print(f"{options.size} x {options.size} masks, medians of {options.pairs} pairs, CPU time, Mpixel/s")
    print("density  clusters   OpenCV  quorl net  ratio  quorl whole")
    with tempfile.TemporaryDirectory() as scratch:
        path = str(Path(scratch) / "mask.tif")
        for density in options.densities:
            mask = (rng.random((options.size, options.size)) < density).astype(np.uint8)
            tifffile.imwrite(path, mask)
            opencv, net, whole = [], [], []
            for _ in range(options.pairs):
                seconds, count = opencv_cpu_seconds(mask)
                opencv.append(seconds)
                seconds, first_line = child_cpu_seconds([quorl, path, "1"])
                if int(first_line) != count:
                    sys.exit(f"quorl found {int(first_line) - 1} clusters, OpenCV {count - 1}")
                baseline, _ = child_cpu_seconds([quorl, path, "2"])
                whole.append(seconds)
                net.append(seconds - baseline)
            ratios = [o / n for o, n in zip(opencv, net)]
            print(f"{density:7.2f} {count - 1:9d} {pixels / statistics.median(opencv):8.1f}"
                  f" {pixels / statistics.median(net):10.1f} {statistics.median(ratios):6.2f}"
                  f" {pixels / statistics.median(whole):12.1f}")


if __name__ == "__main__":
    main()
