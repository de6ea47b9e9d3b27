import copy
import ctypes
import io
import ipaddress
import math
import pickle
import re
import uuid
import weakref
from datetime import date, timedelta
from datetime import datetime as dt
from decimal import Decimal as D
from zoneinfo import ZoneInfo

import pytest

from brackwell.common.columns.info import ColumnInfo, parse_type, spell_type
from brackwell.common.dtypes.codecs import Codec
from brackwell.common.dtypes.objects.dtype import DType

BERLIN = ZoneInfo("Europe/Berlin")
KOLKATA = ZoneInfo("Asia/Kolkata")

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
    "UInt128": [0, 2**128 - 1, 5],
    "UInt256": [0, 2**256 - 1, 2**200],
    "Int128": [-(2**127), 2**127 - 1, -1],
    "Int256": [-(2**255), 2**255 - 1, 0],
    "BFloat16": [0.0, -1.5, math.inf],
    "Bool": [False, True, True],
    "FixedString(3)": [b"abc", b"a\x00\x00", b"\x00\x00\x00"],
    "Date": [date(1970, 1, 1), date(2149, 6, 6), date(2024, 2, 29)],
    "Date32": [date(1900, 1, 1), date(2299, 12, 31), date(1969, 7, 20)],
    "DateTime": [dt(1970, 1, 1), dt(2106, 2, 7, 6, 28, 15), dt(2001, 2, 3, 4, 5, 6)],
    "DateTime('Europe/Berlin')": [dt(2021, 10, 31, 2, 30, tzinfo=BERLIN), dt(2021, 10, 31, 2, 30, fold=1, tzinfo=BERLIN),
                                  dt(1970, 1, 1, 1, tzinfo=BERLIN)],
    "DateTime64(3)": [dt(1900, 1, 1), dt(2299, 12, 31, 23, 59, 59, 999000), dt(1969, 12, 31, 23, 59, 59, 999000)],
    "DateTime64(9, 'Asia/Kolkata')": [dt(2262, 4, 12, 5, 17, 16, 854775, tzinfo=KOLKATA),
                                      dt(1900, 1, 1, 5, 21, 10, tzinfo=KOLKATA), dt(2000, 1, 1, tzinfo=KOLKATA)],
    "Decimal(9, 2)": [D("1234567.89"), D("-9999999.99"), D("0.00")],
    "Decimal(18, 4)": [D("99999999999999.9999"), D("-0.0001"), D("1.0000")],
    "Decimal32(3)": [D("999999.999"), D("-1.500"), D("0.000")],
    "Decimal64(0)": [D("-" + "9" * 18), D("9" * 18), D("7")],
    "Decimal128(20)": [D("9" * 18 + "." + "9" * 20), D("-0." + "0" * 19 + "1"), D("3." + "0" * 20)],
    "Decimal256(40)": [D("9" * 36 + "." + "9" * 40), D("-1." + "0" * 40), D("0." + "0" * 40)],
    "UUID": [uuid.UUID(int=0), uuid.UUID("61f0c404-5cb3-11e7-907b-a6006ad3dba0"), uuid.UUID(int=2**128 - 1)],
    "IPv4": [ipaddress.IPv4Address("0.0.0.0"), ipaddress.IPv4Address("255.255.255.255"),
             ipaddress.IPv4Address("1.2.3.4")],
    "IPv6": [ipaddress.IPv6Address("::"), ipaddress.IPv6Address("::ffff:1.2.3.4"), ipaddress.IPv6Address("2001:db8::1")],
    "Enum8('a' = 1, 'b' = -2)": ["a", "b", "a"],
    "Enum16('it\\'s' = 1000, 'z' = -1)": ["it's", "z", "it's"],
    "Time": [timedelta(seconds=-1), timedelta(hours=999), timedelta(0)],
    "Time64(3)": [timedelta(milliseconds=-1), timedelta(hours=-999), timedelta(0)],
    "IntervalDay": [-(2**63), 2**63 - 1, 0],
}
WIDTHS = {"UInt8": 1, "UInt16": 2, "UInt32": 4, "UInt64": 8, "Int8": 1, "Int16": 2, "Int32": 4, "Int64": 8,
          "Float32": 4, "Float64": 8, "String": None, "UInt128": 16, "UInt256": 32, "Int128": 16, "Int256": 32,
          "BFloat16": 2, "Bool": 1, "Date": 2, "Date32": 4, "DateTime": 4, "UUID": 16, "IPv4": 4, "IPv6": 16,
          "Nothing": 1, "Time": 4, "IntervalDay": 8}
# Types with parameters: (codec name, length, precision, scale, tzinfo, enumcase).
RESOLVED = {
    "FixedString(3)": ("FixedString", 3, None, None, None, None),
    "DateTime('Europe/Berlin')": ("DateTime", 4, None, None, BERLIN, None),
    "DateTime64(3)": ("DateTime64", 8, 3, None, None, None),
    "DateTime64(9, 'Asia/Kolkata')": ("DateTime64", 8, 9, None, KOLKATA, None),
    "Time64(3)": ("Time64", 8, 3, None, None, None),
    "Decimal(9, 2)": ("Decimal", 4, 9, 2, None, None),
    "Decimal(18, 4)": ("Decimal", 8, 18, 4, None, None),
    "Decimal32(3)": ("Decimal", 4, 9, 3, None, None),
    "Decimal64(0)": ("Decimal", 8, 18, 0, None, None),
    "Decimal128(20)": ("Decimal", 16, 38, 20, None, None),
    "Decimal256(40)": ("Decimal", 32, 76, 40, None, None),
    "Enum8('a' = 1, 'b' = -2)": ("Enum8", 1, None, None, None, {"a": 1, "b": -2, 1: "a", -2: "b"}),
    "Enum16('it\\'s' = 1000, 'z' = -1)": ("Enum16", 2, None, None, None, {"it's": 1000, "z": -1, 1000: "it's", -1: "z"}),
}
# Nothing is the type of NULL: only a Nullable column of it can be written.
COLUMN_TYPES = [*ROWS, *[f"Nullable({name})" for name in ROWS], "Nullable(Nothing)"]


def inner_of(dtype):
    return dtype[len("Nullable("):-1] if dtype.startswith("Nullable(") else dtype


def resolved(inner):
    return RESOLVED[inner] if inner in RESOLVED else (inner, WIDTHS[inner], None, None, None, None)


def rows_for(dtype):
    inner = inner_of(dtype)
    if inner == "Nothing":
        return [None, None, None]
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
    for args in [(2, "b", "Array(Int9)"), (-1, "b", "Int16"), (2, "b", "Int16(")]:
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
        # JSON paths: dotted, quoted in parts or whole; SKIP of a path, and of a pattern
        ("JSON(a.b UInt32, `c d`.e.0 String, `f.g` Int8)",
         ("JSON", (("a.b", ("UInt32", ())), ("c d.e.0", ("String", ())), ("f.g", ("Int8", ()))))),
        (r"JSON(SKIP a, SKIP a.b, SKIP `x.y`, SKIP REGEXP 'p\\.\\d+', SKIP REGEXP  'q')",
         ("JSON", (("SKIP", ("a", ())), ("SKIP", "a.b"), ("SKIP", "x.y"), ("SKIP REGEXP", "p\\.\\d+"),
                   ("SKIP REGEXP", "q")))),
        ("Tuple(SKIP UInt8, REGEXP String)", ("Tuple", (("SKIP", ("UInt8", ())), ("REGEXP", ("String", ()))))),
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
        ("JSON(a. UInt8)", "expected a path after '.' at position 7"),
        ("JSON(a.b)", "expected a type name at position 8"),
        ("JSON(SKIP REGEXP 'x)", "expected a closing quote at the end"),
    ],
)
def test_parse_errors(text, message):
    with pytest.raises(ValueError, match=f"^{re.escape(f'invalid ClickHouse type {text!r}: {message}')}$"):
        parse_type(text)


# ClickHouse's own spellings (the names in the headers of the Native blocks it writes), from other
# spellings of the same types.
@pytest.mark.parametrize(
    "text, spelled",
    [
        ("Decimal( 18 ,4 )", "Decimal(18, 4)"),
        ("FixedString(+007)", "FixedString(7)"),
        ("Nullable(DateTime64(3,'Europe/Berlin'))", "Nullable(DateTime64(3, 'Europe/Berlin'))"),
        (r"Enum8('c\\d'=-2,'a''b'=1)", r"Enum8('c\\d' = -2, 'a\'b' = 1)"),
        ("Tuple( )", "Tuple()"),
        ("Variant(Tuple(),UInt8)", "Variant(Tuple(), UInt8)"),
        ("Dynamic(max_types = 3)", "Dynamic(max_types=3)"),
        ("Tuple(a UInt8, \"b c\" String, `1a` UInt8, `a.b` UInt8, `é` UInt8, _x UInt8)",
         "Tuple(a UInt8, `b c` String, `1a` UInt8, `a.b` UInt8, `é` UInt8, _x UInt8)"),
        ("Tuple(`a``b` String, `c\\\\d` String)", "Tuple(`a\\`b` String, `c\\\\d` String)"),
    ],
)
def test_spell_type(text, spelled):
    assert spell_type(text) == spelled
    assert spell_type(spelled) == spelled


def test_spell_type_errors_are_the_parsers():
    with pytest.raises(ValueError, match=re.escape("invalid ClickHouse type 'Int32)': expected the end")):
        spell_type("Int32)")
    with pytest.raises(TypeError, match="must be str, not bytes"):
        spell_type(b"Int32")


# Far deeper than the parser follows, and than a C stack would allow.
TOO_DEEP = "Array(" * 1_000_000 + "UInt8" + ")" * 1_000_000


def test_deep_nesting_is_a_recursion_error():
    with pytest.raises(RecursionError, match="while parsing a ClickHouse type name"):
        parse_type(TOO_DEEP)


def test_deep_nesting_leaks_nothing(assert_no_leaks):
    assert_no_leaks(lambda: parse_type(TOO_DEEP), RecursionError, repeat=30)


@pytest.mark.parametrize("dtype", COLUMN_TYPES)
def test_resolution(dtype):
    info = ColumnInfo(0, "c", dtype)
    inner = inner_of(dtype)
    nullable = inner != dtype
    codec, length, *parameters = resolved(inner)
    assert info.codec == Codec(codec, nullable) and info.codec.name == codec
    assert info.is_nullable is nullable
    assert info.length == length
    assert [info.precision, info.scale, info.tzinfo, info.enumcase] == parameters
    assert info.inner_dtype == inner


@pytest.mark.parametrize(
    "dtype, parameters",
    [
        # As ClickHouse prints them, and with the whitespace and quoting its parser allows.
        ("DateTime64(3, 'Europe/Berlin')", (8, 3, None, BERLIN, None)),
        ("  DateTime64 (\t3 ,'Europe/Berlin' ) ", (8, 3, None, BERLIN, None)),
        ("DateTime('Etc/GMT-14')", (4, None, None, ZoneInfo("Etc/GMT-14"), None)),
        ("Decimal(18,4)", (8, 18, 4, None, None)),
        ("Decimal(5)", (4, 5, 0, None, None)),
        ("Decimal(76, 76)", (32, 76, 76, None, None)),
        ("Decimal(19, 0)", (16, 19, 0, None, None)),
        ("Decimal(39, 0)", (32, 39, 0, None, None)),
        ("FixedString(16777215)", (16777215, None, None, None, None)),
        ("Enum8('a\\'b' = 1, 'c' = -2)", (1, None, None, None, {"a'b": 1, 1: "a'b", "c": -2, -2: "c"})),
        ("Enum8('a''b'=-128,'\\\\'=127)", (1, None, None, None, {"a'b": -128, -128: "a'b", "\\": 127, 127: "\\"})),
        ("Enum16('日本' = -32768, '' = 32767)", (2, None, None, None, {"日本": -32768, -32768: "日本", "": 32767, 32767: ""})),
    ],
)
def test_type_parameters(dtype, parameters):
    info = ColumnInfo(0, "c", dtype)
    assert (info.length, info.precision, info.scale, info.tzinfo, info.enumcase) == parameters
    assert list(info.enumcase or ()) == list(parameters[4] or ())  # the cases in the order of the type name


@pytest.mark.parametrize(
    "dtype, same_as, inner",
    [
        # The values of T: the function only says how ClickHouse merges rows.
        ("SimpleAggregateFunction(sum, UInt64)", "UInt64", "SimpleAggregateFunction(sum, UInt64)"),
        ("SimpleAggregateFunction(anyLast, Nullable(String))", "Nullable(String)",
         "SimpleAggregateFunction(anyLast, Nullable(String))"),
        ("Nullable(SimpleAggregateFunction(max, DateTime64(3, 'Europe/Berlin')))", "Nullable(DateTime64(3, 'Europe/Berlin'))",
         "SimpleAggregateFunction(max, DateTime64(3, 'Europe/Berlin'))"),
        ("SimpleAggregateFunction(groupBitOr(1), Time64(9))", "Time64(9)", "SimpleAggregateFunction(groupBitOr(1), Time64(9))"),
    ],
)
def test_simple_aggregate_function_is_its_type(dtype, same_as, inner):
    info, plain = ColumnInfo(0, "c", dtype), ColumnInfo(0, "c", same_as)
    fields = ["codec", "is_nullable", "length", "precision", "scale", "tzinfo", "enumcase"]
    assert [getattr(info, field) for field in fields] == [getattr(plain, field) for field in fields]
    assert (info.dtype, info.inner_dtype) == (dtype, inner)


def test_nullable_inner_type_ignores_whitespace():
    assert ColumnInfo(0, "c", " Nullable(\tUInt8 ) ").inner_dtype == "UInt8"


@pytest.mark.parametrize(
    "dtype, message",
    [
        ("Int33", "unsupported ClickHouse type 'Int33'"),
        ("IntervalFortnight", "unsupported ClickHouse type 'IntervalFortnight'"),
        ("Nullable(Enum)", "unsupported ClickHouse type 'Enum' in 'Nullable(Enum)'"),
        ("int32", "unsupported ClickHouse type 'int32'"),
        ("Foo(1)", "unsupported ClickHouse type 'Foo' in 'Foo(1)'"),
        ("Nullable(Foo)", "unsupported ClickHouse type 'Foo' in 'Nullable(Foo)'"),
        ("Int32(1)", "invalid ClickHouse type 'Int32(1)': Int32 takes no parameters"),
        ("Nullable", "invalid ClickHouse type 'Nullable': Nullable takes exactly one type"),
        ("Nullable(Int8, Int16)", "invalid ClickHouse type 'Nullable(Int8, Int16)': Nullable takes exactly one type"),
        ("Nullable('Int8')", "invalid ClickHouse type \"Nullable('Int8')\": Nullable takes exactly one type"),
        ("Nullable(Nullable(Int8))", "invalid ClickHouse type 'Nullable(Nullable(Int8))': Nullable cannot be nested"),
        ("UUID(1)", "invalid ClickHouse type 'UUID(1)': UUID takes no parameters"),
        *[(text, f"invalid ClickHouse type {text!r}: {message}") for text, message in [
            ("FixedString", "FixedString takes a length from 1 to 16777215"),
            ("FixedString(0)", "FixedString takes a length from 1 to 16777215"),
            ("FixedString(16777216)", "FixedString takes a length from 1 to 16777215"),
            ("FixedString('3')", "FixedString takes a length from 1 to 16777215"),
            ("FixedString(3, 4)", "FixedString takes a length from 1 to 16777215"),
            ("DateTime(3)", "DateTime takes an optional time zone"),
            ("DateTime('UTC', 'UTC')", "DateTime takes an optional time zone"),
            ("DateTime('Mars/Olympus')", "unknown time zone 'Mars/Olympus'"),
            ("DateTime('')", "unknown time zone ''"),
            ("DateTime('../../etc/passwd')", "unknown time zone '../../etc/passwd'"),
            ("DateTime64(3, 'europe/berlin')", "unknown time zone 'europe/berlin'"),
            ("DateTime64", "DateTime64 takes a precision from 0 to 9 and an optional time zone"),
            ("DateTime64(10)", "DateTime64 takes a precision from 0 to 9 and an optional time zone"),
            ("DateTime64(-1)", "DateTime64 takes a precision from 0 to 9 and an optional time zone"),
            ("DateTime64(3.0)", "DateTime64 takes a precision from 0 to 9 and an optional time zone"),
            ("DateTime64('UTC')", "DateTime64 takes a precision from 0 to 9 and an optional time zone"),
            ("DateTime64(3, 'UTC', 1)", "DateTime64 takes a precision from 0 to 9 and an optional time zone"),
            ("Decimal", "Decimal takes a precision from 1 to 76 and a scale from 0 to the precision"),
            ("Decimal(0, 0)", "Decimal takes a precision from 1 to 76 and a scale from 0 to the precision"),
            ("Decimal(77, 0)", "Decimal takes a precision from 1 to 76 and a scale from 0 to the precision"),
            ("Decimal(9, 10)", "Decimal takes a precision from 1 to 76 and a scale from 0 to the precision"),
            ("Decimal(9, -1)", "Decimal takes a precision from 1 to 76 and a scale from 0 to the precision"),
            ("Decimal(9, 2, 1)", "Decimal takes a precision from 1 to 76 and a scale from 0 to the precision"),
            (f"Decimal({2**64}, 1)", "Decimal takes a precision from 1 to 76 and a scale from 0 to the precision"),
            ("Decimal32(10)", "Decimal32 takes a scale from 0 to 9"),
            ("Decimal64(19)", "Decimal64 takes a scale from 0 to 18"),
            ("Decimal128(39)", "Decimal128 takes a scale from 0 to 38"),
            ("Decimal256(77)", "Decimal256 takes a scale from 0 to 76"),
            ("Decimal256", "Decimal256 takes a scale from 0 to 76"),
            ("Decimal32(1, 2)", "Decimal32 takes a scale from 0 to 9"),
            ("Enum8", "Enum8 takes cases 'name' = value with values from -128 to 127"),
            ("Enum8('a' = 128)", "Enum8 takes cases 'name' = value with values from -128 to 127"),
            ("Enum16('a' = -32769)", "Enum16 takes cases 'name' = value with values from -32768 to 32767"),
            ("Enum8('a')", "Enum8 takes cases 'name' = value with values from -128 to 127"),
            ("Enum8(a = 1)", "Enum8 takes cases 'name' = value with values from -128 to 127"),
            ("Enum8('a' = 'b')", "Enum8 takes cases 'name' = value with values from -128 to 127"),
            ("Enum8('a' = 1.0)", "Enum8 takes cases 'name' = value with values from -128 to 127"),
            ("Enum8('a' = 1, 'a' = 2)", "Enum8 has the case name 'a' twice"),
            ("Enum16('a' = 1, 'b' = 1)", "Enum16 has the case value 1 twice"),
            ("Time64", "Time64 takes a precision from 0 to 9"),
            ("Time64(10)", "Time64 takes a precision from 0 to 9"),
            ("Time64(3, 'UTC')", "Time64 takes a precision from 0 to 9"),
            ("Time(3)", "Time takes no parameters"),
            ("IntervalDay(1)", "IntervalDay takes no parameters"),
            ("SimpleAggregateFunction(sum)", "SimpleAggregateFunction takes a function and a type"),
            ("SimpleAggregateFunction(sum, 'UInt8')", "SimpleAggregateFunction takes a function and a type"),
            ("SimpleAggregateFunction(sum, UInt8, UInt8)", "SimpleAggregateFunction takes a function and a type"),
            ("Nullable(SimpleAggregateFunction(any, Nullable(UInt8)))", "Nullable cannot be nested"),
        ]],
        ("SimpleAggregateFunction(sum, Int33)",
         "unsupported ClickHouse type 'Int33' in 'SimpleAggregateFunction(sum, Int33)'"),
        *[(text, f"ClickHouse type {text!r} is not supported: AggregateFunction states have no layout brackwell can "
                 "read (each function stores its state in a form of its own, without a length to skip it by)")
          for text in ["AggregateFunction(sum, UInt64)", "AggregateFunction(quantiles(0.5, 0.9), Float64)",
                       "Nullable(AggregateFunction(uniq, String))", "SimpleAggregateFunction(any, AggregateFunction(sum, UInt8))"]],
        *[
            (text, f"ClickHouse type {text!r} is not supported: {family} columns do not store one value per row")
            for text, family in [
                ("Object('json')", "Object"),
            ]
        ],
        ("Nullable(Variant(Int8))", "invalid ClickHouse type 'Nullable(Variant(Int8))': Variant cannot be inside Nullable"),
        ("Nullable(Array(Int8))", "invalid ClickHouse type 'Nullable(Array(Int8))': Array cannot be inside Nullable"),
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
    assert (writer.precision, writer.scale, writer.tzinfo, writer.enumcase) == (
        info.precision, info.scale, info.tzinfo, info.enumcase)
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
        ("Decimal(9, 2)", [D("1234567.89")], "15cd5b07"),
        ("DateTime64(3, 'UTC')", [dt(2001, 2, 3, 4, 5, 6, 789000, tzinfo=ZoneInfo("UTC"))], "65787972e4000000"),
        ("Nullable(UUID)", [uuid.UUID("61f0c404-5cb3-11e7-907b-a6006ad3dba0"), None],
         "0001" + "e711b35c04c4f061a0dbd36a00a67b90" + "00" * 16),
        # A null row carries zero bytes even where 0 is no case of the enum.
        ("Nullable(Enum8('a' = 1))", [None, "a"], "0100" + "00" + "01"),
        ("Nullable(Nothing)", [None, None], "0101" + "3030"),  # the digit 0, as ClickHouse writes it
        ("Nullable(FixedString(2))", [b"a", None], "0001" + "6100" + "0000"),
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
    ColumnInfo(1, "t", "Nullable(DateTime64(3, 'Europe/Berlin'))"),
    ColumnInfo(1, "e", "Enum8('a' = 1, 'b' = 2)"),
    ColumnInfo(1, "d", "Decimal(40, 3)"),
]


def described(info):
    return (info.total_rows, info.column, info.dtype, info.header, info.header_length, info.codec,
            info.is_nullable, info.length, info.precision, info.scale, info.tzinfo, info.enumcase, info.inner_dtype,
            repr(info))


@pytest.mark.parametrize("info", DESCRIPTIONS, ids=repr)
@pytest.mark.parametrize(
    "duplicate",
    [copy.copy, copy.deepcopy, *[lambda i, p=p: pickle.loads(pickle.dumps(i, protocol=p)) for p in range(6)]],
)
def test_copy_and_pickle(info, duplicate):
    clone = duplicate(info)
    assert type(clone) is ColumnInfo and clone is not info
    assert described(clone) == described(info)


@pytest.mark.parametrize("dtype", ["Nullable(Float32)", "String", "UInt64", "Nullable(DateTime('Europe/Berlin'))",
                                   "Enum8('a' = 1, 'b' = -2)", "Decimal(18, 4)", "FixedString(3)"])
def test_a_dtype_from_make_dtype_pickles_with_its_codec(dtype):
    writer = ColumnInfo(0, "c", dtype).make_dtype(io.BytesIO(b"kept"))
    for row in rows_for(dtype):
        writer.write(row)
    clone = pickle.loads(pickle.dumps(writer))
    assert clone.dtype == writer.dtype and clone.fileobj.getvalue() == b"kept"
    assert (clone.length, clone.precision, clone.scale, clone.enumcase) == (
        writer.length, writer.precision, writer.scale, writer.enumcase)
    assert clone.tzinfo is writer.tzinfo  # a ZoneInfo pickles by its key, and comes back as the same zone
    assert clone.clear() == writer.clear()
    row = rows_for(dtype)[0]
    assert clone.write(row) == writer.write(row) and clone.clear() == writer.clear()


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
        (lambda: ColumnInfo(1, "x", "Array(Int9)"), ValueError),
        (lambda: ColumnInfo(1, "x", "Int8(1)"), ValueError),
        (lambda: ColumnInfo(1, "x", "Tuple(a Int8, b Enum8('x)"), ValueError),
        (lambda: ColumnInfo(1, "x", "Decimal(1, 2e)"), ValueError),
        (lambda: ColumnInfo(1, "x", None).make_dtype(None), TypeError),
        (lambda: ColumnInfo(1, "x", "Int8").make_dtype(), TypeError),
        (lambda: ColumnInfo(1, "x", "Int8").make_dtype(io.BytesIO()).read(), EOFError),
        *[(lambda dtype=dtype: ColumnInfo(1, "x", dtype).make_dtype(None), None) for dtype in RESOLVED],
        *[(lambda dtype=dtype: ColumnInfo(1, "x", dtype), ValueError) for dtype in [
            "FixedString(0)", "DateTime('Mars/Olympus')", "DateTime('../x')", "DateTime64(10)", "Decimal(9, 10)",
            "Decimal32(1, 2)", "Enum8('a' = 128)", "Enum8('a' = 1, 'a' = 2)", "Enum16('a' = 1, 'b' = 1)",
        ]],
    ],
)
def test_no_leaks(assert_no_leaks, operation, exception):
    assert_no_leaks(operation, exception)
