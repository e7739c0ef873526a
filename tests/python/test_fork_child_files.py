"""A child a program forks leaves as in plain Python, wherever it was forked
and whatever of korvex runs beside it: what it wrote to a file it opened and
left open (a global, never flushed nor closed) reaches the file, its exit
functions run, and its exit code is the one it asked for. The same program
runs with korvex and without (the control); each forks one child per way of
leaving and reports what became of them."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

# argv: where the fork is ("predict": inside a served model's predict;
# "step": inside a served environment's step on lanes; "beside_model": on the
# main thread while PyModel.serve runs on a daemon thread; "beside_env": on
# the main thread while a PyEnvServer serves), "korvex" or "control" (the same
# program without korvex: the callable called on the main thread, or a plain
# daemon thread beside it), a folder for the children's files. Prints, for
# each way of leaving, the child's status, the bytes its files hold, whether
# its exit function ran and whether finalising freed its module's object.
PROGRAM = textwrap.dedent(
    """
    import atexit, json, os, socket, sys, tempfile, threading, time, types
    import gymnasium as gym
    import numpy as np

    place, mode, folder = sys.argv[1:4]
    WAYS = ["exit", "raise", "return"]
    armed = []
    children = []
    in_child = []
    F = G = None

    class Freed:
        # Notes that finalising freed it.
        def __init__(self, path):
            self.path = path

        def __del__(self, open=os.open, close=os.close, flags=os.O_WRONLY | os.O_CREAT):
            close(open(self.path, flags))

    def leave(way):
        # The child's own program: two files it opens and never flushes nor
        # closes (text and binary), an exit function, an object in a module
        # of its own that finalising frees, then its way out.
        global F, G
        os.dup2(os.open(os.path.join(folder, way + ".err"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 2)
        F = open(os.path.join(folder, way + ".txt"), "w")
        F.write("b" * 100)
        G = open(os.path.join(folder, way + ".bin"), "wb")
        G.write(b"c" * 50)
        atexit.register(lambda: os.close(os.open(os.path.join(folder, way + ".atexit"), os.O_WRONLY | os.O_CREAT)))
        box = sys.modules["child_box"] = types.ModuleType("child_box")
        box.freed = Freed(os.path.join(folder, way + ".freed"))
        if way == "exit":
            sys.exit(7)
        if way == "raise":
            raise ValueError("the child's own failure")

    def fork_here():
        # True in a child whose callable returns.
        if not armed:
            return False
        way = armed.pop()
        pid = os.fork()
        if pid:
            children.append((way, pid))
            return False
        in_child.append(way)
        leave(way)
        return True

    def policy(obs, context):
        return int(fork_here())

    class Forking(gym.Wrapper):
        def step(self, action):
            fork_here()
            return self.env.step(action)

    def port():
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    closing = []
    if mode == "control":
        if place == "predict":
            call = lambda: policy(np.zeros(4, np.float32), {})
        elif place == "step":
            env = Forking(gym.make("CartPole-v1"))
            env.reset(seed=1)
            call = lambda: env.step(0)
        else:
            threading.Thread(target=time.sleep, args=(3600,), daemon=True).start()
            call = fork_here
    elif place in ("predict", "beside_model"):
        from korvex._korvex import PyEnvServer, PyModel, PyModelClient
        contract_server = PyEnvServer([gym.make("CartPole-v1")])
        contract = contract_server.env_contract
        contract_server.shutdown()
        address = f"tcp://127.0.0.1:{port()}"
        threading.Thread(target=PyModel(policy).serve, args=(address,), daemon=True).start()
        client = PyModelClient(address, contract, connect_timeout_seconds=30, request_timeout_seconds=60)
        client.reset(1)
        client.predict(np.zeros(4, np.float32))
        closing.append(client.close)
        call = (lambda: client.predict(np.zeros(4, np.float32))) if place == "predict" else fork_here
    else:
        from korvex._korvex import PyEnvClient, PyEnvServer
        server = PyEnvServer([Forking(gym.make("CartPole-v1"))],
                             address="unix://" + os.path.join(tempfile.mkdtemp(), "s.sock"))
        server.start()
        client = PyEnvClient(server.address(), connect_timeout_seconds=30, request_timeout_seconds=60)
        client.reset(seeds=[1])
        closing += [client.close, server.shutdown]
        call = (lambda: client.step(0)) if place == "step" else fork_here

    for way in WAYS:
        armed.append(way)
        call()
        if in_child:
            # A child whose callable returned: the program ends.
            break
    else:
        seen = {}
        for way, pid in children:
            status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
            sizes = []
            for suffix in (".txt", ".bin"):
                path = os.path.join(folder, way + suffix)
                sizes.append(os.path.getsize(path) if os.path.exists(path) else None)
            with open(os.path.join(folder, way + ".err")) as f:
                err = f.read()
            seen[way] = {"status": status, "sizes": sizes, "err": err}
            for what in ("atexit", "freed"):
                seen[way][what] = os.path.exists(os.path.join(folder, way + "." + what))
        for close in closing:
            close()
        print(json.dumps(seen), flush=True)
    """
)

BROKEN = ("Fatal Python error", "Segmentation", "Aborted", "terminate called", "Exception ignored", "leaked")


def run(tmp_path, place, mode):
    folder = tmp_path / mode
    folder.mkdir()
    # As a user's program runs: a child has the objects its parent's threads
    # held, which the suite's leak report would name.
    env = {k: v for k, v in os.environ.items() if k != "KORVEX_LEAK_WARNINGS"}
    proc = subprocess.run([sys.executable, "-c", PROGRAM, place, mode, str(folder)], capture_output=True, text=True,
                          timeout=180, env=env)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.splitlines()[-1])


PLACES = ["predict", "step", "beside_model", "beside_env"]


@pytest.mark.parametrize("place", PLACES)
def test_a_forked_childs_files_reach_the_disk_as_in_plain_python(tmp_path, place):
    children = run(tmp_path, place, "korvex")
    control = run(tmp_path, place, "control")
    for way in ("exit", "raise", "return"):
        child, plain = children[way], control[way]
        # Plain Python flushes and closes the child's files as it ends, runs
        # its exit functions and frees its modules' objects.
        assert plain["sizes"] == [100, 50] and plain["atexit"] and plain["freed"], (way, plain)
        assert child["sizes"] == [100, 50], (place, way, child)
        assert child["atexit"] and child["freed"], (place, way, child)
        assert not any(broken in child["err"] for broken in BROKEN), child["err"]
        assert ("ValueError: the child's own failure" in child["err"]) == (way == "raise"), child["err"]
        if way == "return" and place in ("predict", "step"):
            # A child whose call into korvex returned cannot continue it.
            assert child["status"] == 1, child
            assert "cannot continue it" in child["err"], child["err"]
        else:
            assert child["status"] == plain["status"] == {"exit": 7, "raise": 1, "return": 0}[way], (way, child,
                                                                                                     plain)
