import copy
import datetime
import decimal
import io
import ipaddress
import math
import pickle
import re
import struct
import uuid
from zoneinfo import ZoneInfo

import pytest

from brackwell.common.dtypes.codecs import Codec, type_names
from brackwell.values import NanoDatetime, NanoTimedelta

FLOAT32_MAX = struct.unpack("<f", b"\xff\xff\x7f\x7f")[0]
BFLOAT16_MAX = struct.unpack("<f", b"\x00\x00\x7f\x7f")[0]
UTC = ZoneInfo("UTC")
BERLIN = ZoneInfo("Europe/Berlin")
D = decimal.Decimal
date, dt, td = datetime.date, datetime.datetime, datetime.timedelta
IPv4, IPv6 = ipaddress.IPv4Address, ipaddress.IPv6Address


def cases(**values):
    """An enumcase parameter: each case name to its value and each value to its name."""
    return {**values, **{value: name for name, value in values.items()}}


ENUM8 = cases(lo=-128, a=1, hi=127)
ENUM16 = cases(lo=-32768, x=0, hi=32767)

# The type parameters each family is called with unless a test says otherwise.
PARAMS = {
    "FixedString": {"length": 3},
    "DateTime64": {"precision": 3},
    "Time64": {"precision": 3},
    "Decimal": {"precision": 9, "scale": 2},
    "Enum8": {"enumcase": ENUM8},
    "Enum16": {"enumcase": ENUM16},
}

INTERVALS = [f"Interval{unit}" for unit in ("Nanosecond", "Microsecond", "Millisecond", "Second", "Minute", "Hour",
                                           "Day", "Week", "Month", "Quarter", "Year")]

INTEGERS = {
    "UInt8": (0, 2**8 - 1),
    "UInt16": (0, 2**16 - 1),
    "UInt32": (0, 2**32 - 1),
    "UInt64": (0, 2**64 - 1),
    "UInt128": (0, 2**128 - 1),
    "UInt256": (0, 2**256 - 1),
    "Int8": (-(2**7), 2**7 - 1),
    "Int16": (-(2**15), 2**15 - 1),
    "Int32": (-(2**31), 2**31 - 1),
    "Int64": (-(2**63), 2**63 - 1),
    "Int128": (-(2**127), 2**127 - 1),
    "Int256": (-(2**255), 2**255 - 1),
}

ROUND_TRIPS = [
    *[(name, [low, high, 0, 1, high // 3]) for name, (low, high) in INTEGERS.items()],
    *[(name, [-1, low + 1]) for name, (low, _) in INTEGERS.items() if low],
    ("Float32", [0.0, -0.0, 1.5, -2.25, 2.0**-149, FLOAT32_MAX, math.inf, -math.inf]),
    ("Float64", [0.0, -0.0, 0.1, -1e308, 5e-324, math.inf, -math.inf, 1.7976931348623157e308]),
    ("String", ["", "x", "héllo wörld", "日本", "\x00nul\x00", "a" * 127, "b" * 128, "c" * 20000]),
    ("BFloat16", [0.0, -0.0, 1.5, -2.0, 2.0**-133, BFLOAT16_MAX, -BFLOAT16_MAX, math.inf, -math.inf]),
    ("Bool", [False, True]),
    ("FixedString", [b"abc", b"\x00\x00\x00", b"a\x00b", "é".encode() + b"!"]),
    ("Date", [date(1970, 1, 1), date(2149, 6, 6), date(2000, 2, 29)]),
    ("Date32", [date(1900, 1, 1), date(2299, 12, 31), date(1969, 12, 31), date(2000, 2, 29)]),
    ("DateTime", [dt(1970, 1, 1), dt(2106, 2, 7, 6, 28, 15), dt(2001, 2, 3, 4, 5, 6)]),
    ("DateTime64", [dt(1900, 1, 1), dt(2299, 12, 31, 23, 59, 59, 999000), dt(1969, 12, 31, 23, 59, 59, 1000)]),
    ("Decimal", [D("1234567.89"), D("9999999.99"), D("-9999999.99"), D("0.00"), D("-0.01"), D("0.10")]),
    ("UUID", [uuid.UUID(int=0), uuid.UUID(int=2**128 - 1), uuid.UUID("61f0c404-5cb3-11e7-907b-a6006ad3dba0")]),
    ("IPv4", [IPv4("0.0.0.0"), IPv4("255.255.255.255"), IPv4("192.168.1.20")]),
    ("IPv6", [IPv6("::"), IPv6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), IPv6("2001:db8::1"), IPv6("::ffff:1.2.3.4")]),
    ("Enum8", ["lo", "a", "hi"]),
    ("Enum16", ["lo", "x", "hi"]),
    ("Time", [td(0), td(seconds=-1), td(hours=999, minutes=59, seconds=59), -td(hours=999, minutes=59, seconds=59),
              td(days=2, seconds=5)]),
    ("Time64", [td(0), td(milliseconds=-1), td(hours=999, minutes=59, seconds=59, milliseconds=999),
                -td(hours=999, minutes=59, seconds=59, milliseconds=999)]),
    *[(name, [-(2**63), 2**63 - 1, 0, -1]) for name in INTERVALS],
]

# Rows with type parameters other than the defaults in PARAMS.
PARAMETERISED_ROUND_TRIPS = [
    ("FixedString", {"length": 1}, [b"\x00", b"\xff"]),
    ("DateTime", {"tzinfo": BERLIN},
     [dt(1970, 1, 1, 1, tzinfo=BERLIN), dt(2106, 2, 7, 7, 28, 15, tzinfo=BERLIN), dt(2021, 7, 1, 12, tzinfo=BERLIN)]),
    ("DateTime", {"tzinfo": UTC}, [dt(2001, 2, 3, 4, 5, 6, tzinfo=UTC)]),
    ("DateTime64", {"precision": 0}, [dt(1900, 1, 1), dt(2299, 12, 31, 23, 59, 59)]),
    ("DateTime64", {"precision": 6, "tzinfo": BERLIN},
     [dt(1900, 1, 1, 1, tzinfo=BERLIN), dt(2021, 10, 31, 2, 30, 0, 1, fold=1, tzinfo=BERLIN)]),
    # Finer than microseconds, every value keeps its nanoseconds
    ("DateTime64", {"precision": 9},
     [NanoDatetime(1900, 1, 1), NanoDatetime(2262, 4, 11, 23, 47, 16, 854775, nanosecond=807),
      NanoDatetime(1969, 12, 31, 23, 59, 59, 999999, nanosecond=999), NanoDatetime(1970, 1, 1, nanosecond=1)]),
    ("DateTime64", {"precision": 7, "tzinfo": BERLIN},
     [NanoDatetime(2021, 10, 31, 2, 30, 0, 1, fold=1, tzinfo=BERLIN, nanosecond=900),
      NanoDatetime(1900, 1, 1, 1, tzinfo=BERLIN)]),
    ("DateTime64", {"precision": 8}, [NanoDatetime(2001, 2, 3, 4, 5, 6, 123456, nanosecond=780)]),
    ("Time64", {"precision": 0}, [td(seconds=-1), td(hours=999, minutes=59, seconds=59)]),
    ("Time64", {"precision": 6}, [td(microseconds=-1), td(hours=-999, minutes=-59, seconds=-59, microseconds=-999999)]),
    ("Time64", {"precision": 7}, [NanoTimedelta(nanoseconds=-100), NanoTimedelta(hours=999, nanoseconds=999999900)]),
    ("Time64", {"precision": 9},
     [NanoTimedelta(nanoseconds=1), NanoTimedelta(nanoseconds=-1), NanoTimedelta(0),
      NanoTimedelta(hours=999, minutes=59, seconds=59, nanoseconds=999999999),
      -NanoTimedelta(hours=999, minutes=59, seconds=59, nanoseconds=999999999)]),
    ("Decimal", {"precision": 9, "scale": 0}, [D(999999999), D(-999999999), D(0)]),
    ("Decimal", {"precision": 18, "scale": 4}, [D("99999999999999.9999"), D("-0.0001"), D("12.3400")]),
    ("Decimal", {"precision": 38, "scale": 10}, [D("9" * 28 + "." + "9" * 10), D("-" + "9" * 28 + "." + "9" * 10)]),
    ("Decimal", {"precision": 76, "scale": 76}, [D("0." + "9" * 76), D("-0." + "0" * 75 + "1")]),
    ("Decimal", {"precision": 76, "scale": 0}, [D("9" * 76), D("-" + "9" * 76)]),
]


def round_trip(codec, value, **params):
    encoded = codec.write(value, **params)
    stream = io.BytesIO(encoded + b"\xee\xee")
    decoded = codec.read(stream, **params)
    assert stream.read() == b"\xee\xee", "read must consume exactly one value"
    return encoded, decoded


def test_type_names_are_the_supported_kinds():
    assert type_names == {
        *INTEGERS, "Float32", "Float64", "BFloat16", "Bool", "String", "FixedString", "Date", "Date32", "DateTime",
        "DateTime64", "Decimal", "UUID", "IPv4", "IPv6", "Enum8", "Enum16", "Nothing", "Time", "Time64", *INTERVALS}


@pytest.mark.parametrize(
    "name, params, values",
    [(name, PARAMS.get(name, {}), values) for name, values in ROUND_TRIPS] + PARAMETERISED_ROUND_TRIPS,
)
def test_round_trip(name, params, values):
    codec = Codec(name)
    for value in values:
        encoded, decoded = round_trip(codec, value, **params)
        assert type(encoded) is bytes
        assert decoded == value and type(decoded) is type(value)
        if isinstance(value, float):
            assert math.copysign(1, decoded) == math.copysign(1, value)
        if isinstance(value, dt):  # equal instants are not enough: the zone and the fold must come back too
            assert (decoded.tzinfo, decoded.fold, decoded.utcoffset()) == (value.tzinfo, value.fold, value.utcoffset())
        if isinstance(value, (NanoDatetime, NanoTimedelta)):
            assert repr(decoded) == repr(value)
        if isinstance(value, D):  # the scale's trailing zeros too
            assert str(decoded) == str(value)
        if codec.length is not None:
            assert len(encoded) == codec.length


@pytest.mark.parametrize(
    "name, value, encoded",
    [
        ("UInt8", 255, "ff"),
        ("UInt16", 0x1234, "3412"),
        ("UInt32", 1, "01000000"),
        ("UInt64", 2**64 - 1, "ffffffffffffffff"),
        ("Int8", -1, "ff"),
        ("Int16", -2, "feff"),
        ("Int32", -(2**31), "00000080"),
        ("Int64", -2, "feffffffffffffff"),
        ("Float32", 1.5, "0000c03f"),
        ("Float64", 1.5, "000000000000f83f"),
        ("Float64", -0.0, "0000000000000080"),
        ("String", "", "00"),
        ("String", "x", "0178"),
        ("String", "é", "02c3a9"),
        ("String", "a" * 300, "ac02" + "61" * 300),
        ("UInt128", 2**128 - 2, "fe" + "ff" * 15),
        ("Int128", -2, "fe" + "ff" * 15),
        ("UInt256", 0x0102, "0201" + "00" * 30),
        ("Int256", -(2**255), "00" * 31 + "80"),
        ("BFloat16", 1.5, "c03f"),
        ("BFloat16", -2.0, "00c0"),
        ("Bool", True, "01"),
        ("Bool", False, "00"),
        ("FixedString", b"a", "610000"),
        ("FixedString", "é", "c3a900"),
        ("Date", date(1970, 1, 2), "0100"),
        ("Date32", date(1900, 1, 1), (-25567).to_bytes(4, "little", signed=True).hex()),
        ("DateTime", dt(1970, 1, 1, 0, 5), "2c010000"),
        ("DateTime64", dt(2001, 2, 3, 4, 5, 6, 789000), "65787972e4000000"),
        ("DateTime64", dt(1969, 12, 31, 23, 59, 59, 999000), "ffffffffffffffff"),
        ("Decimal", D("1234567.89"), "15cd5b07"),
        ("Decimal", D("-0.01"), "ffffffff"),
        ("Decimal", 12, "b0040000"),
        ("UUID", uuid.UUID("61f0c404-5cb3-11e7-907b-a6006ad3dba0"), "e711b35c04c4f061a0dbd36a00a67b90"),
        ("IPv4", IPv4("1.2.3.4"), "04030201"),
        ("IPv6", IPv6("2001:db8::1"), "20010db8000000000000000000000001"),
        ("IPv6", IPv4("1.2.3.4"), "00000000000000000000ffff01020304"),
        ("Enum8", "lo", "80"),
        ("Enum8", "hi", "7f"),
        ("Enum8", 1, "01"),
        ("Enum16", "lo", "0080"),
        # as ClickHouse writes them: Int32 seconds and Int64 ticks of the precision
        ("Time", -td(hours=999, minutes=59, seconds=59), "8111c9ff"),
        ("Time", td(hours=12, minutes=34, seconds=56), "f0b00000"),
        ("Time64", td(seconds=-1, milliseconds=-500), "24faffffffffffff"),
        ("IntervalSecond", -1, "ffffffffffffffff"),
    ],
)
def test_exact_bytes(name, value, encoded):
    assert Codec(name).write(value, **PARAMS.get(name, {})).hex() == encoded


def test_datetime64_sample_with_its_zone():
    # DateTime64(3, 'UTC') 2001-02-03 04:05:06.789
    value = dt(2001, 2, 3, 4, 5, 6, 789000, tzinfo=UTC)
    encoded, decoded = round_trip(Codec("DateTime64"), value, precision=3, tzinfo=UTC)
    assert encoded.hex() == "65787972e4000000" and decoded.tzinfo is UTC and decoded == value


@pytest.mark.parametrize(
    "name, params, data, value",
    [
        # Reading keeps what the stream holds, which writing may not give back in the same form.
        ("FixedString", {"length": 4}, b"ab\x00\x00", b"ab\x00\x00"),
        ("Bool", {}, b"\x02", True),
        ("Decimal", {"precision": 9, "scale": 2}, (100).to_bytes(4, "little"), D("1.00")),
        ("Decimal", {"precision": 9, "scale": 0}, (100).to_bytes(4, "little"), D("100")),
        ("Decimal", {"precision": 40, "scale": 3}, (-5).to_bytes(32, "little", signed=True), D("-0.005")),
        ("IPv6", {}, bytes.fromhex("00000000000000000000ffff01020304"), IPv6("::ffff:1.2.3.4")),
        # Ticks finer than a microsecond: the nanoseconds past it, toward the future from it.
        ("DateTime64", {"precision": 9}, (1999).to_bytes(8, "little"), NanoDatetime(1970, 1, 1, 0, 0, 0, 1, nanosecond=999)),
        ("DateTime64", {"precision": 9}, (-1).to_bytes(8, "little", signed=True),
         NanoDatetime(1969, 12, 31, 23, 59, 59, 999999, nanosecond=999)),
        ("DateTime64", {"precision": 7}, (-(10**7) * 86400 * 365).to_bytes(8, "little", signed=True),
         NanoDatetime(1969, 1, 1)),
        ("DateTime64", {"precision": 8, "tzinfo": UTC}, (-1).to_bytes(8, "little", signed=True),
         NanoDatetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC, nanosecond=990)),
        ("Time64", {"precision": 9}, (-1).to_bytes(8, "little", signed=True), NanoTimedelta(nanoseconds=-1)),
        # Beyond what ClickHouse writes, as far as a timedelta goes
        ("Time", {}, (2**31 - 1).to_bytes(4, "little"), td(seconds=2**31 - 1)),
        ("Time64", {"precision": 0}, (86400 * 999999999).to_bytes(8, "little"), td(days=999999999)),
        ("Date32", {}, (-719162).to_bytes(4, "little", signed=True), date(1, 1, 1)),
        ("Date32", {}, (2932896).to_bytes(4, "little", signed=True), date(9999, 12, 31)),
        ("Enum8", {"enumcase": ENUM8}, b"\x00", None),
    ],
)
def test_read(name, params, data, value):
    codec = Codec(name, nullable=value is None)
    decoded = codec.read(io.BytesIO(data), **params)
    assert decoded == value and type(decoded) is type(value)
    assert str(decoded) == str(value)


def test_nullable_string_values_match_the_native_sample():
    # Nullable(String) [None, 'x', ''] has the value part 00 0178 00 after its null map.
    codec = Codec("String", nullable=True)
    assert b"".join(codec.write(value) for value in [None, "x", ""]).hex() == "00017800"


@pytest.mark.parametrize("name", sorted(INTEGERS))
def test_integer_out_of_range(name):
    low, high = INTEGERS[name]
    codec = Codec(name)
    for value in (low - 1, high + 1, 2**300, -(2**300)):
        with pytest.raises(OverflowError, match=rf"^int out of range for {name} \({low} to {high}\)$"):
            codec.write(value)


class Index:
    def __index__(self):
        return 7


@pytest.mark.parametrize(
    "name, value, encoded",
    [
        ("Int32", True, "01000000"),
        ("UInt8", Index(), "07"),
        ("Float64", 3, "0000000000000840"),
        ("Float32", True, "0000803f"),
        ("Float64", decimal.Decimal("1.5"), "000000000000f83f"),
        ("Float32", Index(), "0000e040"),
        ("String", b"ab\xff", "036162ff"),
        ("String", bytearray(b"ab"), "026162"),
        ("String", memoryview(b"xab")[1:], "026162"),
        ("Int128", Index(), "07" + "00" * 15),
        ("BFloat16", 3, "4040"),
        ("Bool", 1, "01"),
        ("FixedString", bytearray(b"ab"), "616200"),
        ("Decimal", Index(), "bc020000"),
        ("Decimal", D("1.230"), "7b000000"),
        ("Decimal", D("-0E+5"), "00000000"),
        ("Enum8", True, "01"),
    ],
)
def test_accepted_value_types(name, value, encoded):
    assert Codec(name).write(value, **PARAMS.get(name, {})).hex() == encoded


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("Int32", 1.0, "Int32 column expects an int, got float"),
        ("UInt8", "1", "UInt8 column expects an int, got str"),
        ("Int64", b"\x01", "Int64 column expects an int, got bytes"),
        ("Float64", "1.5", "Float64 column expects a float or an int, got str"),
        ("Float32", [], "Float32 column expects a float or an int, got list"),
        ("String", 5, "String column expects str or bytes, got int"),
        ("String", 1.5, "String column expects str or bytes, got float"),
        ("Int256", 1.0, "Int256 column expects an int, got float"),
        ("BFloat16", "1", "BFloat16 column expects a float or an int, got str"),
        ("Bool", "true", "Bool column expects a bool, got str"),
        ("FixedString", 3, "FixedString column expects str or bytes, got int"),
        ("Date", dt(2000, 1, 1), "Date column expects a date, got datetime.datetime"),
        ("Date32", "2000-01-01", "Date32 column expects a date, got str"),
        ("DateTime", date(2000, 1, 1), "DateTime column expects a datetime, got datetime.date"),
        ("DateTime64", 0, "DateTime64 column expects a datetime, got int"),
        ("Time", datetime.time(1), "Time column expects a timedelta, got datetime.time"),
        ("Time64", 1.5, "Time64 column expects a timedelta, got float"),
        ("IntervalDay", td(days=1), "IntervalDay column expects an int, got datetime.timedelta"),
        ("Decimal", 1.5, "Decimal column expects a Decimal or an int, got float"),
        ("Decimal", "1.5", "Decimal column expects a Decimal or an int, got str"),
        ("UUID", "61f0c404-5cb3-11e7-907b-a6006ad3dba0", "UUID column expects a UUID, got str"),
        ("IPv4", IPv6("::1"), "IPv4 column expects an IPv4Address, got IPv6Address"),
        ("IPv4", 16909060, "IPv4 column expects an IPv4Address, got int"),
        ("IPv6", "::1", "IPv6 column expects an IPv6Address or an IPv4Address, got str"),
        ("Enum8", 1.0, r"Enum8 column expects a case name \(str\) or value \(int\), got float"),
        ("Nothing", 0, "Nothing column expects None, got int"),
    ],
)
def test_rejected_value_types(name, value, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        Codec(name).write(value, **PARAMS.get(name, {}))


FIXED_OFFSET = datetime.timezone(datetime.timedelta(hours=-5, minutes=-30))


@pytest.mark.parametrize(
    "name, params, value, reason",
    [
        ("Bool", {}, 2, "Bool: it holds False and True"),
        ("Bool", {}, -1, "Bool: it holds False and True"),
        ("Bool", {}, Index(), "Bool: it holds False and True"),
        ("FixedString", {"length": 3}, b"abcd", "FixedString(3): it is 4 bytes long"),
        ("FixedString", {"length": 3}, "éé", "FixedString(3): it is 4 bytes long"),
        ("Date", {}, date(1969, 12, 31), "Date: it holds 1970-01-01 to 2149-06-06"),
        ("Date", {}, date(2149, 6, 7), "Date: it holds 1970-01-01 to 2149-06-06"),
        ("Date32", {}, date(1899, 12, 31), "Date32: it holds 1900-01-01 to 2299-12-31"),
        ("Date32", {}, date(2300, 1, 1), "Date32: it holds 1900-01-01 to 2299-12-31"),
        *[("DateTime", params, value, f"{type_}: it holds 1970-01-01 00:00:00 to 2106-02-07 06:28:15 UTC")
          for params, type_, value in [
              ({}, "DateTime", dt(1969, 12, 31, 23, 59, 59)),
              ({}, "DateTime", dt(2106, 2, 7, 6, 28, 16)),
              ({}, "DateTime", dt(1970, 1, 1, 0, 59, 59, tzinfo=BERLIN)),
              ({"tzinfo": BERLIN}, "DateTime('Europe/Berlin')", dt(1970, 1, 1, 0, 59, 59)),
              ({"tzinfo": UTC}, "DateTime('UTC')", dt(2106, 2, 7, 1, 0, 0, tzinfo=FIXED_OFFSET)),
          ]],
        ("DateTime", {}, dt(2000, 1, 1, 0, 0, 0, 1), "DateTime: it holds whole seconds"),
        ("DateTime64", {"precision": 3}, dt(1899, 12, 31, 23, 59, 59, 999000),
         "DateTime64(3): it holds 1900-01-01 00:00:00.000 to 2299-12-31 23:59:59.999 UTC"),
        ("DateTime64", {"precision": 0, "tzinfo": BERLIN}, dt(2300, 1, 1, 1, 0, 0, tzinfo=BERLIN),
         "DateTime64(0, 'Europe/Berlin'): it holds 1900-01-01 00:00:00 to 2299-12-31 23:59:59 UTC"),
        ("DateTime64", {"precision": 9}, dt(2262, 4, 11, 23, 47, 16, 854776),
         "DateTime64(9): it holds 1900-01-01 00:00:00.000000000 to 2262-04-11 23:47:16.854775807 UTC"),
        ("DateTime64", {"precision": 3}, dt(2000, 1, 1, 0, 0, 0, 1), "DateTime64(3): it holds 3 fractional digits of a second"),
        ("DateTime64", {"precision": 0}, dt(2000, 1, 1, 0, 0, 0, 500000), "DateTime64(0): it holds whole seconds"),
        ("DateTime64", {"precision": 7}, NanoDatetime(2000, 1, 1, nanosecond=50),
         "DateTime64(7): it holds 7 fractional digits of a second"),
        ("DateTime64", {"precision": 6}, NanoDatetime(2000, 1, 1, nanosecond=1),
         "DateTime64(6): it holds 6 fractional digits of a second"),
        ("DateTime64", {"precision": 9}, NanoDatetime(1899, 12, 31, 23, 59, 59, 999999, nanosecond=999),
         "DateTime64(9): it holds 1900-01-01 00:00:00.000000000 to 2262-04-11 23:47:16.854775807 UTC"),
        ("Time", {}, td(hours=1000), "Time: it holds -999:59:59 to 999:59:59"),
        ("Time", {}, td(hours=-1000), "Time: it holds -999:59:59 to 999:59:59"),
        ("Time", {}, td(days=-999999999), "Time: it holds -999:59:59 to 999:59:59"),
        ("Time", {}, td(milliseconds=1), "Time: it holds whole seconds"),
        ("Time64", {"precision": 3}, td(hours=999, minutes=59, seconds=59, microseconds=999001),
         "Time64(3): it holds 3 fractional digits of a second"),
        ("Time64", {"precision": 3}, td(hours=1000), "Time64(3): it holds -999:59:59.999 to 999:59:59.999"),
        ("Time64", {"precision": 9}, td(days=999999999, hours=23), "Time64(9): it holds -999:59:59.999999999 to 999:59:59.999999999"),
        ("Time64", {"precision": 8}, NanoTimedelta(nanoseconds=5), "Time64(8): it holds 8 fractional digits of a second"),
        ("Time64", {"precision": 0}, NanoTimedelta(seconds=1, nanoseconds=1), "Time64(0): it holds whole seconds"),
        ("Decimal", {"precision": 9, "scale": 2}, D("1.234"), "Decimal(9, 2): more than 2 digits after the point"),
        ("Decimal", {"precision": 9, "scale": 2}, D("-0.001"), "Decimal(9, 2): more than 2 digits after the point"),
        ("Decimal", {"precision": 9, "scale": 2}, D("1E-999999999"), "Decimal(9, 2): more than 2 digits after the point"),
        ("Decimal", {"precision": 9, "scale": 2}, D("10000000"), "Decimal(9, 2): more than 7 digits before the point"),
        ("Decimal", {"precision": 9, "scale": 2}, D("-9999999.995"), "Decimal(9, 2): more than 2 digits after the point"),
        ("Decimal", {"precision": 9, "scale": 2}, D("1E+999999999"), "Decimal(9, 2): more than 7 digits before the point"),
        ("Decimal", {"precision": 9, "scale": 2}, 10000000, "Decimal(9, 2): more than 7 digits before the point"),
        ("Decimal", {"precision": 9, "scale": 2}, -10000000, "Decimal(9, 2): more than 7 digits before the point"),
        ("Decimal", {"precision": 2, "scale": 2}, D("1"), "Decimal(2, 2): more than 0 digits before the point"),
        ("Decimal", {"precision": 5, "scale": 0}, D("0.5"), "Decimal(5, 0): more than 0 digits after the point"),
        ("Decimal", {"precision": 76, "scale": 0}, 10**76, "Decimal(76, 0): more than 76 digits before the point"),
        ("Decimal", {"precision": 9, "scale": 2}, D("Infinity"), "Decimal(9, 2): it is not a finite number"),
        ("Decimal", {"precision": 9, "scale": 2}, D("NaN"), "Decimal(9, 2): it is not a finite number"),
        ("IPv6", {}, IPv6("fe80::1%eth0"), "IPv6: it has a scope"),
        ("Enum8", {"enumcase": ENUM8}, "x", "Enum8('lo' = -128, 'a' = 1, 'hi' = 127): it is not one of its cases"),
        ("Enum8", {"enumcase": ENUM8}, 2, "Enum8('lo' = -128, 'a' = 1, 'hi' = 127): it is not one of its cases"),
        ("Enum16", {"enumcase": cases(**{"it's": 1, "a\\b": 2})}, "", r"Enum16('it\'s' = 1, 'a\\b' = 2): it is not one of its cases"),
    ],
)
def test_values_that_do_not_fit(name, params, value, reason):
    with pytest.raises(ValueError) as raised:
        Codec(name).write(value, **params)
    assert str(raised.value) == f"{value!r} does not fit {reason}"


def unset_nanoseconds():
    """A NanoDatetime made by datetime's own constructor, which leaves its nanoseconds unset."""
    return dt.__new__(NanoDatetime, 2000, 1, 1)


def nanoseconds_out_of_range():
    value = NanoTimedelta(seconds=1)
    object.__setattr__(value, "_nanosecond", 1000)
    return value


@pytest.mark.parametrize(
    "name, params, make, error, message",
    [
        ("DateTime64", {"precision": 9}, unset_nanoseconds, AttributeError, "_nanosecond"),
        ("Time64", {"precision": 9}, nanoseconds_out_of_range, ValueError,
         "^NanoTimedelta holds 1000 nanoseconds past its microsecond, expected 0 to 999$"),
    ],
)
def test_broken_nanosecond_values(name, params, make, error, message):
    with pytest.raises(error, match=message):
        Codec(name).write(make(), **params)


def test_a_long_value_is_cut_short_in_the_message():
    with pytest.raises(ValueError, match=rf"^{re.escape(repr(b'x' * 300)[:200])} does not fit FixedString\(3\)"):
        Codec("FixedString").write(b"x" * 300, length=3)


@pytest.mark.parametrize(
    "name, params, exception, message",
    [
        ("FixedString", {}, TypeError, "FixedString codec needs its length as an int from 1 to 16777215, got None"),
        ("FixedString", {"length": 0}, ValueError, "FixedString codec needs its length as an int from 1 to 16777215, got 0"),
        ("Decimal", {"scale": 2}, TypeError, "Decimal codec needs its precision as an int from 1 to 76, got None"),
        ("Decimal", {"precision": 77, "scale": 2}, ValueError, "Decimal codec needs its precision as an int from 1 to 76, got 77"),
        ("Decimal", {"precision": 9, "scale": 10}, ValueError, "Decimal codec needs its scale as an int from 0 to 9, got 10"),
        ("Decimal", {"precision": 9, "scale": 2**70}, ValueError, f"Decimal codec needs its scale as an int from 0 to 9, got {2**70}"),
        ("DateTime64", {"precision": "3"}, TypeError, "DateTime64 codec needs its precision as an int from 0 to 9, got '3'"),
        ("DateTime64", {"precision": 10}, ValueError, "DateTime64 codec needs its precision as an int from 0 to 9, got 10"),
        ("DateTime64", {"precision": 3, "tzinfo": "UTC"}, TypeError,
         "DateTime64 codec needs its tzinfo as a datetime.tzinfo or None, got 'UTC'"),
        ("DateTime", {"tzinfo": "UTC"}, TypeError, "DateTime codec needs its tzinfo as a datetime.tzinfo or None, got 'UTC'"),
        ("Time64", {}, TypeError, "Time64 codec needs its precision as an int from 0 to 9, got None"),
        ("Time64", {"precision": -1}, ValueError, "Time64 codec needs its precision as an int from 0 to 9, got -1"),
        ("Enum8", {}, TypeError, "Enum8 codec needs its enumcase as a dict of names and values, got None"),
        ("Enum16", {"enumcase": [("a", 1)]}, TypeError,
         r"Enum16 codec needs its enumcase as a dict of names and values, got \[\('a', 1\)\]"),
    ],
)
def test_type_parameter_errors(name, params, exception, message):
    # Checked before anything is read or encoded.
    codec = Codec(name, nullable=True)
    for operation in (lambda: codec.read(io.BytesIO(), **params), lambda: codec.write(None, **params)):
        with pytest.raises(exception, match=f"^{message}$"):
            operation()


@pytest.mark.parametrize(
    "name, params, data, message",
    [
        ("Date32", {}, (2932897).to_bytes(4, "little"), r"Date32 value 2932897 \(days since 1970-01-01\) is outside the range of datetime.date"),
        ("Date32", {}, (-719163).to_bytes(4, "little", signed=True), r"Date32 value -719163 \(days since 1970-01-01\) is outside the range of datetime.date"),
        ("DateTime64", {"precision": 3}, (2**63 - 1).to_bytes(8, "little"),
         r"DateTime64\(3\) value 9223372036854775807 is outside the range of datetime.datetime"),
        ("DateTime64", {"precision": 0, "tzinfo": UTC}, (-(2**63)).to_bytes(8, "little", signed=True),
         r"DateTime64\(0, 'UTC'\) value -9223372036854775808 is outside the range of datetime.datetime"),
        ("Time64", {"precision": 0}, (86400 * 10**9).to_bytes(8, "little"),
         r"Time64\(0\) value 86400000000000 is outside the range of datetime.timedelta"),
        ("Time64", {"precision": 1}, (-(2**63)).to_bytes(8, "little", signed=True),
         r"Time64\(1\) value -9223372036854775808 is outside the range of datetime.timedelta"),
        ("Enum8", {"enumcase": ENUM8}, b"\x00", r"Enum8\('lo' = -128, 'a' = 1, 'hi' = 127\) value 0 is not one of its cases"),
    ],
)
def test_values_that_cannot_be_read(name, params, data, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        Codec(name).read(io.BytesIO(data), **params)


# Europe/Berlin leaves winter time at 2021-03-28 01:00 UTC and returns to it at 2021-10-31 01:00 UTC.
@pytest.mark.parametrize(
    "seconds, wall, fold, offset_hours",
    [
        (1616893199, dt(2021, 3, 28, 1, 59, 59), 0, 1),  # the last second of winter time
        (1616893200, dt(2021, 3, 28, 3, 0, 0), 0, 2),  # clocks go forward
        (1635640200, dt(2021, 10, 31, 2, 30), 0, 2),  # 02:30 in summer time
        (1635643800, dt(2021, 10, 31, 2, 30), 1, 1),  # clocks went back: 02:30 once more, in winter time
    ],
)
def test_datetime_in_berlin_across_daylight_saving_changes(seconds, wall, fold, offset_hours):
    codec = Codec("DateTime")
    encoded = struct.pack("<I", seconds)
    value = codec.read(io.BytesIO(encoded), tzinfo=BERLIN)
    assert (value.replace(tzinfo=None), value.fold, value.utcoffset(), value.tzinfo) == (
        wall, fold, datetime.timedelta(hours=offset_hours), BERLIN)
    assert codec.write(value, tzinfo=BERLIN) == encoded
    # A naive datetime is wall time in the column's zone; its fold picks one of a repeated hour.
    assert codec.write(wall.replace(fold=fold), tzinfo=BERLIN) == encoded
    # Without a zone the column reads naive UTC.
    assert codec.read(io.BytesIO(encoded)) == dt(1970, 1, 1) + datetime.timedelta(seconds=seconds)


@pytest.mark.parametrize("column_zone", [None, UTC, BERLIN, ZoneInfo("America/New_York")], ids=str)
@pytest.mark.parametrize(
    "value",
    [
        dt(2021, 3, 28, 2, 30),  # not a wall time in Berlin (skipped by the clocks)
        dt(2021, 3, 28, 2, 30, fold=1),
        dt(2021, 10, 31, 2, 30, fold=1),  # twice a wall time in Berlin
        dt(2021, 11, 7, 1, 30, 0, 5, fold=1),  # twice a wall time in New York
        dt(2021, 10, 31, 2, 30, 0, 123456, fold=1, tzinfo=BERLIN),
        dt(1969, 12, 31, 23, 0, 0, 1, tzinfo=FIXED_OFFSET),
        dt(2000, 1, 1, tzinfo=UTC),
    ],
    ids=repr,
)
def test_datetime_writes_the_instant_python_computes(value, column_zone):
    # Aware datetimes are the instant they stand for; naive ones are wall time in the column's zone, or UTC.
    aware = value if value.tzinfo else value.replace(tzinfo=column_zone or UTC)
    micros = (aware - dt(1970, 1, 1, tzinfo=UTC)) // datetime.timedelta(microseconds=1)
    encoded = Codec("DateTime64").write(value, precision=6, tzinfo=column_zone)
    assert encoded == struct.pack("<q", micros)
    decoded = Codec("DateTime64").read(io.BytesIO(encoded), precision=6, tzinfo=column_zone)
    utc = dt(1970, 1, 1, tzinfo=UTC) + datetime.timedelta(microseconds=micros)
    shown = utc.astimezone(column_zone) if column_zone else utc.replace(tzinfo=None)
    assert (decoded, decoded.fold, decoded.tzinfo) == (shown, shown.fold, column_zone)


@pytest.mark.parametrize("name", sorted(type_names))
def test_none(name):
    params = PARAMS.get(name, {})
    with pytest.raises(TypeError, match=f"^cannot write None to a non-Nullable {name} column$"):
        Codec(name).write(None, **params)
    codec = Codec(name, nullable=True)
    encoded, decoded = round_trip(codec, None, **params)
    # A null row carries zero bytes: an empty String, and the width of the type parameters otherwise.
    # Nothing, all of whose rows are null, carries the digit 0, as ClickHouse writes it.
    zeros = bytes(codec.length or {"String": 1, "FixedString": 3, "Decimal": 4}[name])
    assert encoded == (b"0" if name == "Nothing" else zeros)
    if name in NULL_ROW_VALUES:
        assert decoded == NULL_ROW_VALUES[name]
    else:
        assert not decoded  # 0, 0.0, False, "", Decimal("0.00") or None


# What the zero bytes of a null row read as, where that is not a false value (0, "", None, ...).
NULL_ROW_VALUES = {
    "Date": date(1970, 1, 1),
    "Date32": date(1970, 1, 1),
    "DateTime": dt(1970, 1, 1),
    "DateTime64": dt(1970, 1, 1),
    "FixedString": b"\x00\x00\x00",
    "UUID": uuid.UUID(int=0),
    "IPv4": IPv4(0),
    "IPv6": IPv6(0),
    "Enum16": "x",  # 0 is one of its cases; in Enum8 it is none, and reads as None
}


@pytest.mark.parametrize(
    "value, stored",
    [
        (0.1, struct.unpack("<f", struct.pack("<f", 0.1))[0]),
        (16777217, 16777216.0),
        (1e300, math.inf),
        (-1e300, -math.inf),
        # Half a unit past the largest float is the point where rounding turns to infinity.
        (float.fromhex("0x1.fffffefffffffp127"), FLOAT32_MAX),
        (float.fromhex("-0x1.fffffefffffffp127"), -FLOAT32_MAX),
        (float.fromhex("0x1.ffffffp127"), math.inf),  # a tie: to even, which is infinity
        (2.0**-150, 0.0),
        (3 * 2.0**-150, 2.0**-148),
    ],
)
def test_float32_rounds_to_single_precision(value, stored):
    assert round_trip(Codec("Float32"), value)[1] == stored


@pytest.mark.parametrize(
    "value, stored",
    [
        (0.1, 0.10009765625),
        (1 + 2**-8, 1.0),  # a tie: to the even neighbour
        (1 + 3 * 2**-8, 1 + 2**-6),  # a tie: to the even neighbour, upwards
        # Just past and just short of a tie, by less than binary32 can tell: rounding the double to
        # binary32 first would land on the tie itself.
        (1 + 2**-8 + 2**-30, 1 + 2**-7),
        (-(1 + 2**-8 + 2**-30), -(1 + 2**-7)),
        (1 + 2**-8 - 2**-30, 1.0),
        (float.fromhex("0x1.fefffp127"), BFLOAT16_MAX),
        (float.fromhex("0x1.ffp127"), math.inf),  # a tie between the largest value and infinity: to even
        (FLOAT32_MAX, math.inf),
        (1e300, math.inf),
        (-1e300, -math.inf),
        (2.0**-134, 0.0),  # a tie between zero and the smallest subnormal
        (3 * 2.0**-134, 2.0**-132),
        (2.0**-150, 0.0),
    ],
)
def test_bfloat16_rounds_to_nearest(value, stored):
    assert round_trip(Codec("BFloat16"), value)[1] == stored


# A NaN whose payload lies only in the bits bfloat16 drops must stay a NaN, not become infinity.
SIGNALLING_NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF0000000000001))[0]


@pytest.mark.parametrize("name, value", [("Float32", math.nan), ("Float64", math.nan), ("BFloat16", math.nan),
                                         ("BFloat16", -math.nan), ("BFloat16", SIGNALLING_NAN)])
def test_nan_round_trips(name, value):
    assert math.isnan(round_trip(Codec(name), value)[1])


def test_float64_refuses_an_int_beyond_its_range():
    with pytest.raises(OverflowError, match="^int too large for Float64$"):
        Codec("Float64").write(2**1024)


@pytest.mark.parametrize(
    "options, read",
    [
        ({"errors": "replace"}, "a\ufffdb"),
        ({"errors": "surrogateescape"}, "a\udcffb"),
        ({"errors": "backslashreplace"}, "a\\xffb"),
        ({"as_bytes": True}, b"a\xffb"),
    ],
)
def test_string_that_is_not_utf8(options, read):
    codec = Codec("String", **options)
    assert codec.read(io.BytesIO(b"\x03a\xffb")) == read


def test_string_that_is_not_utf8_raises_by_default():
    with pytest.raises(UnicodeDecodeError, match="invalid start byte"):
        Codec("String").read(io.BytesIO(b"\x03a\xffb"))


def test_surrogateescape_restores_the_original_bytes():
    codec = Codec("String", errors="surrogateescape")
    assert codec.write(codec.read(io.BytesIO(b"\x03a\xffb"))) == b"\x03a\xffb"


def test_strict_string_refuses_a_lone_surrogate():
    with pytest.raises(UnicodeEncodeError):
        Codec("String").write("\udcff")


def test_as_bytes_reads_bytes_and_writes_both():
    codec = Codec("String", as_bytes=True)
    assert round_trip(codec, "é") == (b"\x02\xc3\xa9", "é".encode())
    assert round_trip(codec, b"") == (b"\x00", b"")


@pytest.mark.parametrize(
    "name, data, message",
    [
        ("UInt8", b"", r"reading UInt8 \(needed 1 bytes, got 0\)"),
        ("Int32", b"\x01\x02", r"reading Int32 \(needed 4 bytes, got 2\)"),
        ("UInt64", b"\x01" * 7, r"reading UInt64 \(needed 8 bytes, got 7\)"),
        ("Float32", b"\x00", r"reading Float32 \(needed 4 bytes, got 1\)"),
        ("Float64", b"", r"reading Float64 \(needed 8 bytes, got 0\)"),
        ("String", b"", "reading a length prefix"),
        ("String", b"\x85", "reading a length prefix"),
        ("String", b"\x05abc", r"reading String \(needed 5 bytes, got 3\)"),
        ("Int256", b"\x01" * 31, r"reading Int256 \(needed 32 bytes, got 31\)"),
        ("FixedString", b"ab", r"reading FixedString \(needed 3 bytes, got 2\)"),
        ("Decimal", b"\x01", r"reading Decimal \(needed 4 bytes, got 1\)"),
        ("DateTime64", b"", r"reading DateTime64 \(needed 8 bytes, got 0\)"),
        ("UUID", b"\x01" * 15, r"reading UUID \(needed 16 bytes, got 15\)"),
        ("Enum16", b"\x01", r"reading Enum16 \(needed 2 bytes, got 1\)"),
        ("Nothing", b"", r"reading Nothing \(needed 1 bytes, got 0\)"),
    ],
)
def test_truncated_value_raises_eof(name, data, message):
    with pytest.raises(EOFError, match=f"unexpected end of stream {message}"):
        Codec(name).read(io.BytesIO(data), **PARAMS.get(name, {}))


def test_string_length_beyond_what_a_read_can_ask_for():
    with pytest.raises(OverflowError, match="String value of 18446744073709551615 bytes is too long to read"):
        Codec("String").read(io.BytesIO(b"\xff" * 9 + b"\x01"))


def test_read_and_write_take_the_type_parameters():
    codec = Codec("Int16")
    assert codec.read(io.BytesIO(b"\x05\x00"), 2, None, None, None, None) == 5
    assert codec.write(5, 2, None, None, None, None) == b"\x05\x00"
    assert codec.write(value=5, length=2) == b"\x05\x00"
    with pytest.raises(TypeError, match=r"^read\(\) takes at least 1 positional argument \(0 given\)$"):
        codec.read()
    with pytest.raises(TypeError, match=r"^write\(\) takes at most 6 positional arguments \(7 given\)$"):
        codec.write(1, 2, 3, 4, 5, 6, 7)
    with pytest.raises(TypeError, match="^write\\(\\) got an unexpected keyword argument 'width'$"):
        codec.write(1, width=2)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("Int33",), {}, ValueError, "^unsupported ClickHouse type 'Int33'$"),
        (("Nullable(Int8)",), {}, ValueError, r"^unsupported ClickHouse type 'Nullable\(Int8\)'$"),
        ((b"Int8",), {}, TypeError, "^Codec\\(\\) argument 'name' must be str, not bytes$"),
        (("Int8",), {"errors": "replace"}, TypeError, "^Int8 codec takes no 'errors' option$"),
        (("Float64",), {"as_bytes": False}, TypeError, "^Float64 codec takes no 'as_bytes' option$"),
        (("String",), {"errors": "no-such-handler"}, LookupError, "unknown error handler name 'no-such-handler'"),
        (("String",), {"errors": 1}, TypeError, "^Codec\\(\\) argument 'errors' must be str, not int$"),
        ((), {}, TypeError, r"^Codec\(\) takes at least 1 positional argument \(0 given\)$"),
    ],
)
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        Codec(*args, **kwargs)


def test_attributes():
    assert (Codec("Int64").name, Codec("Int64").length, Codec("Int64").errors) == ("Int64", 8, None)
    string = Codec("String", nullable=1, as_bytes=1)
    assert (string.name, string.length, string.nullable, string.errors, string.as_bytes) == (
        "String", None, True, "strict", True)
    with pytest.raises(AttributeError):
        string.nullable = False


CODECS = [
    Codec("Int32"),
    Codec("UInt8", nullable=True),
    Codec("Float32"),
    Codec("String"),
    Codec("String", nullable=True, errors="surrogateescape", as_bytes=True),
    Codec("Decimal"),
    Codec("DateTime64", nullable=True),
    Codec("Time64"),
    Codec("IntervalYear", nullable=True),
    Codec("Enum8"),
    Codec("UUID", nullable=True),
]


@pytest.mark.parametrize("codec", CODECS, ids=repr)
@pytest.mark.parametrize(
    "duplicate",
    [copy.copy, copy.deepcopy, *[lambda c, p=p: pickle.loads(pickle.dumps(c, protocol=p)) for p in range(6)]],
)
def test_copy_and_pickle(codec, duplicate):
    clone = duplicate(codec)
    assert type(clone) is Codec
    assert clone == codec and hash(clone) == hash(codec) and repr(clone) == repr(codec)
    assert (clone.nullable, clone.errors, clone.as_bytes) == (codec.nullable, codec.errors, codec.as_bytes)


def test_equality_covers_every_option():
    distinct = {*CODECS, Codec("String", errors="replace"), Codec("String", as_bytes=True), Codec("Int32", nullable=True)}
    assert len(distinct) == len(CODECS) + 3
    assert Codec("String", errors="strict") == Codec("String")
    assert Codec("Int8") != "Int8"


def rebuild(constructor, args):
    return constructor(*args)


@pytest.mark.parametrize(
    "operation, exception",
    [
        (lambda: Codec("Int64").read(io.BytesIO(b"\x01" * 8)), None),
        (lambda: Codec("Float32").write(0.1), None),
        (lambda: Codec("String").read(io.BytesIO(b"\x03abc")), None),
        (lambda: Codec("String", errors="replace").write("\udcff"), None),
        (lambda: Codec("String").write(memoryview(b"abc")), None),
        (lambda: Codec("String", nullable=True).write(None), None),
        (lambda: repr(Codec("String", errors="replace")), None),
        (lambda: rebuild(*Codec("String", as_bytes=True).__reduce__()), None),
        (lambda: Codec("UInt8").write(256), OverflowError),
        (lambda: Codec("UInt64").write(-(2**70)), OverflowError),
        (lambda: Codec("Int32").write("1"), TypeError),
        (lambda: Codec("Float64").write(2**1024), OverflowError),
        (lambda: Codec("Int8").write(None), TypeError),
        (lambda: Codec("Int32").read(io.BytesIO(b"\x01")), EOFError),
        (lambda: Codec("String").read(io.BytesIO(b"\x02\xff\xfe")), UnicodeDecodeError),
        (lambda: Codec("String").read(io.BytesIO(b"\x05ab")), EOFError),
        (lambda: Codec("String").write("\udcff"), UnicodeEncodeError),
        (lambda: Codec("Int33"), ValueError),
        (lambda: Codec("String", errors="no-such-handler"), LookupError),
        (lambda: Codec("Int8", errors="strict"), TypeError),
        *[(lambda name=name, value=value, params=params: round_trip(Codec(name), value, **params), None)
          for name, params, value in [
              ("Int256", {}, -(2**200)),
              ("UInt128", {}, 2**100),
              ("BFloat16", {}, 0.1),
              ("Bool", {}, True),
              ("FixedString", {"length": 4}, "é"),
              ("Date32", {}, date(1950, 1, 1)),
              ("DateTime", {"tzinfo": BERLIN}, dt(2021, 10, 31, 2, 30, fold=1)),
              ("DateTime64", {"precision": 9, "tzinfo": BERLIN}, dt(2021, 10, 31, 2, 30, tzinfo=UTC)),
              ("DateTime64", {"precision": 9, "tzinfo": BERLIN}, NanoDatetime(2021, 10, 31, 2, 30, nanosecond=7)),
              ("Time", {}, td(seconds=-5)),
              ("Time64", {"precision": 9}, NanoTimedelta(hours=-5, nanoseconds=7)),
              ("Time64", {"precision": 3}, td(hours=-5)),
              ("IntervalWeek", {}, -5),
              ("Decimal", {"precision": 9, "scale": 2}, D("-12.5")),
              ("Decimal", {"precision": 40, "scale": 20}, D("-12.5")),
              ("Decimal", {"precision": 18, "scale": 3}, 12),
              ("UUID", {}, uuid.UUID(int=2**127 + 5)),
              ("IPv4", {}, IPv4("10.0.0.1")),
              ("IPv6", {}, IPv6("2001:db8::1")),
              ("IPv6", {}, IPv4("10.0.0.1")),
              ("Enum16", {"enumcase": ENUM16}, "hi"),
              ("Enum16", {"enumcase": ENUM16}, 0),
          ]],
        (lambda: Codec("Nothing", nullable=True).read(io.BytesIO(b"\x00")), None),
        (lambda: Codec("Int256").write(2**255), OverflowError),
        (lambda: Codec("UInt128").write(-1), OverflowError),
        (lambda: Codec("Bool").write(2), ValueError),
        (lambda: Codec("FixedString").write(b"abcd", length=3), ValueError),
        (lambda: Codec("Date").write(date(2150, 1, 1)), ValueError),
        (lambda: Codec("DateTime").write(dt(1969, 1, 1), tzinfo=BERLIN), ValueError),
        (lambda: Codec("DateTime").write(dt(2000, 1, 1, 0, 0, 0, 5)), ValueError),
        (lambda: Codec("DateTime64").write(dt(2300, 1, 1), precision=9, tzinfo=UTC), ValueError),
        (lambda: Codec("DateTime64").write(NanoDatetime(2000, 1, 1, nanosecond=1), precision=8), ValueError),
        (lambda: Codec("Time").write(td(hours=1000)), ValueError),
        (lambda: Codec("Time64").write(NanoTimedelta(nanoseconds=1), precision=6), ValueError),
        (lambda: Codec("Time64").write(datetime.time(1), precision=6), TypeError),
        (lambda: Codec("DateTime64").write(unset_nanoseconds(), precision=9), AttributeError),
        (lambda: Codec("Time64").write(nanoseconds_out_of_range(), precision=9), ValueError),
        (lambda: Codec("Time64").read(io.BytesIO(b"\xff" * 7 + b"\x7f"), precision=0), ValueError),
        (lambda: Codec("Decimal").write(D("1.234"), precision=9, scale=2), ValueError),
        (lambda: Codec("Decimal").write(D("1E+20"), precision=9, scale=2), ValueError),
        (lambda: Codec("Decimal").write(D("NaN"), precision=9, scale=2), ValueError),
        (lambda: Codec("Decimal").write(10**9, precision=9, scale=0), ValueError),
        (lambda: Codec("Decimal").write(1.5, precision=9, scale=0), TypeError),
        (lambda: Codec("IPv6").write(IPv6("fe80::1%eth0")), ValueError),
        (lambda: Codec("Enum8").write("x", enumcase=ENUM8), ValueError),
        (lambda: Codec("Enum8").read(io.BytesIO(b"\x05"), enumcase=ENUM8), ValueError),
        (lambda: Codec("Date32").read(io.BytesIO(b"\xff\xff\xff\x7f")), ValueError),
        (lambda: Codec("DateTime64").read(io.BytesIO(b"\xff" * 7 + b"\x7f"), precision=0, tzinfo=UTC), ValueError),
        (lambda: Codec("Decimal").read(io.BytesIO(b"\x01" * 16), precision=38, scale=77), ValueError),
        (lambda: Codec("DateTime").write(dt(2000, 1, 1), tzinfo="UTC"), TypeError),
        (lambda: Codec("UUID").read(io.BytesIO(b"\x01")), EOFError),
    ],
)
def test_no_leaks(assert_no_leaks, operation, exception):
    assert_no_leaks(operation, exception)
