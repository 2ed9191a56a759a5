"""Shared fixtures: running the suite's programs and checking what they print."""
import os
import subprocess
from pathlib import Path

import pytest

BIN = Path(os.environ.get("VORN_BIN", Path(__file__).resolve().parent.parent / "build" / "bin"))
TESTS = Path(os.environ.get("VORN_TESTS", BIN.parent / "tests"))

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def program(name):
    """Path of a deliverable (build/bin) or of a test program (build/tests)."""
    path = BIN / name
    return path if path.exists() else TESTS / name


def run(name, *args, status=0, stdin=None, cwd=None):
    """Runs a program; checks its exit status and that no sanitizer spoke.
    A failure shows the command and what the program printed."""
    command = [str(program(name))] + [str(a) for a in args]
    result = subprocess.run(command, input=stdin, capture_output=True, cwd=cwd, timeout=600)
    assert_ran(command, result, status)
    return result


def assert_ran(command, result, status):
    err = result.stderr.decode(errors="replace")
    out = result.stdout[:4000].decode(errors="replace")  # what a summary says; not a binary's bulk
    shown = f"{' '.join(command)}\nstatus {result.returncode}\n--- stdout\n{out}\n--- stderr\n{err}"
    assert not any(mark in err for mark in SANITIZER_MARKS), shown
    assert result.returncode == status, shown


def fails(name, *args, message, stdin=None, cwd=None):
    """Runs a program that must end with status 1 and exactly one line on standard error."""
    result = run(name, *args, status=1, stdin=stdin, cwd=cwd)
    assert result.stderr.decode() == message + "\n"
    return result


@pytest.fixture
def tmp(tmp_path):
    return tmp_path
