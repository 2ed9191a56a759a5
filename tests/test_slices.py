"""Slice stacks: listing orders, name files, inline lists, stack geometry and refusals.

Everything goes through `imgio_probe slices DIR OPTION`, which prints
"W H N BPS" and then the slice paths in order.
"""
import numpy as np
import pytest
import tifffile

from conftest import fails, run
from tiffs import write_tiff


def listing(directory, option):
    """(width, height, count, bps), [file names in order] as the stack lister returns them."""
    lines = run("imgio_probe", "slices", directory, option).stdout.decode().splitlines()
    prefix = f"{directory}/"
    assert all(line.startswith(prefix) for line in lines[1:]), lines
    return tuple(map(int, lines[0].split())), [line[len(prefix):] for line in lines[1:]]


def stack(directory, names, width=2, height=1, bps=8):
    """A directory of small slices under the given names (tifffile writes 8 and 16 bits)."""
    directory.mkdir(exist_ok=True)
    for name in names:
        if bps in (8, 16):
            tifffile.imwrite(directory / name, np.zeros((height, width), f"u{bps // 8}"))
        else:
            write_tiff(directory / name, np.zeros((height, width)), bps)
    return directory


@pytest.mark.parametrize("option, order", [
    ("-", ["1.tif", "10.tif", "2.tif"]),
    ("--r", ["2.tif", "10.tif", "1.tif"]),
    ("--n", ["1.tif", "2.tif", "10.tif"]),
    ("--nr", ["10.tif", "2.tif", "1.tif"]),
    ("--rn", ["10.tif", "2.tif", "1.tif"]),
    ("--nr-anything", ["10.tif", "2.tif", "1.tif"]),  # only the third and fourth characters count
])
def test_directory_orders(tmp, option, order):
    directory = stack(tmp / "d", ["10.tif", "2.tif", "1.tif"])
    assert listing(directory, option) == ((2, 1, 3, 8), order)


# Keys start at the first digit or sign and are read as "%lf" reads them;
# names without a key come first, by name, and "--nr" is the exact reverse.
NUMERIC = [
    "z_-3.tif",   # -3: the sign belongs to the number
    "a_0.tif",    # 0
    "b+2.tif",    # +2
    "a-b7.tif",   # no key: the "-" starts no number, and the scan stops there
    "plain.tif",  # no key
    "q.5e1.tif",  # 5: the scan starts at the digit, not at the dot; "5e1" is read with its exponent
    "m1.5.tif",   # 1.5: a fraction
]
NUMERIC_ASCENDING = ["a-b7.tif", "plain.tif", "z_-3.tif", "a_0.tif", "m1.5.tif", "b+2.tif", "q.5e1.tif"]


@pytest.mark.parametrize("option, order", [
    ("--n", NUMERIC_ASCENDING),
    ("--nr", NUMERIC_ASCENDING[::-1]),
])
def test_numeric_keys(tmp, option, order):
    assert listing(stack(tmp / "d", NUMERIC), option)[1] == order


def test_equal_keys_are_neighbours(tmp):
    names = listing(stack(tmp / "d", ["01.tif", "1.tif", "0.5.tif", "x.tif"]), "--n")[1]
    assert names[:2] == ["x.tif", "0.5.tif"] and set(names[2:]) == {"01.tif", "1.tif"}


def test_keys_that_read_as_nan_or_infinity_keep_the_numbers_sorted(tmp):
    # "%lf" reads "-nan", "+inf" and the like; they must not upset the order
    # of the ordinary numbers around them, whatever order the directory lists.
    names = ["5.tif", "a+nan.tif", "3.tif", "b-nan.tif", "1.tif", "c-inf.tif", "d+inf.tif", "4.tif"]
    ordered = ["b-nan.tif", "c-inf.tif", "1.tif", "3.tif", "4.tif", "5.tif", "d+inf.tif", "a+nan.tif"]
    directory = stack(tmp / "d", names)
    assert listing(directory, "--n")[1] == ordered
    assert listing(directory, "--nr")[1] == ordered[::-1]


def test_geometry_is_the_largest_of_each(tmp):
    directory = tmp / "d"
    stack(directory, ["a.tif"], width=100, height=7, bps=1)
    stack(directory, ["b.tif"], width=120, height=3, bps=16)
    stack(directory, ["c.tif"], width=90, height=9, bps=8)
    assert listing(directory, "-") == ((120, 9, 3, 16), ["a.tif", "b.tif", "c.tif"])


def test_every_entry_is_a_slice(tmp):
    directory = stack(tmp / "d", ["a.tif", "b.tif"])
    (directory / "notes.txt").write_text("not an image\n")
    fails("imgio_probe", "slices", directory, "-", message=f"{directory}/notes.txt : bad magic number.")


def test_directory_path_of_any_length(tmp):
    directory = tmp
    while len(str(directory)) < 1500:
        directory = directory / ("x" * 200)
    directory.mkdir(parents=True)
    stack(directory, ["s.tif"], width=3, height=2)
    assert listing(directory, "-") == ((3, 2, 1, 8), ["s.tif"])


@pytest.mark.parametrize("text, names", [
    ("a.tif\n\nb.tif second word\n", ["a.tif", "b.tif"]),     # blank line, extra words
    ("b.tif\na.tif", ["b.tif", "a.tif"]),                       # listed order, no final newline
    ("  \t a.tif  \n \t \n\tb.tif\t\n", ["a.tif", "b.tif"]),  # blanks around words, white-space-only line
    ("a.tif\r\nb.tif\r\n", ["a.tif", "b.tif"]),                 # carriage returns are white space
    ("a.tif" + " " * 1016 + "\n", ["a.tif"]),                   # 1021 characters and a newline fit
    ("a.tif\na.tif\n", ["a.tif", "a.tif"]),                     # a name may repeat
])
def test_name_file(tmp, text, names):
    directory = stack(tmp / "d", ["a.tif", "b.tif"])
    (tmp / "names").write_text(text, newline="")
    assert listing(directory, tmp / "names") == ((2, 1, len(names), 8), names)


@pytest.mark.parametrize("option, names", [
    ("-b.tif a.tif", ["b.tif", "a.tif"]),
    ("-\ta.tif\n b.tif ", ["a.tif", "b.tif"]),
])
def test_inline_list(tmp, option, names):
    directory = stack(tmp / "d", ["a.tif", "b.tif"])
    assert listing(directory, option)[1] == names


def test_refusals_of_the_directory(tmp):
    empty = tmp / "empty"
    empty.mkdir()
    fails("imgio_probe", "slices", empty, "-", message=f"{empty} : no image file name.")
    fails("imgio_probe", "slices", tmp / "none", "-", message=f"{tmp}/none : directory not open.")
    (tmp / "file").write_text("x")
    fails("imgio_probe", "slices", tmp / "file", "--n", message=f"{tmp}/file : directory not open.")


@pytest.mark.parametrize("option", ["--x", "--", "--nx", "--rr", "--n ", "--r2", "---"])
def test_unknown_sorting_option(tmp, option):
    directory = stack(tmp / "d", ["a.tif"])
    fails("imgio_probe", "slices", directory, option, message=f"{option[1:]} : unknown sorting option.")


@pytest.mark.parametrize("text, message", [
    ("", "no image file name"),
    ("\n  \n\t\n", "no image file name"),
    ("a.tif\n" + "b" * 1500 + "\n", "too long line"),
    ("a.tif" + " " * 1017 + "\n", "too long line"),  # 1022 characters before the newline
    ("a.tif\n" + "c" * 1022, "too long line"),        # the same on a last line without newline
])
def test_refusals_of_the_name_file(tmp, text, message):
    directory = stack(tmp / "d", ["a.tif"])
    names = tmp / "names"
    names.write_text(text, newline="")
    fails("imgio_probe", "slices", directory, names, message=f"{names} : {message}.")


def test_name_file_that_cannot_be_read(tmp):
    directory = stack(tmp / "d", ["a.tif"])
    fails("imgio_probe", "slices", directory, tmp / "none", message=f"{tmp}/none : name file not open.")
    # A directory opens as a file but does not read as one.
    fails("imgio_probe", "slices", directory, directory, message=f"{directory} : name file not read.")


def test_listed_names_are_checked(tmp):
    directory = stack(tmp / "d", ["a.tif"])
    fails("imgio_probe", "slices", directory, "-a.tif missing.tif",
          message=f"{directory}/missing.tif : file not found.")
    fails("imgio_probe", "slices", directory, "- \t", message=" \t : no image file name.")
