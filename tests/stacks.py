"""Input images and slice stacks for the tool tests."""
import fcntl
import os
import struct
import subprocess
import termios
import time

import numpy as np
import tifffile

from conftest import program
from tiffs import read_tiff, write_tiff


def write_input(path, samples, bps):
    """Writes an input image: with tifffile where it can (8 and 16 bits, an
    independent writer, uncompressed), with the suite's writer otherwise."""
    if bps in (8, 16):
        tifffile.imwrite(path, np.asarray(samples, f"u{bps // 8}"))
    else:
        write_tiff(path, samples, bps)


def write_stack(directory, slices, bps, names=None):
    """Writes slices s00.tif, s01.tif, ... (or the given names); returns the names."""
    directory.mkdir(exist_ok=True)
    names = names or [f"s{z:02}.tif" for z in range(len(slices))]
    for name, samples in zip(names, slices):
        write_input(directory / name, samples, bps)
    return names


def read_stack(directory, names=None):
    """The samples of the named slices, or of every file in name order, as a 3D array."""
    names = names or sorted(os.listdir(directory))
    return np.stack([read_tiff(directory / name)[0] for name in names])


def tiff_bytes(path, samples, bps):
    write_tiff(path, samples, bps)
    return path.read_bytes()


def growing_slice(fifo, first, second, command, pause=0):
    """Runs `command` while `fifo` serves the TIFF bytes `first` to the first
    reader and `second` to the next: a slice that changes after the stack was
    listed.  Holding the FIFO open read-write, the test never lets a reader see
    an end of file, and it writes `second` only once `first` has been taken
    (and `pause` seconds more have passed)."""
    os.mkfifo(fifo)
    fd = os.open(fifo, os.O_RDWR)
    try:
        os.write(fd, first)
        tool = subprocess.Popen([str(program(command[0]))] + [str(a) for a in command[1:]],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        pending = lambda: struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
        while pending() and tool.poll() is None:
            time.sleep(0.001)
        time.sleep(pause)
        os.write(fd, second)
        _, err = tool.communicate(timeout=600)
        return tool.returncode, err.decode()
    finally:
        os.close(fd)
