"""The module's adapter functions and their one bounded spec reader: size and
nesting limits, error texts with paths, the strictness gates, the join
check, the describe envelope, and the adapter constants."""

import gymnasium as gym
import numpy as np
import pytest

from korvex import _korvex
from korvex._korvex import (
    Advisory,
    adapters_join_check,
    adapters_spec_normalize,
    describe_envelope_normalize,
)

LIMIT = 4194304
CAM_TAGS = '{"observation":{"cam":{"type":"image","role":"image/primary"}},"action":{"components":[]}}'
CAM_SPACE = gym.spaces.Dict({"cam": gym.spaces.Box(0, 255, (8, 8, 3), np.uint8)})
NO_ACTION = gym.spaces.Box(-1.0, 1.0, (0,), np.float32)


def tags(observation, components="[]"):
    return '{"observation":%s,"action":{"components":%s}}' % (observation, components)


def model(input_tree, components="[]"):
    return '{"input":%s,"output":{"components":%s}}' % (input_tree, components)


def normalize(side, text, allow_custom=True, **kw):
    return adapters_spec_normalize(side, text, allow_custom, **kw)


# ---------------------------------------------------------------- constants

ROLE_CONSTANTS = [
    ("IMAGE_PRIMARY", "image/primary"), ("IMAGE_SECONDARY", "image/secondary"), ("INSTRUCTION", "text/instruction"),
    ("JOINT_POS", "proprio/joint_pos"), ("JOINT_VEL", "proprio/joint_vel"), ("ACTION_JOINT_POS", "action/joint_pos"),
    ("ACTION_JOINT_VEL", "action/joint_vel"), ("ACTION_JOINT_POS_2", "action/joint_pos_2"),
    ("IMAGE_WRIST", "image/wrist"), ("IMAGE_WRIST_2", "image/wrist_2"), ("EEF_POS", "proprio/eef_pos"),
    ("EEF_ROT", "proprio/eef_rot"), ("GRIPPER_POS", "proprio/gripper"), ("EEF_POS_2", "proprio/eef_pos_2"),
    ("EEF_ROT_2", "proprio/eef_rot_2"), ("GRIPPER_POS_2", "proprio/gripper_2"),
    ("ACTION_DELTA_POS", "action/delta_eef_pos"), ("ACTION_DELTA_ROT", "action/delta_eef_rot"),
    ("ACTION_GRIPPER", "action/gripper"), ("ACTION_DELTA_POS_2", "action/delta_eef_pos_2"),
    ("ACTION_DELTA_ROT_2", "action/delta_eef_rot_2"), ("ACTION_GRIPPER_2", "action/gripper_2"),
    ("ACTION_EEF_POS", "action/eef_pos"), ("ACTION_EEF_ROT", "action/eef_rot"),
    ("ACTION_EEF_POS_2", "action/eef_pos_2"), ("ACTION_EEF_ROT_2", "action/eef_rot_2"),
]

CONSTANTS = [
    ("ENV_METADATA_KEY", "korvex.adapters.v1.env_tags"),
    ("ENV_BRANCH_METADATA_KEY", "korvex.adapters.v1.env_branch"),
    ("MODEL_METADATA_KEY", "korvex.adapters.v1.model_spec"),
    ("ENV_RESET_OPTIONS_KEY", "korvex.env.v1.reset_options"),
    ("DESCRIBE_METADATA_KEY", "korvex.describe.v1"),
    *ROLE_CONSTANTS,
    ("ROTATION_DIMS", {"axis_angle": 3, "euler_xyz": 3, "quat_wxyz": 4, "quat_xyzw": 4, "rot6d": 6,
                       "rot6d_rowmajor": 6}),
    ("IMAGE_LAYOUTS", ["hwc", "chw"]),
    ("RESAMPLES", ["bilinear", "bilinear_aa", "bicubic_aa", "lanczos3_aa", "area"]),
    ("CROP_MODES", ["zoom", "slice"]),
    ("CHANNEL_ORDERS", ["rgb", "bgr"]),
    ("DESCRIBE_SCHEMA_VERSION", 1),
]


@pytest.mark.parametrize("name, value", CONSTANTS)
def test_constant_values_and_types(name, value):
    got = getattr(_korvex, name)
    assert got == value
    assert type(got) is type(value)


def test_constants_are_registered_in_order_and_rotation_dims_iterate_sorted():
    names = [n for n, _ in CONSTANTS]
    start = _korvex.__all__.index(names[0])
    assert _korvex.__all__[start:start + len(names)] == names
    assert list(_korvex.ROTATION_DIMS) == sorted(_korvex.ROTATION_DIMS)
    assert next(iter(_korvex.ROTATION_DIMS)) == "axis_angle"
    assert type(_korvex.DESCRIBE_SCHEMA_VERSION) is int


def test_role_constants_are_accepted_by_the_forbid_policy():
    for _, role in ROLE_CONSTANTS:
        kind = "image" if role.startswith("image/") else "text" if role.startswith("text/") else "state"
        if role.startswith("action/"):
            doc = tags("{}", '[{"role":"%s","dim":%d}]' % (role, 1 if "gripper" in role else 3))
        else:
            doc = tags('{"a":{"type":"%s","role":"%s"}}' % (kind, role))
        assert normalize("env", doc, role_policy="forbid")


# ---------------------------------------------------------------- the spec reader


def padded(text, size):
    return text + " " * (size - len(text.encode()))


@pytest.mark.parametrize(
    "text, error",
    [
        (padded(CAM_TAGS, LIMIT), None),
        (padded(CAM_TAGS, LIMIT + 1), "invalid env tags: spec is 4194305 bytes, over the 4194304-byte limit"),
        # Counted in UTF-8 bytes, not characters.
        (tags('{"t":{"type":"text","role":"x/%s"}}' % ("\u00e9" * (LIMIT // 2))),
         "invalid env tags: spec is %d bytes, over the 4194304-byte limit"
         % len(tags('{"t":{"type":"text","role":"x/%s"}}' % ("\u00e9" * (LIMIT // 2))).encode())),
        # Refused before parsing: not JSON at all.
        ("[" * (LIMIT + 1), "invalid env tags: spec is 4194305 bytes, over the 4194304-byte limit"),
    ],
)
def test_size_limit(text, error):
    if error is None:
        assert normalize("env", text) == normalize("env", CAM_TAGS)
    else:
        with pytest.raises(ValueError) as info:
            normalize("env", text)
        assert str(info.value) == error


def nested_model(levels):
    # The document object is one level; the input is a tuple node nested in
    # levels - 1 arrays.
    return '{"input":%s%s,"output":{"components":[]}}' % ("[" * (levels - 1), "]" * (levels - 1))


def test_nesting_budget_allows_127_levels():
    out = normalize("model", nested_model(127))
    assert out.startswith('{"input":[[[')
    with pytest.raises(ValueError, match="recursion limit exceeded") as info:
        normalize("model", nested_model(128))
    assert str(info.value).startswith("invalid model spec at input")
    assert " at line " not in str(info.value)


@pytest.mark.parametrize(
    "side, text, error",
    [
        ("env", '{"observation":{}}', "invalid env tags: missing field `action`"),
        ("model", '{"input":{"type":"image","role":"image/primary"}}', "invalid model spec: missing field `output`"),
        ("env", "", "invalid env tags: EOF while parsing a value"),
        ("env", "{\n\n  \"observation\": 1", "invalid env tags at observation: invalid type: integer `1`, expected "
                                             "a observation leaf, a dict of nodes, or a tuple (array) of nodes"),
        ("env", tags('{"cam":{"type":"image","role":7}}'),
         "invalid env tags at observation: invalid type: integer `7`, expected a string"),
        ("env", tags('[{"type":"state","role":"x/s"},[1,5]]'),
         "invalid env tags at observation[1][0]: invalid type: integer `1`, expected a observation leaf, a dict of "
         "nodes, or a tuple (array) of nodes"),
        ("model", model("{}", '[{"role":"x/a","dim":2},{"role":"x/b","dim":"one"}]'),
         'invalid model spec at output.components[1].dim: invalid type: string "one", expected a non-negative '
         "integer"),
        ("env", tags("{}", '[{"role":"x/a"}]'), "invalid env tags at action.components[0]: missing field `dim`"),
    ],
)
def test_errors_carry_the_path_and_no_position(side, text, error):
    with pytest.raises(ValueError) as info:
        normalize(side, text)
    assert str(info.value) == error
    assert " at line " not in str(info.value)


@pytest.mark.parametrize("tail", ["", " ", "\n", "\t\r\n  "])
def test_white_space_may_follow_the_document(tail):
    assert normalize("env", CAM_TAGS + tail) == normalize("env", CAM_TAGS)


@pytest.mark.parametrize("tail", ["x", " {}", "\n]", "\u00a0", "\x0c"])
def test_anything_else_after_the_document_is_refused(tail):
    with pytest.raises(ValueError) as info:
        normalize("env", CAM_TAGS + tail)
    assert str(info.value) == "invalid env tags: trailing characters"


# ---------------------------------------------------------------- normalize and its gates

FIELD_TAIL = "; upgrade the runtime or drop the field (or prefix it `x-` to mark it ignorable)"


@pytest.mark.parametrize(
    "side, text, kw, outcome",
    [
        ("env", tags('{"cam":{"type":"image","role":"image/primary","zz":1}}'), {},
         'invalid env tags: feature "cam" declares unrecognized field "zz"' + FIELD_TAIL),
        ("env", tags('{"cam":{"type":"image","role":"image/primary","x-note":1}}'), {}, "ok"),
        ("model", model('{"type":"image","role":"image/primary","yy":1}'), {},
         'invalid model spec: feature "<root>" declares unrecognized field "yy"' + FIELD_TAIL),
        ("env", tags('{"c":{"type":"image","role":"cam9"}}'), {"role_policy": "passthrough"}, "ok"),
        ("env", tags('{"c":{"type":"image","role":"cam9"}}'), {"role_policy": "strict"}, "invalid env tags: "),
        ("env", tags('{"c":{"type":"image","role":"x/cam"}}'), {"role_policy": "strict"}, "ok"),
        ("env", tags('{"c":{"type":"image","role":"x/cam"}}'), {"role_policy": "forbid"}, "invalid env tags: "),
        ("model", model('{"type":"image","role":"cam9"}'), {"role_policy": "strict"}, "invalid model spec: "),
        ("env", tags('{"p":{"type":"state","role":"proprio/eef_pos"}}'), {"require_frames": True},
         "invalid env tags: "),
        ("env", tags('{"p":{"type":"state","role":"proprio/eef_pos"}}'), {"require_frames": False}, "ok"),
        ("env", tags('{"p":{"type":"state","role":"proprio/eef_pos","frame":"world"}}'),
         {"require_frames": True}, "ok"),
        ("model", model('{"c":{"type":"custom","transform":"pkg.mod:fn"}}'), {"allow_custom": False},
         'custom input carries an entrypoint ("pkg.mod:fn") and cannot be published in v1 contract metadata; '
         "resolve the spec locally"),
        ("model", model('{"c":{"type":"custom","transform":"pkg.mod:fn"}}'), {"allow_custom": True}, "ok"),
        ("model", model('{"type":"image","role":"image/primary"}'), {"role_policy": "Strict", "allow_custom": True},
         'unknown role_policy "Strict"; expected "passthrough", "strict", or "forbid"'),
        ("Model", "not json", {"role_policy": "Strict"},
         'unknown role_policy "Strict"; expected "passthrough", "strict", or "forbid"'),
        ("Model", "not json", {}, 'unknown spec side "Model"; expected "env" or "model"'),
    ],
)
def test_gates(side, text, kw, outcome):
    allow_custom = kw.pop("allow_custom", True)
    if outcome == "ok":
        out = adapters_spec_normalize(side, text, allow_custom, **kw)
        assert isinstance(out, str) and out == adapters_spec_normalize(side, out, allow_custom, **kw)
        return
    with pytest.raises(ValueError) as info:
        adapters_spec_normalize(side, text, allow_custom, **kw)
    message = str(info.value)
    if outcome.endswith(": "):
        assert message.startswith(outcome) and len(message) > len(outcome), message
    else:
        assert message == outcome


def test_canonical_form_is_independent_of_layout_and_defaults():
    a = tags('{"b":{"role":"x/s","type":"state"},  "a":{"type":"image","role":"image/primary"}}')
    b = '{ "action" : { "components" : [ ] }, "observation" : {"a":{"role":"image/primary","type":"image"},' \
        '"b":{"type":"state","role":"x/s"}} }\n'
    assert normalize("env", a) == normalize("env", b)
    assert " " not in normalize("env", a)


@pytest.mark.parametrize(
    "args, kwargs, exc",
    [
        (("env", CAM_TAGS, 1), {}, TypeError),
        (("env", CAM_TAGS, None), {}, TypeError),
        (("env", CAM_TAGS, True), {"require_frames": 0}, TypeError),
        (("env", CAM_TAGS.encode(), True), {}, TypeError),
        (("env", CAM_TAGS), {}, TypeError),
    ],
)
def test_argument_types(args, kwargs, exc):
    with pytest.raises(exc):
        adapters_spec_normalize(*args, **kwargs)


def test_arguments_by_name():
    out = adapters_spec_normalize(side="env", spec_json=CAM_TAGS, allow_custom=False, role_policy="forbid",
                                  require_frames=True)
    assert out == normalize("env", CAM_TAGS)


# ---------------------------------------------------------------- join check


UNREGISTERED = ('role "cam9" is not in the role registry; it resolves only when the env and model agree on its '
                "exact string. Prefer a blessed role, mark it intentionally non-standard with an `x/` prefix, "
                "or -- for dims no model reads -- use a role-less (opaque) actuator")


def test_join_check_notes_only_roles_outside_the_registry_and_the_x_namespace():
    assert adapters_join_check(tags('{"cam":{"type":"image","role":"x/cam"}}'), CAM_SPACE, NO_ACTION) == []
    assert adapters_join_check(CAM_TAGS, CAM_SPACE, NO_ACTION) == []
    notes = adapters_join_check(tags('{"cam":{"type":"image","role":"cam9"}}'), CAM_SPACE, NO_ACTION)
    assert len(notes) == 1 and isinstance(notes[0], Advisory)
    assert notes[0].severity == "info" and notes[0].message == UNREGISTERED


def test_join_check_errors():
    with pytest.raises(ValueError) as info:
        adapters_join_check(CAM_TAGS, gym.spaces.Dict({"cam": gym.spaces.Box(0, 1, (8,))}), NO_ACTION)
    assert str(info.value) == 'observation "cam" is tagged as an image (3-D Box) but the space is a 1-D Box'
    with pytest.raises(ValueError) as info:
        adapters_join_check(tags('{"cam":{"type":"image","role":"image/primary","zz":1}}'), CAM_SPACE, NO_ACTION)
    assert str(info.value).startswith('invalid env tags: feature "cam" declares unrecognized field "zz"')
    with pytest.raises(TypeError, match="Unsupported space type"):
        adapters_join_check(CAM_TAGS, object(), NO_ACTION)


# ---------------------------------------------------------------- describe envelope


def test_describe_envelope():
    assert describe_envelope_normalize("env", '{"runtime":{"b":1,"a":[2,3]},"target":"x"}', "2026-06-01T12:00:00Z") \
        == ('{"schema_version":1,"kind":"env","generated_at":"2026-06-01T12:00:00Z","target":"x","env_spec":null,'
            '"env_tags":null,"runtime":{"a":[2,3],"b":1}}')
    assert describe_envelope_normalize("model", "{}") == '{"schema_version":1,"kind":"model","model_spec":null}'
    assert describe_envelope_normalize(kind="model", pieces_json="{}", generated_at=None) == \
        describe_envelope_normalize("model", "{}")
    for args in [("robot", "{}"), ("env", "{}", "yesterday"), ("env", '{"model_spec":1}'), ("env", "[")]:
        with pytest.raises(ValueError, match="^invalid describe envelope: "):
            describe_envelope_normalize(*args)
