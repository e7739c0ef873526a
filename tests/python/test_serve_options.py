"""ServeOptions: keyword-only serving limits with positive, finite timeouts."""

import math

import pytest

from korvex._korvex import ServeOptions


def test_defaults_leave_every_limit_unset():
    options = ServeOptions()
    assert options.allow_remote_shutdown is False
    assert options.idle_timeout_seconds is None
    assert options.drain_timeout_seconds is None
    assert options.close_timeout_seconds is None


@pytest.mark.parametrize(
    "name, seconds, expected",
    [
        ("close_timeout_seconds", 2.5, 2.5),
        ("idle_timeout_seconds", 3, 3.0),  # an int is accepted for a float
        ("drain_timeout_seconds", 0.0015, 0.0015),
        ("close_timeout_seconds", 1e-10, 0.0),  # below half a nanosecond rounds to zero
        ("idle_timeout_seconds", 1.0000000004, 1.0),  # nearest nanosecond
    ],
)
def test_timeouts_read_back_as_seconds_at_nanosecond_resolution(name, seconds, expected):
    options = ServeOptions(**{name: seconds})
    assert getattr(options, name) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"idle_timeout_seconds": 0}, "idle_timeout_seconds must be positive"),
        ({"drain_timeout_seconds": -1.0}, "drain_timeout_seconds must be positive"),
        ({"close_timeout_seconds": -0.0}, "close_timeout_seconds must be positive"),
        # Only the first bad timeout, in the order idle, drain, close, is reported.
        ({"close_timeout_seconds": 0, "drain_timeout_seconds": -2}, "drain_timeout_seconds must be positive"),
    ],
)
def test_non_positive_timeouts_are_refused(kwargs, message):
    with pytest.raises(ValueError) as e:
        ServeOptions(**kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("seconds", [math.nan, math.inf, 2.0**64, 1e300])
def test_timeouts_a_duration_cannot_hold_are_refused(seconds):
    with pytest.raises(ValueError, match="idle_timeout_seconds"):
        ServeOptions(idle_timeout_seconds=seconds)


def test_arguments_are_keyword_only_and_typed():
    with pytest.raises(TypeError):
        ServeOptions(True)
    with pytest.raises(TypeError):
        ServeOptions(idle_timeout_seconds="5")
    with pytest.raises(TypeError):
        ServeOptions(allow_remote_shutdown="yes")


def test_options_are_read_only():
    options = ServeOptions(allow_remote_shutdown=True, close_timeout_seconds=1.0)
    assert options.allow_remote_shutdown is True
    with pytest.raises(AttributeError):
        options.close_timeout_seconds = 2.0
    assert options.close_timeout_seconds == 1.0
