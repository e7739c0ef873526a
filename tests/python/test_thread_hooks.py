"""The trace and profile functions a program sets through threading (what
coverage tools and profilers use to follow its threads) reach the program's
code that korvex's own threads run: the steps of a served environment's lanes
and the calls of a served model, as they reach a thread threading starts.

Each case runs in a Python process of its own: the hooks a thread takes stay
with it, and the model's call pool lives as long as its process."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import json, sys, threading, time, trace

    import gymnasium as gym
    import numpy as np
    from korvex._korvex import PyEnvServer, PyModel, PyModelClient, PyVectorEnvClient, ServeOptions

    case, when, ports = sys.argv[1], sys.argv[2], sys.argv[3:]
    LANES, STEPS, PREDICTS = 4, 20, 6

    # Appends only: a count the lanes share needs no lock then.
    ran = {"step": [], "predict": []}
    traced = {"step": [], "predict": []}
    profiled = {"step": [], "predict": []}


    class Counting(gym.Wrapper):
        def step(self, action):
            ran["step"].append(1)
            return self.env.step(action)


    def predict(obs, context):
        ran["predict"].append(1)
        return 0


    named = {Counting.step.__code__: "step", predict.__code__: "predict"}


    def tracer(frame, event, arg):
        if event == "call" and frame.f_code in named:
            traced[named[frame.f_code]].append(1)


    def profiler(frame, event, arg):
        if event == "call" and frame.f_code in named:
            profiled[named[frame.f_code]].append(1)


    def set_hooks(on):
        threading.settrace(tracer if on else None)
        threading.setprofile(profiler if on else None)


    def forget_counts():
        for counts in (ran, traced, profiled):
            for kind in counts:
                counts[kind].clear()


    def lanes_server():
        return PyEnvServer([Counting(gym.wrappers.Autoreset(gym.make("CartPole-v1"))) for _ in range(LANES)])


    def step_lanes(server):
        server.start()
        try:
            client = PyVectorEnvClient(server.address(), connect_timeout_seconds=10, request_timeout_seconds=30)
            client.reset(seeds=list(range(LANES)))
            for _ in range(STEPS):
                client.step(np.ones(LANES, dtype=np.int64))
            client.close()
        finally:
            server.shutdown()


    class Frames(gym.Env):
        # An observation over 64 KiB: its predicts run on the pool every
        # served model of the process shares, not on the thread that read it.
        observation_space = gym.spaces.Box(0.0, 1.0, (100, 200), np.float32)
        action_space = gym.spaces.Discrete(2)

        def reset(self, *, seed=None, options=None):
            return np.zeros((100, 200), np.float32), {}

        def step(self, action):
            return np.zeros((100, 200), np.float32), 0.0, False, False, {}


    def serve_and_predict(number):
        probe = PyEnvServer([Frames() if case == "model-pool" else gym.make("CartPole-v1")])
        contract = probe.env_contract
        shape = probe.env_contract.observation_space.shape
        probe.shutdown()
        address = f"tcp://127.0.0.1:{ports[number - 1]}"
        outcome = {}

        def serve():
            try:
                PyModel(predict).serve(address, ServeOptions(idle_timeout_seconds=2.0))
            except BaseException as e:
                outcome["error"] = repr(e)

        serving = threading.Thread(target=serve, daemon=True)
        serving.start()
        # As the model tests' own connect: a connect may run out of time while
        # gRPC is still ending after an earlier client, so it is tried again,
        # and one that finds the server gone fails with the server's error.
        deadline = time.monotonic() + 60
        while True:
            try:
                client = PyModelClient(address, contract, connect_timeout_seconds=5, request_timeout_seconds=30)
                break
            except (ConnectionError, TimeoutError):
                if "error" in outcome or not serving.is_alive():
                    raise RuntimeError(f"the model server stopped: {outcome.get('error')}")
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        client.reset()
        for _ in range(PREDICTS):
            client.predict(np.zeros(shape, dtype=np.float32))
        client.close()
        serving.join(timeout=30)
        assert not serving.is_alive() and not outcome, outcome


    # before: the hooks are set first; later: set after the lanes' server was
    # made, or after a model was served; gone: set, then taken away before
    # the server starts.
    def lanes():
        if when == "before":
            set_hooks(True)
            step_lanes(lanes_server())
        elif when == "later":
            server = lanes_server()
            set_hooks(True)
            step_lanes(server)
        else:
            set_hooks(True)
            server = lanes_server()
            set_hooks(False)
            step_lanes(server)


    def model():
        if when == "before":
            set_hooks(True)
            serve_and_predict(1)
        elif when == "later":
            # A model served before the hooks were set: the pool's threads
            # that ran its calls run the next one's too.
            serve_and_predict(1)
            set_hooks(True)
            forget_counts()
            serve_and_predict(2)
        else:
            set_hooks(True)
            serve_and_predict(1)
            set_hooks(False)
            forget_counts()
            serve_and_predict(2)


    if case == "lines":
        # The standard library's line counter sets its hook through
        # threading, as coverage tools do.
        def both():
            step_lanes(lanes_server())
            serve_and_predict(1)

        counter = trace.Trace(count=1, trace=0)
        counter.runctx("both()", globals(), {"both": both})
        counts = counter.results().counts
        lines = {
            kind: counts.get((__file__, fn.__code__.co_firstlineno + 1), 0)
            for kind, fn in (("step", Counting.step), ("predict", predict))
        }
        print(json.dumps({"ran": {k: len(v) for k, v in ran.items()}, "lines": lines}), flush=True)
    else:
        {"lanes": lanes, "model": model, "model-pool": model}[case]()
        set_hooks(False)
        kind = "step" if case == "lanes" else "predict"
        print(json.dumps({"ran": len(ran[kind]), "traced": len(traced[kind]), "profiled": len(profiled[kind])}),
              flush=True)
    """
)


def child_outcome(tmp_path, free_tcp_port, case, when):
    """Runs the child script for `case` and `when` (from a file: the line
    counter counts the lines of files only); what it printed last, as JSON,
    once it exited cleanly."""
    script = tmp_path / "hooks_child.py"
    script.write_text(CHILD)
    ports = [str(free_tcp_port()) for _ in range(2)]
    result = subprocess.run([sys.executable, str(script), case, when, *ports], capture_output=True, text=True,
                            timeout=120, env=dict(os.environ, NO_COLOR="1"))
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    return json.loads(result.stdout.splitlines()[-1])


@pytest.mark.parametrize("case", ["lanes", "model", "model-pool"])
@pytest.mark.parametrize("when", ["before", "later"])
def test_every_step_on_lanes_and_every_served_predict_runs_under_the_hooks_set_through_threading(
        tmp_path, free_tcp_port, case, when):
    outcome = child_outcome(tmp_path, free_tcp_port, case, when)
    assert outcome["ran"] > 0, outcome
    assert outcome["traced"] == outcome["ran"] and outcome["profiled"] == outcome["ran"], outcome


@pytest.mark.parametrize("case", ["lanes", "model", "model-pool"])
def test_hooks_taken_away_before_a_server_starts_no_longer_reach_its_threads(tmp_path, free_tcp_port, case):
    outcome = child_outcome(tmp_path, free_tcp_port, case, "gone")
    assert outcome["ran"] > 0 and outcome["traced"] == 0 and outcome["profiled"] == 0, outcome


def test_the_standard_librarys_line_counter_counts_every_step_on_lanes_and_every_served_predict(
        tmp_path, free_tcp_port):
    outcome = child_outcome(tmp_path, free_tcp_port, "lines", "before")
    assert outcome["ran"]["step"] > 0 and outcome["ran"]["predict"] > 0, outcome
    assert outcome["lines"] == outcome["ran"], outcome


HELD_CHILD = textwrap.dedent(
    """
    import gc, json, sys, threading, time, weakref

    import gymnasium as gym
    import numpy as np
    from korvex._korvex import PyEnvServer, PyModel, PyModelClient, PyVectorEnvClient, ServeOptions

    case, port, what = sys.argv[1:]
    LANES, STEPS = 2, 5


    class Held:
        pass


    def holding(held):
        # A hook that keeps `held` alive for as long as anything keeps it.
        def hook(frame, event, arg):
            held
            return None

        return hook


    def step_lanes():
        server = PyEnvServer([gym.make("CartPole-v1") for _ in range(LANES)])
        server.start()
        try:
            client = PyVectorEnvClient(server.address(), connect_timeout_seconds=10, request_timeout_seconds=30)
            client.reset(seeds=list(range(LANES)))
            for _ in range(STEPS):
                client.step(np.ones(LANES, dtype=np.int64))
            client.close()
        finally:
            server.shutdown()


    def predict(obs, context):
        return 0


    class Frames(gym.Env):
        # An observation over 64 KiB: its predicts run on the pool every
        # served model of the process shares, whose threads stay idle once
        # the server has ended.
        observation_space = gym.spaces.Box(0.0, 1.0, (100, 200), np.float32)
        action_space = gym.spaces.Discrete(2)

        def reset(self, *, seed=None, options=None):
            return np.zeros((100, 200), np.float32), {}

        def step(self, action):
            return np.zeros((100, 200), np.float32), 0.0, False, False, {}


    def serve_model():
        contract = PyEnvServer(Frames() if case == "model-pool" else gym.make("CartPole-v1"))
        shape = contract.env_contract.observation_space.shape
        address = f"tcp://127.0.0.1:{port}"
        outcome = {}

        def serve():
            try:
                PyModel(predict).serve(address, ServeOptions(idle_timeout_seconds=1.0))
            except BaseException as e:
                outcome["error"] = repr(e)

        serving = threading.Thread(target=serve, daemon=True)
        serving.start()
        deadline = time.monotonic() + 60
        while True:
            try:
                client = PyModelClient(address, contract.env_contract, connect_timeout_seconds=5,
                                       request_timeout_seconds=30)
                break
            except (ConnectionError, TimeoutError):
                if "error" in outcome or not serving.is_alive() or time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        contract.shutdown()
        client.reset()
        for _ in range(STEPS):
            client.predict(np.zeros(shape, dtype=np.float32))
        client.close()
        serving.join(timeout=30)
        assert not serving.is_alive() and not outcome, outcome


    def run_local():
        server = PyEnvServer([gym.make("CartPole-v1") for _ in range(LANES)])
        server.start()
        try:
            PyModel(predict).run_local_for_episodes(server.address(), 2, seeds=[1, 2])
        finally:
            server.shutdown()


    served = {"lanes": step_lanes, "model": serve_model, "model-pool": serve_model, "local run": run_local}

    if what == "released":
        # Hooks that hold the only references to two objects, set, used by
        # korvex's threads, and taken away once the work has ended: nothing
        # keeps the objects then.
        trace_held, profile_held = Held(), Held()
        gone = [weakref.ref(trace_held), weakref.ref(profile_held)]
        threading.settrace(holding(trace_held))
        threading.setprofile(holding(profile_held))
        del trace_held, profile_held
        served[case]()
        threading.settrace(None)
        threading.setprofile(None)
        # The model's calls may still be letting go a moment after its
        # client left.
        deadline = time.monotonic() + 20
        while any(ref() is not None for ref in gone) and time.monotonic() < deadline:
            gc.collect()
            time.sleep(0.05)
        print(json.dumps({"alive": [ref() is not None for ref in gone]}), flush=True)
    else:
        # Exits with the hooks taken away: a hook whose globals hold a korvex
        # object must not keep it past the interpreter's end.
        keep = PyEnvServer(gym.make("CartPole-v1"))

        def tracer(frame, event, arg):
            keep
            return None

        threading.settrace(tracer)
        threading.setprofile(tracer)
        served[case]()
        threading.settrace(None)
        threading.setprofile(None)
        print(json.dumps({"done": True}), flush=True)
    """
)


def held_child(tmp_path, free_tcp_port, case, what):
    script = tmp_path / "held_child.py"
    script.write_text(HELD_CHILD)
    result = subprocess.run([sys.executable, str(script), case, str(free_tcp_port()), what], capture_output=True,
                            text=True, timeout=120, env=dict(os.environ, NO_COLOR="1"))
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    return json.loads(result.stdout.splitlines()[-1]), result.stderr


WORK = ["lanes", "model", "model-pool", "local run"]


@pytest.mark.parametrize("case", WORK)
def test_hooks_the_program_took_away_are_let_go_once_the_work_under_them_ended(tmp_path, free_tcp_port, case):
    outcome, _ = held_child(tmp_path, free_tcp_port, case, "released")
    assert outcome["alive"] == [False, False], outcome


@pytest.mark.parametrize("case", WORK)
def test_hooks_the_program_took_away_keep_nothing_past_the_interpreters_end(tmp_path, free_tcp_port, case):
    outcome, stderr = held_child(tmp_path, free_tcp_port, case, "exit")
    assert outcome == {"done": True}
    assert "leaked" not in stderr, stderr


TIMING_CHILD = textwrap.dedent(
    """
    import json, sys, threading

    import gymnasium as gym
    import numpy as np
    from korvex._korvex import PyEnvServer, PyVectorEnvClient

    when = sys.argv[1]
    LANES, STEPS = 2, 10
    ran, traced = [], []


    class Counting(gym.Wrapper):
        def step(self, action):
            ran.append(1)
            return self.env.step(action)


    def tracer(frame, event, arg):
        if event == "call" and frame.f_code is Counting.step.__code__:
            traced.append(1)


    server = PyEnvServer([Counting(gym.wrappers.Autoreset(gym.make("CartPole-v1"))) for _ in range(LANES)])
    if when == "set before start, taken away after it":
        threading.settrace(tracer)
        server.start()
        threading.settrace(None)
    else:
        server.start()
        threading.settrace(tracer)
    try:
        client = PyVectorEnvClient(server.address(), connect_timeout_seconds=10, request_timeout_seconds=30)
        client.reset(seeds=list(range(LANES)))
        for _ in range(STEPS):
            client.step(np.ones(LANES, dtype=np.int64))
        client.close()
    finally:
        server.shutdown()
        threading.settrace(None)
    print(json.dumps({"ran": len(ran), "traced": len(traced)}), flush=True)
    """
)


@pytest.mark.parametrize("when, under_hooks", [("set before start, taken away after it", True),
                                               ("set after start", False)])
def test_lanes_run_under_the_hooks_set_when_their_server_started(tmp_path, when, under_hooks):
    script = tmp_path / "timing_child.py"
    script.write_text(TIMING_CHILD)
    result = subprocess.run([sys.executable, str(script), when], capture_output=True, text=True, timeout=120,
                            env=dict(os.environ, NO_COLOR="1"))
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    outcome = json.loads(result.stdout.splitlines()[-1])
    assert outcome["ran"] > 0, outcome
    assert outcome["traced"] == (outcome["ran"] if under_hooks else 0), outcome


RAISING_CHILD = textwrap.dedent(
    """
    import json, sys, threading, time

    import gymnasium as gym
    import numpy as np
    from korvex._korvex import PyEnvServer, PyModel, PyModelClient, PyVectorEnvClient, ServeOptions

    case, kind, port = sys.argv[1:]
    LANES, STEPS, PREDICTS = 4, 40, 200
    # The threads the hook raised on, one entry per raise.
    raised_on = []


    class Counting(gym.Wrapper):
        def step(self, action):
            return self.env.step(action)


    def predict(obs, context):
        return 0


    def plain_calls():
        predict(None, None)


    targets = {Counting.step.__code__, predict.__code__}


    def hook(frame, event, arg):
        # Raises as the program's code starts: Python takes the hook away on
        # that thread, as it does any trace or profile function that raises.
        if event == "call" and frame.f_code in targets:
            raised_on.append(threading.get_ident())
            raise RuntimeError("the hook raised")
        return None


    def set_hook(hook):
        (threading.settrace if kind == "trace" else threading.setprofile)(hook)


    class Frames(gym.Env):
        # An observation over 64 KiB: its predicts run on the pool every
        # served model of the process shares.
        observation_space = gym.spaces.Box(0.0, 1.0, (100, 200), np.float32)
        action_space = gym.spaces.Discrete(2)

        def reset(self, *, seed=None, options=None):
            return np.zeros((100, 200), np.float32), {}

        def step(self, action):
            return np.zeros((100, 200), np.float32), 0.0, False, False, {}


    def plain():
        # A thread threading starts, making the same calls.
        failed = []

        def calls():
            for _ in range(PREDICTS):
                try:
                    predict(None, None)
                except RuntimeError:
                    failed.append(1)

        thread = threading.Thread(target=calls)
        thread.start()
        thread.join()
        return len(failed), PREDICTS


    def lanes():
        server = PyEnvServer([Counting(gym.wrappers.Autoreset(gym.make("CartPole-v1"))) for _ in range(LANES)])
        server.start()
        failed = 0
        try:
            client = PyVectorEnvClient(server.address(), connect_timeout_seconds=10, request_timeout_seconds=30)
            client.reset(seeds=list(range(LANES)))
            for _ in range(STEPS):
                try:
                    client.step(np.ones(LANES, dtype=np.int64))
                except Exception:
                    failed += 1
            client.close()
        finally:
            server.shutdown()
        return failed, STEPS


    def model():
        probe = PyEnvServer(Frames() if case == "model-pool" else gym.make("CartPole-v1"))
        contract = probe.env_contract
        shape = contract.observation_space.shape
        probe.shutdown()
        address = f"tcp://127.0.0.1:{port}"
        outcome = {}

        def serve():
            try:
                PyModel(predict).serve(address, ServeOptions(idle_timeout_seconds=2.0))
            except BaseException as e:
                outcome["error"] = repr(e)

        serving = threading.Thread(target=serve, daemon=True)
        serving.start()
        deadline = time.monotonic() + 60
        while True:
            try:
                client = PyModelClient(address, contract, connect_timeout_seconds=5, request_timeout_seconds=30)
                break
            except (ConnectionError, TimeoutError):
                if "error" in outcome or not serving.is_alive() or time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        client.reset()
        failed = 0
        for _ in range(PREDICTS):
            try:
                client.predict(np.zeros(shape, dtype=np.float32))
            except Exception:
                failed += 1
        client.close()
        serving.join(timeout=30)
        assert not serving.is_alive() and not outcome, outcome
        return failed, PREDICTS


    set_hook(hook)
    failed, calls = {"plain thread": plain, "lanes": lanes, "model": model, "model-pool": model}[case]()
    set_hook(None)
    counts = {}
    for ident in raised_on:
        counts[ident] = counts.get(ident, 0) + 1
    print(json.dumps({"failed": failed, "calls": calls, "raises per thread": sorted(counts.values())}), flush=True)
    """
)


def raising_child(tmp_path, free_tcp_port, case, kind):
    script = tmp_path / "raising_child.py"
    script.write_text(RAISING_CHILD)
    result = subprocess.run([sys.executable, str(script), case, kind, str(free_tcp_port())], capture_output=True,
                            text=True, timeout=120, env=dict(os.environ, NO_COLOR="1"))
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr)
    return json.loads(result.stdout.splitlines()[-1])


@pytest.mark.parametrize("kind", ["trace", "profile"])
@pytest.mark.parametrize("case", ["plain thread", "lanes", "model", "model-pool"])
def test_a_hook_python_took_away_on_a_thread_as_it_raised_stays_away_there(tmp_path, free_tcp_port, case, kind):
    outcome = raising_child(tmp_path, free_tcp_port, case, kind)
    # As on a thread threading starts: the hook raises once on each thread
    # that runs the calls, whose first call there fails, and never again.
    per_thread = outcome["raises per thread"]
    assert per_thread and set(per_thread) == {1}, outcome
    assert 1 <= outcome["failed"] <= len(per_thread) < outcome["calls"], outcome
