"""Fixtures shared by the tests: the grpcio client generated from the
project's .proto files, and Ctrl-C sent to the main thread."""

import contextlib
import signal
import threading
import time

import pytest

import wire_helpers


@pytest.fixture(scope="session")
def generated(tmp_path_factory):
    """The directory of the generated grpcio stubs, generated once per run."""
    pytest.importorskip("grpc_tools")
    return wire_helpers.generate_stubs(tmp_path_factory.mktemp("grpcio_stubs"))


@pytest.fixture
def sigint_after():
    """Sends SIGINT to the main thread after a delay, as Ctrl-C would:
    `with sigint_after(0.5) as sent:` runs its body while the timer runs, and
    `sent` holds the time the signal went out."""

    @contextlib.contextmanager
    def after(seconds):
        assert threading.current_thread() is threading.main_thread()
        sent = []

        def interrupt():
            sent.append(time.monotonic())
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

        timer = threading.Timer(seconds, interrupt)
        timer.start()
        try:
            yield sent
        finally:
            timer.join()

    return after
