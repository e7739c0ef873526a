import io
import sys

import pytest

from korvex import _korvex


def run(args, monkeypatch, stdout=None, stderr=None):
    out = stdout or io.StringIO()
    err = stderr or io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    monkeypatch.setattr(sys, "stderr", err)
    return _korvex.run_cli(args), out, err


def test_version_goes_to_stdout_without_colour(monkeypatch, tmp_path):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    status, out, err = run(["version"], monkeypatch)
    assert status == 0
    assert out.getvalue().startswith("Korvex CLI\n  Version       0.1.0-rc.10\n")
    assert "\x1b" not in out.getvalue()
    assert err.getvalue() == ""
    status, out, _ = run(["--version"], monkeypatch)
    assert (status, out.getvalue()) == (0, "korvex 0.1.0-rc.10\n")


def test_no_arguments_is_a_usage_error_on_stderr(monkeypatch):
    status, out, err = run([], monkeypatch)
    assert status == 2
    assert out.getvalue() == ""
    assert "whoami" in err.getvalue() and "viewtest" not in err.getvalue()


def test_args_must_be_a_sequence_of_str():
    with pytest.raises(TypeError):
        _korvex.run_cli("version")
    with pytest.raises(TypeError):
        _korvex.run_cli(["version", 1])


def test_a_failing_stderr_raises_runtime_error(monkeypatch):
    class Broken(io.StringIO):
        def write(self, text):
            raise OSError("disk on fire")

    with pytest.raises(RuntimeError, match="OSError: disk on fire"):
        run(["bogus"], monkeypatch, stderr=Broken())


def test_console_entry_exits_with_the_status(monkeypatch):
    from korvex import cli

    monkeypatch.setattr(sys, "argv", ["korvex", "--help"])
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    with pytest.raises(SystemExit) as done:
        cli.main()
    assert done.value.code == 0
