"""Properties over generated input: any rows of any supported type round-trip through Column, and
bytes that are not what a reader expects are refused with a clear exception, without crashing,
hanging or allocating for lengths the stream only claims.

Example counts come from the hypothesis profiles in conftest.py: "ci" (the default) keeps the suite
quick, `--hypothesis-profile=thorough` searches much longer.
"""
import datetime
import decimal
import gc
import io
import pathlib
import struct
import sys
import tracemalloc
from zoneinfo import ZoneInfo

import pytest
from hypothesis import given
from hypothesis import strategies as st

pytest.importorskip("brackwell.common.columns.info")
from brackwell.common.columns.column import Column  # noqa: E402
from brackwell.common.columns.info import ColumnInfo  # noqa: E402
from brackwell.common.dtypes.codecs import Codec, type_names  # noqa: E402
from brackwell.common.length import write_length  # noqa: E402
from brackwell.compression import CompressedReader, CompressionError  # noqa: E402
from brackwell.native import (Block, ClickHouseError, NativeFormatError, read_arrow, read_blocks,  # noqa: E402
                              write_block)
from brackwell.values import NanoDatetime, NanoTimedelta  # noqa: E402

UTC, BERLIN, KOLKATA = ZoneInfo("UTC"), ZoneInfo("Europe/Berlin"), ZoneInfo("Asia/Kolkata")
EPOCH = datetime.datetime(1970, 1, 1)
EXACT = decimal.Context(prec=200)  # enough for any Decimal256 without rounding


def integers(bits, signed):
    return st.integers(-(2 ** (bits - 1)), 2 ** (bits - 1) - 1) if signed else st.integers(0, 2**bits - 1)


def bfloat16s():
    """Every value a BFloat16 holds: the upper half of a float32's bits."""
    return st.binary(min_size=2, max_size=2).map(lambda high: struct.unpack("<f", b"\0\0" + high)[0])


def instants(first, last, ticks_per_second, zones):
    """Datetimes between two epoch seconds on a grid of 1/ticks_per_second (at most microseconds),
    naive (meaning UTC) when `zones` is None, otherwise aware in one of `zones`."""
    step = 1_000_000 // ticks_per_second

    def make(ticks, zone):
        moment = EPOCH + datetime.timedelta(microseconds=ticks * step)
        return moment if zone is None else moment.replace(tzinfo=UTC).astimezone(zone)

    return st.builds(make, st.integers(first * ticks_per_second, last * ticks_per_second),
                     st.just(None) if zones is None else st.sampled_from(zones))


def nano_instants(first, last, zones):
    """NanoDatetimes to the nanosecond between two epoch seconds, and plain datetimes to the microsecond."""
    def make(ns, zone):
        microseconds, nanosecond = divmod(ns, 1000)
        moment = EPOCH + datetime.timedelta(microseconds=microseconds)
        return NanoDatetime.from_datetime(moment.replace(tzinfo=UTC).astimezone(zone), nanosecond)

    nanos = st.builds(make, st.integers(first * 10**9, last * 10**9), st.sampled_from(zones))
    return nanos | instants(first, last, 1_000_000, zones)


def times(ticks_per_second):
    """Durations within ±999:59:59 and the fraction, on the grid of the precision: timedeltas down to
    the microsecond, NanoTimedeltas below."""
    last = 3600000 * ticks_per_second - 1
    step = 10**9 // ticks_per_second
    nanos = st.integers(-last, last).map(lambda ticks: NanoTimedelta(nanoseconds=ticks * step))
    if ticks_per_second <= 1_000_000:
        return nanos.map(lambda value: datetime.timedelta(microseconds=value.total_nanoseconds() // 1000))
    last_microsecond = last // (ticks_per_second // 1_000_000)
    return nanos | st.integers(-last_microsecond, last_microsecond).map(
        lambda microseconds: datetime.timedelta(microseconds=microseconds))


def decimals(precision, scale):
    """Decimals of the type's scale, and ints, which a Decimal column takes as whole numbers."""
    limit = 10**precision - 1
    scaled = st.integers(-limit, limit).map(lambda units: decimal.Decimal(units).scaleb(-scale, EXACT))
    return scaled | st.integers(-(limit // 10**scale), limit // 10**scale)


ENUM8_CASES = {"a": 1, "b": -2, "it's": 127, "": -128}
ENUM16_CASES = {"x": 1000, "y": -1, "z": 0}

# Each supported type with the values a column of it takes. Reading gives some of them back in
# another form (see `read_form`); every one of them is read back as a value that writes the same bytes.
VALUES = {
    **{f"UInt{bits}": integers(bits, False) for bits in (8, 16, 32, 64, 128, 256)},
    **{f"Int{bits}": integers(bits, True) for bits in (8, 16, 32, 64, 128, 256)},
    "Float32": st.floats(width=32),
    "Float64": st.floats(),
    "BFloat16": bfloat16s(),
    "Bool": st.booleans(),
    "String": st.text(max_size=300),
    "FixedString(1)": st.binary(max_size=1),
    "FixedString(5)": st.binary(max_size=5) | st.text(max_size=5).filter(lambda text: len(text.encode()) <= 5),
    "Date": st.dates(datetime.date(1970, 1, 1), datetime.date(2149, 6, 6)),
    "Date32": st.dates(datetime.date(1900, 1, 1), datetime.date(2299, 12, 31)),
    "DateTime": instants(0, 2**32 - 1, 1, None),
    "DateTime('Europe/Berlin')": instants(0, 2**32 - 1, 1, [UTC, BERLIN, KOLKATA]),
    "DateTime64(3)": instants(-2208988800, 10413791999, 1000, None),
    "DateTime64(6, 'Asia/Kolkata')": instants(-2208988800, 10413791999, 1_000_000, [UTC, KOLKATA]),
    "DateTime64(9, 'Europe/Berlin')": nano_instants(-2208988800, 9223372035, [UTC, BERLIN]),
    "Time": times(1),
    "Time64(3)": times(1000),
    "Time64(9)": times(10**9),
    "Decimal(9, 2)": decimals(9, 2),
    "Decimal(18, 0)": decimals(18, 0),
    "Decimal128(20)": decimals(38, 20),
    "Decimal256(40)": decimals(76, 40),
    "UUID": st.uuids(),
    "IPv4": st.ip_addresses(v=4),
    "IPv6": st.ip_addresses(v=6) | st.ip_addresses(v=4),
    "Enum8('a' = 1, 'b' = -2, 'it\\'s' = 127, '' = -128)": st.sampled_from([*ENUM8_CASES, *ENUM8_CASES.values()]),
    "Enum16('x' = 1000, 'y' = -1, 'z' = 0)": st.sampled_from([*ENUM16_CASES, *ENUM16_CASES.values()]),
    **{f"Interval{unit}": integers(64, True) for unit in ("Nanosecond", "Microsecond", "Millisecond", "Second", "Minute",
                                                          "Hour", "Day", "Week", "Month", "Quarter", "Year")},
    "SimpleAggregateFunction(sum, Decimal(18, 0))": decimals(18, 0),
}
TYPES = [*VALUES, *[f"Nullable({name})" for name in VALUES], "Nullable(Nothing)"]


def lists_of(strategy):
    return st.lists(strategy, max_size=4)


def maps(keys, values):
    """Map values: dicts, or (key, value) pairs, which may hold a key twice."""
    return st.dictionaries(keys, values, max_size=4) | lists_of(st.tuples(keys, values))


POINTS = st.tuples(st.floats(), st.floats())
# Nested types over a few of the types above, with values that read back the same, but for their
# kind of sequence (see `shape`).
COMPOSITE = {
    "Array(UInt32)": lists_of(VALUES["UInt32"]),
    "Array(Array(Nullable(String)))": lists_of(lists_of(st.none() | VALUES["String"])),
    "Array(Nothing)": st.just([]),
    "Tuple(a Int8, b Array(Date))": st.tuples(VALUES["Int8"], lists_of(VALUES["Date"])),
    "Tuple(UInt64, Nullable(UUID), Nullable(Nothing))": st.tuples(VALUES["UInt64"], st.none() | st.uuids(), st.none()),
    "Tuple()": st.just(()),
    "Map(String, UInt64)": maps(VALUES["String"], VALUES["UInt64"]),
    "Map(LowCardinality(String), Array(Nullable(Int32)))": maps(VALUES["String"], lists_of(st.none() | VALUES["Int32"])),
    "Nested(a UInt8, b String)": lists_of(st.tuples(VALUES["UInt8"], VALUES["String"])),
    "LowCardinality(String)": VALUES["String"],
    "LowCardinality(Nullable(FixedString(5)))": st.none() | st.binary(min_size=5, max_size=5),
    "LowCardinality(UInt64)": VALUES["UInt64"],
    "LowCardinality(Date)": VALUES["Date"],
    "Array(LowCardinality(Nullable(String)))": lists_of(st.none() | VALUES["String"]),
    "Point": POINTS,
    "Ring": lists_of(POINTS),
    "MultiLineString": lists_of(lists_of(POINTS)),
    "MultiPolygon": lists_of(lists_of(lists_of(POINTS))),
}


def strategy_for(type_name):
    if type_name in COMPOSITE:
        return COMPOSITE[type_name]
    if type_name == "Nullable(Nothing)":
        return st.none()
    if type_name.startswith("Nullable("):
        return st.none() | VALUES[type_name[len("Nullable("):-1]]
    return VALUES[type_name]


def read_form(type_name, value):
    """What a column of `type_name` reads back for `value` it was given: FixedString pads with zero
    bytes, datetimes come back in the column's zone (naive when it names none), IPv4 addresses in an
    IPv6 column come back mapped, enum values as their case names, and numbers in a Decimal column at
    the type's scale."""
    if value is None:
        return None
    info = ColumnInfo(0, "c", type_name)
    family = info.codec.name
    if family == "FixedString":
        data = value.encode() if isinstance(value, str) else value
        return data + bytes(info.length - len(data))
    if family in ("DateTime", "DateTime64") and info.tzinfo is not None:
        value = value.astimezone(info.tzinfo)
    if family == "DateTime64" and info.precision > 6 and not isinstance(value, NanoDatetime):
        return NanoDatetime.from_datetime(value)
    if family == "Time64" and info.precision > 6 and not isinstance(value, NanoTimedelta):
        return NanoTimedelta(value.days, value.seconds, value.microseconds)
    if family == "IPv6" and value.version == 4:
        return value.ipv6_mapped
    if family in ("Enum8", "Enum16") and isinstance(value, int):
        return info.enumcase[value]
    if family == "Decimal":
        return decimal.Decimal(value).quantize(decimal.Decimal(1).scaleb(-info.scale), context=EXACT)
    return value


def strictly(value):
    """A form that compares values strictly: NaN equals NaN (whatever its payload), 0.0 differs from
    -0.0, True from 1, Decimal("1.50") from Decimal("1.5"), and a datetime's zone and fold count."""
    return type(value).__name__, repr(value)


def written(type_name, rows):
    """The column's body: what Column.clear() gives after writing `rows`, less the header."""
    column = Column("c", type_name)
    for row in rows:
        column.write(row)
    return column.clear()[column.info.header_length:]


def read_back(type_name, body, count, map_pairs=False):
    stream = io.BytesIO(body + b"\xee")
    column = Column("c", type_name, stream, count)
    if map_pairs:
        column.dtype.map_pairs = True
    values = column.read()
    assert stream.read() == b"\xee", "reading must stop where the column's body ends"
    return values


@pytest.mark.parametrize("type_name", TYPES)
@given(data=st.data())
def test_any_rows_round_trip(type_name, data):
    rows = data.draw(st.lists(strategy_for(type_name), max_size=20), label="rows")
    body = written(type_name, rows)
    values = read_back(type_name, body, len(rows))
    assert [strictly(value) for value in values] == [strictly(read_form(type_name, row)) for row in rows]
    assert written(type_name, values) == body


def shape(value):
    """A nested value with every tuple kind as a tuple and every Map value as (key, value) pairs."""
    if isinstance(value, dict):
        return [(shape(key), shape(item)) for key, item in value.items()]
    if isinstance(value, tuple):
        return tuple(map(shape, value))
    if isinstance(value, list):
        return list(map(shape, value))
    return value


@pytest.mark.parametrize("type_name", COMPOSITE)
@given(data=st.data())
def test_any_rows_of_nested_types_round_trip(type_name, data):
    rows = data.draw(st.lists(strategy_for(type_name), max_size=10), label="rows")
    body = written(type_name, rows)
    values = read_back(type_name, body, len(rows), map_pairs=True)
    assert repr(shape(values)) == repr(shape(rows))  # repr: exact for floats, dates and types
    assert written(type_name, values) == body


def test_every_type_name_has_values():
    # The table is the test's view of the supported types: a type ColumnInfo gains shows up here
    # through its codec family.
    families = {ColumnInfo(0, "c", name).codec.name for name in TYPES}
    assert families == type_names


# What a reader may raise for bytes it cannot read: the stream ends (EOFError), or holds something
# its type cannot hold (ValueError, which covers UnicodeDecodeError, or OverflowError). Anything else
# (TypeError, SystemError, MemoryError, a crash) is a fault.
READ_ERRORS = (EOFError, ValueError, OverflowError)


@pytest.mark.parametrize("type_name", [*TYPES, *COMPOSITE])
@given(body=st.binary(max_size=200), count=st.integers(0, 40))
def test_random_bytes_read_as_a_column_decode_or_raise(type_name, body, count):
    try:
        values = Column("c", type_name, io.BytesIO(body), count).read()
    except READ_ERRORS:
        return
    assert len(values) == count


@pytest.mark.parametrize("type_name", TYPES)
@given(data=st.binary(max_size=64))
def test_random_bytes_read_by_a_codec_decode_or_raise(type_name, data):
    info = ColumnInfo(0, "c", type_name)
    stream = io.BytesIO(data)
    try:
        info.codec.read(stream, info.length, info.precision, info.scale, info.tzinfo, info.enumcase)
    except READ_ERRORS:
        return
    if info.length is not None:
        assert stream.tell() == info.length, "a fixed-width value takes exactly its width"


def read_all_or_refuse(data, strings="str"):
    """Reads every block of `data`; a malformed stream must be refused with NativeFormatError only (or
    ClickHouseError, where its bytes are the text of an error that ClickHouse ends a response with)."""
    try:
        return list(read_blocks(io.BytesIO(data), strings=strings))
    except (NativeFormatError, ClickHouseError):
        return None


@given(st.binary(max_size=300))
def test_random_bytes_fed_to_read_blocks_decode_or_raise(data):
    read_all_or_refuse(data)


@st.composite
def streams(draw):
    """Blocks of generated rows over any of the types, as written."""
    out = io.BytesIO()
    for _ in range(draw(st.integers(1, 2))):
        types = draw(st.lists(st.sampled_from([*TYPES, *COMPOSITE]), min_size=1, max_size=4))
        count = draw(st.integers(0, 4))
        columns = [draw(st.lists(strategy_for(name), min_size=count, max_size=count)) for name in types]
        write_block(out, Block([f"c{index}" for index in range(len(types))], types, columns))
    return out.getvalue()


@given(stream=streams(), edits=st.lists(st.tuples(st.integers(0, 2**31), st.sampled_from(["flip", "insert", "delete", "cut"]),
                                                  st.integers(0, 255)), min_size=1, max_size=6))
def test_mutated_blocks_decode_or_raise(stream, edits):
    data = bytearray(stream)
    for position, edit, byte in edits:
        position %= len(data) + 1
        if edit == "flip" and position < len(data):
            data[position] ^= byte or 0x80
        elif edit == "insert":
            data[position:position] = bytes([byte])
        elif edit == "delete":
            del data[position:position + 1 + byte % 4]
        elif edit == "cut":
            del data[position:]
    read_all_or_refuse(bytes(data))


def peak_allocation(operation):
    # Garbage earlier tests left in cycles is collected first: its finalizers (files flushing, streams
    # closing) would otherwise allocate inside the window, charged to the operation.
    gc.collect()
    tracemalloc.start()
    try:
        operation()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


LONG_CLAIM_LIMIT = 256 * 1024


@pytest.mark.parametrize("type_name", ["String", "Nullable(String)", "UInt8", "Nullable(UInt256)", "FixedString(5)"])
@given(count=st.integers(9, 2**31 - 1), tail=st.binary(max_size=8))
def test_rows_a_column_only_claims_are_not_allocated(type_name, count, tail):
    def read():
        with pytest.raises(READ_ERRORS):  # the stream ends, unless the tail is malformed before that
            Column("c", type_name, io.BytesIO(tail), count).read()
    assert peak_allocation(read) < LONG_CLAIM_LIMIT


@given(size=st.integers(2**20, 2**63 - 1), tail=st.binary(max_size=8))
def test_string_lengths_only_claimed_are_not_allocated(size, tail):
    def read():
        with pytest.raises(EOFError):
            Codec("String").read(io.BytesIO(write_length(size) + tail))

    assert peak_allocation(read) < LONG_CLAIM_LIMIT


@given(size=st.integers(2**20, 2**63 - 1), rows=st.integers(1, 2**31 - 1), tail=st.binary(max_size=8))
def test_blocks_claiming_long_strings_are_refused_without_allocating(size, rows, tail):
    data = b"\x01" + write_length(rows) + b"\x01s\x06String" + write_length(size) + tail

    def read():
        with pytest.raises(NativeFormatError):
            list(read_blocks(io.BytesIO(data)))
    assert peak_allocation(read) < LONG_CLAIM_LIMIT


FUZZ_FINDINGS = sorted((pathlib.Path(__file__).parent / "fixtures" / "fuzz").glob("*"))


@pytest.mark.parametrize("path", FUZZ_FINDINGS, ids=[path.name for path in FUZZ_FINDINGS])
def test_inputs_the_fuzzer_found_are_read_or_refused(path, request):
    # scripts/fuzz saves here each input that crashed the block reader, made a sanitizer report or
    # made it raise anything but NativeFormatError; once fixed, it must read or be refused, and
    # under the debug interpreter without leaking.
    data = path.read_bytes()
    for strings in ("str", "bytes"):
        read_all_or_refuse(data, strings)
    for strings in ("view", "plain", "bytes"):
        try:
            for block in read_arrow(io.BytesIO(data), strings=strings):
                block.__arrow_c_array__()
        except (NativeFormatError, ClickHouseError, NotImplementedError):
            pass
    for verify in (True, False):  # as ClickHouse's compressed blocks, as the fuzzer reads it too
        try:
            for _ in read_blocks(CompressedReader(io.BytesIO(data), verify_checksums=verify)):
                pass
        except (NativeFormatError, ClickHouseError, CompressionError):
            pass
    if hasattr(sys, "gettotalrefcount"):
        request.getfixturevalue("assert_no_leaks")(lambda: read_all_or_refuse(data), repeat=50)
