"""Where vorn and vorn_mpi put what they write: never over their sample or
among its slices, never two outputs on one file, a field directory whole or
not at all (also when the run is killed while writing it), and the output
names the command line may not leave empty."""
import os
import signal
import subprocess
import time

import numpy as np
import pytest
import tifffile

from conftest import fails, program, run
from solvers import percolating_mask
from stacks import write_stack
from test_vorn_mpi import MPIRUN, mpirun

MASK = percolating_mask((8, 12, 14), 0.6, seed=31).astype(np.uint8)


@pytest.fixture
def samples(tmp):
    """Every kind of sample side by side: an image, a multi-page file, a
    directory of slices 00.tif ..., and one listed by a name file."""
    tifffile.imwrite(tmp / "m.tif", MASK[0])
    tifffile.imwrite(tmp / "stack.tif", MASK)
    write_stack(tmp / "s", MASK, 8, names=[f"{z:02}.tif" for z in range(len(MASK))])
    write_stack(tmp / "n", MASK, 8)
    (tmp / "n" / "names.txt").write_text("".join(f"s{z:02}.tif\n" for z in range(len(MASK))))
    (tmp / "d").mkdir()
    tifffile.imwrite(tmp / "d" / "stack.tif", MASK)
    os.symlink("s", tmp / "link")
    return tmp


def snapshot(root):
    """Every file under root with its bytes, and every directory."""
    tree = {}
    for directory, subdirectories, files in os.walk(root):
        for name in subdirectories:
            tree[os.path.relpath(os.path.join(directory, name), root)] = None
        for name in files:
            path = os.path.join(directory, name)
            tree[os.path.relpath(path, root)] = os.readlink(path) if os.path.islink(path) else open(path, "rb").read()
    return tree


REFUSED = [
    (["--field", "s", "s"], "--field s would write over the sample"),
    (["--field", "./s/../s", "s"], "--field ./s/../s would write over the sample"),
    (["--field", "link", "s"], "--field link would write over the sample"),
    (["--field", "m.tif", "m.tif"], "--field m.tif would write over the sample"),
    (["--current", "m.tif", "m.tif"], "--current m.tif would write over the sample"),
    (["--json", "m.tif", "m.tif"], "--json m.tif would write over the sample"),
    (["--json", "stack.tif", "stack.tif"], "--json stack.tif would write over the sample"),
    (["--field", "stack.tif", "stack.tif"], "--field stack.tif would write over the sample"),
    (["--json", "s/03.tif", "s"], "--json s/03.tif would write over a slice of the sample"),
    (["--current", "n/s02.tif", "--slices", "n/names.txt", "n"], "--current n/s02.tif would write over a slice of the sample"),
    (["--json", "n/names.txt", "--slices", "n/names.txt", "n"], "--json n/names.txt would write over the slice list"),
    (["--field", "n", "--slices", "n/names.txt", "n"], "--field n would write over the sample"),
    (["--field", "d", "d/stack.tif"], "--field d would write over the sample"),
    (["--field", "s/f", "s"], "--field s/f would write among the sample's slices"),
    (["--json", "s/summary.json", "s"], "--json s/summary.json would write among the sample's slices"),
    (["--pictures", "s", "s"], "--pictures s would write among the sample's slices"),
    (["--pictures", "s/p", "s"], "--pictures s/p would write among the sample's slices"),
    (["--field", "f.tif", "--current", "f.tif", "m.tif"], "--field f.tif and --current f.tif name the same file"),
    (["--axis", "all", "--field", "f", "--current", "./f", "stack.tif"], "--field f_x and --current ./f_x name the same file"),
    (["--pictures", "p", "--json", "p/potential_x.png", "m.tif"],
     "--pictures p/potential_x.png and --json p/potential_x.png name the same file"),
    (["--field", "f", "--json", "f/summary.json", "s"], "--json f/summary.json lies inside --field f"),
]


def ranks_for(args):
    return 1 if "m.tif" in args else 2


@pytest.mark.parametrize("program_name", ["vorn", "vorn_mpi"])
@pytest.mark.parametrize("args,message", REFUSED, ids=[" ".join(a) for a, _ in REFUSED])
def test_an_output_that_would_replace_or_join_its_sample_is_refused(samples, program_name, args, message):
    before = snapshot(samples)
    if program_name == "vorn":
        fails("vorn", "--quiet", *args, message=f"vorn: {message}", cwd=samples)
    else:
        if MPIRUN is None or not program("vorn_mpi").exists():
            pytest.skip("vorn_mpi not built (no MPI)")
        result = mpirun(ranks_for(args), "--quiet", *args, status=1, cwd=samples)
        assert result.stderr.decode() == f"vorn_mpi: {message}\n"
    assert snapshot(samples) == before  # nothing written, nothing lost


@pytest.mark.parametrize("args", [
    ["--slices", "n/names.txt", "--pictures", "n", "n"],  # a name file's directory may hold other files
    ["--json", "n/summary.json", "--slices", "-s00.tif s01.tif", "n"],
    ["--field", "f.tif", "--current", "./f.tif_", "m.tif"],
])
def test_outputs_that_touch_no_input_are_written(samples, args):
    before = snapshot(samples)
    run("vorn", "--quiet", *args, cwd=samples)
    after = snapshot(samples)
    assert {name: after.get(name) for name in before} == before and len(after) > len(before)


def test_an_output_through_a_link_to_the_sample_replaces_the_link(samples):
    os.symlink("m.tif", samples / "alias.tif")
    before = (samples / "m.tif").read_bytes()
    run("vorn", "--quiet", "--json", "alias.tif", "m.tif", cwd=samples)
    assert (samples / "m.tif").read_bytes() == before
    assert not (samples / "alias.tif").is_symlink() and (samples / "alias.tif").read_text().startswith("{")


def test_a_field_directory_replaces_an_older_field_whole(samples):
    tmp = samples
    deeper = np.concatenate([MASK, MASK])  # 16 slices: an older field with more of them
    write_stack(tmp / "deep", deeper, 8, names=[f"{z:02}.tif" for z in range(len(deeper))])
    run("vorn", "--quiet", "--field", tmp / "f", tmp / "deep")
    assert len(os.listdir(tmp / "f")) == 16
    run("vorn", "--quiet", "--field", tmp / "f", tmp / "s")
    assert sorted(os.listdir(tmp / "f")) == [f"{z}.tif" for z in range(8)]
    assert not [name for name in os.listdir(tmp) if name.startswith(".tmp-")]


@pytest.mark.parametrize("name,make", [("notes.txt", lambda path: path.write_text("mine")),
                                       ("3.tif", lambda path: path.mkdir())])  # a field slice's name, not a file
def test_a_field_directory_with_other_files_is_left_alone(samples, name, make):
    (samples / "f").mkdir()
    make(samples / "f" / name)
    fails("vorn", "--quiet", "--field", "f", "s", cwd=samples,
          message=f"vorn: --field f holds {name}, which replacing it would remove (give a new or empty directory)")
    assert os.listdir(samples / "f") == [name]


def test_a_regular_file_where_a_field_directory_goes_is_refused(samples):
    fails("vorn", "--quiet", "--field", "m.tif", "s", cwd=samples, message="m.tif : directory not created.")
    assert (samples / "m.tif").is_file()


@pytest.mark.parametrize("option", ["--field", "--current", "--json", "--pictures"])
def test_an_empty_output_name_is_refused(samples, option):
    fails("vorn", option, "", "m.tif", message=f"vorn: empty path for {option}", cwd=samples)


def test_a_killed_run_leaves_the_old_field_or_the_new_one_whole(tmp):
    # Enough slices that writing them takes a while; the run is stopped as
    # soon as its first new slice is there, then killed.
    mask = percolating_mask((600, 24, 24), 0.7, seed=32).astype(np.uint8)
    tifffile.imwrite(tmp / "stack.tif", mask)
    old = tmp / "field"
    old.mkdir()
    for z in range(700):  # another sample's field, deeper
        (old / f"{z:03}.tif").write_bytes(b"old")
    before = snapshot(old)
    child = subprocess.Popen([str(program("vorn")), "--quiet", "--field", str(old), str(tmp / "stack.tif")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    staging = None
    while child.poll() is None and staging is None:
        for name in os.listdir(tmp):
            if name.startswith(".tmp-") and os.listdir(tmp / name):
                staging = tmp / name
    child.send_signal(signal.SIGSTOP)
    child.kill()
    child.wait()
    assert staging is not None, "the run ended before its field was being written"
    assert snapshot(old) == before  # the old field, untouched
    # what is left beside it is the killed writer's, under a name listings skip
    assert set(os.listdir(tmp)) == {"stack.tif", "field", staging.name}
    assert 0 < len(os.listdir(staging)) < 600
