"""Interoperability with ClickHouse itself, run in this process by chdb.

For each type, ClickHouse produces the same rows twice: as Native and as JSON text. brackwell must
read from the Native bytes exactly the rows the text shows, after that type's normalisation (NORMALISE
below); and when brackwell writes those rows, ClickHouse must read its file back to the same text,
and must itself have written the very same bytes.

Adding a type: one row in TYPE_CASES (its extremes as SQL literals; the Nullable variant with nulls
is derived), and its normalisation in NORMALISE when no existing one fits.
"""
import io
import json
import struct
import sys
from typing import NamedTuple

import pytest

from brackwell.native import Block, read_blocks, write_block


class ClickHouse:
    """One chdb session. Query results come back as bytes (Native) or as JSON whose numbers keep
    their text, so that normalisation sees exactly what ClickHouse printed."""

    def __init__(self, session):
        self.session = session
        # NaN and the infinities as the strings "nan", "inf", "-inf"; 64-bit integers as numbers.
        self.session.query("SET output_format_json_quote_denormals = 1")
        self.session.query("SET output_format_json_quote_64bit_integers = 0")

    def native(self, query):
        return self.session.query(query, "Native").bytes()

    def json(self, query):
        """(column types, rows) of the query's result, every number as the text ClickHouse printed."""
        result = json.loads(self.session.query(query, "JSONCompact").bytes(), parse_int=str, parse_float=str)
        return [column["type"] for column in result["meta"]], result["data"]


@pytest.fixture(scope="module")
def clickhouse():
    try:
        from chdb import session
    except ImportError as error:
        if hasattr(sys, "gettotalrefcount"):
            pytest.skip(f"chdb does not load into CPython's debug build here ({error})")
        pytest.fail(f"chdb is missing ({error}); scripts/test installs it, and without it nothing here is proven")
    engine = session.Session()
    yield ClickHouse(engine)
    engine.close()


def sql_string(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def read_native(data):
    return list(read_blocks(io.BytesIO(data)))


# From ClickHouse's text to the Python value brackwell gives. Each normalisation takes the text and
# the type name (Nullable(T) as T, for parameters such as a zone or a scale); null is always None.

def plain(convert):
    """A normalisation that needs the text alone."""
    return lambda text, type_name: convert(text)


def float32(text):
    """ClickHouse prints a Float32 as the shortest text that rounds back to it as a float32."""
    return struct.unpack("<f", struct.pack("<f", float(text)))[0]


INTEGER_TYPES = ["UInt8", "UInt16", "UInt32", "UInt64", "Int8", "Int16", "Int32", "Int64"]
NORMALISE = {
    **dict.fromkeys(INTEGER_TYPES, plain(int)),
    "Float32": plain(float32),
    "Float64": plain(float),  # the shortest text that rounds back to the same double; "nan", "inf", "-inf"
    "String": plain(str),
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
    type: str
    literals: list  # SQL literals, one row each


def integers(type_name):
    bits = int(type_name.removeprefix("U").removeprefix("Int"))
    if type_name.startswith("U"):
        values = [0, 1, 2**bits - 2, 2**bits - 1]
    else:
        values = [-(2 ** (bits - 1)), -(2 ** (bits - 1)) + 1, -1, 0, 1, 2 ** (bits - 1) - 2, 2 ** (bits - 1) - 1]
    return TypeCase(type_name, [str(value) for value in values])


SPECIAL_FLOATS = ["0", "-0.", "0.1", "-2.5", "nan", "inf", "-inf"]
TYPE_CASES = [
    *map(integers, INTEGER_TYPES),
    # the smallest subnormal, smallest normal and largest finite values, then one that rounds
    TypeCase("Float32", [*SPECIAL_FLOATS, "1e-45", "1.1754944e-38", "3.4028234663852886e38", "-16777217"]),
    TypeCase("Float64", [*SPECIAL_FLOATS, "5e-324", "2.2250738585072014e-308", "1.7976931348623157e308",
                         "-9007199254740993"]),
    # empty, multi-byte, NUL and escapes inside, and one longer than a one-byte length prefix holds
    TypeCase("String", ["''", "'a'", "'é€😀'", "'a\\0b'", "'tab\\there\\nline'", "'it\\'s'", "repeat('ж', 100)"]),
]


def with_nulls(case):
    first, *rest = case.literals
    return TypeCase(f"Nullable({case.type})", ["NULL", first, "NULL", *rest, "NULL"])


CASES = [*TYPE_CASES, *map(with_nulls, TYPE_CASES)]


def values_query(case):
    return f"SELECT c FROM values({sql_string('c ' + case.type)}, {', '.join(case.literals)})"


def test_clickhouse_writes_plain_native_blocks(clickhouse):
    """No block info and no per-column flags in files: the framing brackwell.native reads and writes."""
    assert clickhouse.native("SELECT 7::UInt8 AS x") == b"\x01\x01\x01x\x05UInt8\x07"


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.type)
def test_reads_what_clickhouse_writes(clickhouse, case):
    query = values_query(case)
    types, text_rows = clickhouse.json(query)
    assert types == [case.type]
    [block] = read_native(clickhouse.native(query))
    assert (block.names, block.types) == (["c"], [case.type])
    assert shown(block.columns[0]) == shown(normalise(case.type, text) for [text] in text_rows)


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.type)
def test_clickhouse_reads_what_brackwell_writes(clickhouse, tmp_path, case):
    query = values_query(case)
    text = clickhouse.json(query)
    path = tmp_path / "column.native"
    with path.open("wb") as file:
        write_block(file, Block(["c"], [case.type], [[normalise(case.type, value) for [value] in text[1]]]))
    assert clickhouse.json(f"SELECT * FROM file({sql_string(str(path))}, 'Native')") == text
    assert path.read_bytes() == clickhouse.native(query)


# Several blocks of several columns in one stream.
MULTI_BLOCK_QUERY = """
    SELECT number::UInt32 AS n, repeat('é', number) AS s, if(number % 3 = 0, NULL, number / 4)::Nullable(Float64) AS f
    FROM numbers(10) SETTINGS max_block_size = 4"""
MULTI_BLOCK_NAMES = ["n", "s", "f"]


def test_reads_a_multi_block_file(clickhouse, tmp_path):
    types, text_rows = clickhouse.json(MULTI_BLOCK_QUERY)
    path = tmp_path / "blocks.native"
    path.write_bytes(clickhouse.native(MULTI_BLOCK_QUERY))
    with path.open("rb") as file:
        blocks = list(read_blocks(file))
    assert len(blocks) > 1
    assert all((block.names, block.types) == (MULTI_BLOCK_NAMES, types) for block in blocks)
    rows = [row for block in blocks for row in block.rows()]
    assert [shown(row) for row in rows] == [shown(map(normalise, types, row)) for row in text_rows]


def test_clickhouse_reads_a_multi_block_file(clickhouse, tmp_path):
    types, text_rows = clickhouse.json(MULTI_BLOCK_QUERY)
    rows = [list(map(normalise, types, row)) for row in text_rows]
    path = tmp_path / "blocks.native"
    with path.open("wb") as file:
        for start, stop in [(0, 1), (1, 6), (6, 10)]:
            write_block(file, Block.from_rows(MULTI_BLOCK_NAMES, types, rows[start:stop]))
    assert clickhouse.json(f"SELECT * FROM file({sql_string(str(path))}, 'Native')") == (types, text_rows)
