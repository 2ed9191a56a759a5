"""Where outputs go: an empty output directory, 3D runs whose output is their
input, leftovers of a killed writer in a slice directory, and messages about
paths that the system or the reader would otherwise misreport."""
import filecmp
import os
import shutil

import numpy as np
import pytest

from conftest import fails, run
from solvers import linear_field, percolating_mask
from stacks import read_stack, write_stack
from tiffs import read_tiff, write_tiff

VORN_3D = [f"vorn_3d_{k}_{p}" for k in (0, 1, 4) for p in ("sp", "dp")] + ["vorn_3d_classic"]


@pytest.fixture
def stacks(tmp):
    """A small mask stack and a 16-bit linear field stack beside it."""
    mask = percolating_mask((3, 4, 5), 0.7, seed=3)
    write_stack(tmp / "mask", mask, 1)
    write_stack(tmp / "field", linear_field(mask.shape, 16), 16)
    return tmp


def same_tree(a, b):
    names = sorted(os.listdir(a))
    return names == sorted(os.listdir(b)) and all(filecmp.cmp(a / n, b / n, shallow=False) for n in names)


# An empty directory name would put the slices in the root directory.
@pytest.mark.parametrize("command", [
    ["gado_3d", 5, 4, 3, 8], ["gado_3d", "mask", 8], ["brux_3d", "mask", 1, 1, 1], ["plim_3d", "field", 2, 2, 2],
    ["plim_3d", "field", "mask"], ["tesk_3d", "mask", "field", 8],
] + [[tool, "mask", "field", 1] for tool in VORN_3D])
def test_empty_output_directory_is_refused(stacks, command):
    root = set(os.listdir("/"))
    fails(command[0], *command[1:], "", message=" : file not stored.", cwd=stacks)
    assert set(os.listdir("/")) == root


class TestInPlace:
    """A 3D run whose output directory is one it reads either works as it would
    out of place, or refuses before it writes anything."""

    @pytest.mark.parametrize("command", [
        [tool, "mask", "field", 3, "{field}"] for tool in VORN_3D] + [
        ["tesk_3d", "mask", "field", 8, "{field}"],
        ["tesk_3d", "mask", "field", 8, "{mask}"],
        ["gado_3d", "mask", 8, "{mask}"],
        ["brux_3d", "field", 1, 2, 1, "{field}"],
        ["brux_3d", "field", 2, 2, 2, "{field}"],
        ["plim_3d", "field", 2, 2, 2, "{field}"],   # old slice 1 is never read, so it may be replaced
        ["plim_3d", "field", 7, 9, 3, "{field}"],
        ["plim_3d", "field", "mask", "{field}"],
    ])
    def test_works_as_out_of_place(self, stacks, command):
        # Numbered names, which numbered output names meet.
        for directory in ("mask", "field"):
            for z, old in enumerate(sorted(os.listdir(stacks / directory))):
                os.rename(stacks / directory / old, stacks / directory / f"{z}.tif")
        here = command[-1].strip("{}")
        shutil.copytree(stacks / here, stacks / "copy")
        (stacks / "out").mkdir()
        away = run(*command[:-1], "out", cwd=stacks).stdout
        assert run(*command[:-1], here, cwd=stacks).stdout == away
        for name in os.listdir(stacks / "out"):
            assert filecmp.cmp(stacks / "out" / name, stacks / here / name, shallow=False)
        # Whatever was not replaced is the old slice.
        for name in set(os.listdir(stacks / here)) - set(os.listdir(stacks / "out")):
            assert filecmp.cmp(stacks / "copy" / name, stacks / here / name, shallow=False)

    @pytest.mark.parametrize("names,command,replaced", [
        # Four slices resampled to eight: new 1.tif would be written from old
        # 0.tif while old 1.tif is still to be read.
        (["0.tif", "1.tif", "2.tif", "3.tif"], ["plim_3d", "d", 8, 8, 8, "{d}"], "1.tif"),
        (["0.tif", "1.tif", "2.tif", "3.tif"], ["plim_3d", "d", 16, 16, 8, "{d}"], "1.tif"),
        # Numbered names sort after "+a.tif": new 0.tif would replace the last old slice first.
        (["+a.tif", "+b.tif", "0.tif"], ["brux_3d", "d", 1, 1, 1, "{d}"], "0.tif"),
    ])
    @pytest.mark.parametrize("spelling", ["d", "./d/"])
    def test_refused_before_anything_is_written(self, tmp, names, command, replaced, spelling):
        write_stack(tmp / "d", [np.full((8, 8), 10 * (z + 1)) for z in range(len(names))], 8, names)
        shutil.copytree(tmp / "d", tmp / "copy")
        args = [str(a).format(d=spelling) for a in command[1:]]
        fails(command[0], *args, message=f"{spelling}/{replaced} : would replace a slice not yet read.", cwd=tmp)
        assert same_tree(tmp / "d", tmp / "copy")


class TestLeftovers:
    """A writer killed mid-write leaves its temporary file ".tmp-" and six
    letters or digits; directory listings skip exactly those names."""

    def stack_with(self, tmp, extra):
        directory = tmp / "d"
        write_stack(directory, [np.ones((2, 3))] * 2, 8, ["a.tif", "b.tif"])
        (directory / extra).write_bytes(b"II*\0half a slice")
        return directory

    @pytest.mark.parametrize("option", ["-", "--r", "--n", "--nr"])
    def test_listing_skips_a_leftover(self, tmp, option):
        directory = self.stack_with(tmp, ".tmp-Ab3xZ9")
        out = run("imgio_probe", "slices", directory, option).stdout.decode().split("\n")
        assert out[0] == "3 2 2 8"

    @pytest.mark.parametrize("name", [".tmp-Ab3xZ", ".tmp-Ab3xZ90", ".tmp-Ab3x.9", ".tmpAb3xZ9", "x.tmp-Ab3xZ9"])
    def test_other_names_are_slices(self, tmp, name):
        directory = self.stack_with(tmp, name)
        fails("imgio_probe", "slices", directory, "-", message=f"{directory}/{name} : unexpected end of file.")

    def test_a_named_leftover_is_read(self, tmp):
        directory = self.stack_with(tmp, ".tmp-Ab3xZ9")
        fails("imgio_probe", "slices", directory, "-a.tif .tmp-Ab3xZ9",
              message=f"{directory}/.tmp-Ab3xZ9 : unexpected end of file.")


class TestPathMessages:
    def test_paths_beyond_the_system_limit(self, tmp):
        # Python itself cannot name such a directory in one path: it walks there.
        directory, fd = tmp, os.open(tmp, os.O_RDONLY)
        while len(str(directory)) < 5000:
            os.mkdir("y" * 250, dir_fd=fd)
            fd = os.open("y" * 250, os.O_RDONLY, dir_fd=fd)
            directory = directory / ("y" * 250)
        samples = np.arange(12).reshape(3, 4)
        write_tiff(directory / "a.tif", samples, 8)
        assert os.listdir(fd) == ["a.tif"]
        assert read_tiff(directory / "a.tif")[0].tolist() == samples.tolist()
        listed = ["4 3 1 8", f"{directory}/a.tif"]
        assert run("imgio_probe", "slices", directory, "-").stdout.decode().split("\n")[:2] == listed
        with open(os.open("names.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as names:
            names.write("a.tif\n")
        names = directory / "names.txt"
        assert run("imgio_probe", "slices", directory, names).stdout.decode().split("\n")[:2] == listed
        fails("imgio_probe", "read", directory / "b.tif", message=f"{directory}/b.tif : file not found.")

    def test_a_directory_is_not_an_image(self, tmp):
        fails("imgio_probe", "read", tmp, message=f"{tmp} : is a directory.")
        write_stack(tmp / "d", [np.ones((2, 2))], 8, ["a.tif"])
        (tmp / "d" / "b.tif").mkdir()
        fails("imgio_probe", "slices", tmp / "d", "-", message=f"{tmp}/d/b.tif : is a directory.")

    @pytest.mark.parametrize("name,shown", [("a\nb.tif", "a\\nb.tif"), ("a\rb\x01\x7f.tif", "a\\x0db\\x01\\x7f.tif"),
                                            ("tab\t\\.tif", "tab\t\\.tif")])
    def test_control_characters_in_a_path_keep_the_message_on_one_line(self, tmp, name, shown):
        fails("imgio_probe", "read", tmp / name, message=f"{tmp}/{shown} : file not found.")
        fails("gado_2d", 2, 2, 8, tmp / "none" / name, message=f"{tmp}/none/{shown} : file not stored.")
