import copy
import decimal
import io
import math
import pickle
import struct

import pytest

from brackwell.common.dtypes.codecs import Codec, type_names

FLOAT32_MAX = struct.unpack("<f", b"\xff\xff\x7f\x7f")[0]

INTEGERS = {
    "UInt8": (0, 2**8 - 1),
    "UInt16": (0, 2**16 - 1),
    "UInt32": (0, 2**32 - 1),
    "UInt64": (0, 2**64 - 1),
    "Int8": (-(2**7), 2**7 - 1),
    "Int16": (-(2**15), 2**15 - 1),
    "Int32": (-(2**31), 2**31 - 1),
    "Int64": (-(2**63), 2**63 - 1),
}

ROUND_TRIPS = [
    *[(name, [low, high, 0, 1, high // 3]) for name, (low, high) in INTEGERS.items()],
    *[(name, [-1, low + 1]) for name, (low, _) in INTEGERS.items() if low],
    ("Float32", [0.0, -0.0, 1.5, -2.25, 2.0**-149, FLOAT32_MAX, math.inf, -math.inf]),
    ("Float64", [0.0, -0.0, 0.1, -1e308, 5e-324, math.inf, -math.inf, 1.7976931348623157e308]),
    ("String", ["", "x", "héllo wörld", "日本", "\x00nul\x00", "a" * 127, "b" * 128, "c" * 20000]),
]


def round_trip(codec, value):
    encoded = codec.write(value)
    stream = io.BytesIO(encoded + b"\xee\xee")
    decoded = codec.read(stream)
    assert stream.read() == b"\xee\xee", "read must consume exactly one value"
    return encoded, decoded


def test_type_names_are_the_supported_kinds():
    assert type_names == {*INTEGERS, "Float32", "Float64", "String"}


@pytest.mark.parametrize("name, values", ROUND_TRIPS)
def test_round_trip(name, values):
    codec = Codec(name)
    for value in values:
        encoded, decoded = round_trip(codec, value)
        assert type(encoded) is bytes
        assert decoded == value and type(decoded) is type(value)
        if isinstance(value, float):
            assert math.copysign(1, decoded) == math.copysign(1, value)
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
    ],
)
def test_exact_bytes(name, value, encoded):
    assert Codec(name).write(value).hex() == encoded


def test_nullable_string_values_match_the_native_sample():
    # Nullable(String) [None, 'x', ''] has the value part 00 0178 00 after its null map.
    codec = Codec("String", nullable=True)
    assert b"".join(codec.write(value) for value in [None, "x", ""]).hex() == "00017800"


@pytest.mark.parametrize("name", sorted(INTEGERS))
def test_integer_out_of_range(name):
    low, high = INTEGERS[name]
    codec = Codec(name)
    for value in (low - 1, high + 1, 2**200, -(2**200)):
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
    ],
)
def test_accepted_value_types(name, value, encoded):
    assert Codec(name).write(value).hex() == encoded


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
    ],
)
def test_rejected_value_types(name, value, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        Codec(name).write(value)


@pytest.mark.parametrize("name", sorted(type_names))
def test_none(name):
    with pytest.raises(TypeError, match=f"^cannot write None to a non-Nullable {name} column$"):
        Codec(name).write(None)
    codec = Codec(name, nullable=True)
    encoded, decoded = round_trip(codec, None)
    assert encoded == bytes(codec.length or 1)
    assert not decoded  # 0, 0.0 or ""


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


@pytest.mark.parametrize("name", ["Float32", "Float64"])
def test_nan_round_trips(name):
    assert math.isnan(round_trip(Codec(name), math.nan)[1])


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
    ],
)
def test_truncated_value_raises_eof(name, data, message):
    with pytest.raises(EOFError, match=f"unexpected end of stream {message}"):
        Codec(name).read(io.BytesIO(data))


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
    ],
)
def test_no_leaks(assert_no_leaks, operation, exception):
    assert_no_leaks(operation, exception)
