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
    """Runs a program; checks its exit status and that no sanitizer spoke."""
    result = subprocess.run([str(program(name))] + [str(a) for a in args], input=stdin,
                            capture_output=True, cwd=cwd, timeout=600)
    err = result.stderr.decode(errors="replace")
    assert not any(mark in err for mark in SANITIZER_MARKS), err
    assert result.returncode == status, (result.returncode, err)
    return result


def fails(name, *args, message, stdin=None, cwd=None):
    """Runs a program that must end with status 1 and exactly one line on standard error."""
    result = run(name, *args, status=1, stdin=stdin, cwd=cwd)
    assert result.stderr.decode() == message + "\n"
    return result


@pytest.fixture
def tmp(tmp_path):
    return tmp_path
