"""TIFF helpers for the tests.

read_tiff/write_tiff go through the suite's own image library (the probe
program); libtiff_read decodes with libtiff (tiffcp) instead, as an
independent control, and unpacks any bit depth itself; write_plain_tiff
writes uncompressed files of any depth without either.
"""
import struct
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


def pack(samples, bps, byteorder="<"):
    """Rows of samples packed most significant bit first, each row on a fresh byte."""
    if bps == 8:
        return samples.astype(np.uint8).tobytes()
    if bps == 16:
        return samples.astype(byteorder + "u2").tobytes()
    bits = (samples[..., None].astype(np.uint32) >> np.arange(bps - 1, -1, -1)) & 1
    return np.packbits(bits.reshape(samples.shape[0], -1).astype(np.uint8), axis=1).tobytes()


def write_plain_tiff(path, samples, bps, byteorder="<", rows_per_strip=None):
    """A minimal uncompressed grey-scale TIFF, written field by field."""
    samples = np.asarray(samples)
    height, width = samples.shape
    rows_per_strip = rows_per_strip or height
    row_bytes = (width * bps + 7) // 8
    data = pack(samples, bps, byteorder)
    strips = [data[y * row_bytes:(y + rows_per_strip) * row_bytes] for y in range(0, height, rows_per_strip)]
    offsets, body = [], b""
    for strip in strips:
        offsets.append(8 + len(body))
        body += strip + b"\0" * (len(strip) % 2)
    tail = 8 + len(body)  # strip tables of more than one value go here
    tables = struct.pack(byteorder + "%dI" % len(strips), *offsets) + struct.pack(
        byteorder + "%dI" % len(strips), *map(len, strips))
    many = len(strips) > 1
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, bps), (259, 3, 1, 1), (262, 3, 1, 1),
               (273, 4, len(strips), tail if many else offsets[0]), (277, 3, 1, 1), (278, 4, 1, rows_per_strip),
               (279, 4, len(strips), tail + 4 * len(strips) if many else len(strips[0]))]
    directory = 8 + len(body) + (len(tables) if many else 0)
    with open(path, "wb") as f:
        f.write((b"II" if byteorder == "<" else b"MM") + struct.pack(byteorder + "HI", 42, directory))
        f.write(body + (tables if many else b""))
        f.write(struct.pack(byteorder + "H", len(entries)))
        for tag, kind, count, value in entries:
            field = struct.pack(byteorder + "HH", value, 0) if kind == 3 else struct.pack(byteorder + "I", value)
            f.write(struct.pack(byteorder + "HHI", tag, kind, count) + field)
        f.write(struct.pack(byteorder + "I", 0))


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
