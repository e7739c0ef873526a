"""A served model answers each request as soon as its own work is done,
whatever the request's size: its clients on other streams, and the other
routes of one stream, do not wait for the whole queue of the model's work.
The replies of one route keep the order of its requests.

The model's calls run one at a time and each takes WORK seconds, so each
reply has WORK seconds to arrive before the next call ends: what is asserted
is that order of events, never a time bound of its own."""

import threading
import time

import gymnasium as gym
import numpy as np
import pytest

from korvex._korvex import PyEnvServer, PyModel
from model_serving import connect, serve_model
from wire_helpers import run_model_script

WORK = 0.8

# An observation of 4 float32 makes a request of a few dozen bytes; one of
# 20,000 a request of about 80 KB, past what the server handles on the
# thread that read it.
SIZES = {"small": 4, "large": 20_000}


class BoxEnv(gym.Env):
    def __init__(self, n):
        self.observation_space = gym.spaces.Box(-1e9, 1e9, (n,), np.float32)
        self.action_space = gym.spaces.Discrete(2)


def ready_clients(address, contract, serving, count, size):
    """`count` model clients whose routes are resolved."""
    clients = [connect(address, contract, serving, request_timeout_seconds=60) for _ in range(count)]
    for client in clients:
        client.reset()
        client.predict(np.full(size, -1, dtype=np.float32))
    return clients


def contract_of(n):
    server = PyEnvServer([BoxEnv(n)])
    contract = server.env_contract
    server.shutdown()
    return contract


class TimedModel:
    """A policy whose every call takes WORK seconds; it records, for the tag
    its observation carries (the value of every element), when the call
    began and ended. A negative tag is a client's first predict, which
    resolves its route: answered at once, not recorded."""

    def __init__(self):
        self.calls = []
        self._mu = threading.Lock()

    def __call__(self, obs, context):
        tag = int(np.asarray(obs).flat[0])
        if tag < 0:
            return 0
        began = time.monotonic()
        time.sleep(WORK)
        ended = time.monotonic()
        with self._mu:
            self.calls.append((tag, began, ended))
        return 0

    def by_end(self):
        with self._mu:
            return sorted(self.calls, key=lambda call: call[2])


def assert_each_reply_left_with_its_own_work(calls, arrived):
    """calls: (tag, began, ended) in the order the work ended; arrived: tag ->
    when its reply was read. Each reply came after its own work and before
    the next call's work ended."""
    assert len(calls) == len(arrived)
    for (tag, _, ended), (_, _, next_ended) in zip(calls, calls[1:] + [(None, None, float("inf"))]):
        assert ended <= arrived[tag] < next_ended, (
            f"the reply to {tag} arrived {arrived[tag] - ended:.3f} s after its work ended "
            f"and {arrived[tag] - next_ended:+.3f} s from the end of the next call's work; "
            f"calls {[(t, round(e - calls[0][2], 3)) for t, _, e in calls]}")


@pytest.mark.parametrize("size", SIZES.values(), ids=SIZES.keys())
def test_clients_on_three_streams_each_get_their_reply_when_its_work_is_done(size, free_tcp_port):
    address = f"tcp://127.0.0.1:{free_tcp_port()}"
    model = TimedModel()
    serving = serve_model(PyModel(model), address)
    contract = contract_of(size)
    clients = ready_clients(address, contract, serving, 3, size)
    arrived, failures = {}, []

    def predict(tag, client):
        try:
            client.predict(np.full(size, tag, dtype=np.float32))
            arrived[tag] = time.monotonic()
        except BaseException as e:  # noqa: BLE001 - reported to the test
            failures.append(e)

    threads = [threading.Thread(target=predict, args=(tag, client)) for tag, client in enumerate(clients)]
    for thread in threads:
        thread.start()
        time.sleep(0.05)
    for thread in threads:
        thread.join(60)
    assert not failures, failures
    assert_each_reply_left_with_its_own_work(model.by_end(), arrived)
    for client in clients:
        client.close()
    serving[0].join(timeout=20)
    assert not serving[0].is_alive() and "error" not in serving[1]


@pytest.mark.parametrize("size", SIZES.values(), ids=SIZES.keys())
def test_the_routes_of_one_stream_get_their_replies_in_order_each_when_its_work_is_done(size, generated,
                                                                                        free_tcp_port):
    address = f"tcp://127.0.0.1:{free_tcp_port()}"
    model = TimedModel()
    # Idle long enough for a scripted client to start in its own process.
    serving = serve_model(PyModel(model), address, idle_seconds=5)
    contract = contract_of(size)
    # Three routes, resolved by their own clients; one scripted stream then
    # sends the predicts of all three, one after another with no wait.
    routes = dict(zip("abc", ready_clients(address, contract, serving, 3, size)))

    def step(request_id, route, tag):
        leaves = [np.full(size, tag, dtype=np.float32).tobytes().hex()]
        return {"op": "predict", "request_id": request_id, "env_id": routes[route].env_id(), "leaves": leaves}

    tags = {"pa1": 1, "pa2": 2, "pb1": 3, "pc1": 4}
    result = run_model_script(generated, address, [
        step("pa1", "a", 1), step("pa2", "a", 2), step("pb1", "b", 3), step("pc1", "c", 4)])
    assert result["status"] == "OK", result
    assert [r["kind"] for r in result["replies"]] == ["predict"] * 4, result
    order = [r["request_id"] for r in result["replies"]]
    calls = model.by_end()
    named = {tag: request_id for request_id, tag in tags.items()}
    # Route a's work and its replies both in the order of its requests.
    ran = [named[tag] for tag, _, _ in calls]
    assert ran.index("pa1") < ran.index("pa2"), ran
    assert order.index("pa1") < order.index("pa2"), order
    # Every reply left as its work ended: in that order, none held back.
    assert order == ran
    assert_each_reply_left_with_its_own_work(calls, {tags[r["request_id"]]: r["at"] for r in result["replies"]})
    for client in routes.values():
        client.close()
    serving[0].join(timeout=20)
    assert not serving[0].is_alive() and "error" not in serving[1]
