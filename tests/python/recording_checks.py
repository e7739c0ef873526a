"""What the recorder tests share: a program run in a session of its own (so
that workers a hung or failed run leaves behind go with it), and ffprobe's
reading of a recording."""

import os
import signal
import subprocess

import pytest


def run_in_own_session(args, timeout, what, **popen):
    """Runs args in a new session; returns (return code, stdout, stderr).
    Fails the test, killing the session, when it has not ended in time."""
    run = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                           **popen)
    try:
        stdout, stderr = run.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGKILL)
        stdout, stderr = run.communicate()
        pytest.fail(f"{what} did not end within {timeout} s; stdout: {stdout!r}, stderr: {stderr!r}")
    finally:
        try:
            os.killpg(run.pid, signal.SIGKILL)  # workers left behind by a failure
        except ProcessLookupError:
            pass
    return run.returncode, stdout, stderr


def ffprobe(path, entries):
    """ffprobe's stream entries (comma-separated, as csv) of the first video
    stream, counting the frames it decodes; (ok, text)."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         f"stream={entries}", "-of", "csv=p=0", str(path)],
        capture_output=True, text=True, timeout=60,
    )
    return out.returncode == 0, out.stdout.strip() if out.returncode == 0 else out.stderr.strip()
