"""A stand-in for the docker program, put first on PATH by the sandbox tests.

Every call is appended to ``calls.jsonl`` in the state folder named by
FAKE_DOCKER_STATE, and each subcommand is answered as docker would for the
scenario in ``scenario.json``: under "serve", ``run`` starts a real
environment server (PyEnvServer) in a process of its own on a free loopback
port, so readiness is a real handshake; under "exit", the container has
exited with status 1 at once.
"""

import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

STATE = Path(os.environ["FAKE_DOCKER_STATE"])

SERVER = """
import json, os, sys
import gymnasium as gym
from korvex._korvex import PyEnvServer
spec = json.loads(os.environ["KORVEX_BOOTSTRAP_JSON"])["spec"]
server = PyEnvServer([gym.make(spec["env_id"]) for _ in range(spec["num_envs"])], address="tcp://127.0.0.1:" + sys.argv[1])
server.serve()
"""


def load(cid):
    path = STATE / f"{cid}.json"
    return json.loads(path.read_text()) if path.exists() else None


def save(cid, record):
    (STATE / f"{cid}.json").write_text(json.dumps(record))


def find(ref):
    for path in STATE.glob("*.json"):
        if path.name == "scenario.json":
            continue
        record = json.loads(path.read_text())
        if ref in (record["id"], record["name"]):
            return record
    return None


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A finished child of a fake docker that has exited is a zombie until reaped.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def status(record):
    if record["status"] == "running" and not alive(record["pid"]):
        record["status"], record["exit_code"] = "exited", 1
    return record["status"]


def missing(ref):
    print(f"Error response from daemon: No such container: {ref}", file=sys.stderr)
    return 1


def run(args):
    scenario = json.loads((STATE / "scenario.json").read_text())
    name = args[args.index("--name") + 1]
    env = dict(a.split("=", 1) for a in [args[i + 1] for i, v in enumerate(args) if v == "--env"])
    cid = secrets.token_hex(32)
    record = {"id": cid, "name": name, "args": args, "status": "exited", "exit_code": 1, "pid": 0, "port": 0}
    log = STATE / f"{cid}.log"
    if scenario["mode"] == "serve":
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            record["port"] = s.getsockname()[1]
        child_env = dict(os.environ, **env)
        with open(log, "wb") as out:
            proc = subprocess.Popen([sys.executable, "-c", SERVER, str(record["port"])], env=child_env,
                                    stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    start_new_session=True)
        record["pid"], record["status"], record["exit_code"] = proc.pid, "running", 0
    else:
        log.write_text("Traceback (most recent call last):\nModuleNotFoundError: No module named 'korvex'\n")
        record["port"] = 1
    save(cid, record)
    print(cid)
    return 0


def stop_process(record):
    if record["pid"] and alive(record["pid"]):
        os.kill(record["pid"], signal.SIGTERM)
        for _ in range(100):
            if not alive(record["pid"]):
                break
            time.sleep(0.05)
        else:
            os.kill(record["pid"], signal.SIGKILL)


def main(args):
    with open(STATE / "calls.jsonl", "a") as f:
        f.write(json.dumps(args) + "\n")
    cmd = args[0]
    if cmd == "ps":
        return 0
    if cmd == "image" and args[1] == "inspect":
        print("sha256:" + "f" * 64)
        return 0
    if cmd == "run":
        return run(args[1:])
    record = find(args[-1] if cmd != "port" else args[1])
    if record is None:
        return missing(args[-1])
    if cmd == "port":
        print(f"0.0.0.0:{record['port']}\n[::]:{record['port']}")
        return 0
    if cmd == "inspect":
        if "--type" in args:
            print(f"{record['id']}|1")
        else:
            print(f"{status(record)}\n{record['exit_code']}\n")
        return 0
    if cmd == "logs":
        sys.stdout.write((STATE / f"{record['id']}.log").read_text())
        return 0
    if cmd == "stop":
        stop_process(record)
        record["status"], record["exit_code"] = "exited", 0
        save(record["id"], record)
        return 0
    if cmd == "rm":
        stop_process(record)
        (STATE / f"{record['id']}.json").unlink()
        return 0
    print(f"fake docker: unsupported {args}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
