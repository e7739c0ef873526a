"""Fixtures shared by the tests: the grpcio client generated from the
project's .proto files, Ctrl-C sent to the main thread, servers shut down at
teardown, and a free TCP port for the servers that cannot report theirs. Every test runs
under a time limit: one that hangs ends the run with the stack of every
thread instead of holding it up.

The tests run in a random order, so that one relying on what an earlier test
left behind fails here rather than in a user's process. The seed is printed at
the start and the end of the run; KORVEX_TEST_ORDER=<seed> (or
--test-order=<seed>) runs that order again, KORVEX_TEST_ORDER=file the order of
the files.

KORVEX_LEAK_WARNINGS (on unless set) has the binding library report leaked
objects at each process's exit, as a user's process never does."""

import contextlib
import faulthandler
import os
import random
import signal
import socket
import threading
import time

import pytest

# The suite's processes, and every process its tests start, report what the
# module's objects leak at their exit (a user's process does not).
os.environ.setdefault("KORVEX_LEAK_WARNINGS", "1")

import wire_helpers

# Seconds one test may take, setup and teardown included; 0 turns the limit
# off (for a debugger).
TEST_TIME_LIMIT = float(os.environ.get("KORVEX_TEST_TIME_LIMIT", "300"))

_limit_report = None


def pytest_addoption(parser):
    parser.addoption(
        "--test-order", default=os.environ.get("KORVEX_TEST_ORDER", "random"),
        help="random (a new seed; the default), a seed to run its order again, or file "
             "(default: $KORVEX_TEST_ORDER, else random)")


def pytest_configure(config):
    """Makes Ctrl-C reach the suite, and keeps a copy of the real standard
    error: the tracebacks of a test past its limit must reach it, not the
    capture of the test's output."""
    global _limit_report
    config.test_order_seed = order_seed(config.getoption("test_order"))
    # A suite started in the background by a shell without job control (a
    # script's `make test &`, say) or under nohup inherits SIGINT ignored,
    # and Python then leaves it ignored: the tests that send SIGINT to this
    # process, or to children that inherit the disposition, would wait for
    # it forever. Handled here as in a terminal, it reaches both.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    if TEST_TIME_LIMIT <= 0:
        return
    # Capturing is suspended between tests (it was started for the initial
    # conftests and suspended after them), so descriptor 2 is the real one
    # here; resuming it now would capture pytest's own report for the rest of
    # the run.
    _limit_report = os.fdopen(os.dup(2), "w")


def order_seed(choice):
    """The seed the order is shuffled with; None for the order of the files."""
    choice = choice.strip().lower()
    if choice == "file":
        return None
    if choice == "random":
        return random.SystemRandom().randrange(1, 1_000_000)
    try:
        return int(choice)
    except ValueError:
        raise pytest.UsageError(f"--test-order / KORVEX_TEST_ORDER must be random, file or a seed, got {choice!r}")


def order_note(config):
    seed = config.test_order_seed
    if seed is None:
        return "test order: file order"
    return f"test order: random, seed {seed} (run it again with KORVEX_TEST_ORDER={seed})"


def shares_a_module_fixture(item):
    """Whether the item uses a fixture set up once for its module (or class or
    package): its module's tests then stay together, so that it is set up once
    (the Docker daemon, say)."""
    info = getattr(item, "_fixtureinfo", None)
    defs = info.name2fixturedefs.values() if info is not None else ()
    return any(d and d[-1].scope in ("class", "module", "package") for d in defs)


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    """Shuffles every test of the run among all the others, but for those of
    a module that shares a fixture among its tests: they are shuffled among
    themselves and run as one block, placed at random."""
    seed = config.test_order_seed
    if seed is None:
        return
    rng = random.Random(seed)
    blocks = {}
    for item in items:
        key = str(item.path) if shares_a_module_fixture(item) else item.nodeid
        blocks.setdefault(key, []).append(item)
    order = list(blocks.values())
    rng.shuffle(order)
    items[:] = [item for block in order for item in rng.sample(block, len(block))]


def pytest_collection_finish(session):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None:
        reporter.write_line(order_note(session.config))


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    terminalreporter.write_line(order_note(config))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    """Past the limit, faulthandler's own thread (it needs no interpreter
    lock) writes every thread's stack and ends the run with status 1."""
    if _limit_report is None:
        yield
        return
    faulthandler.dump_traceback_later(TEST_TIME_LIMIT, exit=True, file=_limit_report)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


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


@pytest.fixture
def started_servers():
    """Starts servers in the background: `started_servers(server)` starts it
    and returns it. At teardown every one of them is shut down, whatever the
    test's outcome; the first failure of a shutdown is raised after all of
    them have run."""
    started = []

    def start(server):
        server.start()
        started.append(server)
        return server

    yield start
    failure = None
    for server in started:
        try:
            server.shutdown()
        except Exception as e:  # noqa: BLE001 - the others are still shut down
            failure = failure or e
    if failure is not None:
        raise failure


@pytest.fixture
def free_tcp_port():
    """`free_tcp_port()` is a TCP port on 127.0.0.1 that nothing listened on
    a moment ago. Only for a listener whose address must be known before it
    starts (a server started later, in another process, or one that never
    reports its address): anything that can bind port 0 and report the
    address it got does that instead, since another test running in parallel
    may take this port first. A port is handed out once per run."""

    def pick():
        while True:
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            if port not in _ports_handed_out:
                _ports_handed_out.add(port)
                return port

    return pick


_ports_handed_out = set()
