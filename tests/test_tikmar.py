"""tikmar: runs a command line and reports its elapsed time."""
import re

import pytest

from conftest import fails, run


def elapsed(result):
    """The one time line on standard error, in seconds."""
    err = result.stderr.decode()
    assert re.fullmatch(r"\d+\.\d{6}\n", err), err
    return float(err)


@pytest.mark.parametrize("args, status", [
    (("true",), 0),
    (("exit", "3"), 3),
    (("exit 3",), 3),
    (("sh", "-c", "'exit 255'"), 255),
    (("false",), 1),
    (("no-such-command-here", "2>/dev/null"), 127),
    # A command killed by a signal ends as a shell reports it: 128 + the signal.
    (("kill", "-TERM", "$$"), 143),
])
def test_status_of_the_command(args, status):
    result = run("tikmar", *args, status=status)
    assert elapsed(result) >= 0


@pytest.mark.parametrize("args, out", [
    (("echo", "a", "b  c"), "a b c\n"),
    (("printf", "'%s|'", "a", "b c"), "a|b|c|"),
    (("echo a;", "echo", "b"), "a\nb\n"),
])
def test_arguments_joined_with_blanks(args, out):
    result = run("tikmar", *args)
    assert result.stdout.decode() == out
    elapsed(result)


def test_command_reads_the_standard_input():
    assert run("tikmar", "cat", stdin=b"passed on").stdout == b"passed on"


def test_time_of_a_command_of_known_duration():
    seconds = elapsed(run("tikmar", "sleep", "0.3"))
    assert 0.3 <= seconds < 30


def test_usage():
    result = fails("tikmar", message="usage : tikmar command")
    assert result.stdout == b""
