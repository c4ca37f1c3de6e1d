import logging

import pytest

from qxprop import ErrorCode, QxPropError


def test_method_gets_arguments_by_signature_and_returns_its_result(cam):
    calls = []

    def set_gain(a, b, x, s):
        calls.append((a, b, x, s))
        return a + b

    m = cam.add_method("SetGain@iiIfs", set_gain)
    assert m.signature == "iiIfs" and m.name == "SetGain@iiIfs"
    assert m(2, 2**40, 1.5, "héllo") == 2 + 2**40
    assert m.call_text("3;16;2,5;_", ";") == 19
    assert calls == [(2, 2**40, 1.5, "héllo"), (3, 16, 2.5, "")]
    assert cam["SetGain@iiIfs"] == m


@pytest.mark.parametrize("args, code", [
    ((1,), ErrorCode.WRONG_PARAM_COUNT),
    ((1, 2, 3), ErrorCode.WRONG_PARAM_COUNT),
    ((2**31, 1), ErrorCode.INVALID_INPUT_PARAMETER),
])
def test_wrong_arguments_are_refused_before_the_call(cam, args, code):
    called = []
    m = cam.add_method("Add@iii", lambda a, b: called.append(1))
    with pytest.raises(QxPropError) as e:
        m(*args)
    assert e.value.code == code and not called


@pytest.mark.parametrize("name", ["Calc", "Calc@", "Calc@iq", "Log@vv"])
def test_bad_signatures(cam, name):
    with pytest.raises(QxPropError) as e:
        cam.add_method(name, lambda: 0)
    assert e.value.code == ErrorCode.METHOD_INVALID_PARAM_LIST
    assert name not in cam


def test_exception_in_a_method_is_logged_and_reaches_the_python_caller(cam, caplog):
    def broken():
        raise ValueError("no device")

    m = cam.add_method("Reset@v", broken)
    with caplog.at_level(logging.ERROR, logger="qxprop"):
        with pytest.raises(ValueError, match="no device"):
            m()
    assert "no device" in caplog.text
    # The next call starts clean.
    cam.add_method("Ok@i", lambda: 7)
    assert cam["Ok@i"]() == 7


@pytest.mark.parametrize("result", [2**63, "seven"])
def test_a_result_that_is_no_64_bit_number_is_the_methods_failure(cam, result):
    m = cam.add_method("Bad@I", lambda: result)
    with pytest.raises((OverflowError, ValueError)):
        m()


def test_a_clone_calls_the_same_python_function(cam):
    cam.add_method("Twice@ii", lambda x: 2 * x)
    copy = cam.clone()
    assert copy["Twice@ii"](21) == 42
    copy.delete()

