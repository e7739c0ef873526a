"""PyVideoWriter in child processes that end without the interpreter's exit:
workers of multiprocessing (Process, Pool, ProcessPoolExecutor) of every start
method, and a plain os.fork() child that leaves by os._exit. A recording
finished, let go, or still open when the worker's target returns is complete
at its path when the worker has ended. One program runs the whole table in a
subprocess; every file is counted with ffprobe."""

import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from recording_checks import ffprobe, run_in_own_session

FRAMES = 30

# Ways of ending: "finished" calls finish(); "let go" deletes the writer and
# goes on; "open at return" leaves it in the target's frame, which returns;
# "held" keeps it in a global past the target's return, to the worker's end.
TABLE = textwrap.dedent(
    """
    import concurrent.futures, multiprocessing, os, sys, time
    import numpy as np
    from korvex import PyVideoWriter

    FRAMES = 30
    ENDINGS = ["finished", "let go", "open at return", "held"]
    HELD = []

    def record(path, ending):
        w = PyVideoWriter(path, 64, 48, fps=30)
        for i in range(FRAMES):
            frame = np.full((48, 64, 3), (i * 8) % 256, np.uint8)
            frame[i % 48, :, 1] = 255
            w.write_frame(frame, 64, 48, 3)
        if ending == "finished":
            w.finish()
        elif ending == "let go":
            del w
            time.sleep(0)
        elif ending == "held":
            HELD.append(w)
        return path

    def task(args):
        return record(*args)

    def name(method, kind, ending):
        return os.path.join(OUT, f"{method}-{kind}-{ending.replace(' ', '_')}.mp4")

    if __name__ == "__main__":
        OUT, methods = sys.argv[1], sys.argv[2].split(",")
        made = []
        for method in methods:
            ctx = multiprocessing.get_context(method)
            for ending in ENDINGS:
                path = name(method, "Process", ending)
                p = ctx.Process(target=record, args=(path, ending))
                p.start()
                p.join()
                made.append((path, p.exitcode))
            # A Pool ended by its `with` block: terminated (SIGTERM) once the
            # results are in. A writer held past its task lasts as long as
            # the worker does: a pool closed and joined lets it end.
            with ctx.Pool(2) as pool:
                jobs = [(name(method, "Pool", e), e) for e in ENDINGS if e != "held"]
                made += [(path, 0) for path in pool.map(task, jobs)]
            with ctx.Pool(1) as pool:
                made.append((pool.apply(record, (name(method, "Pool", "held"), "held")), 0))
                pool.close()
                pool.join()
            with concurrent.futures.ProcessPoolExecutor(2, mp_context=ctx) as pool:
                jobs = [(name(method, "ProcessPoolExecutor", e), e) for e in ENDINGS]
                made += [(path, 0) for path in pool.map(task, jobs)]
        path = name("os.fork", "child", "let go")
        child = os.fork()
        if child == 0:
            record(path, "let go")
            os._exit(0)
        _, status = os.waitpid(child, 0)
        made.append((path, os.waitstatus_to_exitcode(status)))
        for path, status in made:
            print(status, os.path.basename(path), flush=True)
    """
)


def ffprobe_frames(path):
    if not path.exists():
        return None
    ok, text = ffprobe(path, "nb_read_frames")
    return text if ok else f"unreadable: {text}"


def run_table(folder, methods, timeout=600):
    """Runs the table program; returns [(exit status, file name)] and its stderr."""
    script = folder / "table.py"
    script.write_text(TABLE)
    out = folder / "out"
    out.mkdir()
    returncode, stdout, stderr = run_in_own_session([sys.executable, str(script), str(out), ",".join(methods)],
                                                    timeout, "the table", cwd=folder)
    assert returncode == 0, stderr
    rows = [line.split(" ", 1) for line in stdout.splitlines()]
    return out, [(int(status), name) for status, name in rows], stderr


@pytest.mark.skipif(shutil.which("ffprobe") is None, reason="ffprobe missing: run scripts/install-deps.sh")
def test_every_worker_kind_start_method_and_ending_leaves_a_complete_recording(tmp_path):
    out, rows, stderr = run_table(tmp_path, ["fork", "forkserver", "spawn"])
    expected = {f"{m}-{k}-{e}.mp4" for m in ["fork", "forkserver", "spawn"]
                for k in ["Process", "Pool", "ProcessPoolExecutor"]
                for e in ["finished", "let_go", "open_at_return", "held"]} | {"os.fork-child-let_go.mp4"}
    assert {name for _, name in rows} == expected
    counted = {name: (status, ffprobe_frames(out / name)) for status, name in rows}
    assert counted == {name: (0, str(FRAMES)) for name in expected}, stderr
    # Nothing is left unfinished beside them.
    assert sorted(os.listdir(out)) == sorted(expected)
    # A writer let go in a child says it is completed there, not in a
    # background that the child's end would not wait for.
    assert "completes it in the background" not in stderr, stderr


# A child's release waits for the recording as finish() does: with one
# processor for all of the process's threads, the encoder's work lasts long
# enough (seconds) to be interrupted.
CTRL_C_AT_RELEASE = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    import numpy as np
    from korvex import PyVideoWriter

    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    rng = np.random.default_rng(0)
    frames = [rng.integers(0, 256, size=(960, 960, 3), dtype=np.uint8) for _ in range(6)]
    child = os.fork()
    if child == 0:
        w = PyVideoWriter(sys.argv[1], 960, 960, quality=100)
        for frame in frames:
            w.write_frame(frame, 960, 960, 3)
        sent = []
        def interrupt():
            time.sleep(0.05)
            sent.append(time.monotonic())
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        threading.Thread(target=interrupt).start()
        try:
            del w
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                time.sleep(0.01)
            print("not interrupted", flush=True)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", round(time.monotonic() - sent[0], 3), flush=True)
        sys.exit(0)  # the child's end waits for the recording left to the background
    _, status = os.waitpid(child, 0)
    print("child", os.waitstatus_to_exitcode(status), flush=True)
    """
)


@pytest.mark.skipif(shutil.which("ffprobe") is None, reason="ffprobe missing: run scripts/install-deps.sh")
def test_ctrl_c_ends_the_wait_at_a_release_in_a_child(tmp_path):
    """The KeyboardInterrupt comes at once, right after the release; the
    recording completes in the background, and the child's end waits for it."""
    path = tmp_path / "big.mp4"
    done = subprocess.run([sys.executable, "-c", CTRL_C_AT_RELEASE, str(path)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 2 and lines[1] == "child 0", done.stdout
    raised, seconds = lines[0].split()
    assert raised == "KeyboardInterrupt", done.stdout
    assert float(seconds) < 0.5, done.stdout  # 50 ms checks and a busy machine's slack
    interrupted = [line for line in done.stderr.splitlines() if "was interrupted" in line]
    assert len(interrupted) == 1 and str(path) in interrupted[0] and ".big.mp4.korvex-recording-" in interrupted[0]
    assert ffprobe_frames(path) == "6"
    assert os.listdir(tmp_path) == ["big.mp4"]


# A plain os.fork() child that leaves by os._exit with its writer still open
# runs nothing at its end: the log says (at DEBUG: nothing is lost yet, and
# most such writers are finished), as the writer is made, where what it
# records is left. A multiprocessing worker's writers are completed at its end
# and a writer of the process that loaded korvex is waited for at exit: no
# such line for them.
OPEN_AT_OS_EXIT = textwrap.dedent(
    """
    import multiprocessing, os, sys
    import numpy as np
    from korvex import PyVideoWriter

    def record(path, frames):
        w = PyVideoWriter(path, 64, 48, fps=30)
        for i in range(frames):
            w.write_frame(np.full((48, 64, 3), i, np.uint8), 64, 48, 3)
        return w

    if __name__ == "__main__":
        out = sys.argv[1]
        record(os.path.join(out, "parent.mp4"), 3).finish()
        p = multiprocessing.get_context("fork").Process(target=record, args=(os.path.join(out, "worker.mp4"), 3))
        p.start()
        p.join()
        child = os.fork()
        if child == 0:
            w = record(os.path.join(out, "child.mp4"), 3)
            os._exit(0)
        os.waitpid(child, 0)
    """
)


@pytest.mark.skipif(shutil.which("ffprobe") is None, reason="ffprobe missing: run scripts/install-deps.sh")
def test_a_forked_childs_writer_says_what_os_exit_leaves(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    done = subprocess.run([sys.executable, "-c", OPEN_AT_OS_EXIT, str(out)], capture_output=True, text=True,
                          timeout=300, env=dict(os.environ, SPDLOG_LEVEL="debug"))
    assert done.returncode == 0, done.stderr
    said = [line for line in done.stderr.splitlines() if "is made in a forked child" in line]
    assert len(said) == 1 and str(out / "child.mp4") in said[0], done.stderr
    left = [name for name in os.listdir(out) if name.startswith(".child.mp4.korvex-recording-")]
    assert len(left) == 1 and str(out / left[0]) in said[0], (os.listdir(out), said)
    assert not (out / "child.mp4").exists()
    assert ffprobe_frames(out / "parent.mp4") == "3" and ffprobe_frames(out / "worker.mp4") == "3"


# A child forked before korvex was imported (a pre-fork server's worker that
# imports it only there) is a child all the same: a writer it lets go is
# complete before it leaves by os._exit, as in a child of a parent that had
# imported korvex. Where nothing is lost (a writer finished, or let go, in an
# os.fork() child, a Pool task or an executor task) nothing is said at WARN
# or INFO.
QUIET_CHILDREN = textwrap.dedent(
    """
    import concurrent.futures, multiprocessing, os, sys
    OUT, IMPORT_FIRST = sys.argv[1], sys.argv[2] == "1"
    if IMPORT_FIRST:
        import korvex

    def record(path, ending):
        import numpy as np
        from korvex import PyVideoWriter
        w = PyVideoWriter(path, 64, 48)
        for i in range(30):
            w.write_frame(np.full((48, 64, 3), i * 8, np.uint8), 64, 48, 3)
        if ending == "finished":
            w.finish()
        else:
            del w
        return path

    def task(args):
        return record(*args)

    if __name__ == "__main__":
        for ending in ["let go", "finished"]:
            child = os.fork()
            if child == 0:
                record(os.path.join(OUT, f"os.fork-{ending.replace(' ', '_')}.mp4"), ending)
                os._exit(0)
            assert os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]) == 0
        jobs = [(os.path.join(OUT, f"{kind}-let_go-{k}.mp4"), "let go") for kind in ["Pool", "executor"] for k in range(2)]
        with multiprocessing.get_context("fork").Pool(2) as pool:
            pool.map(task, jobs[:2])
        with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("fork")) as pool:
            list(pool.map(task, jobs[2:]))
    """
)


@pytest.mark.skipif(shutil.which("ffprobe") is None, reason="ffprobe missing: run scripts/install-deps.sh")
@pytest.mark.parametrize("import_first", [False, True], ids=["imported-in-the-child", "imported-before-the-fork"])
def test_children_complete_what_they_let_go_and_say_nothing_where_nothing_is_lost(tmp_path, import_first):
    script = tmp_path / "children.py"
    script.write_text(QUIET_CHILDREN)
    out = tmp_path / "out"
    out.mkdir()
    returncode, _, stderr = run_in_own_session([sys.executable, str(script), str(out), "1" if import_first else "0"],
                                               300, "the program")
    assert returncode == 0, stderr
    expected = ["os.fork-let_go.mp4", "os.fork-finished.mp4"] + [
        f"{kind}-let_go-{k}.mp4" for kind in ["Pool", "executor"] for k in range(2)]
    assert sorted(os.listdir(out)) == sorted(expected), stderr
    assert {name: ffprobe_frames(out / name) for name in expected} == {name: "30" for name in expected}
    said = [line for line in stderr.splitlines() if re.search(r"\b(WARN|INFO)\b", line) and "recording" in line]
    assert said == [], stderr
