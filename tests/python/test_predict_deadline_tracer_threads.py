"""The predict deadline and the program's trace and profile functions on a
thread other than the main one, over many runs: the deadline never takes such
a function away (on the stable-ABI build it cannot see whether the thread is
about to enter one, and raises where none runs), and a sys.monitoring tool id
korvex held that the program took over stays the program's after the run.
Each case runs in a Python process of its own against a CartPole served by
another process on a Unix socket, with a 0.05 s limit."""

import sys
import textwrap

import pytest
from test_predict_deadline_whose_exception import outcome_of

# argv: the server's address, the hook ("setprofile", "settrace" or
# "threading.settrace", the last with sys.settrace too) and the number of
# runs. A thread of the program sets the hook and runs them one after
# another; the policy spins three calls deep, calling a C function, until
# the TimeoutError, catches it and returns.
KEPT = textwrap.dedent(
    """
    import json, sys, threading, time
    import _korvex_testing as T
    from korvex._korvex import PyModel

    address, how, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    profiling = how == "setprofile"
    outcome = {"lost": 0, "caught": 0, "ends": {}}


    def hook(frame, event, arg):
        return None if profiling else hook


    def innermost():
        end = time.monotonic() + 10
        while time.monotonic() < end:
            pass


    def middle():
        innermost()


    def outer():
        middle()


    def policy(obs, context):
        try:
            outer()
        except TimeoutError:
            outcome["caught"] += 1
        return 0


    def install():
        (sys.setprofile if profiling else sys.settrace)(hook)


    def installed():
        return (sys.getprofile() if profiling else sys.gettrace()) is hook


    def body():
        install()
        for _ in range(runs):
            model = PyModel(policy)
            T.set_local_predict_timeout(model, 0.05)
            try:
                model.run_local_for_episodes(address, 1, max_episode_steps=1)
                end = "report"
            except BaseException as e:
                end = type(e).__name__
            outcome["ends"][end] = outcome["ends"].get(end, 0) + 1
            if not installed():
                outcome["lost"] += 1
                install()
        sys.settrace(None)
        sys.setprofile(None)


    if how == "threading.settrace":
        threading.settrace(hook)
    runner = threading.Thread(target=body)
    runner.start()
    runner.join()
    threading.settrace(None)
    print(json.dumps(outcome), flush=True)
    """
)


@pytest.mark.parametrize("how", ["setprofile", "settrace", "threading.settrace"])
def test_a_thread_keeps_its_trace_or_profile_function_across_many_timed_out_runs(tmp_path, how):
    runs = 60
    seen = outcome_of(tmp_path, KEPT, how, str(runs))
    assert seen == {"lost": 0, "caught": runs, "ends": {"TimeoutError": runs}}, seen


# argv: the server's address, the number of runs. The profile function of a
# thread of the program takes over whatever sys.monitoring tool id korvex
# holds (freeing it and using it as its own), and spends a little while in
# each call, so that the deadline finds the thread inside it too.
TAKEN = textwrap.dedent(
    """
    import json, sys, threading, time
    import _korvex_testing as T
    from korvex._korvex import PyModel

    address, runs = sys.argv[1], int(sys.argv[2])
    monitoring = sys.monitoring
    taken = []
    outcome = {"runs with one taken": 0, "still the program's after": 0, "caught": 0}


    def profile(frame, event, arg):
        for tool in range(6):
            name = monitoring.get_tool(tool)
            if name is not None and name != "mine" and "korvex" in name:
                monitoring.free_tool_id(tool)
                monitoring.use_tool_id(tool, "mine")
                taken.append(tool)
        end = time.monotonic() + 0.002
        while time.monotonic() < end:
            pass


    def spin():
        end = time.monotonic() + 10
        while time.monotonic() < end:
            pass


    def policy(obs, context):
        try:
            spin()
        except TimeoutError:
            outcome["caught"] += 1
        return 0


    def body():
        for _ in range(runs):
            taken.clear()
            model = PyModel(policy)
            T.set_local_predict_timeout(model, 0.05)
            sys.setprofile(profile)
            try:
                model.run_local_for_episodes(address, 1, max_episode_steps=1)
            except TimeoutError:
                pass
            sys.setprofile(None)
            if taken:
                outcome["runs with one taken"] += 1
                if all(monitoring.get_tool(tool) == "mine" for tool in taken):
                    outcome["still the program's after"] += 1
            for tool in taken:
                if monitoring.get_tool(tool) == "mine":
                    monitoring.free_tool_id(tool)


    runner = threading.Thread(target=body)
    runner.start()
    runner.join()
    print(json.dumps(outcome), flush=True)
    """
)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring came with Python 3.12")
def test_a_monitoring_tool_id_the_program_took_over_stays_its_own_after_the_run(tmp_path):
    runs = 10
    seen = outcome_of(tmp_path, TAKEN, str(runs))
    # korvex held a tool id in some runs at least, and each one the program
    # took is the program's still.
    assert seen["runs with one taken"] > 0, seen
    assert seen["still the program's after"] == seen["runs with one taken"], seen
    assert seen["caught"] == runs, seen
