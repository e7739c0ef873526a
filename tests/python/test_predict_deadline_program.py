"""What the program does to a local run's thread around the predict deadline,
kept: its own asynchronous exception for every shape of policy, in every
place and at every moment; its own signal handlers' runs and exceptions as a
call ends past its limit; and its deliveries of the deadline's signal when the
pending-signal limit is full. Each case runs in a Python process of its own
against a served CartPole, with a shortened limit."""

import json
import os
import subprocess
import sys
import textwrap

import korvex._korvex
import pytest

# The build for the stable ABI (3.12 on), which cannot read a thread's state.
STABLE_ABI = korvex._korvex.__file__.endswith(".abi3.so")


def start_child(source, *args):
    return subprocess.Popen([sys.executable, "-c", source, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, NO_COLOR="1"))


def child_result(child, timeout):
    """What `child` printed last, as JSON, once it exited cleanly."""
    try:
        stdout, stderr = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, (child.returncode, stdout, stderr[-4000:])
    return json.loads(stdout.splitlines()[-1])


PROGRAMS_STOP_CHILD = textwrap.dedent(
    """
    import ctypes, json, random, signal, sys, threading, time
    import _korvex_testing as T
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel

    place, cells = sys.argv[1], json.loads(sys.argv[2])
    limit = 0.1
    server = PyEnvServer([gym.make("CartPole-v1")])
    server.start()
    if place == "main-handler":
        # The program handles the deadline's signal itself: the deadline
        # comes through a call queued with the interpreter.
        signal.signal(signal.SIGRTMAX - 2, lambda *_: None)


    class Stop(Exception):
        pass


    def make_policy(shape, length):
        native = T.native_waiting_policy(length)
        if shape == "native":
            return native

        def policy(obs, context):
            if shape == "python-native":
                return native(obs, context)
            if shape == "sleep":
                time.sleep(length)
            elif shape == "event":
                threading.Event().wait(length)
            else:
                # Goes on past korvex's TimeoutError, raised again every second.
                end = time.monotonic() + length
                while time.monotonic() < end:
                    try:
                        threading.Event().wait(max(0.0, end - time.monotonic()))
                    except TimeoutError:
                        pass
            return 0
        return policy


    def one(shape, length, at):
        # What a library that stops threads does, `at` after the run started.
        outcome = {"by_run": 0, "after": 0, "other": None}
        model = PyModel(make_policy(shape, length))
        T.set_local_predict_timeout(model, limit)
        target = threading.get_ident()
        started = time.monotonic()

        def stop():
            delay = started + at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(target), ctypes.py_object(Stop))

        stopper = threading.Thread(target=stop)
        stopper.start()
        try:
            try:
                model.run_local_for_episodes(server.address(), 1, max_episode_steps=2)
            except Stop:
                outcome["by_run"] += 1
            except BaseException as e:
                outcome["other"] = f"{type(e).__name__}: {e}"
            stopper.join()
            # A Stop still pending is raised here at the latest.
            for _ in range(1000):
                pass
            time.sleep(0.02)
            for _ in range(1000):
                pass
        except Stop:
            outcome["after"] += 1
        return outcome


    def setup_time():
        # From the run's start to its first predict call.
        took = []
        for _ in range(5):
            seen = []
            model = PyModel(lambda obs, context: seen.append(time.monotonic()) or 0)
            started = time.monotonic()
            model.run_local_for_episodes(server.address(), 1, max_episode_steps=1)
            took.append(seen[0] - started)
        return sorted(took)[2]


    results = []


    def run_all():
        random.seed(5)
        setup = setup_time()
        for moment, shape, length, at, runs in cells:
            for _ in range(runs):
                # Near a moment of the call's own (its end, a TimeoutError
                # raised again), within 3 ms either side.
                near = moment in ("end", "again")
                jitter = setup + random.uniform(-0.003, 0.003) if near else 0.0
                results.append([moment, shape, one(shape, length, at + jitter)])


    if place == "thread":
        runner = threading.Thread(target=run_all)
        runner.start()
        runner.join()
    else:
        run_all()
    server.shutdown()
    print(json.dumps(results), flush=True)
    """
)

SHAPES = ["native", "python-native", "sleep", "event", "catching"]
# moment, shape, how long the policy runs, when Stop is set (s after the
# run's start; near the call's own moments, after its start), runs. The
# limit is 0.1 s: Stop before korvex's TimeoutError, after it, within 3 ms of
# the call's end, and for the policy that goes on, within 3 ms of the
# TimeoutError raised again a second later.
STOP_CELLS = (
    [["before", shape, 0.6 if shape == "catching" else 0.3, 0.03, 1] for shape in SHAPES]
    + [["after", shape, 0.6 if shape == "catching" else 0.3, 0.25, 1] for shape in SHAPES]
    + [["end", shape, 0.2, 0.2, 8] for shape in SHAPES]
    + [["again", "catching", 1.5, 1.1, 3]]
)


def test_the_programs_own_asynchronous_exception_ends_the_run_for_every_shape_place_and_moment():
    children = {place: start_child(PROGRAMS_STOP_CHILD, place, json.dumps(STOP_CELLS))
                for place in ("thread", "main", "main-handler")}
    results = {place: child_result(child, timeout=240) for place, child in children.items()}
    wrong = []
    for place, rows in results.items():
        for moment, shape, outcome in rows:
            # Never lost, never raised twice.
            once = outcome["by_run"] + outcome["after"] == 1
            # Raised by the run itself, wherever Stop came while its call
            # still ran: on the main thread with the signal borrowed, a
            # sleep or a wait ends at the limit with korvex's TimeoutError,
            # and so does the run, before Stop comes "after" it.
            ended_first = place == "main" and shape in ("sleep", "event") and moment == "after"
            by_run = outcome["by_run"] == 1 or ended_first or moment == "end"
            if place == "thread" and STABLE_ABI:
                # The stable ABI hides whether the thread has one pending:
                # where Stop still was as the deadline's TimeoutError was set
                # (always where it came before the limit), the deadline's is
                # what the run raises, and Stop is gone.
                lost = outcome == {"by_run": 0, "after": 0, "other": "TimeoutError: operation timed out after 100ms"}
                if not (lost or (moment != "before" and once and by_run)):
                    wrong.append((place, moment, shape, outcome))
                continue
            if not (once and by_run):
                wrong.append((place, moment, shape, outcome))
    assert not wrong, wrong


PROGRAMS_HANDLER_CHILD = textwrap.dedent(
    """
    import json, random, signal, sys, threading, time
    import _korvex_testing as T
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel

    place, runs, limit = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    server = PyEnvServer([gym.make("CartPole-v1")])
    server.start()
    if place == "main-handler":
        signal.signal(signal.SIGRTMAX - 2, lambda *_: None)
    theirs = signal.SIGRTMIN + 5


    class Hit(Exception):
        pass


    ran = []


    def handler(signum, frame):
        ran.append(signum)
        raise Hit()


    signal.signal(theirs, handler)
    native = T.native_waiting_policy(0.04)
    main = threading.main_thread().ident
    outcome = {"ran": 0, "by_run": 0, "after": 0, "lost": []}
    random.seed(3)
    for _ in range(runs):
        started = threading.Event()
        # Within 3 ms of a 20 ms limit, while the policy is in native code.
        at = 0.02 + random.uniform(-0.003, 0.003)

        def policy(obs, context):
            started.set()
            return native(obs, context)

        def send():
            started.wait(30)
            time.sleep(at)
            signal.pthread_kill(main, theirs)

        model = PyModel(policy)
        T.set_local_predict_timeout(model, limit)
        sender = threading.Thread(target=send)
        sender.start()
        kind = "lost"
        try:
            try:
                model.run_local_for_episodes(server.address(), 1, max_episode_steps=1)
            except Hit:
                kind = "by_run"
            except BaseException as e:
                outcome["lost"].append(f"{type(e).__name__}: {e}")
            sender.join()
            for _ in range(1000):
                pass
            time.sleep(0.01)
            for _ in range(1000):
                pass
        except Hit:
            kind = "after"
        if kind != "lost":
            outcome[kind] += 1
    outcome["ran"] = len(ran)
    server.shutdown()
    print(json.dumps(outcome), flush=True)
    """
)


def test_the_programs_signal_handlers_run_and_what_they_raise_ends_the_run_at_the_deadline():
    # Where korvex borrows the deadline's signal, and where the program
    # handles it itself; and the controls, with a limit far away.
    cases = {("main", "100", "0.02"), ("main-handler", "100", "0.02"), ("main", "20", "5"),
             ("main-handler", "20", "5")}
    children = {case: start_child(PROGRAMS_HANDLER_CHILD, *case) for case in cases}
    for (place, runs, limit), child in children.items():
        outcome = child_result(child, timeout=240)
        runs = int(runs)
        # Each delivery ran the handler once, and what it raised ended the
        # run as Ctrl-C does: raised by it (or right after it).
        assert outcome["ran"] == runs, (place, limit, outcome)
        assert outcome["by_run"] + outcome["after"] == runs and outcome["by_run"] >= runs * 0.9, (
            place, limit, outcome)


FULL_QUEUE_SENDER = textwrap.dedent(
    """
    import ctypes, os, struct, sys, time
    pid, tid, number, seconds = map(float, sys.argv[1:])
    libc = ctypes.CDLL(None, use_errno=True)
    queued, value, end = 0, 0, time.monotonic() + seconds
    # Keeps the thread's queue full: whatever is taken out is filled again.
    while time.monotonic() < end:
        info = ctypes.create_string_buffer(struct.pack("iiiiiIq", int(number), 0, -1, 0, os.getpid(), os.getuid(),
                                                       value), 128)
        if libc.syscall(297, int(pid), int(tid), int(number), info) == 0:
            queued += 1
            value += 1
        elif ctypes.get_errno() != 11:
            raise OSError(ctypes.get_errno(), "rt_tgsigqueueinfo")
    print(queued, flush=True)
    """
)

FULL_QUEUE_CHILD = textwrap.dedent(
    """
    import ctypes, json, os, resource, signal, struct, subprocess, sys, threading, time
    import _korvex_testing as T
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel

    sender_source = sys.argv[1]
    number = signal.SIGRTMAX - 2
    resource.setrlimit(resource.RLIMIT_SIGPENDING, (1000, resource.getrlimit(resource.RLIMIT_SIGPENDING)[1]))
    server = PyEnvServer([gym.make("CartPole-v1")])
    server.start()
    libc = ctypes.CDLL(None, use_errno=True)
    mask = ctypes.create_string_buffer(128)
    libc.sigemptyset(mask)
    libc.sigaddset(mask, number)
    info = ctypes.create_string_buffer(128)
    at_once = (ctypes.c_long * 2)(0, 0)
    senders = []

    def policy(obs, context):
        if not senders:
            # Past the limit, the deadline's signal reaches the policy, which
            # goes on.
            try:
                threading.Event().wait(5)
            except TimeoutError:
                pass
            # The program reads the signal with sigtimedwait from here on;
            # another process fills the thread's queue and keeps it full
            # across the run's end.
            signal.pthread_sigmask(signal.SIG_BLOCK, {number})
            senders.append(subprocess.Popen(
                [sys.executable, "-c", sender_source, str(os.getpid()), str(threading.get_native_id()), str(number),
                 "1.5"], stdout=subprocess.PIPE, text=True))
            time.sleep(0.5)
        return 0

    model = PyModel(policy)
    T.set_local_predict_timeout(model, 0.3)
    try:
        model.run_local_for_episodes(server.address(), 1, max_episode_steps=3)
        raised = None
    except BaseException as e:
        raised = type(e).__name__
    queued = int(senders[0].communicate()[0])
    values = []
    while libc.sigtimedwait(mask, info, at_once) == number:
        values.append(struct.unpack_from("i", info, 24)[0])
    server.shutdown()
    print(json.dumps({"raised": raised, "queued": queued, "read": len(values),
                      "in_order": values == sorted(values)}), flush=True)
    """
)


def test_deliveries_that_fill_the_pending_signal_limit_across_the_give_back_are_all_read_after_the_run():
    children = [start_child(FULL_QUEUE_CHILD, FULL_QUEUE_SENDER) for _ in range(3)]
    for child in children:
        outcome = child_result(child, timeout=120)
        assert outcome["raised"] == "TimeoutError" and outcome["in_order"], outcome
        # Every delivery the other process queued is there for the program.
        assert outcome["read"] == outcome["queued"], outcome


PROCESS_SENDER = textwrap.dedent(
    """
    import ctypes, os, struct, sys
    pid, number, count = map(int, sys.argv[1:])
    libc = ctypes.CDLL(None, use_errno=True)
    for i in range(count):
        # sigqueue's system call, to the process: SI_QUEUE, this process's
        # pid and uid, the value numbered.
        info = ctypes.create_string_buffer(struct.pack("iiiiiIq", number, 0, -1, 0, os.getpid(), os.getuid(), i), 128)
        assert libc.syscall(129, pid, number, info) == 0, ctypes.get_errno()
    """
)

PROCESS_DELIVERIES_CHILD = textwrap.dedent(
    """
    import ctypes, json, os, signal, struct, subprocess, sys, threading
    import _korvex_testing as T
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel

    sender_source, count, deadline = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "deadline"
    number = signal.SIGRTMAX - 2
    server = PyEnvServer([gym.make("CartPole-v1")])
    server.start()
    libc = ctypes.CDLL(None, use_errno=True)
    mask = ctypes.create_string_buffer(128)
    libc.sigemptyset(mask)
    libc.sigaddset(mask, number)
    info = ctypes.create_string_buffer(128)
    at_once = (ctypes.c_long * 2)(0, 0)
    senders = []

    def policy(obs, context):
        if not senders:
            if deadline:
                try:
                    threading.Event().wait(5)
                except TimeoutError:
                    pass
            # The program reads the signal with sigtimedwait from here on;
            # another process, and the program itself, send it to the process.
            signal.pthread_sigmask(signal.SIG_BLOCK, {number})
            sender = subprocess.Popen([sys.executable, "-c", sender_source, str(os.getpid()), str(number),
                                       str(count)])
            assert sender.wait() == 0
            senders.append(sender.pid)
            os.kill(os.getpid(), number)
        return 0

    model = PyModel(policy)
    # Without the deadline's wait, the predict that starts the sender ends
    # within its limit however long the sender's interpreter takes to start.
    T.set_local_predict_timeout(model, 0.3 if deadline else 60.0)
    try:
        model.run_local_for_episodes(server.address(), 1, max_episode_steps=3)
        raised = None
    except BaseException as e:
        raised = type(e).__name__
    read = []
    while libc.sigtimedwait(mask, info, at_once) == number:
        code, = struct.unpack_from("i", info, 8)
        pid, = struct.unpack_from("i", info, 16)
        value, = struct.unpack_from("i", info, 24)
        read.append((pid, code, value))
    server.shutdown()
    # Several threads may take them at once: their order among themselves
    # is not kept.
    queued = sorted(value for pid, code, value in read if pid == senders[0] and code == -1)
    # A kill()'s code cannot be queued by another thread: it comes as a
    # sigqueue() from the same sender.
    killed = [1 for pid, code, _ in read if pid == os.getpid() and code in (0, -1)]
    print(json.dumps({"raised": raised, "read": len(read), "queued": queued, "killed": len(killed)}), flush=True)
    """
)


@pytest.mark.parametrize("deadline", ["none", "deadline"])
def test_deliveries_sent_to_the_process_during_a_run_stay_pending_for_the_program_as_sent(deadline):
    outcome = child_result(start_child(PROCESS_DELIVERIES_CHILD, PROCESS_SENDER, "5", deadline), timeout=120)
    assert outcome == {"raised": "TimeoutError" if deadline == "deadline" else None, "read": 6,
                       "queued": list(range(5)), "killed": 1}, outcome


LOOPS_CHILD = textwrap.dedent(
    """
    import ctypes, json, sys, threading, time
    import _korvex_testing as T
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel

    place, cells = sys.argv[1], json.loads(sys.argv[2])
    server = PyEnvServer([gym.make("CartPole-v1")])
    server.start()


    class Stop(Exception):
        pass


    def recurse(depth):
        return 0 if depth == 0 else recurse(depth - 1) + recurse(depth - 1)


    # Each loop runs for seconds at most, and the program's Stop lands in it:
    # where the interpreter checks for it is the loop's own.
    def loop(shape):
        if shape == "while-cond":
            i = 0
            while i < 100_000_000:
                i += 1
        elif shape == "while-not":
            state = {"done": False}
            while not state["done"]:
                pass
        elif shape == "while-true-break":
            i = 0
            while True:
                i += 1
                if i > 100_000_000:
                    break
        elif shape == "for-range":
            for _ in range(100_000_000):
                pass
        elif shape == "comprehension":
            return [i for i in range(100_000_000) if i < 0]
        elif shape == "recursion":
            return recurse(24)
        elif shape == "c-call":
            end = time.monotonic() + 10
            while time.monotonic() < end:
                pass


    def one(shape, moment):
        inside = threading.Event()
        target = threading.get_ident()

        def policy(obs, context):
            if moment == "past":
                # korvex's TimeoutError, caught; the policy goes on.
                try:
                    spin = 0
                    while True:
                        spin += 1
                except TimeoutError:
                    pass
            inside.set()
            loop(shape)
            return 0

        def stop():
            inside.wait(30)
            ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(target), ctypes.py_object(Stop))

        model = PyModel(policy)
        T.set_local_predict_timeout(model, 0.1 if moment == "past" else 30)
        stopper = threading.Thread(target=stop)
        stopper.start()
        outcome = {"by_run": 0, "after": 0, "other": None}
        try:
            try:
                model.run_local_for_episodes(server.address(), 1, max_episode_steps=1)
            except Stop:
                outcome["by_run"] += 1
            except BaseException as e:
                outcome["other"] = f"{type(e).__name__}: {e}"
            stopper.join()
            # A Stop still pending is raised here at the latest.
            for _ in range(1000):
                pass
            time.sleep(0.02)
            for _ in range(1000):
                pass
        except Stop:
            outcome["after"] += 1
        return outcome


    results = []


    def run_all():
        for shape, moment, runs in cells:
            for _ in range(runs):
                results.append([shape, moment, one(shape, moment)])


    if place == "thread":
        runner = threading.Thread(target=run_all)
        runner.start()
        runner.join()
    else:
        run_all()
    server.shutdown()
    print(json.dumps(results), flush=True)
    """
)

LOOP_SHAPES = ["while-cond", "while-not", "while-true-break", "for-range", "comprehension", "recursion", "c-call"]


@pytest.mark.parametrize("place", ["main", "thread"])
def test_the_programs_exception_landing_in_any_loop_ends_the_run_as_itself(place):
    # Sent once the policy is inside the loop: before the limit, and past it,
    # where the policy caught korvex's TimeoutError and went on.
    cells = [[shape, moment, 3] for shape in LOOP_SHAPES for moment in ("before", "past")]
    rows = child_result(start_child(LOOPS_CHILD, place, json.dumps(cells)), timeout=240)
    wrong = [row for row in rows if row[2] != {"by_run": 1, "after": 0, "other": None}]
    assert not wrong, wrong


PAST_LIMIT_CHILD = textwrap.dedent(
    """
    import ctypes, json, sys, threading, time
    import _korvex_testing as T
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel

    place, cells = sys.argv[1], json.loads(sys.argv[2])
    server = PyEnvServer([gym.make("CartPole-v1")])
    server.start()


    class StopArgs(Exception):
        # What thread-stopping helpers send: a class whose instances carry a
        # reason.
        def __init__(self):
            super().__init__("why")


    class GaveUp(Exception):
        pass


    SENT = {"with-arguments": StopArgs, "built-in": ValueError}


    def chain(e):
        seen = []
        while e is not None and len(seen) < 10:
            seen.append([type(e).__name__, str(e)])
            e = e.__cause__ if e.__cause__ is not None else e.__context__
        return seen


    def one(kind, sleeps):
        past = threading.Event()
        target = threading.get_ident()

        def policy(obs, context):
            try:
                spin = 0
                while True:
                    spin += 1
            except TimeoutError:
                if kind == "policys-own":
                    raise GaveUp("the policy gave up")
                if kind == "uncaught":
                    raise
            past.set()
            if sleeps:
                time.sleep(0.3)
            spin = 0
            end = time.monotonic() + 10
            while time.monotonic() < end:
                spin += 1
            return 0

        def send():
            past.wait(30)
            if kind in SENT:
                ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(target), ctypes.py_object(SENT[kind]))

        model = PyModel(policy)
        T.set_local_predict_timeout(model, 0.1)
        sender = threading.Thread(target=send)
        sender.start()
        outcome = {"chain": None, "after": None}
        try:
            try:
                model.run_local_for_episodes(server.address(), 1, max_episode_steps=1)
            except BaseException as e:
                outcome["chain"] = chain(e)
            past.set()
            sender.join()
            for _ in range(1000):
                pass
            time.sleep(0.02)
            for _ in range(1000):
                pass
        except BaseException as e:
            outcome["after"] = chain(e)
        return outcome


    results = []


    def run_all():
        for kind, sleeps, runs in cells:
            for _ in range(runs):
                results.append([kind, sleeps, one(kind, sleeps)])


    if place == "thread":
        runner = threading.Thread(target=run_all)
        runner.start()
        runner.join()
    else:
        run_all()
    server.shutdown()
    print(json.dumps(results), flush=True)
    """
)

# korvex's TimeoutError raised inside the policy: off the main thread the
# interpreter raises it as an asynchronous exception, bare.
KORVEX_TIMEOUT = ("TimeoutError", {"the policy was still running at the predict timeout (100ms)", ""})
# What the call ended with past its limit, and what the run's error must
# carry in its chain (beside the run's own TimeoutError, or as its error).
PAST_LIMIT_EXPECTED = {
    "with-arguments": [["StopArgs", "why"]],
    "built-in": [["ValueError", ""]],
    "policys-own": [["GaveUp", "the policy gave up"], KORVEX_TIMEOUT],
    "uncaught": [KORVEX_TIMEOUT],
}


@pytest.mark.parametrize("place", ["main", "thread"])
def test_what_a_call_past_its_limit_ended_with_is_in_the_runs_error(place):
    # Sent once the policy caught korvex's TimeoutError and went on, while it
    # loops or while it sleeps; or raised by the policy itself.
    cells = [["with-arguments", False, 2], ["with-arguments", True, 2], ["built-in", False, 2],
             ["built-in", True, 2], ["policys-own", False, 2], ["uncaught", False, 2]]
    rows = child_result(start_child(PAST_LIMIT_CHILD, place, json.dumps(cells)), timeout=240)
    wrong = []
    for kind, sleeps, outcome in rows:
        chain = outcome["chain"] or []
        expected = PAST_LIMIT_EXPECTED[kind]
        # Never dropped, never raised again after the run.
        found = [any(name == link[0] and (text in link[1] if isinstance(link[1], set) else text == link[1])
                     for name, text in chain) for link in expected]
        if outcome["after"] is not None or not all(found):
            wrong.append((kind, sleeps, outcome))
        # The run's own error is a TimeoutError (that the call ran past its
        # limit), or the exception itself.
        elif chain[0][0] not in ("TimeoutError", expected[0][0]):
            wrong.append((kind, sleeps, outcome))
    assert not wrong, wrong


CALLED_DIRECTLY_CHILD = textwrap.dedent(
    """
    import ctypes, json, queue, signal, sys, threading, _queue
    import _korvex_testing as T
    import gymnasium as gym
    from korvex._korvex import PyEnvServer, PyModel

    place = sys.argv[1]
    server = PyEnvServer([gym.make("CartPole-v1")])
    server.start()


    class Custom(Exception):
        pass


    def lever(signum, frame):
        raise KeyError("lever")


    class Levers:
        def pull(self, signum, frame):
            raise KeyError("lever")


    signal.signal(signal.SIGUSR1, lever)
    signal.signal(signal.SIGUSR2, Levers().pull)


    def finished():
        def gen():
            yield 1
        g = gen()
        list(g)
        return g


    def handled_empty():
        try:
            _queue.SimpleQueue().get_nowait()
        except queue.Empty:
            raise LookupError("nothing queued")


    def replaced_empty():
        try:
            _queue.SimpleQueue().get_nowait()
        except queue.Empty:
            raise LookupError("nothing queued") from None


    POLICIES = {
        # One of the program's handlers, called by the policy as a function.
        "handler-called": lambda: lever(0, None),
        "handler-called-with-its-signal": lambda: lever(signal.SIGUSR1, None),
        "method-handler-called": lambda: signal.getsignal(signal.SIGUSR2)(signal.SIGUSR2, None),
        # C code raising a bare instance of a class of its own at a call.
        "queue-empty": lambda: _queue.SimpleQueue().get_nowait(),
        "throw-into-finished": lambda: finished().throw(Custom),
        "set-none": lambda: ctypes.pythonapi.PyErr_SetNone(ctypes.py_object(Custom)),
        "handled-empty": handled_empty,
        "replaced-empty": replaced_empty,
        # Python's signal machinery runs the handler.
        "signalled": lambda: (signal.raise_signal(signal.SIGUSR1), sum(range(10_000_000))),
        "method-signalled": lambda: (signal.raise_signal(signal.SIGUSR2), sum(range(10_000_000))),
    }


    def one(name):
        model = PyModel(lambda obs, context: POLICIES[name]() or 0)
        T.set_local_predict_timeout(model, 30)
        try:
            model.run_local_for_episodes(server.address(), 1, max_episode_steps=1)
        except BaseException as e:
            cause = e.__cause__
            return [f"{type(e).__name__}: {e}", None if cause is None else f"{type(cause).__name__}: {cause}"]
        return None


    results = {}


    def run_all():
        for name in POLICIES:
            if place == "thread" and "signalled" in name:
                continue
            results[name] = one(name)


    if place == "thread":
        runner = threading.Thread(target=run_all)
        runner.start()
        runner.join()
    else:
        run_all()
    server.shutdown()
    print(json.dumps(results), flush=True)
    """
)


@pytest.mark.parametrize("place", ["main", "thread"])
def test_a_handler_called_as_a_function_is_the_policys_failure_and_bare_c_raises_come_out_as_documented(place):
    outcome = child_result(start_child(CALLED_DIRECTLY_CHILD, place), timeout=120)
    lever = ["RuntimeError: KeyError: 'lever'", "KeyError: 'lever'"]
    expected = {
        "handler-called": lever,
        "handler-called-with-its-signal": lever,
        "method-handler-called": lever,
        # What cannot be told from the program's asynchronous exception comes
        # out as itself (the README's "When a callable raises").
        "queue-empty": ["Empty: ", None],
        "throw-into-finished": ["Custom: ", None],
        "set-none": ["Custom: ", None],
        "handled-empty": ["Empty: ", None],
        "replaced-empty": ["RuntimeError: LookupError: nothing queued", "LookupError: nothing queued"],
    }
    if place == "main":
        expected.update({"signalled": ["KeyError: 'lever'", None], "method-signalled": ["KeyError: 'lever'", None]})
    assert outcome == expected, outcome
