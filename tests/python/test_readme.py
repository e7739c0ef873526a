"""The README's examples run: every ```python block of README.md is a whole
program that runs to its end and exits by itself, copied alone into a fresh
process, as a user copies the example a section opens with; and all of them,
pasted in order into one script, run too. (A fragment that is not a whole
program would be fenced as plain text, not as python.) And the texts it
quotes from Python, Gymnasium and korvex read as this Python and this
Gymnasium print them."""

import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

# Seconds the whole script may take; it takes about two.
SCRIPT_TIME_LIMIT = 120


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```$", text, re.S | re.M)


def headed_python_blocks(text):
    """(the heading of the section a ```python block is in, the block), in
    order; a `#` line inside a fence is code, not a heading."""
    out, heading, fence, block = [], "top", None, []
    for line in text.splitlines(keepends=True):
        if fence is None:
            if line.startswith("```"):
                fence, block = line.strip(), []
            elif line.startswith("#"):
                heading = line.lstrip("#").strip()
        elif line.rstrip("\n") == "```":
            if fence == "```python":
                out.append((heading, "".join(block)))
            fence = None
        else:
            block.append(line)
    return out


def with_free_ports(script, free_tcp_port):
    # The README names fixed TCP ports; runs beside one another (other
    # checkouts' suites on this machine) each take free ones. Its Unix socket
    # paths are relative, so the working directory keeps them apart.
    ports = {port: free_tcp_port() for port in set(re.findall(r"127\.0\.0\.1:(\d+)", script))}
    return re.sub(r"127\.0\.0\.1:(\d+)", lambda m: f"127.0.0.1:{ports[m.group(1)]}", script)


def text_of(output):
    # A run cut short by its timeout leaves bytes, not text.
    return output.decode(errors="replace") if isinstance(output, bytes) else output or ""


def test_the_readme_python_blocks_run_in_order_as_one_script(tmp_path, free_tcp_port):
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert len(blocks) >= 3, "the README shows serving lanes, evaluating a policy and serving a model"
    script = "\n".join(blocks)
    # The README names fixed TCP ports; runs beside one another (other
    # checkouts' suites on this machine) each take free ones. Its Unix socket
    # path is relative, so the working directory keeps it apart.
    ports = {port: free_tcp_port() for port in set(re.findall(r"127\.0\.0\.1:(\d+)", script))}
    script = re.sub(r"127\.0\.0\.1:(\d+)", lambda m: f"127.0.0.1:{ports[m.group(1)]}", script)
    path = tmp_path / "readme_blocks.py"
    path.write_text(script, encoding="utf-8")
    try:
        proc = subprocess.run([sys.executable, str(path)], cwd=tmp_path, capture_output=True, text=True,
                              timeout=SCRIPT_TIME_LIMIT)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the README's python blocks did not end within {SCRIPT_TIME_LIMIT} s\n"
                    f"--- stdout\n{text_of(e.stdout)}\n--- stderr\n{text_of(e.stderr)}")
    assert proc.returncode == 0, (f"the README's python blocks failed (exit {proc.returncode})\n"
                                  f"--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}")


README_BLOCKS = headed_python_blocks(README.read_text(encoding="utf-8"))

# Seconds one example may take alone; each takes one or two.
BLOCK_TIME_LIMIT = 60


@pytest.mark.parametrize("heading, block", README_BLOCKS,
                         ids=[f"{i}-{re.sub(r'[^a-z]+', '-', h.lower()).strip('-')}"
                              for i, (h, _) in enumerate(README_BLOCKS)])
def test_each_readme_python_block_runs_alone_in_a_fresh_process(heading, block, tmp_path, free_tcp_port):
    # Each one as a user copies it out of its section: nothing defined by an
    # earlier block, nothing served by another test. An example that serves
    # from a second process starts that process itself, as the README shows.
    path = tmp_path / "example.py"
    path.write_text(with_free_ports(block, free_tcp_port), encoding="utf-8")
    try:
        proc = subprocess.run([sys.executable, str(path)], cwd=tmp_path, capture_output=True, text=True,
                              timeout=BLOCK_TIME_LIMIT)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the example under {heading!r} did not end alone within {BLOCK_TIME_LIMIT} s\n"
                    f"--- stdout\n{text_of(e.stdout)}\n--- stderr\n{text_of(e.stderr)}")
    assert proc.returncode == 0, (f"the example under {heading!r} failed alone (exit {proc.returncode})\n"
                                  f"--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}")


# ---------------------------------------------------------------------------
# Texts the README quotes, as this Python and this Gymnasium print them.


def readme_prose():
    """The README with its lines joined, as the quotes read across breaks."""
    return re.sub(r"\s*\n\s*", " ", README.read_text(encoding="utf-8"))


def test_the_tensor_refusal_the_readme_quotes_is_what_a_policy_gets():
    import gymnasium as gym
    from korvex import PyEnvServer, PyModel

    (quoted,) = re.findall(r'`RuntimeError\("(TypeError: [^"]*)"\)`', readme_prose())

    def policy(obs, context):
        return int(obs[2] > 0)

    server = PyEnvServer(gym.make("CartPole-v1"))
    server.start()
    try:
        with pytest.raises(RuntimeError) as e:
            PyModel(policy).run_local_for_episodes(server.address(), 1)
    finally:
        server.shutdown()
    assert str(e.value) == quoted


def test_the_wrong_return_refusals_the_readme_quotes_are_what_a_policy_gets():
    import gymnasium as gym
    import numpy as np
    from korvex import PyEnvServer, PyModel

    quoted = dict((kind, text) for text, kind in re.findall(
        r"`RuntimeError\('(TypeError: must be real number, not (\w+))'\)`", readme_prose()))
    assert set(quoted) == {"tuple", "NoneType"}, quoted

    def predict(obs):
        # What stable-baselines3's model.predict(obs) returns: the action
        # and the recurrent state.
        return np.array(int(np.asarray(obs)[2] > 0)), None

    answers = {"tuple": lambda obs, context: predict(obs), "NoneType": lambda obs, context: None}
    server = PyEnvServer(gym.make("CartPole-v1"))
    server.start()
    try:
        for kind, policy in answers.items():
            with pytest.raises(RuntimeError) as e:
                PyModel(policy).run_local_for_episodes(server.address(), 1)
            assert str(e.value) == quoted[kind]
            assert isinstance(e.value.__cause__, TypeError)
    finally:
        server.shutdown()


def test_the_numpy_refusal_under_a_plan_the_readme_quotes_is_what_a_policy_gets():
    import gymnasium as gym
    import numpy as np
    from korvex import PyEnvServer, PyModel, Tensor, adapters_resolve

    ((begins, next_line),) = re.findall(
        r'text begins "(TypeError: unsupported adapter value type[^"]*)" \(its next line names the input the plan '
        r'assembled, "([^"]*)"\)', readme_prose())
    env_tags = """{"observation": {"type": "state", "role": "proprio/joint_pos"},
                   "action": {"components": [{"role": "action/joint_vel", "dim": 1}]}}"""
    model_spec = """{"input": {"state": {"type": "state", "components": ["proprio/joint_pos"]}},
                     "output": {"components": [{"role": "action/joint_vel", "dim": 1}]}}"""

    def configure(contract):
        return {"plan": adapters_resolve(env_tags, contract.observation_space, contract.action_space, model_spec)}

    def action(model_input):
        cos, sin, speed = np.asarray(model_input["state"])
        return np.array([np.clip(-2.0 * sin - speed, -2.0, 2.0)], np.float32)

    refused = [action, lambda m: action(m)[0], lambda m: [action(m)[0]], lambda m: np.int64(1)]
    taken = [lambda m: action(m).tolist(), lambda m: float(action(m)[0]), lambda m: Tensor.from_dlpack(action(m))]
    server = PyEnvServer(gym.make("Pendulum-v1"))
    server.start()
    try:
        for answer in refused:
            with pytest.raises(RuntimeError) as e:
                PyModel(lambda m, context: answer(m), configure_fn=configure).run_local_for_episodes(
                    server.address(), 1, max_episode_steps=3)
            assert str(e.value) == f"{begins}\n{next_line}"
        for answer in taken:
            report = PyModel(lambda m, context: answer(m), configure_fn=configure).run_local_for_episodes(
                server.address(), 1, max_episode_steps=3)
            assert report["episodes"][0]["steps"] == 3
        # Without a plan the array is taken.
        report = PyModel(lambda obs, context: action({"state": obs})).run_local_for_episodes(
            server.address(), 1, max_episode_steps=3)
        assert report["episodes"][0]["steps"] == 3
    finally:
        server.shutdown()


def test_the_reset_mask_refusal_the_readme_quotes_is_what_this_gymnasium_prints():
    import gymnasium as gym
    import korvex
    import numpy as np
    from korvex import PyVectorEnvClient, PyVectorEnvServer

    quoted = {version: text for text, version in re.findall(
        r'"(\[INTERNAL\] reset failed: [^"]*reset_mask[^"]*)" under (?:Gymnasium )?(\d+\.\d+\.\d+)', readme_prose())}
    assert gym.__version__ in quoted, f"the README quotes no reset_mask refusal of Gymnasium {gym.__version__}"
    server = PyVectorEnvServer(gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1")] * 2))
    server.start()
    client = PyVectorEnvClient(server.address())
    try:
        with pytest.raises(korvex.EnvironmentException) as e:
            client.reset(options={"reset_mask": np.array([True, False])})
    finally:
        client.close()
        server.shutdown()
    assert str(e.value) == quoted[gym.__version__]


FORK_CHILD = """
import os, warnings
warnings.simplefilter("always")
import gymnasium as gym
import korvex

def fork(label):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
    texts = [str(w.message) for w in caught if w.category is DeprecationWarning]
    print(label, texts[0] if texts else "no warning", flush=True)

fork("imported")
server = korvex.PyEnvServer(gym.make("CartPole-v1"))
fork("server made")
server.shutdown()
fork("server shut down")
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="Python warns at a fork of a multi-threaded process from 3.12 on")
def test_the_fork_warning_the_readme_quotes_comes_while_a_server_runs_its_threads():
    (quoted,) = re.findall(r"`DeprecationWarning: (This process \(pid=…\) is multi-threaded[^`]*)`", readme_prose())
    proc = subprocess.run([sys.executable, "-c", FORK_CHILD], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "imported no warning"
    assert lines[1].startswith("server made "), lines
    text = lines[1][len("server made "):]
    assert re.fullmatch(re.escape(quoted).replace("…", r"\d+"), text), (quoted, lines)
    assert lines[2] == "server shut down no warning"
