"""A local run on the main thread watches the deliveries of the signals whose
Python handler is a C function, and leaves the program's settings alone: a
native handler the program installs during a run, chaining to the action it
replaced (faulthandler's chain=True, a C library's), works in that run and in
every later one, the process never crashes, and what the C handler raises for
its signal still ends a run as itself; the flags and the mask the program
gives the signal during a run (siginterrupt's SA_RESTART, a library's
SA_NODEFER, SA_ONSTACK taken away, a signal added to the mask) are there after
it; a child that the program's handler forks as a run ends sees only its
handler's own exception. Each program runs in a Python process of its own
against a CartPole served by another process on a Unix socket."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest
from test_predict_deadline_whose_exception import outcome_of

# A C library's handler that calls the action it replaced, as crash reporters
# and language runtimes install theirs.
CHAINING_LIBRARY = textwrap.dedent(
    """
    #include <signal.h>
    #include <string.h>

    static struct sigaction previous[65];

    static void chained(int number, siginfo_t* info, void* context) {
        const struct sigaction* before = &previous[number];
        if (before->sa_flags & SA_SIGINFO) {
            before->sa_sigaction(number, info, context);
        } else if (before->sa_handler != SIG_DFL && before->sa_handler != SIG_IGN) {
            before->sa_handler(number);
        }
    }

    static void chained_plain(int number) { chained(number, 0, 0); }

    int install_chaining(int number, int with_info) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        if (with_info) {
            action.sa_sigaction = chained;
            action.sa_flags = SA_SIGINFO;
        } else {
            action.sa_handler = chained_plain;
        }
        action.sa_flags |= SA_RESTART | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        return sigaction(number, &action, &previous[number]);
    }
    """
)

# argv: the server's address, the installer ("faulthandler", or the path of
# the C library and whether its handler takes a siginfo). SIGUSR1's handler is a deque's insert, a C function that
# raises IndexError once the deque is full. The first run's policy installs
# the chaining handler, then has SIGUSR1 delivered to the main thread with
# the deque not full, and again with it full; each later run has it
# delivered once, alternately.
CHAINS = textwrap.dedent(
    """
    import collections, ctypes, faulthandler, json, os, signal, sys, threading, time
    from korvex._korvex import PyModel

    address, installer, with_info = sys.argv[1], sys.argv[2], sys.argv[3:] == ["siginfo"]
    box = collections.deque(maxlen=4)
    signal.signal(signal.SIGUSR1, box.insert)
    main = threading.get_ident()
    sink = open(os.devnull, "w")


    def install():
        if installer == "faulthandler":
            faulthandler.register(signal.SIGUSR1, file=sink, chain=True)
        else:
            assert ctypes.CDLL(installer).install_chaining(int(signal.SIGUSR1), int(with_info)) == 0


    def deliver(full):
        box.clear()
        if full:
            box.extend([None] * box.maxlen)
        signal.pthread_kill(main, signal.SIGUSR1)
        end = time.monotonic() + 0.2
        while time.monotonic() < end:
            pass


    def run(*steps):
        def policy(obs, context):
            for step in steps:
                step()
            return 0

        try:
            PyModel(policy).run_local_for_episodes(address, 1, max_episode_steps=1)
            return "report"
        except BaseException as e:
            own = "as itself" if e.__cause__ is None else "as a cause"
            return f"{type(e).__name__}: {e} ({own})"


    outcomes = [run(install, lambda: deliver(False), lambda: deliver(True))]
    for round in range(4):
        outcomes.append(run(lambda: deliver(round % 2 == 1)))
        outcomes.append(f"deliveries noted: {len(box) if round % 2 == 0 else 'full'}")
    print(json.dumps(outcomes), flush=True)
    """
)


def chaining_library(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler to build the chaining library with")
    source = tmp_path / "chaining.c"
    source.write_text(CHAINING_LIBRARY)
    built = tmp_path / "libchaining.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(built), str(source)], check=True)
    return str(built)


@pytest.mark.parametrize("installer", ["faulthandler", "C library, sa_handler", "C library, sa_sigaction"])
def test_a_chaining_native_handler_installed_during_a_run_works_in_every_later_run(tmp_path, installer):
    chain = ["faulthandler"] if installer == "faulthandler" else [chaining_library(tmp_path)]
    if installer.endswith("sa_sigaction"):
        chain.append("siginfo")
    raised = "IndexError: deque already at its maximum size (as itself)"
    # The process ends normally (a crash fails outcome_of); every delivery
    # runs the C handler once, and the one it raises for ends the run as
    # itself, in the run that installed the chain too.
    assert outcome_of(tmp_path, CHAINS, *chain) == [
        raised,
        "report", "deliveries noted: 1", raised, "deliveries noted: full",
        "report", "deliveries noted: 1", raised, "deliveries noted: full",
    ]


# argv: the server's address, then a JSON list of [change, flags set, flags
# cleared, signal added to the mask]. SIGUSR1's handler is a list's insert;
# the policy changes the signal's action as named, and each run is followed
# by a delivery, which must still reach the handler.
FLAGS = textwrap.dedent(
    """
    import ctypes, json, signal, sys, threading, time
    from korvex._korvex import PyModel

    address, cells = sys.argv[1], json.loads(sys.argv[2])


    class Action(ctypes.Structure):
        # glibc's struct sigaction on Linux.
        _fields_ = [("handler", ctypes.c_void_p), ("mask", ctypes.c_ulong * 16), ("flags", ctypes.c_int),
                    ("restorer", ctypes.c_void_p)]


    libc = ctypes.CDLL(None, use_errno=True)
    libc.sigaction.argtypes = [ctypes.c_int, ctypes.POINTER(Action), ctypes.POINTER(Action)]
    number = int(signal.SIGUSR1)


    def read():
        action = Action()
        assert libc.sigaction(number, None, ctypes.byref(action)) == 0
        return action


    def shown(action):
        mask = [n for n in range(1, 65) if action.mask[(n - 1) // 64] >> ((n - 1) % 64) & 1]
        return {"handler": action.handler, "flags": action.flags, "mask": mask}


    def change(name, add, drop, masked):
        if name == "siginterrupt":
            signal.siginterrupt(number, False)
            return
        action = read()
        action.flags = (action.flags | add) & ~drop
        if masked:
            action.mask[(masked - 1) // 64] |= 1 << ((masked - 1) % 64)
        assert libc.sigaction(number, ctypes.byref(action), None) == 0


    box = []
    signal.signal(signal.SIGUSR1, box.insert)
    main = threading.get_ident()
    results = []
    for name, add, drop, masked in cells:
        signal.signal(signal.SIGUSR1, box.insert)
        before = shown(read())

        def policy(obs, context):
            change(name, add, drop, masked)
            policy.during = shown(read())
            policy.during["handler"] = before["handler"]
            return 0

        PyModel(policy).run_local_for_episodes(address, 1, max_episode_steps=1)
        after = shown(read())
        box.clear()
        signal.pthread_kill(main, signal.SIGUSR1)
        time.sleep(0.01)
        results.append([name, before != policy.during, after == policy.during, len(box)])
    print(json.dumps(results), flush=True)
    """
)

SA_ONSTACK, SA_RESTART, SA_NODEFER = 0x08000000, 0x10000000, 0x40000000


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="glibc's struct sigaction")
def test_flags_and_a_mask_the_program_gives_a_watched_signal_during_a_run_stay_after_it(tmp_path):
    cells = [["siginterrupt", 0, 0, 0], ["SA_NODEFER added", SA_NODEFER, 0, 0],
             ["SA_ONSTACK taken away", 0, SA_ONSTACK, 0], ["SIGUSR2 masked", 0, 0, int(__import__("signal").SIGUSR2)],
             ["all at once", SA_NODEFER | SA_RESTART, SA_ONSTACK, int(__import__("signal").SIGUSR2)]]
    # Each change took (the action differs from the one before the run), the
    # action after the run is the one the program left (korvex's watch gone,
    # Python's handler back), and a delivery after it runs the handler.
    assert outcome_of(tmp_path, FLAGS, json.dumps(cells)) == [[name, True, True, 1] for name, *_ in cells]


# argv: the server's address, the number of children. A thread sends SIGUSR1
# to the main thread every few milliseconds while it makes one-step local
# runs; the handler forks, and the child leaves with SystemExit(7), which
# korvex's give-back raises in it where the handler ran there.
FORKS = textwrap.dedent(
    """
    import json, os, random, signal, sys, threading, time
    from korvex._korvex import PyModel

    address, wanted = sys.argv[1], int(sys.argv[2])
    children = []


    def handler(signum, frame):
        pid = os.fork()
        if pid == 0:
            raise SystemExit(7)
        children.append(pid)


    signal.signal(signal.SIGUSR1, handler)
    main = threading.get_ident()
    done = threading.Event()


    def sender():
        while not done.is_set():
            time.sleep(random.uniform(0, 0.004))
            signal.pthread_kill(main, signal.SIGUSR1)


    parent = os.getpid()
    threading.Thread(target=sender, daemon=True).start()
    model = PyModel(lambda obs, context: 0)
    while len(children) < wanted:
        if os.getpid() != parent:
            # A child that its handler's exception did not end.
            os._exit(99)
        model.run_local_for_episodes(address, 1, max_episode_steps=1)
    done.set()
    signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    statuses = {}
    for pid in children:
        code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        statuses[code] = statuses.get(code, 0) + 1
    print(json.dumps({str(code): count for code, count in statuses.items()}), flush=True)
    """
)


def test_a_child_forked_by_a_handler_as_runs_end_sees_only_its_handler_exception(tmp_path):
    from test_predict_deadline_whose_exception import served

    server, address = served(tmp_path)
    try:
        # As in a user's process, the children hold korvex's objects to their
        # end without a leak report.
        # Python 3.12 and later warn at every fork of a process with threads; that
        # warning is Python's own, not a child's output.
        proc = subprocess.run([sys.executable, "-W", "ignore:This process:DeprecationWarning", "-c", FORKS,
                               address, "300"], capture_output=True, text=True,
                              timeout=600, env=dict(os.environ, NO_COLOR="1", KORVEX_LEAK_WARNINGS="0"))
    finally:
        server.kill()
        server.wait()
    assert proc.returncode == 0, (proc.stdout[-2000:], proc.stderr[-4000:])
    statuses = json.loads(proc.stdout.splitlines()[-1])
    # Every child ended with its handler's SystemExit(7), and printed nothing.
    assert list(statuses) == ["7"] and statuses["7"] >= 300, statuses
    assert proc.stderr == "", proc.stderr[-4000:]
