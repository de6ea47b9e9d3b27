import copy
import ctypes
import io
import math
import pickle
import re
import weakref

import pytest

from brackwell.common.columns.info import ColumnInfo, parse_type
from brackwell.common.dtypes.codecs import Codec
from brackwell.common.dtypes.objects.dtype import DType

# Rows for every supported type; a Nullable column takes the same rows and None.
ROWS = {
    "UInt8": [0, 255, 7],
    "UInt16": [0, 65535, 300],
    "UInt32": [0, 2**32 - 1, 70000],
    "UInt64": [0, 2**64 - 1, 2**40],
    "Int8": [-128, 127, 0],
    "Int16": [-(2**15), 2**15 - 1, -1],
    "Int32": [-(2**31), 2**31 - 1, 5],
    "Int64": [-(2**63), 2**63 - 1, -5],
    "Float32": [0.0, -1.5, math.inf],
    "Float64": [0.1, -1e308, 5e-324],
    "String": ["", "x", "日本語" * 50],
}
WIDTHS = {"UInt8": 1, "UInt16": 2, "UInt32": 4, "UInt64": 8, "Int8": 1, "Int16": 2, "Int32": 4, "Int64": 8,
          "Float32": 4, "Float64": 8, "String": None}
COLUMN_TYPES = [*ROWS, *[f"Nullable({name})" for name in ROWS]]


def rows_for(dtype):
    inner = dtype.removeprefix("Nullable(").removesuffix(")")
    return ROWS[inner] + ([None, ROWS[inner][1]] if dtype != inner else [])


@pytest.mark.parametrize(
    "column, dtype, header",
    [
        ("x", "Int32", "0178" + "05" + b"Int32".hex()),
        ("", "String", "00" + "06" + b"String".hex()),
        ("é", "UInt8", "02c3a9" + "05" + b"UInt8".hex()),
        ("n" * 200, "Nullable(String)", "c801" + "6e" * 200 + "10" + b"Nullable(String)".hex()),
        (None, "UInt8", "00" + "05" + b"UInt8".hex()),
        ("x", None, "0178" + "00"),
    ],
)
def test_header(column, dtype, header):
    info = ColumnInfo(total_rows=3, column=column, dtype=dtype)
    assert info.header.hex() == header
    assert type(info.header) is bytes and info.header_length == len(info.header)
    assert (info.total_rows, info.column, info.dtype) == (3, column, dtype)


@pytest.mark.parametrize("name", ["column", "dtype", "total_rows", "header", "header_length", "codec", "length"])
def test_attributes_are_read_only(name):
    info = ColumnInfo(1, "x", "Int8")
    with pytest.raises(AttributeError):
        setattr(info, name, getattr(info, name))


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((-1, "x", "Int8"), {}, OverflowError, "^can't convert negative value to unsigned PY_LONG_LONG$"),
        (("3", "x", "Int8"), {}, TypeError, "^an integer is required$"),
        ((2**64, "x", "Int8"), {}, OverflowError, "^int too big to convert$"),
        ((1, b"x", "Int8"), {}, TypeError, r"^Argument 'column' has incorrect type \(expected str, got bytes\)$"),
        ((1, "x", 8), {}, TypeError, r"^Argument 'dtype' has incorrect type \(expected str, got int\)$"),
        ((1, "x"), {}, TypeError, r"^__init__\(\) takes exactly 3 positional arguments \(2 given\)$"),
        ((), {"column": "x", "dtype": "Int8"}, TypeError, r"^__init__\(\) takes exactly 3 positional arguments \(0 given\)$"),
        ((1, "x", "Int8"), {"rows": 1}, TypeError, r"^__init__\(\) got an unexpected keyword argument 'rows'$"),
        ((1, "x", "Int8"), {"column": "y"}, TypeError, "^__init__\\(\\) got multiple values for keyword argument 'column'$"),
    ],
)
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        ColumnInfo(*args, **kwargs)


@pytest.mark.parametrize("total_rows, stored", [(2.9, 2), (True, 1), (2**64 - 1, 2**64 - 1)])
def test_total_rows_follows_the_integer_conversion_rule(total_rows, stored):
    assert ColumnInfo(total_rows, "x", "Int8").total_rows == stored


def test_failed_init_leaves_the_description_unchanged():
    info = ColumnInfo(1, "a", "Int8")
    for args in [(2, "b", "Array(Int8)"), (-1, "b", "Int16"), (2, "b", "Int16(")]:
        with pytest.raises((ValueError, OverflowError)):
            info.__init__(*args)
    assert (info.total_rows, info.column, info.dtype, info.header, info.codec) == (
        1, "a", "Int8", b"\x01a\x04Int8", Codec("Int8"))
    info.__init__(2, "b", "Nullable(String)")
    assert (info.total_rows, info.header, info.codec) == (2, b"\x01b\x10Nullable(String)", Codec("String", True))


@pytest.mark.parametrize(
    "text, parsed",
    [
        ("Int32", ("Int32", ())),
        ("  Nullable ( Int32 )\n", ("Nullable", (("Int32", ()),))),
        ("FixedString(16)", ("FixedString", (16,))),
        ("Decimal(18, 4)", ("Decimal", (18, 4))),
        ("DateTime64(3, 'Europe/Berlin')", ("DateTime64", (3, "Europe/Berlin"))),
        ("Enum8('a' = 1, 'b' = -2, 'c'=+3)", ("Enum8", (("a", 1), ("b", -2), ("c", 3)))),
        ("Enum8('it''s' = 1)", ("Enum8", (("it's", 1),))),
        (r"Enum8('\'\\\n\t\0\x41\xC3\xA9\q' = 1)", ("Enum8", (("'\\\n\t\0Aéq", 1),))),
        (r"Enum8('\xff' = 1)", ("Enum8", (("\udcff", 1),))),
        ("Enum16('日本' = 300)", ("Enum16", (("日本", 300),))),
        ("Tuple(a UInt8, `b c` Nullable(String), \"d\" Int8)",
         ("Tuple", (("a", ("UInt8", ())), ("b c", ("Nullable", (("String", ()),))), ("d", ("Int8", ()))))),
        ("AggregateFunction(quantiles(0.5, 1e-3), UInt64)",
         ("AggregateFunction", (("quantiles", (0.5, 0.001)), ("UInt64", ())))),
        ("Map(String, Array(Nullable(UInt8)))",
         ("Map", (("String", ()), ("Array", (("Nullable", (("UInt8", ()),)),))))),
        ("JSON(max_dynamic_paths=10)", ("JSON", ((("max_dynamic_paths", ()), 10),))),
        ("Tuple()", ("Tuple", ())),
    ],
)
def test_parse_type(text, parsed):
    assert parse_type(text) == parsed


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "expected a type name at the end"),
        ("   ", "expected a type name at the end"),
        ("(Int32)", "expected a type name at position 0"),
        ("8Int", "expected a type name at position 0"),
        ("Int32(", "expected a type parameter at the end"),
        ("Int32)", "expected the end of the type name at position 5"),
        ("Nullable(Int32", "expected ',' or ')' at the end"),
        ("Nullable(Int32,)", "expected a type parameter at position 15"),
        ("Int32 x", "expected the end of the type name at position 6"),
        ("Enum8('a", "expected a closing quote at the end"),
        ("Enum8('a' = )", "expected a type parameter at position 12"),
        ("Enum8('a' = -)", "expected a digit at position 13"),
        ("Decimal(1e)", "expected an exponent at position 10"),
        (r"Enum8('\x4' = 1)", "expected two hexadecimal digits at position 9"),
        ("Enum8('é' = 1", "expected ',' or ')' at the end"),
        ("Enum8('é' = 1 2)", "expected ',' or ')' at position 14"),
    ],
)
def test_parse_errors(text, message):
    with pytest.raises(ValueError, match=f"^{re.escape(f'invalid ClickHouse type {text!r}: {message}')}$"):
        parse_type(text)


# Deeper than any C stack allows: the limit depends on the stack's size, not a count of levels.
TOO_DEEP = "Array(" * 1_000_000 + "UInt8" + ")" * 1_000_000


def test_deep_nesting_is_a_recursion_error():
    with pytest.raises(RecursionError, match="while parsing a ClickHouse type name"):
        parse_type(TOO_DEEP)


def test_deep_nesting_leaks_nothing(assert_no_leaks):
    assert_no_leaks(lambda: parse_type(TOO_DEEP), RecursionError, repeat=30)


@pytest.mark.parametrize("dtype", COLUMN_TYPES)
def test_resolution(dtype):
    info = ColumnInfo(0, "c", dtype)
    inner = dtype.removeprefix("Nullable(").removesuffix(")")
    nullable = inner != dtype
    assert info.codec == Codec(inner, nullable) and info.codec.name == inner
    assert info.is_nullable is nullable
    assert info.length == WIDTHS[inner]
    assert (info.precision, info.scale, info.tzinfo, info.enumcase) == (None, None, None, None)
    assert info.inner_dtype == inner


def test_nullable_inner_type_ignores_whitespace():
    assert ColumnInfo(0, "c", " Nullable(\tUInt8 ) ").inner_dtype == "UInt8"


@pytest.mark.parametrize(
    "dtype, message",
    [
        ("Int33", "unsupported ClickHouse type 'Int33'"),
        ("Date", "unsupported ClickHouse type 'Date'"),
        ("int32", "unsupported ClickHouse type 'int32'"),
        ("Foo(1)", "unsupported ClickHouse type 'Foo' in 'Foo(1)'"),
        ("Nullable(Foo)", "unsupported ClickHouse type 'Foo' in 'Nullable(Foo)'"),
        ("Int32(1)", "invalid ClickHouse type 'Int32(1)': Int32 takes no parameters"),
        ("Nullable", "invalid ClickHouse type 'Nullable': Nullable takes exactly one type"),
        ("Nullable(Int8, Int16)", "invalid ClickHouse type 'Nullable(Int8, Int16)': Nullable takes exactly one type"),
        ("Nullable('Int8')", "invalid ClickHouse type \"Nullable('Int8')\": Nullable takes exactly one type"),
        ("Nullable(Nullable(Int8))", "invalid ClickHouse type 'Nullable(Nullable(Int8))': Nullable cannot be nested"),
        *[
            (text, f"ClickHouse type {text!r} is not supported: {family} columns do not store one value per row")
            for text, family in [
                ("Array(UInt8)", "Array"),
                ("Tuple(a UInt8, b String)", "Tuple"),
                ("Map(String, UInt64)", "Map"),
                ("LowCardinality(Nullable(String))", "LowCardinality"),
                ("Nested(a UInt8)", "Nested"),
                ("Variant(String, UInt64)", "Variant"),
                ("Dynamic", "Dynamic"),
                ("JSON", "JSON"),
                ("AggregateFunction(sum, UInt64)", "AggregateFunction"),
                ("Point", "Point"),
                ("Nullable(Array(Int8))", "Array"),
            ]
        ],
    ],
)
def test_resolution_errors(dtype, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        ColumnInfo(0, "c", dtype)


@pytest.mark.parametrize("dtype", COLUMN_TYPES)
def test_make_dtype_writes_and_reads_back_every_type(dtype):
    rows = rows_for(dtype)
    info = ColumnInfo(total_rows=0, column="c", dtype=dtype)
    writer = info.make_dtype(fileobj=None)
    assert type(writer) is DType
    assert (writer.dtype, writer.is_nullable, writer.length, writer.total_rows) == (
        info.codec, info.is_nullable, info.length, 0)
    for row in rows:
        writer.write(row)
    body = writer.clear()

    stream = io.BytesIO(body + b"next column")
    reader = ColumnInfo(total_rows=len(rows), column="c", dtype=dtype).make_dtype(fileobj=stream)
    assert reader.total_rows == len(rows)
    assert reader.read() == rows
    assert stream.read() == b"next column"

    stream = io.BytesIO(body + b"next column")
    ColumnInfo(len(rows), "c", dtype).make_dtype(stream).skip()
    assert stream.read() == b"next column"


@pytest.mark.parametrize(
    "dtype, rows, body",
    [
        ("Nullable(String)", [None, "x", ""], "010000" + "00" + "0178" + "00"),
        ("Nullable(Int32)", [1, None], "0001" + "01000000" + "00000000"),
        ("UInt16", [1, 0x1234], "0100" + "3412"),
        ("Nullable(Float64)", [None], "01" + "0000000000000000"),
    ],
)
def test_make_dtype_body_bytes(dtype, rows, body):
    writer = ColumnInfo(0, "c", dtype).make_dtype(None)
    for row in rows:
        writer.write(row)
    assert writer.clear().hex() == body


def test_make_dtype_refuses_none_in_a_column_that_is_not_nullable():
    writer = ColumnInfo(0, "c", "Int64").make_dtype(None)
    with pytest.raises(TypeError, match="^cannot write None to a non-Nullable Int64 column$"):
        writer.write(None)


def test_make_dtype_without_a_type():
    with pytest.raises(TypeError, match="^column 'c' has no ClickHouse type to make a DType for$"):
        ColumnInfo(0, "c", None).make_dtype(fileobj=None)


def test_make_dtype_arguments():
    info = ColumnInfo(0, "c", "Int8")
    assert info.make_dtype(io.BytesIO()).fileobj is not None
    with pytest.raises(TypeError, match=r"^make_dtype\(\) takes exactly 1 positional argument \(0 given\)$"):
        info.make_dtype()
    with pytest.raises(TypeError, match=r"^make_dtype\(\) got an unexpected keyword argument 'file'$"):
        info.make_dtype(file=None)


DESCRIPTIONS = [
    ColumnInfo(3, "x", "Int32"),
    ColumnInfo(2**64 - 1, "é", "Nullable(String)"),
    ColumnInfo(0, None, None),
]


def described(info):
    return (info.total_rows, info.column, info.dtype, info.header, info.header_length, info.codec,
            info.is_nullable, info.length, info.inner_dtype, repr(info))


@pytest.mark.parametrize("info", DESCRIPTIONS, ids=repr)
@pytest.mark.parametrize(
    "duplicate",
    [copy.copy, copy.deepcopy, *[lambda i, p=p: pickle.loads(pickle.dumps(i, protocol=p)) for p in range(6)]],
)
def test_copy_and_pickle(info, duplicate):
    clone = duplicate(info)
    assert type(clone) is ColumnInfo and clone is not info
    assert described(clone) == described(info)


@pytest.mark.parametrize("dtype", ["Nullable(Float32)", "String", "UInt64"])
def test_a_dtype_from_make_dtype_pickles_with_its_codec(dtype):
    writer = ColumnInfo(0, "c", dtype).make_dtype(io.BytesIO(b"kept"))
    for row in rows_for(dtype):
        writer.write(row)
    clone = pickle.loads(pickle.dumps(writer))
    assert clone.dtype == writer.dtype and clone.fileobj.getvalue() == b"kept"
    assert clone.clear() == writer.clear()
    clone.write(rows_for(dtype)[0])
    assert clone.tell() == len(writer.dtype.write(rows_for(dtype)[0])) + bool(writer.is_nullable)


def test_what_the_column_module_binds():
    assert ColumnInfo.__basicsize__ == 136 and ColumnInfo.__itemsize__ == 0
    capsule = ColumnInfo.__dict__["__vtable__"]
    is_valid = ctypes.pythonapi.PyCapsule_IsValid
    is_valid.argtypes, is_valid.restype = [ctypes.py_object, ctypes.c_char_p], ctypes.c_int
    assert is_valid(capsule, None) == 1


def test_weak_references():
    info = ColumnInfo(0, "c", "Int8")
    ref = weakref.ref(info)
    assert ref() is info
    del info
    assert ref() is None


def rebuild(constructor, args):
    return constructor(*args)


@pytest.mark.parametrize(
    "operation, exception",
    [
        (lambda: ColumnInfo(3, "x", "Nullable(String)").header, None),
        (lambda: ColumnInfo(3, None, None), None),
        (lambda: ColumnInfo(2, "x", "Int8").make_dtype(io.BytesIO(b"\x01\x02")).read(), None),
        (lambda: rebuild(*ColumnInfo(3, "x", "UInt64").__reduce__()), None),
        (lambda: repr(ColumnInfo(3, "x", "UInt64")), None),
        (lambda: weakref.ref(ColumnInfo(3, "x", "UInt64")), None),
        (lambda: parse_type("Tuple(a Nullable(UInt8), `b` Enum8('x' = 1, 'y' = -2), c DateTime64(3, 'UTC'))"), None),
        (lambda: parse_type("Enum8('\\xff' = 1.5e3)"), None),
        (lambda: ColumnInfo(-1, "x", "Int8"), OverflowError),
        (lambda: ColumnInfo(1, b"x", "Int8"), TypeError),
        (lambda: ColumnInfo(1, "x", "Int8", 4), TypeError),
        (lambda: ColumnInfo(1, "x", "Int33"), ValueError),
        (lambda: ColumnInfo(1, "x", "Nullable(Foo)"), ValueError),
        (lambda: ColumnInfo(1, "x", "Nullable(Nullable(Int8))"), ValueError),
        (lambda: ColumnInfo(1, "x", "Array(Int8)"), ValueError),
        (lambda: ColumnInfo(1, "x", "Int8(1)"), ValueError),
        (lambda: ColumnInfo(1, "x", "Tuple(a Int8, b Enum8('x)"), ValueError),
        (lambda: ColumnInfo(1, "x", "Decimal(1, 2e)"), ValueError),
        (lambda: ColumnInfo(1, "x", None).make_dtype(None), TypeError),
        (lambda: ColumnInfo(1, "x", "Int8").make_dtype(), TypeError),
        (lambda: ColumnInfo(1, "x", "Int8").make_dtype(io.BytesIO()).read(), EOFError),
    ],
)
def test_no_leaks(assert_no_leaks, operation, exception):
    assert_no_leaks(operation, exception)
