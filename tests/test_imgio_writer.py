"""Files stored by the suite's writer.

libtiff reads them without a complaint and with exactly the samples written,
for every depth; their layout holds the facts other readers may rely on; and
a store that fails leaves the file that was there before untouched.
"""
import os
import struct
import subprocess

import numpy as np
import pytest

from conftest import program, run
from tiffs import libtiff_read, read_tiff, write_tiff

SHORT, LONG, ASCII = 3, 4, 2


def directory(path):
    """(entries {tag: (type, count, value field as int)}, directory offset, file bytes); little-endian files only."""
    data = path.read_bytes()
    assert data[:4] == b"II*\0"
    (offset,) = struct.unpack_from("<I", data, 4)
    (n,) = struct.unpack_from("<H", data, offset)
    entries = {}
    for i in range(n):
        tag, kind, count, value = struct.unpack_from("<HHII", data, offset + 2 + 12 * i)
        entries[tag] = (kind, count, value & 0xFFFF if kind == SHORT else value)
    assert struct.unpack_from("<I", data, offset + 2 + 12 * n) == (0,)  # no next directory
    return entries, offset, data


def strips(path):
    """The strips as (offset, byte count) pairs, from the strip tables."""
    entries, _, data = directory(path)
    (_, n, offsets), (_, _, counts) = entries[273], entries[279]
    if n == 1:
        return [(offsets, counts)]
    return list(zip(struct.unpack_from("<%dI" % n, data, offsets), struct.unpack_from("<%dI" % n, data, counts)))


def lzw_codes(strip):
    """The codes of an LZW strip, each read at the width a decoder reads it."""
    bits, total = int.from_bytes(strip, "big"), 8 * len(strip)
    codes, at, width, next_code, fresh = [], 0, 9, 258, True
    while at + width <= total and (not codes or codes[-1] != 257):
        at += width
        code = (bits >> (total - at)) & ((1 << width) - 1)
        codes.append(code)
        if code == 256:
            width, fresh = 9, True
        elif fresh:
            next_code, fresh = 258, False
        elif code != 257:
            next_code += 1
            if next_code == (1 << width) - 1 and width < 12:
                width += 1
    return codes


def assert_libtiff_reads(path, samples, bps, scratch):
    """tiffinfo decodes every strip without a word on standard error, and tiffcp gives the same samples."""
    info = subprocess.run(["tiffinfo", "-D", str(path)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert info.returncode == 0 and info.stderr == b"", info.stderr
    got, got_bps = libtiff_read(path, scratch)
    assert got_bps == bps
    np.testing.assert_array_equal(got, samples)


def random_samples(shape, bps, seed=0):
    return np.random.default_rng(seed * 17 + bps).integers(0, 1 << bps, shape, dtype=np.uint16)


# One strip, one strip of one sample, and many strips (3 of 126 rows at 1 bit, 43 of 7 rows at 16 bits).
@pytest.mark.parametrize("shape", [(23, 37), (1, 1), (300, 515)], ids=["one-strip", "one-sample", "many-strips"])
@pytest.mark.parametrize("bps", range(1, 17))
def test_libtiff_reads_every_depth(tmp, bps, shape):
    samples = random_samples(shape, bps)
    path = tmp / "stored.tif"
    write_tiff(path, samples, bps)
    assert_libtiff_reads(path, samples, bps, tmp / "scratch")
    got, got_bps = read_tiff(path)
    assert got_bps == bps
    np.testing.assert_array_equal(got, samples)

    entries, _, _ = directory(path)
    rows_per_strip = max(1, 8192 // ((shape[1] * bps + 7) // 8))
    assert entries[278] == (LONG, 1, rows_per_strip)
    assert entries[273][1] == -(-shape[0] // rows_per_strip)
    assert entries[262] == (SHORT, 1, 0 if bps == 1 else 1)  # WhiteIsZero for 1 bit, else BlackIsZero
    assert entries[258] == (SHORT, 1, bps)


def test_rows_wider_than_a_strip(tmp):
    """10000 bytes per row: each row is a strip of its own."""
    samples = random_samples((3, 5000), 16)
    path = tmp / "wide.tif"
    write_tiff(path, samples, 16)
    assert directory(path)[0][278] == (LONG, 1, 1)
    assert len(strips(path)) == 3
    assert_libtiff_reads(path, samples, 16, tmp / "scratch")


# A constant row is coded as runs of 1, 2, 3, ... bytes, one code each.  With
# 253 runs (32131 bytes) and a rest, the strip's last code takes the next free
# code to 512, so the end code must come one bit wider; likewise 765 runs for
# 1024.  7.5 MB is more than the table holds (codes 258..4093): the writer
# must emit a 12-bit clear code and start again at 9 bits within the strip;
# the two-byte pattern of 16 bits grows its runs about half as fast, and
# fills the table twice.
@pytest.mark.parametrize("bps,width,clears", [(8, 32_131 + 100, 0), (8, 292_995 + 100, 0), (8, 7_500_000, 1),
                                              (16, 3_750_000, 2)])
def test_constant_rows(tmp, bps, width, clears):
    samples = np.full((1, width), 0xA5 if bps == 8 else 0x1234, np.uint16)
    path = tmp / "constant.tif"
    write_tiff(path, samples, bps)
    ((offset, count),) = strips(path)
    codes = lzw_codes(path.read_bytes()[offset:offset + count])
    assert codes[0] == 256 and codes[-1] == 257  # the end code at the width a reader expects
    assert codes[1:-1].count(256) == clears
    assert_libtiff_reads(path, samples, bps, tmp / "scratch")
    np.testing.assert_array_equal(read_tiff(path)[0], samples)


def test_layout_of_many_strips(tmp):
    """100 x 100 at 16 bits: rows of 200 bytes, 40 rows per strip, strips of 40, 40 and 20 rows."""
    path = tmp / "layout.tif"
    write_tiff(path, random_samples((100, 100), 16, seed=3), 16)
    entries, at, data = directory(path)
    assert list(entries) == [256, 257, 258, 259, 262, 273, 277, 278, 279, 284]
    assert entries == {256: (SHORT, 1, 100), 257: (SHORT, 1, 100), 258: (SHORT, 1, 16), 259: (SHORT, 1, 5),
                       262: (SHORT, 1, 1), 273: (LONG, 3, entries[273][2]), 277: (SHORT, 1, 1),
                       278: (LONG, 1, 40), 279: (LONG, 3, entries[273][2] + 12), 284: (SHORT, 1, 1)}
    table = entries[273][2]
    assert at == table + 24
    pieces = strips(path)
    assert pieces[0][0] == 8
    end = 8
    for offset, count in pieces:
        assert offset == end
        assert data[offset] == 0x80  # the clear code 256 in 9 bits
        codes = lzw_codes(data[offset:offset + count])
        assert codes[0] == 256 and codes[-1] == 257
        end = offset + count + count % 2
        if count % 2:
            assert data[offset + count] == 0  # pad byte, not counted
    assert table == end
    assert any(count % 2 for _, count in pieces), "no odd strip to show the pad byte"


def test_layout_of_one_strip(tmp):
    """64 x 64 at 8 bits: one strip, no strip tables, the directory right after the strip."""
    path = tmp / "one.tif"
    write_tiff(path, random_samples((64, 64), 8, seed=1), 8)
    entries, at, data = directory(path)
    assert data[:4] == b"II\x2a\x00"
    count = entries[279][2]
    assert entries[273] == (LONG, 1, 8) and entries[279][:2] == (LONG, 1)
    assert entries[278] == (LONG, 1, 128)  # may exceed the height
    assert at == 8 + count + count % 2


@pytest.mark.parametrize("text,entry,strip", [
    ("abc", (ASCII, 4, int.from_bytes(b"abc\0", "little")), 8),  # in the field
    ("abcd", (ASCII, 5, 8), 14),  # at offset 8, padded to even
])
def test_description(tmp, text, entry, strip):
    path = tmp / "described.tif"
    write_tiff(path, [[1, 2, 3]], 8, description=text)
    entries, _, data = directory(path)
    assert len(entries) == 11
    assert entries[270] == entry and entries[273][2] == strip
    if strip > 8:
        assert data[8:strip] == text.encode() + b"\0\0"
    assert run("imgio_probe", "header", path, "d").stdout.decode().split(" ", 3)[3] == text + "\n"
    assert_libtiff_reads(path, [[1, 2, 3]], 8, tmp / "scratch")


@pytest.mark.parametrize("shape,width_type,height_type", [
    ((1, 65535), SHORT, SHORT), ((1, 65536), LONG, SHORT), ((65535, 1), SHORT, SHORT), ((65536, 1), SHORT, LONG)])
def test_size_types(tmp, shape, width_type, height_type):
    samples = random_samples(shape, 1)
    path = tmp / "sized.tif"
    write_tiff(path, samples, 1)
    entries, _, _ = directory(path)
    assert entries[256] == (width_type, 1, shape[1]) and entries[257] == (height_type, 1, shape[0])
    assert_libtiff_reads(path, samples, 1, tmp / "scratch")


def store(target, samples, bps, limit_blocks=None):
    """Runs the writer, under a file size limit (in 512-byte blocks) if given;
    with SIGXFSZ ignored, a write past the limit fails with EFBIG."""
    command = [str(program("imgio_probe")), "write", str(target), samples.shape[1], samples.shape[0], bps]
    if limit_blocks:
        command = ["sh", "-c", 'trap "" XFSZ; ulimit -f %d; exec "$0" "$@"' % limit_blocks] + command
    return subprocess.run([str(c) for c in command], input=samples.astype("<u2").tobytes(), capture_output=True)


@pytest.mark.parametrize("case", ["missing directory", "full disk", "file size limit", "directory as target"])
def test_failed_store_keeps_the_old_file(tmp, case):
    samples = random_samples((200, 200), 16)
    old = b"the image stored before"
    target = {"missing directory": tmp / "no such directory" / "out.tif", "full disk": "/dev/full",
              "directory as target": tmp / "out.tif"}.get(case, tmp / "out.tif")
    if case == "file size limit":
        target.write_bytes(old)
    if case == "directory as target":
        target.mkdir()
    before = sorted(os.listdir(tmp))
    result = store(target, samples, 16, limit_blocks=4 if case == "file size limit" else None)
    assert (result.returncode, result.stderr.decode()) == (1, "%s : file not stored.\n" % target)
    assert sorted(os.listdir(tmp)) == before  # no temporary file left beside the target
    if case == "file size limit":
        assert target.read_bytes() == old


@pytest.mark.parametrize("name", ["out.tif", "x" * 251 + ".tif"])  # the longest name a directory takes
def test_store_replaces_an_old_file(tmp, name):
    path = tmp / name
    path.write_bytes(b"x" * 100000)
    samples = random_samples((5, 7), 8)
    write_tiff(path, samples, 8)
    np.testing.assert_array_equal(read_tiff(path)[0], samples)
    assert os.listdir(tmp) == [name]
