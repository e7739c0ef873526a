"""The module's exception classes."""

import pytest

from korvex import _korvex


def test_hierarchy_names_and_docstrings():
    base = _korvex.KorvexException
    assert issubclass(base, RuntimeError)
    assert issubclass(_korvex.ProtocolException, base)
    assert issubclass(_korvex.EnvironmentException, base)
    for cls, doc in [
        (base, "Base exception for Korvex errors"),
        (_korvex.ProtocolException, "Protocol-level errors (generation mismatch, invalid messages)"),
        (_korvex.EnvironmentException, "Environment-level errors (from the spaces environment)"),
    ]:
        assert cls.__module__ == "_korvex"
        assert cls.__doc__.splitlines()[0] == doc
    assert _korvex.EnvironmentException.__name__ == "EnvironmentException"


def test_python_code_can_raise_and_catch_them():
    with pytest.raises(_korvex.KorvexException):
        raise _korvex.EnvironmentException("[CRASHED] boom")
    with pytest.raises(RuntimeError):
        raise _korvex.ProtocolException("bad message")


from _korvex_testing import raise_endpoint_error


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"kind": "address", "text": "empty address"}, ValueError, "invalid address: empty address"),
        ({"kind": "connection", "text": "connection closed"}, ConnectionError, "connection closed"),
        ({"kind": "timeout", "secs": 30}, TimeoutError, "operation timed out after 30s"),
        ({"kind": "timeout", "secs": 2, "nanos": 500_000_000}, TimeoutError, "operation timed out after 2.5s"),
        ({"kind": "timeout", "nanos": 1_000_500}, TimeoutError, "operation timed out after 1.0005ms"),
        ({"kind": "environment", "code": "TIMEOUT", "text": "slow"}, TimeoutError, "[TIMEOUT] slow"),
        ({"kind": "environment", "code": "INVALID_ACTION", "text": "bad action"}, ValueError,
         "[INVALID_ACTION] bad action"),
        ({"kind": "environment", "code": "CANCELLED", "text": "stop"}, RuntimeError, "[CANCELLED] stop"),
        ({"kind": "model", "text": "no route"}, RuntimeError, "model error: no route"),
        ({"kind": "server", "text": "bind failed"}, RuntimeError, "server error: bind failed"),
        ({"kind": "internal", "text": "handshake failed: x"}, RuntimeError, "handshake failed: x"),
    ],
)
def test_endpoint_errors_map_to_builtin_exceptions(kwargs, exc, text):
    with pytest.raises(exc) as info:
        raise_endpoint_error(**kwargs)
    assert str(info.value) == text
    assert info.value.args == (text,)
    assert not isinstance(info.value, _korvex.KorvexException)


@pytest.mark.parametrize("code", ["UNSPECIFIED", "NOT_READY", "BUSY", "INTERNAL", "CRASHED", "CLOSED"])
def test_other_environment_codes_raise_environment_exception(code):
    with pytest.raises(_korvex.EnvironmentException) as info:
        raise_endpoint_error("environment", "bad action", code)
    assert str(info.value) == f"[{code}] bad action"
    assert isinstance(info.value, _korvex.KorvexException) and isinstance(info.value, RuntimeError)
