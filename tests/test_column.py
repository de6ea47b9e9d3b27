"""Column: construction, attributes, reading, iteration, writing and the method table.

Behaviour is checked with recording stand-ins for the ColumnInfo and DType that a column holds,
assigned to its fields, so each case controls exactly what the column is given. Cases that need a
recording ColumnInfo at construction run in a subprocess, since ColumnInfo is bound once per process.
"""
import ast
import ctypes
import gc
import io
import sys
import traceback
import weakref

import pytest

import standin_info

pytest.importorskip("brackwell.common.columns.info")
from brackwell.common.columns.column import Column  # noqa: E402

U64 = 2**64
NEGATIVE = "can't convert negative value to unsigned PY_LONG_LONG"


class FakeDType:
    """Answers a Column's calls with set results and records them."""

    def __init__(self, rows=None, written=4, size=0, body=b"", total_rows=3):
        self.rows, self.written, self.size, self.body, self.total_rows = rows, written, size, body, total_rows
        self.calls = []

    def read(self):
        self.calls.append("read")
        return self.rows

    def skip(self):
        self.calls.append("skip")
        return "ignored"

    def write(self, value):
        self.calls.append(("write", value))
        return self.written

    def tell(self):
        self.calls.append("tell")
        return self.size

    def clear(self):
        self.calls.append("clear")
        return self.body


class FakeInfo:
    """A column description whose header and header length record every lookup."""

    def __init__(self, header=b"HEAD", header_length=10):
        self._header, self._header_length = header, header_length
        self.lookups = []

    @property
    def header(self):
        self.lookups.append("header")
        return self._header

    @property
    def header_length(self):
        self.lookups.append("header_length")
        return self._header_length


def make_column(cls=Column, info=None, dtype=None, **fields):
    column = cls.__new__(cls)
    column.info = FakeInfo() if info is None else info
    column.dtype = FakeDType() if dtype is None else dtype
    for name, value in fields.items():
        setattr(column, name, value)
    return column


def raises(exception, message, operation, *args, **kwargs):
    with pytest.raises(exception) as info:
        operation(*args, **kwargs)
    assert str(info.value) == message
    return info


# The Column method table, as another extension module sees it.

class ColumnTable(ctypes.Structure):
    _fields_ = [
        ("skip", ctypes.PYFUNCTYPE(None, ctypes.py_object, ctypes.c_int)),
        ("read", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)),
        ("write", ctypes.PYFUNCTYPE(ctypes.c_ulonglong, ctypes.py_object, ctypes.py_object, ctypes.c_int)),
        ("tell", ctypes.PYFUNCTYPE(ctypes.c_ulonglong, ctypes.py_object, ctypes.c_int)),
        ("clear", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)),
    ]


@pytest.fixture(scope="module")
def table():
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return ColumnTable.from_address(get_pointer(Column.__dict__["__vtable__"], None))


# The type.

def test_type_surface():
    assert (Column.__module__, Column.__qualname__, Column.__doc__) == (
        "brackwell.common.columns.column", "Column", "Column object.")
    assert Column.__init__.__doc__ == "Class initialization."
    assert Column.__iter__.__doc__ == "Iterator method."
    assert Column.__next__.__doc__ == "Next method."
    assert Column.total_rows.__doc__ == "Get total rows."
    assert type(Column.__dict__["__vtable__"]).__name__ == "PyCapsule"
    assert Column.__basicsize__ == 80


@pytest.mark.parametrize("name, doc", [
    ("skip", "Skip read native column."),
    ("read", "Read data from column."),
    ("write", "Write data into column."),
    ("tell", "Return current size."),
    ("clear", "Get column data and clean."),
])
def test_public_methods(name, doc):
    method = Column.__dict__[name]
    assert (method.__name__, method.__qualname__, method.__module__, method.__doc__) == (
        name, f"Column.{name}", "brackwell.common.columns.column", doc)
    column = make_column()
    assert getattr(column, name).__self__ is column


def test_type_is_immutable_and_instances_have_no_dict():
    with pytest.raises(TypeError):
        Column.read = None
    with pytest.raises(AttributeError):
        make_column().other = 1


# Attributes.

def test_new_object_holds_none_and_zero():
    column = Column.__new__(Column)
    assert [getattr(column, n) for n in ("column", "fileobj", "info", "dtype", "data", "iter_data")] == [None] * 6
    assert column.pos == 0


@pytest.mark.parametrize("name", ["fileobj", "info", "dtype", "data", "iter_data"])
def test_object_fields_take_anything_and_delete_to_none(name):
    column, value = Column.__new__(Column), object()
    setattr(column, name, value)
    assert getattr(column, name) is value
    delattr(column, name)
    assert getattr(column, name) is None


def test_column_field_takes_exactly_str_or_none():
    column = Column.__new__(Column)
    column.column = "name"
    for bad, type_name in [(5, "int"), (b"name", "bytes"), (type("Text", (str,), {})("x"), "Text")]:
        raises(TypeError, f"Expected str, got {type_name}", setattr, column, "column", bad)
        assert column.column == "name"
    del column.column
    assert column.column is None


@pytest.mark.parametrize("value, stored", [(3.7, 3), (True, 1), (U64 - 1, U64 - 1)])
def test_pos_converts(value, stored):
    column = Column.__new__(Column)
    column.pos = value
    assert column.pos == stored


@pytest.mark.parametrize("value, exception, message", [
    (-1, OverflowError, NEGATIVE),
    (U64, OverflowError, "int too big to convert"),
    ("7", TypeError, "an integer is required"),
])
def test_pos_refuses(value, exception, message):
    column = Column.__new__(Column)
    column.pos = 5
    raises(exception, message, setattr, column, "pos", value)
    assert column.pos == 5


def test_pos_cannot_be_deleted():
    column = Column.__new__(Column)
    raises(NotImplementedError, "__del__", delattr, column, "pos")


def test_total_rows_follows_dtype():
    column = Column.__new__(Column)
    raises(AttributeError, "'NoneType' object has no attribute 'total_rows'", getattr, column, "total_rows")
    column.dtype = FakeDType(total_rows=7)
    assert column.total_rows == 7
    column.dtype = FakeDType(total_rows="any object")
    assert column.total_rows == "any object"
    with pytest.raises(AttributeError):
        column.total_rows = 1
    with pytest.raises(AttributeError):
        del column.total_rows


def test_collector_sees_every_object_field_but_column():
    column = Column.__new__(Column)
    fields = {name: object() for name in ("fileobj", "info", "dtype", "data", "iter_data")}
    for name, value in fields.items():
        setattr(column, name, value)
    column.column = "name"
    assert gc.get_referents(column) == list(fields.values())


def test_cycle_through_a_column_is_collected():
    class Marker:
        pass

    column, marker = Column.__new__(Column), Marker()
    column.data = [column, marker]
    alive = weakref.ref(marker)
    del column, marker
    gc.collect()
    assert alive() is None


# Construction: argument binding and checks. They fail before ColumnInfo is called, so a fresh
# object keeps every field.

@pytest.mark.parametrize("args, kwargs, exception, message", [
    ((), {}, TypeError, "__init__() takes at least 2 positional arguments (0 given)"),
    (("a",), {}, TypeError, "__init__() takes at least 2 positional arguments (1 given)"),
    (("a", "b", None, 0, 1), {}, TypeError, "__init__() takes at most 4 positional arguments (5 given)"),
    ((), {"dtype": "UInt8"}, TypeError, "__init__() takes at least 2 positional arguments (0 given)"),
    (("a",), {"fileobj": None}, TypeError, "__init__() takes at least 2 positional arguments (1 given)"),
    (("a", "b"), {"rows": 1}, TypeError, "__init__() got an unexpected keyword argument 'rows'"),
    (("a", "b"), {"column": "c"}, TypeError, "__init__() got multiple values for keyword argument 'column'"),
    # total_rows is converted first, then column is checked, then dtype
    ((b"a", 1, None, -1), {}, OverflowError, NEGATIVE),
    ((b"a", 1), {}, TypeError, "Argument 'column' has incorrect type (expected str, got bytes)"),
    (("a", 1), {}, TypeError, "Argument 'dtype' has incorrect type (expected str, got int)"),
    ((type("Text", (str,), {})("a"), "UInt8"), {}, TypeError,
     "Argument 'column' has incorrect type (expected str, got Text)"),
    (("a", "UInt8"), {"total_rows": U64}, OverflowError, "int too big to convert"),
    (("a", "UInt8"), {"total_rows": "3"}, TypeError, "an integer is required"),
])
def test_constructor_refuses(args, kwargs, exception, message):
    column = Column.__new__(Column)
    raises(exception, message, column.__init__, *args, **kwargs)
    assert (column.column, column.fileobj, column.info, column.pos) == (None, None, None, 0)


# Reading and iteration.

def test_read_asks_the_dtype_once_and_caches_the_list():
    dtype = FakeDType(rows=[1, None, 3])
    column = make_column(dtype=dtype)
    rows = column.read()
    assert rows == [1, None, 3] and column.data is rows
    assert column.read() is rows
    assert dtype.calls == ["read"]


def test_empty_rows_are_asked_for_again():
    dtype = FakeDType(rows=[])
    column = make_column(dtype=dtype)
    column.read()
    column.read()
    assert list(column) == []
    assert dtype.calls == ["read"] * 3


def test_read_of_a_non_list_keeps_it_and_fails_on():
    dtype = FakeDType(rows=(1, 2))
    column = make_column(dtype=dtype)
    raises(TypeError, "Expected list, got tuple", column.read)
    assert column.data == (1, 2)
    raises(TypeError, "Expected list, got tuple", column.read)
    raises(TypeError, "Expected list, got tuple", iter, column)
    assert dtype.calls == ["read"]


def test_read_without_rows_returns_none():
    column = make_column(dtype=FakeDType(rows=None))
    assert column.read() is None
    assert column.data is None


def test_read_failures_leave_data():
    class Falsy:
        def __bool__(self):
            raise ZeroDivisionError

    column = make_column(data=Falsy())
    with pytest.raises(ZeroDivisionError):
        column.read()
    column.data, column.dtype = None, None
    raises(AttributeError, "'NoneType' object has no attribute 'read'", column.read)
    assert column.data is None


def test_data_assigned_from_python_is_read_and_iterated():
    dtype = FakeDType(rows=[1])
    column = make_column(dtype=dtype, data=["x", "y"])
    assert column.read() == ["x", "y"]
    assert list(column) == ["x", "y"]
    assert dtype.calls == []


def test_skip_only_asks_the_dtype():
    dtype = FakeDType(rows=[1])
    column = make_column(dtype=dtype)
    assert column.skip() is None
    assert dtype.calls == ["skip"]
    assert (column.data, column.iter_data, column.pos) == (None, None, 0)


def test_iterating_twice_reads_once():
    dtype = FakeDType(rows=[1, 2, 3])
    column = make_column(dtype=dtype)
    assert list(column) == [1, 2, 3]
    assert list(column) == [1, 2, 3]
    assert dtype.calls == ["read"]


def test_nested_loops_share_one_position():
    column = make_column(dtype=FakeDType(rows=[1, 2, 3]))
    pairs = [(outer, inner) for outer in column for inner in column]
    assert pairs == [(1, 1), (1, 2), (1, 3)]


def test_next_continues_iter_data_and_ends_with_stop_iteration():
    column = make_column()
    raises(TypeError, "NoneType object is not an iterator", next, column)
    raises(TypeError, "NoneType object is not an iterator", column.__next__)
    column.iter_data = iter("ab")
    assert next(column) == "a"
    assert column.__next__() == "b"
    with pytest.raises(StopIteration) as stop:
        column.__next__()
    assert stop.value.args == ()


def test_iteration_uses_a_subclass_read():
    class Listed(Column):
        def read(self):
            self.data = ["own"]
            return self.data

    class Forgetful(Column):
        def read(self):
            return [1]

    assert list(make_column(Listed)) == ["own"]
    raises(TypeError, "'NoneType' object is not iterable", iter, make_column(Forgetful))


# Writing.

def test_first_write_counts_the_header():
    dtype = FakeDType(written=4)
    column = make_column(dtype=dtype)
    assert column.write("a") == 14 and column.pos == 14
    assert column.write(data="b") == 4 and column.pos == 18
    assert dtype.calls == [("write", "a"), ("write", "b")]
    assert column.info.lookups == ["header_length"]


def test_zero_header_length_is_counted_while_pos_is_zero():
    info = FakeInfo(header_length=0)
    column = make_column(info=info, dtype=FakeDType(written=0))
    assert column.write(1) == 0 and column.write(2) == 0 and column.pos == 0
    assert info.lookups == ["header_length"] * 2
    column.dtype.written = 5
    assert column.write(3) == 5 and column.pos == 5


def test_write_with_pos_set_skips_the_header():
    info = FakeInfo()
    column = make_column(info=info, pos=100)
    assert column.write(1) == 4 and column.pos == 104
    assert info.lookups == []


def test_write_result_wraps_modulo_two_to_the_64():
    column = make_column(dtype=FakeDType(written=-3), pos=10)
    assert column.write(1) == U64 - 3
    assert column.pos == 7


@pytest.mark.parametrize("info, written, pos, exception, message, pos_after", [
    (FakeInfo(), None, 0, TypeError, "unsupported operand type(s) for +=: 'int' and 'NoneType'", 10),
    (None, 4, 0, AttributeError, "'NoneType' object has no attribute 'header_length'", 0),
    (FakeInfo(header_length=-1), 4, 0, OverflowError, NEGATIVE, 0),
    (FakeInfo(), 1, U64 - 1, OverflowError, "int too big to convert", U64 - 1),
    (FakeInfo(), -11, 0, OverflowError, NEGATIVE, 10),
])
def test_write_failures(info, written, pos, exception, message, pos_after):
    column = make_column(dtype=FakeDType(written=written), pos=pos)
    column.info = info
    raises(exception, message, column.write, 1)
    assert column.pos == pos_after


def test_tell_adds_the_header_length_and_ignores_pos():
    column = make_column(dtype=FakeDType(size=6))
    assert column.tell() == 16
    column.pos = 99
    assert column.tell() == 16


@pytest.mark.parametrize("info, size, exception, message", [
    (FakeInfo(), None, TypeError, "unsupported operand type(s) for +: 'int' and 'NoneType'"),
    (None, 0, AttributeError, "'NoneType' object has no attribute 'header_length'"),
    (FakeInfo(), -11, OverflowError, NEGATIVE),
])
def test_tell_failures(info, size, exception, message):
    column = make_column(dtype=FakeDType(size=size))
    column.info = info
    raises(exception, message, column.tell)


class BufferingDType(FakeDType):
    """Counts what write reports and what clear hands out, as a DType does."""

    def write(self, value):
        super().write(value)
        self.size += len(value)
        self.body += value
        return len(value)

    def clear(self):
        body, self.body, self.size = self.body, b"", 0
        return body


def test_pos_matches_tell_until_clear():
    column = make_column(info=FakeInfo(header=b"0123456789"), dtype=BufferingDType())
    for value in (b"ab", b"c", b""):
        column.write(value)
        assert column.pos == column.tell()
    assert column.clear() == b"0123456789abc"
    assert column.pos == 13 and column.tell() == 10
    assert column.write(b"de") == 2
    assert column.pos == 15 and column.tell() == 12


@pytest.mark.parametrize("header, body, joined", [
    (b"HEAD", b"body", b"HEADbody"),
    (b"HEAD", b"", b"HEAD"),
    (bytearray(b"HEAD"), b"body", b"HEADbody"),
    (memoryview(b"HEAD"), bytearray(b"body"), b"HEADbody"),
])
def test_clear_joins_header_and_body(header, body, joined):
    column = make_column(info=FakeInfo(header=header), dtype=FakeDType(body=body), pos=5, data=[1])
    result = column.clear()
    assert type(result) is bytes and result == joined
    assert (column.pos, column.data, column.iter_data) == (5, [1], None)


def test_clear_refuses_a_header_that_is_not_bytes_like_before_clearing_the_dtype():
    dtype = FakeDType(body=b"rows")
    column = make_column(info=FakeInfo(header="HEAD"), dtype=dtype)
    raises(TypeError, "sequence item 0: expected a bytes-like object, str found", column.clear)
    assert dtype.calls == []
    strided = memoryview(b"HEAD")[::2]
    column.info = FakeInfo(header=strided)
    raises(TypeError, "sequence item 0: expected a bytes-like object, memoryview found", column.clear)
    assert dtype.calls == []


def test_clear_failures_after_the_header():
    dtype = FakeDType(body=None)
    column = make_column(dtype=dtype)
    raises(TypeError, "sequence item 1: expected a bytes-like object, NoneType found", column.clear)
    assert dtype.calls == ["clear"]
    column.info = None
    raises(AttributeError, "'NoneType' object has no attribute 'header'", column.clear)
    assert dtype.calls == ["clear"]


@pytest.mark.parametrize("name, args, kwargs, message", [
    ("read", (1,), {}, "read() takes exactly 0 positional arguments (1 given)"),
    ("skip", (1, 2), {}, "skip() takes exactly 0 positional arguments (2 given)"),
    ("tell", (), {"a": 1, "b": 2}, "tell() got an unexpected keyword argument 'a'"),
    ("clear", (1,), {}, "clear() takes exactly 0 positional arguments (1 given)"),
    ("write", (), {}, "write() takes exactly 1 positional argument (0 given)"),
    ("write", (1, 2), {}, "write() takes exactly 1 positional argument (2 given)"),
    ("write", (1,), {"data": 2}, "write() got multiple values for keyword argument 'data'"),
    ("write", (), {"value": 2}, "write() got an unexpected keyword argument 'value'"),
])
def test_method_arguments(name, args, kwargs, message):
    column = make_column()
    raises(TypeError, message, getattr(column, name), *args, **kwargs)
    assert column.dtype.calls == []


# The method table: with the flag zero an override defined in Python runs, with it set the built-in
# behaviour runs.

class Overriding(Column):
    def skip(self):
        self.dtype.calls.append("override skip")
        return "dropped"

    def read(self):
        return self.dtype.rows

    def write(self, data):
        return self.dtype.written

    def tell(self):
        return self.dtype.size

    def clear(self):
        return self.dtype.body


@pytest.mark.parametrize("cls, flag, expected", [
    (Column, 0, "built-in"),
    (Overriding, 0, "override"),
    (Overriding, 1, "built-in"),
])
def test_table_entries_defer_to_overrides(table, cls, flag, expected):
    dtype = FakeDType(rows=[7], written=5, size=6, body=b"body")
    column = make_column(cls, dtype=dtype)
    skip_result = table.skip(column, flag)
    results = (table.read(column, flag), table.write(column, "v", flag), table.tell(column, flag),
               table.clear(column, flag))
    if expected == "override":
        assert skip_result is None and dtype.calls == ["override skip"]
        assert results == ([7], 5, 6, b"body")
    else:
        assert dtype.calls == ["skip", "read", ("write", "v"), "tell", "clear"]
        assert results == ([7], 15, 16, b"HEADbody")


@pytest.mark.parametrize("entry, args, result, exception, message", [
    ("read", (), (1,), TypeError, "Expected list, got tuple"),
    ("clear", (), "text", TypeError, "Expected bytes, got str"),
    ("write", ("v",), -1, OverflowError, NEGATIVE),
    ("tell", (), "7", TypeError, "an integer is required"),
    ("tell", (), U64, OverflowError, "int too big to convert"),
])
def test_table_converts_override_results(table, entry, args, result, exception, message):
    column = make_column(type("Sub", (Column,), {entry: lambda self, *args: result}))
    raises(exception, message, getattr(table, entry), column, *args, 0)


@pytest.mark.parametrize("entry, result, converted", [
    ("read", None, None), ("clear", None, None), ("tell", 7.9, 7), ("write", True, 1),
])
def test_table_accepts_override_results(table, entry, result, converted):
    column = make_column(type("Sub", (Column,), {entry: lambda self, *args: result}))
    args = ("v",) if entry == "write" else ()
    assert getattr(table, entry)(column, *args, 0) == converted


def test_override_is_looked_up_on_the_object_at_every_call(table):
    class Inheriting(Column):
        pass

    column = make_column(Inheriting, dtype=FakeDType(rows=[1]))
    assert table.read(column, 0) == [1]
    column.read = lambda: ["instance"]
    assert table.read(column, 0) == ["instance"]
    assert list(column) == [1]  # __iter__ discards what read returned and goes over data


def test_override_may_call_the_built_in_method(table):
    class Extending(Column):
        def read(self):
            return super().read() + ["extra"]

    column = make_column(Extending, dtype=FakeDType(rows=[1]))
    assert table.read(column, 0) == [1, "extra"]


def test_failing_override_lookup_propagates(table):
    class Hiding(Column):
        def __getattribute__(self, name):
            if name == "tell":
                raise LookupError(name)
            return super().__getattribute__(name)

    column = make_column(Hiding)
    with pytest.raises(LookupError):
        table.tell(column, 0)
    assert table.tell(column, 1) == 10


# Traceback entries name the failed operation and the module's source.

@pytest.mark.parametrize("operation, entries", [
    (lambda c: c.read(), ["Column.read"]),
    (lambda c: iter(c), ["Column.__iter__", "Column.read"]),
    (lambda c: next(c), ["Column.__next__"]),
    (lambda c: c.write(1), ["Column.write"]),
    (lambda c: c.tell(), ["Column.tell"]),
    (lambda c: c.clear(), ["Column.clear"]),
    (lambda c: c.skip(), ["Column.skip"]),
    (lambda c: c.__init__(1, 2), ["Column.__init__"]),
    (lambda c: setattr(c, "pos", -1), ["Column.pos.__set__"]),
])
def test_traceback_entries(operation, entries):
    column = Column.__new__(Column)
    with pytest.raises(Exception) as failure:
        operation(column)
    native = [(frame.name, frame.filename) for frame in traceback.extract_tb(failure.value.__traceback__)
              if frame.filename == "common/columns/column"]
    assert native == [(f"brackwell.common.columns.column.{entry}", "common/columns/column") for entry in entries]


# Reference leaks, on the debug interpreter.

class Raising:
    def __getattr__(self, name):
        raise KeyError(name)


LEAK_CASES = {
    "read": (lambda: make_column(dtype=FakeDType(rows=[1])).read(), None),
    "read wrong type": (lambda: make_column(dtype=FakeDType(rows=(1,))).read(), TypeError),
    "read failing dtype": (lambda: make_column(dtype=Raising()).read(), KeyError),
    "iterate": (lambda: list(make_column(dtype=FakeDType(rows=[1, 2]))), None),
    "iterate none": (lambda: iter(make_column(dtype=FakeDType(rows=None))), TypeError),
    "next without iterator": (lambda: next(make_column()), TypeError),
    "skip failing": (lambda: make_column(dtype=Raising()).skip(), KeyError),
    "write": (lambda: make_column().write(b"x"), None),
    "write header length": (lambda: make_column(info=FakeInfo(header_length=-1)).write(1), OverflowError),
    "write failing dtype": (lambda: make_column(dtype=Raising()).write(1), KeyError),
    "write bad result": (lambda: make_column(dtype=FakeDType(written=None)).write(1), TypeError),
    "write overflow": (lambda: make_column(dtype=FakeDType(written=-20)).write(1), OverflowError),
    "tell": (lambda: make_column().tell(), None),
    "tell failing": (lambda: make_column(dtype=FakeDType(size=None)).tell(), TypeError),
    "clear": (lambda: make_column().clear(), None),
    "clear bad header": (lambda: make_column(info=FakeInfo(header="h")).clear(), TypeError),
    "clear bad body": (lambda: make_column(dtype=FakeDType(body=None)).clear(), TypeError),
    "clear failing dtype": (lambda: make_column(dtype=Raising()).clear(), KeyError),
    "init arguments": (lambda: Column.__new__(Column).__init__("a", "b", rows=1), TypeError),
    "init total_rows": (lambda: Column.__new__(Column).__init__("a", "b", None, -1), OverflowError),
    "init type check": (lambda: Column.__new__(Column).__init__("a", 1), TypeError),
    "method arguments": (lambda: make_column().write(1, 2), TypeError),
    "set column": (lambda: setattr(make_column(), "column", 1), TypeError),
    "set pos": (lambda: setattr(make_column(), "pos", -1), OverflowError),
    "delete pos": (lambda: delattr(make_column(), "pos"), NotImplementedError),
    "total_rows": (lambda: Column.__new__(Column).total_rows, AttributeError),
    "override": (lambda: list(make_column(Overriding, dtype=FakeDType(rows=[1]), data=[1])), None),
}


@pytest.mark.parametrize("name", LEAK_CASES)
def test_no_leaks(assert_no_leaks, name):
    assert_no_leaks(*LEAK_CASES[name])


@pytest.mark.parametrize("entry, args, result, exception", [
    ("read", (), (1,), TypeError), ("clear", (), "text", TypeError), ("write", ("v",), -1, OverflowError),
    ("tell", (), [], TypeError), ("read", (), [1], None), ("clear", (), b"x", None),
])
def test_no_leaks_through_the_table(assert_no_leaks, table, entry, args, result, exception):
    column = make_column(type("Sub", (Column,), {entry: lambda self, *args: result}))
    assert_no_leaks(lambda: getattr(table, entry)(column, *args, 0), exception)


# Construction with a recording ColumnInfo, in a fresh interpreter.

@pytest.fixture
def run_standin(run_python):
    """Runs a script with a recording ColumnInfo bound (module `s`); returns the value it prints."""

    def run(script):
        output = run_python(standin_info.prelude() + "import standin_info as s\ns.install(s.column_info_type())\n"
                            "from brackwell.common.columns.column import Column\n" + script)
        return ast.literal_eval(output.strip().splitlines()[-1])

    return run


@pytest.mark.parametrize("arguments, total_rows, name, type_name, fileobj", [
    ('"a", "UInt8"', 0, "a", "UInt8", None),
    ("None, None", 0, None, None, None),
    ('"a", "String", "stream", 2.9', 2, "a", "String", "stream"),
    ('dtype="Int8", column="b", total_rows=True, fileobj="stream"', 1, "b", "Int8", "stream"),
])
def test_constructor_builds_column_info_then_dtype(run_standin, arguments, total_rows, name, type_name, fileobj):
    calls, state = run_standin(f"""
column = Column({arguments})
print((s.calls, (column.column, column.fileobj, type(column.info).__name__, column.dtype, column.data,
                 column.iter_data, column.pos)))
""")
    assert calls == [("ColumnInfo", [("total_rows", total_rows), ("column", name), ("dtype", type_name)]),
                     ("make_dtype", [("fileobj", fileobj)])]
    assert state == (name, fileobj, "ColumnInfo", ("dtype over", fileobj), None, None, 0)


def test_constructor_checks_before_calling_column_info(run_standin):
    calls = run_standin("""
for arguments in [("a", "UInt8", None, -1), (b"a", "UInt8"), ("a", 1), ("a",)]:
    try:
        Column(*arguments)
    except (TypeError, OverflowError):
        pass
print(s.calls)
""")
    assert calls == []


@pytest.mark.parametrize("fail_in, info, dtype", [
    ("ColumnInfo", "old", "old"),
    ("make_dtype", "new", "old"),
    (None, "new", "new"),
])
def test_constructor_run_again(run_standin, fail_in, info, dtype):
    result = run_standin(f"""
column = Column("old", "UInt8", "old stream")
old_info, old_dtype = column.info, column.dtype
column.data, column.iter_data, column.pos = [1], iter([]), 5
s.fail_in = {fail_in!r}
try:
    column.__init__("new", "String", "new stream")
    failure = None
except LookupError as error:
    failure = str(error)
print((failure, column.column, column.fileobj, "old" if column.info is old_info else "new",
       "old" if column.dtype is old_dtype else "new", column.data, column.iter_data is None, column.pos))
""")
    if fail_in:
        assert result == (f"{fail_in} failed", "new", "new stream", info, dtype, [1], False, 5)
    else:
        assert result == (None, "new", "new stream", "new", "new", None, True, 0)


def test_construction_leaks_nothing(run_standin):
    if not hasattr(sys, "gettotalrefcount"):
        pytest.skip("reference counts need the debug interpreter")
    growth = run_standin("""
import gc, sys

def build():
    try:
        Column("a", "UInt8", "stream", 3)
    except LookupError:
        pass

def measure():
    for _ in range(20):
        build()
    gc.collect()
    refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
    for _ in range(300):
        build()
        s.calls.clear()
    gc.collect()
    return sys.gettotalrefcount() - refs, sys.getallocatedblocks() - blocks

growth = []
for s.fail_in in (None, "ColumnInfo", "make_dtype"):
    growth.append(measure())
print(growth)
""")
    assert all(refs < 10 and blocks < 10 for refs, blocks in growth), growth


# Round trips through the real ColumnInfo and DType: rows written through a Column come back from a
# new Column reading the bytes that clear() handed out, past the header.

ROUND_TRIPS = [
    ("UInt8", [0, 1, 255]), ("UInt16", [0, 2**16 - 1]), ("UInt32", [0, 2**32 - 1]), ("UInt64", [0, 2**64 - 1]),
    ("Int8", [-128, 127]), ("Int16", [-2**15, 2**15 - 1]), ("Int32", [-2**31, 2**31 - 1]),
    ("Int64", [-2**63, 2**63 - 1]), ("Float32", [0.0, 1.5, -2.25]), ("Float64", [0.1, -1e300]),
    ("String", ["", "x", "\u00fcn\u00efcode"]), ("Nullable(String)", [None, "x", ""]),
    ("Nullable(Int32)", [None, 5, -1]),
]


@pytest.mark.parametrize("type_name, rows", ROUND_TRIPS)
def test_round_trip(type_name, rows):
    pytest.importorskip("brackwell.common.dtypes.objects.dtype")
    writer = Column("c", type_name)
    for row in rows:
        writer.write(row)
        assert writer.pos == writer.tell()
    blob = writer.clear()
    header_length = writer.info.header_length
    assert blob[:header_length] == bytes([1]) + b"c" + bytes([len(type_name)]) + type_name.encode()
    for consume in (list, Column.skip):
        stream = io.BytesIO(blob + b"next")
        stream.seek(header_length)
        reader = Column("c", type_name, stream, len(rows))
        if consume is list:
            assert list(reader) == rows
        else:
            consume(reader)
        assert stream.read() == b"next"
