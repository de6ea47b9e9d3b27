"""The benchmark cases: one column type each, and the values of its rows as clickhouse-driver takes them.

Values are random but the same in every run (a fixed seed), and distinct objects row by row, as a real
column's would be. The column body that every contestant reads is the driver's encoding of these values;
brackwell writes back what it read from that body, so each writer encodes its own representation of the
same data.
"""
import datetime
import decimal
import random
import uuid
import zoneinfo
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from brackwell.common.columns.column import Column
from brackwell.common.length import write_length

SEED = 20240601


@dataclass(frozen=True)
class Case:
    label: str
    type_name: str
    make_values: Callable[[random.Random, int], list[Any]]
    # Whether the driver's bytes are the only encoding of the values (a dictionary's order is each
    # writer's own choice).
    same_bytes: bool = True
    # Whether a loop of Column.write over the whole column is timed too: nested rows written one at a
    # time have a benchmark of their own (rows.py), and such a loop over a million of them would take
    # most of the run.
    row_by_row: bool = True
    driver_reads: bool = True  # clickhouse-driver has no column of this type: brackwell writes the body

    def values(self, rows: int) -> list[Any]:
        return self.make_values(random.Random(f"{SEED} {self.label}"), rows)


def _uint64(rng, rows):
    return [rng.getrandbits(64) for _ in range(rows)]


def _float64(rng, rows):
    return [rng.uniform(-1e9, 1e9) for _ in range(rows)]


def _int32(rng, rows):
    return [rng.randint(-(2**31), 2**31 - 1) for _ in range(rows)]


def _text(rng, rows, shortest, longest):
    """Distinct ASCII strings of random lengths, cut from one long random text."""
    lengths = [rng.randint(shortest, longest) for _ in range(rows)]
    text = rng.randbytes((sum(lengths) + 1) // 2).hex()
    values, start = [], 0
    for length in lengths:
        values.append(text[start:start + length])
        start += length
    return values


def _short_strings(rng, rows):
    return _text(rng, rows, 1, 16)


def _long_strings(rng, rows):
    return _text(rng, rows, 100, 100)


def _nullable_strings(rng, rows):
    return [None if rng.random() < 0.3 else value for value in _text(rng, rows, 1, 16)]


_EPOCH = datetime.datetime(1970, 1, 1)
_BERLIN = zoneinfo.ZoneInfo("Europe/Berlin")
_YEARS_2000_TO_2038 = (946684800, 2**31 - 1)


def _datetimes(rng, rows):
    low, high = _YEARS_2000_TO_2038
    return [_EPOCH + datetime.timedelta(seconds=rng.randint(low, high)) for _ in range(rows)]


def _berlin_datetimes_ms(rng, rows):
    low, high = _YEARS_2000_TO_2038
    return [datetime.datetime.fromtimestamp(rng.randint(low * 1000, high * 1000) / 1000, _BERLIN)
            for _ in range(rows)]


def _datetimes_us(rng, rows):
    low, high = _YEARS_2000_TO_2038
    return [_EPOCH + datetime.timedelta(microseconds=rng.randint(low * 10**6, high * 10**6)) for _ in range(rows)]


def _decimals(rng, rows):
    limit = 10**18 - 1
    return [decimal.Decimal(rng.randint(-limit, limit)).scaleb(-4) for _ in range(rows)]


def _uuids(rng, rows):
    return [uuid.UUID(int=rng.getrandbits(128)) for _ in range(rows)]


_ENUM_NAMES = ["red", "green", "blue", "cyan", "magenta", "yellow", "black", "white"]
_ENUM_TYPE = "Enum8(" + ", ".join(f"'{name}' = {value}" for value, name in enumerate(_ENUM_NAMES, -3)) + ")"


def _enum_names(rng, rows):
    return [rng.choice(_ENUM_NAMES) for _ in range(rows)]


def _uint32_arrays(rng, rows):
    """Lists of 0 to 10 elements, 5 on average."""
    return [[rng.getrandbits(32) for _ in range(rng.randint(0, 10))] for _ in range(rows)]


def _nullable_uint32_arrays(rng, rows):
    return [[None if rng.random() < 0.3 else value for value in row] for row in _uint32_arrays(rng, rows)]


def _repeated_strings(rng, rows):
    """Values drawn from 1,000 distinct strings: a typical dictionary-encoded column."""
    words = _text(rng, 1000, 1, 16)
    return [rng.choice(words) for _ in range(rows)]


def _string_uint64_maps(rng, rows):
    """0 to 6 keys per row, out of 50 distinct ones (a map of attributes)."""
    keys = _text(rng, 50, 4, 12)
    return [{key: rng.getrandbits(64) for key in rng.sample(keys, rng.randint(0, 6))} for _ in range(rows)]


def _uint64_string_tuples(rng, rows):
    return list(zip(_uint64(rng, rows), _short_strings(rng, rows)))


def _uint64_or_string(rng, rows):
    strings = iter(_short_strings(rng, rows))
    return [rng.getrandbits(64) if rng.random() < 0.5 else next(strings) for _ in range(rows)]


def _int64_or_string(rng, rows):
    return [value - (1 << 63) if type(value) is int else value for value in _uint64_or_string(rng, rows)]


def _small_objects(rng, rows):
    names = iter(_short_strings(rng, rows))
    return [{"id": rng.getrandbits(62), "name": next(names), "score": rng.random()} for _ in range(rows)]


CASES = [
    Case("UInt64", "UInt64", _uint64),
    Case("Float64", "Float64", _float64),
    Case("Int32", "Int32", _int32),
    Case("String (short)", "String", _short_strings),
    Case("String (100 bytes)", "String", _long_strings),
    Case("Nullable(String), 30% null", "Nullable(String)", _nullable_strings),
    Case("DateTime", "DateTime", _datetimes),
    Case("DateTime64(3, 'Europe/Berlin')", "DateTime64(3, 'Europe/Berlin')", _berlin_datetimes_ms),
    # read by brackwell as NanoDatetime, the datetime that keeps nanoseconds
    Case("DateTime64(9)", "DateTime64(9)", _datetimes_us),
    Case("Decimal(18, 4)", "Decimal(18, 4)", _decimals),
    Case("UUID", "UUID", _uuids),
    Case("Enum8", _ENUM_TYPE, _enum_names),
    Case("Array(UInt32)", "Array(UInt32)", _uint32_arrays, row_by_row=False),
    Case("Array(Nullable(UInt32)), 30% null", "Array(Nullable(UInt32))", _nullable_uint32_arrays, row_by_row=False),
    Case("LowCardinality(String)", "LowCardinality(String)", _repeated_strings, same_bytes=False, row_by_row=False),
    Case("Map(String, UInt64)", "Map(String, UInt64)", _string_uint64_maps, row_by_row=False),
    Case("Tuple(UInt64, String)", "Tuple(UInt64, String)", _uint64_string_tuples, row_by_row=False),
    Case("Variant(UInt64, String)", "Variant(UInt64, String)", _uint64_or_string, driver_reads=False),
    Case("Dynamic (Int64, String)", "Dynamic", _int64_or_string, driver_reads=False),
    Case("JSON (small object)", "JSON", _small_objects, driver_reads=False),
]


# ---- a case's column as Native bytes ------------------------------------------------------------

def column_bytes(type_name, body):
    """Column "c" as a block holds it: its name, its type name, its body."""
    return b"".join(write_length(len(text)) + text for text in (b"c", type_name.encode())) + body


def block(type_name, rows, body):
    """A Native file holding one block of one column "c"."""
    return write_length(1) + write_length(rows) + column_bytes(type_name, body)


def column_write(type_name, values):
    column = Column("c", type_name)
    column.write_many(values)
    return column.clear()
