"""qxprop: Python objects over the qxPropHandling C library (ctypes, no compiler needed).

    import qxprop
    with qxprop.List("Camera") as cam:
        gain = cam.add_property("Gain", float, value=1.0)
        gain.min, gain.max = 0.0, 16.0
        cam.export("camera.xml")
"""

from ._core import (Callback, Component, ErrorCode, Flag, List, Method, Property, QxPropError,
                    RW, Scope, Storage, ValueType, Visibility, delete_setting, error_name,
                    global_lock, locked, setting_exists)
from ._native import LibraryNotFoundError, library_path

__version__ = "0.1.0"

__all__ = ["Callback", "Component", "ErrorCode", "Flag", "LibraryNotFoundError", "List", "Method",
           "Property", "QxPropError", "RW", "Scope", "Storage", "ValueType", "Visibility",
           "delete_setting", "error_name", "global_lock", "library_path", "locked",
           "setting_exists"]
