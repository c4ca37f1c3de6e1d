import pytest

import qxprop
from qxprop import ErrorCode, QxPropError


@pytest.mark.parametrize("kind, values", [
    (int, [5, -7, 2**31 - 1, -2**31]),
    ("int64", [2**40, -2**63]),
    (float, [2.5, -1e-300]),
    (str, ["héllo", "", "a b"]),
    (bytes, [b"\x00\xff\x00", b"xyz"]),
])
def test_values_round_trip_as_python_types(cam, kind, values):
    p = cam.add_property("P", kind, len(values))
    p.values = values
    assert p.values == values
    assert [type(v) for v in p.values] == [type(v) for v in values]
    assert p.value == values[0] and p[-1] == values[-1] and len(p) == len(values)


def test_writing_past_the_end_grows_an_array(cam):
    p = cam.add_property("Arr", int, 2)
    p.write([7, 8], index=3)
    assert p.values == [0, 0, 0, 7, 8]
    p.values = [1]
    assert p.values == [1]
    with pytest.raises(IndexError):
        p[1]


@pytest.mark.parametrize("kind, bad, code", [
    (int, 2**31, ErrorCode.PROP_VAL_TOO_LARGE),
    (int, -2**31 - 1, ErrorCode.PROP_VAL_TOO_SMALL),
    (int, 1.5, ErrorCode.INVALID_PROP_VALUE_TYPE),
    ("int64", 2**63, ErrorCode.PROP_VAL_TOO_LARGE),
])
def test_bad_values_are_refused_and_nothing_is_stored(cam, kind, bad, code):
    p = cam.add_property("P", kind, value=3)
    with pytest.raises(QxPropError) as e:
        p.value = bad
    assert e.value.code == code
    assert p.value == 3


def test_values_of_no_value_type_are_a_type_error(cam):
    with pytest.raises(TypeError):
        cam.Width.value = {"a": 1}
    with pytest.raises(TypeError):
        cam.add_property("X", dict)


def test_numbers_into_a_text_property_and_texts_into_numbers(cam):
    cam.Label.value = 5
    assert cam.Label.value == "5"
    cam.Width.value = "0x20"
    assert cam.Width.value == 32
    cam.Gain.value = "2.5"
    assert cam.Gain.value == 2.5


def test_limits_and_step(cam):
    g = cam.Gain
    assert (g.min, g.max, g.step, g.default) == (None, None, None, None)
    g.min, g.max, g.step = 0.0, 16.0, 0.5
    g.value = 3.3
    assert g.value == 3.5                       # rounded to the step width
    for bad, code in ((16.5, ErrorCode.PROP_VAL_TOO_LARGE), (-1.0, ErrorCode.PROP_VAL_TOO_SMALL)):
        with pytest.raises(QxPropError) as e:
            g.value = bad
        assert e.value.code == code and e.value.name == f"PROPHANDLING_{code.name}"
    assert g.validate(8.0) and not g.validate(20.0)
    g.max = None
    assert g.max is None
    g.value = 100.0
    assert g.value == 100.0


def test_enumeration_names_both_ways(cam):
    mode = cam.add_property("Mode", int)
    mode.translations = {"Off": 0, "Auto": 1, "Manual": 2}
    assert mode.translations == {"Off": 0, "Auto": 1, "Manual": 2}
    mode.value = "Auto"
    assert mode.value == 1 and mode.text() == "Auto"
    mode.value = 2
    assert mode.text() == "Manual" and mode.name_of(2) == "Manual" and mode.value_of("Off") == 0
    for bad in ("Sport", 7):
        with pytest.raises(QxPropError) as e:
            mode.value = bad
        assert e.value.code == ErrorCode.INVALID_PROP_VALUE
    assert mode.value == 2
    mode.remove_translation("Manual")
    assert list(mode.translations) == ["Off", "Auto"]
    mode.clear_translations()
    assert mode.translations == {}
    mode.value = 7


def test_float_enumeration(cam):
    cam.Gain.translations = {"Low": 0.5, "High": 4.0}
    cam.Gain.value = "High"
    assert cam.Gain.value == 4.0 and cam.Gain.translations == {"Low": 0.5, "High": 4.0}


def test_binary_data_is_stored_as_base64_text(cam):
    blob = cam.add_property("Blob", bytes)
    blob.value = b"abc"
    assert blob.text() == "YWJj" and blob.value == b"abc"
    assert blob.is_binary and blob.value_type == qxprop.ValueType.STRING


def test_read_only_property_needs_force(cam):
    p = cam.add_property("Serial", int, flags=qxprop.Flag.READ_ACCESS, value=42)
    with pytest.raises(QxPropError) as e:
        p.value = 1
    assert e.value.code == ErrorCode.NO_WRITE_RIGHTS
    p.write(1, force=True)
    assert p.value == 1


def test_text_forms(cam):
    p = cam.add_property("Arr", int, 3, format="%d")
    p.values = [1, 20, 300]
    assert p.texts(", ") == "1, 20, 300"
    assert p.text(1, format="%04d") == "0020"
    assert p.format == "%d"
    cam.Label.value = "x" * 5000               # longer than any first guess of a buffer
    assert cam.Label.text() == "x" * 5000
