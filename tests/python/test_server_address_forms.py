"""The address forms a server binds: every form binds where its help says, on
the environment servers and on the model server alike, and the help of each
names every form, as the README's Addresses list does. The help of a local
run names what comes out of it as itself rather than as RuntimeError."""

import threading

import gymnasium as gym
import numpy as np
import pytest

from korvex import PyEnvServer, PyModel, PyModelClient, PyVectorEnvServer, ServeOptions

# (the form as the help names it, the address given for a port)
SERVER_FORMS = [
    ('"tcp://host:port"', "tcp://127.0.0.1:{port}"),
    ('"host:port"', "127.0.0.1:{port}"),
    ('":port"', ":{port}"),
    ("a bare port", "{port}"),
]


@pytest.mark.parametrize("name, form", SERVER_FORMS, ids=[n for n, _ in SERVER_FORMS])
def test_an_environment_server_binds_each_form_on_the_address_it_reports(name, form, free_tcp_port):
    port = free_tcp_port()
    server = PyEnvServer(gym.make("CartPole-v1"), address=form.format(port=port))
    try:
        assert server.address() == f"tcp://127.0.0.1:{port}"
    finally:
        server.shutdown()


@pytest.mark.parametrize("name, form", SERVER_FORMS, ids=[n for n, _ in SERVER_FORMS])
def test_a_model_server_binds_each_form_where_a_client_reaches_it(name, form, free_tcp_port):
    port = free_tcp_port()
    model = PyModel(lambda obs, context: 0)
    failures = []

    def serve():
        try:
            model.serve(form.format(port=port), ServeOptions(idle_timeout_seconds=0.5))
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)

    serving = threading.Thread(target=serve, daemon=True)
    serving.start()
    contract = PyEnvServer(gym.make("CartPole-v1")).env_contract
    client = PyModelClient(f"127.0.0.1:{port}", contract, connect_timeout_seconds=30, request_timeout_seconds=30)
    try:
        client.reset(0)
        assert client.predict(np.zeros(4, np.float32)) == 0
    finally:
        client.close()
    serving.join(60)
    assert not serving.is_alive() and failures == []


# A vector server's help refers to PyEnvServer's for the address.
SERVER_HELP = {
    "PyEnvServer": PyEnvServer.__doc__,
    "PyVectorEnvServer": PyEnvServer.__doc__ if "address and life cycle as for `PyEnvServer`" in
    PyVectorEnvServer.__doc__ else PyVectorEnvServer.__doc__,
    "PyModel.serve": PyModel.serve.__doc__,
}


@pytest.mark.parametrize("server", list(SERVER_HELP))
def test_every_servers_help_names_every_form_it_binds(server):
    doc = " ".join(SERVER_HELP[server].split())
    missing = [name for name, _ in SERVER_FORMS + [('"unix://"', None)] if name not in doc]
    assert missing == [], f"{server}'s help leaves out {missing}"


# What a local run raises as itself, not as RuntimeError (the README's "When
# a callable raises").
AS_THEMSELVES = ["KeyboardInterrupt", "SystemExit", "signal handler", "asynchronous", "not an Exception"]


def test_a_local_runs_help_names_what_comes_out_as_itself():
    doc = " ".join(PyModel.run_local_for_episodes.__doc__.split())
    assert [name for name in AS_THEMSELVES if name not in doc] == []
    assert "RuntimeError when a callable raises" in doc
