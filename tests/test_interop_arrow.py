"""Native blocks as Arrow data against ClickHouse's own Arrow output, run in this process by chdb.

For each type, ClickHouse writes the same random rows (several blocks of them) as Native and as
ArrowStream. Where ClickHouse's Arrow type keeps the values, brackwell's Arrow data must hold the same
values (the types may differ in representation only: string views for strings, int32 dictionary
indexes, no zone where the type names none); where brackwell maps a type otherwise, its Arrow values
must be the values brackwell's row reader gives for the same bytes.
"""
import datetime
import io
import json
import math

import pytest

from brackwell.arrow import to_pandas
from brackwell.native import read_arrow, read_blocks, write_arrow
from clickhouse_fixture import chdb_session

pa = pytest.importorskip("pyarrow", reason="pyarrow does not load into this interpreter")


@pytest.fixture(scope="module")
def clickhouse():
    engine = chdb_session("SET enable_time_time64_type = 1", "SET allow_suspicious_low_cardinality_types = 1")
    yield engine
    engine.close()


ROWS = 2500
SETTINGS = " SETTINGS max_block_size = 1000, max_threads = 1"

# ClickHouse's Arrow keeps the values of these: brackwell's must equal them.
SAME = [
    "UInt8", "UInt16", "UInt32", "UInt64", "Int8", "Int16", "Int32", "Int64", "Float32", "Float64",
    "String", "Nullable(String)", "FixedString(5)", "LowCardinality(String)", "LowCardinality(Nullable(String))",
    "LowCardinality(UInt64)", "Array(UInt32)", "Array(Nullable(String))", "Array(Array(Int8))",
    "Array(LowCardinality(String))", "Map(String, UInt64)", "Map(UInt8, Array(String))",
    "Tuple(a UInt8, b Nullable(String))", "Tuple(Float64, Array(UInt16))", "Point", "Ring", "Polygon",
    "MultiPolygon", "DateTime64(3)", "DateTime64(6, 'Asia/Tokyo')", "DateTime64(9)", "DateTime64(0)",
    "DateTime64(2)", "DateTime64(5, 'America/New_York')", "Decimal(9, 2)", "Decimal(18, 4)", "Decimal(38, 10)",
    "Decimal(76, 20)", "Nullable(Decimal(18, 4))", "Bool", "Nullable(Bool)", "Date", "Date32", "UUID",
    "Nullable(UUID)", "IPv4", "IPv6", "Int128", "UInt128", "Int256", "UInt256", "Nullable(Float64)",
    "SimpleAggregateFunction(sum, UInt64)", "Variant(String, UInt8)", "Variant(Array(UInt32), Int64, String)",
    "Variant(LowCardinality(String), Tuple(a UInt8, b String))", "Array(Variant(Date, Float64))",
]
# brackwell maps these otherwise (dictionaries of names, timestamps, widened floats, durations).
ROWS_OF_BRACKWELL = [
    "Enum8('a' = -128, 'b' = 0, 'c' = 127)", "Enum16('x' = -1000, 'y' = 1000)", "Nullable(Enum8('a' = 1, 'b' = 2))",
    "DateTime", "DateTime('Europe/Berlin')", "Nullable(DateTime)", "BFloat16", "Time", "Time64(3)",
    "Array(DateTime)",
]


def comparable(value):
    """A value in a form that compares across representations: NaN equal to NaN, datetimes as UTC
    instants, bytes-like as bytes."""
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    if isinstance(value, datetime.datetime):
        return value.astimezone(datetime.timezone.utc) if value.tzinfo else value.replace(tzinfo=datetime.timezone.utc)
    if isinstance(value, dict):
        return {k: comparable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [comparable(v) for v in value]
    return value


def query(type_name):
    structure = f"c {type_name}".replace("'", "\\'")
    return f"SELECT * FROM generateRandom('{structure}', 7, 12, 4) LIMIT {ROWS}"


def ours(native, **options):
    table = pa.table(read_arrow(io.BytesIO(native), **options))
    assert table.num_rows == ROWS and table.column("c").num_chunks == 3
    return table


@pytest.mark.parametrize("type_name", SAME)
def test_arrow_equals_clickhouse_arrow(clickhouse, type_name):
    native = clickhouse.query(query(type_name) + SETTINGS, "Native").bytes()
    theirs = pa.ipc.open_stream(clickhouse.query(query(type_name) + SETTINGS, "ArrowStream").bytes()).read_all()
    table = ours(native)
    assert table.schema.field("c").metadata == {b"clickhouse.type": type_name.encode()}
    assert comparable(table.column("c").to_pylist()) == comparable(theirs.column("c").to_pylist())


@pytest.mark.parametrize("type_name", ROWS_OF_BRACKWELL)
def test_arrow_equals_the_row_reader(clickhouse, type_name):
    native = clickhouse.query(query(type_name) + SETTINGS, "Native").bytes()
    rows = [value for block in read_blocks(io.BytesIO(native)) for value in block.columns[0]]
    assert comparable(ours(native).column("c").to_pylist()) == comparable(rows)


@pytest.mark.parametrize("strings, arrow_type", [("view", pa.string_view()), ("plain", pa.string()),
                                                 ("bytes", pa.binary_view())])
def test_string_layouts(clickhouse, strings, arrow_type):
    native = clickhouse.query(query("String") + SETTINGS, "Native").bytes()
    column = ours(native, strings=strings).column("c")
    rows = [value for block in read_blocks(io.BytesIO(native), strings="bytes") for value in block.columns[0]]
    assert column.type == arrow_type
    assert [v if isinstance(v, bytes) else v.encode() for v in column.to_pylist()] == rows


def test_types_keep_zone_precision_and_scale(clickhouse):
    types = ["DateTime64(3, 'Asia/Tokyo')", "DateTime64(9)", "DateTime64(1)", "Nullable(DateTime('UTC'))", "Decimal(18, 4)",
             "Decimal(50, 3)", "Time64(6)", "LowCardinality(Nullable(String))", "Enum8('a' = 1)", "UUID", "Date"]
    columns = ", ".join(f"c{i} {t}" for i, t in enumerate(types)).replace("'", "\\'")
    native = clickhouse.query(f"SELECT * FROM generateRandom('{columns}', 1) LIMIT 10", "Native").bytes()
    schema = pa.table(read_arrow(io.BytesIO(native))).schema
    assert schema.types == [
        pa.timestamp("ms", "Asia/Tokyo"), pa.timestamp("ns"), pa.timestamp("ms"), pa.timestamp("s", "UTC"),
        pa.decimal64(18, 4), pa.decimal256(50, 3), pa.duration("us"), pa.dictionary(pa.int32(), pa.string()),
        pa.dictionary(pa.int8(), pa.string()), pa.uuid(), pa.date32()]


def test_json_text_equals_clickhouses(clickhouse):
    q = ("SELECT CAST(concat('{\"a\": ', toString(number), ', \"b\": {\"c\": [\"', repeat('x', number % 5),"
         " '\"]}, \"d\": ', toString(number / 4), '}') AS JSON) AS c FROM numbers(2500)" + SETTINGS)
    theirs = pa.ipc.open_stream(clickhouse.query(q, "ArrowStream").bytes()).read_all().column("c")
    column = ours(clickhouse.query(q, "Native").bytes()).column("c")
    assert column.type == theirs.type == pa.json_()
    assert [json.loads(v) for v in column.to_pylist()] == [json.loads(v) for v in theirs.to_pylist()]


def test_geometry(clickhouse):
    shapes = ["(1.5, -2)::Point", "[(0, 0), (1, 0)]::LineString", "[(0, 0), (1, 1)]::Ring", "[[(1, 2)]]::Polygon",
              "[[(1, 2)], []]::MultiLineString", "[[[(3, 4)]]]::MultiPolygon", "NULL"]
    q = f"SELECT arrayJoin([{', '.join(f'{shape}::Geometry' for shape in shapes)}]) AS c"
    theirs = pa.ipc.open_stream(clickhouse.query(q, "ArrowStream").bytes()).read_all().column("c")
    column = pa.table(read_arrow(io.BytesIO(clickhouse.query(q, "Native").bytes()))).column("c")
    assert column.to_pylist() == theirs.to_pylist()
    assert [field.name for field in column.type] == ["LineString", "MultiLineString", "MultiPolygon", "Point",
                                                     "Polygon", "Ring", "NULL"]


def test_null_columns(clickhouse):
    native = clickhouse.query("SELECT NULL AS c, toIntervalDay(number) AS i FROM numbers(5)", "Native").bytes()
    table = pa.table(read_arrow(io.BytesIO(native)))
    assert table.schema.types == [pa.null(), pa.int64()]
    assert table.column("c").null_count == 5 and table.column("i").to_pylist() == [0, 1, 2, 3, 4]
    assert table.schema.field("i").metadata == {b"clickhouse.type": b"IntervalDay"}


def test_consumers(clickhouse):
    q = ("SELECT number AS n, toString(number) AS s, if(number % 3 = 0, NULL, number) AS m FROM numbers(2500)"
         + SETTINGS)
    native = clickhouse.query(q, "Native").bytes()
    expected = {"n": list(range(2500)), "s": [str(i) for i in range(2500)],
                "m": [None if i % 3 == 0 else i for i in range(2500)]}
    reader = pa.RecordBatchReader.from_stream(read_arrow(io.BytesIO(native)))
    assert [batch.num_rows for batch in reader] == [1000, 1000, 500]
    assert pa.table(read_arrow(io.BytesIO(native))).to_pydict() == expected
    assert read_arrow(io.BytesIO(native)).to_polars().to_dict(as_series=False) == expected
    frame = read_arrow(io.BytesIO(native)).to_pandas()
    assert frame["n"].tolist() == expected["n"] and frame["s"].tolist() == expected["s"]
    nullable_dictionary = clickhouse.query("SELECT toLowCardinality(if(number % 3 = 0, NULL, toString(number % 2))) AS c"
                                           " FROM numbers(10)", "Native").bytes()
    frame = to_pandas(read_arrow(io.BytesIO(nullable_dictionary)))
    assert [None if value != value else value for value in frame["c"].tolist()] == [
        None if i % 3 == 0 else str(i % 2) for i in range(10)]
    block = next(iter(read_arrow(io.BytesIO(native))))
    assert pa.record_batch(block).num_rows == 1000 and block.to_polars().height == 1000


def test_duckdb_reads_a_stream_and_its_results_write_back(clickhouse):
    duckdb = pytest.importorskip("duckdb")
    q = ("SELECT number AS n, toString(number) AS s, if(number % 3 = 0, NULL, number) AS m, [number, 7] AS a,"
         " toDecimal64(number, 4) AS d, toLowCardinality(toString(number % 2)) AS lc FROM numbers(2500)" + SETTINGS)
    native = clickhouse.query(q, "Native").bytes()
    expected = pa.table(read_arrow(io.BytesIO(native))).to_pylist()
    stream = read_arrow(io.BytesIO(native))  # noqa: F841 (duckdb finds it by name)
    result = duckdb.sql("SELECT * FROM stream")
    assert [dict(zip(result.columns, row)) for row in result.fetchall()] == expected
    relation = duckdb.from_arrow(read_arrow(io.BytesIO(native))).select("n, s, m, a").order("n")
    out = io.BytesIO()
    write_arrow(out, relation)
    blocks = list(read_blocks(io.BytesIO(out.getvalue())))
    assert {tuple(block.types) for block in blocks} == {("UInt64", "String", "Nullable(UInt64)", "Array(UInt64)")}
    assert [dict(zip(blocks[0].names, row)) for block in blocks for row in zip(*block.columns)] == [
        {key: row[key] for key in "nsma"} for row in expected]


def test_numpy_shares_a_column(clickhouse):
    np = pytest.importorskip("numpy")
    native = clickhouse.query("SELECT number * 3 AS n FROM numbers(1000)", "Native").bytes()
    column = next(iter(read_arrow(io.BytesIO(native))))["n"]
    values = np.asarray(column)
    assert values.dtype == np.uint64 and values.tolist() == [i * 3 for i in range(1000)]
    start = np.frombuffer(native, np.uint8).ctypes.data
    assert start <= values.ctypes.data < start + len(native)
