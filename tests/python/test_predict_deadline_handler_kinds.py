"""What the program's signal handler raises while Python runs it for its
signal ends a local run as itself, whatever callable the handler is: a class
whose __init__ or __new__ raises, a functools.lru_cache wrapper, a C function
(operator.getitem), as well as partials of partials, class and static
methods, a metaclass's __call__ and a singledispatch function; the deadline's
TimeoutError waits until such a handler has run; the same handler called by
the policy is the policy's failure. Each case runs in a Python process of its
own against a CartPole served by another process on a Unix socket."""

import json
import textwrap

from test_predict_deadline_whose_exception import outcome_of

# argv: the server's address, then a JSON list of [handler kind, moment, what
# the policy does]. SIGUSR1 is sent to the main thread 30 ms into the policy
# (by a timer thread; a case whose thread sent it only past the limit, on a
# busy machine, runs again),
# under a 0.1 s limit; its handler raises KeyError('lever') at once
# ("before") or after 250 ms, across the limit ("across"), or the policy
# calls the handler itself ("called"). operator.getitem raises TypeError,
# given a number to index. The policy sleeps or computes in Python
# meanwhile.
HANDLERS = textwrap.dedent(
    """
    import functools, json, operator, signal, sys, threading, time
    import _korvex_testing as T
    from korvex._korvex import PyModel

    address, cells = sys.argv[1], json.loads(sys.argv[2])
    raised = []


    def lever(hold):
        if hold:
            time.sleep(hold)
        raised.append(KeyError("lever"))
        raise raised[-1]


    def make(kind, hold):
        if kind == "class, __init__ raises":
            class Handler:
                def __init__(self, signum, frame):
                    lever(hold)
            return Handler
        if kind == "class, __new__ raises":
            class Handler:
                def __new__(cls, signum, frame):
                    lever(hold)
            return Handler
        if kind == "lru_cache wrapper":
            @functools.lru_cache(maxsize=None)
            def handler(signum, frame):
                lever(hold)
            return handler
        if kind == "operator.getitem":
            return operator.getitem
        if kind == "partial of a partial":
            def handler(how_long, unused, signum, frame):
                lever(how_long)
            return functools.partial(functools.partial(handler, hold), None)
        if kind == "class method":
            class Holder:
                @classmethod
                def handler(cls, signum, frame):
                    lever(hold)
            return Holder.handler
        if kind == "static method":
            class Holder:
                @staticmethod
                def handler(signum, frame):
                    lever(hold)
            return Holder.handler
        if kind == "metaclass __call__":
            class Meta(type):
                def __call__(cls, signum, frame):
                    lever(hold)
            class Handler(metaclass=Meta):
                pass
            return Handler
        if kind == "singledispatch":
            @functools.singledispatch
            def handler(signum, frame):
                lever(hold)
            return handler


    def attempt(kind, moment, doing):
        raised.clear()
        started, sent, timers = [], [], []
        handler = make(kind, 0.25 if moment == "across" else 0)
        signal.signal(signal.SIGUSR1, handler)
        main = threading.get_ident()

        def send():
            sent.append(time.monotonic())
            signal.pthread_kill(main, signal.SIGUSR1)

        def policy(obs, context):
            started.append(time.monotonic())
            if moment == "called":
                handler(int(signal.SIGUSR1), None)
            timers.append(threading.Timer(0.03, send))
            timers[-1].start()
            if doing == "sleeps":
                time.sleep(1)
            else:
                end = time.monotonic() + 1
                while time.monotonic() < end:
                    pass
            return 0

        model = PyModel(policy)
        T.set_local_predict_timeout(model, 0.1)
        try:
            model.run_local_for_episodes(address, 1, max_episode_steps=1)
            outcome = {"run": "report"}
        except BaseException as e:
            outcome = {"run": f"{type(e).__name__}: {e}",
                       "the handler's own": e in raised if raised else type(e) is TypeError,
                       "cause": None if e.__cause__ is None else f"{type(e.__cause__).__name__}: {e.__cause__}"}
        outcome["handler ran to its raise"] = len(raised)
        # A delivery that came only now runs its handler here, not in the
        # next case.
        try:
            for timer in timers:
                timer.join()
            time.sleep(0.01)
        except Exception:
            pass
        signal.signal(signal.SIGUSR1, signal.SIG_DFL)
        return outcome, bool(timers) and (not sent or sent[0] - started[0] >= 0.1)


    def one(kind, moment, doing):
        # On a machine busy enough that the sending thread did not run until
        # the limit had passed, the case did not happen as it is meant to:
        # it runs again.
        for _ in range(5):
            outcome, late = attempt(kind, moment, doing)
            if not late:
                return outcome
        return outcome


    print(json.dumps([[kind, moment, doing, one(kind, moment, doing)] for kind, moment, doing in cells]), flush=True)
    """
)

PYTHON_KINDS = ["class, __init__ raises", "class, __new__ raises", "lru_cache wrapper", "partial of a partial",
                "class method", "static method", "metaclass __call__", "singledispatch"]


def test_what_a_handler_of_any_callable_kind_raises_for_its_signal_ends_the_run_as_itself(tmp_path):
    cells = [[kind, moment, doing] for kind in PYTHON_KINDS for moment in ("before", "across")
             for doing in ("sleeps", "computes")]
    # A C function runs no Python code, so it cannot run across the limit.
    cells += [["operator.getitem", "before", doing] for doing in ("sleeps", "computes")]
    cells += [[kind, "called", "sleeps"] for kind in [*PYTHON_KINDS, "operator.getitem"]]
    getitem_error = "TypeError: 'int' object is not subscriptable"
    wrong = []
    for kind, moment, doing, outcome in outcome_of(tmp_path, HANDLERS, json.dumps(cells)):
        native = kind == "operator.getitem"
        ran = 0 if native else 1
        if moment == "called":
            expected = {"run": f"RuntimeError: {getitem_error if native else 'KeyError: ' + repr('lever')}",
                        "the handler's own": False,
                        "cause": getitem_error if native else "KeyError: 'lever'", "handler ran to its raise": ran}
        else:
            # Raised as itself, the deadline's TimeoutError held back until the
            # handler has run: nothing of the handler is cut off.
            expected = {"run": getitem_error if native else "KeyError: 'lever'", "the handler's own": True,
                        "cause": None, "handler ran to its raise": ran}
        if outcome != expected:
            wrong.append((kind, moment, doing, outcome))
    assert not wrong, "\n".join(map(str, wrong))
