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
        assert cls.__doc__ == doc
    assert _korvex.EnvironmentException.__name__ == "EnvironmentException"


def test_python_code_can_raise_and_catch_them():
    with pytest.raises(_korvex.KorvexException):
        raise _korvex.EnvironmentException("[CRASHED] boom")
    with pytest.raises(RuntimeError):
        raise _korvex.ProtocolException("bad message")
