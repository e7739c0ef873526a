"""A model served with PyModel.serve on a thread of the test's process, and a
client connecting to it while it may not listen yet."""

import threading
import time

from korvex._korvex import PyModelClient, ServeOptions


def serve_model(model, address, idle_seconds=2.0):
    """PyModel.serve on a thread; it returns once no request came for
    idle_seconds, which outlasts the longest pause between a client's
    attempts (1.2 s): a server that began to listen just after one attempt
    is still there for the next. Returns the thread and the dict that gets
    the error serve() raised."""
    outcome = {}

    def run():
        try:
            model.serve(address, ServeOptions(idle_timeout_seconds=idle_seconds))
        except BaseException as e:  # noqa: BLE001 - reported to the test
            outcome["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


def connect(address, contract, serving, **kwargs):
    """A client of the model served on another thread (`serving`, what
    serve_model returned), which may not listen yet. gRPC may also still be
    ending in this process, after an earlier test's client let go of it: its
    shutdown waits up to 10 s for a connection attempt that was given up,
    and nothing here starts before it ends, so a connect may run out of
    time without one attempt. Such a connect is tried again, and one that
    finds the server gone fails at once with the server's own error."""
    thread, outcome = serving
    deadline = time.monotonic() + 60
    while True:
        try:
            return PyModelClient(address, contract, connect_timeout_seconds=5, **kwargs)
        except (ConnectionError, TimeoutError) as e:
            if "error" in outcome:
                raise outcome["error"] from e
            if not thread.is_alive():
                raise AssertionError(f"the model server at {address} stopped before the client connected") from e
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
