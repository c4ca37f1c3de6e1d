import pytest

import qxprop
from qxprop import ErrorCode, QxPropError, Storage


@pytest.fixture
def rich(cam):
    cam.Gain.min, cam.Gain.max = 0.0, 8.0
    cam.Gain.value = 2.5
    mode = cam.add_property("Mode", int)
    mode.translations = {"Off": 0, "On": 1}
    mode.value = "On"
    cam.add_list("Channel").add_property("Offset", int, 3).values = [1, 2, 3]
    return cam


def _check_copy(copy):
    assert copy.name == "Camera"
    assert copy.Gain.value == 2.5 and copy.Gain.max == 8.0
    assert copy.Mode.text() == "On" and copy.Mode.translations == {"Off": 0, "On": 1}
    assert copy.find_list("Channel").Offset.values == [1, 2, 3]


FLAGS = Storage.TRANSLATION_DICTS | Storage.CONSTANTS_DICTS


def test_file_round_trip(rich, tmp_path):
    path = tmp_path / "camera.xml"
    rich.export(path, FLAGS)
    assert qxprop.setting_exists(path)
    copy = qxprop.List.load(path, FLAGS)
    _check_copy(copy)
    rich.Gain.value = 1.0
    rich.update(path)
    assert rich.Gain.value == 2.5
    copy.delete()


def test_registry_round_trip(rich):
    rich.export("PyCamera", FLAGS, registry=True)
    assert qxprop.setting_exists("PyCamera", registry=True)
    copy = qxprop.List.load("PyCamera", FLAGS, registry=True)
    _check_copy(copy)
    copy.delete()
    qxprop.delete_setting("PyCamera")
    assert not qxprop.setting_exists("PyCamera", registry=True)
    qxprop.delete_setting("PyCamera")          # nothing there: still fine


def test_registry_update_needs_the_same_content_descriptor(rich):
    rich.export("PyCamera", FLAGS, registry=True)
    with pytest.raises(QxPropError) as e:       # stored without a descriptor
        rich.update("PyCamera", registry=True)
    assert e.value.code == ErrorCode.INCOMPATIBLE_COMPONENTS
    rich.content_descriptor = "camera/v1"
    rich.export("PyCamera", FLAGS, registry=True)
    rich.Gain.value = 1.0
    rich.update("PyCamera", registry=True)
    assert rich.Gain.value == 2.5
    rich.content_descriptor = "camera/v2"
    with pytest.raises(QxPropError) as e:
        rich.update("PyCamera", registry=True)
    assert e.value.code == ErrorCode.INCOMPATIBLE_COMPONENTS
    assert qxprop.List.load("PyCamera", registry=True).content_descriptor == ""
    qxprop.delete_setting("PyCamera")


@pytest.mark.parametrize("content", [None, "", "<PropList name=\"Cut", "not xml at all"])
def test_missing_or_broken_files_give_an_error(tmp_path, content):
    path = tmp_path / "broken.xml"
    if content is not None:
        path.write_text(content)
    with pytest.raises(QxPropError) as e:
        qxprop.List.load(path)
    assert e.value.code in (ErrorCode.LIST_CANT_ACCESS_DATA, ErrorCode.INVALID_FILE_CONTENT)


def test_a_list_that_may_not_be_stored(cam, tmp_path):
    cam.set_flag(qxprop.Flag.DISALLOW_SERIALIZE)
    with pytest.raises(QxPropError) as e:
        cam.export(tmp_path / "no.xml")
    assert e.value.code == ErrorCode.CANT_SERIALIZE_DATA
