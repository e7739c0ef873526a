"""PyVideoWriter where the process may start no more threads (a container's
pids.max or RLIMIT_NPROC): a preloaded stand-in for pthread_create lets K
more threads start, then refuses every other. For every K from 0 until no
thread of the recording is refused, a fresh process makes a writer, feeds it
5 frames and finishes it: each either records or raises RuntimeError naming
the refusal, never crashes nor hangs; afterwards (the limit lifted) a fork
returns and a second writer records, so nothing was left held."""

import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from recording_checks import ffprobe, run_in_own_session

pytestmark = pytest.mark.skipif(shutil.which("ffprobe") is None, reason="ffprobe missing: run scripts/install-deps.sh")

SHIM_SOURCE = Path(__file__).with_name("thread_limit_shim.c")
REFUSED_TEXT = "Resource temporarily unavailable (os error 11)"

PROGRAM = textwrap.dedent(
    """
    import ctypes, json, os, signal, sys, threading
    SHIM, OUT, SIDE, K = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    shim = ctypes.CDLL(SHIM)
    from korvex import PyVideoWriter

    frame = bytes(range(256)) * (SIDE * SIDE * 3 // 256) + bytes(SIDE * SIDE * 3 % 256)
    # A thread of the program's own, started before the limit, that forks
    # while the writer is made (a fork must never wait for good).
    forked = []
    ready = threading.Event()
    def fork_beside():
        ready.wait()
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        forked.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    beside = threading.Thread(target=fork_beside)
    beside.start()

    shim.thread_limit_arm(K)
    ready.set()
    try:
        writer = PyVideoWriter(os.path.join(OUT, "first.mp4"), SIDE, SIDE)
        for i in range(5):
            writer.write_frame(frame, SIDE, SIDE, 3)
        outcome = list(writer.finish())
    except RuntimeError as e:
        outcome = str(e)
    refused = shim.thread_limit_refused()
    shim.thread_limit_arm(-1)
    beside.join()

    pid = os.fork()
    if pid == 0:
        os._exit(3)
    forked.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    second = PyVideoWriter(os.path.join(OUT, "second.mp4"), SIDE, SIDE)
    for i in range(5):
        second.write_frame(frame, SIDE, SIDE, 3)
    print(json.dumps([outcome, refused, forked, list(second.finish())]), flush=True)
    """
)


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the thread-limit stand-in")
    out = tmp_path_factory.mktemp("shim") / "thread_limit_shim.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(out), str(SHIM_SOURCE), "-ldl"], check=True,
                   capture_output=True)
    return out


def run_with_limit(shim, script, folder, side, k):
    folder.mkdir()
    env = dict(os.environ, LD_PRELOAD=str(shim))
    returncode, stdout, stderr = run_in_own_session(
        [sys.executable, str(script), str(shim), str(folder), str(side), str(k)], 120, f"the recording at K={k}",
        env=env)
    assert returncode == 0, f"K={k}: exit status {returncode}; {stderr}"
    outcome, refused, forked, second = json.loads(stdout.strip().splitlines()[-1])
    assert forked == [0, 3], f"K={k}: {forked}"
    assert second == [5, side, side], f"K={k}: {second}"
    ok, text = ffprobe(folder / "second.mp4", "nb_read_frames")
    assert ok and text == "5", f"K={k}: {text}"
    if isinstance(outcome, list):
        assert outcome == [5, side, side], f"K={k}: {outcome}"
        ok, text = ffprobe(folder / "first.mp4", "nb_read_frames")
        assert ok and text == "5", f"K={k}: {text}"
    else:
        assert REFUSED_TEXT in outcome, f"K={k}: {outcome}"
        assert sorted(os.listdir(folder)) == ["second.mp4"], f"K={k}"
    return outcome, refused


# 48 x 48 is recorded by librav1e, 96 x 96 by SVT-AV1.
@pytest.mark.parametrize("side", [48, 96], ids=["48x48-librav1e", "96x96-svt-av1"])
def test_every_refused_thread_raises_or_records_and_nothing_stays_held(tmp_path, shim, side):
    script = tmp_path / "limited.py"
    script.write_text(PROGRAM)
    outcomes = {}
    k, batch = 0, 6
    with concurrent.futures.ThreadPoolExecutor(batch) as pool:
        # Batches of K until one in which no thread was refused at all: every
        # refusal point has been met by then.
        while True:
            ks = range(k, k + batch)
            results = list(pool.map(lambda k: run_with_limit(shim, script, tmp_path / f"k{k}", side, k), ks))
            outcomes.update(zip(ks, results))
            k += batch
            if any(refused == 0 for _, refused in results):
                break
            assert k < 400, "threads still refused past 400"
    assert isinstance(outcomes[0][0], str), outcomes[0]
    # Once a writer records, every larger K records too.
    first_ok = min(k for k, (outcome, _) in outcomes.items() if isinstance(outcome, list))
    assert all(isinstance(outcomes[k][0], list) for k in outcomes if k >= first_ok), outcomes
