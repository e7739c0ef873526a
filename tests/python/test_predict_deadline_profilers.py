"""The program's profiler or tracer around the first local run of a process
sees the program's code and the callables korvex calls, none of korvex's own
set-up code (named "<korvex>"), and is still the one installed after the run.
Each case runs in a fresh Python process against a CartPole served by another
process on a Unix socket."""

import pytest
import textwrap

from test_predict_deadline_whose_exception import outcome_of

# argv: the server's address, the hook ("cProfile", "settrace",
# "setprofile"). The run is the process's first.
FIRST_RUN = textwrap.dedent(
    """
    import cProfile, json, pstats, sys
    from korvex._korvex import PyModel

    address, hook = sys.argv[1:3]
    files = set()
    functions = set()


    def seen(frame, event, arg):
        if event == "call":
            files.add(frame.f_code.co_filename)
            functions.add(frame.f_code.co_name)
        return seen if hook == "settrace" else None


    def policy(obs, context):
        return 0


    model = PyModel(policy)
    profiler = cProfile.Profile()
    if hook == "cProfile":
        profiler.enable()
    else:
        (sys.settrace if hook == "settrace" else sys.setprofile)(seen)
    model.run_local_for_episodes(address, 1, max_episode_steps=1)
    if hook == "cProfile" and sys.version_info >= (3, 12):
        # From 3.12 on cProfile profiles through sys.monitoring, not setprofile.
        kept = sys.monitoring.get_tool(sys.monitoring.PROFILER_ID) is not None
    else:
        kept = (sys.gettrace() is seen if hook == "settrace" else
                sys.getprofile() is (profiler if hook == "cProfile" else seen))
    if hook == "cProfile":
        profiler.disable()
        for filename, _, name in pstats.Stats(profiler).stats:
            files.add(filename)
            functions.add(name)
    else:
        (sys.settrace if hook == "settrace" else sys.setprofile)(None)
    print(json.dumps({"korvex's own": sorted(name for name in files if "korvex>" in name),
                      "the policy seen": "policy" in functions, "kept": kept}), flush=True)
    """
)


@pytest.mark.parametrize("hook", ["cProfile", "settrace", "setprofile"])
def test_the_programs_profiler_and_tracer_see_none_of_korvexs_own_code_in_the_first_run(tmp_path, hook):
    seen = outcome_of(tmp_path, FIRST_RUN, hook)
    assert seen == {"korvex's own": [], "the policy seen": True, "kept": True}, seen
