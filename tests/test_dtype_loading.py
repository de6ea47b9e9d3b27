import builtins
import ctypes
import importlib
import json
import shutil
import subprocess
import sys
import textwrap

import pytest

import brackwell.common.dtypes.objects.dtype as dtype_module
from brackwell.common.dtypes.objects.dtype import DType

MODULE = "brackwell.common.dtypes.objects.dtype"
METHODS = {
    "skip": "Skip read native column.",
    "read": "Read dtype values from native column.",
    "write": "Write dtype values into native column.",
    "tell": "Return size of write buffers.",
    "clear": "Get column data and clean buffers.",
}


def run_python(code):
    """Runs `code` in a fresh interpreter of the same build and returns what it printed as JSON."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_module_and_type_surface():
    spec = dtype_module.__spec__
    assert dtype_module.__doc__ is None and dtype_module.__builtins__ is builtins
    assert (dtype_module.__file__, dtype_module.__loader__, dtype_module.__package__) == (
        spec.origin, spec.loader, "brackwell.common.dtypes.objects")
    assert not hasattr(dtype_module, "__path__")
    assert (DType.__module__, DType.__name__, DType.__qualname__) == (MODULE, "DType", "DType")
    assert DType.__doc__ == "Clickhouse column data type manipulate."
    assert DType.__init__.__doc__ == "Class initialization."


def test_public_methods_in_order():
    assert [name for name in DType.__dict__ if name in METHODS] == list(METHODS)
    for name, doc in METHODS.items():
        method = DType.__dict__[name]
        assert (method.__name__, method.__qualname__, method.__module__, method.__doc__) == (
            name, "DType." + name, MODULE, doc)
        assert getattr(DType, name) is method
    instance = DType.__new__(DType)
    assert instance.tell.__self__ is instance and instance.tell.__func__ is DType.__dict__["tell"]


def test_method_table_is_a_nameless_capsule():
    capsule = DType.__dict__["__vtable__"]
    get_name, is_valid = ctypes.pythonapi.PyCapsule_GetName, ctypes.pythonapi.PyCapsule_IsValid
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    is_valid.restype, is_valid.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.c_char_p]
    assert type(capsule).__name__ == "PyCapsule"
    assert get_name(capsule) is None and is_valid(capsule, None) == 1


@pytest.mark.parametrize("mutate", [
    lambda: setattr(DType, "extra", 1),
    lambda: setattr(DType, "read", None),
    lambda: delattr(DType, "tell"),
    lambda: delattr(DType, "__vtable__"),
])
def test_type_is_immutable(mutate):
    with pytest.raises(TypeError, match="immutable type"):
        mutate()
    assert DType.read.__doc__ == METHODS["read"]


def test_import_again_and_reload_give_the_same_module():
    module = sys.modules.pop(MODULE)
    try:
        again = importlib.import_module(MODULE)
    finally:
        sys.modules[MODULE] = module
    assert again is module and again.DType is DType
    assert importlib.reload(module) is module and module.DType is DType


def test_second_module_object_is_refused():
    assert run_python(f"""
        import importlib.util, json, sys
        spec = importlib.util.find_spec("{MODULE}")
        first, second = importlib.util.module_from_spec(spec), importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as error:
            message = str(error)
        import {MODULE} as imported
        print(json.dumps([first is not second, message, imported is first, sys.modules["{MODULE}"] is first]))
    """) == [True, "Module 'dtype' has already been imported. Re-initialisation is not supported.", True, True]


SUBINTERPRETER = """
    import json, _interpreters
    from concurrent import interpreters

    def import_in_subinterpreter(config):
        interp = _interpreters.create(_interpreters.new_config(config))
        try:
            failure = _interpreters.exec(interp, "import {module}")
        finally:
            _interpreters.destroy(interp)
        return failure and [failure.type.__name__, failure.msg]
"""
CHANGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."


def test_subinterpreter_after_main_is_refused():
    assert run_python(SUBINTERPRETER.format(module=MODULE) + f"""
    import {MODULE}
    print(json.dumps([import_in_subinterpreter("legacy"), import_in_subinterpreter("isolated")]))
    """) == [
        ["ImportError", CHANGE],
        # An interpreter with its own GIL is refused by the import system before the module runs.
        ["ImportError", f"module {MODULE} does not support loading in subinterpreters"],
    ]


def test_main_after_subinterpreter_is_refused():
    assert run_python(SUBINTERPRETER.format(module=MODULE) + f"""
    first = import_in_subinterpreter("legacy")
    try:
        import {MODULE}
    except ImportError as error:
        print(json.dumps([first, str(error)]))
    """) == [None, CHANGE]


def test_only_the_entry_point_is_exported():
    nm = shutil.which("nm")
    if not nm:
        pytest.skip("needs nm")
    symbols = subprocess.run([nm, "-D", "--defined-only", dtype_module.__file__], capture_output=True, text=True,
                             check=True).stdout.split()
    assert symbols[-2:] == ["T", "PyInit_dtype"] and len(symbols) == 3


# A subprocess that breaks a sibling module's exports, imports the module (which must fail), then
# mends them and imports it again, which must run every step again and bind working functions.
IMPORT_FAILURE = """
    import ctypes, io, json, sys, traceback
    import brackwell.common.dtypes.functions.booleans as booleans
    import brackwell.common.length as length

    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype, new_capsule.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    names = []  # a capsule keeps only a pointer to its name

    def capsule(name):
        names.append(ctypes.create_string_buffer(name.encode()))
        return new_capsule(ctypes.addressof(names[-1]), ctypes.addressof(names[-1]), None)

    saved = {{"booleans": dict(booleans.__capi__), "length": dict(length.__capi__)}}
    {setup}
    try:
        import {module}
        failure = None
    except Exception as error:
        entries = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
        failure = [type(error).__name__, str(error), "init {module}" in entries, "{module}" in sys.modules]
    sys.modules["brackwell.common.dtypes.functions.booleans"] = booleans
    booleans.__capi__, length.__capi__ = saved["booleans"], saved["length"]

    from {module} import DType

    class Codec:
        name = "String"
        def read(self, fileobj, *params):
            return fileobj.read(1)
        def write(self, value, *params):
            return b"v"

    reader = DType(io.BytesIO(b"\\x01\\x00ab"), Codec(), True, 1, None, None, None, None, 2)
    skipper = DType(io.BytesIO(b"\\x00\\x00\\x01a\\x02bc!"), Codec(), True, None, None, None, None, None, 2)
    skipper.skip()
    writer = DType(None, Codec(), True, 1, None, None, None, None)
    works = [reader.read() == [None, b"b"], skipper.fileobj.read() == b"!", writer.write(None) == 2,
             writer.clear() == b"\\x01v"]
    print(json.dumps([failure, works]))
"""
BOOLEANS = "brackwell.common.dtypes.functions.booleans"
READ_BOOL_SIGNATURE = "PyObject *(PyObject *, int, struct brackwell_booleans_read_bool_options *)"


@pytest.mark.parametrize("setup, error, message", [
    ("length.__capi__ = {}", "ImportError", "brackwell.common.length does not export expected C function read_length"),
    ("length.__capi__ = list(saved['length'])", "ImportError",
     "brackwell.common.length does not export expected C function read_length"),
    ("del length.__capi__", "AttributeError", "module 'brackwell.common.length' has no attribute '__capi__'"),
    ("del booleans.__capi__['write_bool']", "ImportError", f"{BOOLEANS} does not export expected C function write_bool"),
    ("booleans.__capi__['read_bool'] = capsule('PyObject *(PyObject *)')", "TypeError",
     f"C function {BOOLEANS}.read_bool has wrong signature (expected {READ_BOOL_SIGNATURE}, got PyObject *(PyObject *))"),
    ("booleans.__capi__['read_bool'] = 5", "TypeError",
     f"C function {BOOLEANS}.read_bool has wrong signature (expected {READ_BOOL_SIGNATURE}, got int)"),
    (f"sys.modules['{BOOLEANS}'] = None", "ModuleNotFoundError", f"import of {BOOLEANS} halted; None in sys.modules"),
])
def test_failed_binding_fails_the_import_and_a_retry_binds(setup, error, message):
    failure, works = run_python(IMPORT_FAILURE.format(module=MODULE, setup=setup))
    assert failure == [error, message, True, False]
    assert works == [True, True, True, True]
