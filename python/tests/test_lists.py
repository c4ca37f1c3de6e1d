import pytest

import qxprop
from qxprop import ErrorCode, QxPropError
from qxprop import _native


def test_list_is_a_python_container(cam):
    assert [c.name for c in cam] == ["Gain", "Width", "Label"] == cam.keys()
    assert len(cam) == 3
    assert "Gain" in cam and "Nope" not in cam and cam.Gain in cam
    assert cam["Width"].value == 640 and cam.Width == cam["Width"]
    assert {"Gain", "Width", "Label", "add_property"} <= set(dir(cam))
    with pytest.raises(KeyError):
        cam["Nope"]
    with pytest.raises(AttributeError):
        cam.Nope
    del cam["Width"]
    assert cam.keys() == ["Gain", "Label"]
    assert cam.get("Width") is None


@pytest.fixture(params=["top-level", "sub-list"])
def some_list(request, cam):
    """The same operations must work on a top-level list and on a list inside another one."""
    if request.param == "top-level":
        return cam
    return cam.add_list("Channel")


def test_top_level_and_sub_lists_alike(some_list):
    lst = some_list
    inner = lst.add_list("Inner")
    inner.add_property("Deep", int, value=3)
    assert lst.find("Deep").value == 3 and lst.find("Deep", depth=0) is None
    assert lst.find_list("Inner") == inner and lst.find_list("/Inner/") == inner
    assert lst.find("Inner", lists=False) is None
    assert not lst.is_derived and lst.base is None
    assert qxprop.Flag.WRITE_ACCESS in lst.flags
    lst.doc = "what it is"
    assert lst.doc == "what it is"
    seen = []
    with lst.on_change(lambda c: seen.append(c.name)):
        lst.add_property("New", int)
    assert seen and set(seen) <= {lst.name}
    d = lst.derive()
    assert d.name == lst.name and d.base == lst and lst.derived == [d] and d.is_derived
    d.delete()


@pytest.mark.parametrize("make", [
    lambda c: c.Gain,
    lambda c: c.add_method("Run@v", lambda: None),
    lambda c: c.add_list("Sub"),
    lambda c: c,
])
def test_texts_and_visibility_of_every_kind_of_component(cam, make):
    comp = make(cam)
    comp.doc, comp.display_name = "what it does", "Nice name"
    comp.visibility = qxprop.Visibility.GURU
    assert (comp.doc, comp.display_name, comp.visibility) == (
        "what it does", "Nice name", qxprop.Visibility.GURU)
    comp.set_flag(qxprop.Flag.INVISIBLE)
    assert qxprop.Flag.INVISIBLE in comp.flags
    comp.set_flag(qxprop.Flag.INVISIBLE, False)
    assert qxprop.Flag.INVISIBLE not in comp.flags
    with pytest.raises(QxPropError) as e:
        comp.set_flag(qxprop.Flag.FIXED_SIZE)
    assert e.value.code == ErrorCode.NO_WRITE_RIGHTS


def test_derivation_links_of_lists_without_owners():
    base = qxprop.List("Base")
    kids = [base.derive(f"D{i}") for i in range(3)]
    kids[1].add_list("Sub")                      # no owner needed for that one
    assert [k.base for k in kids] == [base] * 3
    assert base.derived == kids[::-1] and not base.is_derived
    base.delete()
    assert not any(k.alive for k in kids)


def test_names_and_owners(cam):
    ch = cam.add_list("Channel")
    assert ch.name == "Channel" and ch.owner == cam and cam.owner is None
    assert cam.Gain.owner == cam and not ch.is_top_level and cam.is_top_level
    with pytest.raises(QxPropError) as e:
        cam.add_list("Channel")
    assert e.value.code == ErrorCode.COMPONENT_ALREADY_REGISTERED


def test_derived_lists_share_until_written_and_can_be_adopted(cam):
    left, right = cam.derive("Left"), cam.derive("Right")
    holder = qxprop.List("Device")
    for lst in (cam, left, right):
        holder.add_list(lst)
    assert holder.keys() == ["Camera", "Left", "Right"]
    assert left.owner == holder and left.base == cam
    assert left.Gain.is_default
    cam.Gain.value = 2.0
    assert left.Gain.value == 2.0                 # shared with the base
    left.Gain.value = 3.0
    assert (cam.Gain.value, left.Gain.value, right.Gain.value) == (2.0, 3.0, 2.0)
    assert not left.Gain.is_default
    left.Gain.restore_default()
    assert left.Gain.value == 2.0
    holder.delete()
    assert not any(lst.alive for lst in (cam, left, right))


def test_adopting_a_list_that_has_an_owner_fails(cam):
    ch = cam.add_list("Channel")
    other = qxprop.List("Other")
    with pytest.raises(QxPropError) as e:
        other.add_list(ch)
    assert e.value.code == ErrorCode.COMPONENT_HAS_OWNER_ALREADY
    other.delete()


def test_clone_is_independent_and_update_copies_values(cam):
    copy = cam.clone("Copy")
    assert copy.name == "Copy" and copy.keys() == cam.keys() and not copy.is_derived
    copy.Width.value = 1024
    assert cam.Width.value == 640
    cam.update_from(copy)
    assert cam.Width.value == 1024
    copy.delete()


def test_removed_sub_list_object_is_dead(cam):
    ch = cam.add_list("Channel")
    gain = ch.add_property("Gain", int)
    cam.remove("Channel")
    assert not ch.alive
    with pytest.raises(QxPropError) as e:
        gain.value = 1
    assert e.value.code == ErrorCode.LIST_ID_INVALID


def test_removed_component_object_never_reaches_the_next_one_in_its_entry(cam):
    gain = cam.Gain
    del cam["Gain"]
    other = cam.add_property("Other", int, value=5, position=0xFFFE)   # the first free entry
    assert other.handle == gain.handle
    with pytest.raises(QxPropError) as e:
        gain.value = 1.0
    assert e.value.code == ErrorCode.COMPONENT_ID_INVALID
    assert other.value == 5


def _new_list_with_handle(handle, made):
    for i in range(50):
        lst = qxprop.List(f"N{i}")
        made.append(lst)
        if lst.handle == handle:
            return lst
    raise AssertionError("the freed list ID was not reused")


def test_derived_list_deleted_with_its_base_never_touches_the_list_that_gets_its_id():
    base = qxprop.List("Base")
    base.add_property("Gain", int, value=1)
    derived = base.derive("Derived")
    gain = derived.Gain
    old = derived.handle
    base.delete()
    assert not derived.alive
    made = []
    newcomer = _new_list_with_handle(old, made)
    newcomer.add_property("Gain", int, value=99)
    for action in (derived.delete, lambda: setattr(gain, "value", 5), lambda: derived.name,
                   lambda: derived.add_property("X", int)):
        with pytest.raises(QxPropError) as e:
            action()
        assert e.value.code == ErrorCode.LIST_ID_INVALID
    assert newcomer.alive and newcomer.Gain.value == 99 and newcomer.keys() == ["Gain"]
    for lst in made:
        lst.delete()


def test_list_deleted_behind_the_package_is_not_confused_with_its_successor(cam):
    ch = cam.add_list("Channel")
    ch.add_property("Gain", int, value=1)
    # Deleted and rebuilt through the C functions alone: the IDs come back in the same places.
    L = _native.lib()
    assert L.qxPropListDelete(ch.handle) == 0
    h = _native.c_uint(0)
    assert L.qxPropListCreate(_native.ctypes.byref(h), b"Other", 0, 3) == 0
    pos = _native.c_uint(_native.POS_APPEND)
    assert L.qxPropListRegisterList(cam.handle, h.value, _native.ctypes.byref(pos)) == 0
    assert h.value == ch.handle
    assert not ch.alive
    with pytest.raises(QxPropError):
        ch.add_property("X", int)
    assert qxprop.List.from_handle(h.value).name == "Other"


def test_a_held_list_moves_only_into_a_list_outside_derivation(cam):
    d = cam.derive("D")
    loaded = cam.clone("Loaded")
    assert loaded.is_derived is False          # needs its entry: it is held from now on
    holder = qxprop.List("Plain")
    holder.add_list(loaded)
    assert loaded.owner == holder and loaded.Gain.value == 1.0
    late = cam.clone("Late")
    late.on_change(lambda c: None)
    with pytest.raises(QxPropError) as e:
        d.add_list(late)
    assert e.value.code == ErrorCode.UNSUPPORTED_OPERATION and "derivation" in str(e.value)
    for lst in (holder, late):
        lst.delete()
