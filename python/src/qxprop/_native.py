"""Loading of libqxPropHandling and the ctypes declarations of its C functions."""

import ctypes
import ctypes.util
import os
import shutil
import subprocess
import sys
import sysconfig
import threading
from ctypes import (CFUNCTYPE, POINTER, Structure, Union, c_char_p, c_double, c_int, c_int32,
                    c_int64, c_size_t, c_uint, c_uint32, c_uint64, c_ulonglong, c_ushort, c_void_p)
from typing import List, Optional

LIBRARY_ENV = "QXPROP_LIBRARY"
PREFIX_ENV = "QXPROP_PREFIX"
_SONAME = "libqxPropHandling.so.0"
_NAMES = (_SONAME, "libqxPropHandling.so")

INVALID_HANDLE = 0xFFFFFFFF
LIST_ITSELF = 0xFFFF
POS_APPEND = 0xFFFF


class _Value(Union):
    _fields_ = [("i", c_int32), ("u", c_uint32), ("i64", c_int64), ("u64", c_uint64),
                ("d", c_double), ("p", c_void_p)]


class TypedValue(Structure):
    _fields_ = [("type", c_uint), ("reserved_", c_uint), ("value", _Value)]


class ValArray(Structure):
    _fields_ = [("type", c_uint), ("reserved_", c_uint), ("count", c_uint64), ("vals", c_void_p)]


assert ctypes.sizeof(TypedValue) == 16 and ctypes.sizeof(ValArray) == 24

MethodFunction = CFUNCTYPE(c_int64, c_uint, c_uint, POINTER(TypedValue), c_size_t,
                           POINTER(TypedValue), c_size_t)
ChangedFunction = CFUNCTYPE(None, c_uint, c_int64)

_H = c_uint
_PH = POINTER(c_uint)
_PTV = POINTER(TypedValue)
_PVA = POINTER(ValArray)

# name: (result, argument types)
_PROTOTYPES = {
    "qxPropHandlingLibInit": (c_uint, []),
    "qxPropHandlingLibDone": (c_uint, []),
    "qxLockCompAccess": (None, [c_int]),
    "qxUnlockCompAccess": (None, []),
    "qxGlobalLock": (c_int, [c_uint]),
    "qxGlobalUnlock": (c_int, []),
    "qxPropHandlingErrorCodeToString": (c_char_p, [c_int]),
    "qxPropListCreate": (c_int, [_PH, c_char_p, c_size_t, c_uint]),
    "qxPropListDelete": (c_int, [_H]),
    "qxIsPropListValid": (c_int, [_H]),
    "qxPropListRegisterList": (c_int, [_H, _H, _PH]),
    "qxPropListRegisterProp": (c_int, [_H, c_char_p, c_uint, c_size_t, c_int, c_char_p, _PH]),
    "qxPropListRegisterMethod": (c_int, [_H, c_char_p, c_void_p, _PTV, c_size_t, c_uint, _PH]),
    "qxPropListFindComp": (c_int, [_PH, _H, c_char_p, c_uint, c_uint]),
    "qxPropListRemoveComp": (c_int, [_H]),
    "qxPropListMoveEntries": (c_int, [_H, _H, c_ushort, c_ushort, c_ushort, c_uint]),
    "qxPropListDerive": (c_int, [_PH, _H, c_char_p]),
    "qxPropListClone": (c_int, [_PH, _H, c_char_p]),
    "qxPropListUpdateWithList": (c_int, [_H, _H, POINTER(c_ulonglong)]),
    "qxPropRegisterTranslationEntry": (c_int, [_H, c_char_p, c_int64, c_int64]),
    "qxPropRemoveTranslationEntry": (c_int, [_H, c_char_p, c_int64]),
    "qxPropRemoveTranslationTable": (c_int, [_H, c_int64]),
    "qxPropGetTranslationTable": (c_int, [_H, _PVA, _PVA]),
    "qxPropGetVal": (c_int, [_H, _PVA, c_int]),
    "qxPropRemoveVal": (c_int, [_H, c_int, c_int64]),
    "qxPropSetVal": (c_int, [_H, _PVA, c_int, c_int, _PTV, c_size_t, c_int64]),
    "qxPropGetValAsBinaryData": (c_int, [_H, c_void_p, c_size_t, c_int]),
    "qxPropValidateVal": (c_int, [_H, _PVA]),
    "qxPropGetValAsStringEx": (c_int, [_H, c_char_p, c_void_p, POINTER(c_size_t), c_int]),
    "qxPropGetValArrayAsStringEx": (c_int, [_H, c_char_p, c_char_p, c_void_p, POINTER(c_size_t),
                                            c_int, c_int, c_int]),
    "qxCompGetParam": (c_int, [_H, c_int, _PTV, c_size_t, _PTV, c_size_t]),
    "qxCompSetParam": (c_int, [_H, c_int, _PTV, c_size_t, c_int64]),
    "qxCompRestoreDefault": (c_int, [_H, c_int64]),
    "qxMethCall": (c_int, [_H, _PTV, c_size_t, POINTER(c_int64)]),
    "qxMethCallS": (c_int, [_H, c_char_p, c_char_p, POINTER(c_int64)]),
    "qxCompCreateCallback": (c_int, [c_int, MethodFunction, _PTV, c_size_t, POINTER(c_int64)]),
    "qxCompDeleteCallback": (c_int, [c_int64]),
    "qxCompAttachCallback": (c_int, [_H, c_int64]),
    "qxCompDetachCallback": (c_int, [_H, c_int64]),
    "qxCompCreateFeatureChangedCallback": (c_int, [ChangedFunction, _PTV, c_size_t,
                                                   POINTER(c_int64)]),
    "qxCompRegisterCallback": (c_int, [_H, _H, c_int]),
    "qxPropListExport": (c_int, [_H, c_char_p, c_uint, c_uint]),
    "qxPropListImport": (c_int, [_PH, c_char_p, c_uint, c_uint]),
    "qxPropListImportEx": (c_int, [_H, _PH, c_char_p, c_uint, c_uint]),
    "qxPropListUpdate": (c_int, [_H, c_char_p, c_uint, c_uint]),
    "qxDeleteSetting": (c_int, [c_char_p, c_uint, c_uint]),
    "qxDoesSettingExist": (c_int, [c_char_p, c_uint, c_uint]),
    "qxSettingGetContentDescriptor": (c_int, [c_char_p, c_uint, c_uint, c_void_p,
                                              POINTER(c_size_t)]),
}


class LibraryNotFoundError(ImportError):
    """No libqxPropHandling could be loaded; the message lists every place that was tried."""


def _multiarch() -> Optional[str]:
    return sysconfig.get_config_var("MULTIARCH") or None


def _prefix_dirs(prefix: str) -> List[str]:
    dirs = [os.path.join(prefix, "lib")]
    arch = _multiarch()
    if arch:
        dirs.append(os.path.join(prefix, "lib", arch))
    dirs.append(os.path.join(prefix, "lib64"))
    return dirs


def _pkg_config_libdir() -> Optional[str]:
    if not shutil.which("pkg-config"):
        return None
    try:
        out = subprocess.run(["pkg-config", "--variable=libdir", "qxPropHandling"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             universal_newlines=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None
    return out.stdout.strip() or None if out.returncode == 0 else None


def _files(dirs: List[str]) -> List[str]:
    out: List[str] = []
    for d in dirs:
        for n in _NAMES:
            p = os.path.join(d, n)
            if p not in out:
                out.append(p)
    return out


def candidates() -> List[str]:
    """The files tried after QXPROP_PREFIX and the loader's own search, in order."""
    dirs: List[str] = []
    libdir = _pkg_config_libdir()
    if libdir:
        dirs.append(libdir)
    # A virtual environment or prefix that the library was installed into along with Python.
    dirs += _prefix_dirs(sys.prefix)
    for prefix in ("/usr/local", "/opt/qxprop", "/usr"):
        dirs += _prefix_dirs(prefix)
    return _files(dirs)


def _load() -> ctypes.CDLL:
    explicit = os.environ.get(LIBRARY_ENV)
    if explicit:
        try:
            return ctypes.CDLL(explicit)
        except OSError as e:
            raise LibraryNotFoundError(f"{LIBRARY_ENV}={explicit} cannot be loaded: {e}") from e
    tried: List[str] = []

    def attempt(path: str) -> Optional[ctypes.CDLL]:
        if os.sep in path and not os.path.exists(path):
            tried.append(path)
            return None
        try:
            return ctypes.CDLL(path)
        except OSError as e:
            tried.append(f"{path} ({e})" if os.sep in path else path)
            return None

    order: List[str] = []
    if os.environ.get(PREFIX_ENV):
        order += _files(_prefix_dirs(os.environ[PREFIX_ENV]))
    # The loader's own search (LD_LIBRARY_PATH, run path, ldconfig cache).
    order.append(_SONAME)
    found = ctypes.util.find_library("qxPropHandling")
    if found:
        order.append(found)
    for path in order + candidates():
        handle = attempt(path)
        if handle is not None:
            return handle
    raise LibraryNotFoundError(
        "libqxPropHandling not found. Set QXPROP_LIBRARY to the library file, or QXPROP_PREFIX "
        "to the prefix CMake installed it into. Tried: " + ", ".join(tried))


_lib: Optional[ctypes.CDLL] = None
_lib_lock = threading.Lock()


def lib() -> ctypes.CDLL:
    """The loaded library, with every prototype declared (loaded on first use)."""
    global _lib
    if _lib is None:
        with _lib_lock:
            if _lib is None:
                handle = _load()
                for name, (res, args) in _PROTOTYPES.items():
                    f = getattr(handle, name)
                    f.restype = res
                    f.argtypes = args
                _lib = handle
    return _lib


def library_path() -> str:
    """The file of the loaded library."""
    lib()
    libc = ctypes.CDLL(None)

    class DlInfo(Structure):
        _fields_ = [("dli_fname", c_char_p), ("dli_fbase", c_void_p),
                    ("dli_sname", c_char_p), ("dli_saddr", c_void_p)]
    dladdr = libc.dladdr
    dladdr.argtypes = [c_void_p, POINTER(DlInfo)]
    dladdr.restype = c_int
    d = DlInfo()
    addr = ctypes.cast(lib().qxPropHandlingErrorCodeToString, c_void_p).value
    if dladdr(addr, ctypes.byref(d)) and d.dli_fname:
        return os.path.realpath(d.dli_fname.decode())
    return lib()._name
