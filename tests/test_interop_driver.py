"""Interoperability with clickhouse-driver: for the same values, the column bodies brackwell writes
are byte for byte the ones the driver writes, behind the header (name and type) that brackwell puts
in front. The driver is a black box here, reached through its column factory and a write buffer.

Adding a type: one row in TYPE_CASES; its Nullable variant with nulls is derived.
"""
import pytest
from clickhouse_driver import Client
from clickhouse_driver.bufferedwriter import BufferedSocketWriter
from clickhouse_driver.columns.service import get_column_by_spec

from brackwell.common.columns.column import Column
from brackwell.common.length import write_length


class Sink(bytearray):
    """The socket the driver's buffer flushes to."""
    sendall = bytearray.extend


@pytest.fixture(scope="module")
def driver_context():
    # A client's default settings; making the client opens no connection.
    return Client("localhost").connection.context


def driver_body(context, type_name, values):
    sink = Sink()
    buffer = BufferedSocketWriter(sink, 1 << 16)
    get_column_by_spec(type_name, {"context": context}).write_data(values, buffer)
    buffer.flush()
    return bytes(sink)


def header(name, type_name):
    return b"".join(write_length(len(text)) + text for text in (name.encode(), type_name.encode()))


def integers(type_name):
    bits = int(type_name.removeprefix("U").removeprefix("Int"))
    if type_name.startswith("U"):
        return type_name, [0, 1, 2**bits - 2, 2**bits - 1]
    return type_name, [-(2 ** (bits - 1)), -1, 0, 1, 2 ** (bits - 1) - 1]


SPECIAL_FLOATS = [0.0, -0.0, 0.1, -2.5, float("nan"), float("inf"), float("-inf")]
TYPE_CASES = [
    *map(integers, ["UInt8", "UInt16", "UInt32", "UInt64", "Int8", "Int16", "Int32", "Int64"]),
    # Float32: values that round, the smallest subnormal and the largest finite value
    ("Float32", [*SPECIAL_FLOATS, 1 / 3, 1e-45, 3.4028234663852886e38, 16777217.0]),
    ("Float64", [*SPECIAL_FLOATS, 5e-324, 1.7976931348623157e308, 2.0**53 + 2]),
    # bytes go out as they are, valid UTF-8 or not; one string needs a two-byte length prefix
    ("String", ["", "a", "é€😀", "a\0b", "ж" * 100, b"\xff\x80", b""]),
]


def with_nulls(case):
    type_name, (first, *rest) = case
    return f"Nullable({type_name})", [None, first, None, *rest, None]


CASES = [*TYPE_CASES, *map(with_nulls, TYPE_CASES)]


@pytest.mark.parametrize("type_name, values", CASES, ids=[type_name for type_name, _ in CASES])
def test_column_bodies_match_the_driver(driver_context, type_name, values):
    column = Column("c", type_name)
    for value in values:
        column.write(value)
    assert column.clear() == header("c", type_name) + driver_body(driver_context, type_name, values)
