"""The TIFF forms beyond the suite's own: Deflate, tiles, BigTIFF, multi-page
files and signed or floating-point samples.

Each file is written by libtiff (tiffcp from an uncompressed source) or by
tifffile, and must read equal to the samples it was made from, through the
tools' reader (first image, unsigned samples up to 16 bits) and through
TiffFile (any image, any sample format).  Hostile variants of the new forms
must fail with one line, and strips that share their bytes may not make a
small file decode to any size.
"""
import resource
import struct
import subprocess
import time
import zlib

import numpy as np
import pytest
import tifffile

from conftest import fails, program, run
from tiffs import read_tiff, write_plain_tiff

SHAPE = (29, 37)  # odd, so that 16 x 16 tiles are padded at both edges


def page(path, k=0):
    """Image k through TiffFile: (values, bps, format, pages)."""
    out = run("imgio_probe", "page", path, k).stdout
    head, _, data = out.partition(b"\n")
    width, height, bps, form, pages = map(int, head.split())
    return np.frombuffer(data, "<f8").reshape(height, width), bps, form, pages


def samples(dtype, shape=SHAPE, seed=0):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "f":
        return (rng.standard_normal(shape) * 1e3).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, shape, endpoint=True, dtype=np.int64).astype(dtype)


def patch_tag(path, tag, value):
    """Rewrites the first value of a SHORT or LONG tag of the first image in place."""
    with tifffile.TiffFile(path) as tif:
        entry = tif.pages[0].tags[tag]
        order, kind, at = tif.byteorder, entry.dtype, entry.valueoffset
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(struct.pack(order + ("H" if kind == 3 else "I"), value))


TIFFCP = [
    ("deflate", ["-c", "zip"]),
    ("deflate_predictor", ["-c", "zip:2"]),
    ("tiles", ["-t", "-w", "16", "-l", "16"]),
    ("tiles_lzw", ["-t", "-w", "16", "-l", "16", "-c", "lzw"]),
    ("tiles_packbits", ["-t", "-w", "16", "-l", "16", "-c", "packbits"]),
    ("tiles_deflate_predictor", ["-t", "-w", "16", "-l", "16", "-c", "zip:2"]),
    ("bigtiff_little", ["-8", "-L"]),
    ("bigtiff_big_lzw", ["-8", "-B", "-c", "lzw"]),
    ("bigtiff_big_tiles_deflate", ["-8", "-B", "-t", "-w", "16", "-l", "16", "-c", "zip"]),
    ("big_endian_deflate_strips", ["-B", "-c", "zip", "-r", "5"]),
]


@pytest.mark.parametrize("bps", [1, 8, 16])
@pytest.mark.parametrize("name,options", TIFFCP, ids=[c[0] for c in TIFFCP])
def test_libtiff_forms_read_as_written(tmp, bps, name, options):
    if bps == 1 and "zip:2" in options:
        pytest.skip("libtiff applies no predictor below 8 bits")
    expected = samples(np.uint16) >> (16 - bps)
    source, converted = tmp / "source.tif", tmp / "converted.tif"
    write_plain_tiff(source, expected, bps)
    subprocess.run(["tiffcp", *options, str(source), str(converted)], check=True, capture_output=True)
    got, got_bps = read_tiff(converted)
    assert got_bps == bps and np.array_equal(got, expected)
    values, _, _, pages = page(converted)
    assert pages == 1 and np.array_equal(values, expected)


def test_old_deflate_code_reads_as_the_new(tmp):
    expected = samples(np.uint8)
    path = tmp / "deflate.tif"
    tifffile.imwrite(path, expected, compression="zlib", photometric="minisblack")
    patch_tag(path, "Compression", 32946)
    assert np.array_equal(read_tiff(path)[0], expected)


TIFFFILE = [
    ("uint8_zlib", np.uint8, dict(compression="zlib")),
    ("uint16_zlib_predictor_big_endian", np.uint16, dict(compression="zlib", predictor=True, byteorder=">")),
    ("uint16_tiles_bigtiff", np.uint16, dict(tile=(16, 16), bigtiff=True)),
    ("int8", np.int8, {}),
    ("int16_big_endian", np.int16, dict(byteorder=">")),
    ("uint32", np.uint32, {}),
    ("int32_zlib_predictor", np.int32, dict(compression="zlib", predictor=True)),
    ("float32", np.float32, {}),
    ("float32_big_endian_tiles_zlib", np.float32, dict(byteorder=">", tile=(16, 16), compression="zlib")),
    ("float64_bigtiff", np.float64, dict(bigtiff=True)),
    ("float64_big_endian_zlib", np.float64, dict(byteorder=">", compression="zlib")),
]


@pytest.mark.parametrize("name,dtype,options", TIFFFILE, ids=[c[0] for c in TIFFFILE])
def test_sample_formats_read_as_written(tmp, name, dtype, options):
    expected = samples(dtype)
    path = tmp / "image.tif"
    tifffile.imwrite(path, expected, photometric="minisblack", **options)
    values, bps, form, _ = page(path)
    kind = np.dtype(dtype).kind
    assert (bps, form) == (8 * np.dtype(dtype).itemsize, {"u": 1, "i": 2, "f": 3}[kind])
    assert np.array_equal(values, expected.astype(np.float64))
    # the tools read unsigned samples up to 16 bits, and signed ones as stored
    if bps <= 16:
        got, _ = read_tiff(path)
        assert np.array_equal(got, expected.view(np.dtype(dtype).str.replace("i", "u")))
    else:
        fails("imgio_probe", "read", path, message=f"{path} : bad bits per sample.")


# libtiff's floating-point predictor (Predictor 3): each row's bytes laid
# out as planes, most significant bytes first, then differenced.  (libtiff
# 4.5 writes big-endian files of it that it cannot read back itself, so
# those are made by hand below.)
FLOAT_PREDICTOR = [
    ("float32_deflate", np.float32, ["-c", "zip:3"]),
    ("float32_lzw_strips", np.float32, ["-r", "5", "-c", "lzw:3"]),
    ("float64_tiles_deflate", np.float64, ["-t", "-w", "16", "-l", "16", "-c", "zip:3"]),
]


@pytest.mark.parametrize("name,dtype,options", FLOAT_PREDICTOR, ids=[c[0] for c in FLOAT_PREDICTOR])
def test_floating_point_predictor_reads_as_written(tmp, name, dtype, options):
    expected = samples(dtype)
    source, converted = tmp / "source.tif", tmp / "converted.tif"
    tifffile.imwrite(source, expected, photometric="minisblack")
    subprocess.run(["tiffcp", *options, str(source), str(converted)], check=True, capture_output=True)
    assert tifffile.TiffFile(converted).pages[0].predictor == 3
    assert np.array_equal(page(converted)[0], expected.astype(np.float64))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_floating_point_predictor_in_a_big_endian_file(tmp, dtype):
    expected = samples(dtype)
    height, width = expected.shape
    size = expected.itemsize
    planes = expected.astype(">" + expected.dtype.char).view(np.uint8).reshape(height, width, size)
    planes = planes.transpose(0, 2, 1).reshape(height, width * size)  # byte k of every sample, then k + 1
    strip = zlib.compress(np.diff(planes, axis=1, prepend=0).astype(np.uint8).tobytes())
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, 8 * size), (259, 3, 1, 8), (262, 3, 1, 1),
               (273, 4, 1, 8), (277, 3, 1, 1), (278, 4, 1, height), (279, 4, 1, len(strip)), (317, 3, 1, 3),
               (339, 3, 1, 3)]
    path = tmp / "big.tif"
    with open(path, "wb") as f:
        f.write(struct.pack(">2sHI", b"MM", 42, 8 + len(strip) + len(strip) % 2) + strip + b"\0" * (len(strip) % 2))
        f.write(struct.pack(">H", len(entries)))
        for tag, kind, count, value in entries:
            f.write(struct.pack(">HHI", tag, kind, count) +
                    (struct.pack(">HH", value, 0) if kind == 3 else struct.pack(">I", value)))
        f.write(struct.pack(">I", 0))
    assert np.array_equal(page(path)[0], expected.astype(np.float64))


def test_other_predictors_name_their_number_and_a_way_out(tmp):
    path = tmp / "predictor.tif"
    tifffile.imwrite(path, samples(np.uint16), photometric="minisblack", compression="zlib", predictor=True)
    patch_tag(path, "Predictor", 3)  # on integer samples
    fails("imgio_probe", "page", path, 0, message=f"{path} : floating-point predictor on integer samples.")
    fails("imgio_probe", "read", path, message=f"{path} : unknown differencing predictor.")
    patch_tag(path, "Predictor", 34894)
    fails("imgio_probe", "page", path, 0,
          message=f"{path} : unknown differencing predictor 34894 (convert it with tiffcp -c none).")
    fails("imgio_probe", "read", path, message=f"{path} : unknown differencing predictor.")


STACKS = [
    ("classic_little", {}),
    ("classic_big_zlib", dict(byteorder=">", compression="zlib")),
    ("bigtiff_little_tiles", dict(bigtiff=True, tile=(16, 16))),
    ("bigtiff_big", dict(bigtiff=True, byteorder=">")),
]


@pytest.mark.parametrize("name,options", STACKS, ids=[c[0] for c in STACKS])
def test_multi_page_file_reads_each_image_in_order(tmp, name, options):
    volume = samples(np.uint8, shape=(5,) + SHAPE)
    path = tmp / "stack.tif"
    tifffile.imwrite(path, volume, photometric="minisblack", **options)
    for k in range(len(volume)):
        values, _, _, pages = page(path, k)
        assert pages == len(volume) and np.array_equal(values, volume[k])
    # the tools take the first image, as they always have
    assert np.array_equal(read_tiff(path)[0], volume[0])


def test_unknown_compression_names_its_number_for_tiff_file_only(tmp):
    path = tmp / "jpegxl.tif"
    tifffile.imwrite(path, samples(np.uint8), photometric="minisblack")
    patch_tag(path, "Compression", 34712)
    fails("imgio_probe", "read", path, message=f"{path} : unknown image compression method.")
    fails("imgio_probe", "page", path, 0,
          message=f"{path} : unknown image compression method 34712 (convert it with tiffcp -c lzw).")


def first_directory(path):
    with tifffile.TiffFile(path) as tif:
        return tif.byteorder, tif.is_bigtiff, [p.offset for p in tif.pages]


def hostile_tile_table(path):
    tifffile.imwrite(path, samples(np.uint8), photometric="minisblack", tile=(16, 16))
    with tifffile.TiffFile(path) as tif:
        entry = tif.pages[0].tags["TileOffsets"]
        order, at = tif.byteorder, entry.offset + 4
    with open(path, "r+b") as f:  # one tile fewer than the image needs
        f.seek(at)
        f.write(struct.pack(order + "I", entry.count - 1))
    return "bad number of tile offset."


def hostile_bigtiff_offset(path):
    tifffile.imwrite(path, samples(np.uint8), photometric="minisblack", bigtiff=True)
    with open(path, "r+b") as f:
        f.seek(8)
        f.write(struct.pack("<Q", 1 << 40))
    return "unexpected end of file."


def hostile_bigtiff_strip(path):
    tifffile.imwrite(path, samples(np.uint8), photometric="minisblack", bigtiff=True, compression="zlib")
    patch_offsets = tifffile.TiffFile(path)
    entry = patch_offsets.pages[0].tags["StripOffsets"]
    at = entry.valueoffset
    patch_offsets.close()
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(struct.pack("<Q", 1 << 40))
    return "Deflate too few codes."


def hostile_directory_loop(path):
    tifffile.imwrite(path, samples(np.uint8, shape=(3,) + SHAPE), photometric="minisblack")
    order, big, offsets = first_directory(path)
    with open(path, "r+b") as f:  # the last directory links back to the second
        f.seek(offsets[-1])
        (entries,) = struct.unpack(order + "H", f.read(2))
        f.seek(offsets[-1] + 2 + 12 * entries)
        f.write(struct.pack(order + "I", offsets[1]))
    return "image file directory loop."


HOSTILE = [hostile_tile_table, hostile_bigtiff_offset, hostile_bigtiff_strip, hostile_directory_loop]


@pytest.mark.parametrize("make", HOSTILE, ids=[f.__name__ for f in HOSTILE])
def test_hostile_new_forms_fail_with_one_line(tmp, make):
    path = tmp / "hostile.tif"
    message = make(path)
    fails("imgio_probe", "page", path, 0, message=f"{path} : {message}")
    if make is hostile_directory_loop:  # the tools never follow the chain
        run("imgio_probe", "read", path)


def sanitized(name):
    return b"__asan_init" in program(name).read_bytes()


def test_strips_sharing_their_bytes_cannot_claim_any_size(tmp):
    # 20000 rows of 20000 bytes, each row a strip pointing at the same bytes:
    # a 180 KB file claiming 400 MB of samples (800 MB as the tools hold them).
    width = height = 20000
    path = tmp / "shared.tif"
    data_at = 8
    tables_at = data_at + width
    directory_at = tables_at + 8 * height
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
               (273, 4, height, tables_at), (277, 3, 1, 1), (278, 4, 1, 1), (279, 4, height, tables_at + 4 * height)]
    with open(path, "wb") as f:
        f.write(b"II" + struct.pack("<HI", 42, directory_at) + bytes(range(256)) * (width // 256) + bytes(width % 256))
        f.write(struct.pack("<%dI" % height, *[data_at] * height) + struct.pack("<%dI" % height, *[width] * height))
        f.write(struct.pack("<H", len(entries)))
        for tag, kind, count, value in entries:
            f.write(struct.pack("<HHII", tag, kind, count, value) if kind == 4 else
                    struct.pack("<HHIHH", tag, kind, count, value, 0))
        f.write(struct.pack("<I", 0))
    # far less address space than decoding it whole would touch, and little time
    limit = None if sanitized("imgio_probe") else (lambda: resource.setrlimit(resource.RLIMIT_AS, (1 << 30,) * 2))
    start = time.monotonic()
    result = subprocess.run([str(program("imgio_probe")), "read", str(path)], capture_output=True, timeout=60,
                            preexec_fn=limit)
    assert (result.returncode, result.stderr.decode()) == (1, f"{path} : image data larger than the file can hold.\n")
    assert time.monotonic() - start < 10
