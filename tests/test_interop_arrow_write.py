"""write_arrow against ClickHouse: the same Arrow data, written to an Arrow IPC stream that ClickHouse
reads with the column types given, then writes as Native, must be the very bytes that write_arrow
writes, and ClickHouse must read those back to the same values."""
import io

import pytest

from brackwell.native import read_arrow, read_blocks, write_arrow
from clickhouse_fixture import chdb_session

pa = pytest.importorskip("pyarrow", reason="pyarrow does not load into this interpreter")
from arrow_cases import CASES, brackwell_native, case_id  # noqa: E402  (needs pyarrow)


@pytest.fixture(scope="module")
def clickhouse():
    engine = chdb_session("SET allow_suspicious_low_cardinality_types = 1")
    yield engine
    engine.close()


def clickhouse_native(clickhouse, tmp_path, table, types):
    """What ClickHouse writes as Native after reading `table` from an Arrow IPC stream as `types`."""
    path = tmp_path / "input.arrows"
    with pa.ipc.new_stream(str(path), table.schema) as writer:
        writer.write_table(table)
    structure = ", ".join(f"`{name}` {type_name}" for name, type_name in zip(table.column_names, types))
    structure = structure.replace("'", "\\'")
    # One thread: with more, ClickHouse may emit the blocks of several batches out of their order.
    return clickhouse.query(f"SELECT * FROM file('{path}', 'ArrowStream', '{structure}') SETTINGS max_threads = 1",
                            "Native").bytes()


@pytest.mark.parametrize("array, type_name, inferred", CASES, ids=map(case_id, CASES))
def test_same_bytes_as_clickhouse(clickhouse, tmp_path, array, type_name, inferred):
    table = pa.table({"c": array})
    expected = clickhouse_native(clickhouse, tmp_path, table, [type_name])
    ours = brackwell_native(table, [type_name], nan_as_null=False)
    # The type as given; ClickHouse writes its own spelling (enum cases by value, DateTime without zone).
    ours_type, ours_body = split_column(ours)
    assert ours_type == type_name
    assert ours_body == split_column(expected)[1]
    # ClickHouse reads it back as the same column.
    (tmp_path / "ours.native").write_bytes(ours)
    again = clickhouse.query(f"SELECT * FROM file('{tmp_path / 'ours.native'}', 'Native')", "Native").bytes()
    assert again == expected


def split_column(native):
    """(type name, body) of a block of one column whose name and type are shorter than 128 bytes."""
    assert native[0] == 1
    rows_end = 2 + next(i for i, byte in enumerate(native[1:]) if byte < 0x80)
    name_end = rows_end + 1 + native[rows_end]
    type_end = name_end + 1 + native[name_end]
    return native[name_end + 1:type_end].decode(), native[type_end:]


def test_batches_become_blocks_of_the_same_values(clickhouse, tmp_path):
    schema = pa.schema([("n", pa.int64()), ("s", pa.string()), ("lc", pa.dictionary(pa.int8(), pa.string()))])
    batches = [pa.record_batch([pa.array(range(i, i + size)), pa.array([f"v{j}" for j in range(size)]),
                                pa.array(["a", "b"] * (size // 2), schema.field("lc").type)], schema=schema)
               for i, size in ((0, 4), (10, 0), (20, 2))]
    table = pa.Table.from_batches(batches)
    ours = brackwell_native(table)
    blocks = list(read_blocks(io.BytesIO(ours)))
    assert [b.row_count for b in blocks] == [4, 2]  # the empty batch writes no block
    assert [row for b in blocks for row in b.rows()] == [tuple(r.values()) for r in table.to_pylist()]
    expected = clickhouse_native(clickhouse, tmp_path, table, ["Int64", "String", "LowCardinality(String)"])
    assert [row for b in read_blocks(io.BytesIO(expected)) for row in b.rows()] == [r for b in blocks for r in b.rows()]


def test_each_block_has_its_own_variant_dynamic_and_json_prefix(clickhouse, tmp_path):
    schema = pa.schema([("j", pa.string()), ("v", pa.int64()), ("d", pa.string())])
    table = pa.Table.from_batches([pa.record_batch([pa.array(['{"a": 1}', '{"b": "x"}']), pa.array([1, 2]), pa.array(["p", "q"])],
                                                   schema=schema),
                                   pa.record_batch([pa.array(['{"c": [1.5]}']), pa.array([3]), pa.array(["r"])], schema=schema)])
    types = ["JSON", "Variant(Int64, String)", "Dynamic"]
    assert brackwell_native(table, types) == clickhouse_native(clickhouse, tmp_path, table, types)


def test_from_polars_and_pandas(clickhouse, tmp_path):
    pl = pytest.importorskip("polars")
    pd = pytest.importorskip("pandas")
    frame = pl.DataFrame({"i": [1, None, 3], "s": ["a", "b", None], "l": [[1], [], [2, 3]]})
    [block] = read_blocks(io.BytesIO(brackwell_native(frame)))
    assert block.types == ["Nullable(Int64)", "Nullable(String)", "Array(Int64)"]
    assert block.rows() == [(1, "a", [1]), (None, "b", []), (3, None, [2, 3])]
    table = frame.to_arrow()
    assert brackwell_native(frame, block.types) == clickhouse_native(clickhouse, tmp_path, table, block.types)
    frame = pd.DataFrame({"f": [1.5, float("nan")], "t": pd.to_datetime(["2024-01-02 03:04:05", None]).tz_localize("UTC")})
    [block] = read_blocks(io.BytesIO(brackwell_native(frame)))
    assert block.types == ["Nullable(Float64)", "Nullable(DateTime64(6, 'UTC'))"]  # pandas' microseconds
    assert block.rows()[1] == (None, None)


ROUND_TRIPS = ["Variant(String, UInt8)", "Variant(Array(UInt32), Int64, String)", "Array(Variant(Date, Float64))",
               "Variant(Tuple(a UInt8, b String), UUID)", "Map(String, Variant(Int8, String))",
               "Variant(LowCardinality(String), Float32)"]


@pytest.mark.parametrize("type_name", ROUND_TRIPS)
def test_what_read_arrow_gives_writes_back_the_same_bytes(clickhouse, type_name):
    structure = f"c {type_name}".replace("'", "\\'")
    native = clickhouse.query(f"SELECT * FROM generateRandom('{structure}', 3, 10, 3) LIMIT 2500 "
                              "SETTINGS max_block_size = 1000, max_threads = 1", "Native").bytes()
    assert brackwell_native(pa.table(read_arrow(io.BytesIO(native)))) == native


def test_geometry_writes_back_the_same_bytes(clickhouse):
    shapes = ["(1.5, -2)::Point", "[(0, 0), (1, 0)]::LineString", "[(0, 0), (1, 1)]::Ring", "[[(1, 2)]]::Polygon",
              "[[(1, 2)], []]::MultiLineString", "[[[(3, 4)]]]::MultiPolygon", "NULL"]
    native = clickhouse.query(f"SELECT arrayJoin([{', '.join(f'{shape}::Geometry' for shape in shapes)}]) AS c",
                              "Native").bytes()
    assert brackwell_native(pa.table(read_arrow(io.BytesIO(native)))) == native


def test_bfloat16_from_float16(clickhouse, tmp_path):
    # No type is inferred for float16, so it stays out of the shared cases.
    import numpy
    table = pa.table({"c": pa.array(numpy.array([1.0, 65504.0, numpy.nan, -numpy.inf, 6e-8, -0.0, 0.1], numpy.float16))})
    assert brackwell_native(table, ["BFloat16"]) == clickhouse_native(clickhouse, tmp_path, table, ["BFloat16"])


def dictionary(indexes, values, index_type):
    return pa.DictionaryArray.from_arrays(pa.array(indexes, index_type), pa.array(values))


MANY = [f"v{i}" for i in range(70000)]  # past 65535 keys: indexes of 4 bytes

# LowCardinality columns from each source the writer takes its own way: Arrow dictionaries (entries
# unused, repeated or NULL; indexes of each width and sign) and text of each layout.
LOW_CARDINALITY = [
    (dictionary([3, 1, 0, 3, 1, 4], ["y", "x", "unused", "x", ""], pa.int16()), "LowCardinality(String)"),
    (dictionary([0, 1, 2, 1, None, 0], ["a", None, "b"], pa.int8()), "LowCardinality(Nullable(String))"),
    (dictionary([2, 0, 2, 1], ["p", "q", "r"], pa.uint8()), "LowCardinality(String)"),
    (dictionary([1, 0, 1], ["p", "q"], pa.uint64()), "LowCardinality(Nullable(String))"),
    (dictionary([i % 300 for i in range(900)], MANY[:300], pa.uint16()).slice(7), "LowCardinality(String)"),
    (pa.array(MANY[::-1] + MANY[:5]).dictionary_encode(), "LowCardinality(String)"),
    (pa.array(MANY[:300] * 2 + [None, ""]).slice(3), "LowCardinality(Nullable(String))"),
    (pa.array(MANY + MANY[:10], pa.large_string()), "LowCardinality(String)"),
    (pa.array(["a value long enough to be out of line", None, "short", ""] * 3, pa.string_view()),
     "LowCardinality(Nullable(String))"),
    (pa.array([b"\xff", b"", b"\xff\x00", b"\xff"], pa.binary()), "LowCardinality(String)"),
    # Texts of every length to 40 whose first bytes are the same, told apart by their size or tail.
    (pa.array(["x" * n + tail for tail in "ab" for n in range(40)] * 2), "LowCardinality(String)"),
    (pa.array([i % 1000 - 500 for i in range(3000)], pa.int64()), "LowCardinality(Int64)"),
]


@pytest.mark.parametrize("array, type_name", LOW_CARDINALITY, ids=[f"{a.type}-{t}" for a, t in LOW_CARDINALITY])
def test_low_cardinality_from_each_source(clickhouse, tmp_path, array, type_name):
    table = pa.table({"c": array})
    ours = split_column(brackwell_native(table, [type_name]))[1]
    assert ours == split_column(clickhouse_native(clickhouse, tmp_path, table, [type_name]))[1]


@pytest.mark.parametrize("encode", [False, True], ids=["text", "dictionary"])
def test_low_cardinality_dictionaries_start_afresh_in_each_block(encode):
    columns = [MANY[:100], ["v5", "new", "v1"], ["new"]]
    arrays = [pa.array(values).dictionary_encode() if encode else pa.array(values) for values in columns]
    table = pa.Table.from_batches([pa.record_batch([array], names=["c"]) for array in arrays])
    blocks = list(read_blocks(io.BytesIO(brackwell_native(table, ["LowCardinality(String)"]))))
    assert [[row[0] for row in block.rows()] for block in blocks] == columns
