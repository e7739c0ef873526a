"""The program of a sandbox container: serves the environment the sandbox
was started for on the environment service.

The image's entry point runs ``python -m korvex._bootstrap.sandbox_env``.
``KORVEX_BOOTSTRAP_JSON`` holds the payload ``{"spec": {...}}`` and
``KORVEX_PORT`` the container port to serve on (50051 unless set). The
spec's ``imports`` are imported first (modules that register environments),
then the environment is made from the spec's ``kind``:

- ``gym``: ``gymnasium.make(env_id, **kwargs)``;
- ``hf``: the repository's ``env.py`` (in ``source_subdir`` of the working
  directory) is imported as a module and its ``make_env(**kwargs)`` called,
  with ``suite=`` and ``task=`` added when the source names them.

One environment is served as is; ``num_envs`` above one are vectorised by
Gymnasium, synchronously or in subprocesses as ``vectorization_mode`` says,
and served as one vectorised environment. The server listens on every
interface of the container (Docker publishes the port on the host's
loopback only) and stops on SIGTERM, which ``docker stop`` sends.
"""

import importlib
import importlib.util
import json
import os
import sys

DEFAULT_PORT = 50051


def load_spec(environ):
    text = environ.get("KORVEX_BOOTSTRAP_JSON")
    if not text:
        raise SystemExit("sandbox_env: KORVEX_BOOTSTRAP_JSON is not set")
    payload = json.loads(text)
    if not isinstance(payload, dict) or not isinstance(payload.get("spec"), dict):
        raise SystemExit('sandbox_env: KORVEX_BOOTSTRAP_JSON must be an object {"spec": {...}}')
    return payload["spec"]


def port_of(environ):
    text = environ.get("KORVEX_PORT", "").strip()
    if not text:
        return DEFAULT_PORT
    port = int(text)
    if not 0 < port < 65536:
        raise SystemExit(f"sandbox_env: KORVEX_PORT out of range: {text}")
    return port


def hf_env_factory(spec, workdir):
    source = os.path.join(workdir, spec.get("source_subdir") or "source")
    path = os.path.join(source, "env.py")
    if not os.path.isfile(path):
        raise SystemExit(f"sandbox_env: {path} not found")
    # The repository's own modules import each other by name.
    sys.path.insert(0, source)
    module_spec = importlib.util.spec_from_file_location("korvex_sandbox_source_env", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    make_env = getattr(module, "make_env", None)
    if not callable(make_env):
        raise SystemExit(f"sandbox_env: {path} defines no make_env()")
    extra = {key: spec[key] for key in ("suite", "task") if spec.get(key) is not None}
    kwargs = dict(spec.get("kwargs") or {}, **extra)
    return lambda: make_env(**kwargs)


def env_factory(spec, workdir):
    kind = spec.get("kind")
    if kind == "gym":
        import gymnasium as gym

        env_id, kwargs = spec["env_id"], dict(spec.get("kwargs") or {})
        return lambda: gym.make(env_id, **kwargs)
    if kind == "hf":
        return hf_env_factory(spec, workdir)
    raise SystemExit(f"sandbox_env: unknown source kind {kind!r}")


def build_server(spec, port, workdir):
    from korvex._korvex import PyEnvServer, PyVectorEnvServer

    for name in spec.get("imports") or []:
        importlib.import_module(name)
    make = env_factory(spec, workdir)
    num_envs = int(spec.get("num_envs", 1))
    if num_envs < 1:
        raise SystemExit("sandbox_env: num_envs must be at least 1")
    address = f"tcp://0.0.0.0:{port}"
    if num_envs == 1:
        return PyEnvServer(make(), address)
    import gymnasium as gym

    mode = spec.get("vectorization_mode", "sync")
    if mode == "async":
        vector = gym.vector.AsyncVectorEnv([make] * num_envs)
    elif mode == "sync":
        vector = gym.vector.SyncVectorEnv([make] * num_envs)
    else:
        raise SystemExit(f"sandbox_env: unknown vectorization_mode {mode!r}")
    return PyVectorEnvServer(vector, address)


def main(environ=os.environ):
    spec = load_spec(environ)
    server = build_server(spec, port_of(environ), os.getcwd())
    print(f"sandbox_env: serving {spec.get('env_id') or 'source'} on {server.address()}", flush=True)
    server.serve()


if __name__ == "__main__":
    main()
