"""Whatever a file holds, the reader returns rows or ends with one of its
messages: it never crashes, hangs or takes memory that the file's own size
does not justify.

Damaged variants of valid files (seeded, so every run tries the same ones)
and tiny files that claim enormous images go through the probe; under the
sanitizer build any memory error fails the run as well.
"""
import os
import random
import re
import resource
import struct
import subprocess
import tempfile
import threading
import zlib

import numpy as np
import pytest

from conftest import program
from tiffs import write_plain_tiff, write_tiff

MESSAGES = {
    "file not found.", "unexpected end of file.", "bad magic number.", "no image file directory.",
    "missing image size.", "too large image size.", "bad bits per sample.",
    "no allocatable memory for image description.", "missing image description.",
    "unknown image compression method.", "bad photometric interpretation.", "unknown fill order.",
    "bad samples per pixel.", "bad rows per strip.", "bad planar configuration.", "unknown differencing predictor.",
    "no allocatable memory for cell.", "no allocatable memory for strip offset.",
    "no allocatable memory for strip bytes count.", "missing strip offset.", "missing strip bytes count.",
    "bad number of strip offset.", "bad number of strip bytes count.", "too few codes.", "LZW too few codes.",
    "LZW unexpected end of code.", "LZW bad code after clear code.", "LZW missing clear code.", "LZW bad code.",
    "MPB too few codes.",
}
# AddressSanitizer's own note on a refused allocation, not a line of the reader.
SANITIZER_NOTE = re.compile(r"==\d+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes")
WARNINGS = {"too many codes", "LZW too many data", "LZW too many code", "LZW missing end of code",
            "MPB too many data", "MPB too many code"}


def probe(*args, address_space=None):
    """Runs the probe; returns (status, standard output, standard error lines, resource usage).
    A run that hangs is killed, which its status then shows."""
    limit = (lambda: resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))) if address_space else None
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        child = subprocess.Popen([str(program("imgio_probe"))] + [str(a) for a in args], stdout=out, stderr=err,
                                 preexec_fn=limit)
        guard = threading.Timer(120, child.kill)
        guard.start()
        _, wait_status, usage = os.wait4(child.pid, 0)  # reaped here for its own usage, not the session's
        guard.cancel()
        child.returncode = os.waitstatus_to_exitcode(wait_status)
        out.seek(0)
        err.seek(0)
        lines = [line for line in err.read().decode(errors="replace").splitlines() if not SANITIZER_NOTE.fullmatch(line)]
        return child.returncode, out.read(), lines, usage


def assert_reported(path, status, out, lines):
    """Status 0 with the samples, or 1 with one message last; warnings only before it."""
    assert status in (0, 1), (status, lines)
    *warnings, last = lines if status == 1 else lines + [None]
    for line in warnings:
        text = re.fullmatch(re.escape(str(path)) + r" : (.*) \(warning\)\.", line)
        assert text and text.group(1) in WARNINGS, line
    if status == 1:
        assert last.startswith(f"{path} : ") and last[len(f"{path} : "):] in MESSAGES, last
    else:
        width, height, bps = map(int, out.partition(b"\n")[0].split())
        assert len(out.partition(b"\n")[2]) == 2 * width * height and 1 <= bps <= 16


def seed_files(tmp):
    """Small valid files of every compression, byte order and strip layout."""
    rng = np.random.default_rng(7)
    write_plain_tiff(tmp / "source12.tif", rng.integers(0, 4096, (9, 11)), 12, ">", rows_per_strip=4)
    write_plain_tiff(tmp / "source8.tif", rng.integers(0, 256, (9, 11)), 8)
    write_plain_tiff(tmp / "source16.tif", rng.integers(0, 65536, (9, 11)), 16)
    seeds = [tmp / "source12.tif"]
    for name, source, options in [("none.tif", "source8.tif", ["-c", "none", "-B", "-r", "3"]),
                                  ("packbits.tif", "source12.tif", ["-c", "packbits", "-r", "2", "-f", "lsb2msb"]),
                                  ("lzw.tif", "source16.tif", ["-c", "lzw:2", "-B", "-r", "4"])]:
        subprocess.run(["tiffcp"] + options + [tmp / source, tmp / name], check=True, capture_output=True)
        seeds.append(tmp / name)
    write_tiff(tmp / "ours.tif", rng.integers(0, 16, (40, 3000)), 4)  # LZW, 3 strips of 16 rows
    return seeds + [tmp / "ours.tif"]


EXTREMES = [0, 1, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]


def mutate(data, rng, hot):
    """One seeded change, most often at a `hot` position (header and
    directory), where a changed byte reaches a check rather than a sample."""
    data = bytearray(data)
    hot = [at for at in hot if at < len(data)]
    at = rng.choice(hot) if hot and rng.random() < 0.7 else rng.randrange(len(data))
    kind = rng.randrange(4)
    if kind == 0:
        data[at] ^= 1 << rng.randrange(8)
    elif kind == 1:
        data[at] = rng.randrange(256)
    elif kind == 2:
        data[at:at + 4] = struct.pack("<I", rng.choice(EXTREMES))[: len(data) - at]
    else:
        del data[rng.randrange(len(data)):]
    return bytes(data)


def test_damaged_files(tmp):
    rng = random.Random(2024)
    outcomes = set()
    for seed in seed_files(tmp):
        original = seed.read_bytes()
        (directory,) = struct.unpack_from(">I" if original[:2] == b"MM" else "<I", original, 4)
        hot = list(range(8)) + list(range(directory, len(original)))
        for i in range(60):
            path = tmp / f"damaged_{seed.stem}_{i}.tif"
            data = original
            for _ in range(rng.randrange(1, 4)):
                data = mutate(data, rng, hot)
            path.write_bytes(data)
            status, out, lines, _ = probe("read", path)
            assert_reported(path, status, out, lines)
            outcomes.add(status)
            path.unlink()
    assert outcomes == {0, 1}  # the variants reached both ends


def sanitized():
    return b"__asan_init" in program("imgio_probe").read_bytes()


def assert_little_memory(usage):
    """Samples are allocated for the claimed size but only touched as data
    arrives.  (AddressSanitizer writes the shadow of a whole block, an eighth
    of its size, so there only the plain build can show this.)"""
    if not sanitized():
        assert usage.ru_maxrss < 100 * 1024, usage.ru_maxrss  # kilobytes


def craft(path, entries, data=b""):
    """A little-endian TIFF: `data` at offset 8, then the directory of (tag, type, count, value) entries."""
    directory = 8 + len(data) + len(data) % 2
    body = struct.pack("<2sHI", b"II", 42, directory) + data + b"\0" * (len(data) % 2)
    body += struct.pack("<H", len(entries)) + b"".join(struct.pack("<HHII", *e) for e in entries) + b"\0" * 4
    path.write_bytes(body)


def image(width, height, compression=1, strips=(1, 8, 4096), rows_per_strip=None):
    """The entries of a grey 8-bit image; strips = (count, StripOffsets value, StripByteCounts value)."""
    count, offsets, counts = strips
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, 8), (259, 3, 1, compression),
               (262, 3, 1, 1), (273, 4, count, offsets), (279, 4, count, counts)]
    return entries + ([(278, 4, 1, rows_per_strip)] if rows_per_strip else [])


BIG = 0x7FFFFFFF
LZW_CLEAR_A = bytes([0x80, 0x10, 0x40])  # clear, 'A', and no more codes


@pytest.mark.parametrize("entries,data,messages", [
    # rows of 2^31 - 1 samples, with a few bytes of data
    (image(BIG, 1), b"abcd", {"unexpected end of file.", "no allocatable memory for cell."}),
    (image(1, BIG), b"abcd", {"unexpected end of file.", "no allocatable memory for cell."}),
    (image(BIG, BIG), b"abcd", {"no allocatable memory for cell."}),
    (image(BIG, 1, 5, (1, 8, 3)), LZW_CLEAR_A, {"LZW too few codes.", "no allocatable memory for cell."}),
    (image(BIG, 1, 32773, (1, 8, 2)), b"\x81\x00", {"MPB too few codes.", "no allocatable memory for cell."}),
    # strip tables of millions of strips in a tiny file
    (image(1, 5_000_000, strips=(5_000_000, 8, 8), rows_per_strip=1), b"abcd", {"unexpected end of file."}),
    (image(1, 5_000_000, strips=(4_000_000, 8, 8), rows_per_strip=1), b"abcd", {"bad number of strip offset."}),
    (image(1, 5_000_000, strips=(5_000_000, 0xFFFFFFF0, 8), rows_per_strip=1), b"", {"unexpected end of file."}),
    # a strip that claims 4 GB of a 4-byte file
    (image(1000, 1000, strips=(1, 8, 0xFFFFFFFF)), b"abcd", {"unexpected end of file."}),
], ids=["wide", "tall", "wide-and-tall", "wide-lzw", "wide-packbits", "million-strips",
        "million-strips-miscounted", "strip-table-past-end", "huge-strip"])
def test_huge_claims(tmp, entries, data, messages):
    path = tmp / "claims.tif"
    craft(path, entries, data)
    status, out, lines, usage = probe("read", path)
    assert status == 1 and len(lines) == 1 and lines[0][len(f"{path} : "):] in messages, lines
    assert_little_memory(usage)


def test_huge_description(tmp):
    path = tmp / "description.tif"
    craft(path, image(1, 1) + [(270, 2, 0xFFFFFFFF, 8)], b"some text")
    status, _, lines, usage = probe("header", path, "d")
    assert (status, lines) == (1, [f"{path} : missing image description."])
    assert_little_memory(usage)


@pytest.mark.skipif(sanitized(), reason="the sanitizer runtime needs more address space than the limit leaves")
@pytest.mark.parametrize("entries,message", [
    (image(30000, 30000), "no allocatable memory for cell."),
    # 400 MB of samples fit, 800 MB of strip offsets do not
    (image(1, 200_000_000, strips=(200_000_000, 8, 8), rows_per_strip=1), "no allocatable memory for strip offset."),
], ids=["cells", "strip-offsets"])
def test_allocation_failures(tmp, entries, message):
    path = tmp / "limited.tif"
    craft(path, entries, b"abcd")
    status, _, lines, _ = probe("read", path, address_space=1 << 30)
    assert (status, lines) == (1, [f"{path} : {message}"])


def zeros_stream(size):
    """A zlib stream of `size` zero bytes, about a thousandth of that."""
    compressor = zlib.compressobj(9)
    chunk = bytes(1 << 24)
    parts = [compressor.compress(chunk[:min(len(chunk), size - at)]) for at in range(0, size, len(chunk))]
    return b"".join(parts) + compressor.flush()


def test_a_deflate_bomb_is_inflated_only_as_far_as_its_strip(tmp):
    # One pixel whose strip is a megabyte that inflates to a gigabyte.
    stream = zeros_stream(1 << 30)
    path = tmp / "bomb.tif"
    craft(path, image(1, 1, compression=8, strips=(1, 8, len(stream))), stream)
    status, out, lines, usage = probe("read", path)
    assert (status, lines) == (0, [f"{path} : Deflate too many data (warning)."])
    assert out == b"1 1 8\n\0\0"
    assert usage.ru_maxrss < 100 * 1024, usage.ru_maxrss  # kilobytes, against a gigabyte


def shared_pages(path, pages, width, height, stream):
    """A multi-page 8-bit file whose every page is one Deflate strip pointing at the same `stream`."""
    entry_count = 9
    ifd_size = 2 + 12 * entry_count + 4
    first = 8 + len(stream) + len(stream) % 2
    with open(path, "wb") as f:
        f.write(struct.pack("<2sHI", b"II", 42, first) + stream + b"\0" * (len(stream) % 2))
        for k in range(pages):
            following = first + (k + 1) * ifd_size if k + 1 < pages else 0
            entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, 8), (259, 3, 1, 8), (262, 3, 1, 1),
                       (273, 4, 1, 8), (277, 3, 1, 1), (278, 4, 1, height), (279, 4, 1, len(stream))]
            f.write(struct.pack("<H", entry_count) + b"".join(struct.pack("<HHII", *e) for e in entries)
                    + struct.pack("<I", following))


@pytest.mark.parametrize("pages", [100, 10000])
def test_pages_sharing_one_strip_cannot_claim_any_volume(tmp, pages):
    # Each page alone decodes within what the file could hold; together they
    # claim 100 (or 10000) megabytes from some kilobytes.
    path = tmp / "pages.tif"
    shared_pages(path, pages, 1000, 1000, zeros_stream(1000 * 1000))
    status, _, lines, usage = probe("page", path, pages - 1)
    assert (status, lines) == (1, [f"{path} : image data larger than the file can hold."])
    assert usage.ru_maxrss < 100 * 1024, usage.ru_maxrss
    # the same bytes as a single page read as they always have
    shared_pages(path, 1, 1000, 1000, zeros_stream(1000 * 1000))
    status, _, lines, _ = probe("page", path, 0)
    assert (status, lines) == (0, [])
