"""A process a policy forks during a local run is the program's, not part of
the run: it leaves as the same fork and exit leave a plain Python loop (the
control, run by the same code without korvex), none of the run's signal
state goes with it, returning into the run fails there with a clear error,
and the parent's run ends as it would had nothing been forked. Each case runs
in a Python process of its own against a CartPole served by another process
on a Unix socket."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

SERVER = textwrap.dedent(
    """
    import sys
    import gymnasium as gym
    from korvex._korvex import PyEnvServer

    PyEnvServer([gym.make("CartPole-v1")], address="unix://" + sys.argv[1]).serve()
    """
)

# argv: what the forked child does, "none" or "past" (the parent's call
# forks once past a 20 ms limit), "main" or "thread", "korvex" (the policy
# runs in a local run), "nofork" (the same without the fork) or "control" (the
# same fork in a plain loop), the server's socket, a folder for the child's
# notes.
PROGRAM = textwrap.dedent(
    """
    import json, multiprocessing, os, signal, sys, threading, time
    import _korvex_testing as T
    from korvex._korvex import PyModel

    kind, deadline, place, mode, address, folder = sys.argv[1:7]
    SIG = signal.SIGRTMAX - 2
    parent = os.getpid()
    forked = []
    models = []

    def note_signal_state(name):
        table = signal.getsignal(SIG)
        table = "default" if table == signal.SIG_DFL else getattr(table, "__name__", repr(table))
        with open(os.path.join(folder, name), "w") as f:
            json.dump({"table": table, "native": T.native_signal_disposition(SIG)}, f)

    def in_child():
        os.dup2(os.open(os.path.join(folder, "child.err"), os.O_WRONLY | os.O_CREAT), 2)
        note_signal_state("child.json")
        # Python code running on in the child meets whatever of the
        # parent's deadline it kept.
        for _ in range(50):
            time.sleep(0.002)
        if kind == "exit":
            sys.exit(7)
        if kind == "raise":
            raise ValueError("the child's own failure")
        if kind == "os_exit":
            os._exit(5)

    def process_target():
        note_signal_state("child.json")
        sys.exit(3)

    def wait_past_limit():
        # Goes on past korvex's TimeoutError; a plain loop gets none.
        end = time.monotonic() + 2
        while time.monotonic() < end:
            try:
                time.sleep(0.005)
            except TimeoutError:
                return

    def policy(obs, context):
        if forked or mode == "nofork" and deadline == "none":
            return 0
        if deadline == "past":
            wait_past_limit()
        if mode == "nofork":
            forked.append(("nothing", None))
            return 0
        if kind == "process":
            process = multiprocessing.get_context("fork").Process(target=process_target)
            process.start()
            end = time.monotonic() + 30
            while process.exitcode is None and time.monotonic() < end:
                try:
                    process.join(30)
                except TimeoutError:
                    pass
            forked.append(("process", process.exitcode))
            return 0
        pid = os.fork()
        if pid == 0:
            in_child()
            return 0
        forked.append(("pid", pid))
        return 0

    def run():
        if mode == "control":
            for _ in range(2):
                policy([0.0] * 4, {})
            return "report"
        # Held by the program, as a script's own model is.
        models.append(PyModel(policy))
        model = models[-1]
        if deadline == "past":
            T.set_local_predict_timeout(model, 0.02)
        try:
            report = model.run_local_for_episodes(address, 1, max_episode_steps=2)
            return "report: " + ", ".join(f"{e['steps']} steps" for e in report["episodes"])
        except BaseException as e:
            # Whatever reaches a forked child goes on as it was raised.
            if os.getpid() != parent:
                raise
            return f"{type(e).__name__}: {e}"

    outcome = {}
    if place == "main":
        outcome["run"] = run()
    else:
        thread = threading.Thread(target=lambda: outcome.update(run=run()))
        thread.start()
        thread.join(60)
        outcome.setdefault("run", "hung")
    child = {}
    if forked and forked[0][0] == "process":
        child["status"] = forked[0][1]
    elif forked and forked[0][0] == "pid":
        end = time.monotonic() + 30
        while time.monotonic() < end:
            done, status = os.waitpid(forked[0][1], os.WNOHANG)
            if done:
                child["status"] = os.waitstatus_to_exitcode(status)
                break
            time.sleep(0.01)
        else:
            os.kill(forked[0][1], signal.SIGKILL)
            os.waitpid(forked[0][1], 0)
            child["status"] = "hung"
    for name in ("child.err", "child.json"):
        try:
            with open(os.path.join(folder, name)) as f:
                child[name] = f.read()
        except FileNotFoundError:
            pass
    outcome["child"] = child
    print(json.dumps(outcome), flush=True)
    """
)


def served(tmp_path):
    path = str(tmp_path / "env.sock")
    server = subprocess.Popen([sys.executable, "-c", SERVER, path], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    end = time.monotonic() + 60
    while not os.path.exists(path):
        assert server.poll() is None and time.monotonic() < end, "the server did not start"
        time.sleep(0.05)
    return server, "unix://" + path


def outcome_of(tmp_path, kind, deadline, place, mode):
    folder = tmp_path / mode
    folder.mkdir()
    server, address = served(folder) if mode != "control" else (None, "unused")
    try:
        proc = subprocess.run([sys.executable, "-c", PROGRAM, kind, deadline, place, mode, address, str(folder)],
                              capture_output=True, text=True, timeout=120)
    finally:
        if server is not None:
            server.kill()
            server.wait()
    assert proc.returncode == 0, (mode, proc.stdout, proc.stderr[-4000:])
    assert "Segmentation" not in proc.stderr and "terminate called" not in proc.stderr, proc.stderr[-4000:]
    return json.loads(proc.stdout.splitlines()[-1])


NOTHING_BORROWED = {"table": "default", "native": "default"}


@pytest.mark.parametrize("place", ["main", "thread"])
@pytest.mark.parametrize("deadline", ["none", "past"])
@pytest.mark.parametrize("kind", ["exit", "raise", "os_exit", "return", "process"])
def test_a_child_forked_by_the_policy_leaves_as_without_korvex(tmp_path, kind, deadline, place):
    seen = outcome_of(tmp_path, kind, deadline, place, "korvex")
    # Returning into the run fails in the child as an uncaught exception
    # raised at the same place does without korvex.
    control = outcome_of(tmp_path, "raise" if kind == "return" else kind, deadline, place, "control")
    child, expected = seen["child"], control["child"]
    assert child["status"] == expected["status"], (child, expected)
    err, expected_err = child.get("child.err", ""), expected.get("child.err", "")
    assert ("Traceback" in err) == ("Traceback" in expected_err), (err, expected_err)
    if kind == "return":
        assert "RuntimeError" in err and "cannot continue it" in err, err
    elif kind == "raise":
        assert "ValueError: the child's own failure" in err, err
    assert "TimeoutError" not in err and "leaked" not in err, err
    # What the program had before the run: the signal was never its own.
    assert json.loads(child["child.json"]) == NOTHING_BORROWED == json.loads(expected["child.json"]), child
    # The parent's run goes on as if nothing had been forked.
    if deadline == "none":
        assert seen["run"] == "report: 2 steps", seen
    else:
        assert seen["run"] == outcome_of(tmp_path, kind, deadline, place, "nofork")["run"], seen


# During a run on the main thread, which has the signal borrowed, the policy
# forks once past its limit, before the deadline could interrupt it (the
# watchdog cannot take the interpreter lock while the policy's loop holds it),
# or another thread of the program forks while the policy is past its limit;
# the child then gets the signal. The deadline may come at the first call
# that lets the lock go after the loop, inside os.fork() or just after it in
# the parent: the pipe is made before the run and the child is found by
# os.wait() after it, so that nothing the parent's bookkeeping of the fork
# would do, interrupted, is left undone.
CHILD_GETS_THE_SIGNAL = textwrap.dedent(
    """
    import json, os, signal, sys, threading, time
    import _korvex_testing as T
    from korvex._korvex import PyModel

    address, who = sys.argv[1:3]
    SIG = signal.SIGRTMAX - 2
    forked = threading.Event()
    read, write = os.pipe()

    def fork_and_send():
        if os.fork() == 0:
            os.close(read)
            table = signal.getsignal(SIG)
            said = {"table": "default" if table == signal.SIG_DFL else getattr(table, "__name__", repr(table)),
                    "native": T.native_signal_disposition(SIG)}
            os.write(write, (json.dumps(said) + "\\n").encode())
            try:
                os.kill(os.getpid(), SIG)
                for _ in range(100):
                    time.sleep(0.002)
                os.write(write, b"survived\\n")
            except BaseException as e:
                os.write(write, f"{type(e).__name__}: {e}\\n".encode())
            os._exit(0)
        forked.set()

    def policy(obs, context):
        if who == "policy":
            started = time.monotonic()
            while time.monotonic() - started < 0.1:
                pass
            fork_and_send()
            sys.setswitchinterval(0.005)
            return 0
        end = time.monotonic() + 20
        while not forked.is_set() and time.monotonic() < end:
            try:
                time.sleep(0.005)
            except TimeoutError:
                pass
        return 0

    model = PyModel(policy)
    T.set_local_predict_timeout(model, 0.02)
    if who == "thread":
        threading.Thread(target=lambda: time.sleep(0.1) or fork_and_send(), daemon=True).start()
    else:
        # No other thread takes the interpreter lock from the policy's loop.
        sys.setswitchinterval(100)
    try:
        model.run_local_for_episodes(address, 1, max_episode_steps=1)
        run = "report"
    except BaseException as e:
        run = type(e).__name__
    # The program's one child; the parent's end of the pipe is closed only
    # now, so that the child's leaving ends the reading.
    os.close(write)
    with os.fdopen(read) as lines:
        said = lines.read().splitlines()
    _, status = os.wait()
    print(json.dumps({"run": run, "child": {"said": said, "status": os.waitstatus_to_exitcode(status)}}), flush=True)
    """
)


@pytest.mark.parametrize("who", ["policy", "thread"])
def test_a_child_forked_during_a_run_has_the_signal_as_before_it(tmp_path, who):
    server, address = served(tmp_path)
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD_GETS_THE_SIGNAL, address, who], capture_output=True,
                              text=True, timeout=120)
    finally:
        server.kill()
        server.wait()
    assert proc.returncode == 0, proc.stderr[-4000:]
    seen = json.loads(proc.stdout.splitlines()[-1])
    assert seen["run"] in ("TimeoutError", "report"), seen
    # The default action ends the child, as it would have before the run.
    assert seen["child"] == {"said": [json.dumps(NOTHING_BORROWED)], "status": -(signal.SIGRTMAX - 2)}, seen


# The main thread runs short local runs back to back while another thread of
# the program forks about every millisecond: children forked at any moment of
# a run, its setting up and its ending included, and between runs. Each child
# notes the borrowed signal's Python-table entry and native action, and
# leaves.
FORKED_ACROSS_RUNS = textwrap.dedent(
    """
    import json, os, signal, sys, threading, time
    import _korvex_testing as T
    from korvex._korvex import PyModel

    address, runs = sys.argv[1], int(sys.argv[2])
    SIG = signal.SIGRTMAX - 2
    read, write = os.pipe()
    stop = threading.Event()
    pids = []

    def fork_often():
        while not stop.is_set():
            pid = os.fork()
            if pid == 0:
                table = signal.getsignal(SIG)
                table = "default" if table == signal.SIG_DFL else getattr(table, "__name__", repr(table))
                os.write(write, (json.dumps({"table": table, "native": T.native_signal_disposition(SIG)})
                                 + "\\n").encode())
                os._exit(0)
            pids.append(pid)
            time.sleep(0.001)

    said = []

    def take_notes():
        # Read as they come: a full pipe would hold the children.
        with os.fdopen(read) as lines:
            said.extend(json.loads(line) for line in lines)

    reader = threading.Thread(target=take_notes)
    reader.start()
    model = PyModel(lambda obs, context: 0)
    forker = threading.Thread(target=fork_often)
    forker.start()
    try:
        for _ in range(runs):
            model.run_local_for_episodes(address, 1, max_episode_steps=1)
    finally:
        stop.set()
        forker.join()
    for pid in pids:
        os.waitpid(pid, 0)
    os.close(write)
    reader.join()
    print(json.dumps(said), flush=True)
    """
)


def test_every_child_forked_by_another_thread_across_runs_has_the_signal_as_before_them(tmp_path):
    server, address = served(tmp_path)
    try:
        proc = subprocess.run([sys.executable, "-c", FORKED_ACROSS_RUNS, address, "200"], capture_output=True,
                              text=True, timeout=240)
    finally:
        server.kill()
        server.wait()
    assert proc.returncode == 0, proc.stderr[-4000:]
    children = json.loads(proc.stdout.splitlines()[-1])
    assert len(children) > 200, len(children)
    kept = [child for child in children if child != NOTHING_BORROWED]
    assert not kept, (len(kept), len(children), kept[:3])
