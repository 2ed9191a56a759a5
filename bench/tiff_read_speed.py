#!/usr/bin/python3
"""Reading speed of the image library against libtiff and PIL on one 4096 x 4096
8-bit mask of grains, stored uncompressed, Deflate, Deflate with predictor and
LZW (best of three runs each; CPU seconds, user + system, including process
start for the two programs, since wall time on a shared machine mostly
measures the neighbours):

    bench/tiff_read_speed.py [build/tests]
"""
import resource
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import tifffile
from PIL import Image

TESTS = Path(sys.argv[1] if len(sys.argv) > 1 else "build/tests")


def cpu():
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def best(run, times=3):
    spent = []
    for _ in range(times):
        start = cpu()
        run()
        spent.append(cpu() - start)
    return min(spent)


def main():
    rng = np.random.default_rng(1)
    grains = rng.random((512, 512)) < 0.4
    mask = np.kron(grains, np.ones((8, 8), bool)).astype(np.uint8) * 255
    with tempfile.TemporaryDirectory() as scratch:
        plain = Path(scratch) / "plain.tif"
        tifffile.imwrite(plain, mask, photometric="minisblack", rowsperstrip=64)
        print(f"{'form':<18}{'bytes':>10}{'vorn':>9}{'tiffcp':>9}{'PIL':>9}")
        for name, options in [("none", []), ("deflate", ["-c", "zip"]), ("deflate+pred", ["-c", "zip:2"]),
                              ("lzw", ["-c", "lzw"])]:
            path = Path(scratch) / f"{name}.tif"
            subprocess.run(["tiffcp", *options, "-r", "64", str(plain), str(path)], check=True)
            ours = best(lambda: subprocess.run([str(TESTS / "imgio_probe"), "read", str(path)], check=True,
                                               stdout=subprocess.DEVNULL))
            libtiff = best(lambda: subprocess.run(["tiffcp", "-c", "none", str(path), str(Path(scratch) / "o.tif")],
                                                  check=True))
            pil = best(lambda: Image.open(path).load())
            print(f"{name:<18}{path.stat().st_size:>10}{ours:>9.3f}{libtiff:>9.3f}{pil:>9.3f}")


if __name__ == "__main__":
    main()
