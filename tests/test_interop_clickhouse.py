"""Interoperability with ClickHouse itself, run in this process by chdb.

For each type, ClickHouse produces the same rows twice: as Native and as JSON text. brackwell must
read from the Native bytes exactly the rows the text shows, after that type's normalisation (NORMALISE
below); and when brackwell writes those rows, ClickHouse must read its file back to the same text,
and must itself have written the very same bytes.

Adding a type: one row in TYPE_CASES (its extremes as SQL literals; the Nullable variant with nulls
is derived), and its normalisation in NORMALISE when no existing one fits. A row that spells a type
by another name (Decimal32(S)) gives the name ClickHouse prints for it as `alias_of`.
"""
import datetime
import io
import ipaddress
import json
import re
import struct
import uuid
from decimal import Decimal
from typing import NamedTuple
from zoneinfo import ZoneInfo

import pytest

from brackwell.common.columns.info import spell_type
from brackwell.native import Block, NativeFormatError, read_blocks, write_block
from brackwell.values import NanoDatetime, NanoTimedelta
from clickhouse_fixture import chdb_session


class ClickHouse:
    """One chdb session. Query results come back as bytes (Native) or as JSON whose numbers keep
    their text, so that normalisation sees exactly what ClickHouse printed."""

    def __init__(self, session):
        self.session = session
        # NaN and the infinities as the strings "nan", "inf", "-inf"; 64-bit integers as numbers.
        self.session.query("SET output_format_json_quote_denormals = 1")
        self.session.query("SET output_format_json_quote_64bit_integers = 0")
        # Times as ISO 8601 in UTC, which names one instant even in the hour that repeats when clocks go
        # back. (The 'unix_timestamp' form would too, but it misprints DateTime64 values between -1 and 0
        # seconds, as "0.00/" for -0.001.)
        self.session.query("SET date_time_output_format = 'iso'")
        # Decimals with all the digits of their scale, as brackwell's Decimal values keep them.
        self.session.query("SET output_format_decimal_trailing_zeros = 1")
        # Time and Time64 are still experimental.
        self.session.query("SET enable_time_time64_type = 1")

    def native(self, query):
        return self.session.query(query, "Native").bytes()

    def json(self, query):
        """(column types, rows) of the query's result, every number as the text ClickHouse printed."""
        result = json.loads(self.session.query(query, "JSONCompact").bytes(), parse_int=str, parse_float=str)
        return [column["type"] for column in result["meta"]], result["data"]


@pytest.fixture(scope="module")
def clickhouse():
    engine = chdb_session()
    yield ClickHouse(engine)
    engine.close()


def sql_string(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def read_native(data):
    return list(read_blocks(io.BytesIO(data)))


def native_type(type_name):
    """The type name ClickHouse writes into Native output: it drops the zone of a DateTime column, as it
    does for clients too old to know zones (not inside Nullable, nor of DateTime64); the values stay
    the same instants."""
    return "DateTime" if type_name.startswith("DateTime(") else type_name


# From ClickHouse's text to the Python value brackwell gives. Each normalisation takes the text and
# the type name (Nullable(T) as T, for parameters such as a zone or a scale); null is always None.

def plain(convert):
    """A normalisation that needs the text alone."""
    return lambda text, type_name: convert(text)


def float32(text):
    """ClickHouse prints a Float32 as the shortest text that rounds back to it as a float32."""
    return struct.unpack("<f", struct.pack("<f", float(text)))[0]


def precision_of(type_name):
    found = re.match(r"\w+\((\d+)", type_name)
    return int(found[1]) if found else 0


def split_nanoseconds(text):
    """The text with its fraction cut to microseconds, and the nanoseconds past them."""
    found = re.search(r"\.(\d+)", text)
    if not found:
        return text, 0
    digits = found[1].ljust(9, "0")
    return text[:found.start()] + "." + digits[:6] + text[found.end():], int(digits[6:])


def date_time(text, type_name):
    """ClickHouse prints the instant in UTC; brackwell gives it in the column's zone, or as naive UTC when
    the type names none; with a precision finer than microseconds, as a NanoDatetime."""
    text, nanosecond = split_nanoseconds(text)
    instant = datetime.datetime.fromisoformat(text)
    zone = re.search(r"'(.+)'", type_name)
    instant = instant.astimezone(ZoneInfo(zone[1])) if zone else instant.replace(tzinfo=None)
    return NanoDatetime.from_datetime(instant, nanosecond) if precision_of(type_name) > 6 else instant


def time(text, type_name):
    """[-]h:mm:ss[.fraction], the hours up to 999: a timedelta, or a NanoTimedelta past microseconds."""
    text, nanoseconds = split_nanoseconds(text)
    sign = -1 if text.startswith("-") else 1
    hours, minutes, seconds = text.lstrip("-").split(":")
    whole, _, micro = seconds.partition(".")
    parts = {"hours": int(hours), "minutes": int(minutes), "seconds": int(whole), "microseconds": int(micro or 0)}
    if precision_of(type_name) > 6:
        return sign * NanoTimedelta(**parts, nanoseconds=nanoseconds)
    return sign * datetime.timedelta(**parts)


def simple_aggregate_function(text, type_name):
    """SimpleAggregateFunction(f, T) holds values of T."""
    return normalise(type_name[type_name.index(",") + 1:-1].strip(), text)


INTERVAL_UNITS = ["Nanosecond", "Microsecond", "Millisecond", "Second", "Minute", "Hour", "Day", "Week", "Month",
                  "Quarter", "Year"]
INTEGER_TYPES = [f"{sign}Int{bits}" for sign in ("U", "") for bits in (8, 16, 32, 64, 128, 256)]
NORMALISE = {
    **dict.fromkeys(INTEGER_TYPES, plain(int)),
    "Float32": plain(float32),
    "Float64": plain(float),  # the shortest text that rounds back to the same double; "nan", "inf", "-inf"
    "BFloat16": plain(float32),  # printed as the Float32 it widens to
    "Bool": plain(bool),  # JSON's own true and false
    "String": plain(str),
    "FixedString": plain(str.encode),  # its NUL padding printed as "\u0000"
    "Date": plain(datetime.date.fromisoformat),
    "Date32": plain(datetime.date.fromisoformat),
    "DateTime": date_time,
    "DateTime64": date_time,
    "Decimal": plain(Decimal),  # Decimal32(S) and the like are printed as Decimal(P, S)
    "UUID": plain(uuid.UUID),
    "IPv4": plain(ipaddress.IPv4Address),
    "IPv6": plain(ipaddress.IPv6Address),
    "Enum8": plain(str),
    "Enum16": plain(str),
    "Time": time,
    "Time64": time,
    **{f"Interval{unit}": plain(int) for unit in INTERVAL_UNITS},
    "SimpleAggregateFunction": simple_aggregate_function,
}


def normalise(type_name, text):
    if text is None:
        return None
    if type_name.startswith("Nullable("):
        type_name = type_name.removeprefix("Nullable(").removesuffix(")")
    return NORMALISE[type_name.split("(")[0]](text, type_name)


def shown(rows):
    """Rows compared by repr: exact for floats (NaN equals NaN, -0.0 differs from 0.0) and types."""
    return [repr(value) for value in rows]


class TypeCase(NamedTuple):
    type: str  # as brackwell writes it
    literals: list  # SQL literals, one row each
    alias_of: str | None = None  # the type as ClickHouse prints it, when `type` is another name for it

    @property
    def printed(self):
        return self.alias_of or self.type


def integers(type_name):
    bits = int(type_name.removeprefix("U").removeprefix("Int"))
    if type_name.startswith("U"):
        values = [0, 1, 2**bits - 2, 2**bits - 1]
    else:
        values = [-(2 ** (bits - 1)), -(2 ** (bits - 1)) + 1, -1, 0, 1, 2 ** (bits - 1) - 2, 2 ** (bits - 1) - 1]
    # ClickHouse reads a number literal wider than 64 bits as a Float64: those go in as text.
    return TypeCase(type_name, [str(value) if bits <= 64 else f"'{value}'" for value in values])


def decimals(type_name, precision, scale):
    """The largest and smallest values, the smallest steps either side of 0, and 0 itself."""
    largest = ("9" * (precision - scale) or "0") + "." * bool(scale) + "9" * scale
    step = "1" if not scale else "0." + "0" * (scale - 1) + "1"
    printed = f"Decimal({precision}, {scale})"
    values = [largest, "-" + largest, step, "-" + step, "0"]
    return TypeCase(type_name, [f"'{value}'" for value in values], None if type_name == printed else printed)


def enum(type_name, names):
    return TypeCase(type_name, [sql_string(name) for name in names])


def utc(*times):
    """DateTime and DateTime64 literals as UTC times, which are unambiguous in any column zone."""
    return [f"'{time}Z'" for time in times]


# Europe/Berlin goes from winter to summer time at 2021-03-28 01:00 UTC, when 02:00 becomes 03:00,
# and back at 2021-10-31 01:00 UTC, when 03:00 becomes 02:00: the hour from 02:00 is shown twice.
BERLIN_CHANGES = utc("2021-03-28 00:59:59", "2021-03-28 01:00:00", "2021-10-31 00:30:00", "2021-10-31 00:59:59",
                     "2021-10-31 01:00:00", "2021-10-31 01:30:00", "2021-10-31 02:00:00")


SPECIAL_FLOATS = ["0", "-0.", "0.1", "-2.5", "nan", "inf", "-inf"]
TYPE_CASES = [
    *map(integers, INTEGER_TYPES),
    # the smallest subnormal, smallest normal and largest finite values, then one that rounds
    TypeCase("Float32", [*SPECIAL_FLOATS, "1e-45", "1.1754944e-38", "3.4028234663852886e38", "-16777217"]),
    TypeCase("Float64", [*SPECIAL_FLOATS, "5e-324", "2.2250738585072014e-308", "1.7976931348623157e308",
                         "-9007199254740993"]),
    # empty, multi-byte, NUL and escapes inside, and one longer than a one-byte length prefix holds
    TypeCase("String", ["''", "'a'", "'é€😀'", "'a\\0b'", "'tab\\there\\nline'", "'it\\'s'", "repeat('ж', 100)"]),
    # bfloat16 values only: ClickHouse rounds toward zero where brackwell rounds to nearest. The largest
    # finite value, the smallest normal and the smallest subnormal
    TypeCase("BFloat16", ["0", "-0.", "1.5", "-2.5", "nan", "inf", "-inf", "-65280", "3.3895313892515355e38",
                          "1.1754943508222875e-38", "9.183549615799121e-41"]),
    TypeCase("Bool", ["true", "false"]),
    # NUL padding, a value that fills all bytes, multi-byte characters
    TypeCase("FixedString(1)", ["''", "'a'", "'\\0'"]),
    TypeCase("FixedString(9)", ["''", "'é€😀'", "'a\\0b'", "'123456789'"]),
    TypeCase("Date", ["'1970-01-01'", "'2149-06-06'", "'2000-02-29'"]),
    TypeCase("Date32", ["'1900-01-01'", "'2299-12-31'", "'1969-12-31'", "'1970-01-01'", "'2000-02-29'"]),
    TypeCase("DateTime", utc("1970-01-01 00:00:00", "2106-02-07 06:28:15", "2000-02-29 12:34:56")),
    TypeCase("DateTime('Europe/Berlin')", [*utc("1970-01-01 00:00:00", "2106-02-07 06:28:15"), *BERLIN_CHANGES]),
    TypeCase("DateTime64(0)", utc("1900-01-01 00:00:00", "2299-12-31 23:59:59", "1969-12-31 23:59:59")),
    TypeCase("DateTime64(3)", utc("1900-01-01 00:00:00", "2299-12-31 23:59:59.999", "1969-12-31 23:59:59.999",
                                  "1969-12-31 23:59:58.5", "2001-02-03 04:05:06.789")),
    # the last nanosecond an Int64 holds, and steps either side of the epoch
    TypeCase("DateTime64(9)", utc("1900-01-01 00:00:00", "2262-04-11 23:47:16.854775807", "1969-12-31 23:59:59.999999999",
                                  "1970-01-01 00:00:00.000000001", "1900-01-01 00:00:00.000000001")),
    TypeCase("DateTime64(7, 'Europe/Berlin')", utc("2021-10-31 00:59:59.9999999", "1969-12-31 23:59:59.9999999",
                                                   "2299-12-31 23:59:59.9999999", "1900-01-01 00:00:00")),
    TypeCase("DateTime64(8)", utc("2001-02-03 04:05:06.12345678", "1969-12-31 23:59:59.99999999")),
    TypeCase("DateTime64(3, 'UTC')", utc("2001-02-03 04:05:06.789", "1900-01-01 00:00:00")),
    TypeCase("DateTime64(6, 'Europe/Berlin')", [*BERLIN_CHANGES, *utc("2021-10-31 00:59:59.999999",
                                                                      "1900-01-01 00:00:00", "2299-12-31 23:59:59.999999")]),
    # Each width at its first and last precision, spelled out and by its alias, scales at both ends
    decimals("Decimal(9, 2)", 9, 2),
    decimals("Decimal(1, 0)", 1, 0),
    decimals("Decimal32(9)", 9, 9),
    decimals("Decimal(10, 0)", 10, 0),
    decimals("Decimal64(4)", 18, 4),
    decimals("Decimal(18, 18)", 18, 18),
    decimals("Decimal(19, 19)", 19, 19),
    decimals("Decimal128(0)", 38, 0),
    decimals("Decimal(38, 20)", 38, 20),
    decimals("Decimal(39, 1)", 39, 1),
    decimals("Decimal256(76)", 76, 76),
    decimals("Decimal(76, 0)", 76, 0),
    # both halves of the UUID in their byte order
    TypeCase("UUID", ["'00000000-0000-0000-0000-000000000000'", "'ffffffff-ffff-ffff-ffff-ffffffffffff'",
                      "'61f0c404-5cb3-11e7-907b-a6006ad3dba0'", "'00010203-0405-0607-0809-0a0b0c0d0e0f'"]),
    TypeCase("IPv4", ["'0.0.0.0'", "'255.255.255.255'", "'1.2.3.4'", "'192.168.0.1'"]),
    TypeCase("IPv6", ["'::'", "'ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff'", "'2001:db8::1'", "'::ffff:1.2.3.4'",
                      "'fe80::1:2:3:4'"]),
    # names with quotes, backslashes, escapes, the separators of the list, multi-byte characters, none at all
    enum(r"Enum8('it\'s' = -128, '' = 0, 'a = b, c' = 1, 'back\\slash' = 2, 'é€😀' = 127)",
         ["it's", "", "a = b, c", "back\\slash", "é€😀"]),
    enum("Enum16('lo' = -32768, 'tab\\there' = -1, 'ж' = 0, 'new\\nline' = 1, 'q\"' = 2, 'hi' = 32767)",
         ["lo", "tab\there", "ж", "new\nline", 'q"', "hi"]),
    # Int32 seconds and Int64 ticks, negative and beyond a day, to ClickHouse's ends at ±999:59:59
    TypeCase("Time", ["'00:00:00'", "'-00:00:01'", "'12:34:56'", "'999:59:59'", "'-999:59:59'", "'24:00:00'"]),
    TypeCase("Time64(0)", ["'-00:00:01'", "'999:59:59'", "'-999:59:59'"]),
    TypeCase("Time64(3)", ["'00:00:01.5'", "'-00:00:01.5'", "'999:59:59.999'", "'-999:59:59.999'", "'-00:00:00.001'"]),
    TypeCase("Time64(6)", ["'-00:00:00.000001'", "'999:59:59.999999'"]),
    TypeCase("Time64(7)", ["'-00:00:00.0000001'", "'999:59:59.9999999'", "'25:00:00'"]),
    TypeCase("Time64(9)", ["'00:00:00.000000001'", "'-00:00:00.000000001'", "'999:59:59.999999999'",
                           "'-999:59:59.999999999'", "'-12:00:00.5'"]),
    # Int64 counts of each unit
    *[TypeCase(f"Interval{unit}", [f"toInterval{unit}({value})" for value in (0, 1, -1, 2**63 - 1, -(2**63))])
      for unit in INTERVAL_UNITS],
    TypeCase("SimpleAggregateFunction(sum, UInt64)", ["0", str(2**64 - 1)]),
    TypeCase("SimpleAggregateFunction(anyLast, Nullable(String))", ["'a'", "NULL", "''"]),
    TypeCase("SimpleAggregateFunction(max, DateTime64(9, 'UTC'))", utc("2001-02-03 04:05:06.123456789")),
]


def with_nulls(case):
    if "Nullable" in case.type:
        return None
    first, *rest = case.literals
    return TypeCase(f"Nullable({case.type})", ["NULL", first, "NULL", *rest, "NULL"],
                    case.alias_of and f"Nullable({case.alias_of})")


CASES = [*TYPE_CASES, *filter(None, map(with_nulls, TYPE_CASES)), TypeCase("Nullable(Nothing)", ["NULL", "NULL", "NULL"])]


def values_query(case):
    return f"SELECT c FROM values({sql_string('c ' + case.type)}, {', '.join(case.literals)})"


def test_clickhouse_writes_plain_native_blocks(clickhouse):
    """No block info and no per-column flags in files: the framing brackwell.native reads and writes."""
    assert clickhouse.native("SELECT 7::UInt8 AS x") == b"\x01\x01\x01x\x05UInt8\x07"


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.type)
def test_reads_what_clickhouse_writes(clickhouse, case):
    query = values_query(case)
    types, text_rows = clickhouse.json(query)
    assert types == [case.printed]
    [block] = read_native(clickhouse.native(query))
    written = native_type(case.printed)
    assert (block.names, block.types) == (["c"], [written])
    assert shown(block.columns[0]) == shown(normalise(written, text) for [text] in text_rows)


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.type)
def test_clickhouse_reads_what_brackwell_writes(clickhouse, tmp_path, case):
    query = values_query(case)
    text = clickhouse.json(query)
    values = [normalise(case.printed, value) for [value] in text[1]]
    path = tmp_path / "column.native"
    with path.open("wb") as file:
        write_block(file, Block(["c"], [case.type], [values]))
    assert clickhouse.json(f"SELECT * FROM file({sql_string(str(path))}, 'Native')") == text
    # Under the type name ClickHouse gives its own output, the very bytes it writes.
    native = io.BytesIO()
    write_block(native, Block(["c"], [native_type(case.printed)], [values]))
    assert native.getvalue() == clickhouse.native(query)


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.type)
def test_rewriting_what_clickhouse_wrote_gives_its_bytes(clickhouse, case):
    """Read and written back through brackwell.native, a file ClickHouse wrote is the same bytes:
    nothing finer than a microsecond, no zone, no null is lost on the way."""
    native = clickhouse.native(values_query(case))
    rewritten = io.BytesIO()
    for block in read_native(native):
        write_block(rewritten, block)
    assert rewritten.getvalue() == native


# Several blocks of columns of many types in one stream; the times step through the hour that Berlin
# shows twice.
MULTI_BLOCK_QUERY = r"""
    SELECT
        number::UInt32 AS n,
        repeat('é', number) AS s,
        if(number % 3 = 0, NULL, number / 4)::Nullable(Float64) AS f,
        toInt256('-57896044618658097711785492504343953926634992332820282019728792003956564819968') + number AS i256,
        (number - 4.5)::BFloat16 AS bf16,
        (number % 2 = 0)::Bool AS b,
        toFixedString(repeat('ж', number % 4), 6) AS fs,
        toDate('2149-06-06') - number AS d,
        toDate32('1900-01-01') + number * 16000 AS d32,
        toDateTime(number * 400000000, 'UTC') AS dt,
        fromUnixTimestamp64Milli(1635640200000 + number * 900000, 'Europe/Berlin') AS dt64,
        if(number % 4 = 1, NULL, -number / 8)::Nullable(Decimal(38, 3)) AS dec,
        toUUID(concat('61f0c404-5cb3-11e7-907b-a6006ad3db', hex(toUInt8(number)))) AS id,
        toIPv4(concat('10.0.', toString(number), '.255')) AS ip4,
        if(number % 2 = 0, NULL, toIPv6(concat('2001:db8::', toString(number)))) AS ip6,
        CAST(['it\'s', 'ж', 'c'][number % 3 + 1] AS Enum16('it\'s' = -1000, 'ж' = 0, 'c' = 1000)) AS e,
        NULL AS z,
        fromUnixTimestamp64Nano(1635640200000000001 + number * 900000000123, 'UTC') AS dt64ns,
        toTime(number * 400000 - 2000000) AS t,
        if(number % 3 = 2, NULL, toDecimal128(number * 1234567891 - 5000000000, 9) / 1000000000)::Nullable(Time64(9)) AS t64,
        toIntervalMinute(number - 5) AS iv,
        number::SimpleAggregateFunction(max, UInt8) AS agg
    FROM numbers(10) SETTINGS max_block_size = 4"""
MULTI_BLOCK_NAMES = ["n", "s", "f", "i256", "bf16", "b", "fs", "d", "d32", "dt", "dt64", "dec", "id", "ip4", "ip6", "e", "z",
                     "dt64ns", "t", "t64", "iv", "agg"]


def test_reads_a_multi_block_file(clickhouse, tmp_path):
    types, text_rows = clickhouse.json(MULTI_BLOCK_QUERY)
    path = tmp_path / "blocks.native"
    path.write_bytes(clickhouse.native(MULTI_BLOCK_QUERY))
    with path.open("rb") as file:
        blocks = list(read_blocks(file))
    assert len(blocks) > 1
    assert all((block.names, block.types) == (MULTI_BLOCK_NAMES, list(map(native_type, types))) for block in blocks)
    rows = [row for block in blocks for row in block.rows()]
    assert [shown(row) for row in rows] == [shown(map(normalise, blocks[0].types, row)) for row in text_rows]


def test_clickhouse_reads_a_multi_block_file(clickhouse, tmp_path):
    types, text_rows = clickhouse.json(MULTI_BLOCK_QUERY)
    rows = [list(map(normalise, types, row)) for row in text_rows]
    path = tmp_path / "blocks.native"
    with path.open("wb") as file:
        for start, stop in [(0, 1), (1, 6), (6, 10)]:
            write_block(file, Block.from_rows(MULTI_BLOCK_NAMES, types, rows[start:stop]))
    assert clickhouse.json(f"SELECT * FROM file({sql_string(str(path))}, 'Native')") == (types, text_rows)


def test_stops_at_an_aggregate_function_column(clickhouse):
    """An AggregateFunction state has no length to skip it by: reading stops at its column, where it
    starts, instead of taking its bytes for the columns after it."""
    data = clickhouse.native("SELECT 7::UInt8 AS a, sumState(number) AS s, 'x' AS b FROM numbers(3)")
    body = data.index(b"AggregateFunction(sum, UInt64)") + len("AggregateFunction(sum, UInt64)")
    with pytest.raises(NativeFormatError, match="AggregateFunction states have no layout brackwell can read") as error:
        read_native(data)
    assert (error.value.block, error.value.column, error.value.offset) == (0, "s", body)
    assert str(error.value).startswith(f"block 0, column 's', at byte {body}: ")


# Types written otherwise than ClickHouse spells them: the name in the header of the block it writes
# is spell_type's. (ClickHouse also puts a Variant's types, an enum's cases and a JSON's arguments in
# an order of its own, which spell_type keeps as given; these are in that order already.)
SPELLINGS = [
    "Decimal( 18 ,4 )",
    "Nullable(DateTime64(3,'Europe/Berlin'))",
    r"Enum8('c\\d'=-2,'a''b'=1)",
    'Tuple(a UInt8, "b c" String, `1a` UInt8, `a.b` UInt8, `é` UInt8, _x UInt8)',
    "Tuple(`a``b` String, `c\\\\d` String)",
    "Variant(Array(String),Tuple() , UInt8)",
    "Dynamic(max_types = 3)",
    "Map(LowCardinality(String),Array(Tuple(UInt32,UInt16)))",
    "JSON(max_dynamic_paths = 8, a.b UInt32)",
    "JSON(max_dynamic_paths=8, SKIP a.b, SKIP REGEXP 'x.*')",
]


@pytest.mark.parametrize("type_name", SPELLINGS)
def test_clickhouse_spells_types_as_spell_type_does(clickhouse, type_name):
    [block] = read_native(clickhouse.native(f"SELECT defaultValueOfTypeName({sql_string(type_name)}) AS c"))
    assert block.types == [spell_type(type_name)]
