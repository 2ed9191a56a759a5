#!/usr/bin/python3
"""Seeds for the fuzz targets: TIFF files from the suite's writer, PIL and
tiffcp (byte orders, predictor, fill order, rows per strip, compressions),
slice listings of every option form, and range lists.

    make_corpus.py CORPUS_DIR PROBE   (PROBE: the suite's tests/imgio_probe)
"""
import subprocess
import sys
from pathlib import Path

import numpy as np
from PIL import Image


def main(corpus, probe):
    tiffs, listings, ranges = (corpus / name for name in ("tiff_reader", "slice_listing", "range_list"))
    for directory in (tiffs, listings, ranges):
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


if __name__ == "__main__":
    main(Path(sys.argv[1]), sys.argv[2])
