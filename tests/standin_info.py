"""A recording stand-in for brackwell.common.columns.info, for scripts run in a fresh interpreter
(the column module binds ColumnInfo once per process, when it loads).

A script calls install() with a ColumnInfo made by column_info_type() before it imports the column
module; `calls` then records every ColumnInfo(...) and make_dtype(...) call with its keywords in order.
"""
import ctypes
import os
import sys
import types

INFO_MODULE = "brackwell.common.columns.info"
calls = []
fail_in = None  # "ColumnInfo" or "make_dtype": that call raises LookupError


def capsule(name=None):
    new = ctypes.pythonapi.PyCapsule_New
    new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(1, name, None)  # the column module keeps the address but never calls through it


def _init(self, **kwargs):
    calls.append(("ColumnInfo", list(kwargs.items())))
    if fail_in == "ColumnInfo":
        raise LookupError("ColumnInfo failed")


def _make_dtype(self, **kwargs):
    calls.append(("make_dtype", list(kwargs.items())))
    if fail_in == "make_dtype":
        raise LookupError("make_dtype failed")
    return ("dtype over", kwargs.get("fileobj"))


def column_info_type(slots=15, vtable=True, bases=(object,)):
    """A Python class whose instances take 16 + 8 * slots bytes (136 for 15 slots)."""
    namespace = {"__slots__": tuple(f"field{i}" for i in range(slots)), "__init__": _init,
                 "make_dtype": _make_dtype}
    if vtable is True:
        namespace["__vtable__"] = capsule()
    elif vtable is not None:
        namespace["__vtable__"] = vtable
    return type("ColumnInfo", bases, namespace)


def install(column_info):
    module = types.ModuleType(INFO_MODULE)
    module.ColumnInfo = column_info
    sys.modules[INFO_MODULE] = module
    return module


def prelude():
    """The lines that make this module importable from a script run with `python -c`."""
    return f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
