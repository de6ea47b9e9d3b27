"""Loading the column module and binding ColumnInfo.

ColumnInfo is bound once per process, so every case runs in a fresh interpreter with a stand-in
brackwell.common.columns.info put into sys.modules before the column module is imported.
"""
import ast

import pytest

import standin_info

COLUMN_MODULE = "brackwell.common.columns.column"
SIZE_CHANGED = ("brackwell.common.columns.info.ColumnInfo size changed, may indicate binary incompatibility. "
                "Expected 136 from C header, got {} from PyObject")


@pytest.fixture
def run_standin(run_python):
    """Runs a script with the stand-in module available as `s`; returns the value it prints."""

    def run(script, *options):
        output = run_python(standin_info.prelude() + "import standin_info as s\n" + script, *options)
        return ast.literal_eval(output.strip().splitlines()[-1])

    return run


# A script fragment that imports the column module and reports the failure, if any: the exception's
# type and message, whether the module stayed in sys.modules, and the native traceback entries.
IMPORT = f"""
import sys, traceback
try:
    import {COLUMN_MODULE}
    outcome = "loaded"
except BaseException as failure:
    native = [(f.name, f.filename) for f in traceback.extract_tb(failure.__traceback__)
              if f.filename == "common/columns/column"]
    outcome = (type(failure).__name__, str(failure), {COLUMN_MODULE!r} in sys.modules, native)
"""
INIT_ENTRY = [("init brackwell.common.columns.column", "common/columns/column")]


def test_loads_with_column_info_and_nothing_of_the_dtype_module(run_standin):
    result = run_standin("s.install(s.column_info_type())" + IMPORT + f"""
import builtins
module = sys.modules[{COLUMN_MODULE!r}]
print((outcome, module.__doc__, module.__builtins__ is builtins, module.__package__,
       module.__file__ == module.__spec__.origin, sorted(n for n in vars(module) if not n.startswith("__")),
       "brackwell.common.dtypes.objects.dtype" in sys.modules))
""")
    assert result == ("loaded", None, True, "brackwell.common.columns", True, ["Column"], False)


def test_one_module_per_process(run_standin):
    result = run_standin(f"""
import importlib, sys
s.install(s.column_info_type())
import {COLUMN_MODULE} as first
del sys.modules[{COLUMN_MODULE!r}]
import {COLUMN_MODULE} as second
print((second is first, second.Column is first.Column, importlib.reload(first) is first,
       sys.modules[{COLUMN_MODULE!r}] is first))
""")
    assert result == (True, True, True, True)


def test_refused_in_a_second_interpreter(run_standin):
    # An isolated interpreter (own GIL) is refused by the import system already, as the module declares
    # no support for several interpreters; one sharing the GIL reaches the module's own check.
    result = run_standin(f"""
import _interpreters
from concurrent import interpreters
s.install(s.column_info_type())
import {COLUMN_MODULE}
isolated = interpreters.create()
try:
    isolated.exec("import {COLUMN_MODULE}")
    refusals = ["loaded"]
except interpreters.ExecutionFailed as failure:
    refusals = [(failure.excinfo.type.__name__, failure.excinfo.msg)]
isolated.close()
shared = _interpreters.create(_interpreters.new_config("legacy"))
failure = _interpreters.run_string(shared, "import {COLUMN_MODULE}")
_interpreters.destroy(shared)
refusals.append((failure.type.__name__, failure.msg) if failure else "loaded")
print(refusals)
""")
    assert result == [
        ("ImportError", "module brackwell.common.columns.column does not support loading in subinterpreters"),
        ("ImportError", "Interpreter change detected - this module can only be loaded into one interpreter per process."),
    ]


@pytest.mark.parametrize("setup, exception, message", [
    ("s.install(lambda **kwargs: None)",
     "TypeError", "brackwell.common.columns.info.ColumnInfo is not a type object"),
    ("s.install(s.column_info_type(slots=14))", "ValueError", SIZE_CHANGED.format(128)),
    ("s.install(s.column_info_type(slots=0, bases=(int,), vtable=True)); expected = int.__basicsize__ + 8",
     "ValueError", SIZE_CHANGED.format("{expected}")),
    ("s.install(s.column_info_type(vtable=None))", "KeyError", "'__vtable__'"),
    ("s.install(type('ColumnInfo', (s.column_info_type(),), {'__slots__': ()}))", "KeyError", "'__vtable__'"),
    ("s.install(s.column_info_type(vtable=1))",
     "ValueError", "PyCapsule_GetPointer called with invalid PyCapsule object"),
    ("s.install(s.column_info_type(vtable=s.capsule(b'named')))",
     "ValueError", "PyCapsule_GetPointer called with incorrect name"),
    ("s.install(None)", "TypeError", "brackwell.common.columns.info.ColumnInfo is not a type object"),
    ("del s.install(None).ColumnInfo",
     "AttributeError", "module 'brackwell.common.columns.info' has no attribute 'ColumnInfo'"),
    ("sys.modules[s.INFO_MODULE] = None",
     "ModuleNotFoundError", "import of brackwell.common.columns.info halted; None in sys.modules"),
])
def test_binding_failures(run_standin, setup, exception, message):
    result = run_standin(f"import sys\nexpected = None\n{setup}\n{IMPORT}\nprint((outcome, expected))")
    outcome, expected = result
    assert outcome == (exception, message.format(expected=expected), False, INIT_ENTRY)


@pytest.mark.parametrize("slots, options, outcome, warnings", [
    (16, (), "loaded", [SIZE_CHANGED.format(144)]),
    (16, ("-W", "error::RuntimeWarning"), ("RuntimeWarning", SIZE_CHANGED.format(144), False, INIT_ENTRY), []),
    (15, ("-W", "error::RuntimeWarning"), "loaded", []),
])
def test_larger_column_info_warns(run_standin, slots, options, outcome, warnings):
    result = run_standin(f"""
import warnings
s.install(s.column_info_type(slots={slots}))
with warnings.catch_warnings(record=True) as caught:
    {IMPORT.strip().replace(chr(10), chr(10) + "    ")}
print((outcome, [str(w.message) for w in caught if w.category is RuntimeWarning]))
""", *options)
    assert result == (outcome, warnings)


def test_failed_load_starts_over(run_standin):
    result = run_standin(f"""
import sys
module = s.install(s.column_info_type(vtable=None))
try:
    import {COLUMN_MODULE}
except KeyError:
    pass
module.ColumnInfo = s.column_info_type()
from {COLUMN_MODULE} import Column
column = Column("a", "UInt8")
print((type(column.info) is module.ColumnInfo, s.calls[0][0]))
""")
    assert result == (True, "ColumnInfo")


def test_column_info_bound_at_load_stays(run_standin):
    result = run_standin(f"""
module = s.install(s.column_info_type())
bound = module.ColumnInfo
from {COLUMN_MODULE} import Column
module.ColumnInfo = s.column_info_type()
print(type(Column("a", "UInt8").info) is bound)
""")
    assert result is True


def test_column_built_while_column_info_is_being_bound(run_standin):
    # The info module's own import may find the half-loaded column module in sys.modules.
    result = run_standin(f"""
import sys, types
seen = []

def lazy(name):
    if name != "ColumnInfo":
        raise AttributeError(name)
    try:
        sys.modules[{COLUMN_MODULE!r}].Column("a", "UInt8")
    except RuntimeError as failure:
        seen.append(str(failure))
    return s.column_info_type()

module = types.ModuleType(s.INFO_MODULE)
module.__getattr__ = lazy
sys.modules[s.INFO_MODULE] = module
from {COLUMN_MODULE} import Column
print((seen, type(Column("a", "UInt8").info).__name__))
""")
    assert result == (["Column used before brackwell.common.columns.info.ColumnInfo was bound"], "ColumnInfo")
