"""Files from other TIFF writers decode to exactly the samples they hold.

libtiff's tiffcp recompresses a source image (none, LZW, LZW with
horizontal differencing, PackBits) in strips of several rows, in either
byte order and fill order; tifffile writes 1, 8 and 16-bit images of its
own.  Depths that neither writes come from a hand-made uncompressed file
that tiffcp then compresses.  tiffinfo confirms what each file really is,
so that no case quietly tests something else.
"""
import subprocess

import numpy as np
import pytest
import tifffile

from tiffs import read_tiff, write_plain_tiff

SHAPE = (23, 37)  # odd width: rows of 1, 2, 4 and 12 bits end in a partial byte
DEPTHS = (1, 2, 4, 8, 12, 16)
SCHEMES = {"none": "None", "lzw": "LZW", "lzw:2": "LZW", "packbits": "PackBits"}


def random_samples(bps, shape=SHAPE, seed=0):
    return np.random.default_rng(seed + bps).integers(0, 1 << bps, shape, dtype=np.uint16)


def write_source(path, samples, bps):
    """tifffile writes 1, 8 and 16 bits; the other depths are made by hand."""
    if bps in (1, 8, 16):
        data = samples.astype(bool if bps == 1 else np.uint8 if bps == 8 else np.uint16)
        tifffile.imwrite(path, data, photometric="minisblack")
    else:
        write_plain_tiff(path, samples, bps)


def tiffinfo(path):
    """The directory fields as tiffinfo names them."""
    out = subprocess.run(["tiffinfo", str(path)], capture_output=True, text=True, check=True).stdout
    fields = {}
    for line in out.splitlines():
        for part in line.strip().split("  "):
            name, sep, value = part.partition(": ")
            if sep:
                fields[name.strip()] = value.strip()
    return fields


def assert_reads(path, samples, bps):
    got, got_bps = read_tiff(path)
    assert got_bps == bps
    np.testing.assert_array_equal(got, samples)


@pytest.mark.parametrize("fill", ["msb2lsb", "lsb2msb"])
@pytest.mark.parametrize("order", ["-B", "-L"])
@pytest.mark.parametrize("bps,scheme", [(bps, scheme) for bps in DEPTHS for scheme in ("none", "lzw", "packbits")]
                         + [(8, "lzw:2"), (16, "lzw:2")])  # libtiff differences 8 and 16 bits only
def test_tiffcp(tmp, bps, scheme, order, fill):
    samples = random_samples(bps)
    write_source(tmp / "source.tif", samples, bps)
    out = tmp / "out.tif"
    subprocess.run(["tiffcp", "-c", scheme, order, "-f", fill, "-r", "5", tmp / "source.tif", out],
                   check=True, capture_output=True)
    fields = tiffinfo(out)
    assert fields["Compression Scheme"] == SCHEMES[scheme]
    assert fields.get("Predictor", "none").startswith("horizontal") == scheme.endswith(":2")
    assert fields["FillOrder"] == {"msb2lsb": "msb-to-lsb", "lsb2msb": "lsb-to-msb"}[fill]
    assert fields["Rows/Strip"] == "5"
    assert fields.get("Bits/Sample", "1") == str(bps)
    assert out.read_bytes()[:2] == (b"MM" if order == "-B" else b"II")
    assert_reads(out, samples, bps)


@pytest.mark.parametrize("scheme", ["lzw", "lzw:2"])
@pytest.mark.parametrize("bps", [8, 16])
def test_tiffcp_lzw_strip_past_table_clear(tmp, bps, scheme):
    """One strip of random samples: a code of at most 12 bits per 1.5 bytes
    fills the 4094-code table several times, so the writer's clear codes and
    the width going back to 9 bits are read too."""
    samples = random_samples(bps, (180, 151))
    write_source(tmp / "source.tif", samples, bps)
    out = tmp / "out.tif"
    subprocess.run(["tiffcp", "-c", scheme, "-r", "1000", tmp / "source.tif", out], check=True, capture_output=True)
    with tifffile.TiffFile(out) as tif:
        counts = tif.pages[0].databytecounts
    assert len(counts) == 1 and counts[0] > 3 * 4094 * 12 // 8
    assert_reads(out, samples, bps)


@pytest.mark.parametrize("rows_per_strip", [None, 4])
@pytest.mark.parametrize("byteorder", ["<", ">"])
@pytest.mark.parametrize("bps", [1, 8, 16])
def test_tifffile(tmp, bps, byteorder, rows_per_strip):
    samples = random_samples(bps)
    data = samples.astype(bool if bps == 1 else np.uint8 if bps == 8 else np.uint16)
    path = tmp / "tifffile.tif"
    tifffile.imwrite(path, data, byteorder=byteorder, rowsperstrip=rows_per_strip, photometric="minisblack")
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        assert (tif.byteorder, page.bitspersample, page.compression) == (byteorder, bps, 1)
        assert len(page.dataoffsets) == (1 if rows_per_strip is None else -(-SHAPE[0] // rows_per_strip))
    assert_reads(path, samples, bps)


def test_white_is_zero_keeps_the_stored_bits(tmp):
    samples = random_samples(1)
    path = tmp / "miniswhite.tif"
    tifffile.imwrite(path, samples.astype(bool), photometric="miniswhite")
    assert tiffinfo(path)["Photometric Interpretation"] == "min-is-white"
    assert_reads(path, samples, 1)
