"""The shortcuts taken for speed change nothing a caller can see.

DType and Column call the methods of the objects they are given once per row. They remember where a
method was found while nothing that could change the lookup has changed, keep a codec call's arguments
from row to row while no Python code but the codec's runs, add small counts natively, and call the
package's own Codec through its native entry points. A whole column in an io.BytesIO is decoded from
the stream's buffer at once. Each test here either changes what a shortcut relies on, at the worst
moment, and expects what a plain lookup, a fresh call and Python's own arithmetic give, or reads the
same bytes both ways and expects the same rows, errors, null map and stream position.
"""
import codecs
import collections
import collections.abc
import datetime
import decimal
import io
import ipaddress
import re
import struct
import types
import uuid
import zoneinfo

import pytest

from brackwell.common.columns.column import Column
from brackwell.common.dtypes.codecs import Codec
from brackwell.common.dtypes.objects.dtype import DType

ROWS = 4
DATA = struct.pack(f"<{ROWS}i", 1, 2, 3, 4)


def int32(fileobj):
    return struct.unpack("<i", fileobj.read(4))[0]


def reader(codec, rows=ROWS):
    return DType(io.BytesIO(DATA), codec, False, 4, None, None, None, None, rows)


def slotted_codec_class():
    class Slotted:
        __slots__ = ()
        name = "Int32"

        def read(self, fileobj, *params):
            return int32(fileobj)

        def write(self, value, *params):
            return struct.pack("<i", value)

    return Slotted


def negated_read(self, fileobj, *params):
    return -int32(fileobj)


def replace_on_class(codec):
    type(codec).read = negated_read


def replace_on_base(codec):
    type(codec).__mro__[1].read = negated_read
    del type(codec).read


def change_class(codec):
    class Other:
        __slots__ = ()
        name = "Int32"
        read = negated_read

    codec.__class__ = Other


@pytest.mark.parametrize("change", [replace_on_class, replace_on_base, change_class])
def test_codec_method_changed_during_a_read_is_used_from_the_next_row(change):
    base = slotted_codec_class()

    class Codec(base):
        __slots__ = ()

        def read(self, fileobj, *params):
            change(self)
            return int32(fileobj)

    if change is replace_on_base:
        base.read = Codec.read
    assert reader(Codec()).read() == [1, -2, -3, -4]


def test_codec_methods_that_take_no_self_or_live_on_the_instance():
    class Static:
        name = "Int32"
        read = staticmethod(lambda fileobj, *params: int32(fileobj) * 10)

    class PerInstance:
        name = "Int32"

        def read(self, fileobj, *params):
            self.read = lambda fileobj, *params: int32(fileobj) * 100
            return int32(fileobj)

    assert reader(Static()).read() == [10, 20, 30, 40]
    assert reader(PerInstance()).read() == [1, 200, 300, 400]


def test_codec_write_method_changed_between_writes():
    codec_class = slotted_codec_class()
    writer = DType(None, codec_class(), False, 4, None, None, None, None)
    assert writer.write(1) == 4
    codec_class.write = lambda self, value, *params: b"x"
    assert writer.write(2) == 1
    assert writer.clear() == struct.pack("<i", 1) + b"x"


class Marker:
    """Logs its own release."""

    def __init__(self, log, label):
        self.log, self.label = log, label

    def __del__(self):
        self.log.append(f"release {self.label}")


def test_each_codec_call_gets_the_fields_of_its_time_and_replaced_ones_go_at_once():
    log = []

    class Replacing:
        name = "Int32"

        def read(self, fileobj, length, *params):
            log.append(f"read with {getattr(length, 'label', length)}")
            dtype.length = Marker(log, f"length {len(log)}")
            return int32(fileobj)

    dtype = reader(Replacing(), rows=3)
    assert dtype.read() == [1, 2, 3]
    assert log == ["read with 4", "read with length 1", "release length 1", "read with length 2",
                   "release length 2"]


def test_python_code_between_codec_calls_sees_no_extra_references():
    log = []

    class Nullable:
        def __bool__(self):
            log.append("truth test")
            dtype.scale = Marker(log, f"scale {len(log)}")
            log.append("truth test done")
            return False

    class Logging:
        name = "Int32"

        def read(self, fileobj, *params):
            log.append("read")
            return int32(fileobj)

    dtype = reader(Logging(), rows=2)
    dtype.is_nullable = Nullable()
    assert dtype.read() == [1, 2]
    # Each row tests the truth twice, before and after its value. The scale put in by one test is an
    # argument of the read that may follow it, and must go the moment the next test replaces it.
    releases = [index for index, entry in enumerate(log) if entry.startswith("release")]
    assert len(releases) == 3 and log.count("read") == 2
    assert all(log[index - 1] == "truth test" and log[index + 1] == "truth test done" for index in releases)


def column_over(dtype):
    column = Column("c", "UInt8")
    column.dtype = dtype
    return column


class Counting:
    def __init__(self, written):
        self.written = written

    def write(self, value):
        return self.written


class IntSub(int):
    pass


@pytest.mark.parametrize("written, pos, expected", [
    (0, 7, 7),
    (5, 7, 12),
    (True, 7, 8),
    (IntSub(5), 7, 12),
    (2**40, 7, 2**40 + 7),
    (2**64 - 8, 7, 2**64 - 1),
    (-7, 7, 0),
    (2.9, 7, 9),
])
def test_column_write_adds_what_its_dtype_reports_as_python_does(written, pos, expected):
    column = column_over(Counting(written))
    column.pos = pos
    assert column.write(None) == (expected - pos) % 2**64
    assert column.pos == expected


def test_column_write_finds_a_changed_dtype_write():
    class Slotted(DType):
        __slots__ = ()

    dtype = Slotted(None, slotted_codec_class()(), False, 4, None, None, None, None)
    column = column_over(dtype)
    column.pos = 1
    assert column.write(1) == 4
    Slotted.write = lambda self, value: 100
    assert column.write(2) == 100
    column.dtype = Counting(3)
    assert column.write(3) == 3


def test_shortcuts_do_not_leak(assert_no_leaks):
    codec_class = slotted_codec_class()
    log = []

    class Replacing(codec_class):
        __slots__ = ()

        def read(self, fileobj, length, *params):
            dtype.length = Marker(log, "length")
            return int32(fileobj)

    dtype = reader(Replacing())

    def read_replacing():
        dtype.fileobj.seek(0)
        dtype.read()
        log.clear()

    writer = DType(None, codec_class(), False, 4, None, None, None, None)
    column = column_over(writer)

    def write_and_clear():
        column.write(1)
        column.write(2)
        writer.clear()

    assert_no_leaks(read_replacing)
    assert_no_leaks(write_and_clear)


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("flags, values", [
    ([], []),
    ([b"\x00", b"\x01"], [b"ab", b"", b"cdef"]),
    ([b"\x00"], [bytearray(b"ab"), b"c"]),
    ([memoryview(b"xy")], [b"z"]),
    ([BytesSub(b"s")], [b"t"]),
    ("same list", [b"ab", b"c"]),
])
def test_clear_joins_the_buffers_as_extend_and_join_do(flags, values):
    writer = DType(None, slotted_codec_class()(), True, 4, None, None, None, None)
    writer.writable_buffer = values
    writer.nullable_buffer = values if flags == "same list" else flags
    expected = b"".join(writer.nullable_buffer + values)
    assert writer.clear() == expected
    assert writer.nullable_buffer == [] and writer.writable_buffer == [] and writer.writable_buffer is values


# ---- whole columns read from an io.BytesIO's buffer ------------------------------------------------

class Plain(io.BytesIO):
    """A stream that DType reads value by value, as it reads any stream but an io.BytesIO."""


class ByName:
    """The package's Codec behind a Python object: DType calls its methods by name, row by row."""

    def __init__(self, codec):
        self.codec, self.name = codec, codec.name

    def read(self, *args):
        return self.codec.read(*args)

    def write(self, *args):
        return self.codec.write(*args)


BERLIN = zoneinfo.ZoneInfo("Europe/Berlin")
D = decimal.Decimal
TYPE_VALUES = [
    ("UInt8", [0, 255, 7]),
    ("Int32", [-2**31, 2**31 - 1, 0]),
    ("UInt64", [2**64 - 1, 0, 2**63]),
    ("Int128", [-2**127, 2**127 - 1, 1]),
    ("UInt256", [2**256 - 1, 0, 5]),
    ("Float32", [1.5, -0.0, float("inf")]),
    ("Float64", [float("nan"), 1e308, -2.5]),
    ("BFloat16", [1.5, -2.0, 0.0]),
    ("Bool", [True, False, True]),
    ("String", ["", "é€😀", "x" * 300]),
    ("FixedString(3)", [b"ab\0", b"xyz", b"\0\0\0"]),
    ("Date", [datetime.date(1970, 1, 1), datetime.date(2149, 6, 6), datetime.date(2024, 2, 29)]),
    ("Date32", [datetime.date(1900, 1, 1), datetime.date(2299, 12, 31), datetime.date(1969, 12, 31)]),
    ("DateTime", [datetime.datetime(2000, 1, 1), datetime.datetime(2106, 2, 7, 6, 28, 15), datetime.datetime(1970, 1, 1)]),
    ("DateTime('Europe/Berlin')", [datetime.datetime(2021, 3, 28, 1, 59, 59, tzinfo=BERLIN),
                                   datetime.datetime(2021, 10, 31, 2, 30, fold=1, tzinfo=BERLIN),
                                   datetime.datetime(1999, 12, 31, 23, 59, tzinfo=BERLIN)]),
    ("DateTime64(3, 'Europe/Berlin')", [datetime.datetime(2021, 10, 31, 2, 30, 0, 123000, tzinfo=BERLIN),
                                        datetime.datetime(1900, 1, 1, tzinfo=datetime.UTC),
                                        datetime.datetime(2299, 12, 31, 23, 59, 59, 999000, tzinfo=BERLIN)]),
    ("DateTime64(9)", [datetime.datetime(2262, 4, 11), datetime.datetime(1900, 1, 1, 0, 0, 0, 1),
                       datetime.datetime(1970, 1, 1)]),
    ("Decimal(9, 2)", [D("1234567.89"), D("-0.01"), D(0)]),
    ("Decimal(38, 10)", [D("9" * 28 + "." + "9" * 10), D("-1.5"), D("0.0000000001")]),
    ("Decimal(76, 5)", [D("-" + "9" * 71 + ".99999"), D("3.14159"), D(7)]),
    ("UUID", [uuid.UUID(int=0), uuid.UUID("61f0c404-5cb3-11e7-907b-a6006ad3dba0"), uuid.UUID(int=2**128 - 1)]),
    ("IPv4", [ipaddress.IPv4Address("1.2.3.4"), ipaddress.IPv4Address(0), ipaddress.IPv4Address(2**32 - 1)]),
    ("IPv6", [ipaddress.IPv6Address("::1"), ipaddress.IPv6Address("::ffff:1.2.3.4"), ipaddress.IPv6Address(2**128 - 1)]),
    ("Enum8('a' = 1, 'b' = -2)", ["a", "b", "a"]),
    ("Enum16('x' = 1000, 'y' = -1000)", ["x", "y", "y"]),
]
CASES = [(type_name, values) for type_name, values in TYPE_VALUES] + [
    (f"Nullable({type_name})", [None, *values[:2], None, values[2]]) for type_name, values in TYPE_VALUES
] + [("Nullable(Nothing)", [None, None, None])]


def body(type_name, values):
    column = Column("c", type_name)
    for value in values:
        column.write(value)
    return column.clear()[len(column.info.header):]


def read_outcome(type_name, data, rows, stream_class, prepare=None, after=b">"):
    """What reading `rows` rows of `type_name` from `data` gives: the rows or the error, where the
    stream stands, the null map, and what `prepare(column, seen)` had observed. The stream holds a
    byte before the data and `after` it."""
    stream = stream_class(b"<" + data + after)
    stream.seek(1)
    column = Column("c", type_name, stream, rows)
    seen = []
    if prepare:
        prepare(column, seen)
    try:
        result = [(type(value), repr(value)) for value in column.read()]
    except Exception as error:
        result = (type(error), str(error))
    return result, stream.tell(), list(column.dtype.nullable_map or ()), seen


def by_name(column, seen):
    column.dtype.dtype = ByName(column.dtype.dtype)


@pytest.mark.parametrize("type_name, values", CASES, ids=[case[0] for case in CASES])
def test_whole_column_reads_as_row_by_row(type_name, values):
    data = body(type_name, values)
    outcome = read_outcome(type_name, data, len(values), io.BytesIO)
    assert outcome == read_outcome(type_name, data, len(values), Plain)
    assert outcome == read_outcome(type_name, data, len(values), io.BytesIO, by_name)
    rows, position, _, _ = outcome
    assert len(rows) == len(values) and position == 1 + len(data)


CUT_CASES = ["UInt64", "Nullable(String)", "FixedString(3)", "Nullable(UUID)", "Decimal(76, 5)",
             "Enum8('a' = 1, 'b' = -2)", "DateTime64(3, 'Europe/Berlin')"]


@pytest.mark.parametrize("type_name", CUT_CASES)
def test_cut_short_column_fails_as_row_by_row(type_name):
    values = dict(CASES)[type_name]
    data = body(type_name, values)
    errors = set()
    for end in range(len(data)):
        cut = data[:end]
        fast = read_outcome(type_name, cut, len(values), io.BytesIO, after=b"")
        assert fast == read_outcome(type_name, cut, len(values), Plain, after=b"")
        errors.add(fast[0][0])
    assert errors == {EOFError}


@pytest.mark.parametrize("type_name, data, rows, error", [
    ("String", b"\x01a\x02\xff\xfe\x01b", 3, UnicodeDecodeError),
    ("Nullable(String)", b"\x00\x01\x00\x01a\x00\x01\xff", 3, UnicodeDecodeError),
    ("Enum8('a' = 1)", b"\x01\x01\x05", 3, ValueError),
    ("String", b"\x01a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 2, ValueError),
    ("DateTime64(9)", struct.pack("<3q", 0, 2**63 - 1, 0), 3, None),
])
def test_values_the_codec_refuses_fail_as_row_by_row(type_name, data, rows, error):
    fast = read_outcome(type_name, data, rows, io.BytesIO)
    assert fast == read_outcome(type_name, data, rows, Plain)
    if error:
        assert fast[0][0] is error


class RecordingZone(datetime.tzinfo):
    """Berlin's offsets, with every conversion recorded along with where the stream then stands."""

    def __init__(self, stream, seen):
        self.stream, self.seen = stream, seen

    def __repr__(self):
        return "RecordingZone()"

    def utcoffset(self, dt):
        return BERLIN.utcoffset(dt.replace(tzinfo=None))

    def dst(self, dt):
        return BERLIN.dst(dt.replace(tzinfo=None))

    def fromutc(self, dt):
        self.seen.append(("fromutc", self.stream.tell()))
        return super().fromutc(dt)


def counting_reads(column, seen):
    stream = column.dtype.fileobj
    original = stream.read

    def read(size=-1):
        seen.append(("read", size, stream.tell()))
        return original(size)

    stream.read = read


def python_zone(column, seen):
    column.dtype.tzinfo = RecordingZone(column.dtype.fileobj, seen)


def recording_error_handler(column, seen):
    stream = column.dtype.fileobj

    def handler(error):
        seen.append(("decode error", stream.tell()))
        return "?", error.end

    codecs.register_error("brackwell-test-recording", handler)
    column.dtype.dtype = Codec("String", errors="brackwell-test-recording")


def nullable_as_int(column, seen):
    column.dtype.is_nullable = 1


def prefilled_map(column, seen):
    column.dtype.nullable_map.extend([0, "", 1, None, 0])


@pytest.mark.parametrize("type_name, data, rows, prepare", [
    ("Nullable(Int32)", bytes(5) + struct.pack("<5i", 1, 2, 3, 4, 5), 5, counting_reads),
    ("String", b"\x01a\x00\x02bc", 3, counting_reads),
    ("DateTime('Europe/Berlin')", struct.pack("<3I", 0, 1616893200, 1635640200), 3, python_zone),
    ("String", b"\x01a\x01\xff\x02b\xfe", 3, recording_error_handler),
    ("Nullable(Int32)", b"\x00\x01\x00\x01\x00" + struct.pack("<5i", 1, 2, 3, 4, 5), 5, nullable_as_int),
    ("Nullable(Int32)", struct.pack("<7i", 1, 2, 3, 4, 5, 6, 7), 5, prefilled_map),
])
def test_what_python_code_can_see_is_read_row_by_row(type_name, data, rows, prepare):
    fast = read_outcome(type_name, data, rows, io.BytesIO, prepare)
    assert fast == read_outcome(type_name, data, rows, Plain, prepare)
    assert fast[0][0] is not EOFError


def test_other_streams_and_states_fail_as_row_by_row():
    data = body("Nullable(String)", ["a", None, "bc"])
    outcomes = []
    for stream_class in (io.BytesIO, Plain):
        closed = stream_class(data)
        closed.close()
        beyond = stream_class(data)
        beyond.seek(len(data) + 5)
        no_map = stream_class(data)
        columns = [Column("c", "Nullable(String)", stream, 3) for stream in (closed, beyond, no_map)]
        columns[2].dtype.nullable_map = None
        outcomes.append([pytest.raises(Exception, column.read).value for column in columns])
    assert [(type(error), str(error)) for error in outcomes[0]] == [(type(e), str(e)) for e in outcomes[1]]
    assert [type(error) for error in outcomes[0]] == [ValueError, EOFError, AttributeError]


def test_whole_column_reads_do_not_leak(assert_no_leaks):
    cases = [(type_name, body(type_name, values), len(values)) for type_name, values in CASES[::4]]
    cut = body("Nullable(UUID)", dict(CASES)["Nullable(UUID)"])[:-3]

    def read_all():
        for type_name, data, rows in cases:
            Column("c", type_name, io.BytesIO(data), rows).read()

    def read_cut():
        Column("c", "Nullable(UUID)", io.BytesIO(cut), 5).read()

    assert_no_leaks(read_all)
    assert_no_leaks(read_cut, EOFError)


# ---- Decimal values written from their text ------------------------------------------------------

class DecimalSub(decimal.Decimal):
    """A Decimal that the codec converts by its methods, as it converts any Decimal subclass."""


def write_outcome(codec, value, precision, scale):
    try:
        return codec.write(value, None, precision, scale, None, None)
    except Exception as error:
        return type(error), str(error)


DECIMAL_TEXTS = ["0", "-0", "0E+5", "0E-30", "1.5", "-1.5", "12345678901234.5678", "99999999999999.9999",
                 "-99999999999999.9999", "100000000000000", "0.00001", "1.00000", "1E+13", "1E+14", "-0.0001",
                 "NaN", "-Infinity", "sNaN", "1.000000000000000000000000000", "123456789012345678901234E-10",
                 "9223372036854775807E-4", "1E-1000", "1E+1000", "0.1234", "-999999999.99", "999999999.995"]


@pytest.mark.parametrize("precision, scale", [(18, 4), (9, 2), (18, 0), (9, 9), (10, 5)])
@pytest.mark.parametrize("capitals", [1, 0])
def test_decimal_written_from_its_text_as_from_its_methods(precision, scale, capitals):
    codec = Codec("Decimal")
    with decimal.localcontext(capitals=capitals):
        for text in DECIMAL_TEXTS:
            assert write_outcome(codec, D(text), precision, scale) == \
                   write_outcome(codec, DecimalSub(text), precision, scale), text


# ---- rows written through the Codec's native entry -----------------------------------------------

BAD_VALUES = ["text", 2**300, -1, object(), float("nan"), b"\xff" * 40]


@pytest.mark.parametrize("type_name, values", CASES, ids=[case[0] for case in CASES])
def test_rows_written_natively_as_by_name(type_name, values):
    outcomes = []
    for wrap in (lambda codec: codec, ByName):
        column = Column("c", type_name)
        column.dtype.dtype = wrap(column.dtype.dtype)
        results = []
        for value in [*values, *BAD_VALUES]:
            try:
                results.append(column.write(value))
            except Exception as error:
                results.append((type(error), str(error)))
        outcomes.append((results, column.dtype.total_rows, column.tell(), column.clear()))
    assert outcomes[0] == outcomes[1]


# ---- nested columns: rows of the plain container types are written in bulk ----------------------

class Items(collections.abc.Sequence):
    """A sequence that is not a list or a tuple, which the general path takes."""

    def __init__(self, *items):
        self.items = items

    def __getitem__(self, index):
        return self.items[index]

    def __len__(self):
        return len(self.items)


Pair = collections.namedtuple("Pair", "a b")

# Each type, rows of plain lists, tuples and dicts, and the same rows as other sequences and mappings.
NESTED_CASES = [
    ("Array(UInt32)", [[1, 2], [], (3,), [4, 5, 6]], [Items(1, 2), Items(), Items(3), Items(4, 5, 6)]),
    ("Array(Array(Nullable(String)))", [[["a", None], []], [], [[None]]],
     [Items(Items("a", None), Items()), Items(), [Items(None)]]),
    ("Tuple(UInt64, String)", [(1, "a"), [2, "b"], (3, "")], [Pair(1, "a"), Items(2, "b"), Pair(3, "")]),
    ("Map(String, UInt64)", [{"a": 1, "b": 2}, {}, {"c": 3}],
     [[("a", 1), ["b", 2]], types.MappingProxyType({}), collections.OrderedDict(c=3)]),
    ("Map(String, Array(UInt8))", [{"a": [1]}, {"b": [], "c": [2, 3]}], [(("a", Items(1)),), {"b": (), "c": Items(2, 3)}]),
    ("LowCardinality(String)", ["x", "y", "x", "", "z", "y"], None),
    ("LowCardinality(Nullable(String))", ["x", None, "", "x", None, "w"], None),
    # Dictionaries that need indexes of 2 and 4 bytes.
    ("LowCardinality(UInt32)", [*range(300, 0, -1), 7, 300], None),
    ("LowCardinality(Nullable(UInt32))", [*range(70_000), None, 69_999], None),
    ("Array(LowCardinality(Nullable(UInt16)))", [[1, None], [], [0, 1, 300]], [Items(1, None), Items(), Items(0, 1, 300)]),
]


def nested_outcome(type_name, batches):
    """The bytes and row counts of a column written batch by batch."""
    column = Column("c", type_name)
    sizes = [column.write_many(batch) for batch in batches]
    return sizes, column.dtype.total_rows, column.tell(), column.clear()


@pytest.mark.parametrize("type_name, plain, other", NESTED_CASES, ids=[case[0] for case in NESTED_CASES])
def test_nested_rows_written_in_bulk_as_row_by_row(type_name, plain, other):
    whole = nested_outcome(type_name, [plain])
    row_by_row = nested_outcome(type_name, [[row] for row in plain])
    halves = nested_outcome(type_name, [plain[:2], plain[2:]])
    assert whole[1:] == row_by_row[1:] == halves[1:]
    if other is not None:
        assert nested_outcome(type_name, [other])[1:] == whole[1:]
    header = b"\x01c" + bytes([len(type_name)]) + type_name.encode()  # the name and type, as a block has them
    read = Column("c", type_name, io.BytesIO(whole[-1][len(header):]), len(plain)).read()
    assert read == [expected_row(type_name, row) for row in plain]


def expected_row(type_name, row):
    if type_name.startswith("Tuple"):
        return tuple(row)
    if type_name.startswith("Array(Array"):
        return [list(inner) for inner in row]
    return list(row) if isinstance(row, tuple) else row


# A bad row among good ones: the same error as when it is written alone, and the rows before it written.
NESTED_BAD_ROWS = [
    ("Array(UInt8)", [[1], [2, 3], [256], [4]], OverflowError),
    ("Array(UInt8)", [[1], "ab", [4]], TypeError),
    ("Tuple(UInt8, String)", [(1, "a"), (2,), (3, "c")], ValueError),
    ("Tuple(UInt8, String)", [(1, "a"), [2, 3], (3, "c")], TypeError),
    ("Map(String, UInt8)", [{"a": 1}, {"b": -1}, {}], OverflowError),
    ("Map(String, UInt8)", [{"a": 1}, [("b", 1, 2)], {}], TypeError),
    ("LowCardinality(String)", ["a", "b", None, "a"], TypeError),
    ("LowCardinality(String)", ["a", "b", ["unhashable"], "a"], TypeError),
]


@pytest.mark.parametrize("type_name, rows, error", NESTED_BAD_ROWS)
def test_a_bad_nested_row_fails_as_when_written_alone(type_name, rows, error):
    bad = next(number for number, row in enumerate(rows) if not _writes(type_name, row))
    with pytest.raises(error) as alone:
        Column("c", type_name).write_many([rows[bad]])
    column = Column("c", type_name)
    with pytest.raises(error) as among:
        column.write_many(rows)
    assert str(among.value) == str(alone.value)
    assert column.dtype.total_rows == bad
    assert column.clear() == nested_outcome(type_name, [rows[:bad]])[-1]


def _writes(type_name, row):
    try:
        Column("c", type_name).write(row)
    except Exception:
        return False
    return True


@pytest.mark.parametrize("type_name, body, rows, message", [
    ("Array(UInt8)", struct.pack("<3Q", 1, 3, 2) + bytes(3), 3, "the offsets of Array(UInt8) decrease at row 2: 2 after 3"),
    ("Map(String, UInt8)", struct.pack("<2Q", 1, 3) + b"\x01a\x01b\x01b" + bytes(3), 2,
     "row 1 of Map(String, UInt8) holds a key more than once"),
])
def test_nested_rows_read_in_bulk_fail_at_the_row_row_by_row_does(type_name, body, rows, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        Column("c", type_name, io.BytesIO(body), rows).read()
