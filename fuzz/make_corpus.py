#!/usr/bin/python3
"""Seeds for the fuzz targets: TIFF files from the suite's writer, PIL and
tiffcp (byte orders, predictor, fill order, rows per strip, compressions),
slice listings of every option form, range lists, and samples for vorn's
whole path (images, multi-page files and slice directories of masks small
enough to be solved, with and without a pore list).

    make_corpus.py CORPUS_DIR PROBE   (PROBE: the suite's tests/imgio_probe)
"""
import io
import subprocess
import sys
from pathlib import Path

import numpy as np
import tifffile
from PIL import Image


def main(corpus, probe):
    tiffs, listings, ranges, vorn_inputs = (corpus / name for name in ("tiff_reader", "slice_listing", "range_list",
                                                                        "vorn_path"))
    for directory in (tiffs, listings, ranges, vorn_inputs):
        directory.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(1)
    ours = []
    for bps in (1, 4, 8, 12, 16):
        samples = rng.integers(0, 2**bps, (7, 13)) // 3 * 3  # runs that LZW can match
        path = tiffs / f"ours-{bps}.tif"
        subprocess.run([probe, "write", path, "13", "7", str(bps)], input=samples.astype("<u2").tobytes(), check=True)
        ours.append(path)
    grey = rng.integers(0, 256, (6, 11), dtype=np.uint8)
    for compression in ("raw", "packbits", "tiff_lzw"):
        Image.fromarray(grey).save(tiffs / f"pil-8-{compression}.tif", compression=compression)
    Image.fromarray(grey > 127).save(tiffs / "pil-1.tif")
    Image.fromarray(grey.astype(np.uint16) * 257).save(tiffs / "pil-16.tif")
    variants = {"none": ["-c", "none"], "lzw": ["-c", "lzw"], "predictor": ["-c", "lzw:2"],
                "packbits": ["-c", "packbits"], "big-endian": ["-B", "-c", "lzw"], "little-endian": ["-L"],
                "fill-order": ["-f", "lsb2msb"], "rows-1": ["-r", "1"], "rows-3": ["-r", "3", "-c", "lzw:2"]}
    for source in (ours[2], ours[4], ours[0]):
        for name, options in variants.items():
            if source == ours[0] and "lzw:2" in options:
                continue  # libtiff has no predictor for 1 bit
            target = tiffs / f"tiffcp-{source.stem}-{name}.tif"
            subprocess.run(["tiffcp"] + options + [str(source), str(target)], check=True, capture_output=True)
    # First line: the option form ("file", "inline" or anything for a sorting
    # order picked by its hash); then the names.
    for i, text in enumerate(["-\n10.tif\n2.tif\nb.tif\n", "--n\n-3.tif\n+inf\n-nan\n7e2.tif\nx\n.tmp-abc123\n",
                              "file\na.tif\nb c.tif\n", "inline\nz.tif\na.tif\n", "r\n0x1p3\n-0x\n1e999\n"]):
        (listings / f"seed-{i}").write_text(text)
    for i, text in enumerate(["0", "3-5,9", "-2", "1000-", "-", ",,", "1-0", "99999999999", "1,-,2-"]):
        (ranges / f"seed-{i}").write_bytes(bytes([i % 3 == 0 and 255 or 4, 1]) + text.encode())
    write_vorn_inputs(vorn_inputs, rng)


def tiff(array, **options):
    stream = io.BytesIO()
    tifffile.imwrite(stream, array, **options)
    return stream.getvalue()


def sample_input(pore, files, directory=False):
    """vorn_path's input: the form, the pore list, then one file or the slices."""
    head = bytes([int(directory), len(pore)]) + pore.encode()
    if not directory:
        return head + files[0]
    body = bytes([len(files) - 1])
    for k, data in enumerate(files):
        body += (len(data).to_bytes(2, "little") if k + 1 < len(files) else b"") + data
    return head + body


def write_vorn_inputs(directory, rng):
    # Masks of at most a few hundred pore cells, so that they are solved.
    mask = (rng.random((4, 9, 12)) < 0.7).astype(np.uint8)
    snake = np.zeros((15, 15), np.uint8)
    snake[:, ::2] = 1
    snake[0, 1::4] = snake[-1, 3::4] = 1
    seeds = {
        "image": ("", [tiff(mask[0])]),
        "snake": ("", [tiff(snake, compression="zlib")]),
        "multi-page": ("", [tiff(mask, byteorder=">")]),
        "labels": ("2-3", [tiff(mask * rng.integers(1, 4, mask.shape, dtype=np.uint8), tile=(16, 16))]),
        "signed": ("<0", [tiff((mask.astype(np.int16) - 1) * 1000)]),
        "float": (">=0.5,=-1", [tiff(mask.astype(np.float32) * 0.75, compression="zlib", predictor=False)]),
        "slices": ("", [tiff(plane) for plane in mask]),
    }
    for name, (pore, files) in seeds.items():
        (directory / f"seed-{name}").write_bytes(sample_input(pore, files, directory=name == "slices"))


if __name__ == "__main__":
    main(Path(sys.argv[1]), sys.argv[2])
