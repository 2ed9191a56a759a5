"""TIFF helpers for the tests.

read_tiff/write_tiff go through the suite's own image library (the probe
program); libtiff_read decodes with libtiff (tiffcp) instead, as an
independent control, and unpacks any bit depth itself.
"""
import subprocess

import numpy as np
import tifffile

from conftest import program, run


def write_tiff(path, samples, bps, description=None):
    """Stores a 2D array of samples with the suite's writer."""
    samples = np.asarray(samples)
    height, width = samples.shape
    args = ["write", path, width, height, bps] + ([description] if description is not None else [])
    run("imgio_probe", *args, stdin=samples.astype("<u2").tobytes())


def read_tiff(path):
    """Reads an image with the suite's reader: (samples, bps)."""
    out = run("imgio_probe", "read", path).stdout
    head, _, data = out.partition(b"\n")
    width, height, bps = map(int, head.split())
    return np.frombuffer(data, "<u2").reshape(height, width).copy(), bps


def unpack(raw, width, height, bps):
    """Unpacks rows of samples packed most significant bit first, each row on a fresh byte."""
    row_bytes = (width * bps + 7) // 8
    bits = np.unpackbits(np.frombuffer(raw, np.uint8)[: row_bytes * height].reshape(height, row_bytes), axis=1)
    bits = bits[:, : width * bps].reshape(height, width, bps).astype(np.uint32)
    weights = 1 << np.arange(bps - 1, -1, -1, dtype=np.uint32)
    return (bits * weights).sum(axis=2).astype(np.uint16)


def libtiff_read(path, scratch):
    """Decodes a TIFF with libtiff: (samples, bps), whatever the compression and depth."""
    plain = str(scratch) + ".plain.tif"
    subprocess.run(["tiffcp", "-c", "none", "-r", "1000000000", str(path), plain], check=True, capture_output=True)
    with tifffile.TiffFile(plain) as tif:
        page = tif.pages[0]
        bps = page.bitspersample
        width, height = page.imagewidth, page.imagelength
        with open(plain, "rb") as f:
            raw = b"".join((f.seek(o), f.read(n))[1] for o, n in zip(page.dataoffsets, page.databytecounts))
        if bps == 16:
            return np.frombuffer(raw, page.parent.byteorder + "u2").reshape(height, width).copy(), bps
        if bps == 8:
            return np.frombuffer(raw, np.uint8).reshape(height, width).astype(np.uint16), bps
        return unpack(raw, width, height, bps), bps
