"""The predict deadline and the program's trace and profile functions: the
deadline's TimeoutError waits until a running one has returned (Python
would take a trace function that raises away), so a tracer or profiler set
before the run or inside the policy is still there after a timed-out policy
and sees the exception's events, and a trace function sees the built-in
TimeoutError on every thread; a debugger waiting at its prompt past the
limit still ends with the run. Each case runs in a Python process of its own
against a CartPole served by another process on a Unix socket, with a 0.1 s
limit."""

import textwrap

import pytest
from test_predict_deadline_whose_exception import outcome_of

# argv: the server's address, the place ("main" or "thread"), the hook
# ("trace before", "trace inside" or "profile before") and the number of
# runs. The hook spends most of the policy's time in itself, so the
# deadline comes while it runs more often than not.
TRACED = textwrap.dedent(
    """
    import builtins, json, pickle, sys, threading, time
    import _korvex_testing as T
    from korvex._korvex import PyModel

    address, place, hook, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    profiling = hook.startswith("profile")
    landed_inside = []
    exception_types = []


    def busy():
        total = 0
        for i in range(300):
            total += i
        return total


    def tracer(frame, event, arg):
        try:
            busy()
        except BaseException as e:
            landed_inside.append(repr(e))
            raise
        if event == "exception" and isinstance(arg[1], TimeoutError):
            exception_types.append(arg[0])
        return None if profiling else tracer


    def install():
        (sys.setprofile if profiling else sys.settrace)(tracer)


    def installed():
        return (sys.getprofile if profiling else sys.gettrace)()


    def step():
        return time.monotonic()


    def policy(obs, context):
        if hook == "trace inside":
            install()
        try:
            end = time.monotonic() + 2
            while step() < end:
                pass
        except TimeoutError:
            policy.kept_in_policy.append(installed() is tracer)
            raise
        return 0


    def one():
        policy.kept_in_policy = []
        if hook != "trace inside":
            install()
        model = PyModel(policy)
        T.set_local_predict_timeout(model, 0.1)
        try:
            model.run_local_for_episodes(address, 1, max_episode_steps=1)
            ended = "report"
        except BaseException as e:
            ended = type(e).__name__
        kept = installed() is tracer
        (sys.setprofile if profiling else sys.settrace)(None)
        return ended, policy.kept_in_policy == [True], kept


    results = []


    def run_all():
        for _ in range(runs):
            results.append(one())


    if place == "thread":
        runner = threading.Thread(target=run_all)
        runner.start()
        runner.join()
    else:
        run_all()
    builtin = all(t is builtins.TimeoutError for t in exception_types)
    try:
        picklable = all(pickle.loads(pickle.dumps(t)) is builtins.TimeoutError for t in exception_types)
    except Exception:
        picklable = False
    print(json.dumps({
        "runs": results,
        "landed inside": landed_inside,
        # A trace function set inside the policy traces only the frames
        # entered after it, which the deadline may meet before their first
        # event; one set before the run traces the policy's own frame.
        "exception events": len(exception_types) >= (runs if hook == "trace before" else 0),
        "built-in class": builtin,
        "picklable": picklable,
    }), flush=True)
    """
)


@pytest.mark.parametrize("hook", ["trace before", "trace inside", "profile before"])
@pytest.mark.parametrize("place", ["main", "thread"])
def test_a_tracer_is_kept_and_sees_the_builtin_timeout_error_across_a_timed_out_policy(tmp_path, place, hook):
    runs = 10
    seen = outcome_of(tmp_path, TRACED, place, hook, str(runs))
    assert seen == {
        # Each run ends with the deadline's TimeoutError; the hook was there
        # when the policy met it and is there after the run.
        "runs": [["TimeoutError", True, True]] * runs,
        "landed inside": [],
        "exception events": True,
        "built-in class": True,
        "picklable": True,
    }, seen


# argv: the server's address, the place. The trace function holds the
# policy's first line for 10 s, as a debugger waits at its prompt.
AT_THE_PROMPT = textwrap.dedent(
    """
    import json, sys, threading, time
    import _korvex_testing as T
    from korvex._korvex import PyModel

    address, place = sys.argv[1:3]
    seen = {}


    def debugger(frame, event, arg):
        if event == "line" and frame.f_code.co_name == "policy" and "prompt" not in seen:
            seen["prompt"] = "waiting"
            started = time.monotonic()
            try:
                for _ in range(100):
                    time.sleep(0.1)
                seen["prompt"] = "left alone"
            except BaseException as e:
                seen["prompt"] = type(e).__name__
                seen["after"] = time.monotonic() - started
                raise
        return debugger


    def policy(obs, context):
        return 0


    def run():
        sys.settrace(debugger)
        model = PyModel(policy)
        T.set_local_predict_timeout(model, 0.1)
        try:
            model.run_local_for_episodes(address, 1, max_episode_steps=1)
            seen["run"] = "report"
        except BaseException as e:
            seen["run"] = type(e).__name__
        sys.settrace(None)


    if place == "thread":
        runner = threading.Thread(target=run)
        runner.start()
        runner.join()
    else:
        run()
    print(json.dumps(seen), flush=True)
    """
)


@pytest.mark.parametrize("place", ["main", "thread"])
def test_a_debugger_waiting_at_its_prompt_past_the_limit_still_ends_with_the_run(tmp_path, place):
    seen = outcome_of(tmp_path, AT_THE_PROMPT, place)
    # The deadline's TimeoutError comes inside the debugger a second or so
    # past the limit (it waits that long for a trace function to return), and
    # ends the debugging session and the run.
    assert {key: seen[key] for key in ("prompt", "run")} == {"prompt": "TimeoutError", "run": "TimeoutError"}, seen
    assert seen["after"] < 5, seen


# argv: the server's address. On a thread of its own, three runs whose
# policy is traced by a function that spends 20 ms in itself at each of the
# policy's events,
# while the program holds every tool id sys.monitoring has (3.12 on).
ALL_TOOL_IDS_HELD = textwrap.dedent(
    """
    import json, sys, threading, time
    import _korvex_testing as T
    import korvex._korvex as K
    from korvex._korvex import PyModel

    address = sys.argv[1]
    held = []
    monitoring = getattr(sys, "monitoring", None)
    if monitoring is not None:
        for tool in range(6):
            if monitoring.get_tool(tool) is None:
                monitoring.use_tool_id(tool, "the program's")
                held.append(tool)
    landed_inside = []


    def tracer(frame, event, arg):
        if frame.f_code is not policy.__code__:
            return tracer
        try:
            end = time.monotonic() + 0.02
            while time.monotonic() < end:
                pass
        except BaseException as e:
            landed_inside.append(repr(e))
            raise
        return tracer


    def policy(obs, context):
        end = time.monotonic() + 3
        while time.monotonic() < end:
            pass
        return 0


    def one():
        sys.settrace(tracer)
        model = PyModel(policy)
        T.set_local_predict_timeout(model, 0.1)
        try:
            model.run_local_for_episodes(address, 1, max_episode_steps=1)
            ended = "report"
        except BaseException as e:
            ended = type(e).__name__
        kept = sys.gettrace() is tracer
        sys.settrace(None)
        return ended, kept


    results = []
    runner = threading.Thread(target=lambda: results.extend(one() for _ in range(3)))
    runner.start()
    runner.join()
    print(json.dumps({"stable ABI": K.__file__.endswith(".abi3.so"), "held": held, "runs": results,
                      "landed inside": len(landed_inside)}), flush=True)
    """
)


def test_with_every_monitoring_tool_id_held_the_stable_abi_build_can_lose_a_busy_tracer_off_the_main_thread(
        tmp_path):
    # The build for the stable ABI cannot hold the TimeoutError while a trace
    # function runs: it meets the thread back from the function through a
    # sys.monitoring tool id of its own. With none free, it sets the
    # TimeoutError once it finds the thread outside the function; one the
    # thread is almost never outside of receives it, and Python takes it away.
    seen = outcome_of(tmp_path, ALL_TOOL_IDS_HELD)
    assert all(ended == "TimeoutError" for ended, _ in seen["runs"]), seen
    if seen["stable ABI"]:
        assert seen["held"] == list(range(6)), seen
        assert not all(kept for _, kept in seen["runs"]), seen
    else:
        # The version-specific build holds it until the function has returned.
        assert seen["landed inside"] == 0 and all(kept for _, kept in seen["runs"]), seen
