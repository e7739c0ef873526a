"""The suite's per-test time limit (conftest.py): a test that hangs ends the
run with every thread's stack on standard error instead of holding it up. And
Ctrl-C reaches the suite's tests, also when it was started with SIGINT
ignored."""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap
import time

HERE = pathlib.Path(__file__).resolve().parent

HANGING = textwrap.dedent(
    """
    import threading

    def test_passes_quickly():
        pass

    def test_hangs_forever():
        stuck = threading.Event()
        threading.Thread(target=stuck.wait, name="helper", daemon=True).start()
        stuck.wait()
    """
)


def test_a_test_past_its_time_limit_ends_the_run_with_every_threads_stack(tmp_path):
    shutil.copy(HERE / "conftest.py", tmp_path / "conftest.py")
    (tmp_path / "test_hang.py").write_text(HANGING)
    env = dict(os.environ, KORVEX_TEST_TIME_LIMIT="2")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(HERE), env.get("PYTHONPATH")) if p)
    began = time.monotonic()
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", str(tmp_path), str(tmp_path)],
        capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path,
    )
    assert time.monotonic() - began < 60
    assert proc.returncode == 1, (proc.stdout, proc.stderr)
    assert "Timeout (0:00:02)!" in proc.stderr, proc.stderr
    # The hanging test's own frame, and the other thread's.
    assert 'in test_hangs_forever' in proc.stderr
    assert proc.stderr.count("Thread 0x") >= 2


SENDING_SIGINT = textwrap.dedent(
    """
    import subprocess, sys, time
    import pytest

    def test_sigint_reaches_this_process(sigint_after):
        with sigint_after(0.2):
            with pytest.raises(KeyboardInterrupt):
                time.sleep(30)

    def test_sigint_reaches_a_child():
        child = subprocess.Popen(
            [sys.executable, "-c", "import time\\nprint('ready', flush=True)\\ntime.sleep(30)"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "ready\\n"
        began = time.monotonic()
        child.send_signal(2)
        child.communicate(timeout=60)
        assert time.monotonic() - began < 20
        assert child.returncode != 0
    """
)


def test_sigint_reaches_the_tests_of_a_suite_started_with_it_ignored(tmp_path):
    # As a suite started in the background of a script without job control
    # is: SIGINT ignored from the start, which Python keeps.
    shutil.copy(HERE / "conftest.py", tmp_path / "conftest.py")
    (tmp_path / "test_sigint.py").write_text(SENDING_SIGINT)
    env = dict(os.environ, KORVEX_TEST_TIME_LIMIT="40")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(HERE), env.get("PYTHONPATH")) if p)
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", str(tmp_path), str(tmp_path)],
        capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN),
    )
    assert proc.returncode == 0, (proc.stdout, proc.stderr)
    assert "2 passed" in proc.stdout
