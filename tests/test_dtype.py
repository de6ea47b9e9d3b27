import ctypes
import gc
import io
import math
import struct
import traceback
import weakref

import pytest

from brackwell.common.dtypes.objects.dtype import DType
from brackwell.common.length import write_length

QUALIFIED = "brackwell.common.dtypes.objects.dtype.DType."
OBJECT_FIELDS = ("fileobj", "dtype", "name", "is_nullable", "length", "precision", "scale", "tzinfo", "enumcase",
                 "nullable_map", "nullable_buffer", "writable_buffer")
INTEGER_FIELDS = ("is_float", "total_rows", "pos")
PARAMS = ("P", "S", "TZ", "E")  # precision, scale, tzinfo, enumcase handed to every codec call


class Codec:
    """A value codec for fixed-width values packed with `fmt`; records every call it gets."""

    def __init__(self, name="Int32", fmt="<i"):
        self.name = name
        self.fmt = fmt
        self.calls = []

    def read(self, fileobj, *params):
        self.calls.append(("read", *params))
        return struct.unpack(self.fmt, fileobj.read(struct.calcsize(self.fmt)))[0]

    def write(self, value, *params):
        self.calls.append(("write", value, *params))
        return bytes(struct.calcsize(self.fmt)) if value is None else struct.pack(self.fmt, value)


class RecordingFile(io.BytesIO):
    def __init__(self, data=b""):
        super().__init__(data)
        self.reads = []

    def read(self, size=-1):
        self.reads.append(size)
        return super().read(size)


def make(data=b"", *, nullable=False, rows=0, codec=None, length=4):
    return DType(RecordingFile(data), codec or Codec(), nullable, length, *PARAMS, total_rows=rows)


def int32s(*values):
    return b"".join(struct.pack("<i", v) for v in values)


def entry_names(excinfo):
    return [frame.name for frame in traceback.extract_tb(excinfo.tb)]


# ---- construction and attributes ---------------------------------------------------------------------

def test_new_object_holds_none_and_zeros():
    obj = DType.__new__(DType)
    assert [getattr(obj, f) for f in OBJECT_FIELDS] == [None] * 12
    assert [getattr(obj, f) for f in INTEGER_FIELDS] == [0, 0, 0]
    assert obj.read() == [] and obj.tell() == 0
    with pytest.raises(AttributeError, match=r"^'NoneType' object has no attribute 'extend'$"):
        obj.clear()


def test_constructor_stores_arguments_unchanged():
    fileobj, codec, nullable, length, *params = object(), Codec("Int64"), object(), object(), *PARAMS
    obj = DType(fileobj, codec, nullable, length, *params)
    assert obj.fileobj is fileobj and obj.dtype is codec and obj.is_nullable is nullable and obj.length is length
    assert (obj.precision, obj.scale, obj.tzinfo, obj.enumcase) == PARAMS
    assert (obj.name, obj.is_float, obj.total_rows, obj.pos) == ("Int64", 0, 0, 0)
    lists = obj.nullable_map, obj.nullable_buffer, obj.writable_buffer
    assert lists == ([], [], []) and len({id(x) for x in lists}) == 3
    other = DType(fileobj, codec, nullable, length, *params)
    assert other.nullable_map is not obj.nullable_map and other.writable_buffer is not obj.writable_buffer


def test_constructor_by_keyword_and_again_on_a_used_object():
    obj = make(rows=2)
    obj.write(1)
    old_buffer = obj.writable_buffer
    obj.__init__(fileobj=None, dtype=Codec("Float32"), is_nullable=True, length=None, precision=1, scale=2,
                 tzinfo=3, enumcase=4, total_rows=7)
    assert (obj.name, obj.is_float, obj.total_rows, obj.pos, obj.writable_buffer) == ("Float32", 1, 7, 0, [])
    assert old_buffer == [struct.pack("<i", 1)]  # replaced, not emptied


@pytest.mark.parametrize("name, is_float", [
    ("Float32", 1), ("Nullable(Float64)", 1), ("BFloat", 1), ("Int32", 0), ("float64", 0), ("FLOAT", 0), ("", 0),
])
def test_is_float_from_codec_name(name, is_float):
    assert make(codec=Codec(name)).is_float == is_float


@pytest.mark.parametrize("total_rows, expected", [(True, 1), (3.9, 3), (2**64 - 1, 2**64 - 1)])
def test_total_rows_conversion(total_rows, expected):
    assert DType(None, Codec(), False, 4, *PARAMS, total_rows).total_rows == expected


class StrSub(str):
    pass


class ListSub(list):
    pass


class IntSub(int):
    pass


class IntLike:
    def __init__(self, result):
        self.result = result

    def __int__(self):
        return self.result


def codec_named(name):
    codec = Codec()
    codec.name = name
    return codec


ARGS8 = (None, Codec(), False, 4, *PARAMS)


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, "__init__() takes at least 8 positional arguments (0 given)"),
    (ARGS8[:7], {}, TypeError, "__init__() takes at least 8 positional arguments (7 given)"),
    (ARGS8 + (1, 2), {}, TypeError, "__init__() takes at most 9 positional arguments (10 given)"),
    (ARGS8 + (1, 2), {"bogus": 1}, TypeError, "__init__() takes at most 9 positional arguments (10 given)"),
    (ARGS8[:2], {"is_nullable": True}, TypeError, "__init__() takes at least 8 positional arguments (3 given)"),
    (ARGS8, {"fileobj": 1}, TypeError, "__init__() got multiple values for keyword argument 'fileobj'"),
    (ARGS8, {"bogus": 1}, TypeError, "__init__() got an unexpected keyword argument 'bogus'"),
    (ARGS8, {"total_rows": -1}, OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
    (ARGS8, {"total_rows": 2**64}, OverflowError, None),
    (ARGS8, {"total_rows": "3"}, TypeError, "an integer is required"),
    (ARGS8, {"total_rows": IntLike("3")}, TypeError, "__int__ returned non-int (type str)"),
])
def test_constructor_argument_errors_leave_object_unchanged(args, kwargs, error, message):
    obj = make(rows=5)
    before = [getattr(obj, f) for f in OBJECT_FIELDS + INTEGER_FIELDS]
    with pytest.raises(error) as excinfo:
        obj.__init__(*args, **kwargs)
    if message:
        assert str(excinfo.value) == message
    assert [getattr(obj, f) for f in OBJECT_FIELDS + INTEGER_FIELDS] == before
    assert entry_names(excinfo)[-1] == QUALIFIED + "__init__"


@pytest.mark.parametrize("codec, error, message, name_after", [
    (codec_named(None), TypeError, "'NoneType' object is not iterable", None),
    (codec_named(StrSub("Float")), TypeError, "Expected str, got StrSub", "Int32"),
    (codec_named(b"Int8"), TypeError, "Expected str, got bytes", "Int32"),
    (object(), AttributeError, "'object' object has no attribute 'name'", "Int32"),
])
def test_codec_name_errors_leave_partial_state(codec, error, message, name_after):
    obj = make(rows=5, codec=Codec("Int32"))
    fileobj = RecordingFile()
    map_before = obj.nullable_map
    with pytest.raises(error, match=f"^{message}$"):
        obj.__init__(fileobj, codec, True, None, 1, 2, 3, 4, 9)
    assert obj.fileobj is fileobj and obj.dtype is codec and obj.name == name_after
    assert (obj.is_nullable, obj.length, obj.total_rows, obj.nullable_map) == (False, 4, 5, map_before)


@pytest.mark.parametrize("field", ["fileobj", "dtype", "is_nullable", "length", "precision", "scale", "tzinfo",
                                   "enumcase"])
def test_object_fields_take_anything_and_delete_to_none(field):
    obj, value = make(), object()
    setattr(obj, field, value)
    assert getattr(obj, field) is value
    delattr(obj, field)
    assert getattr(obj, field) is None


@pytest.mark.parametrize("field, good, bad, message", [
    ("name", "UInt8", StrSub("x"), "Expected str, got StrSub"),
    ("name", "UInt8", 5, "Expected str, got int"),
    ("nullable_map", [1], (1,), "Expected list, got tuple"),
    ("nullable_buffer", [b"x"], ListSub(), "Expected list, got ListSub"),
    ("writable_buffer", [b"x"], b"x", "Expected list, got bytes"),
])
def test_exact_type_fields(field, good, bad, message):
    obj = make()
    setattr(obj, field, good)
    assert getattr(obj, field) is good
    with pytest.raises(TypeError, match=f"^{message}$") as excinfo:
        setattr(obj, field, bad)
    assert getattr(obj, field) is good
    assert entry_names(excinfo)[-1] == QUALIFIED + field + ".__set__"
    setattr(obj, field, None)
    assert getattr(obj, field) is None
    setattr(obj, field, good)
    delattr(obj, field)
    assert getattr(obj, field) is None


@pytest.mark.parametrize("field, value, expected", [
    ("is_float", -1, -1), ("is_float", 32767, 32767), ("is_float", True, 1), ("is_float", 2.9, 2),
    ("total_rows", 2**64 - 1, 2**64 - 1), ("pos", IntLike(7), 7), ("pos", -0.5, 0),
])
def test_integer_fields_convert(field, value, expected):
    obj = make()
    setattr(obj, field, value)
    assert getattr(obj, field) == expected


@pytest.mark.parametrize("field, value, error, message", [
    ("is_float", 40000, OverflowError, "value too large to convert to short"),
    ("is_float", -32769, OverflowError, "value too large to convert to short"),
    ("is_float", 2**40, OverflowError, "Python int too large to convert to C int"),
    ("total_rows", -1, OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
    ("pos", 2**64, OverflowError, "int too big to convert"),
    ("pos", "1", TypeError, "an integer is required"),
    ("total_rows", IntLike(1.5), TypeError, r"__int__ returned non-int \(type float\)"),
])
def test_integer_field_errors_keep_value(field, value, error, message):
    obj = make()
    setattr(obj, field, 3)
    with pytest.raises(error, match=message):
        setattr(obj, field, value)
    assert getattr(obj, field) == 3


def test_int_subclass_from_dunder_int_is_accepted_with_warning():
    obj = make()
    with pytest.warns(DeprecationWarning, match=r"__int__ returned non-int \(type IntSub\).  The ability"):
        obj.pos = IntLike(IntSub(9))
    assert obj.pos == 9


@pytest.mark.parametrize("field", INTEGER_FIELDS)
def test_integer_fields_cannot_be_deleted(field):
    obj = make()
    setattr(obj, field, 1)
    with pytest.raises(NotImplementedError, match="^__del__$"):
        delattr(obj, field)
    assert getattr(obj, field) == 1


def test_no_other_attributes_and_name_does_not_touch_is_float():
    obj = make(codec=Codec("Float64"))
    obj.name = "Int8"
    assert obj.is_float == 1
    obj.is_float = 0
    assert obj.name == "Int8"
    with pytest.raises(AttributeError):
        obj.extra = 1


# ---- reading ------------------------------------------------------------------------------------------

def test_read_plain_column():
    codec = Codec()
    obj = make(int32s(7, -1, 9), rows=3, codec=codec)
    assert obj.read() == [7, -1, 9]
    assert obj.nullable_map == [] and obj.fileobj.reads == [4, 4, 4]
    assert codec.calls == [("read", 4, *PARAMS)] * 3


def test_read_nullable_column_loads_the_map_first():
    codec = Codec()
    obj = make(b"\x00\x01\x00" + int32s(7, 0, 9), nullable=True, rows=3, codec=codec)
    assert obj.read() == [7, None, 9]
    assert obj.nullable_map == [False, True, False]
    assert obj.fileobj.reads == [1, 1, 1, 4, 4, 4] and len(codec.calls) == 3


def test_read_again_keeps_the_map_and_reads_further_values():
    obj = make(b"\x01\x00" + int32s(1, 2, 3, 4), nullable=True, rows=2)
    assert obj.read() == [None, 2]
    assert obj.read() == [None, 4]
    assert obj.fileobj.reads == [1, 1, 4, 4, 4, 4]


def test_prefilled_map_entries_use_their_truth():
    obj = make(int32s(1, 2, 3, 4), nullable=True, rows=4)
    obj.nullable_map = [0, None, b"", "x"]
    assert obj.read() == [1, 2, 3, None]
    assert obj.fileobj.reads == [4, 4, 4, 4]


def test_no_rows_reads_nothing():
    obj = make(b"\x01", nullable=True, rows=0)
    obj.nullable_map = None
    assert obj.read() == [] and obj.fileobj.reads == []


def test_read_errors_and_what_they_leave():
    obj = make(int32s(1, 2), nullable=True, rows=1)
    obj.nullable_map = None
    with pytest.raises(AttributeError, match=r"^'NoneType' object has no attribute 'append'$"):
        obj.read()
    assert obj.fileobj.reads == []

    obj = make(b"\x00\x01", nullable=True, rows=3)  # the map ends after two flags
    with pytest.raises(EOFError):
        obj.read()
    assert obj.nullable_map == [False, True]

    obj = make(int32s(1, 2), nullable=True, rows=2)
    obj.nullable_map = [False]
    with pytest.raises(IndexError, match="list index out of range"):
        obj.read()
    assert obj.fileobj.reads == [4, 4]  # the second value was read before its map entry was missed


def test_read_failure_in_codec_names_the_entries():
    obj = make(b"\x01\x02", rows=2)  # too short for one Int32
    with pytest.raises(struct.error) as excinfo:
        obj.read()
    names = entry_names(excinfo)
    assert names[names.index(QUALIFIED + "read"):][:3] == [QUALIFIED + "read", QUALIFIED + "read_dtype", "read"]
    assert traceback.extract_tb(excinfo.tb)[1].filename == "common/dtypes/objects/dtype"


class Unbooleable:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("setup, error, message", [
    (lambda o: setattr(o, "dtype", None), AttributeError, "'NoneType' object has no attribute 'read'"),
    (lambda o: setattr(o, "is_nullable", Unbooleable()), ZeroDivisionError, "no truth"),
    (lambda o: setattr(o, "fileobj", None), AttributeError, "'NoneType' object has no attribute 'read'"),
])
def test_read_propagates_errors(setup, error, message):
    obj = make(int32s(1), rows=1)
    setup(obj)
    with pytest.raises(error, match=f"^{message}$"):
        obj.read()


def test_read_refuses_more_rows_than_an_index_addresses():
    obj = make(rows=2**31)
    with pytest.raises(OverflowError, match="2147483648"):
        obj.read()
    assert obj.fileobj.reads == []


@pytest.mark.parametrize("nullable, length, rows, data, reads", [
    (True, 4, 10, b"", [10, 40]),
    (False, 4, 3, b"", [12]),
    (True, 4, 0, b"", [0, 0]),
    (True, None, 0, b"", [0]),
    (False, None, 0, b"", []),
    (False, None, 3, write_length(2) + b"ab" + write_length(0) + write_length(300) + b"x" * 300,
     [1, 2, 1, 0, 1, 1, 300]),
    (True, None, 2, b"\x00\x01" + write_length(1) + b"a" + write_length(1) + b"b", [2, 1, 1, 1, 1]),
    (False, 2.5, 3, b"", [7]),
])
def test_skip(nullable, length, rows, data, reads):
    obj = make(data, nullable=nullable, rows=rows, length=length)
    assert obj.skip() is None
    assert obj.fileobj.reads == reads
    assert obj.nullable_map == []


def test_skip_refuses_a_value_length_beyond_32_bits():
    obj = make(write_length(2**31) + b"rest", rows=1, length=None)
    with pytest.raises(OverflowError, match="2147483648") as excinfo:
        obj.skip()
    assert obj.fileobj.reads == [1] * 5  # the prefix bytes only: no read of the value
    assert entry_names(excinfo)[-1] == QUALIFIED + "skip"


@pytest.mark.parametrize("length, rows, error", [
    (2**20, 2**12, OverflowError),   # 2**32 bytes
    (-1, 2**31 + 1, OverflowError),
    ("ab", 2, TypeError),            # "abab" has no integer conversion
    (object(), 2, TypeError),
])
def test_skip_size_errors(length, rows, error):
    obj = make(rows=rows, length=length)
    with pytest.raises(error):
        obj.skip()
    assert obj.fileobj.reads == []


def test_skip_propagates_read_length_errors():
    obj = make(b"\x80", rows=1, length=None)  # a length prefix cut short
    with pytest.raises(EOFError):
        obj.skip()


# ---- writing ------------------------------------------------------------------------------------------

def test_write_plain_column():
    codec = Codec()
    obj = make(codec=codec)
    assert [obj.write(v) for v in (1, 2, 3)] == [4, 4, 4]
    assert (obj.pos, obj.tell(), obj.total_rows, obj.nullable_buffer) == (12, 12, 3, [])
    assert codec.calls == [("write", v, 4, *PARAMS) for v in (1, 2, 3)]
    buffer = obj.writable_buffer
    assert obj.clear() == int32s(1, 2, 3)
    assert buffer == [] and obj.writable_buffer is buffer and (obj.total_rows, obj.pos) == (0, 0)


def test_write_nullable_column_puts_flags_first():
    codec = Codec()
    obj = make(nullable=True, codec=codec)
    assert [obj.write(v) for v in (5, None, 6)] == [5, 5, 5]
    assert obj.nullable_buffer == [b"\x00", b"\x01", b"\x00"]
    assert [call[1] for call in codec.calls] == [5, None, 6]
    assert obj.tell() == 15
    assert obj.clear() == b"\x00\x01\x00" + int32s(5, 0, 6)
    assert obj.nullable_buffer == [] and obj.writable_buffer == []


class SelfUnequal:
    def __ne__(self, other):
        return True


NAN = float("nan")


@pytest.mark.parametrize("name, value, written, flag", [
    ("Int32", NAN, None, b"\x01"),
    ("Int32", SelfUnequal(), None, b"\x01"),
    ("Float64", NAN, NAN, b"\x00"),
    ("Float64", None, None, b"\x01"),
])
def test_values_unequal_to_themselves_are_null_unless_float(name, value, written, flag):
    codec = Codec(name, "<d")
    codec.write = lambda v, *params: codec.calls.append(v) or b"\x00" * 8
    obj = make(nullable=True, codec=codec)
    assert obj.write(value) == 9
    assert obj.nullable_buffer == [flag]
    got = codec.calls[0]
    assert got is None if written is None else math.isnan(got)


def test_tell_matches_clear_and_clear_resets_rows():
    obj = make(nullable=True, rows=5)
    assert obj.clear() == b"" and obj.total_rows == 0
    assert obj.clear() == b""
    for value in (1, None, 3, None):
        obj.write(value)
    assert obj.tell() == len(obj.clear()) == 20


def test_empty_chunks_still_count_rows():
    codec = Codec()
    codec.write = lambda *args: b""
    obj = make(codec=codec)
    assert obj.write(1) == 0 and obj.total_rows == 1


def write_state(obj):
    return (list(obj.nullable_buffer or ()), list(obj.writable_buffer or ()), obj.pos, obj.total_rows)


class CodecResult(Codec):
    def __init__(self, result):
        super().__init__()
        self.result = result

    def write(self, value, *params):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


@pytest.mark.parametrize("nullable", [False, True])
@pytest.mark.parametrize("setup, value, error, message", [
    (lambda o: setattr(o, "dtype", CodecResult("abcd")), 1, TypeError, "Expected bytes, got str"),
    (lambda o: setattr(o, "dtype", CodecResult(bytearray(4))), 1, TypeError, "Expected bytes, got bytearray"),
    (lambda o: setattr(o, "dtype", CodecResult(None)), 1, TypeError, "object of type 'NoneType' has no len()"),
    (lambda o: setattr(o, "dtype", CodecResult(ValueError("bad value"))), 1, ValueError, "bad value"),
    (lambda o: setattr(o, "dtype", None), 1, AttributeError, "'NoneType' object has no attribute 'write'"),
    (lambda o: setattr(o, "writable_buffer", None), 1, AttributeError,
     "'NoneType' object has no attribute 'append'"),
    (lambda o: setattr(o, "is_nullable", Unbooleable()), 1, ZeroDivisionError, "no truth"),
    (lambda o: None, type("Incomparable", (), {"__ne__": lambda s, o: 1 / 0})(), ZeroDivisionError, "division"),
])
def test_failed_write_changes_nothing(nullable, setup, value, error, message):
    obj = make(nullable=nullable)
    obj.write(7)
    setup(obj)
    before = write_state(obj)
    with pytest.raises(error, match=message) as excinfo:
        obj.write(value)
    assert write_state(obj) == before
    names = entry_names(excinfo)
    assert names.index(QUALIFIED + "write") < names.index(QUALIFIED + "write_dtype")


def test_failed_write_keeps_the_column_body_consistent():
    obj = make(nullable=True)
    obj.write(1)
    good = obj.dtype
    obj.dtype = CodecResult(ValueError("bad value"))
    with pytest.raises(ValueError):
        obj.write(None)
    obj.dtype = good
    obj.write(None)
    assert obj.tell() == 10
    assert obj.clear() == b"\x00\x01" + int32s(1, 0)


def test_write_to_a_none_flag_buffer():
    obj = make(nullable=True)
    obj.nullable_buffer = None
    with pytest.raises(AttributeError, match=r"^'NoneType' object has no attribute 'append'$"):
        obj.write(1)
    assert (obj.pos, obj.total_rows, obj.writable_buffer) == (0, 0, [])


@pytest.mark.parametrize("setup, error, message", [
    (lambda o: setattr(o, "nullable_buffer", None), AttributeError, "'NoneType' object has no attribute 'extend'"),
    (lambda o: setattr(o, "writable_buffer", None), TypeError, "'NoneType' object is not iterable"),
    (lambda o: o.writable_buffer.append("text"), TypeError, "expected a bytes-like object, str found"),
])
def test_clear_errors_keep_counts(setup, error, message):
    obj = make(nullable=True)
    obj.write(1)
    setup(obj)
    with pytest.raises(error, match=message) as excinfo:
        obj.clear()
    assert (obj.pos, obj.total_rows) == (5, 1)
    assert entry_names(excinfo)[-1] == QUALIFIED + "clear"


@pytest.mark.parametrize("call, message", [
    (lambda o: o.read(1), "read() takes exactly 0 positional arguments (1 given)"),
    (lambda o: o.skip(x=1), "skip() got an unexpected keyword argument 'x'"),
    (lambda o: o.tell(1, 2), "tell() takes exactly 0 positional arguments (2 given)"),
    (lambda o: o.clear(a=1, b=2), "clear() got an unexpected keyword argument 'a'"),
    (lambda o: o.write(), "write() takes exactly 1 positional argument (0 given)"),
    (lambda o: o.write(1, 2), "write() takes exactly 1 positional argument (2 given)"),
    (lambda o: o.write(1, dtype_value=2), "write() got multiple values for keyword argument 'dtype_value'"),
    (lambda o: o.write(value=2), "write() got an unexpected keyword argument 'value'"),
])
def test_method_argument_errors(call, message):
    with pytest.raises(TypeError) as excinfo:
        call(make())
    assert str(excinfo.value) == message


def test_write_by_keyword():
    obj = make()
    assert obj.write(dtype_value=3) == 4 and obj.writable_buffer == [int32s(3)]


# ---- the method table and overrides -------------------------------------------------------------------

class VTable(ctypes.Structure):
    _fields_ = [
        ("read_dtype", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)),
        ("write_dtype", ctypes.PYFUNCTYPE(None, ctypes.py_object, ctypes.py_object)),
        ("skip", ctypes.PYFUNCTYPE(None, ctypes.py_object, ctypes.c_int)),
        ("read", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)),
        ("write", ctypes.PYFUNCTYPE(ctypes.c_ulonglong, ctypes.py_object, ctypes.py_object, ctypes.c_int)),
        ("tell", ctypes.PYFUNCTYPE(ctypes.c_ulonglong, ctypes.py_object, ctypes.c_int)),
        ("clear", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)),
    ]


def method_table():
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return VTable.from_address(get_pointer(DType.__dict__["__vtable__"], None))


@pytest.fixture(scope="module")
def table():
    return method_table()


def test_table_entries_run_the_operations(table):
    obj = make(b"\x00\x01" + int32s(4, 5, 6), nullable=True, rows=2)
    assert table.read_dtype(obj, -1) is None  # the map's last entry marks row -1 as null
    assert table.read_dtype(obj, 0) == 5
    assert obj.nullable_map == [False, True]
    table.write_dtype(obj, None)
    assert (obj.pos, obj.total_rows) == (5, 3)
    assert table.write(obj, 8, 0) == 5 and table.tell(obj, 0) == 10
    assert table.clear(obj, 0) == b"\x01\x00" + int32s(0, 8)
    with pytest.raises(IndexError):
        table.read_dtype(obj, 2)


def test_read_dtype_with_no_map_is_not_subscriptable(table):
    obj = make(int32s(1), nullable=True, rows=0)
    obj.nullable_map = None
    with pytest.raises(TypeError, match=r"^'NoneType' object is not subscriptable$"):
        table.read_dtype(obj, 0)
    assert obj.fileobj.reads == [4]


class Overriding(DType):
    def __init__(self, *args, results=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.results = results or {}
        self.calls = []

    def _result(self, name, *args):
        self.calls.append((name, *args))
        return self.results[name]

    def skip(self):
        return self._result("skip")

    def read(self):
        return self._result("read")

    def write(self, value):
        return self._result("write", value)

    def tell(self):
        return self._result("tell")

    def clear(self):
        return self._result("clear")


def overriding(**results):
    return Overriding(RecordingFile(int32s(1)), Codec(), False, 4, *PARAMS, 1, results=results)


def test_table_honours_python_overrides_only_with_the_flag_zero(table):
    obj = overriding(skip="ignored", read=["r"], write=6, tell=IntLike(7), clear=b"c")
    assert table.skip(obj, 0) is None
    assert table.read(obj, 0) == ["r"] and table.write(obj, "v", 0) == 6
    assert table.tell(obj, 0) == 7 and table.clear(obj, 0) == b"c"
    assert obj.calls == [("skip",), ("read",), ("write", "v"), ("tell",), ("clear",)]
    obj.calls.clear()
    assert table.read(obj, 1) == [1] and table.write(obj, 2, 1) == 4 and table.tell(obj, 1) == 4
    assert table.clear(obj, 1) == int32s(2)
    assert obj.calls == []


def test_overrides_may_give_none(table):
    obj = overriding(read=None, clear=None)
    assert table.read(obj, 0) is None and table.clear(obj, 0) is None


@pytest.mark.parametrize("slot, args, result, error, message", [
    ("read", (), (1,), TypeError, "^Expected list, got tuple$"),
    ("read", (), ListSub(), TypeError, "^Expected list, got ListSub$"),
    ("clear", (), bytearray(), TypeError, "^Expected bytes, got bytearray$"),
    ("write", ("v",), -1, OverflowError, "^can't convert negative value to unsigned PY_LONG_LONG$"),
    ("tell", (), "3", TypeError, "^an integer is required$"),
    ("tell", (), None, TypeError, "^an integer is required$"),
])
def test_override_results_are_checked(table, slot, args, result, error, message):
    obj = overriding(**{slot: result})
    with pytest.raises(error, match=message) as excinfo:
        getattr(table, slot)(obj, *args, 0)
    assert entry_names(excinfo)[-1] == QUALIFIED + slot


def test_subclass_without_overrides_and_instance_overrides(table):
    class Plain(DType):
        pass

    obj = Plain(RecordingFile(int32s(3)), Codec(), False, 4, *PARAMS, 1)
    assert table.read(obj, 0) == [3]
    obj.read = lambda: ["from the instance"]  # looked up at every call
    assert table.read(obj, 0) == ["from the instance"]
    del obj.read
    obj.write = "not callable"
    with pytest.raises(TypeError, match="not callable"):
        table.write(obj, 1, 0)


def test_python_override_can_call_the_base_method(table):
    class Doubling(DType):
        def read(self):
            return super().read() * 2

        def write(self, value):
            return super().write(value) + 100

    obj = Doubling(RecordingFile(int32s(3)), Codec(), False, 4, *PARAMS, 1)
    assert obj.read() == [3, 3]
    assert table.write(obj, 1, 0) == 104 and obj.write(2) == 104 and obj.pos == 8


def test_failing_attribute_lookup_propagates(table):
    class Broken(DType):
        def __getattribute__(self, name):
            if name == "tell":
                raise LookupError("no tell")
            return super().__getattribute__(name)

    obj = Broken(None, Codec(), False, 4, *PARAMS)
    with pytest.raises(LookupError, match="no tell"):
        table.tell(obj, 0)
    assert DType.tell(obj) == 0


# ---- garbage collection --------------------------------------------------------------------------------

class Holder:
    pass


@pytest.mark.parametrize("field", ["fileobj", "dtype", "is_nullable", "length", "precision", "scale", "tzinfo",
                                   "enumcase"])
def test_cycles_through_object_fields_are_collected(field):
    holder = Holder()
    obj = make()
    holder.obj = obj
    setattr(obj, field, holder)
    watch = weakref.ref(holder)
    del holder, obj
    gc.collect()
    assert watch() is None


@pytest.mark.parametrize("field", ["nullable_map", "nullable_buffer", "writable_buffer"])
def test_cycles_through_lists_are_collected(field):
    holder = Holder()
    obj = Overriding(None, Codec(), False, 4, *PARAMS)  # a subclass instance, with its own dict
    holder.obj = obj
    getattr(obj, field).append(holder)
    watch = weakref.ref(holder)
    del holder, obj
    gc.collect()
    assert watch() is None


def test_collector_sees_every_object_field_but_name():
    obj = DType.__new__(DType)
    values = {field: Holder() for field in OBJECT_FIELDS if field != "name"}
    for field in ("nullable_map", "nullable_buffer", "writable_buffer"):
        values[field] = []
    for field, value in values.items():
        setattr(obj, field, value)
    obj.name = "".join(["Float", "32"])  # a string of its own, not shared with the module
    referents = gc.get_referents(obj)
    assert sorted(map(id, referents)) == sorted(map(id, values.values()))


# ---- leaks ---------------------------------------------------------------------------------------------

class CountingFile:
    """Serves a column of `rows` null flags, alternating 0 and 1, without holding them in memory."""

    def __init__(self):
        self.flags = (b"\x00", b"\x01")
        self.count = 0

    def read(self, size):
        self.count += 1
        return self.flags[self.count & 1]


class ConstantCodec:
    name = "UInt32"
    chunk = b"\x01\x02\x03\x04"

    def read(self, *args):
        return 7

    def write(self, value, *args):
        return self.chunk


def test_a_million_rows_leak_nothing(assert_no_leaks):
    rows = 1_000_000
    reader = DType(CountingFile(), ConstantCodec(), True, 4, None, None, None, None, rows)
    writer = DType(None, ConstantCodec(), True, 4, None, None, None, None)

    def read_and_write():
        reader.nullable_map = []
        assert len(reader.read()) == rows
        for value in range(rows):
            writer.write(value)
        assert len(writer.clear()) == 5 * rows

    assert_no_leaks(read_and_write, repeat=1)  # a leak per row adds 10**6


def read_past_the_map():
    obj = make(int32s(1, 2), nullable=True, rows=2)
    obj.nullable_map = [False]
    obj.read()


def write_without_value_buffer():
    obj = make(nullable=True)
    obj.writable_buffer = None
    obj.write(1)


def write_bad_chunk():
    obj = make(nullable=True)
    obj.dtype = CodecResult("x")
    obj.write(1)


def clear_bad_chunk():
    obj = make()
    obj.writable_buffer.append("x")
    obj.clear()


LEAK_CASES = {
    "init total_rows": lambda: DType(None, Codec(), False, 4, *PARAMS, total_rows=-1),
    "init name": lambda: DType(None, codec_named(None), False, 4, *PARAMS),
    "init arguments": lambda: DType(1, 2, bogus=3),
    "set name": lambda: setattr(make(), "name", 5),
    "set pos": lambda: setattr(make(), "pos", IntLike("x")),
    "delete pos": lambda: delattr(make(), "pos"),
    "read map": lambda: make(b"\x00", nullable=True, rows=2).read(),
    "read value": lambda: make(b"\x01", rows=1).read(),
    "read index": read_past_the_map,
    "skip length": lambda: make(write_length(2**31), rows=1, length=None).skip(),
    "skip size": lambda: make(rows=2**31, length=2).skip(),
    "write chunk": write_bad_chunk,
    "write buffer": write_without_value_buffer,
    "clear": clear_bad_chunk,
    "method arguments": lambda: make().write(1, 2),
    "override result": lambda: method_table().read(overriding(read=(1,)), 0),
    "override count": lambda: method_table().write(overriding(write=-1), 1, 0),
}


@pytest.mark.parametrize("operation", LEAK_CASES.values(), ids=LEAK_CASES.keys())
def test_error_paths_leak_nothing(assert_no_leaks, operation):
    assert_no_leaks(operation, Exception)
