import gc
import logging
import threading
import time

import pytest

import qxprop
from qxprop import ErrorCode, QxPropError


def test_change_callback_gets_the_changed_component(cam):
    seen = []
    cb = cam.Gain.on_change(lambda c: seen.append((c.name, c.value)))
    cam.Gain.value = 2.0
    cam.Gain.value = 2.0               # no change, no call
    cam.Width.value = 1
    assert seen == [("Gain", 2.0)]
    cb.close()
    cam.Gain.value = 3.0
    assert seen == [("Gain", 2.0)]


def test_callback_stays_alive_while_attached(cam):
    seen = []
    cam.Gain.on_change(lambda c: seen.append(1))   # no reference kept by the caller
    gc.collect()
    cam.Gain.value = 5.0
    assert seen == [1]


def test_write_callback_judges_new_values(cam, caplog):
    offered = []

    def judge(prop, values):
        offered.append(values)
        if values[0] > 100:
            return False
        if values[0] < 0:
            raise RuntimeError("negative width")

    cam.Width.on_write(judge)
    cam.Width.value = 50
    assert cam.Width.value == 50 and offered == [[50]]
    with pytest.raises(QxPropError) as e:
        cam.Width.value = 200
    assert e.value.code == ErrorCode.PROP_VALIDATION_FAILED
    with caplog.at_level(logging.ERROR, logger="qxprop"):
        with pytest.raises(QxPropError) as e:
            cam.Width.value = -1
    assert e.value.code == ErrorCode.PROP_VALIDATION_FAILED
    assert isinstance(e.value.__cause__, RuntimeError) and "negative width" in caplog.text
    assert cam.Width.value == 50
    assert not cam.Width.validate(200) and cam.Width.validate(10)


def test_read_callback_may_supply_the_value(cam):
    counter = iter(range(100, 200))
    cam.Width.on_read(lambda p: p.write(next(counter)))
    assert [cam.Width.value, cam.Width.value] == [100, 101]


def test_exception_in_a_change_callback_is_logged_and_the_write_stands(cam, caplog):
    def broken(c):
        raise KeyError("oops")

    cam.Gain.on_change(broken)
    with caplog.at_level(logging.ERROR, logger="qxprop"):
        cam.Gain.value = 9.0
    assert cam.Gain.value == 9.0 and "oops" in caplog.text


def test_callbacks_from_other_threads(cam, caplog):
    calls = []
    lock = threading.Lock()

    def record(c):
        with lock:
            calls.append((threading.current_thread().name, c.name, c.value))
        if c.value == 13:
            raise RuntimeError("unlucky")

    cam.Width.on_change(record)
    props = [cam.add_property(f"P{i}", int) for i in range(4)]
    for p in props:
        p.on_change(record)
    errors = []

    def work(p, n):
        try:
            for v in range(1, n + 1):
                p.value = v
                cam.Width.value = v + 1000 * props.index(p)
        except Exception as exc:       # reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(p, 50), name=f"writer of {p.name}")
               for p in props]
    with caplog.at_level(logging.ERROR, logger="qxprop"):
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert not errors
    # Each thread's own property: every change heard, on the thread that made it. (The shared
    # Width misses changes that other threads make while its callback runs: its slot is empty
    # for the length of the call.)
    for p in props:
        own = [(thread, v) for thread, name, v in calls if name == p.name]
        assert [v for _, v in own] == list(range(1, 51))
        assert {thread for thread, _ in own} == {f"writer of {p.name}"}
    assert any(name == "Width" for _, name, _ in calls)
    assert caplog.text.count("RuntimeError: unlucky") >= 4


def test_locked_keeps_other_threads_out(cam):
    done = threading.Event()

    def writer():
        cam.Width.value = 1
        done.set()

    with qxprop.locked():
        t = threading.Thread(target=writer)
        t.start()
        time.sleep(0.2)
        assert not done.is_set()
        cam.Width.value = 2            # the holder itself goes on
    t.join()
    assert done.is_set() and cam.Width.value == 1


def test_callbacks_of_a_deleted_list_end():
    lst = qxprop.List("Short")
    p = lst.add_property("P", int)
    cb = p.on_change(lambda c: None)
    assert cb.active
    lst.delete()
    assert not cb.active


def test_a_callback_must_be_callable(cam):
    with pytest.raises(TypeError):
        cam.Gain.on_change(42)



def test_read_callbacks_attach_to_properties_only(cam):
    seen = []
    with qxprop.Callback(1, lambda p: seen.append(p.name)) as cb:
        with pytest.raises(QxPropError) as e:
            cb.attach(cam)
        assert e.value.code == ErrorCode.NOT_A_PROPERTY
        cb.attach(cam.Width)
        cam.Width.value
    assert seen == ["Width"] and not cb.active
