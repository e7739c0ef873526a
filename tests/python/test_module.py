import korvex
from korvex import _korvex


def test_version_and_build_are_registered():
    assert _korvex.__version__ == "0.1.0-rc.10"
    assert _korvex.__build__ == "2026.06-0.1.0-rc.10"
    assert korvex.__version__ == _korvex.__version__


import os
import re
import shutil
import subprocess
import sys

import pytest

# Every name the registration adds, in its order; nothing else is an
# attribute of the shipped module (the test hooks live in `_korvex_testing`).
REGISTERED = [
    "__version__",
    "__build__",
    "KorvexException",
    "ProtocolException",
    "EnvironmentException",
    "SpaceSpec",
    "EnvContract",
    "Space",
    "Tensor",
    "space_spec_from_gym_space",
    "box_space_spec",
    "discrete_space_spec",
    "multi_binary_space_spec",
    "multi_discrete_space_spec",
    "text_space_spec",
    "dict_space_spec",
    "tuple_space_spec",
    "ServeOptions",
    "PyEnvServer",
    "PyVectorEnvServer",
    "PyModel",
    "PyModelClient",
    "PyEnvClient",
    "PyVectorEnvClient",
    "PyViewer",
    "PyVideoWriter",
    "run_cli",
    "predict_seed",
    "_set_python_peer_info",
    "sandbox_start_env",
    "sandbox_stop_env",
    "sandbox_reap_orphans",
    "ENV_METADATA_KEY",
    "ENV_BRANCH_METADATA_KEY",
    "MODEL_METADATA_KEY",
    "ENV_RESET_OPTIONS_KEY",
    "DESCRIBE_METADATA_KEY",
    "IMAGE_PRIMARY",
    "IMAGE_SECONDARY",
    "INSTRUCTION",
    "JOINT_POS",
    "JOINT_VEL",
    "ACTION_JOINT_POS",
    "ACTION_JOINT_VEL",
    "ACTION_JOINT_POS_2",
    "IMAGE_WRIST",
    "IMAGE_WRIST_2",
    "EEF_POS",
    "EEF_ROT",
    "GRIPPER_POS",
    "EEF_POS_2",
    "EEF_ROT_2",
    "GRIPPER_POS_2",
    "ACTION_DELTA_POS",
    "ACTION_DELTA_ROT",
    "ACTION_GRIPPER",
    "ACTION_DELTA_POS_2",
    "ACTION_DELTA_ROT_2",
    "ACTION_GRIPPER_2",
    "ACTION_EEF_POS",
    "ACTION_EEF_ROT",
    "ACTION_EEF_POS_2",
    "ACTION_EEF_ROT_2",
    "ROTATION_DIMS",
    "IMAGE_LAYOUTS",
    "RESAMPLES",
    "CROP_MODES",
    "CHANNEL_ORDERS",
    "DESCRIBE_SCHEMA_VERSION",
    "Advisory",
    "AdapterPlan",
    "adapters_resolve",
    "adapters_join_check",
    "adapters_spec_normalize",
    "describe_envelope_normalize",
]

# What the import machinery puts into every extension module's namespace.
IMPORT_MACHINERY = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_module_attributes_are_exactly_the_registered_names():
    assert _korvex.__all__ == REGISTERED
    assert set(vars(_korvex)) - IMPORT_MACHINERY == set(REGISTERED) | {"__all__"}
    assert not hasattr(_korvex, "_testing")


def test_the_extension_exports_only_its_init_function():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", _korvex.__file__], capture_output=True, text=True, check=True)
    names = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert names == ["PyInit__korvex"]


@pytest.mark.parametrize("first, second", [("grpc_tools.protoc", "korvex._korvex"), ("korvex._korvex", "grpc_tools.protoc")])
def test_importing_beside_grpc_tools_protoc_does_not_crash(first, second):
    # grpc_tools carries its own protobuf runtime; ours must not bind to it
    # (or it to ours) in either order, through import, use and exit.
    pytest.importorskip("grpc_tools.protoc")
    script = (
        f"import {first}\nimport {second}\nimport korvex._korvex as k\n"
        "print(k.box_space_spec(0.0, 1.0, [2], 'float32').to_gym_space().shape)\n"
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "(2,)"


def test_the_extension_carries_its_own_protobuf_runtime():
    ldd = shutil.which("ldd")
    if ldd is None:
        pytest.skip("ldd is not installed")
    out = subprocess.run([ldd, _korvex.__file__], capture_output=True, text=True, check=True)
    assert "libprotobuf" not in out.stdout


def test_the_keychain_library_is_loaded_only_when_the_keychain_is_used():
    # libsecret pulls GLib in, which slim images lack: the extension neither
    # links it nor loads it on import.
    script = "import korvex._korvex\nprint(open('/proc/self/maps').read())"
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, check=True)
    assert "libsecret" not in proc.stdout and "libglib" not in proc.stdout
    ldd = shutil.which("ldd")
    if ldd is not None:
        out = subprocess.run([ldd, _korvex.__file__], capture_output=True, text=True, check=True)
        assert "libsecret" not in out.stdout and "libglib" not in out.stdout


@pytest.mark.parametrize(
    "member, line",
    [
        ("PyEnvServer.__init__", "__init__(self, env, address=None, *, options=None, native_values=False)"),
        ("PyVectorEnvServer.__init__", "__init__(self, env, address=None, *, options=None, native_values=False)"),
        (
            "ServeOptions.__init__",
            "__init__(self, *, allow_remote_shutdown=False, idle_timeout_seconds=None, "
            "drain_timeout_seconds=None, close_timeout_seconds=None)",
        ),
        ("PyEnvServer.address", "address(self)"),
        ("PyEnvServer.serve", "serve(self)"),
        ("PyEnvServer.start", "start(self)"),
        ("PyVectorEnvServer.wait", "wait(self, timeout=None)"),
        ("PyVectorEnvServer.shutdown", "shutdown(self)"),
    ],
)
def test_signature_lines_carry_no_annotations(member, line):
    cls, name = member.split(".")
    assert getattr(getattr(_korvex, cls), name).__doc__.splitlines()[0] == line


# A signature line as the bindings render it: "name(args)", "name(args) -> T",
# or "(self) -> T" for a property without text of its own.
SIGNATURE_LINE = re.compile(r"^\w*\(.*\)(\s*->\s*.+)?$")
# Names of things this package does not have.
ABSENT = re.compile(r"korvex\.session|\bSession\b|Python recorder")


def _text_beyond_signature(doc):
    lines = (doc or "").strip().splitlines()
    if lines and SIGNATURE_LINE.match(lines[0].strip()):
        lines = lines[1:]
    return "\n".join(lines).strip()


def _public_docs():
    """(qualified name, docstring) of every public function, class and class member of `korvex`."""
    namespace = {}
    exec("from korvex import *", namespace)
    for name, obj in sorted(namespace.items()):
        if name.startswith("_") or not callable(obj):
            continue
        yield name, obj.__doc__
        if isinstance(obj, type):
            for member, value in vars(obj).items():
                if not member.startswith("_"):
                    yield f"{name}.{member}", value.__doc__


def test_every_public_name_says_what_it_is():
    docs = list(_public_docs())
    assert len(docs) > 100
    bare = [name for name, doc in docs if not _text_beyond_signature(doc)]
    assert bare == []


def test_no_docstring_names_what_the_package_does_not_have():
    wrong = [name for name, doc in _public_docs() if ABSENT.search(doc or "")]
    assert wrong == []


# The level the environment asks for holds from import: a line logged before
# any server, client or model exists (the viewer's address) follows it too.
@pytest.mark.parametrize("level, shown", [(None, True), ("warn", False)])
def test_the_log_level_applies_to_lines_logged_before_any_endpoint_exists(level, shown, free_tcp_port):
    env = {k: v for k, v in os.environ.items() if k != "SPDLOG_LEVEL"}
    env["NO_COLOR"] = "1"
    if level is not None:
        env["SPDLOG_LEVEL"] = level
    code = (f"from korvex import PyViewer; v = PyViewer(terminal=False, http_port={free_tcp_port()}); "
            "v.close()")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert ("viewer: serving on http://localhost:" in out.stderr) == shown, out.stderr
