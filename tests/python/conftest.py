"""Fixtures shared by the tests that drive the environment service with a
grpcio client generated from the project's .proto files."""

import pytest

import wire_helpers


@pytest.fixture(scope="session")
def generated(tmp_path_factory):
    """The directory of the generated grpcio stubs, generated once per run."""
    pytest.importorskip("grpc_tools")
    return wire_helpers.generate_stubs(tmp_path_factory.mktemp("grpcio_stubs"))
