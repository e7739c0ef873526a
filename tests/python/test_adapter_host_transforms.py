"""Host-side transforms driven from a native thread, as the model engine
drives them: custom inputs filled by the callable registered for their
placement, encodings that re-pack payloads and actions, and no interpreter
lock taken when there is nothing to call."""

import gymnasium as gym
import numpy as np
import pytest

from korvex._korvex import Tensor, adapters_resolve

import _korvex_testing as T

OBS_SPACE = gym.spaces.Dict({"joints": gym.spaces.Box(-1.0, 1.0, (3,), np.float32)})
ACT_SPACE = gym.spaces.Box(-1.0, 1.0, (0,), np.float32)
ENV_TAGS = '{"observation":{"joints":{"type":"state","role":"proprio/joint_pos"}},"action":{"components":[]}}'
JOINTS = Tensor(np.array([0.5, -0.5, 0.25], np.float32).tobytes(), [3], "float32")


def plan(input_tree):
    return adapters_resolve(ENV_TAGS, OBS_SPACE, ACT_SPACE,
                            '{"input":%s,"output":{"components":[]}}' % input_tree)


CUSTOM = '{"type":"custom","transform":"pkg.mod:fn"}'
STATE = '{"type":"state","components":["proprio/joint_pos"]}'


@pytest.mark.parametrize(
    "tree, placement, path",
    [
        (CUSTOM, "<root>", None),
        ('{"a":{"b":%s},"s":%s}' % (CUSTOM, STATE), "a.b", ("a", "b")),
        ('{"a":[%s,%s,%s],"s":%s}' % (STATE, STATE, CUSTOM, STATE), "a[2]", ("a", 2)),
    ],
)
def test_custom_inputs_are_looked_up_by_placement(tree, placement, path):
    p = plan(tree)
    seen = []

    def fill(observation):
        seen.append(observation)
        return (1, "two")

    payload = T.adapters_host_assemble(p, {"joints": JOINTS}, {placement: fill})
    value = payload
    for step in path or ():
        value = value[step]
    assert value == [1.0, "two"]
    assert len(seen) == 1
    assert isinstance(seen[0], dict)


def test_the_callable_receives_the_observation_values_in_python_form():
    p = plan('{"c":%s,"s":%s}' % (CUSTOM, STATE))
    got = {}

    def fill(observation):
        got.update(observation)
        return 3

    payload = T.adapters_host_assemble(p, {"joints": JOINTS, "unread": object()}, {"c": fill})
    assert payload["c"] == 3.0 and type(payload["c"]) is float
    assert list(got) == ["joints"] and isinstance(got["joints"], Tensor)
    assert np.shares_memory(np.asarray(got["joints"]), np.asarray(JOINTS))


@pytest.mark.parametrize(
    "customs, error",
    [
        (None, "no custom transform registered for 'c'"),
        ({}, "no custom transform registered for 'c'"),
        ({"d": lambda o: 1}, "no custom transform registered for 'c'"),
        ({"c": lambda o: None}, "TypeError: unsupported adapter value type; expected Tensor, str, bytes, number, "
                                "list, tuple, or dict"),
        ({"c": lambda o: np.zeros(3)}, "TypeError: unsupported adapter value type; expected Tensor, str, bytes, "
                                       "number, list, tuple, or dict"),
        ({"c": lambda o: 1 / 0}, "ZeroDivisionError: division by zero"),
        ({"c": "not callable"}, "TypeError: 'str' object is not callable"),
    ],
)
def test_custom_input_failures(customs, error):
    p = plan('{"c":%s,"s":%s}' % (CUSTOM, STATE))
    with pytest.raises(ValueError) as info:
        T.adapters_host_assemble(p, {"joints": JOINTS}, customs)
    assert error in str(info.value)


def test_observation_encoding_replaces_the_payload():
    p = plan('{"s":%s}' % STATE)
    seen = []

    def repack(payload):
        seen.append(payload)
        return {"s": [9, 8, 7], "extra": "x"}

    out = T.adapters_host_assemble(p, {"joints": JOINTS}, None, repack)
    assert out == {"extra": "x", "s": [9.0, 8.0, 7.0]}
    assert list(seen[0]) == ["s"] and isinstance(seen[0]["s"], Tensor)


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no")


@pytest.mark.parametrize(
    "callable_, outcome",
    [
        (None, [1.0, 2.0]),
        (lambda v: v[::-1], [2.0, 1.0]),
        (lambda v: tuple(v), [1.0, 2.0]),
        (lambda v: 5, 5.0),
    ],
)
def test_action_encoding(callable_, outcome):
    assert T.adapters_host_repack_action(callable_, [1, 2]) == outcome


@pytest.mark.parametrize(
    "callable_, error",
    [
        (lambda v: (_ for _ in ()).throw(ValueError("bad")), "ValueError: bad"),
        (lambda v: None, "TypeError: unsupported adapter value type"),
        (lambda v: (_ for _ in ()).throw(BadStr()), "BadStr: <exception str() failed>"),
    ],
)
def test_encoding_failures_give_the_exception_text(callable_, error):
    with pytest.raises(ValueError) as info:
        T.adapters_host_repack_action(callable_, [1, 2])
    assert str(info.value).startswith(error)


def test_nothing_to_call_takes_no_interpreter_lock():
    # The hook holds the lock while a native thread asks; a thread that
    # waited for it would not finish.
    assert T.adapters_host_calls_without_python({"a": [1, 2]}) == "no custom transform registered for 'a[2]'"
