"""Every TimeoutError the predict deadline raised in a run counts as the
deadline's, however many the policy swallowed: the first of 18, raised again
over a KeyboardInterrupt, lets the interrupt end the run as the last does. Each
case runs in a Python process of its own against a CartPole served by
another process on a Unix socket, with a 0.1 s limit (the deadline raises
again every second while the policy goes on)."""

import json
import os
import subprocess
import sys
import textwrap

from test_predict_deadline_whose_exception import served

# argv: the server's address, which TimeoutError is raised again while the
# policy handles a KeyboardInterrupt ("first" or "last").
SWALLOWS = textwrap.dedent(
    """
    import json, sys
    import _korvex_testing as T
    from korvex._korvex import PyModel

    address, which = sys.argv[1:3]
    caught = []


    def policy(obs, context):
        while len(caught) < 18:
            try:
                while True:
                    pass
            except TimeoutError as e:
                caught.append(e)
        try:
            raise KeyboardInterrupt("behind the deadline")
        except KeyboardInterrupt:
            raise caught[0 if which == "first" else -1]


    model = PyModel(policy)
    T.set_local_predict_timeout(model, 0.1)
    try:
        model.run_local_for_episodes(address, 1, max_episode_steps=1)
        ended = "report"
    except BaseException as e:
        ended = f"{type(e).__name__}: {e}"
    print(json.dumps({"caught": len(caught), "ended": ended}), flush=True)
    """
)


def test_a_keyboard_interrupt_behind_any_of_the_runs_deadline_timeouts_ends_the_run(tmp_path):
    servers = {}
    runs = {}
    try:
        for which in ("first", "last"):
            (tmp_path / which).mkdir()
            servers[which] = served(tmp_path / which)
        # Side by side, a server each: each takes 18 s of the deadline's
        # seconds.
        runs = {which: subprocess.Popen([sys.executable, "-c", SWALLOWS, address, which], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=dict(os.environ, NO_COLOR="1"))
                for which, (_, address) in servers.items()}
        seen = {}
        for which, proc in runs.items():
            out, err = proc.communicate(timeout=240)
            assert proc.returncode == 0, (out[-2000:], err[-4000:])
            seen[which] = json.loads(out.splitlines()[-1])
    finally:
        for proc in [*runs.values(), *(server for server, _ in servers.values())]:
            proc.kill()
            proc.wait()
    ended = {"caught": 18, "ended": "KeyboardInterrupt: behind the deadline"}
    assert seen == {"first": ended, "last": ended}, seen
