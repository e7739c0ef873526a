"""The predict deadline reaches a policy that runs an asyncio loop
(`asyncio.run`) on any thread: also where its TimeoutError landed inside one
of the loop's callbacks, which asyncio logs and goes past, leaving the loop
asleep in its selector for an event that never comes, and where the loop
sleeps there from the start, waiting for a long sleep or an event nobody
sets. Each case runs in a Python process of its own against a CartPole
served by another process on a Unix socket, with a 0.05 s limit."""

import json

from test_predict_deadline_whose_exception import outcome_of

# argv: the server's address, then a JSON list of [what the policy's loop
# waits for, the place of the run]. A cell still running after a minute is
# noted as hung, and the program leaves at once with what it has.
ASYNCIO = """
import asyncio, json, os, sys, threading, time
import _korvex_testing as T
from korvex._korvex import PyModel

address, cells = sys.argv[1], json.loads(sys.argv[2])
done = []


def leave(hung):
    print(json.dumps(done + [hung]), flush=True)
    os._exit(0)


def callback(logged):
    # The callback spins until the TimeoutError lands in it; asyncio logs it
    # and goes on, and the future the coroutine awaits is never resolved.
    async def waits():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda loop, context: logged.append(context["message"].split(" ")[0:3]))
        never = loop.create_future()

        def spin():
            while True:
                pass

        loop.call_soon(spin)
        await never
    return waits()


def sleep(logged):
    return asyncio.sleep(3600)


async def event_wait():
    await asyncio.Event().wait()


WAITS = {"a future its callback was to resolve": callback, "a long sleep": sleep,
         "an event nobody sets": lambda logged: event_wait()}


def tracer(frame, event, arg):
    return None


def one(waits_for, place):
    seen = {"logged": []}

    def policy(obs, context):
        try:
            asyncio.run(WAITS[waits_for](seen["logged"]))
        except BaseException as e:
            seen["policy"] = type(e).__name__
            raise
        return 0

    def run():
        if place == "thread under a trace function":
            sys.settrace(tracer)
        model = PyModel(policy)
        T.set_local_predict_timeout(model, 0.05)
        try:
            model.run_local_for_episodes(address, 1, max_episode_steps=1)
            seen["run"] = "returned"
        except BaseException as e:
            seen["run"] = type(e).__name__
        finally:
            sys.settrace(None)

    hung = [waits_for, place, "hung"]
    if place == "main":
        guard = threading.Timer(60, leave, (hung,))
        guard.daemon = True
        guard.start()
        run()
        guard.cancel()
    else:
        runner = threading.Thread(target=run, daemon=True)
        runner.start()
        runner.join(60)
        if runner.is_alive():
            leave(hung)
    logged = ["Exception in callback"] if ["Exception", "in", "callback"] in seen["logged"] else []
    return [waits_for, place, seen.get("policy"), seen.get("run"), logged]


for cell in cells:
    done.append(one(*cell))
leave(None)
"""

WAITS = ["a future its callback was to resolve", "a long sleep", "an event nobody sets"]
PLACES = ["main", "thread", "thread under a trace function"]


def test_a_policy_whose_asyncio_loop_sleeps_past_the_limit_meets_the_deadline_on_every_thread(tmp_path):
    cells = [[waits_for, place] for waits_for in WAITS for place in PLACES]
    outcome = outcome_of(tmp_path, ASYNCIO, json.dumps(cells))
    assert outcome[-1] is None, outcome
    wrong = []
    for waits_for, place, policy, run, logged in outcome[:-1]:
        # The first TimeoutError lands in the spinning callback, as one that
        # lands in asyncio's own call_soon does.
        expected_log = ["Exception in callback"] if waits_for == WAITS[0] else []
        if policy != "TimeoutError" or run != "TimeoutError" or logged != expected_log:
            wrong.append((waits_for, place, policy, run, logged))
    assert not wrong, wrong
    assert len(outcome) == len(cells) + 1, outcome
