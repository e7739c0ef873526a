"""Whose exception ends a local run, around the predict deadline: a
TimeoutError counts as the deadline's only where the deadline raised that very
object (a policy's own asyncio timeouts raise the built-in one), and a link
raised `from` something ends the search behind it; what the program's signal
handler raises while Python runs it for its signal comes out as itself,
whatever callable the handler is, and the deadline's TimeoutError waits until
the handler has run; the deadline's TimeoutError says the same on every
thread. Each case runs in a Python process of its own against a CartPole
served by another process on a Unix socket."""

import json
import os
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


def served(tmp_path):
    path = str(tmp_path / "env.sock")
    server = subprocess.Popen([sys.executable, "-c", SERVER, path], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    end = time.monotonic() + 60
    while not os.path.exists(path):
        assert server.poll() is None and time.monotonic() < end, "the server did not start"
        time.sleep(0.05)
    return server, "unix://" + path


def outcome_of(tmp_path, program, *args):
    server, address = served(tmp_path)
    try:
        proc = subprocess.run([sys.executable, "-c", program, address, *args], capture_output=True, text=True,
                              timeout=240, env=dict(os.environ, NO_COLOR="1"))
    finally:
        server.kill()
        server.wait()
    assert proc.returncode == 0, (proc.stdout[-2000:], proc.stderr[-4000:])
    return json.loads(proc.stdout.splitlines()[-1])


# argv: the server's address, "main" or "thread". Each policy times out on
# its own with asyncio (no korvex limit involved), and the program notes the
# exception it let out, to find it again in the run's error.
OWN_TIMEOUTS = textwrap.dedent(
    """
    import asyncio, json, sys, threading, time
    import _korvex_testing as T
    from korvex._korvex import PyModel

    address, place = sys.argv[1:3]
    let_out = []


    def noting(make):
        def policy(obs, context):
            try:
                make()
            except BaseException as e:
                let_out.append(e)
                raise
            return 0
        return policy


    async def waits_for():
        await asyncio.wait_for(asyncio.sleep(1), 0.01)


    # asyncio.timeout is 3.11's; before it, the same made by hand: the task
    # cancelled at the limit, its CancelledError turned into a TimeoutError
    # (asyncio's own class there, which 3.11 made the built-in one).
    async def times_out():
        if hasattr(asyncio, "timeout"):
            async with asyncio.timeout(0.01):
                await asyncio.sleep(1)
            return
        task = asyncio.ensure_future(asyncio.sleep(1))
        asyncio.get_running_loop().call_later(0.01, task.cancel)
        try:
            await task
        except asyncio.CancelledError as e:
            raise asyncio.TimeoutError() from e


    async def wraps_the_timeout():
        try:
            await asyncio.wait_for(asyncio.sleep(1), 0.01)
        except asyncio.TimeoutError as e:
            raise RuntimeError("backend did not answer in time") from e


    async def replaces_the_cancel():
        task = asyncio.ensure_future(asyncio.sleep(1))
        asyncio.get_running_loop().call_later(0.01, task.cancel)
        try:
            await task
        except asyncio.CancelledError:
            raise TimeoutError("backend slow")


    def raises():
        raise TimeoutError("backend slow")


    POLICIES = {
        "wait_for": lambda: asyncio.run(waits_for()),
        "asyncio.timeout": lambda: asyncio.run(times_out()),
        "wrapped from": lambda: asyncio.run(wraps_the_timeout()),
        "raised handling a cancel": lambda: asyncio.run(replaces_the_cancel()),
        "raised alone": raises,
    }


    def one(name):
        let_out.clear()
        model = PyModel(noting(POLICIES[name]))
        try:
            model.run_local_for_episodes(address, 1, max_episode_steps=1)
            return "report"
        except BaseException as e:
            cause = e.__cause__
            return {"run": f"{type(e).__name__}: {e}",
                    "cause": None if cause is None else f"{type(cause).__name__}: {cause}",
                    "cause is the policy's": cause is not None and cause is let_out[0]}


    results = {}


    def run_all():
        for name in POLICIES:
            results[name] = one(name)


    if place == "thread":
        runner = threading.Thread(target=run_all)
        runner.start()
        runner.join()
    else:
        run_all()
    print(json.dumps(results), flush=True)
    """
)


def failed_with(text, cause):
    return {"run": f"RuntimeError: {text}", "cause": cause, "cause is the policy's": True}


@pytest.mark.parametrize("place", ["main", "thread"])
def test_a_policys_own_timeout_is_its_failure_not_the_deadline(tmp_path, place):
    seen = outcome_of(tmp_path, OWN_TIMEOUTS, place)
    assert seen == {
        "wait_for": failed_with("TimeoutError: ", "TimeoutError: "),
        "asyncio.timeout": failed_with("TimeoutError: ", "TimeoutError: "),
        "wrapped from": failed_with("RuntimeError: backend did not answer in time",
                                    "RuntimeError: backend did not answer in time"),
        "raised handling a cancel": failed_with("TimeoutError: backend slow", "TimeoutError: backend slow"),
        "raised alone": failed_with("TimeoutError: backend slow", "TimeoutError: backend slow"),
    }, seen


# argv: the server's address, then a JSON list of [handler kind, moment, what
# the policy does]. SIGUSR1 is sent to the main thread 30 ms into the policy
# (by a timer thread; a case whose thread sent it only past the limit, on a
# busy machine, runs again),
# under a 0.1 s limit; its handler raises KeyError('lever') at once
# ("before") or after 250 ms, across the limit ("across"), or the policy
# calls the handler itself ("called"). The policy sleeps or computes in
# Python meanwhile.
HANDLERS = textwrap.dedent(
    """
    import functools, json, signal, sys, threading, time
    import _korvex_testing as T
    from korvex._korvex import PyModel

    address, cells = sys.argv[1], json.loads(sys.argv[2])
    raised = []


    def lever(hold):
        if hold:
            time.sleep(hold)
        raised.append(KeyError("lever"))
        raise raised[-1]


    class Pulls:
        def __init__(self, hold):
            self.hold = hold

        def pull(self, signum, frame):
            lever(self.hold)

        def __call__(self, signum, frame):
            lever(self.hold)


    def make(kind, hold):
        if kind == "function":
            def handler(signum, frame):
                lever(hold)
            return handler
        if kind == "bound method":
            return Pulls(hold).pull
        if kind == "wraps wrapper":
            def inner(signum, frame):
                lever(hold)

            @functools.wraps(inner)
            def wrapper(*args, **kwargs):
                return inner(*args, **kwargs)
            return wrapper
        if kind == "lambda":
            return lambda signum, frame: lever(hold)
        if kind == "partial":
            def handler(how_long, signum, frame):
                lever(how_long)
            return functools.partial(handler, hold)
        if kind == "callable object":
            return Pulls(hold)
        if kind == "deletes frame":
            def handler(signum, frame):
                del frame
                lever(hold)
            return handler
        if kind == "rebinds signum":
            def handler(signum, frame):
                signum = None
                lever(hold)
            return handler
        if kind == "walks its frame":
            def handler(signum, frame):
                while frame.f_back is not None:
                    frame = frame.f_back
                lever(hold)
            return handler


    def attempt(kind, moment, doing):
        raised.clear()
        started, sent, timers = [], [], []
        handler = make(kind, 0.25 if moment == "across" else 0)
        signal.signal(signal.SIGUSR1, handler)
        main = threading.get_ident()

        def send():
            sent.append(time.monotonic())
            signal.pthread_kill(main, signal.SIGUSR1)

        def policy(obs, context):
            started.append(time.monotonic())
            if moment == "called":
                handler(signal.SIGUSR1, None)
            timers.append(threading.Timer(0.03, send))
            timers[-1].start()
            if doing == "sleeps":
                time.sleep(1)
            else:
                end = time.monotonic() + 1
                while time.monotonic() < end:
                    pass
            return 0

        model = PyModel(policy)
        T.set_local_predict_timeout(model, 0.1)
        try:
            model.run_local_for_episodes(address, 1, max_episode_steps=1)
            outcome = {"run": "report"}
        except BaseException as e:
            outcome = {"run": f"{type(e).__name__}: {e}",
                       "the handler's own": len(raised) == 1 and e is raised[0],
                       "cause": None if e.__cause__ is None else f"{type(e.__cause__).__name__}: {e.__cause__}"}
        outcome["handler ran to its raise"] = len(raised)
        # A delivery that came only now runs its handler here, not in the
        # next case.
        try:
            for timer in timers:
                timer.join()
            time.sleep(0.01)
        except Exception:
            pass
        signal.signal(signal.SIGUSR1, signal.SIG_DFL)
        return outcome, bool(timers) and (not sent or sent[0] - started[0] >= 0.1)


    def one(kind, moment, doing):
        # On a machine busy enough that the sending thread did not run until
        # the limit had passed, the case did not happen as it is meant to:
        # it runs again.
        for _ in range(5):
            outcome, late = attempt(kind, moment, doing)
            if not late:
                return outcome
        return outcome


    print(json.dumps([[kind, moment, doing, one(kind, moment, doing)] for kind, moment, doing in cells]), flush=True)
    """
)

HANDLER_KINDS = ["function", "bound method", "wraps wrapper", "lambda", "partial", "callable object",
                 "deletes frame", "rebinds signum", "walks its frame"]


def test_what_the_programs_handler_raises_for_its_signal_ends_the_run_as_itself_whatever_callable_it_is(tmp_path):
    cells = [[kind, moment, doing] for kind in HANDLER_KINDS for moment in ("before", "across")
             for doing in ("sleeps", "computes")]
    # The same handler called by the policy (with None for the frame) is the
    # policy's failure. (One that deletes its frame parameter cannot be told
    # from the machinery's call where the policy calls it; the README says
    # so.)
    cells += [[kind, "called", "sleeps"] for kind in HANDLER_KINDS if kind not in ("deletes frame", "walks its frame")]
    wrong = []
    for kind, moment, doing, outcome in outcome_of(tmp_path, HANDLERS, json.dumps(cells)):
        if moment == "called":
            expected = {"run": "RuntimeError: KeyError: 'lever'", "the handler's own": False,
                        "cause": "KeyError: 'lever'", "handler ran to its raise": 1}
        else:
            # Raised as itself, the deadline's TimeoutError held back until the
            # handler has run: nothing of the handler is cut off.
            expected = {"run": "KeyError: 'lever'", "the handler's own": True, "cause": None,
                        "handler ran to its raise": 1}
        if outcome != expected:
            wrong.append((kind, moment, doing, outcome))
    assert not wrong, wrong


# argv: the server's address, "main" or "thread". The policy computes in
# Python past a 50 ms limit.
DEADLINE_TEXT = textwrap.dedent(
    """
    import json, sys, threading, time
    import _korvex_testing as T
    from korvex._korvex import PyModel

    address, place = sys.argv[1:3]
    seen = {}


    def policy(obs, context):
        end = time.monotonic() + 1
        while time.monotonic() < end:
            pass
        return 0


    def run():
        model = PyModel(policy)
        T.set_local_predict_timeout(model, 0.05)
        try:
            model.run_local_for_episodes(address, 1, max_episode_steps=1)
            seen["run"] = "report"
        except BaseException as e:
            cause = e.__cause__
            seen.update(run=f"{type(e).__name__}: {e}", cause_type=repr(type(cause)), cause=str(cause))


    if place == "thread":
        runner = threading.Thread(target=run)
        runner.start()
        runner.join()
    else:
        run()
    print(json.dumps(seen), flush=True)
    """
)


@pytest.mark.parametrize("place", ["main", "thread"])
def test_the_deadlines_timeout_error_says_what_happened_on_every_thread(tmp_path, place):
    assert outcome_of(tmp_path, DEADLINE_TEXT, place) == {
        "run": "TimeoutError: operation timed out after 50ms",
        "cause_type": "<class 'TimeoutError'>",
        "cause": "the policy was still running at the predict timeout (50ms)",
    }
