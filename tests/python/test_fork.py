"""Forked children of a process that serves or connects: what a child
inherits refuses use with a clear error, a child never hangs or crashes on its
way out, and a child of a process whose servers and clients are gone serves
and steps environments of its own. Each case runs in a process of its own."""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent(
    """
    import os, sys, time
    import gymnasium as gym
    import numpy as np
    from korvex._korvex import PyEnvClient, PyEnvServer

    def serve_and_step():
        server = PyEnvServer(gym.make("CartPole-v1"))
        server.start()
        client = PyEnvClient(server.address(), connect_timeout_seconds=10)
        client.reset(seeds=[3])
        client.step(0)
        return server, client

    def fork(child, finalize=True):
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                child()
            except BaseException as e:
                print("child raised", type(e).__name__, e, flush=True)
                code = 1
            sys.stdout.flush()
            if finalize:
                sys.exit(code)
            os._exit(code)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                print("child status", os.waitstatus_to_exitcode(status), flush=True)
                return
            time.sleep(0.05)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("child hung", flush=True)
    """
)

CASES = {
    # The child runs the interpreter's full exit with copies of a serving
    # server and a connected client, each refusing use.
    "inherited objects refuse use": (
        textwrap.dedent(
            """
            server, client = serve_and_step()
            def child():
                for call in (lambda: client.step(0), lambda: client.render(), lambda: client.close(),
                             lambda: server.wait(0), lambda: server.shutdown()):
                    try:
                        call()
                        print("worked", flush=True)
                    except RuntimeError as e:
                        print(str(e).replace(str(os.getppid()), "P").replace(str(os.getpid()), "C"), flush=True)
            fork(child)
            client.step(1)
            client.close()
            server.shutdown()
            print("parent done", flush=True)
            """
        ),
        ["this client was created in process P and cannot be used in process C, which was forked from it; "
         "create a new one in this process"] * 3
        + ["this server was created in process P and cannot be used in process C, which was forked from it; "
           "create a new one in this process"] * 2
        + ["child status 0", "parent done"],
    ),
    "a child that leaves at once": (
        "server, client = serve_and_step()\nfork(lambda: None, finalize=False)\nfork(lambda: None)\n"
        "client.close()\nserver.shutdown()\n",
        ["child status 0", "child status 0"],
    ),
    "new servers refused while the parent's run": (
        textwrap.dedent(
            """
            server, client = serve_and_step()
            def child():
                from korvex._korvex import sandbox_start_env
                for make in (lambda: PyEnvServer(gym.make("CartPole-v1")), lambda: PyEnvClient(server.address()),
                             lambda: sandbox_start_env("CartPole-v1")):
                    try:
                        make()
                        print("made", flush=True)
                    except RuntimeError as e:
                        print(str(e).split(":")[0].replace(str(os.getpid()), "C"), flush=True)
            fork(child)
            client.close()
            server.shutdown()
            """
        ),
        ["cannot create a server in process C", "cannot create a client in process C",
         "cannot create a sandbox environment in process C", "child status 0"],
    ),
    # Ctrl-C in a child of a process serving in the foreground is the
    # child's: a KeyboardInterrupt there, while the parent's server serves on.
    "signals in a child of a foreground server": (
        textwrap.dedent(
            """
            import signal, threading
            server = PyEnvServer(gym.make("CartPole-v1"))
            threading.Thread(target=server.serve, daemon=True).start()
            client = PyEnvClient(server.address(), connect_timeout_seconds=10)
            client.reset(seeds=[1])
            def child():
                try:
                    os.kill(os.getpid(), signal.SIGINT)
                    time.sleep(5)
                    print("no interrupt", flush=True)
                except KeyboardInterrupt:
                    print("child interrupted", flush=True)
            fork(child)
            client.step(0)
            print("parent still serving", flush=True)
            """
        ),
        ["child interrupted", "child status 0", "parent still serving"],
    ),
    "a child serves and steps once the parent's are gone": (
        textwrap.dedent(
            """
            server, client = serve_and_step()
            # Closed and shut down, though still referenced: neither holds a
            # connection any more.
            client.close()
            server.shutdown()
            def child():
                for call in (lambda: client.step(0), lambda: server.start()):
                    try:
                        call()
                    except RuntimeError as e:
                        print(str(e).split(" was ")[0], flush=True)
                own_server, own_client = serve_and_step()
                obs, reward, terminated, truncated, info = own_client.step(1)
                print("child stepped", np.asarray(obs).shape, reward, flush=True)
                own_client.close()
                own_server.shutdown()
            fork(child)
            server, client = serve_and_step()
            client.close()
            server.shutdown()
            print("parent serves again", flush=True)
            """
        ),
        ["this client", "this server", "child stepped (4,) 1.0", "child status 0", "parent serves again"],
    ),
}


@pytest.mark.parametrize("case", list(CASES))
def test_forked_children(case):
    body, expected = CASES[case]
    proc = subprocess.run([sys.executable, "-c", PRELUDE + body], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().splitlines() == expected, proc.stderr
    assert "Segmentation" not in proc.stderr and "terminate called" not in proc.stderr


# Four children forked at once with multiprocessing's "fork" method, after
# the parent closed everything it made, each serve two CartPole lanes on a
# socket of their own and step them with a client of their own. Several
# rounds in one parent, since what goes wrong (children sharing what gRPC
# keeps of their parent, a fork while gRPC is still ending) is a race.
FORK_ROUNDS = textwrap.dedent(
    """
    import multiprocessing, os, sys, time
    import gymnasium as gym
    import numpy as np
    from korvex._korvex import PyVectorEnvClient, PyVectorEnvServer

    folder, variant = sys.argv[1], sys.argv[2]

    def lanes():
        return gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1") for _ in range(2)])

    def serve_and_step(path, steps):
        server = PyVectorEnvServer(lanes(), address="unix://" + path)
        server.start()
        client = PyVectorEnvClient(server.address(), connect_timeout_seconds=10, request_timeout_seconds=10)
        obs, _ = client.reset(seeds=[1, 2])
        assert np.asarray(obs).shape == (2, 4)
        for _ in range(steps):
            obs, reward, terminated, truncated, _ = client.step(np.array([0, 1]))
            assert np.asarray(obs).shape == (2, 4) and list(np.asarray(reward)) == [1.0, 1.0]
        client.close()
        server.shutdown()

    def child(path, results):
        try:
            serve_and_step(path, 5)
            results.put((os.getpid(), "served and stepped"))
        except BaseException as e:
            results.put((os.getpid(), f"{type(e).__name__}: {e}"))

    fork = multiprocessing.get_context("fork")
    for round in range(5):
        if variant == "served and stepped":
            serve_and_step(os.path.join(folder, "parent.sock"), 1)
        else:
            server = PyVectorEnvServer(lanes(), address="unix://" + os.path.join(folder, "parent.sock"))
            server.start()
            server.shutdown()
        results = fork.Queue()
        children = [fork.Process(target=child, args=(os.path.join(folder, f"{round}-{i}.sock"), results))
                    for i in range(4)]
        for c in children:
            c.start()
        deadline = time.monotonic() + 30
        for c in children:
            c.join(max(0.0, deadline - time.monotonic()))
        said = {}
        while len(said) < len(children) and time.monotonic() < deadline + 1:
            try:
                pid, text = results.get(timeout=0.2)
            except Exception:
                continue
            said[pid] = text
        outcomes = []
        for c in children:
            if c.is_alive():
                c.kill()
                c.join()
                outcomes.append("hung")
            else:
                outcomes.append(said.get(c.pid, f"exit code {c.exitcode}"))
        print(f"round {round}:", " | ".join(outcomes), flush=True)
        if any(o != "served and stepped" for o in outcomes):
            break
    """
)


@pytest.mark.parametrize("variant", ["served and stepped", "only started and shut down a server"])
def test_children_forked_after_the_parent_closed_everything_serve_and_step(variant, tmp_path):
    proc = subprocess.run([sys.executable, "-c", FORK_ROUNDS, str(tmp_path), variant], capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    expected = [f"round {r}: " + " | ".join(["served and stepped"] * 4) for r in range(5)]
    assert proc.stdout.strip().splitlines() == expected, proc.stderr[-3000:]
