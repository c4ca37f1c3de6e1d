import os
import subprocess
import sys

import pytest

import qxprop
from qxprop import ErrorCode, QxPropError


def test_error_carries_code_and_library_name():
    e = QxPropError(-2020, "deleting")
    assert (e.code, e.name) == (-2020, "PROPHANDLING_LIST_ID_INVALID")
    assert str(e) == "deleting: PROPHANDLING_LIST_ID_INVALID (-2020)"
    assert qxprop.error_name(0) == "PROPHANDLING_NO_ERROR"
    assert qxprop.error_name(12345) == "UNKNOWN ERROR CODE"
    assert all(qxprop.error_name(c) == f"PROPHANDLING_{c.name}" for c in ErrorCode)


def _run(code, **env):
    full = dict(os.environ)
    full.pop("QXPROP_LIBRARY", None)
    full.update(env)
    return subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True,
                          timeout=60)


def test_named_library_that_cannot_be_loaded_is_a_clear_error(tmp_path):
    missing = str(tmp_path / "libnothing.so")
    r = _run("import qxprop; qxprop.List('x')", QXPROP_LIBRARY=missing)
    assert r.returncode != 0
    assert "LibraryNotFoundError" in r.stderr and missing in r.stderr
    r = subprocess.run([sys.executable, "-m", "qxprop"], capture_output=True, text=True,
                       env=dict(os.environ, QXPROP_LIBRARY=missing), timeout=60)
    assert r.returncode == 1 and missing in r.stderr


def test_library_found_from_the_install_prefix():
    prefix = os.environ.get("QXPROP_TEST_PREFIX")
    if not prefix:
        pytest.skip("QXPROP_TEST_PREFIX (an installed tree) not given")
    r = _run("import qxprop; print(qxprop.library_path())", QXPROP_PREFIX=prefix,
             LD_LIBRARY_PATH="")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().startswith(os.path.realpath(prefix))


def test_texts_with_a_zero_character_are_refused(cam):
    with pytest.raises(ValueError):
        cam.add_property("a\0b", int)


@pytest.mark.parametrize("call, error", [
    (lambda c: qxprop.List.from_handle(2**33), QxPropError),
    (lambda c: qxprop.List.from_handle(0x7777FFFF), QxPropError),
    (lambda c: c.Width.resize(-1), QxPropError),
    (lambda c: c.Width.read(0, -1), QxPropError),
    (lambda c: c.Width.write(1, index=2**40), QxPropError),
    (lambda c: c.add_property("P", int, position=0x10000), QxPropError),
    (lambda c: c.find("Gain", depth=-1), QxPropError),
    (lambda c: qxprop.List(None), TypeError),
    (lambda c: c.add_property("P", int, count="3"), TypeError),
    (lambda c: c.Label.add_translation("a", "b"), QxPropError),
])
def test_bad_arguments_give_clear_errors(cam, call, error):
    with pytest.raises(error):
        call(cam)
    assert cam.keys() == ["Gain", "Width", "Label"]


def test_global_lock():
    with qxprop.global_lock(5000) as clean:
        assert clean
