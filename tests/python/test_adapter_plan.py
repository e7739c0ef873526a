"""AdapterPlan and Advisory: resolving a plan from Python, reading it, and
applying it to observations and actions step by step with its own frame
windows."""

import threading

import gymnasium as gym
import numpy as np
import pytest

from korvex._korvex import AdapterPlan, Advisory, Tensor, adapters_resolve

import _korvex_testing as T

CAM = gym.spaces.Box(0, 255, (4, 6, 3), np.uint8)
JOINTS = gym.spaces.Box(-1.0, 1.0, (7,), np.float32)
OBS_SPACE = gym.spaces.Dict({"cam": CAM, "joints": JOINTS, "task": gym.spaces.Text(32)})
ACT_SPACE = gym.spaces.Box(-1.0, 1.0, (7,), np.float32)

ENV_TAGS = ('{"observation":{"cam":{"type":"image","role":"image/primary"},'
            '"joints":{"type":"state","role":"proprio/joint_pos"},'
            '"task":{"type":"text","role":"text/instruction"}},'
            '"action":{"components":[{"role":"action/joint_pos","dim":7}]}}')


def model(input_tree, components='[{"role":"action/joint_pos","dim":7}]'):
    return '{"input":%s,"output":{"components":%s}}' % (input_tree, components)


def resolve(input_tree, **kw):
    return adapters_resolve(ENV_TAGS, OBS_SPACE, ACT_SPACE, model(input_tree, **kw))


def frame(value):
    return Tensor(np.full((4, 6, 3), value, np.uint8).tobytes(), [4, 6, 3], "uint8")


def obs(value=7, **extra):
    out = {"cam": frame(value), "joints": Tensor(np.arange(7, dtype=np.float32).tobytes(), [7], "float32"),
           "task": "pick"}
    out.update(extra)
    return out


def test_classes_have_no_python_constructor():
    for cls in (Advisory, AdapterPlan):
        with pytest.raises(TypeError):
            cls()
        assert cls.__module__ == "korvex._korvex"


def test_resolve_reads_and_describes():
    plan = resolve('{"img":{"type":"image","role":"image/primary"},"q":{"type":"state",'
                   '"components":["proprio/joint_pos"]},"c":[1,{"type":"custom","transform":"pkg:fn"}]}'
                   .replace("[1,", "[{\"type\":\"text\",\"role\":\"text/instruction\"},"))
    assert isinstance(plan, AdapterPlan)
    assert isinstance(plan.describe(), str) and plan.describe()
    assert plan.referenced_obs_keys() == ["cam", "joints", "task"]
    assert plan.custom_inputs() == [(["c", 1], "pkg:fn")]
    assert plan.state_layouts() == [(["q"], [7], 7)]
    assert plan.history_keys() == [] and plan.history_windows() == []


def test_root_custom_input_has_an_empty_path_and_is_left_out():
    plan = resolve('{"type":"custom","transform":"m:f"}')
    assert plan.custom_inputs() == [([], "m:f")]
    assert plan.referenced_obs_keys() == []


def test_transform_obs_reads_only_the_referenced_keys():
    plan = resolve('{"q":{"type":"state","components":["proprio/joint_pos"]},"c":{"type":"custom","transform":"m:f"}}')
    assert plan.referenced_obs_keys() == ["joints"]
    payload = plan.transform_obs(obs(extra=object(), cam=None))
    assert list(payload) == ["q"]
    np.testing.assert_array_equal(np.asarray(payload["q"]), np.arange(7, dtype=np.float32))
    # A key that is not a str is refused wherever it is.
    with pytest.raises(TypeError):
        plan.transform_obs({**obs(), 5: "x"})
    with pytest.raises(TypeError):
        plan.transform_obs([("joints", 1)])
    with pytest.raises(TypeError, match="^unsupported adapter value type"):
        plan.transform_obs({"joints": None})


def test_tuples_and_bools_under_referenced_keys_are_adapted():
    plan = resolve('{"q":{"type":"state","components":["proprio/joint_pos"]}}')
    payload = plan.transform_obs({"joints": (True, 0.5, 0, 1, False, 2, 3)})
    np.testing.assert_array_equal(np.asarray(payload["q"]), np.array([1, 0.5, 0, 1, 0, 2, 3], np.float32))


def test_payload_maps_come_back_sorted():
    plan = resolve('{"z":{"type":"text","role":"text/instruction"},"a":{"type":"text","role":"text/instruction"}}')
    payload = plan.transform_obs(obs())
    assert type(payload) is dict and list(payload) == ["a", "z"] and payload["a"] == "pick"


def test_frame_windows_fill_and_reset():
    plan = resolve('{"type":"image","role":"image/primary","stack":3}')
    assert plan.history_keys() == ["<root>"]
    assert plan.history_windows() == [("<root>", 3, 72)]

    def firsts(payload):
        return [int(f[0, 0, 0]) for f in np.asarray(payload)]

    assert firsts(plan.transform_obs(obs(1))) == [1, 1, 1]
    assert plan.transform_history(obs(2)) is None
    assert firsts(plan.transform_obs(obs(3))) == [1, 2, 3]
    assert plan.reset_history() is None
    assert firsts(plan.transform_obs(obs(9))) == [9, 9, 9]
    # A failed decode leaves the windows untouched.
    with pytest.raises(TypeError):
        plan.transform_obs({"cam": None})
    assert firsts(plan.transform_obs(obs(4))) == [9, 9, 4]


def test_transform_history_without_windows_changes_nothing():
    plan = resolve('{"type":"image","role":"image/primary"}')
    assert plan.history_keys() == []
    assert plan.transform_history(obs()) is None


def test_assembly_errors_are_value_errors():
    plan = resolve('{"type":"image","role":"image/primary"}')
    with pytest.raises(ValueError):
        plan.transform_obs({"cam": "not an image"})


def test_transform_action():
    plan = resolve('{"type":"text","role":"text/instruction"}')
    out = plan.transform_action([0.5, -0.5, 0, 1, True, 0.25, -1])
    assert isinstance(out, Tensor) and out.shape == [7]
    np.testing.assert_array_equal(np.asarray(out), np.array([0.5, -0.5, 0, 1, 1, 0.25, -1], np.float32))
    tensor = Tensor(np.zeros(7, np.float32).tobytes(), [7], "float32")
    np.testing.assert_array_equal(np.asarray(plan.transform_action(raw_action=tensor)), np.zeros(7))
    with pytest.raises(ValueError, match=r"^expected 7-dim model action, got shape \(3,\)$"):
        plan.transform_action([1, 2, 3])
    with pytest.raises(TypeError, match="^unsupported adapter value type"):
        plan.transform_action(np.zeros(7))


def test_advisories_carry_their_tier():
    env_tags = ('{"observation":{"cam":{"type":"image","role":"image/wrist"}},'
                '"action":{"components":[{"role":"action/joint_pos","dim":7}]}}')
    plan = adapters_resolve(env_tags, gym.spaces.Dict({"cam": CAM}), ACT_SPACE,
                            model('{"type":"image","role":"image/primary"}'))
    notes = plan.advisories()
    assert [n.severity for n in notes] == ["caution"]
    note = notes[0]
    assert str(note) == note.message and "image/wrist" in note.message
    assert repr(note) == 'Advisory(severity="caution", message=%s)' % ('"' + note.message.replace('"', '\\"') + '"')


def test_concurrent_calls_on_one_plan_are_serialised():
    plan = resolve('{"type":"image","role":"image/primary","stack":2}')
    errors = []

    def run():
        try:
            for i in range(50):
                assert np.asarray(plan.transform_obs(obs(i))).shape == (2, 4, 6, 3)
                plan.reset_history()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_resolve_errors():
    with pytest.raises(ValueError, match="wants an image with role"):
        resolve('{"type":"image","role":"cam0"}')
    with pytest.raises(ValueError, match="^invalid model spec: missing field `output`$"):
        adapters_resolve(ENV_TAGS, OBS_SPACE, ACT_SPACE, '{"input":{}}')
    with pytest.raises(ValueError, match="^invalid env tags: trailing characters$"):
        adapters_resolve(ENV_TAGS + "!", OBS_SPACE, ACT_SPACE, model("{}"))
    with pytest.raises(TypeError):
        adapters_resolve(ENV_TAGS, OBS_SPACE, ACT_SPACE, None)


def test_entrypoint_names_from_documents_are_never_imported(tmp_path, monkeypatch):
    # A module that records being imported; documents name it as their
    # entrypoints, and nothing may load it.
    (tmp_path / "korvex_probe_entry.py").write_text("import builtins\nbuiltins.korvex_probe_loaded = True\n"
                                                  "def fn(*a):\n    return 1\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    import builtins
    import sys

    from korvex._korvex import adapters_join_check, adapters_spec_normalize

    env_tags = ('{"observation":{"joints":{"type":"state","role":"proprio/joint_pos"}},"action":{"components":['
                '{"role":"x/r","dim":4,"encoding":{"base":"quat_xyzw","from_base":"korvex_probe_entry:fn",'
                '"to_base":"korvex_probe_entry:fn"}}]}}')
    spaces = (gym.spaces.Dict({"joints": JOINTS}), gym.spaces.Box(-1.0, 1.0, (4,), np.float32))
    spec = model('{"c":{"type":"custom","transform":"korvex_probe_entry:fn"},"q":{"type":"state",'
                 '"components":["proprio/joint_pos"]}}')
    adapters_join_check(env_tags, *spaces)
    adapters_spec_normalize("env", env_tags, True)
    adapters_spec_normalize("model", spec, True)
    plan = adapters_resolve(ENV_TAGS, OBS_SPACE, ACT_SPACE, spec)
    assert plan.custom_inputs() == [(["c"], "korvex_probe_entry:fn")]
    payload = plan.transform_obs({"joints": [0.0] * 7})
    assert list(payload) == ["q"]
    assert "korvex_probe_entry" not in sys.modules
    assert not hasattr(builtins, "korvex_probe_loaded")


def test_poisoned_windows_fail_with_the_internal_fault():
    plan = resolve('{"type":"image","role":"image/primary","stack":2}')
    T.adapters_poison_plan_windows(plan)
    for call in (lambda: plan.transform_obs(obs()), lambda: plan.transform_history(obs()), plan.reset_history):
        with pytest.raises(BaseException) as info:
            call()
        assert not isinstance(info.value, Exception)
        assert str(info.value).startswith("frame windows")
    # What reads only the plan takes no lock and still works.
    assert plan.history_keys() == ["<root>"]
    assert plan.transform_action([0.0] * 7).shape == [7]
