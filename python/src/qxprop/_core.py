"""Python objects over the C functions: lists, properties, methods, callbacks and settings."""

import atexit
import contextlib
import ctypes
import enum
import itertools
import logging
import os
import struct
import threading
import weakref
from ctypes import byref, c_int64, c_size_t, c_uint, c_ulonglong
from typing import (Any, Callable, Dict, Iterator, List as PyList, Optional, Sequence, Tuple,
                    Union, TypeVar)

from . import _native
from ._native import INVALID_HANDLE, LIST_ITSELF, POS_APPEND, TypedValue, ValArray, lib

log = logging.getLogger("qxprop")

# ---- enumerations ----------------------------------------------------------------------------


class ErrorCode(enum.IntEnum):
    NO_ERROR = 0
    NOT_A_LIST = -2000
    NOT_A_PROPERTY = -2001
    NOT_A_METHOD = -2002
    NO_READ_RIGHTS = -2003
    NO_WRITE_RIGHTS = -2004
    NO_MODIFY_SIZE_RIGHTS = -2005
    INCOMPATIBLE_COMPONENTS = -2006
    UNSUPPORTED_PARAMETER = -2008
    SIZE_MISMATCH = -2009
    IMPLEMENTATION_MISSING = -2010
    INVALID_PROP_VALUE = -2012
    PROP_VAL_ID_OUT_OF_BOUNDS = -2014
    PROP_TRANSLATION_TABLE_NOT_DEFINED = -2015
    INVALID_PROP_VALUE_TYPE = -2016
    PROP_VAL_TOO_LARGE = -2017
    PROP_VAL_TOO_SMALL = -2018
    COMPONENT_NOT_FOUND = -2019
    LIST_ID_INVALID = -2020
    COMPONENT_ID_INVALID = -2021
    LIST_ENTRY_OCCUPIED = -2022
    COMPONENT_HAS_OWNER_ALREADY = -2023
    COMPONENT_ALREADY_REGISTERED = -2024
    LIST_CANT_ACCESS_DATA = -2025
    METHOD_PTR_INVALID = -2026
    METHOD_INVALID_PARAM_LIST = -2027
    INVALID_INPUT_PARAMETER = -2029
    INPUT_BUFFER_TOO_SMALL = -2031
    WRONG_PARAM_COUNT = -2032
    UNSUPPORTED_OPERATION = -2033
    CANT_SERIALIZE_DATA = -2034
    INVALID_FILE_CONTENT = -2035
    CANT_ALLOCATE_LIST = -2036
    CANT_REGISTER_COMPONENT = -2037
    PROP_VALIDATION_FAILED = -2038
    LAST_VALID_ERROR_CODE = -2099


class Flag(enum.IntFlag):
    """Component flags (cf...)."""
    NONE = 0x0
    READ_ACCESS = 0x1
    WRITE_ACCESS = 0x2
    FIXED_SIZE = 0x4
    INVISIBLE = 0x10
    ALLOW_VALUE_COMBINATIONS = 0x20
    SHOULD_BE_DISPLAYED_AS_LIST = 0x40
    DISALLOW_SERIALIZE = 0x80
    ALWAYS_FORCE_CLONE = 0x100
    NOT_AVAILABLE = 0x200
    NOT_IMPLEMENTED = 0x400
    CONTAINS_BINARY_DATA = 0x800
    SHOULD_BE_DISPLAYED_AS_ENUMERATION = 0x1000
    ALWAYS_FORCE_UPDATE = 0x2000


RW = Flag.READ_ACCESS | Flag.WRITE_ACCESS


class ValueType(enum.IntEnum):
    INT = 1      # 32-bit signed
    DOUBLE = 2
    POINTER = 3
    STRING = 4
    INT64 = 5


class Storage(enum.IntFlag):
    """Flags of the setting functions (sf...)."""
    NONE = 0x0
    REGISTRY = 0x1
    RAW_REGISTRY_PATH = 0x2
    VOLATILE_KEYS = 0x4
    TRANSLATION_DICTS = 0x8
    CREATE_MISSING = 0x10
    INCLUDE_READ_ONLY = 0x20
    SKIP_VALUES = 0x40
    DOC_STRINGS = 0x80
    CONSTANTS_DICTS = 0x100
    DERIVE_FROM_PARENT = 0x200
    SKIP_LAYOUT_DATA = 0x400
    SKIP_INVISIBLE = 0x800
    ALSO_TO_FILE = 0x1000
    DISPLAY_NAMES = 0x2000
    UPDATE_BY_LIST_ENTRIES = 0x8000
    EXTENDED = 0x10000
    NO_DEFAULT_STATE = 0x20000


class Scope(enum.IntEnum):
    MACHINE = 0
    USER = 1


class Visibility(enum.IntEnum):
    BEGINNER = 0
    EXPERT = 1
    GURU = 2
    INVISIBLE = 3


# ComponentType, ParamType and parameter IDs used here.
_CT_PROP, _CT_LIST, _CT_METH = 0x10000, 0x20000, 0x40000
_PT_INT, _PT_DOUBLE, _PT_POINTER, _PT_STRING, _PT_UINT, _PT_HANDLE = 1, 2, 3, 4, 5, 6
_PT_OPAQUE, _PT_INT64 = 9, 10
(_CP_LIST_OWN_HANDLE, _CP_FIRST_DERIVED, _CP_OWNER_LIST, _CP_BASE_LIST, _CP_NEXT_DERIVED,
 _CP_VAL_COUNT, _CP_DICT_SIZE, _CP_FIND_COMPONENT, _CP_IS_VALID, _CP_IS_DERIVED, _CP_NAME) = range(1, 12)
_CP_NEXT_SIBLING, _CP_FIRST_SIBLING, _CP_CHANGE_COUNTER = 13, 14, 15
_CP_HAS_LIMIT, _CP_IS_DEFAULT, _CP_FIND_LIST_BY_PATH, _CP_FLAGS, _CP_TYPE = 17, 18, 19, 20, 21
_CP_NAME_EXISTS, _CP_DOC_STRING, _CP_METHOD_SIGNATURE, _CP_FORMAT_STRING = 22, 24, 28, 30
_CP_CONTENT_DESCRIPTOR = 31
_CP_VAL_BUFFER_SIZE, _CP_MAX_VAL_COUNT, _CP_COUNT_ENTRIES = 36, 41, 44
_CP_VISIBILITY, _CP_DISPLAY_NAME = 45, 48

_LAST_VALUE = 0x7FFFFFFF      # the last index of a text of all values

# ---- errors ----------------------------------------------------------------------------------


def error_name(code: int) -> str:
    """The library's name of an error code ("PROPHANDLING_NO_ERROR", ...)."""
    return lib().qxPropHandlingErrorCodeToString(int(code)).decode("ascii", "replace")


class QxPropError(Exception):
    """A failed call: `code` is the library's error code, `name` its name."""

    def __init__(self, code: int, what: str = "") -> None:
        self.code = int(code)
        self.name = error_name(self.code)
        self.what = what
        super().__init__(f"{what}: {self.name} ({self.code})" if what else
                         f"{self.name} ({self.code})")


def _enc(text: Union[str, bytes, os.PathLike]) -> bytes:
    if isinstance(text, bytes):
        return text
    if isinstance(text, os.PathLike):
        text = os.fspath(text)
        if isinstance(text, bytes):
            return text
    if not isinstance(text, str):
        raise TypeError(f"expected a text, got {type(text).__name__}")
    if "\0" in text:
        raise ValueError("texts cannot contain a zero character")
    # Texts are bytes to the library: UTF-8, and bytes that are not UTF-8 round-trip unchanged.
    return text.encode("utf-8", "surrogateescape")


def _ranged(value: Any, low: int, high: int, what: str) -> int:
    """value as an int within low..high, else a clear error (ctypes would cut it silently)."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise QxPropError(ErrorCode.INVALID_INPUT_PARAMETER,
                          f"{what} {value} is outside {low}..{high}")
    return value


def _dec(raw: Optional[bytes]) -> str:
    return raw.decode("utf-8", "surrogateescape") if raw else ""


What = Union[str, Callable[[], str]]

# An exception raised by a Python function that the library called (a method, a write callback)
# waits here until the Python call that led to it returns from the library on the same thread.
_tls = threading.local()


def _take_pending() -> Optional[BaseException]:
    exc = getattr(_tls, "pending", None)
    _tls.pending = None
    return exc


def _check(rc: int, what: What) -> None:
    exc = _take_pending()
    if rc != 0:
        raise QxPropError(rc, what() if callable(what) else what) from exc


def _call(what: What, fn: Callable[..., int], *args: Any) -> None:
    _tls.pending = None
    _check(fn(*args), what)


# ---- parameter access ------------------------------------------------------------------------

_PARAM_NAMES = {1: "the list handle", 2: "the first derived list", 3: "the owner list",
                4: "the base list", 5: "the next derived list", 6: "the value count",
                7: "the dictionary size", 8: "a component", 9: "the entry state",
                10: "the derivation state", 11: "the name", 13: "the next entry",
                14: "the first entry", 15: "the change counter", 17: "a limit", 18: "the default state",
                19: "a list path", 20: "the flags", 21: "the type", 22: "a name",
                24: "the documentation", 28: "the signature", 30: "the format",
                36: "the binary data size", 41: "the maximum value count", 45: "the visibility",
                48: "the display name"}


def _what_param(verb: str, pid: int, h: int) -> What:
    return lambda: f"{verb} {_PARAM_NAMES.get(pid, f'parameter {pid}')} of 0x{h:08x}"


def _get_param(h: int, pid: int, inputs: Sequence[TypedValue] = ()) -> TypedValue:
    out = TypedValue()
    arr = (TypedValue * len(inputs))(*inputs) if inputs else None
    _call(_what_param("reading", pid, h), lib().qxCompGetParam, h, pid, arr, len(inputs),
          byref(out), 1)
    return out


def _get_u32(h: int, pid: int) -> int:
    return _get_param(h, pid).value.u


def _get_text(h: int, pid: int) -> str:
    p = _get_param(h, pid).value.p
    return _dec(ctypes.string_at(p)) if p else ""


def _tv_text(raw: bytes) -> Tuple[TypedValue, Any]:
    buf = ctypes.create_string_buffer(raw)
    tv = TypedValue()
    tv.type = _PT_STRING
    tv.value.p = ctypes.addressof(buf)
    return tv, buf


def _set_text(h: int, pid: int, text: str) -> None:
    tv, keep = _tv_text(_enc(text))  # keep: the buffer lives until the call is done
    _set_param(h, pid, [tv])


def _name_exists(h: int, name: bytes) -> bool:
    tv, keep = _tv_text(name)
    return _get_param(h, _CP_NAME_EXISTS, [tv]).value.u == 1


def _set_param(h: int, pid: int, inputs: Sequence[TypedValue], force: bool = False) -> None:
    arr = (TypedValue * len(inputs))(*inputs)
    _call(_what_param("changing", pid, h), lib().qxCompSetParam, h, pid, arr, len(inputs),
          1 if force else 0)


def _tv(ptype: int, value: int) -> TypedValue:
    tv = TypedValue()
    tv.type = ptype
    tv.value.i64 = value
    return tv


def _read_text(what: What, call: Callable[[Optional[ctypes.Array], Any], int]) -> str:
    size = c_size_t(0)
    _call(what, call, None, byref(size))
    for _ in range(3):
        buf = ctypes.create_string_buffer(max(size.value, 1))
        _tls.pending = None
        rc = call(buf, byref(size))
        if rc != ErrorCode.INPUT_BUFFER_TOO_SMALL:   # else: the text grew in between
            _check(rc, what)
            return _dec(buf.value)
    _check(rc, what)
    return ""


# ---- list identity ---------------------------------------------------------------------------
#
# List IDs are reused, last freed first, so a handle alone does not say that the list is the one
# an object was made for. Each list object keeps a record of where its list sits (its entry
# handle in its owner list and its name) and checks before each call that the list of that ID
# still sits there. Deletions made here mark the records of every list that went with them, and
# a list made here retires any record of its ID.
#
# Half of the C calls take a list's entry handle, which a top-level list lacks. Such a list is
# put into a holder list of its own the first time one of those calls is needed (a list may not
# hold two entries of one name, and top-level names need not be unique); the holders sit in one
# root list of this process. A held list can still become an entry of another list (its holder
# hands it over), as long as that list takes no part in derivation.

_registry_lock = threading.RLock()


class _Guard:
    """The component-access lock, then the registry's own lock: always in this order, so that a
    thread inside qxprop.locked() and one inside a call here never wait for each other."""

    def __enter__(self) -> None:
        lib().qxLockCompAccess(0)
        _registry_lock.acquire()

    def __exit__(self, *exc: Any) -> None:
        _registry_lock.release()
        lib().qxUnlockCompAccess()


_guard = _Guard()
_records: "weakref.WeakValueDictionary[int, _ListRecord]" = weakref.WeakValueDictionary()
_holders: Dict[int, "_ListRecord"] = {}   # own handle of a held list -> its holder's record
_serial = itertools.count(1)
_root_rec: Optional["_ListRecord"] = None
_ROOT_MARK = f"qxprop.root.{os.getpid()}.{id(_records):x}".encode()


class _ListRecord:
    __slots__ = ("own", "entry", "name", "dead", "held_by", "base", "kids", "__weakref__")

    def __init__(self, own: int, entry: int, name: Optional[bytes],
                 held_by: Optional["_ListRecord"] = None) -> None:
        self.own = own
        self.entry = entry          # INVALID_HANDLE: a top-level list that is not held
        self.name = name            # None: not known yet (a loaded top-level list)
        self.dead = False
        self.held_by = held_by
        # Derivations made here: the C links skip lists without an owner, so both ends get one
        # before the links are read.
        self.base: Optional["_ListRecord"] = None
        self.kids: PyList["_ListRecord"] = []

    def alive(self) -> bool:
        if self.dead:
            return False
        ok = lib().qxIsPropListValid(self.own) == 1
        if ok:
            try:
                e = _get_u32(self.own, _CP_OWNER_LIST)
                if self.entry != INVALID_HANDLE:
                    ok = e == self.entry and _enc(_get_text(e, _CP_NAME)) == self.name
                elif self is _root_rec:
                    ok = e == INVALID_HANDLE and _name_exists(self.own, _ROOT_MARK)
                elif e != INVALID_HANDLE:
                    # Registered in a list by other code since.
                    n = _enc(_get_text(e, _CP_NAME))
                    ok = self.name is None or n == self.name
                    if ok:
                        self.entry, self.name = e, n
            except QxPropError:
                ok = False
            holder = self.held_by
            if ok and holder is not None:
                # The holder is still the one this list was put into.
                ok = (not holder.dead and lib().qxIsPropListValid(holder.own) == 1 and
                      _get_u32(holder.own, _CP_OWNER_LIST) == holder.entry)
                if not ok:
                    holder.dead = True
        if not ok:
            self.dead = True
        return ok

    def require(self) -> None:
        if not self.alive():
            name = _dec(self.name) if self.name is not None else "?"
            raise QxPropError(ErrorCode.LIST_ID_INVALID,
                              f"list {name!r} (0x{self.own:08x}) was deleted")

    def need_entry(self) -> int:
        self.require()
        if self.entry == INVALID_HANDLE:
            with _guard:
                if self.entry == INVALID_HANDLE:
                    _hold(self)
        return self.entry

    @property
    def top_level(self) -> bool:
        return self.entry == INVALID_HANDLE or (
            self.held_by is not None and self.held_by.held_by is _root_rec)


def _root() -> _ListRecord:
    global _root_rec
    with _guard:
        if _root_rec is None or not _root_rec.alive():
            h = c_uint(0)
            _call("creating the holder root", lib().qxPropListCreate, byref(h), b"qxprop", 0,
                  int(RW))
            _retire(h.value)
            pos = c_uint(POS_APPEND)
            _call("marking the holder root", lib().qxPropListRegisterProp, h.value, _ROOT_MARK,
                  ValueType.INT, 1, int(Flag.READ_ACCESS), None, byref(pos))
            _root_rec = _ListRecord(h.value, INVALID_HANDLE, b"qxprop")
        return _root_rec


def _retire(own: int) -> None:
    """A list was just made with this ID: whatever list had it before is gone."""
    own = (own & 0xFFFF0000) | LIST_ITSELF
    rec = _records.pop(own, None)
    if rec is not None:
        rec.dead = True
    holder = _holders.pop(own, None)
    if holder is not None:
        _drop_holder(holder)


def _drop_holder(holder: _ListRecord) -> None:
    if holder.alive():
        lib().qxPropListDelete(holder.own)
    holder.dead = True


def _hold(rec: _ListRecord) -> None:
    """Puts the top-level list of rec into a new holder."""
    root = _root()
    L = lib()
    hname = f"h{next(_serial)}".encode()
    hh = c_uint(0)
    _call("creating a holder", L.qxPropListCreate, byref(hh), hname, 1, int(RW))
    _retire(hh.value)
    pos = c_uint(POS_APPEND)
    rc = L.qxPropListRegisterList(root.own, hh.value, byref(pos))
    if rc != 0:
        L.qxPropListDelete(hh.value)
        _check(rc, "registering a holder")
    holder = _ListRecord(hh.value, pos.value, hname, root)
    pos = c_uint(0)
    rc = L.qxPropListRegisterList(hh.value, rec.own, byref(pos))
    if rc != 0:
        L.qxPropListDelete(hh.value)
        _check(rc, "registering a list in its holder")
    rec.entry = pos.value
    rec.name = _enc(_get_text(pos.value, _CP_NAME))
    rec.held_by = holder
    _holders[rec.own] = holder


def _record(own: int, fresh: bool = False, name: Optional[bytes] = None) -> _ListRecord:
    """The record of the list whose own handle is own; fresh: the list was just made here."""
    own = (own & 0xFFFF0000) | LIST_ITSELF
    with _guard:
        if fresh:
            _retire(own)
        rec = _records.get(own)
        if rec is not None and rec.alive():
            return rec
        if lib().qxIsPropListValid(own) != 1:
            raise QxPropError(ErrorCode.LIST_ID_INVALID, f"no list 0x{own:08x}")
        entry = _get_u32(own, _CP_OWNER_LIST)
        if entry == INVALID_HANDLE:
            rec = _ListRecord(own, INVALID_HANDLE, name)
        else:
            holder = _holders.get(own)
            rec = _ListRecord(own, entry, _enc(_get_text(entry, _CP_NAME)),
                              holder if holder is not None and holder.alive() else None)
        _records[own] = rec
        return rec


def _sweep() -> None:
    """After a deletion: marks the lists that went with it and drops the holders left empty."""
    with _guard:
        for rec in list(_records.values()):
            rec.alive()
        for own, holder in list(_holders.items()):
            held = _records.get(own)
            gone = held.dead if held is not None else not _held_list_present(own, holder)
            if gone:
                del _holders[own]
                _drop_holder(holder)
        for cb in list(_callbacks.values()):
            cb._forget_dead()


def _held_list_present(own: int, holder: _ListRecord) -> bool:
    if not holder.alive() or lib().qxIsPropListValid(own) != 1:
        return False
    return _get_u32(own, _CP_OWNER_LIST) == (holder.own & 0xFFFF0000)


# ---- components ------------------------------------------------------------------------------

_C = TypeVar("_C", bound="Component")


class Component:
    """Any component (list entry): a property, a list or a method."""

    __slots__ = ("_rec", "_h", "_name")

    def __init__(self, rec: _ListRecord, handle: int, name: Optional[bytes] = None) -> None:
        self._rec = rec
        self._h = handle
        # An entry emptied by a removal may later hold another component: the name tells.
        self._name = name if name is not None or handle == INVALID_HANDLE else _enc(
            _get_text(handle, _CP_NAME))

    def _handle(self) -> int:
        self._rec.require()
        h = self._h
        L = lib()
        if L.qxIsPropListValid(h) != 1 or _get_u32(h, _CP_IS_VALID) != 1 or \
                _enc(_get_text(h, _CP_NAME)) != self._name:
            raise QxPropError(ErrorCode.COMPONENT_ID_INVALID,
                              f"component {_dec(self._name)!r} was removed")
        return h

    @property
    def handle(self) -> int:
        """The entry handle: (list ID << 16) | entry index."""
        return self._h

    @property
    def name(self) -> str:
        self._handle()
        return _dec(self._name)

    @property
    def type(self) -> int:
        return _get_u32(self._handle(), _CP_TYPE)

    @property
    def flags(self) -> Flag:
        return Flag(_get_u32(self._handle(), _CP_FLAGS))

    def set_flag(self, flag: Flag, on: bool = True, *, force: bool = False) -> None:
        _set_param(self._handle(), _CP_FLAGS, [_tv(_PT_UINT, 1 if on else 0),
                                               _tv(_PT_UINT, int(flag))], force)

    @property
    def doc(self) -> str:
        return _get_text(self._handle(), _CP_DOC_STRING)

    @doc.setter
    def doc(self, text: str) -> None:
        _set_text(self._handle(), _CP_DOC_STRING, text)

    @property
    def display_name(self) -> str:
        return _get_text(self._handle(), _CP_DISPLAY_NAME)

    @display_name.setter
    def display_name(self, text: str) -> None:
        _set_text(self._handle(), _CP_DISPLAY_NAME, text)

    @property
    def visibility(self) -> Visibility:
        return Visibility(_get_u32(self._handle(), _CP_VISIBILITY))

    @visibility.setter
    def visibility(self, v: Visibility) -> None:
        _set_param(self._handle(), _CP_VISIBILITY, [_tv(11, int(v))])

    @property
    def change_counter(self) -> int:
        return _get_u32(self._handle(), _CP_CHANGE_COUNTER)

    @property
    def is_default(self) -> bool:
        """Whether a derived list's entry still shares its base's component."""
        return _get_u32(self._handle(), _CP_IS_DEFAULT) == 1

    def restore_default(self, *, force: bool = False) -> None:
        _call("restoring the default", lib().qxCompRestoreDefault, self._handle(), 1 if force else 0)

    @property
    def owner(self) -> Optional["List"]:
        """The list this handle addresses the component through (None for a top-level list)."""
        self._rec.require()
        return List._from_record(self._rec)

    def on_change(self: "_C", func: Callable[["_C"], Any]) -> "Callback":
        """Calls func(component) after each change; returns the callback (close() ends it)."""
        cb = Callback(0, func)
        return cb._attached_to(self)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Component) and self._h == other._h and self._rec is other._rec

    def __hash__(self) -> int:
        return hash((self._h, id(self._rec)))

    def __repr__(self) -> str:
        try:
            name = self.name
        except QxPropError:
            name = "<deleted>"
        return f"<qxprop.{type(self).__name__} {name!r} 0x{self.handle:08x}>"


def _component(h: int, rec: Optional[_ListRecord] = None) -> Component:
    """The Python object for the entry handle h."""
    if rec is None:
        rec = _record(h | LIST_ITSELF)
    ctype = _get_u32(h, _CP_TYPE)
    if ctype == _CT_LIST:
        return List._from_record(_record(_get_u32(h, _CP_LIST_OWN_HANDLE)))
    if ctype == _CT_METH:
        return Method(rec, h)
    if ctype & _CT_PROP:
        return Property(rec, h, ctype)
    return Component(rec, h)


# ---- properties ------------------------------------------------------------------------------

Value = Union[int, float, str, bytes]

_I32 = (-0x80000000, 0x7FFFFFFF)


def _i32(slot: int) -> int:
    return ((slot & 0xFFFFFFFF) ^ 0x80000000) - 0x80000000


def _pack(vtype: int, value: Any, keep: list) -> int:
    """The 8-byte slot of one value of vtype."""
    if vtype == ValueType.DOUBLE:
        return struct.unpack("<Q", struct.pack("<d", float(value)))[0]
    if vtype == ValueType.STRING:
        buf = ctypes.create_string_buffer(_enc(value))
        keep.append(buf)
        return ctypes.addressof(buf)
    v = int(value)
    if vtype == ValueType.INT and not _I32[0] <= v <= _I32[1]:
        raise QxPropError(ErrorCode.PROP_VAL_TOO_LARGE if v > 0 else ErrorCode.PROP_VAL_TOO_SMALL,
                          f"{v} does not fit a 32-bit property")
    if vtype == ValueType.INT64 and not -(1 << 63) <= v < (1 << 63):
        raise QxPropError(ErrorCode.PROP_VAL_TOO_LARGE if v > 0 else ErrorCode.PROP_VAL_TOO_SMALL,
                          f"{v} does not fit a 64-bit property")
    return v & 0xFFFFFFFFFFFFFFFF


def _unpack(vtype: int, slot: int) -> Value:
    if vtype == ValueType.DOUBLE:
        return struct.unpack("<d", struct.pack("<Q", slot))[0]
    if vtype == ValueType.STRING:
        return _dec(ctypes.string_at(slot)) if slot else ""
    if vtype == ValueType.INT:
        return _i32(slot)
    if vtype == ValueType.INT64:
        return slot - (1 << 64) if slot >> 63 else slot
    return slot


def _kind_of(value: Any) -> int:
    """The value type in which a Python value is handed to the library."""
    if isinstance(value, bool) or isinstance(value, int):
        return ValueType.INT64
    if isinstance(value, float):
        return ValueType.DOUBLE
    if isinstance(value, (str, bytes)):
        return ValueType.STRING
    raise TypeError(f"a property value must be int, float, str or bytes, not {type(value).__name__}")


def _value_array(vtype: int, vals: PyList[Any]) -> Tuple[int, ValArray, list]:
    """The value array in which vals go to a property of vtype. Texts go as texts (the library
    parses numbers and dictionary names); numbers into a text property go as numbers (the library
    prints them); a float into an integer property goes as a float, which the library refuses."""
    if any(isinstance(v, (bytes, bytearray)) for v in vals):
        raise TypeError("bytes values cannot be written together with other values")
    kinds = {_kind_of(v) for v in vals}
    send: int
    if ValueType.STRING in kinds:
        send = ValueType.STRING
        vals = [v if isinstance(v, str) else str(v) for v in vals]
    elif kinds == {ValueType.INT64}:
        send = vtype if vtype not in (ValueType.STRING, ValueType.DOUBLE) else (
            ValueType.DOUBLE if vtype == ValueType.DOUBLE else ValueType.INT64)
    else:
        send = ValueType.DOUBLE
    keep: list = []
    slots = (ctypes.c_uint64 * len(vals))(*[_pack(send, v, keep) for v in vals])
    keep.append(slots)
    return send, ValArray(int(send), 0, len(vals), ctypes.cast(slots, ctypes.c_void_p)), keep


class Property(Component):
    """A typed array of values. `value` is the value at index 0, `values` all of them."""

    __slots__ = ("_vt", "_bin")

    def __init__(self, rec: _ListRecord, handle: int, ctype: Optional[int] = None,
                 name: Optional[bytes] = None) -> None:
        rec.require()
        super().__init__(rec, handle, name)
        # Neither changes after the property is made.
        self._vt = ValueType((ctype or _get_u32(handle, _CP_TYPE)) - _CT_PROP)
        self._bin = bool(_get_u32(handle, _CP_FLAGS) & Flag.CONTAINS_BINARY_DATA)

    @property
    def value_type(self) -> ValueType:
        return self._vt

    @property
    def is_binary(self) -> bool:
        return self._bin

    def __len__(self) -> int:
        return _get_u32(self._handle(), _CP_VAL_COUNT)

    def resize(self, count: int, *, force: bool = False) -> None:
        _ranged(count, 1, 0xFFFFFFFE, "a value count")
        _set_param(self._handle(), _CP_VAL_COUNT, [_tv(_PT_UINT, count)], force)

    @property
    def max_count(self) -> Optional[int]:
        n = _get_u32(self._handle(), _CP_MAX_VAL_COUNT)
        return None if n == 0xFFFFFFFF else n

    def read(self, index: int = 0, count: int = 1) -> PyList[Value]:
        """count values from index on."""
        _ranged(index, -0x80000000, 0x7FFFFFFF, "a value index")
        _ranged(count, 0, 0x7FFFFFFF - max(index, 0), "a value count")
        h = self._handle()
        vtype = self.value_type
        if vtype == ValueType.STRING and self.is_binary and index >= 0:
            return [self.read_bytes(i) for i in range(index, index + count)]
        slots = (ctypes.c_uint64 * max(count, 1))()
        va = ValArray(int(vtype), 0, count, ctypes.cast(slots, ctypes.c_void_p))
        _call(lambda: f"reading {self.name!r}", lib().qxPropGetVal, h, byref(va), index)
        return [_unpack(vtype, s) for s in slots[:count]]

    def write(self, values: Union[Value, Sequence[Value]], index: int = 0, *,
              force: bool = False) -> None:
        """Writes one value or a sequence from index on; texts are parsed by the library
        (numbers, or names of the translation dictionary)."""
        vals = list(values) if isinstance(values, (list, tuple)) else [values]
        _ranged(index, -0x80000000, 0x7FFFFFFF - len(vals), "a value index")
        if not vals:
            raise QxPropError(ErrorCode.INVALID_INPUT_PARAMETER, "no values to write")
        h = self._handle()
        vtype = self.value_type
        if all(isinstance(v, (bytes, bytearray)) for v in vals):
            self._write_bytes([bytes(v) for v in vals], index, force)
            return
        send, va, keep = _value_array(vtype, vals)
        _call(lambda: f"writing {self.name!r}", lib().qxPropSetVal, h, byref(va), index, 1, None, 0,
              1 if force else 0)

    def _write_bytes(self, blocks: PyList[bytes], index: int, force: bool) -> None:
        if self.value_type != ValueType.STRING:
            raise QxPropError(ErrorCode.INVALID_PROP_VALUE_TYPE,
                              f"bytes need a string property, {self.name!r} is not one")
        bufs = [ctypes.create_string_buffer(b, max(len(b), 1)) for b in blocks]
        slots = (ctypes.c_uint64 * len(bufs))(*[ctypes.addressof(b) for b in bufs])
        sizes = (TypedValue * len(bufs))(*[_tv(_PT_UINT, len(b)) for b in blocks])
        va = ValArray(ValueType.STRING, 0, len(bufs), ctypes.cast(slots, ctypes.c_void_p))
        _call(lambda: f"writing binary data to {self.name!r}", lib().qxPropSetVal, self._handle(),
              byref(va), index, 2, sizes, len(bufs), 1 if force else 0)

    def read_bytes(self, index: int = 0) -> bytes:
        """The binary data of a value of a string property (b"" when it holds none)."""
        _ranged(index, 0, 0x7FFFFFFF, "a value index")
        h = self._handle()
        size = _get_param(h, _CP_VAL_BUFFER_SIZE, [_tv(_PT_INT, index)]).value.u
        if size == 0:
            return b""
        buf = ctypes.create_string_buffer(size)
        _call(lambda: f"reading binary data of {self.name!r}", lib().qxPropGetValAsBinaryData, h, buf,
              size, index)
        return buf.raw[:size]

    @property
    def value(self) -> Value:
        return self.read(0, 1)[0]

    @value.setter
    def value(self, v: Value) -> None:
        self.write(v, 0)

    @property
    def values(self) -> PyList[Value]:
        return self.read(0, len(self))

    @values.setter
    def values(self, vals: Sequence[Value]) -> None:
        vals = list(vals)
        if len(self) > len(vals) > 0:
            self.resize(len(vals))
        self.write(vals, 0)

    def __getitem__(self, index: int) -> Value:
        n = len(self)
        if index < 0:
            index += n
        if not 0 <= index < n:
            raise IndexError(f"{self.name!r} has {n} values")
        return self.read(index, 1)[0]

    def __setitem__(self, index: int, v: Value) -> None:
        if index < 0:
            index += len(self)
        if index < 0:
            raise IndexError("value index out of range")
        self.write(v, index)

    def __iter__(self) -> Iterator[Value]:
        return iter(self.values)

    def validate(self, value: Union[Value, Sequence[Value]]) -> bool:
        """Whether the library would accept the values (limits, dictionary, write callback)."""
        vals = list(value) if isinstance(value, (list, tuple)) else [value]
        send, va, keep = _value_array(self.value_type, vals)
        _tls.pending = None
        rc = lib().qxPropValidateVal(self._handle(), byref(va))
        _take_pending()
        if rc in (0,):
            return True
        if rc in (ErrorCode.INVALID_PROP_VALUE, ErrorCode.PROP_VAL_TOO_LARGE,
                  ErrorCode.PROP_VAL_TOO_SMALL, ErrorCode.PROP_VALIDATION_FAILED):
            return False
        raise QxPropError(rc, f"validating a value of {self.name!r}")

    # text forms
    def text(self, index: int = 0, format: Optional[str] = None) -> str:
        """The value as the library writes it: a dictionary name when there is one."""
        h = self._handle()
        fmt = _enc(format) if format else None
        return _read_text(f"reading {self.name!r} as text",
                          lambda b, s: lib().qxPropGetValAsStringEx(h, fmt, b, s, index))

    def texts(self, separator: str = " ", format: Optional[str] = None) -> str:
        h = self._handle()
        fmt = _enc(format) if format else None
        sep = _enc(separator)
        return _read_text(f"reading {self.name!r} as text", lambda b, s: lib(
        ).qxPropGetValArrayAsStringEx(h, fmt, sep, b, s, 0, _LAST_VALUE, 0))

    @property
    def format(self) -> str:
        return _get_text(self._handle(), _CP_FORMAT_STRING)

    # limits
    def _limit(self, which: int) -> Optional[Value]:
        h = self._handle()
        if _get_param(h, _CP_HAS_LIMIT, [_tv(_PT_INT, which)]).value.u != 1:
            return None
        return self.read(which, 1)[0]

    def _set_limit(self, which: int, v: Optional[Value]) -> None:
        if v is None:
            if self._limit(which) is not None:
                _call(lambda: f"removing a limit of {self.name!r}", lib().qxPropRemoveVal,
                      self._handle(), which, 0)
        else:
            self.write(v, which)

    min = property(lambda self: self._limit(-2), lambda self, v: self._set_limit(-2, v),
                   doc="The lower limit, None without one (assign None to remove it).")
    max = property(lambda self: self._limit(-1), lambda self, v: self._set_limit(-1, v),
                   doc="The upper limit, None without one.")
    step = property(lambda self: self._limit(-3), lambda self, v: self._set_limit(-3, v),
                    doc="The step width values are rounded to, None without one.")
    default = property(lambda self: self._limit(-4), lambda self, v: self._set_limit(-4, v),
                       doc="The default value, None without one.")

    # translation dictionary (enumeration)
    @property
    def translations(self) -> Dict[str, Value]:
        """The enumeration: name -> value, in dictionary order ({} without one)."""
        h = self._handle()
        n = _get_u32(h, _CP_DICT_SIZE)
        if n == 0:
            return {}
        vtype = self.value_type
        names = (ctypes.c_uint64 * n)()
        values = (ctypes.c_uint64 * n)()
        na = ValArray(ValueType.STRING, 0, n, ctypes.cast(names, ctypes.c_void_p))
        va = ValArray(int(vtype), 0, n, ctypes.cast(values, ctypes.c_void_p))
        _call(lambda: f"reading the dictionary of {self.name!r}", lib().qxPropGetTranslationTable, h,
              byref(na), byref(va))
        return {_dec(ctypes.string_at(names[i])): _unpack(vtype, values[i]) for i in range(n)}

    @translations.setter
    def translations(self, table: Dict[str, Value]) -> None:
        self.clear_translations()
        for name, v in table.items():
            self.add_translation(name, v)

    def add_translation(self, name: str, value: Value) -> None:
        """Names value; the first entry sets every value to it."""
        slot = _pack(self.value_type, value, [])
        if slot >> 63:
            slot -= 1 << 64
        _call(lambda: f"adding {name!r} to the dictionary of {self.name!r}",
              lib().qxPropRegisterTranslationEntry, self._handle(), _enc(name), slot, 0)

    def remove_translation(self, name: str) -> None:
        _call(lambda: f"removing {name!r} from the dictionary of {self.name!r}",
              lib().qxPropRemoveTranslationEntry, self._handle(), _enc(name), 0)

    def clear_translations(self) -> None:
        _call(lambda: f"removing the dictionary of {self.name!r}", lib().qxPropRemoveTranslationTable,
              self._handle(), 0)

    def name_of(self, value: Value) -> str:
        for name, v in self.translations.items():
            if v == value:
                return name
        raise KeyError(value)

    def value_of(self, name: str) -> Value:
        return self.translations[name]

    # callbacks
    def on_read(self, func: Callable[["Property"], Any]) -> "Callback":
        """Calls func(property) before each read of its values; func may write the property."""
        cb = Callback(1, func)
        return cb._attached_to(self)

    def on_write(self, func: Callable[["Property", PyList[Value]], Any]) -> "Callback":
        """Calls func(property, new_values) before each write; returning False or raising
        refuses the write."""
        cb = Callback(2, func)
        return cb._attached_to(self)


# ---- methods ---------------------------------------------------------------------------------

def _arg(ch: str, value: Any, keep: list) -> TypedValue:
    if ch == "i":
        v = int(value)
        if not _I32[0] <= v <= _I32[1]:
            raise QxPropError(ErrorCode.INVALID_INPUT_PARAMETER, f"{v} does not fit 32 bits")
        return _tv(_PT_INT, v)
    if ch == "I":
        return _tv(_PT_INT64, int(value))
    if ch == "f":
        tv = TypedValue()
        tv.type = _PT_DOUBLE
        tv.value.d = float(value)
        return tv
    if ch == "p":
        return _tv(_PT_POINTER, int(value or 0))
    tv, buf = _tv_text(_enc(value))
    keep.append(buf)
    return tv


class Method(Component):
    """A method: call it with arguments that fit its signature."""

    __slots__ = ()

    @property
    def signature(self) -> str:
        return _get_text(self._handle(), _CP_METHOD_SIGNATURE)

    def __call__(self, *args: Any) -> int:
        sig = self.signature
        params = sig[1:]
        if len(args) != len(params):
            raise QxPropError(ErrorCode.WRONG_PARAM_COUNT,
                              f"{self.name} takes {len(params)} arguments, got {len(args)}")
        keep: list = []
        recs = [_arg(ch, a, keep) for ch, a in zip(params, args)]
        arr = (TypedValue * len(recs))(*recs) if recs else None
        result = c_int64(0)
        _tls.pending = None
        rc = lib().qxMethCall(self._handle(), arr, len(recs), byref(result))
        exc = _take_pending()
        if rc != 0:
            raise QxPropError(rc, f"calling {self.name}") from exc
        if exc is not None:
            raise exc
        return result.value

    def call_text(self, text: Optional[str], delimiters: str = " ") -> int:
        """Calls with one text of arguments that the library splits and converts."""
        result = c_int64(0)
        _tls.pending = None
        rc = lib().qxMethCallS(self._handle(), None if text is None else _enc(text),
                               _enc(delimiters), byref(result))
        exc = _take_pending()
        if rc != 0:
            raise QxPropError(rc, f"calling {self.name}") from exc
        if exc is not None:
            raise exc
        return result.value


# ---- calls from the library into Python ------------------------------------------------------

_functions: Dict[int, Callable[..., Any]] = {}   # token -> Python function of a method


def _py_arg(tv: TypedValue) -> Any:
    t = tv.type
    if t == _PT_INT:
        return tv.value.i
    if t == _PT_DOUBLE:
        return tv.value.d
    if t == _PT_STRING:
        return _dec(ctypes.string_at(tv.value.p)) if tv.value.p else ""
    if t == _PT_HANDLE:
        try:
            return _component(tv.value.u)
        except QxPropError:
            return tv.value.u
    if t in (_PT_POINTER, _PT_OPAQUE):
        return tv.value.u64
    if t == _PT_INT64:
        return tv.value.i64
    return tv.value.u


def _fail(what: str, exc: BaseException, keep: bool) -> None:
    log.error("%s raised %s: %s", what, type(exc).__name__, exc, exc_info=exc)
    if keep:
        _tls.pending = exc


def _token(ud: Any, n: int) -> int:
    return ud[0].value.i64 if n and ud else 0


@_native.MethodFunction
def _method_trampoline(h_call, h_list, ud, n_ud, params, n_params):  # type: ignore[no-untyped-def]
    func = _functions.get(_token(ud, n_ud))
    if func is None:
        return -1
    try:
        res = func(*[_py_arg(params[i]) for i in range(n_params)])
        res = int(res) if res is not None else 0
        if not -(1 << 63) <= res < (1 << 63):
            raise OverflowError(f"the result {res} does not fit 64 bits")
        return res
    except BaseException as exc:  # nothing may cross into C
        _fail(f"method {getattr(func, '__name__', func)!r}", exc, True)
        return -1


@_native.MethodFunction
def _access_trampoline(h_prop, _unused, ud, n_ud, params, n_params):  # type: ignore[no-untyped-def]
    cb = _callbacks.get(_token(ud, n_ud))
    if cb is None:
        return 0
    try:
        prop = _component(h_prop)
        if cb.kind == 1:
            cb.func(prop)
            return 0
        ok = cb.func(prop, [_py_arg(params[i]) for i in range(n_params)])
        return 1 if ok is False else 0
    except BaseException as exc:
        _fail(f"{'read' if cb.kind == 1 else 'write'} callback {cb.func!r}", exc, cb.kind == 2)
        return 1


@_native.ChangedFunction
def _change_trampoline(h_comp, token):  # type: ignore[no-untyped-def]
    cb = _callbacks.get(token)
    if cb is None:
        return
    try:
        cb.func(_component(h_comp))
    except BaseException as exc:
        _fail(f"change callback {cb.func!r}", exc, False)


_callbacks: Dict[int, "Callback"] = {}


class Callback:
    """A change (kind 0), read (1) or write (2) callback around a Python callable. It stays alive
    while it is attached; close() detaches it everywhere and ends it."""

    def __init__(self, kind: int, func: Callable[..., Any]) -> None:
        if not callable(func):
            raise TypeError("a callback must be callable")
        self.kind = kind
        self.func = func
        self.token = next(_serial)
        self._attached: Dict[int, Component] = {}
        ud = _tv(_PT_OPAQUE, self.token)
        h = c_int64(-1)
        if kind == 0:
            _call("creating a change callback", lib().qxCompCreateFeatureChangedCallback,
                  _change_trampoline, byref(ud), 1, byref(h))
        else:
            _call("creating a callback", lib().qxCompCreateCallback, kind, _access_trampoline,
                  byref(ud), 1, byref(h))
        self.handle: Optional[int] = h.value
        with _guard:
            _callbacks[self.token] = self

    @property
    def active(self) -> bool:
        return self.handle is not None

    def attach(self, component: Component) -> None:
        if self.handle is None:
            raise QxPropError(ErrorCode.INVALID_INPUT_PARAMETER, "the callback was closed")
        h = component._handle()
        _call("attaching a callback", lib().qxCompAttachCallback, h, self.handle)
        self._attached[h] = component

    def detach(self, component: Component) -> None:
        if self.handle is None:
            return
        h = component._handle()
        _call("detaching a callback", lib().qxCompDetachCallback, h, self.handle)
        self._attached.pop(h, None)

    def _attached_to(self, component: Component) -> "Callback":
        try:
            self.attach(component)
        except BaseException:
            self.close()
            raise
        return self

    def _forget_dead(self) -> None:
        if not self._attached:
            return
        for h, comp in list(self._attached.items()):
            if comp._rec.dead:
                del self._attached[h]
        if not self._attached:
            self.close()

    def close(self) -> None:
        if self.handle is None:
            return
        lib().qxCompDeleteCallback(self.handle)
        self.handle = None
        self._attached.clear()
        with _guard:
            _callbacks.pop(self.token, None)

    def __enter__(self) -> "Callback":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


@atexit.register
def _close_callbacks() -> None:
    # The library deletes what is left when the process ends, after the interpreter is gone, and
    # would call the callbacks of those components: end them while Python still runs.
    for cb in list(_callbacks.values()):
        cb.close()


# ---- lists -----------------------------------------------------------------------------------

_TYPE_NAMES = {int: ValueType.INT, float: ValueType.DOUBLE, str: ValueType.STRING,
               bytes: ValueType.STRING, "int": ValueType.INT, "int32": ValueType.INT,
               "int64": ValueType.INT64, "float": ValueType.DOUBLE, "double": ValueType.DOUBLE,
               "str": ValueType.STRING, "string": ValueType.STRING, "bytes": ValueType.STRING,
               "pointer": ValueType.POINTER}


class List(Component):
    """A list of components. List("Camera") creates a new top-level list; it lives in the library
    until delete() (or the end of a with block), not until the Python object goes away."""

    __slots__ = ()

    def __init__(self, name: str, size: int = 0, flags: Flag = RW) -> None:
        h = c_uint(0)
        raw = _enc(name)
        with _guard:
            _call(lambda: f"creating list {name!r}", lib().qxPropListCreate, byref(h), raw, size,
                  int(flags))
            rec = _record(h.value, fresh=True, name=raw)
        Component.__init__(self, rec, INVALID_HANDLE, b"")

    @classmethod
    def _from_record(cls, rec: _ListRecord) -> "List":
        obj = cls.__new__(cls)
        Component.__init__(obj, rec, INVALID_HANDLE, b"")
        return obj

    @classmethod
    def from_handle(cls, handle: int) -> "List":
        """A list made elsewhere, by its own handle or an entry handle of it."""
        _ranged(handle, 0, 0xFFFFFFFE, "a handle")
        if handle & 0xFFFF != LIST_ITSELF:
            handle = _get_u32(handle, _CP_LIST_OWN_HANDLE)
        return cls._from_record(_record(handle))

    @classmethod
    def _new(cls, h: int, name: Optional[bytes]) -> "List":
        return cls._from_record(_record(h, fresh=True, name=name))

    def _handle(self) -> int:
        return self._rec.need_entry()

    @property
    def handle(self) -> int:
        """The list's own handle: (list ID << 16) | 0xFFFF."""
        return self._rec.own

    @property
    def entry_handle(self) -> int:
        """The handle of the list's entry in its owner list (for a top-level list, in the holder
        list that this package then gives it)."""
        return self._rec.need_entry()

    @property
    def name(self) -> str:
        self._rec.require()
        if self._rec.name is None:
            self._rec.need_entry()
        return _dec(self._rec.name)

    @property
    def owner(self) -> Optional["List"]:
        """The list this one is an entry of; None for a top-level list."""
        self._rec.require()
        if self._rec.top_level:
            return None
        return List._from_record(_record(self._rec.entry | LIST_ITSELF))

    def __eq__(self, other: object) -> bool:
        return isinstance(other, List) and self._rec is other._rec

    def __hash__(self) -> int:
        return hash(id(self._rec))

    @property
    def alive(self) -> bool:
        return self._rec.alive()

    @property
    def is_top_level(self) -> bool:
        """Not an entry of another list."""
        self._rec.require()
        return self._rec.top_level

    @property
    def content_descriptor(self) -> str:
        """The kind of content this list holds, stored with its settings. An update compares it
        with the stored one; from the registry a list needs one to be updated at all."""
        return _get_text(self._handle(), _CP_CONTENT_DESCRIPTOR)

    @content_descriptor.setter
    def content_descriptor(self, text: str) -> None:
        _set_text(self._handle(), _CP_CONTENT_DESCRIPTOR, text)

    def _own(self) -> int:
        self._rec.require()
        return self._rec.own

    def delete(self) -> None:
        """Deletes the list with everything in it and the lists derived from it."""
        with _guard:
            own = self._own()
            holder = _holders.pop(own, None)
            if holder is not None and holder.alive():
                rc = lib().qxPropListDelete(holder.own)
                holder.dead = True
            else:
                rc = lib().qxPropListDelete(own)
            self._rec.dead = True
            _sweep()
            _check(rc, lambda: f"deleting list {_dec(self._rec.name)!r}")

    def __enter__(self) -> "List":
        return self

    def __exit__(self, *exc: Any) -> None:
        if self._rec.alive():
            self.delete()

    # contents
    def _entries(self) -> Iterator[int]:
        own = self._own()
        h = _get_u32(own, _CP_FIRST_SIBLING)
        while h & 0xFFFF != LIST_ITSELF:
            yield h
            h = _get_u32(h, _CP_NEXT_SIBLING)

    def __iter__(self) -> Iterator[Component]:
        rec = self._rec
        for h in list(self._entries()):
            yield _component(h, rec)

    def __len__(self) -> int:
        return sum(1 for _ in self._entries())

    def keys(self) -> PyList[str]:
        return [_get_text(h, _CP_NAME) for h in self._entries()]

    def __contains__(self, item: object) -> bool:
        if isinstance(item, Component):
            return any(c == item for c in self)
        if isinstance(item, str):
            return _name_exists(self._own(), _enc(item))
        return False

    def get(self, name: str, default: Any = None) -> Any:
        own = self._own()
        raw = _enc(name)
        if not _name_exists(own, raw):
            return default
        tv, keep = _tv_text(raw)
        return _component(_get_param(own, _CP_FIND_COMPONENT, [tv]).value.u, self._rec)

    def __getitem__(self, name: str) -> Any:
        if not isinstance(name, str):
            raise TypeError("list items are addressed by name")
        c = self.get(name)
        if c is None:
            raise KeyError(name)
        return c

    def __delitem__(self, name: str) -> None:
        self.remove(name)

    def __getattr__(self, name: str) -> Any:
        if name.startswith("_"):
            raise AttributeError(name)
        c = self.get(name)
        if c is None:
            raise AttributeError(f"list has no component {name!r}")
        return c

    def __dir__(self) -> PyList[str]:
        names = set(super().__dir__())
        try:
            names.update(self.keys())
        except QxPropError:
            pass
        return sorted(names)

    def find(self, name: str, depth: int = 0xFFFFFFFF, *, lists: bool = True,
             methods: bool = True, properties: bool = True) -> Optional[Component]:
        """Searches this list and, up to depth levels, its sub-lists for a component; a match
        here wins over matches below, which are searched depth first in entry order."""
        _ranged(depth, 0, 0xFFFFFFFF, "a depth")
        filt = (0 if lists else 0x2) | (0 if methods else 0x4) | (0 if properties else 0x8)
        raw = _enc(name)
        if self._rec.entry != INVALID_HANDLE:
            res = c_uint(INVALID_HANDLE)
            _call(lambda: f"searching {name!r}", lib().qxPropListFindComp, byref(res), self._handle(),
                  raw, filt, depth)
            return None if res.value == INVALID_HANDLE else _component(res.value)
        # A top-level list has no entry handle for the C search: search its own entries here and
        # let the C search do the sub-lists.
        own = self._own()
        if _name_exists(own, raw):
            tv, keep = _tv_text(raw)
            h = _get_param(own, _CP_FIND_COMPONENT, [tv]).value.u
            kind = _get_u32(h, _CP_TYPE)
            excluded = ((kind == _CT_LIST and not lists) or (kind == _CT_METH and not methods) or
                        (kind & _CT_PROP and not properties))
            if not excluded:
                return _component(h, self._rec)
        if depth == 0:
            return None
        for h in list(self._entries()):
            if _get_u32(h, _CP_TYPE) == _CT_LIST:
                res = c_uint(INVALID_HANDLE)
                _call(lambda: f"searching {name!r}", lib().qxPropListFindComp, byref(res), h, raw, filt,
                      depth - 1)
                if res.value != INVALID_HANDLE:
                    return _component(res.value)
        return None

    def find_list(self, path: str) -> "List":
        """A list below this one by a path of names separated by '/' (KeyError when a name is
        missing, QxPropError NOT_A_LIST when one names no list)."""
        cur = self
        for piece in [p for p in path.split("/") if p]:
            comp = cur.get(piece)
            if comp is None:
                raise KeyError(f"{cur.name!r} has no component {piece!r}")
            if not isinstance(comp, List):
                raise QxPropError(ErrorCode.NOT_A_LIST, f"{piece!r} is not a list")
            cur = comp
        return cur

    def add_property(self, name: str, type: Any = int, count: int = 1, *, flags: Flag = RW,
                     format: Optional[str] = None, value: Any = None,
                     position: int = POS_APPEND) -> Property:
        """Registers a property: type int (32-bit), "int64", float, str, bytes (a string
        property for binary data) or a ValueType."""
        _ranged(count, 0, 0xFFFF, "a value count")
        _ranged(position, 0, 0xFFFF, "a position")
        vtype = type if isinstance(type, ValueType) else _TYPE_NAMES.get(type)
        if vtype is None:
            raise TypeError(f"unknown property type {type!r}")
        if type is bytes or type == "bytes":
            flags = Flag(flags) | Flag.CONTAINS_BINARY_DATA
        h = c_uint(position)
        _call(lambda: f"adding property {name!r}", lib().qxPropListRegisterProp, self._own(), _enc(name),
              int(vtype), count, int(flags), _enc(format) if format else None, byref(h))
        prop = Property(self._rec, h.value, None, _enc(name))
        if value is not None:
            prop.write(value, force=True)
        return prop

    def add_list(self, item: Union[str, "List"], size: int = 0, flags: Flag = RW, *,
                 position: int = POS_APPEND) -> "List":
        """Creates a sub-list named item, or makes the top-level list item an entry here."""
        _ranged(position, 0, 0xFFFF, "a position")
        with _guard:
            own = self._own()
            if isinstance(item, List):
                return self._adopt(item, position)
            h = c_uint(0)
            _call(lambda: f"creating list {item!r}", lib().qxPropListCreate, byref(h), _enc(item), size,
                  int(flags))
            _retire(h.value)
            pos = c_uint(position)
            rc = lib().qxPropListRegisterList(own, h.value, byref(pos))
            if rc != 0:
                lib().qxPropListDelete(h.value)
                _check(rc, lambda: f"adding list {item!r}")
            return List._from_record(_record(h.value))

    def _adopt(self, child: "List", position: int) -> "List":
        child_own = child._own()
        rec = child._rec
        if not rec.top_level:
            raise QxPropError(ErrorCode.COMPONENT_HAS_OWNER_ALREADY,
                              f"list {child.name!r} is an entry of another list already")
        if rec.entry == INVALID_HANDLE:
            pos = c_uint(position)
            _call(lambda: f"adding list {child.name!r}", lib().qxPropListRegisterList, self._own(),
                  child_own, byref(pos))
            rec.entry = pos.value
            rec.name = _enc(_get_text(pos.value, _CP_NAME))
            return child
        # A held list: its holder hands its only entry over (the list keeps its ID).
        if _name_exists(self._own(), rec.name or b""):
            raise QxPropError(ErrorCode.COMPONENT_ALREADY_REGISTERED,
                              f"{self.name!r} holds a component named {child.name!r}")
        holder = _holders[child_own]
        label = _dec(rec.name)
        rc = lib().qxPropListMoveEntries(holder.entry, self._handle(), 0, 0, position & 0xFFFF, 0x1)
        if rc == ErrorCode.UNSUPPORTED_OPERATION:
            raise QxPropError(rc, f"adding list {label!r}: it got a holder list when a call "
                              "needed its entry (flags, derivation links, change callbacks), and "
                              "a held list can only move into a list that takes no part in "
                              "derivation; add it before such calls") from None
        _check(rc, lambda: f"adding list {label!r}")
        rec.entry = _get_u32(child_own, _CP_OWNER_LIST)
        del _holders[child_own]
        _drop_holder(holder)
        rec.held_by = None
        return child

    def add_method(self, name: str, func: Callable[..., Any], *, flags: Flag = RW,
                   position: int = POS_APPEND) -> Method:
        """Registers func as the method name ("Name@signature": the return character, then one
        per parameter: i int32, I int64, f float, p pointer, s text; v returns nothing). The
        function gets the arguments as Python values and returns an int (or None)."""
        if not callable(func):
            raise TypeError("a method needs a callable")
        _ranged(position, 0, 0xFFFF, "a position")
        token = next(_serial)
        ud = _tv(_PT_OPAQUE, token)
        h = c_uint(position)
        fn = ctypes.cast(_method_trampoline, ctypes.c_void_p)
        # Clones and derived lists share the method's function: it is kept for good.
        _functions[token] = func
        try:
            _call(lambda: f"adding method {name!r}", lib().qxPropListRegisterMethod, self._own(),
                  _enc(name), fn, byref(ud), 1, int(flags), byref(h))
        except QxPropError:
            del _functions[token]
            raise
        return Method(self._rec, h.value, _enc(name))

    def remove(self, item: Union[str, Component]) -> None:
        """Removes and deletes a component (a sub-list with everything in it)."""
        comp = item if isinstance(item, Component) else self[item]
        h = comp._handle()
        if h >> 16 != self._own() >> 16:
            raise QxPropError(ErrorCode.COMPONENT_NOT_FOUND, "the component is not in this list")
        with _guard:
            rc = lib().qxPropListRemoveComp(h)
            _sweep()
        _check(rc, "removing a component")

    # derivation, cloning, update
    def derive(self, name: Optional[str] = None) -> "List":
        """A new top-level list that shares this one's properties until written through it."""
        h = c_uint(0)
        with _guard:
            _call("deriving a list", lib().qxPropListDerive, byref(h), self._own(),
                  _enc(name) if name is not None else None)
            child = List._new(h.value, _enc(name) if name is not None else self._rec.name)
            child._rec.base = self._rec
            self._rec.kids.append(child._rec)
            return child

    def clone(self, name: Optional[str] = None) -> "List":
        """An independent deep copy as a new top-level list."""
        h = c_uint(0)
        with _guard:
            _call("cloning a list", lib().qxPropListClone, byref(h), self._own(),
                  _enc(name) if name is not None else None)
            return List._new(h.value, _enc(name) if name is not None else self._rec.name)

    def update_from(self, source: "List") -> int:
        """Copies the property values of source into this list entry by entry; returns the OR
        of the user data of the properties that were equal already."""
        res = c_ulonglong(0)
        _call("updating a list", lib().qxPropListUpdateWithList, self._own(), source._own(),
              byref(res))
        return res.value

    @property
    def is_derived(self) -> bool:
        return _get_u32(self._handle(), _CP_IS_DERIVED) == 1

    @property
    def base(self) -> Optional["List"]:
        """The list this one was derived from (None when it was not, or the base is gone)."""
        h = self._handle()
        if self._rec.base is not None and self._rec.base.alive():
            self._rec.base.need_entry()
        b = _get_u32(h, _CP_BASE_LIST)
        if b == INVALID_HANDLE:
            return None
        return List._from_record(_record(_get_u32(b, _CP_LIST_OWN_HANDLE)))

    @property
    def derived(self) -> PyList["List"]:
        """The lists derived from this one, newest first."""
        h = self._handle()
        self._rec.kids = [k for k in self._rec.kids if k.alive()]
        for k in self._rec.kids:
            k.need_entry()
        out = []
        d = _get_u32(h, _CP_FIRST_DERIVED)
        while d != INVALID_HANDLE:
            out.append(List._from_record(_record(_get_u32(d, _CP_LIST_OWN_HANDLE))))
            d = _get_u32(d, _CP_NEXT_DERIVED)
        return out

    # settings
    def export(self, name: Union[str, os.PathLike], flags: Storage = Storage.NONE, *,
               registry: bool = False, scope: Scope = Scope.USER) -> None:
        """Stores the list as an XML file (".xml" is added when the name has no extension) or,
        with registry=True, as a registry setting."""
        f = int(flags) | (Storage.REGISTRY if registry else 0)
        _call(lambda: f"exporting to {os.fspath(name)!r}", lib().qxPropListExport, self._own(),
              _enc(name), f, int(scope))

    @classmethod
    def load(cls, name: Union[str, os.PathLike], flags: Storage = Storage.NONE, *,
             registry: bool = False, scope: Scope = Scope.USER) -> "List":
        """Loads a setting as a new top-level list."""
        f = int(flags) | (Storage.REGISTRY if registry else 0)
        h = c_uint(0)
        with _guard:
            _call(lambda: f"loading {os.fspath(name)!r}", lib().qxPropListImport, byref(h), _enc(name),
                  f, int(scope))
            return cls._new(h.value, None)

    def update(self, name: Union[str, os.PathLike], flags: Storage = Storage.NONE, *,
               registry: bool = False, scope: Scope = Scope.USER) -> None:
        """Updates this list from a stored setting."""
        f = int(flags) | (Storage.REGISTRY if registry else 0)
        _call(lambda: f"updating from {os.fspath(name)!r}", lib().qxPropListUpdate, self._own(),
              _enc(name), f, int(scope))


def setting_exists(name: Union[str, os.PathLike], *, registry: bool = False,
                   scope: Scope = Scope.USER) -> bool:
    rc = lib().qxDoesSettingExist(_enc(name), Storage.REGISTRY if registry else 0, int(scope))
    if rc in (0, ErrorCode.LIST_CANT_ACCESS_DATA):
        return rc == 0
    raise QxPropError(rc, f"looking for setting {os.fspath(name)!r}")


def delete_setting(name: str, *, scope: Scope = Scope.USER) -> None:
    """Deletes a registry setting (nothing happens when there is none)."""
    _call(lambda: f"deleting setting {name!r}", lib().qxDeleteSetting, _enc(name), Storage.REGISTRY,
          int(scope))


# ---- locks -----------------------------------------------------------------------------------

@contextlib.contextmanager
def locked() -> Iterator[None]:
    """Holds the component-access lock of this process: other threads wait in their next call."""
    lib().qxLockCompAccess(0)
    try:
        yield
    finally:
        lib().qxUnlockCompAccess()


@contextlib.contextmanager
def global_lock(timeout_ms: int = 0xFFFFFFFF) -> Iterator[bool]:
    """Holds the mutex shared by every process that loads the library. Yields False when its
    holder ended without releasing it; raises TimeoutError when it cannot be had in time."""
    rc = lib().qxGlobalLock(_ranged(timeout_ms, 0, 0xFFFFFFFF, "a time-out"))
    if rc == 2:
        raise TimeoutError("the global mutex could not be acquired")
    try:
        yield rc == 1
    finally:
        lib().qxGlobalUnlock()
