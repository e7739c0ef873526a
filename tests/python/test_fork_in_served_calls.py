"""A process forked inside a callable that korvex calls on its own threads (a
served model's predict or hooks, a served environment's reset or step, on
lanes or in a vector environment) is the program's, never korvex's: it exits
as the same fork and exit do in a plain Python loop (the control, run by the
same code without korvex), returning into korvex fails there with a clear
error, nothing of it reaches the parent's clients, and the parent's server
goes on serving with its descriptors as before. The server runs in a process
of its own on a Unix socket; each session's client in another, and its
answers are compared with the same session on a local Gymnasium
environment."""

import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

# argv: "model", "env" or "vector"; the callable that forks ("predict",
# "on_episode_end", "configure", "step", "reset"); what the forked child does;
# "korvex" (served) or "control" (the same fork in a plain loop); the
# address (a Unix socket's, or for a model a TCP port on 127.0.0.1); a folder
# for the child's notes. Commands come on stdin, one
# a line: "count" (the open descriptors), "arm" (the callable forks at its
# next FORK_AT-th call), "end" (waits for the child, says what became of it).
SERVER = textwrap.dedent(
    """
    import json, multiprocessing, os, signal, socket, sys, threading, time
    import gymnasium as gym
    import numpy as np

    target, callable_name, kind, mode, address, folder = sys.argv[1:7]
    FORK_AT = 3 if callable_name in ("predict", "step") else 1
    state = {"armed": False, "calls": 0}
    children = []

    def process_target():
        sys.exit(3)

    def in_child():
        os.dup2(os.open(os.path.join(folder, "child.err"), os.O_WRONLY | os.O_CREAT), 2)
        if kind == "exit":
            sys.exit(7)
        if kind == "raise":
            raise ValueError("the child's own failure")
        if kind == "os_exit":
            os._exit(5)

    def maybe_fork(name):
        # True in a forked child that goes on (returns into its caller).
        if name != callable_name or not state["armed"]:
            return False
        state["calls"] += 1
        if state["calls"] != FORK_AT:
            return False
        state["armed"] = False
        if kind in ("exit", "raise"):
            # A callable that asks for its thread (as logging does) makes
            # threading know korvex's thread, which the child forks from.
            threading.current_thread()
        if kind == "process":
            process = multiprocessing.get_context("fork").Process(target=process_target)
            process.start()
            process.join(30)
            if process.exitcode is None:
                process.kill()
                process.join()
                children.append(("process", "hung"))
            else:
                children.append(("process", process.exitcode))
            process.close()
            return False
        pid = os.fork()
        if pid == 0:
            in_child()
            return True
        children.append(("pid", pid))
        return False

    def policy(obs, context):
        action = int(np.asarray(obs)[2] > 0)
        return 1 - action if maybe_fork("predict") else action

    def on_episode_end(episode_id):
        maybe_fork("on_episode_end")

    def configure(contract):
        maybe_fork("configure")
        return None

    class Forking(gym.Wrapper):
        def reset(self, **kwargs):
            obs, info = self.env.reset(**kwargs)
            return (obs + 100 if maybe_fork("reset") else obs), info

        def step(self, action):
            obs, reward, terminated, truncated, info = self.env.step(action)
            return (obs + 100 if maybe_fork("step") else obs), reward, terminated, truncated, info

    class ForkingVector(gym.vector.SyncVectorEnv):
        def reset(self, **kwargs):
            obs, info = super().reset(**kwargs)
            return (obs + 100 if maybe_fork("reset") else obs), info

        def step(self, actions):
            obs, reward, terminated, truncated, info = super().step(actions)
            return (obs + 100 if maybe_fork("step") else obs), reward, terminated, truncated, info

    def fd_count():
        return len(os.listdir("/proc/self/fd"))

    def end():
        child = {}
        for what, pid in children:
            if what == "process":
                child["status"] = pid
                continue
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    child["status"] = os.waitstatus_to_exitcode(status)
                    break
                time.sleep(0.01)
            else:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                child["status"] = "hung"
        try:
            os.waitpid(-1, os.WNOHANG)
            child["lingering"] = True
        except ChildProcessError:
            child["lingering"] = False
        try:
            with open(os.path.join(folder, "child.err")) as f:
                child["err"] = f.read()
        except FileNotFoundError:
            child["err"] = ""
        return child

    if mode == "control":
        state["armed"] = True
        obs = np.array([0.0, 0.0, 0.05, 0.0], np.float32)
        env = gym.make("CartPole-v1")
        env.reset(seed=1)
        for _ in range(FORK_AT):
            if callable_name == "predict":
                policy(obs, {})
            else:
                env.step(0)
        print(json.dumps(end()), flush=True)
        sys.exit(0)

    if target == "model":
        from korvex._korvex import PyModel
        model = PyModel(policy, on_episode_end=on_episode_end, configure_fn=configure)
        threading.Thread(target=model.serve, args=(address,), daemon=True).start()
    elif target == "env":
        from korvex._korvex import PyEnvServer
        server = PyEnvServer([Forking(gym.make("CartPole-v1"))], address=address)
        server.start()
    else:
        from korvex._korvex import PyVectorEnvServer
        server = PyVectorEnvServer(ForkingVector([lambda: gym.make("CartPole-v1") for _ in range(2)]),
                                   address=address)
        server.start()
    while True:
        try:
            if target == "model":
                socket.create_connection(("127.0.0.1", int(address.rsplit(":", 1)[1]))).close()
            elif not os.path.exists(address[len("unix://"):]):
                raise OSError
            break
        except OSError:
            time.sleep(0.01)
    print("ready", flush=True)
    # Read raw: a thread blocked in sys.stdin's read holds its lock, which a
    # child that multiprocessing forks takes as it closes sys.stdin.
    pending = b""
    while True:
        while b"\\n" not in pending:
            more = os.read(0, 1024)
            if not more:
                os._exit(0)
            pending += more
        line, pending = pending.split(b"\\n", 1)
        command = line.decode().strip()
        if command == "count":
            print(fd_count(), flush=True)
        elif command == "arm":
            state["armed"], state["calls"] = True, 0
            print("armed", flush=True)
        elif command == "end":
            print(json.dumps(end()), flush=True)
            break
    os._exit(0)
    """
)

# argv: "model", "env" or "vector", the server's address, the session's seed.
# Prints the session's answers and those of the same session on a local
# environment (for a model: what its policy answers without the fork).
SESSION = textwrap.dedent(
    """
    import json, sys
    import gymnasium as gym
    import numpy as np

    target, address, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    ACTIONS = [0, 1, 1, 0, 1, 0]

    def session():
        if target == "model":
            from korvex._korvex import PyEnvServer, PyModelClient
            contract_server = PyEnvServer([gym.make("CartPole-v1")])
            contract = contract_server.env_contract
            contract_server.shutdown()
            client = PyModelClient(address, contract, connect_timeout_seconds=10, request_timeout_seconds=20)
            answers, expected = [], []
            for episode in range(2):
                client.reset(seed + episode)
                for i in range(3):
                    obs = np.array([0.0, 0.0, 0.05 * (-1) ** (i + seed), 0.0], np.float32)
                    answers.append(int(np.asarray(client.predict(obs))))
                    expected.append(int(obs[2] > 0))
            client.close()
            return answers, expected
        if target == "env":
            from korvex._korvex import PyEnvClient
            client = PyEnvClient(address, connect_timeout_seconds=10, request_timeout_seconds=20)
            local = gym.make("CartPole-v1")
            obs, _ = client.reset(seeds=[seed])
            answers, expected = [np.asarray(obs).tolist()], [local.reset(seed=seed)[0].tolist()]
            for action in ACTIONS:
                obs, reward, terminated, truncated, _ = client.step(action)
                answers.append([np.asarray(obs).tolist(), float(np.asarray(reward).ravel()[0])])
                obs, reward, terminated, truncated, _ = local.step(action)
                expected.append([obs.tolist(), float(reward)])
            client.close()
            return answers, expected
        from korvex._korvex import PyVectorEnvClient
        client = PyVectorEnvClient(address, connect_timeout_seconds=10, request_timeout_seconds=20)
        local = gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1") for _ in range(2)])
        obs, _ = client.reset(seeds=[seed, seed + 1])
        answers, expected = [np.asarray(obs).tolist()], [local.reset(seed=[seed, seed + 1])[0].tolist()]
        for action in ACTIONS:
            actions = np.array([action, 1 - action])
            obs, reward, terminated, truncated, _ = client.step(actions)
            answers.append([np.asarray(obs).tolist(), np.asarray(reward).tolist()])
            obs, reward, terminated, truncated, _ = local.step(actions)
            expected.append([obs.tolist(), reward.tolist()])
        client.close()
        return answers, expected

    try:
        answers, expected = session()
        print(json.dumps({"equal": answers == expected, "answers": answers, "expected": expected}), flush=True)
    except BaseException as e:
        print(json.dumps({"equal": False, "error": f"{type(e).__name__}: {e}"}), flush=True)
    """
)

BROKEN = ("Closure already scheduled", "Aborted", "terminate called", "Fatal Python error", "Segmentation",
          "leaked", "Exception ignored")


class Server:
    def __init__(self, folder, target, callable_name, kind, mode, address):
        self.folder = folder
        self.address = address
        self.err = open(folder / "server.err", "w")
        self.proc = subprocess.Popen(
            [sys.executable, "-c", SERVER, target, callable_name, kind, mode, address, str(folder)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True)

    def read(self):
        line = self.proc.stdout.readline()
        assert line, (self.proc.poll(), (self.folder / "server.err").read_text()[-4000:])
        return line.strip()

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.err.close()


def session(target, address, seed):
    proc = subprocess.run([sys.executable, "-c", SESSION, target, address, str(seed)], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.splitlines()[-1])


def control(tmp_path, kind):
    folder = tmp_path / "control"
    folder.mkdir()
    proc = subprocess.run([sys.executable, "-c", SERVER, "none", "predict", kind, "control", "", str(folder)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.splitlines()[-1])


def served_outcome(tmp_path, free_tcp_port, target, callable_name, kind):
    folder = tmp_path / "served"
    folder.mkdir()
    # The model server listens on TCP only.
    address = f"tcp://127.0.0.1:{free_tcp_port()}" if target == "model" else "unix://" + str(folder / "s.sock")
    server = Server(folder, target, callable_name, kind, "korvex", address)
    try:
        assert server.read() == "ready"
        sessions = [session(target, address, 1)]
        before = int(server.ask("count"))
        assert server.ask("arm") == "armed"
        sessions.append(session(target, address, 2))
        sessions.append(session(target, address, 3))
        # The server lets go of each finished session's connection in its
        # own time.
        deadline = time.monotonic() + 10
        after = int(server.ask("count"))
        while after > before and time.monotonic() < deadline:
            time.sleep(0.05)
            after = int(server.ask("count"))
        child = json.loads(server.ask("end"))
    finally:
        server.close()
    return sessions, child, before, after, (folder / "server.err").read_text()


KINDS = ["exit", "raise", "os_exit", "return", "process"]
# The table, and beyond predict and step, sys.exit and returning in other
# callables: the same rule holds for every callable korvex calls.
CASES = [(target, "predict" if target == "model" else "step", kind) for target in ("model", "env", "vector")
         for kind in KINDS] + [(target, callable_name, kind) for target, callable_name in (
             ("model", "on_episode_end"), ("model", "configure"), ("env", "reset"), ("vector", "reset"))
                               for kind in ("exit", "return")]


@pytest.mark.parametrize("target,callable_name,kind", CASES, ids=["-".join(c) for c in CASES])
def test_a_child_forked_inside_a_served_callable_leaves_as_without_korvex(tmp_path, free_tcp_port, target,
                                                                         callable_name, kind):
    sessions, child, before, after, server_err = served_outcome(tmp_path, free_tcp_port, target, callable_name,
                                                                kind)
    # Every client got the parent's answers, as without the fork, the
    # sessions after the fork too.
    assert [s["equal"] for s in sessions] == [True] * 3, sessions
    assert not any(broken in server_err for broken in BROKEN), server_err[-4000:]
    assert after <= before, (before, after)
    assert child["lingering"] is False
    assert not any(broken in child["err"] for broken in BROKEN), child["err"]
    if kind == "return":
        # Returning into korvex fails in the child, said on its stderr.
        assert child["status"] == 1, child
        assert "cannot continue it; leave the child with sys.exit() or os._exit() before the call returns" in child[
            "err"], child["err"]
        return
    expected = control(tmp_path, kind)
    assert child["status"] == expected["status"] != "hung", (child, expected)
    assert ("Traceback" in child["err"]) == ("Traceback" in expected["err"]), (child["err"], expected["err"])
    assert ("ValueError: the child's own failure" in child["err"]) == (
        "ValueError: the child's own failure" in expected["err"]), (child["err"], expected["err"])


# argv: "wait" (the handler runs in the local run's own wait between calls)
# or "client" (in the wait of a client the policy calls), what the child
# does. A signal handler that forks while korvex waits, on the run's thread.
HANDLER_FORKS = textwrap.dedent(
    """
    import json, os, signal, sys, threading, time
    import gymnasium as gym
    from korvex._korvex import PyEnvClient, PyEnvServer, PyModel

    place, kind, err = sys.argv[1:4]

    class Slow(gym.Wrapper):
        def step(self, action):
            time.sleep(0.05 if place == "wait" else 0.4)
            return self.env.step(action)

    server = PyEnvServer([Slow(gym.make("CartPole-v1")) if place == "wait" else gym.make("CartPole-v1")])
    server.start()
    other = PyEnvServer([Slow(gym.make("CartPole-v1"))])
    other.start()
    client = PyEnvClient(other.address(), connect_timeout_seconds=10, request_timeout_seconds=20)
    client.reset(seeds=[1])
    parent, children = os.getpid(), []

    def handler(signum, frame):
        pid = os.fork()
        if pid == 0:
            os.dup2(os.open(err, os.O_WRONLY | os.O_CREAT), 2)
            if kind == "exit":
                sys.exit(7)
            raise ValueError("the handler's own failure")
        children.append(pid)

    signal.signal(signal.SIGUSR1, handler)

    def policy(obs, context):
        if not children and not sent:
            sent.append(threading.Timer(0.15, os.kill, (parent, signal.SIGUSR1)))
            sent[-1].start()
            if place == "client":
                client.step(0)
        return 0

    sent = []
    report = PyModel(policy).run_local_for_episodes(server.address(), 1, max_episode_steps=12)
    deadline, status = time.monotonic() + 30, "hung"
    while children and time.monotonic() < deadline:
        done, raw = os.waitpid(children[0], os.WNOHANG)
        if done:
            status = os.waitstatus_to_exitcode(raw)
            break
        time.sleep(0.01)
    else:
        if children:
            os.kill(children[0], signal.SIGKILL)
    print(json.dumps({"episodes": len(report["episodes"]), "forked": len(children), "status": status}))
    client.close()
    other.shutdown()
    server.shutdown()
    """
)


@pytest.mark.parametrize("kind", ["exit", "raise"])
@pytest.mark.parametrize("place", ["wait", "client"])
def test_a_child_a_signal_handler_forks_while_korvex_waits_leaves_as_raised(tmp_path, place, kind):
    err = tmp_path / "child.err"
    proc = subprocess.run([sys.executable, "-c", HANDLER_FORKS, place, kind, str(err)], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-4000:]
    seen = json.loads(proc.stdout.splitlines()[-1])
    # The parent's run goes on as without the fork; the child exits as the
    # handler's exception, raised at the program's top level, ends it.
    assert seen == {"episodes": 1, "forked": 1, "status": 7 if kind == "exit" else 1}, (seen, proc.stderr[-3000:])
    child_err = err.read_text() if err.exists() else ""
    assert ("ValueError: the handler's own failure" in child_err) == (kind == "raise"), child_err
    assert not any(broken in child_err for broken in BROKEN), child_err
