"""write_arrow against ClickHouse: the same Arrow data, written to an Arrow IPC stream that ClickHouse
reads with the column types given, then writes as Native, must be the very bytes that write_arrow
writes, and ClickHouse must read those back to the same values."""
import decimal
import io
import sys
import uuid

import pytest

from brackwell.native import read_blocks, write_arrow

pa = pytest.importorskip("pyarrow", reason="pyarrow does not load into this interpreter")

@pytest.fixture(scope="module")
def clickhouse():
    try:
        from chdb import session
    except ImportError as error:
        if hasattr(sys, "gettotalrefcount"):
            pytest.skip(f"chdb does not load into CPython's debug build here ({error})")
        pytest.fail(f"chdb is missing ({error}); scripts/test installs it, and without it nothing here is proven")
    engine = session.Session()
    engine.query("SET allow_suspicious_low_cardinality_types = 1")
    yield engine
    engine.close()


def clickhouse_native(clickhouse, tmp_path, table, types):
    """What ClickHouse writes as Native after reading `table` from an Arrow IPC stream as `types`."""
    path = tmp_path / "input.arrows"
    with pa.ipc.new_stream(str(path), table.schema) as writer:
        writer.write_table(table)
    structure = ", ".join(f"`{name}` {type_name}" for name, type_name in zip(table.column_names, types))
    structure = structure.replace("'", "\\'")
    return clickhouse.query(f"SELECT * FROM file('{path}', 'ArrowStream', '{structure}')", "Native").bytes()


def brackwell_native(table, types=None, **options):
    out = io.BytesIO()
    written = write_arrow(out, table, types, **options)
    assert written == len(out.getvalue())
    return out.getvalue()


def ts(unit, zone=None):
    return pa.timestamp(unit, zone)


D = decimal.Decimal
U1, U2 = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff"), uuid.UUID("f0e1d2c3-b4a5-9687-7869-5a4b3c2d1e0f")

# (Arrow array, ClickHouse type, the type write_arrow infers for it)
CASES = [
    (pa.array([0, -128, 127], pa.int8()), "Int8", "Int8"),
    (pa.array([0, 255], pa.uint8()), "UInt8", "UInt8"),
    (pa.array([-32768, 32767], pa.int16()), "Int16", "Int16"),
    (pa.array([0, 65535], pa.uint16()), "UInt16", "UInt16"),
    (pa.array([-2**31, 2**31 - 1], pa.int32()), "Int32", "Int32"),
    (pa.array([0, 2**32 - 1], pa.uint32()), "UInt32", "UInt32"),
    (pa.array([-2**63, 2**63 - 1, 5], pa.int64()), "Int64", "Int64"),
    (pa.array([0, 2**64 - 1], pa.uint64()), "UInt64", "UInt64"),
    (pa.array([-7, 2**31 - 1], pa.int32()), "Int64", "Int32"),
    (pa.array([-2**63, 2**63 - 1], pa.int64()), "Int128", "Int64"),
    (pa.array([0, 2**64 - 1], pa.uint64()), "UInt256", "UInt64"),
    (pa.array([0.5, float("nan"), float("-inf"), -0.0], pa.float32()), "Float32", "Float32"),
    (pa.array([1.5, float("nan"), float("inf"), 1e308], pa.float64()), "Float64", "Float64"),
    (pa.array([1, -2**53], pa.int64()), "Float64", "Int64"),
    (pa.array([True, False, True]), "Bool", "Bool"),
    (pa.array([True, None, False]), "Nullable(Bool)", "Nullable(Bool)"),
    (pa.array([7, None, -1], pa.int64()), "Nullable(Int64)", "Nullable(Int64)"),
    (pa.array([1.0, None, float("nan")]), "Nullable(Float64)", "Nullable(Float64)"),
    (pa.array(["", "a", "é" * 70, None]), "Nullable(String)", "Nullable(String)"),
    (pa.array(["", "x" * 200]), "String", "String"),
    (pa.array(["a", "bc"], pa.large_string()), "String", "String"),
    (pa.array([b"\x00\xff", b""], pa.binary()), "String", "String"),
    (pa.array([b"abc", b"\x00\x01\x02"], pa.binary(3)), "FixedString(3)", "FixedString(3)"),
    (pa.array(["ab", "", None]), "Nullable(FixedString(4))", "Nullable(String)"),
    (pa.array([0, 19000, 65535], pa.date32()), "Date", "Date32"),
    (pa.array([-25567, 0, 120529], pa.date32()), "Date32", "Date32"),
    (pa.array([0, 1700000000, 2**32 - 1], ts("s", "UTC")), "DateTime('UTC')", "DateTime('UTC')"),
    (pa.array([0, 1700000000], ts("s")), "DateTime", "DateTime"),
    (pa.array([-1, 1700000000123], ts("ms", "Asia/Tokyo")), "DateTime64(3, 'Asia/Tokyo')", "DateTime64(3, 'Asia/Tokyo')"),
    (pa.array([-1, 1700000000123456], ts("us")), "DateTime64(6)", "DateTime64(6)"),
    (pa.array([-1, 1700000000123456789, None], ts("ns", "UTC")), "Nullable(DateTime64(9, 'UTC'))",
     "Nullable(DateTime64(9, 'UTC'))"),
    (pa.array([-1, 1700000000123], ts("ms")), "DateTime64(6)", "DateTime64(3)"),
    (pa.array([D("1.25"), D("-99999999.99")], pa.decimal128(10, 2)), "Decimal(10, 2)", "Decimal(10, 2)"),
    (pa.array([D("1.5"), D("-9.125")], pa.decimal128(9, 3)), "Decimal(9, 3)", "Decimal(9, 3)"),
    (pa.array([D("1" * 38), D("-5")], pa.decimal128(38, 0)), "Decimal(38, 0)", "Decimal(38, 0)"),
    (pa.array([D("12345678901234567890.12345"), D("-1")], pa.decimal256(50, 5)), "Decimal(50, 5)", "Decimal(50, 5)"),
    (pa.array([D("1.5"), None], pa.decimal128(18, 4)), "Nullable(Decimal(18, 4))", "Nullable(Decimal(18, 4))"),
    (pa.array([U1.bytes, U2.bytes], pa.uuid()), "UUID", "UUID"),
    (pa.array([0, 2**32 - 1, 3232235777], pa.uint32()), "IPv4", "UInt32"),
    (pa.array([bytes(range(16)), bytes(16)], pa.binary(16)), "IPv6", "FixedString(16)"),
    (pa.array(["b", "a", "b"]).dictionary_encode(), "Enum8('a' = 1, 'b' = -2)", "LowCardinality(String)"),
    (pa.array(["x", "y"]), "Enum16('x' = 1000, 'y' = -1000)", "String"),
    (pa.array([1, 3, 1], pa.int8()), "Enum8('a' = 1, 'c' = 3)", "Int8"),
    (pa.array(["b", "", "a", "b", "c"]).dictionary_encode(), "LowCardinality(String)", "LowCardinality(String)"),
    (pa.array(["b", None, "a", "b"]).dictionary_encode(), "LowCardinality(Nullable(String))",
     "LowCardinality(Nullable(String))"),
    (pa.array(["q", "p", "q", ""]), "LowCardinality(String)", "String"),
    (pa.array([str(i % 300) for i in range(1000)]).dictionary_encode(), "LowCardinality(String)", "LowCardinality(String)"),
    (pa.array([5, 0, 5, 7], pa.uint32()), "LowCardinality(UInt32)", "UInt32"),
    (pa.array([[1, 2], [], [3]], pa.list_(pa.int32())), "Array(Int32)", "Array(Int32)"),
    (pa.array([[1, None], None, [3]], pa.list_(pa.int32())), "Array(Nullable(Int32))", "Array(Nullable(Int32))"),
    (pa.array([["a"], ["b", "c"]], pa.large_list(pa.string())), "Array(String)", "Array(String)"),
    (pa.array([[1, 2], [3, 4]], pa.list_(pa.int16(), 2)), "Array(Int16)", "Array(Int16)"),
    (pa.array([[["a", "b"], []], [], [["c"]]], pa.list_(pa.list_(pa.string()))), "Array(Array(String))",
     "Array(Array(String))"),
    (pa.array([["x", "y", "x"], ["y"]], pa.list_(pa.dictionary(pa.int32(), pa.string()))),
     "Array(LowCardinality(String))", "Array(LowCardinality(String))"),
    (pa.array([{"x": 1, "y": "a"}, {"x": -1, "y": ""}]), "Tuple(x Int64, y String)", "Tuple(x Int64, y String)"),
    (pa.array([[("k", 1), ("j", 2)], [], [("k", None)]], pa.map_(pa.string(), pa.int64())),
     "Map(String, Nullable(Int64))", "Map(String, Nullable(Int64))"),
    (pa.array([{"x": 1.5, "y": -2.0}], pa.struct([("x", pa.float64()), ("y", pa.float64())])), "Point",
     "Tuple(x Float64, y Float64)"),
    (pa.array([[{"x": 0.0, "y": 1.0}, {"x": 2.0, "y": 3.0}]],
              pa.list_(pa.struct([("x", pa.float64()), ("y", pa.float64())]))), "Ring",
     "Array(Tuple(x Float64, y Float64))"),
    (pa.array([None, None], pa.null()), "Nullable(Nothing)", "Nullable(Nothing)"),
]


def case_id(case):
    return f"{case[0].type}-{case[1]}"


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
    [block] = read_blocks(io.BytesIO(brackwell_native(table)), strings="bytes")
    assert block.types == [inferred]


def split_column(native):
    """(type name, body) of a block of one column whose name and type are shorter than 128 bytes."""
    assert native[0] == 1
    rows_end = 2 + next(i for i, byte in enumerate(native[1:]) if byte < 0x80)
    name_end = rows_end + 1 + native[rows_end]
    type_end = name_end + 1 + native[name_end]
    return native[name_end + 1:type_end].decode(), native[type_end:]


# The other layouts of the same values: views, slices, dictionaries with other index types.
LAYOUTS = [
    (pa.array(["a", "long enough to be out of line", None], pa.string_view()), "Nullable(String)"),
    (pa.array([b"\x01", b"x" * 40], pa.binary_view()), "String"),
    (pa.array([1, 2, 3, 4, 5, 6], pa.int64()).slice(2, 3), "Int64"),
    (pa.array([1, None, 3, None, 5], pa.int32()).slice(1, 3), "Nullable(Int32)"),
    (pa.array(["a", "bb", None, "dddd"]).slice(1, 3), "Nullable(String)"),
    (pa.array([True, False, True, True, False, False, True, True, True, False]).slice(3, 6), "Bool"),
    (pa.array([[1], [2, 3], [], [4, 5, 6]], pa.list_(pa.int32())).slice(1, 3), "Array(Int32)"),
    (pa.array([{"x": i, "y": str(i)} for i in range(5)]).slice(2, 2), "Tuple(x Int64, y String)"),
    (pa.array(["b", "a", "b", "c"]).dictionary_encode().slice(1, 3), "LowCardinality(String)"),
    (pa.DictionaryArray.from_arrays(pa.array([1, 0, 1], pa.uint16()), pa.array(["p", "q"])), "LowCardinality(String)"),
    (pa.DictionaryArray.from_arrays(pa.array([1, 0, 1], pa.int64()), pa.array(["p", "q"])), "String"),
    (pa.array(["a", "a", "b"]).dictionary_encode(), "Nullable(String)"),
]


@pytest.mark.parametrize("array, type_name", LAYOUTS, ids=[f"{a.type}-{t}" for a, t in LAYOUTS])
def test_other_layouts_write_what_the_plain_one_does(clickhouse, tmp_path, array, type_name):
    plain = array.dictionary_decode() if pa.types.is_dictionary(array.type) else array
    if pa.types.is_string_view(plain.type) or pa.types.is_binary_view(plain.type):
        plain = plain.cast(pa.string() if pa.types.is_string_view(plain.type) else pa.binary())
    expected = clickhouse_native(clickhouse, tmp_path, pa.table({"c": plain}), [type_name])
    assert brackwell_native(pa.table({"c": array}), [type_name]) == expected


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


# (array, type, what the message must say)
