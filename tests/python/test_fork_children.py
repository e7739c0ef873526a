"""Children forked around korvex's calls end as in plain Python: a
multiprocessing child started inside a served callable reports its target's
exit code, a child a signal handler forks while the program waits in korvex
unwinds the program's own frames (its `except` and `finally`) with what the
handler raised, and no process of the program prints the binding library's
leak report. Each case runs in a Python process of its own with real servers
on a Unix socket (a model on 127.0.0.1)."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

# The switch the suite sets so that its processes report leaks.
LEAK_SWITCH = "KORVEX_LEAK_WARNINGS"

# Begins the programs below: served(place, called) serves a model ("model",
# on 127.0.0.1), a CartPole on PyEnvServer lanes ("env") or a SyncVectorEnv
# under PyVectorEnvServer ("vector") on a Unix socket, whose predict or step
# calls called() first, and connects a client; returns the client's predict
# or step, what closes them, and the server's address.
SERVED = textwrap.dedent(
    """
    import os, socket, sys, tempfile, threading
    import gymnasium as gym
    import numpy as np
    from korvex._korvex import (PyEnvClient, PyEnvServer, PyModel, PyModelClient, PyVectorEnvClient,
                                PyVectorEnvServer)

    def socket_address():
        return "unix://" + os.path.join(tempfile.mkdtemp(), "s.sock")

    def served(place, called):
        if place == "model":
            contract_server = PyEnvServer([gym.make("CartPole-v1")])
            contract = contract_server.env_contract
            contract_server.shutdown()
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                address = f"tcp://127.0.0.1:{s.getsockname()[1]}"

            def policy(obs, context):
                called()
                return 0

            threading.Thread(target=PyModel(policy).serve, args=(address,), daemon=True).start()
            client = PyModelClient(address, contract, connect_timeout_seconds=30, request_timeout_seconds=60)
            client.reset(1)
            return (lambda: client.predict(np.zeros(4, np.float32))), [client.close], address

        class Calling(gym.Wrapper):
            def step(self, action):
                called()
                return self.env.step(action)

        class CallingVector(gym.vector.SyncVectorEnv):
            def step(self, actions):
                called()
                return super().step(actions)

        if place == "env":
            server = PyEnvServer([Calling(gym.make("CartPole-v1"))], address=socket_address())
            server.start()
            client = PyEnvClient(server.address(), connect_timeout_seconds=30, request_timeout_seconds=60)
            client.reset(seeds=[1])
            return (lambda: client.step(0)), [client.close, server.shutdown], server.address()
        server = PyVectorEnvServer(CallingVector([lambda: gym.make("CartPole-v1") for _ in range(2)]),
                                   address=socket_address())
        server.start()
        client = PyVectorEnvClient(server.address(), connect_timeout_seconds=30, request_timeout_seconds=60)
        client.reset(seeds=[1, 2])
        return (lambda: client.step(np.array([0, 1]))), [client.close, server.shutdown], server.address()
    """
)

# argv: "model", "env" or "vector" (the served callable), or "control" (the
# same on a threading.Thread, without korvex); "logging" (the callable logs
# first, as most do) or "plain". Each of two calls starts and joins one
# fork-method multiprocessing child per target; prints their exit codes.
PROCESS_IN_CALL = SERVED + textwrap.dedent(
    """
    import json, logging, multiprocessing

    place, uses_logging = sys.argv[1:3]
    TARGETS = ["exit", "return", "raise"]
    log = logging.getLogger("served")
    log.addHandler(logging.NullHandler())
    log.setLevel(logging.INFO)
    codes = []

    def target(kind):
        if kind == "exit":
            sys.exit(3)
        if kind == "raise":
            raise ValueError("the target's own failure")

    def start_children():
        if uses_logging == "logging":
            # A record names its thread: threading learns the thread here.
            log.info("called")
        for kind in TARGETS:
            process = multiprocessing.get_context("fork").Process(target=target, args=(kind,))
            process.start()
            process.join(30)
            if process.exitcode is None:
                process.kill()
                process.join()
                codes.append("hung")
            else:
                codes.append(process.exitcode)

    if place == "control":
        for _ in range(2):
            worker = threading.Thread(target=start_children)
            worker.start()
            worker.join()
    else:
        call, closing, _ = served(place, start_children)
        for _ in range(2):
            call()
        for close in closing:
            close()
    print(json.dumps(codes), flush=True)
    """
)


@pytest.mark.parametrize("uses_logging", ["logging", "plain"])
@pytest.mark.parametrize("place", ["model", "env", "vector", "control"])
def test_a_multiprocessing_child_of_a_served_callable_exits_with_its_targets_code(place, uses_logging):
    proc = subprocess.run([sys.executable, "-c", PROCESS_IN_CALL, place, uses_logging], capture_output=True,
                          text=True, timeout=180)
    assert proc.returncode == 0, proc.stderr[-4000:]
    # sys.exit(3), returning, raising: as from a thread threading started.
    assert json.loads(proc.stdout.splitlines()[-1]) == [3, 0, 1] * 2, proc.stderr[-4000:]
    assert proc.stderr.count("ValueError: the target's own failure") == 2, proc.stderr[-4000:]
    for broken in ("AssertionError", "Exception ignored", "leaked"):
        assert broken not in proc.stderr, proc.stderr[-4000:]


# argv: where the program waits in korvex, what the child the program's
# SIGUSR1 handler forks there does ("exit": sys.exit(7), "raise": ValueError,
# "return": goes on), a folder for the child's notes. The signal comes while
# the program's main thread waits: from inside the served environment's step
# (which waits for the handler to have run in the parent) or the model's
# policy, or from a thread. The program's try/except/finally notes what the
# child meets; the parent prints what became of its own call and of the
# child.
HANDLER_IN_WAIT = SERVED + textwrap.dedent(
    """
    import json, signal, time

    place, kind, folder = sys.argv[1:4]
    parent = os.getpid()
    handled = threading.Event()
    armed = threading.Event()
    children, in_child = [], []

    def note(text):
        if in_child:
            with open(os.path.join(folder, "notes"), "a") as f:
                f.write(text + "\\n")

    def handler(signum, frame):
        pid = os.fork()
        if pid == 0:
            in_child.append(True)
            os.dup2(os.open(os.path.join(folder, "child.err"), os.O_WRONLY | os.O_CREAT), 2)
            if kind == "exit":
                sys.exit(7)
            if kind == "raise":
                raise ValueError("the handler's own failure")
            return
        children.append(pid)
        handled.set()

    signal.signal(signal.SIGUSR1, handler)

    def signal_once():
        # On a thread of korvex's while the main thread waits in korvex; a
        # model's client runs no handler until its call has returned.
        if armed.is_set():
            armed.clear()
            os.kill(parent, signal.SIGUSR1)
            if place == "model_client":
                time.sleep(0.3)
            else:
                handled.wait(30)

    def signal_from_thread(ready, then):
        def run():
            ready()
            os.kill(parent, signal.SIGUSR1)
            handled.wait(2)
            then()
        threading.Thread(target=run, daemon=True).start()

    closing = []
    if place in ("env_client", "vector_client", "model_client"):
        call, closing, _ = served(place.split("_")[0], signal_once)
    elif place == "server_wait":
        server = PyEnvServer([gym.make("CartPole-v1")], address=socket_address())
        server.start()
        signal_from_thread(lambda: time.sleep(0.3), server.shutdown)
        call = server.wait
    elif place == "serve":
        address = socket_address()
        server = PyEnvServer([gym.make("CartPole-v1")], address=address)

        def serving():
            while not os.path.exists(address[len("unix://"):]):
                time.sleep(0.01)
            time.sleep(0.2)

        signal_from_thread(serving, server.shutdown)
        call = server.serve
    elif place == "local_run":
        _, closing, address = served("env", signal_once)
        # The run takes the lane: the client lets it go first.
        closing.pop(0)()
        call = lambda: len(PyModel(lambda obs, context: 0).run_local_for_episodes(
            address, 1, max_episode_steps=3)["episodes"])
    else:  # client_in_policy: a client's wait inside a local run's policy
        step, closing, _ = served("env", signal_once)
        server = PyEnvServer([gym.make("CartPole-v1")], address=socket_address())
        server.start()
        closing.append(server.shutdown)

        def policy(obs, context):
            if armed.is_set():
                try:
                    step()
                except BaseException as e:
                    note(f"policy except {type(e).__name__}: {e}")
                    raise
                finally:
                    note("policy finally")
            return 0

        call = lambda: len(PyModel(policy).run_local_for_episodes(server.address(), 1, max_episode_steps=3)[
            "episodes"])

    armed.set()
    try:
        result = call()
        note("returned")
    except BaseException as e:
        note(f"except {type(e).__name__}: {e}")
        raise
    finally:
        note("finally")
    if in_child:
        note("went on")
        sys.exit(0)
    # The child ends at once: a hung one fails the test at its time limit.
    status = os.waitstatus_to_exitcode(os.waitpid(children[0], 0)[1]) if children else None
    for close in closing:
        close()
    print(json.dumps({"result": repr(result), "forked": len(children), "child": children[:1], "parent": parent,
                      "status": status}), flush=True)
    """
)

# Where the program waits, and what its call gives the parent. A model
# client's call runs no handler (the handler runs as it returns, in the
# program's frames, as in plain Python); serve() stops from a thread.
WAITS = {"env_client": None, "vector_client": None, "model_client": None, "server_wait": "True",
         "serve": "None", "local_run": "1", "client_in_policy": "1"}
# Where the handler runs inside korvex's wait, what the child's error names.
NAMED = {"env_client": "an environment client's call", "vector_client": "an environment client's call",
         "server_wait": "a server's wait()", "local_run": "a local run's wait for its environment",
         "client_in_policy": "an environment client's call"}
BROKEN = ("Closure already scheduled", "Aborted", "terminate called", "Fatal Python error", "Segmentation",
          "leaked", "Exception ignored")
CASES = [(place, kind) for place in WAITS for kind in ("exit", "raise", "return")
         # Whether serve() runs the handlers while it serves is not this
         # table's to say: a child that went on would go on serving.
         if (place, kind) != ("serve", "return")]


@pytest.mark.parametrize("place,kind", CASES, ids=["-".join(c) for c in CASES])
def test_a_child_a_signal_handler_forks_while_the_program_waits_in_korvex_unwinds_the_programs_frames(
        tmp_path, place, kind):
    # As a user's program runs (the suite's leak report off).
    env = {k: v for k, v in os.environ.items() if k != LEAK_SWITCH}
    proc = subprocess.run([sys.executable, "-c", HANDLER_IN_WAIT, place, kind, str(tmp_path)],
                          capture_output=True, text=True, timeout=180, env=env)
    assert proc.returncode == 0, proc.stderr[-4000:]
    seen = json.loads(proc.stdout.splitlines()[-1])
    notes = (tmp_path / "notes").read_text().splitlines() if (tmp_path / "notes").exists() else []
    child_err = (tmp_path / "child.err").read_text() if (tmp_path / "child.err").exists() else ""
    # The parent's call went on as without the fork.
    assert seen["forked"] == 1, (seen, proc.stderr[-3000:])
    if WAITS[place] is not None:
        assert seen["result"] == WAITS[place], seen
    assert not any(broken in child_err for broken in BROKEN), child_err
    # In the child, the handler's exception leaves korvex's call into the
    # program's frames, whose except and finally run, and then ends the
    # child as it ends a plain program.
    policy = ["policy except {}", "policy finally"] if place == "client_in_policy" else []
    if kind == "return" and place in NAMED:
        # korvex's call cannot go on in the child: it raises, naming where
        # the fork was.
        expected_status = 1
        assert len(notes) == len(policy) + 2, notes
        text = notes[len(policy)]
        child, parent = seen["child"][0], seen["parent"]
        assert text.startswith(f"except RuntimeError: process {child} was forked inside a signal handler run by "
                               f"{NAMED[place]} in process {parent}, and "), text
        assert "cannot continue it" in text and "model call" not in text, text
        assert notes[len(policy):] == [text, "finally"], notes
        assert f"RuntimeError: process {child} was forked inside a signal handler" in child_err, child_err
    elif kind == "return":
        expected_status = 0
        assert notes == ["returned", "finally", "went on"], notes
    else:
        raised = "SystemExit: 7" if kind == "exit" else "ValueError: the handler's own failure"
        expected_status = 7 if kind == "exit" else 1
        assert notes == [line.format(raised) for line in policy] + [f"except {raised}", "finally"], notes
        assert ("Traceback" in child_err) == (kind == "raise"), child_err
        assert (raised in child_err) == (kind == "raise"), child_err
    assert seen["status"] == expected_status, (seen, notes, child_err)


# argv: "served_child" (a child forked outside korvex's calls while a model
# is served on a thread leaves by sys.exit() or an exception), "global_server"
# (the program ends with a PyEnvServer in a global and a daemon thread of its
# own alive), or "real_leak" (a korvex object whose reference the program
# lost for good).
LEAK_PROGRAM = textwrap.dedent(
    """
    import ctypes, os, socket, sys, threading, time
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel, ServeOptions

    what = sys.argv[1]
    if what == "served_child":
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        model = PyModel(lambda obs, context: 0)
        threading.Thread(target=model.serve, args=(f"tcp://127.0.0.1:{port}",), kwargs={"options": ServeOptions()},
                         daemon=True).start()
        while True:
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.01)
        statuses = []
        for leave in ("exit", "raise"):
            pid = os.fork()
            if pid == 0:
                if leave == "exit":
                    sys.exit(0)
                raise ValueError("the child's own failure")
            statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        print(statuses, flush=True)
        os._exit(0)
    elif what == "global_server":
        server = PyEnvServer([gym.make("CartPole-v1")])

        def busy():
            while True:
                time.sleep(0.001)

        threading.Thread(target=busy, daemon=True).start()
        print("end", flush=True)
    else:
        kept = ServeOptions()
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(kept))
        print("end", flush=True)
    """
)


@pytest.mark.parametrize("what", ["served_child", "global_server"])
def test_no_process_of_a_program_reports_the_binding_librarys_leaks(what):
    env = {k: v for k, v in os.environ.items() if k != LEAK_SWITCH}
    proc = subprocess.run([sys.executable, "-c", LEAK_PROGRAM, what], capture_output=True, text=True, timeout=120,
                          env=env)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.strip() == ("[0, 1]" if what == "served_child" else "end"), proc.stdout
    if what == "served_child":
        assert "ValueError: the child's own failure" in proc.stderr, proc.stderr[-4000:]
    assert "nanobind" not in proc.stderr and "leaked" not in proc.stderr, proc.stderr[-4000:]


@pytest.mark.parametrize("switch", ["unset", "on"])
def test_the_suites_switch_keeps_the_leak_report_for_a_real_leak(switch):
    env = {k: v for k, v in os.environ.items() if k != LEAK_SWITCH}
    if switch == "on":
        env[LEAK_SWITCH] = "1"
    proc = subprocess.run([sys.executable, "-c", LEAK_PROGRAM, "real_leak"], capture_output=True, text=True,
                          timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert ("leaked 1 instances" in proc.stderr) == (switch == "on"), proc.stderr[-4000:]
