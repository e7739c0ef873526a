"""The terminal viewer in a real terminal (a tmux pane): frames are shown, a
quit key ends the run, and the terminal's settings are the same afterwards
however the process ends."""

import json
import os
import shlex
import shutil
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

import korvex

SCRIPT = Path(__file__).with_name("viewer_terminal_script.py")


class Tmux:
    def __init__(self, tmp_path):
        self.socket = f"korvex-test-{uuid.uuid4().hex[:12]}"
        self.tmp = tmp_path

    def run(self, *args, check=True):
        return subprocess.run(
            ["tmux", "-L", self.socket, *args], check=check, capture_output=True, text=True, timeout=30
        )

    def start(self, command):
        self.run("new-session", "-d", "-s", "v", "-x", "100", "-y", "30", command)

    def screen(self):
        return self.run("capture-pane", "-p", "-t", "v").stdout

    def record_output(self, path):
        """Writes every byte the pane's program sends its terminal to `path`."""
        self.run("pipe-pane", "-O", "-t", "v", f"cat > {path}")

    def keys(self, *keys):
        self.run("send-keys", "-t", "v", *keys)

    def close(self):
        self.run("kill-server", check=False)


def wait_for(predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


@pytest.fixture
def tmux(tmp_path):
    if shutil.which("tmux") is None:
        pytest.fail("tmux is not installed (scripts/install-deps.sh installs it)")
    session = Tmux(tmp_path)
    yield session
    session.close()


def start_viewer(tmux, ending, outcome=None):
    """Runs the script in the pane; with an `outcome`, the HUD shows it and
    every byte the script sends the terminal is kept in tmp/raw."""
    tmp = tmux.tmp
    extra = ""
    if outcome is not None:
        extra = " " + shlex.quote(json.dumps(outcome))
    # The korvex these tests imported, ahead of anything else on the path.
    pythonpath = os.pathsep.join(
        p for p in [str(Path(korvex.__file__).parent.parent), os.environ.get("PYTHONPATH", "")] if p
    )
    command = (
        # stty wraps its listing at COLUMNS, which the shell itself may update
        # after a child exits: the same width for both listings.
        f"COLUMNS=100 stty -a > {tmp}/before; "
        f"PYTHONPATH={pythonpath} {sys.executable} {SCRIPT} {tmp}/result.json {ending}{extra} 2> {tmp}/stderr; "
        f"COLUMNS=100 stty -a > {tmp}/after; touch {tmp}/done; sleep 60"
    )
    if outcome is not None:
        # The script starts once the pane's output is being recorded.
        command = f"while [ ! -e {tmp}/go ]; do sleep 0.05; done; {command}"
    tmux.start(command)
    if outcome is not None:
        tmux.record_output(tmp / "raw")
        (tmp / "go").touch()
    return tmp


def finished(tmp):
    return (tmp / "done").exists()


def test_shows_frames_quits_on_q_and_restores_the_terminal(tmux):
    tmp = start_viewer(tmux, "keys")
    # One screen, read whole, shows the frame, the source bar and the HUD (a
    # capture may fall between two redraws, so it is read until it does).
    shown = ("q quit", "\u2580", "[front]", "step ", "R +", "running")
    assert wait_for(lambda: all(text in tmux.screen() for text in shown)), tmux.screen()
    # An arrow key is a selection, not the Esc key that starts its sequence.
    tmux.keys("Right")
    assert wait_for(lambda: "[wrist]" in tmux.screen()), tmux.screen()
    assert not finished(tmp)
    tmux.keys("q")
    assert wait_for(lambda: finished(tmp)), (tmp / "stderr").read_text()
    report = json.loads((tmp / "result.json").read_text())
    assert report["warnings"] == []
    assert report["quit"] is True
    assert report["selected"] == "wrist"
    assert (tmp / "after").read_text() == (tmp / "before").read_text()
    assert "\u2580" not in tmux.screen()  # back on the main screen


def test_esc_alone_quits(tmux):
    tmp = start_viewer(tmux, "keys")
    assert wait_for(lambda: "q quit" in tmux.screen()), tmux.screen()
    tmux.keys("Escape")
    assert wait_for(lambda: finished(tmp)), (tmp / "stderr").read_text()
    assert json.loads((tmp / "result.json").read_text())["quit"] is True
    assert (tmp / "after").read_text() == (tmp / "before").read_text()


@pytest.mark.parametrize("ending", ["exception", "sigterm"])
def test_the_terminal_is_restored_when_the_process_dies(tmux, ending):
    tmp = start_viewer(tmux, ending)
    assert wait_for(lambda: finished(tmp)), (tmp / "stderr").read_text()
    report = json.loads((tmp / "result.json").read_text())
    assert report["warnings"] == [] and report["quit"] is False
    assert (tmp / "after").read_text() == (tmp / "before").read_text()
    if ending == "exception":
        assert "the evaluation failed" in (tmp / "stderr").read_text()


def test_an_outcome_s_terminal_sequences_reach_the_terminal_escaped(tmux):
    # A window title (OSC ... BEL), a line feed and a forged line, colour, CR
    # with erase-line and a right-to-left override, as an environment that
    # is not the user's may report them.
    outcome = "won\x1b]0;PWNED\x07 then\nFORGED line\x1b[31mRED\r\x1b[2KERASED\u202eRTL"
    shown = "won\\u{1b}]0;PWNED\\u{7} then\\nFORGED line\\u{1b}[31mRED\\r\\u{1b}[2KERASED\\u{202e}RTL"
    tmp = start_viewer(tmux, "keys", outcome)
    assert wait_for(lambda: "won\\u{1b}]0;PWNED" in tmux.screen()), tmux.screen()
    tmux.keys("q")
    assert wait_for(lambda: finished(tmp)), (tmp / "stderr").read_text()
    raw = (tmp / "raw").read_bytes()
    assert shown.encode() in raw
    for sequence in [b"\x1b]0;PWNED", b"PWNED\x07", b"\nFORGED", b"\x1b[31mRED", b"\r\x1b[2KERASED",
                     "\u202e".encode()]:
        assert sequence not in raw, sequence
    assert "PWNED" not in tmux.run("display-message", "-p", "-t", "v", "#{pane_title}").stdout
    assert (tmp / "after").read_text() == (tmp / "before").read_text()
