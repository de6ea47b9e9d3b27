"""Interoperability with clickhouse-driver: for the same values, the column bodies brackwell writes
are byte for byte the ones the driver writes, behind the header (name and type) that brackwell puts
in front. The driver is a black box here, reached through its column factory and a write buffer.

Adding a type: one row in TYPE_CASES; its Nullable variant with nulls is derived. Where the driver
takes a value in another form than brackwell does, the row gives it its own list of the same values.

Left out: BFloat16, which the driver does not know; the Decimal32/64/128/256(S) spellings, which it
does not parse; Nullable(Nothing), whose rows the driver fills with zero bytes where ClickHouse (and
brackwell) write the digit 0.
"""
import datetime
import ipaddress
import uuid
from decimal import Decimal
from typing import NamedTuple
from zoneinfo import ZoneInfo

import pytest
from clickhouse_driver import Client
from clickhouse_driver.bufferedwriter import BufferedSocketWriter
from clickhouse_driver.columns.service import get_column_by_spec
from clickhouse_driver.connection import ServerInfo
from clickhouse_driver.defines import CLIENT_REVISION

from brackwell.common.columns.column import Column
from brackwell.common.length import write_length


class Sink(bytearray):
    """The socket the driver's buffer flushes to."""
    sendall = bytearray.extend


@pytest.fixture(scope="module")
def driver_context():
    # A client's default settings; making the client opens no connection. The driver takes naive
    # datetimes in the server's zone, which a server's hello would tell it: here UTC, which is what
    # naive datetimes mean to brackwell too.
    context = Client("localhost").connection.context
    context.server_info = ServerInfo("ClickHouse", 25, 1, 0, CLIENT_REVISION, "UTC", "ClickHouse", CLIENT_REVISION)
    return context


def driver_body(context, type_name, values):
    sink = Sink()
    buffer = BufferedSocketWriter(sink, 1 << 16)
    # The driver converts the values in the list it is given: it gets a copy.
    get_column_by_spec(type_name, {"context": context}).write_data(list(values), buffer)
    buffer.flush()
    return bytes(sink)


def header(name, type_name):
    return b"".join(write_length(len(text)) + text for text in (name.encode(), type_name.encode()))


class TypeCase(NamedTuple):
    type: str
    values: list  # as brackwell takes them
    driver_values: list | None = None  # the same values as the driver takes them, where that differs


def integers(type_name):
    bits = int(type_name.removeprefix("U").removeprefix("Int"))
    if type_name.startswith("U"):
        return TypeCase(type_name, [0, 1, 2**bits - 2, 2**bits - 1])
    return TypeCase(type_name, [-(2 ** (bits - 1)), -1, 0, 1, 2 ** (bits - 1) - 1])


def decimals(precision, scale):
    """The largest and smallest values, the smallest steps either side of 0, and 0 itself."""
    largest, step, zero = (Decimal(f"{digits}e-{scale}") for digits in (10**precision - 1, 1, 0))
    # copy_negate, unlike `-`, does not round to the context's 28 digits
    return TypeCase(f"Decimal({precision}, {scale})", [largest, largest.copy_negate(), step, step.copy_negate(), zero])


UTC = datetime.UTC
BERLIN = ZoneInfo("Europe/Berlin")


def utc(*times):
    return [datetime.datetime.fromisoformat(time).replace(tzinfo=UTC) for time in times]


def in_zone(type_name, zone, instants):
    """brackwell gets each instant as a naive wall time in the column's zone, its fold telling which of a
    repeated hour is meant; the driver, which takes a naive time in that hour as the later one whatever
    its fold, gets the aware time."""
    aware = [instant.astimezone(zone) for instant in instants]
    return TypeCase(type_name, [time.replace(tzinfo=None) for time in aware], aware)


# Europe/Berlin goes from winter to summer time at 2021-03-28 01:00 UTC and back at 2021-10-31 01:00
# UTC, when the hour from 02:00 is shown twice.
BERLIN_CHANGES = utc("2021-03-28 00:59:59", "2021-03-28 01:00:00", "2021-10-31 00:30:00", "2021-10-31 00:59:59",
                     "2021-10-31 01:00:00", "2021-10-31 01:30:00", "2021-10-31 02:00:00")


def naive(*times):
    return [datetime.datetime.fromisoformat(time) for time in times]


def enum(type_name, cases):
    """The driver reads escapes in case names its own way ('tab\\there' is 'tabthere' to it), so it
    gets the cases' values."""
    return TypeCase(type_name, list(cases), list(cases.values()))


SPECIAL_FLOATS = [0.0, -0.0, 0.1, -2.5, float("nan"), float("inf"), float("-inf")]
TYPE_CASES = [
    *map(integers, [f"{sign}Int{bits}" for sign in ("U", "") for bits in (8, 16, 32, 64, 128, 256)]),
    # Float32: values that round, the smallest subnormal and the largest finite value
    TypeCase("Float32", [*SPECIAL_FLOATS, 1 / 3, 1e-45, 3.4028234663852886e38, 16777217.0]),
    TypeCase("Float64", [*SPECIAL_FLOATS, 5e-324, 1.7976931348623157e308, 2.0**53 + 2]),
    # bytes go out as they are, valid UTF-8 or not; one string needs a two-byte length prefix
    TypeCase("String", ["", "a", "é€😀", "a\0b", "ж" * 100, b"\xff\x80", b""]),
    TypeCase("Bool", [False, True]),
    # NUL padding, values that fill every byte, text as UTF-8
    TypeCase("FixedString(1)", [b"", b"a", b"\xff", ""]),
    TypeCase("FixedString(9)", [b"", "é€😀", "é€😀".encode(), b"a\0b", b"\xff" * 9]),
    TypeCase("Date", [datetime.date(1970, 1, 1), datetime.date(2149, 6, 6), datetime.date(2000, 2, 29)]),
    TypeCase("Date32", [datetime.date(1900, 1, 1), datetime.date(2299, 12, 31), datetime.date(1969, 12, 31)]),
    TypeCase("DateTime", naive("1970-01-01 00:00:00", "2106-02-07 06:28:15", "2000-02-29 12:34:56")),
    in_zone("DateTime('Europe/Berlin')", BERLIN, [*utc("1970-01-01 00:00:00", "2106-02-07 06:28:15"), *BERLIN_CHANGES]),
    # Before 1970 only whole seconds: the driver writes 1969-12-31 23:59:59.999 as 0.999 seconds after
    # the epoch, not before it (ClickHouse agrees with brackwell, see test_interop_clickhouse).
    TypeCase("DateTime64(0)", naive("1900-01-01 00:00:00", "2299-12-31 23:59:59", "1969-12-31 23:59:59")),
    TypeCase("DateTime64(3)", naive("1900-01-01 00:00:00", "2299-12-31 23:59:59.999", "2001-02-03 04:05:06.789")),
    TypeCase("DateTime64(9)", naive("1900-01-01 00:00:00", "2262-04-11 23:47:16.854775")),
    TypeCase("DateTime64(3, 'UTC')", utc("2001-02-03 04:05:06.789", "1900-01-01 00:00:00")),
    in_zone("DateTime64(6, 'Europe/Berlin')", BERLIN,
            [*BERLIN_CHANGES, *utc("2021-10-31 00:59:59.999999", "1900-01-01 00:00:00", "2299-12-31 23:59:59.999999")]),
    # each width at its first and last precision, scales at both ends
    *[decimals(precision, scale) for precision, scale in
      [(1, 0), (9, 2), (9, 9), (10, 0), (18, 18), (19, 19), (38, 20), (39, 1), (76, 0), (76, 76)]],
    TypeCase("UUID", [uuid.UUID(int=0), uuid.UUID(int=2**128 - 1), uuid.UUID("61f0c404-5cb3-11e7-907b-a6006ad3dba0"),
                      uuid.UUID("00010203-0405-0607-0809-0a0b0c0d0e0f")]),
    TypeCase("IPv4", list(map(ipaddress.IPv4Address, ["0.0.0.0", "255.255.255.255", "1.2.3.4"]))),
    TypeCase("IPv6", list(map(ipaddress.IPv6Address, ["::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db8::1",
                                                      "::ffff:1.2.3.4"]))),
    enum(r"Enum8('it\'s' = -128, '' = 0, 'a = b, c' = 1, 'back\\slash' = 2, 'é€😀' = 127)",
         {"it's": -128, "": 0, "a = b, c": 1, "back\\slash": 2, "é€😀": 127}),
    enum(r"Enum16('lo' = -32768, 'tab\there' = -1, 'ж' = 0, 'new\nline' = 1, 'hi' = 32767)",
         {"lo": -32768, "tab\there": -1, "ж": 0, "new\nline": 1, "hi": 32767}),
]


def with_nulls(case):
    def nulls(values):
        first, *rest = values
        return [None, first, None, *rest, None]

    return TypeCase(f"Nullable({case.type})", nulls(case.values), case.driver_values and nulls(case.driver_values))


CASES = [*TYPE_CASES, *map(with_nulls, TYPE_CASES)]


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.type)
def test_column_bodies_match_the_driver(driver_context, case):
    column = Column("c", case.type)
    for value in case.values:
        column.write(value)
    driver_values = case.values if case.driver_values is None else case.driver_values
    assert column.clear() == header("c", case.type) + driver_body(driver_context, case.type, driver_values)
