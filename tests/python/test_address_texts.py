"""What the error and log texts show of an address the caller gave: as
written where every character shows as itself, otherwise in double quotes
with the characters that would not (controls, terminal escape sequences,
line separators, invisible and direction-changing characters) escaped, so
that nothing of the caller's reaches a terminal raw."""

import gymnasium as gym
import pytest

from korvex._korvex import PyEnvClient, PyEnvServer

# (what, the character(s) as given, as they are shown)
HIDDEN = [
    ("an escape sequence", "\x1b[31m", "\\u{1b}[31m"),
    ("a window-title sequence", "\x1b]0;title\x07", "\\u{1b}]0;title\\u{7}"),
    ("a line separator", "\u2028", "\\u{2028}"),
    ("a C1 control", "\u0085", "\\u{85}"),
    ("a zero width space", "\u200b", "\\u{200b}"),
    ("a right-to-left override", "\u202e", "\\u{202e}"),
]
IDS = [what for what, _, _ in HIDDEN]


@pytest.mark.parametrize("make", [PyEnvServer, PyEnvClient], ids=["server", "client"])
@pytest.mark.parametrize("what, raw, shown", HIDDEN, ids=IDS)
def test_an_address_refused_by_its_grammar_names_its_part_escaped(make, what, raw, shown):
    cases = [
        # In the middle: white space at either end is trimmed away.
        (f"tcp://127.0.0.1:5{raw}0", f'invalid address: invalid tcp port "5{shown}0": invalid digit found in string'),
        (f"t{raw}cp://127.0.0.1:5", f'invalid address: unsupported address scheme "t{shown}cp"'),
    ]
    for address, message in cases:
        with pytest.raises(ValueError) as raised:
            if make is PyEnvServer:
                PyEnvServer([gym.make("CartPole-v1")], address=address)
            else:
                PyEnvClient(address)
        assert str(raised.value) == message
    # Texts that hold nothing hidden keep their plain single quotes.
    with pytest.raises(ValueError) as raised:
        PyEnvClient("tcp://127.0.0.1:5x")
    assert str(raised.value) == "invalid address: invalid tcp port '5x': invalid digit found in string"


@pytest.mark.parametrize("what, raw, shown", HIDDEN, ids=IDS)
def test_a_connection_error_names_the_address_escaped(tmp_path, what, raw, shown):
    path = f"{tmp_path}/a{raw}b.sock"  # no server there
    with pytest.raises(ConnectionError) as raised:
        PyEnvClient(f"unix://{path}")
    text = str(raised.value)
    assert text.startswith(f'failed to connect to "unix://{tmp_path}/a{shown}b.sock" ('), text
    assert raw not in text


@pytest.mark.parametrize("what, raw, shown", HIDDEN, ids=IDS)
def test_the_serving_on_line_names_the_address_escaped(started_servers, tmp_path, capfd, what, raw, shown):
    path = f"{tmp_path}/a{raw}b.sock"
    server = started_servers(PyEnvServer([gym.make("CartPole-v1")], address=f"unix://{path}"))
    assert server.address() == f"unix://{path}"
    err = capfd.readouterr().err
    lines = [line for line in err.splitlines() if "EnvService serving on" in line]
    assert len(lines) == 1, err
    assert lines[0].endswith(f'EnvService serving on "unix://{tmp_path}/a{shown}b.sock"'), lines[0]
    assert raw not in err


def test_an_ordinary_address_is_shown_as_written(started_servers, tmp_path, capfd):
    started_servers(PyEnvServer([gym.make("CartPole-v1")], address=f"unix://{tmp_path}/env.sock"))
    err = capfd.readouterr().err
    assert f"EnvService serving on unix://{tmp_path}/env.sock\n" in err, err
    with pytest.raises(ConnectionError) as raised:
        PyEnvClient(f"unix://{tmp_path}/none.sock")
    assert str(raised.value).startswith(f"failed to connect to unix://{tmp_path}/none.sock ("), str(raised.value)


# A refused part keeps its single quotes where every character of it shows
# as itself, white space and '=' included; only a character that needs an
# escape turns it to the double-quoted form.
QUOTED_PARTS = [
    ("79 99", "'79 99'"),
    ("79=99", "'79=99'"),
    ("79\"99", '"79\\"99"'),
    ("5\x1b[31m", '"5\\u{1b}[31m"'),
]


@pytest.mark.parametrize("make", [PyEnvServer, PyEnvClient], ids=["server", "client"])
@pytest.mark.parametrize("part, shown", QUOTED_PARTS)
def test_a_refused_part_turns_to_double_quotes_only_for_a_character_that_needs_an_escape(make, part, shown):
    with pytest.raises(ValueError) as raised:
        if make is PyEnvServer:
            PyEnvServer([gym.make("CartPole-v1")], address=f"tcp://127.0.0.1:{part}")
        else:
            PyEnvClient(f"tcp://127.0.0.1:{part}")
    assert str(raised.value) == f"invalid address: invalid tcp port {shown}: invalid digit found in string"
