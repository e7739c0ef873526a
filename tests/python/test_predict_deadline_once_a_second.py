"""The predict deadline raises its TimeoutError at most once a second in a
call, the second timed from the last one raised: where it held one back (in
a function called as the interpreter calls a trace function, or in a `while`
loop that calls nothing, whose last jump back CPython 3.13.0 leaves outside
the `try` around it), a policy that catches it and cleans up for half a
second meets no second one there. Each case runs in a Python process of its
own against a CartPole served by another process on a Unix socket, with a
0.05 s limit."""

import json
import textwrap

from test_predict_deadline_whose_exception import outcome_of

# argv: the server's address, then a JSON list of [what the policy spins in,
# the place of the run ("main" or "thread")]. The policy spins in a function
# it calls as the interpreter calls a trace function, or in a loop that
# calls nothing inside a `try` of its own, until the TimeoutError, which it
# catches around that call; then it cleans up for 0.5 s, calling a helper.
# What it met is noted as it goes: "T" for the first TimeoutError, "again"
# for one in the clean-up, "returned" as it returns (missing where a
# TimeoutError came out where nothing caught it).
CLEAN_UP = textwrap.dedent(
    """
    import json, sys, threading, time
    import _korvex_testing as T
    from korvex._korvex import PyModel

    address, cells = sys.argv[1], json.loads(sys.argv[2])
    RUNS = 3


    def hook_shaped(frame, event, arg):
        end = time.monotonic() + 10
        while time.monotonic() < end:
            pass


    def loop(met):
        n = 0
        try:
            while n < 10**12:
                n += 1
        except TimeoutError:
            # On 3.13.0 this `try` does not cover the loop's last jump back.
            met.append("loop's own")
            raise


    def helper():
        return time.monotonic()


    def one(spins_in, place):
        counts = []

        def policy(obs, context):
            met = []
            counts.append(met)
            try:
                if spins_in == "hook-shaped function":
                    hook_shaped(sys._getframe(), "call", None)
                else:
                    loop(met)
            except TimeoutError:
                met.append("T")
            end = time.monotonic() + 0.5
            while True:
                try:
                    while helper() < end:
                        pass
                    break
                except TimeoutError:
                    met.append("again")
            met.append("returned")
            return 0

        def run():
            for _ in range(RUNS):
                model = PyModel(policy)
                T.set_local_predict_timeout(model, 0.05)
                try:
                    model.run_local_for_episodes(address, 1, max_episode_steps=1)
                except TimeoutError:
                    pass

        if place == "thread":
            runner = threading.Thread(target=run)
            runner.start()
            runner.join()
        else:
            run()
        return ["+".join(met) for met in counts]


    print(json.dumps([[*cell, one(*cell)] for cell in cells]), flush=True)
    """
)


def test_a_policy_cleaning_up_after_the_deadlines_timeout_error_meets_no_second_one_within_the_second(tmp_path):
    cells = [[spins_in, place] for spins_in in ("hook-shaped function", "loop calling nothing")
             for place in ("main", "thread")]
    wrong = []
    for spins_in, place, runs in outcome_of(tmp_path, CLEAN_UP, json.dumps(cells)):
        # The loop's own `except` may see it first, where the interpreter's
        # ranges cover the jump it comes at.
        if any(met not in ("T+returned", "loop's own+T+returned") for met in runs) or len(runs) != 3:
            wrong.append((spins_in, place, runs))
    assert not wrong, wrong
