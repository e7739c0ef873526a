"""A child forked while korvex runs leaves every object as plain Python's
child would: the files it left open in its globals (text, binary, gzip,
zip, tar, a named temporary file) are written whole or removed, a file a
daemon thread of the parent holds with the parent's pending bytes is left
alone (the parent writes them once), a file a daemon thread of the child
holds after the program closed its descriptor and another file took it is
left alone (the other file keeps its own data), a file whose close forks
forks as without korvex, its exit functions run once and see its
thread's locals and context variables, the main thread's frame is left (a
file in a local of main() written, its objects gone), and every object
that goes with a finaliser (held by that frame, or in a cycle the globals
hold) sees the globals in place. Each place of the
fork runs, for each way of leaving, once with korvex and once as the same
program without it (the control: the forking callable called on the main
thread, a plain daemon thread where the server's would be), and the two
children's summaries must be equal."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

# argv: where the fork is ("predict": inside a served model's predict;
# "step": inside a served environment's step on lanes; "beside_model": on the
# main thread while PyModel.serve runs on a daemon thread; "beside_env": on
# the main thread beside a PyEnvServer of an environment class of the
# program's own), "korvex" or "control", how the child leaves ("exit":
# sys.exit(7), "raise": an uncaught exception, "return": its callable
# returns), a folder for the child's files, and whether the child runs a
# thread of its own ("yes": the thread holds its first file; "no": the
# program closes its first file itself). Prints the summary of what
# the child left.
PROGRAM = textwrap.dedent(
    """
    import atexit, collections, contextvars, gzip, io, json, os, socket, sys, tarfile, tempfile, threading, time, zipfile
    import gymnasium as gym
    import numpy as np

    place, mode, way, folder, own_thread = sys.argv[1:6]
    path = lambda name: os.path.join(folder, name)
    armed = [True]
    children = []
    in_child = []

    # A writer thread of a library: its code and globals are not the
    # program's, so it holds nothing of the program but the file it is given.
    library = {}
    exec("def close_later(f, ready):\\n    ready.wait()\\n    f.close()\\n", library)

    # The parent's file with pending bytes, held only by its writer thread,
    # which closes it once the child has ended.
    parent_closes = threading.Event()
    held = open(path("parent.txt"), "w")
    held.write("P" * 100)
    writer = threading.Thread(target=library["close_later"], args=(held, parent_closes), daemon=True)
    writer.start()
    del held

    class ForkingFile(io.FileIO):
        # A file whose close forks a child of its own, and notes how that went.
        def close(self, fork=os.fork, wait=os.waitpid, leave=os._exit):
            if not self.closed:
                try:
                    pid = fork()
                    if pid == 0:
                        leave(0)
                    wait(pid, 0)
                    self.note.write("forked")
                except Exception as e:
                    self.note.write(type(e).__name__)
                self.note.close()
            super().close()

    LABEL = "in place"

    class Said:
        # Notes, as it goes in the child, what it sees of a global.
        def __init__(self, name):
            self.name = name

        def __del__(self, getpid=os.getpid, parent=os.getpid(), opener=open, where=path("seen.txt")):
            if getpid() == parent:
                return
            try:
                seen = repr(LABEL)
            except Exception as e:
                seen = type(e).__name__
            with opener(where, "a") as f:
                f.write("%s:%s\\n" % (self.name, seen))

    LOCAL = threading.local()
    VAR = contextvars.ContextVar("var", default="default")

    def seen_at_exit():
        with open(path("atexit.txt"), "a") as f:
            f.write("%s,%s\\n" % (getattr(LOCAL, "value", "MISSING"), VAR.get()))

    def child():
        # The child's own program: objects it leaves open in its globals,
        # and an exit function that reads its thread's locals.
        global TEXT, BINARY, REUSED, GZ, ZIP, TAR, TEMP, FORKING, CYCLE
        os.dup2(os.open(path("child.err"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 2)
        TEXT = open(path("text.txt"), "w")
        TEXT.write("t" * 100)
        BINARY = open(path("binary.bin"), "wb")
        BINARY.write(b"b" * 50)
        # A file of the child's own held by its daemon thread, whose
        # descriptor the program closes and a second file then takes.
        first = open(path("first.txt"), "w")
        first.write("F" * 100)
        fd = first.fileno()
        if own_thread == "yes":
            threading.Thread(target=library["close_later"], args=(first, threading.Event()), daemon=True).start()
            del first
            os.close(fd)
        else:
            first.close()
        REUSED = open(path("second.txt"), "w")
        REUSED.write("S" * 100)
        with open(path("reused.txt"), "w") as f:
            f.write(str(REUSED.fileno() == fd))
        GZ = gzip.open(path("archive.gz"), "wb")
        GZ.write(b"g" * 1000)
        ZIP = zipfile.ZipFile(path("archive.zip"), "w")
        ZIP.writestr("member.txt", "z" * 100)
        TAR = tarfile.open(path("archive.tar"), "w")
        TAR.addfile(tarfile.TarInfo("member.txt"), io.BytesIO())
        TEMP = tempfile.NamedTemporaryFile(dir=folder, prefix="temp", delete=True)
        TEMP.write(b"n" * 10)
        FORKING = ForkingFile(path("forking.bin"), "w")
        FORKING.note = open(path("forking.txt"), "w", buffering=1)
        # Held in a cycle by the globals.
        CYCLE = Said("global_cycle")
        CYCLE.me = CYCLE
        LOCAL.value = "LOCAL"
        VAR.set("VAR")
        atexit.register(seen_at_exit)
        if way == "exit":
            sys.exit(7)
        if way == "raise":
            raise ValueError("the child's own failure")

    def fork_here():
        # True in a child whose callable returns.
        if not armed:
            return False
        armed.pop()
        pid = os.fork()
        if pid:
            children.append(pid)
            return False
        in_child.append(True)
        child()
        return True

    def policy(obs, context):
        return int(fork_here())

    class Forking(gym.Wrapper):
        def step(self, action):
            fork_here()
            return self.env.step(action)

    class OwnEnv(gym.Env):
        # An environment class of the program's own.
        observation_space = gym.spaces.Box(-1.0, 1.0, (4,), np.float32)
        action_space = gym.spaces.Discrete(2)

        def reset(self, seed=None, options=None):
            super().reset(seed=seed)
            return np.zeros(4, np.float32), {}

        def step(self, action):
            return np.zeros(4, np.float32), 1.0, False, False, {}

    def port():
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    closing = []
    if mode == "control":
        # The same program without korvex: a plain daemon thread where the
        # server's would be, the forking callable called on the main thread.
        threading.Thread(target=time.sleep, args=(3600,), daemon=True).start()
        if place == "predict":
            call = lambda: policy(np.zeros(4, np.float32), {})
        elif place == "step":
            env = Forking(gym.make("CartPole-v1"))
            env.reset(seed=1)
            call = lambda: env.step(0)
        else:
            if place == "beside_env":
                env = OwnEnv()
                env.reset(seed=1)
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
        armed.pop()
        client.predict(np.zeros(4, np.float32))
        armed.append(True)
        closing.append(client.close)
        call = (lambda: client.predict(np.zeros(4, np.float32))) if place == "predict" else fork_here
    else:
        from korvex._korvex import PyEnvClient, PyEnvServer
        made = Forking(gym.make("CartPole-v1")) if place == "step" else OwnEnv()
        server = PyEnvServer([made], address="unix://" + os.path.join(tempfile.mkdtemp(), "s.sock"))
        del made
        server.start()
        client = PyEnvClient(server.address(), connect_timeout_seconds=30, request_timeout_seconds=60)
        client.reset(seeds=[1])
        closing += [client.close, server.shutdown]
        call = (lambda: client.step(0)) if place == "step" else fork_here

    def summarise():
        status = os.waitstatus_to_exitcode(os.waitpid(children[0], 0)[1])
        parent_closes.set()
        writer.join()

        def read(name, mode="r"):
            try:
                with open(path(name), mode) as f:
                    return f.read()
            except OSError:
                return None

        def reads_back(opener):
            try:
                return opener()
            except Exception as e:
                return type(e).__name__

        err = read("child.err") or ""
        seen = {
            "status": status,
            "sizes": {name: len(read(name, "rb") or b"") for name in
                      ("text.txt", "binary.bin", "parent.txt", "first.txt", "second.txt", "local.txt", "archive.gz",
                       "archive.zip", "archive.tar")},
            "parent": dict(collections.Counter(read("parent.txt") or "")),
            "second": dict(collections.Counter(read("second.txt") or "")),
            "reused": read("reused.txt"),
            "gzip": reads_back(lambda: len(gzip.decompress(read("archive.gz", "rb")))),
            "zip": reads_back(lambda: len(zipfile.ZipFile(path("archive.zip")).read("member.txt"))),
            "tar": reads_back(lambda: tarfile.open(path("archive.tar")).getnames()),
            "temp_left": sorted(n for n in os.listdir(folder) if n.startswith("temp")),
            "atexit": read("atexit.txt"),
            "seen": sorted((read("seen.txt") or "").splitlines()),
            "close_forked": read("forking.txt"),
            "failure": "ValueError: the child's own failure" in err,
            "cannot_continue": "cannot continue it" in err,
            "broken": [b for b in ("Fatal Python error", "Segmentation", "Aborted", "terminate called", "leaked",
                                   "Exception ignored") if b in err],
        }
        for close in closing:
            close()
        print(json.dumps(seen), flush=True)

    def main():
        # The main thread's own objects: a file with pending bytes, and
        # objects that note what they see, in locals of its frame.
        local = open(path("local.txt"), "w")
        local.write("l" * 100)
        kept = Said("frame")
        loop = Said("frame_cycle")
        loop.me = loop
        call()
        if not in_child:
            # The parent's bytes after the child's.
            local.close()
            summarise()

    main()
    """
)


def run(tmp_path, place, mode, way, own_thread="yes"):
    folder = tmp_path / mode
    folder.mkdir()
    # As a user's program runs: a child has the objects its parent's threads
    # held, which the suite's leak report would name.
    env = {k: v for k, v in os.environ.items() if k != "KORVEX_LEAK_WARNINGS"}
    proc = subprocess.run([sys.executable, "-W", "ignore", "-c", PROGRAM, place, mode, way, str(folder), own_thread],
                          capture_output=True, text=True, timeout=180, env=env)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.splitlines()[-1])


PLACES = ["predict", "step", "beside_model", "beside_env"]
WAYS = ["exit", "raise", "return"]


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("place", PLACES)
def test_a_forked_child_leaves_its_objects_as_plain_python(tmp_path, place, way):
    child = run(tmp_path, place, "korvex", way)
    plain = run(tmp_path, place, "control", way)
    # What plain Python leaves: the child's files whole, the parent's pending
    # bytes once, the second file's own data, the temporary file removed,
    # the exit function run once with the thread's locals.
    assert plain["parent"] == {"P": 100} and plain["second"] == {"S": 100}, plain
    assert plain["gzip"] == 1000 and plain["zip"] == 100 and plain["temp_left"] == [], plain
    assert plain["atexit"] == "LOCAL,VAR\n", plain
    # The main thread's frame left (its file written, its objects gone), and
    # every object going saw the globals in place.
    assert plain["sizes"]["local.txt"] == 200, plain
    assert plain["seen"] == ["frame:'in place'", "frame_cycle:'in place'", "global_cycle:'in place'"], plain
    assert child["broken"] == [], (place, way, child)
    if way == "return" and place in ("predict", "step"):
        # A child whose call into korvex returned cannot continue it.
        assert child["status"] == 1 and child["cannot_continue"], child
        child = dict(child, status=plain["status"], cannot_continue=False)
    if sys.version_info >= (3, 13) and place in ("predict", "step"):
        # From 3.13 the interpreter finalises only on the thread state it
        # started with, which is made again only where no other is left: a
        # child forked on one of korvex's threads whose own thread still
        # runs cannot finalise, and does what finalising would of its
        # objects without it, so a fork in a close is not refused there.
        assert plain["close_forked"] == "PythonFinalizationError", plain
        assert child["close_forked"] == "forked", child
        child = dict(child, close_forked=plain["close_forked"])
    assert child == plain, (place, way)


@pytest.mark.parametrize("place", ["predict", "step"])
def test_a_child_forked_on_korvex_threads_with_no_thread_of_its_own_finalises_as_plain_python(tmp_path, place):
    # It finalises (on 3.13 too, on the thread state the interpreter started
    # with): its exit functions still see its thread's locals, and a fork in
    # a close is refused as finalising refuses it from 3.12 on.
    child = run(tmp_path, place, "korvex", "exit", own_thread="no")
    plain = run(tmp_path, place, "control", "exit", own_thread="no")
    assert plain["atexit"] == "LOCAL,VAR\n" and plain["second"] == {"S": 100}, plain
    assert plain["close_forked"] == ("forked" if sys.version_info < (3, 12) else "RuntimeError"
                                     if sys.version_info < (3, 13) else "PythonFinalizationError"), plain
    assert child == plain, place
