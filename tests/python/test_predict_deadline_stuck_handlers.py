"""The predict deadline bounds every policy call, also one held up by a
signal handler of the program's: it waits a second past the limit for a
handler Python runs for a delivery (one that spins, one that blocks), then
raises its TimeoutError inside it; the same function merely called by the
policy, even handed a frame as the signal machinery would hand it, is the
policy's own code and gets the TimeoutError at the limit. Each case runs in a
Python process of its own against a CartPole served by another process on a
Unix socket, with a 0.2 s limit."""

import json
import textwrap

from test_predict_deadline_whose_exception import outcome_of

# argv: the server's address, then a JSON list of [how the handler holds
# ("spins" or "blocks"), how it is reached ("delivered": SIGUSR1 sent to the
# process by the policy; "called": the policy calls it with its own frame),
# the place of the run ("main" or "thread")]. A delivered handler would hold
# for 20 s; a called one for 0.8 s, so that the TimeoutError lands inside it
# only where it comes at the limit, not where the deadline waits past it as
# past a delivered handler.
STUCK = textwrap.dedent(
    """
    import json, os, signal, sys, threading, time
    import _korvex_testing as T
    from korvex._korvex import PyModel

    address, cells = sys.argv[1], json.loads(sys.argv[2])
    LIMIT = 0.2


    def one(holds, reached, place):
        seen = {}
        hold = 20 if reached == "delivered" else 0.8

        def handler(signum, frame):
            started = time.monotonic()
            if holds == "blocks":
                threading.Event().wait(hold)
            else:
                while time.monotonic() < started + hold:
                    pass
            seen["handler"] = "returned"

        def policy(obs, context):
            started = time.monotonic()
            try:
                if reached == "called":
                    handler(signal.SIGUSR1, sys._getframe())
                else:
                    os.kill(os.getpid(), signal.SIGUSR1)
                while time.monotonic() < started + 30:
                    pass
            except TimeoutError as e:
                seen["came after"] = time.monotonic() - started
                # Where it was raised: the handler's frame is in its
                # traceback where it came inside the handler.
                tb = e.__traceback__
                while tb is not None:
                    if tb.tb_frame.f_code is handler.__code__:
                        seen["handler"] = "TimeoutError"
                    tb = tb.tb_next
                raise
            return 0

        def run():
            model = PyModel(policy)
            T.set_local_predict_timeout(model, LIMIT)
            try:
                model.run_local_for_episodes(address, 1, max_episode_steps=1)
                seen["run"] = "report"
            except BaseException as e:
                seen["run"] = type(e).__name__

        signal.signal(signal.SIGUSR1, handler)
        if place == "thread":
            runner = threading.Thread(target=run)
            runner.start()
            runner.join()
        else:
            run()
        signal.signal(signal.SIGUSR1, signal.SIG_DFL)
        return seen


    print(json.dumps([[*cell, one(*cell)] for cell in cells]), flush=True)
    """
)


def test_a_handler_that_spins_blocks_or_is_merely_called_does_not_hold_the_deadline_off(tmp_path):
    cells = [[holds, reached, "main"] for holds in ("spins", "blocks") for reached in ("delivered", "called")]
    # Off the main thread Python runs no handler on the run's thread: only
    # the policy's own call of one applies there.
    cells += [[holds, "called", "thread"] for holds in ("spins", "blocks")]
    wrong = []
    for holds, reached, place, seen in outcome_of(tmp_path, STUCK, json.dumps(cells)):
        came = seen.pop("came after", None)
        # Raised inside the handler, and the run ends with it: a delivered
        # handler (20 s) is cut off within a generous bound, a called one
        # (0.8 s) before it returns.
        if seen != {"handler": "TimeoutError", "run": "TimeoutError"} or came is None or came > 10:
            wrong.append((holds, reached, place, seen, came))
    assert not wrong, "\n".join(map(str, wrong))
