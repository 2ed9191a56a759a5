"""Faults from outside: a full file system, a writer killed mid-write, a
closed standard output.  Each ends with one line and status 1 (or, killed,
with nothing torn), keeps the old target whole, and the next run works."""
import os
import resource
import shutil
import signal
import subprocess
import time

import numpy as np
import pytest

from conftest import SANITIZER_MARKS, program, run
from stacks import read_stack
from tiffs import read_tiff, write_tiff


def start(tool, *args, limit=None, **options):
    """Starts a program, under a file-size limit in bytes if given."""
    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return subprocess.Popen([str(program(tool))] + [str(a) for a in args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=limited if limit else None, **options)


def assert_refused(process, message):
    """Status 1 and exactly `message` on standard error; not a signal."""
    _, err = process.communicate(timeout=600)
    err = err.decode()
    assert not any(mark in err for mark in SANITIZER_MARKS), err
    assert (process.returncode, err) == (1, message + "\n")


def leftovers(directory):
    return [name for name in os.listdir(directory) if name.startswith(".tmp-")]


class TestFullFileSystem:
    def test_file_size_limit(self, tmp):
        old = tmp / "t.tif"
        write_tiff(old, np.ones((3, 3)), 8)
        before = old.read_bytes()
        assert_refused(start("gado_2d", 600, 600, 16, old, limit=8192), f"{old} : file not stored.")
        assert old.read_bytes() == before and not leftovers(tmp)
        run("gado_2d", 600, 600, 16, old)
        assert read_tiff(old)[0].shape == (600, 600)

    def test_file_size_limit_in_place(self, tmp):
        mask, field = tmp / "mask", tmp / "field"
        mask.mkdir()
        field.mkdir()
        run("gado_3d", 300, 200, 4, 1, mask)
        run("gado_3d", 300, 200, 4, 8, field)
        old = read_stack(field)
        assert_refused(start("vorn_3d_0_dp", mask, field, 1, field, limit=4096), f"{field}/0.tif : file not stored.")
        assert not leftovers(field)
        np.testing.assert_array_equal(read_stack(field), old)
        run("vorn_3d_0_dp", mask, field, 1, field)
        assert not np.array_equal(read_stack(field), old)

    def test_small_file_system(self, tmp):
        """A tmpfs of 64 KiB, mounted in a mount namespace of the test's own."""
        if not shutil.which("unshare"):
            pytest.skip("no unshare")
        disk = tmp / "disk"
        disk.mkdir()
        script = (f'mount -t tmpfs -o size=64k none "{disk}" || exit 99; cd "{disk}"; '
                  f'"{program("gado_2d")}" 8 8 8 t.tif || exit 98; cp t.tif old.tif; '
                  f'"{program("gado_2d")}" 1000 1000 16 t.tif; echo "status $?"; '
                  f'cmp t.tif old.tif && ls -A; "{program("gado_2d")}" 9 9 8 t.tif && echo next')
        result = subprocess.run(["unshare", "-rm", "sh", "-c", script], capture_output=True, timeout=600)
        if result.returncode == 99 or result.stderr.startswith(b"unshare:"):
            pytest.skip("cannot mount a tmpfs here")
        assert result.stderr.decode() == "t.tif : file not stored.\n"
        assert result.stdout.decode().split("\n") == ["status 1", "old.tif", "t.tif", "next", ""]


def test_writer_killed_mid_write_leaves_a_harmless_leftover(tmp):
    """SIGKILL while a slice is written: every slice is old or new, and the
    temporary file left behind does not count as a slice of the stack."""
    field = tmp / "field"
    field.mkdir()
    (tmp / "small").mkdir()
    run("gado_3d", 40, 30, 3, 8, field)
    old = read_stack(field)
    writer = start("gado_3d", 3000, 3000, 3, 16, field)
    while not leftovers(field) and writer.poll() is None:
        time.sleep(0.005)
    writer.send_signal(signal.SIGKILL)
    assert writer.wait() == -signal.SIGKILL
    assert len(leftovers(field)) == 1
    for name, samples in zip(sorted(n for n in os.listdir(field) if not n.startswith(".")), old):
        new, _ = read_tiff(field / name)
        assert new.shape == (3000, 3000) or np.array_equal(new, samples)
    run("plim_3d", field, 40, 30, 3, tmp / "small")
    run("gado_3d", 40, 30, 3, 8, field)
    np.testing.assert_array_equal(read_stack(field, ["0.tif", "1.tif", "2.tif"]), old)


@pytest.mark.parametrize("command", [["quorl", "noise.tif", "1-"], ["tesk_2d", "noise.tif", "noise.tif", 8, "/dev/stdout"]],
                         ids=["results", "image"])
def test_closed_standard_output(tmp, command):
    noise = np.random.default_rng(5).integers(0, 2, (1000, 1000))
    write_tiff(tmp / "noise.tif", noise, 1)
    reader = start(*command, cwd=tmp)
    reader.stdout.readline()
    reader.stdout.close()
    message = "standard output : write error." if command[0] == "quorl" else "/dev/stdout : file not stored."
    assert_refused(reader, message)
    run(*command[:-1], tmp / "out.tif" if command[0] == "tesk_2d" else command[-1], cwd=tmp)
