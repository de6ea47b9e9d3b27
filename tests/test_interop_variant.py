"""Variant and Dynamic columns against ClickHouse itself (chdb), alone and nested, over several blocks.

Reading: every row brackwell reads (with its type, variants="typed") must carry the type ClickHouse
names for it (variantType, dynamicType), and the value ClickHouse extracts for that type as a column
of its own (variantElement, dynamicElement), which brackwell reads with the readers of plain columns.
Writing: the typed rows written back are the very bytes ClickHouse wrote, ClickHouse reads the file to
the same rows, and inserted into a table of the type they select back unchanged.
"""
import io
import json

import pytest

from brackwell.common.columns.info import binary_type
from brackwell.common.length import write_length
from brackwell.native import Block, read_blocks, write_block
from brackwell.typed import Typed
from test_interop_clickhouse import clickhouse, native_type, sql_string  # noqa: F401  (the fixture)

ROWS = 40
BLOCK = "SETTINGS max_block_size = 16"

# Variants of scalars, composites and a LowCardinality, with NULL rows among them.
VARIANT = ("Variant(UInt64, String, Array(Nullable(Int16)), Tuple(a Int8, b Date), Map(String, Float64), "
           "LowCardinality(String), Decimal(18, 4), Bool)")
VARIANT_TYPES = ["Array(Nullable(Int16))", "Bool", "Decimal(18, 4)", "LowCardinality(String)", "Map(String, Float64)",
                 "String", "Tuple(a Int8, b Date)", "UInt64"]


@pytest.fixture(autouse=True)
def similar_variants(clickhouse):
    """Variants of similar types (String and LowCardinality(String), UInt64 and a Decimal), which
    ClickHouse takes only when asked: they show that a row keeps its own variant."""
    clickhouse.session.query("SET allow_suspicious_variant_types = 1")
    # One thread: ClickHouse otherwise may hand out the blocks of a file in another order.
    clickhouse.session.query("SET max_threads = 1")


def random_rows(type_name, seed=11):
    return f"generateRandom('v {type_name}', {seed}, 6, 3) LIMIT {ROWS}"


def typed_blocks(data, **options):
    return list(read_blocks(io.BytesIO(data), variants="typed", **options))


def check_values(clickhouse, source, type_function, element_function, types):
    """Reads `v` of the rows of `source` and checks each row against ClickHouse's own type and element."""
    # Without NULLs: ClickHouse's Nullable(Tuple(...)) is not a type brackwell reads.
    elements = ", ".join(f"assumeNotNull({element_function}(v, {sql_string(name)})) AS e{number}"
                         for number, name in enumerate(types))
    query = f"SELECT v, {type_function}(v)::String AS t, {elements} FROM {source} {BLOCK}"
    blocks = typed_blocks(clickhouse.native(query))
    assert len(blocks) > 1
    seen = set()
    for block in blocks:
        for value, printed_type, *extracted in block.rows():
            if printed_type == "None":
                assert value is None
                continue
            assert isinstance(value, Typed) and value.type == printed_type
            assert value == Typed(extracted[types.index(printed_type)], printed_type)
            seen.add(printed_type)
    return seen


def check_round_trip(clickhouse, tmp_path, type_name, query, row_types, identical=True):
    """brackwell writes back what it read from `query`: ClickHouse reads the same rows (`row_types`
    shows the type of each value in them), and writes them again as the very same bytes; inserted into
    a table of the type they select back unchanged. `identical`: the bytes are also those ClickHouse
    wrote in the first place."""
    data = clickhouse.native(f"{query} {BLOCK}")
    rewritten = io.BytesIO()
    for block in typed_blocks(data):
        write_block(rewritten, block)
    if identical:
        assert rewritten.getvalue() == data
    theirs, ours = sql_string(str(tmp_path / "theirs.native")), sql_string(str(tmp_path / "ours.native"))
    (tmp_path / "theirs.native").write_bytes(data)
    (tmp_path / "ours.native").write_bytes(rewritten.getvalue())
    shown = f"v, toTypeName(v), {row_types}"
    expected = clickhouse.json(f"SELECT {shown} FROM file({theirs}, 'Native')")
    assert clickhouse.json(f"SELECT {shown} FROM file({ours}, 'Native')") == expected
    assert clickhouse.native(f"SELECT v FROM file({ours}, 'Native') {BLOCK}") == rewritten.getvalue()
    clickhouse.session.query("DROP TABLE IF EXISTS variant_rows")
    clickhouse.session.query(f"CREATE TABLE variant_rows (n UInt32, v {type_name}) ENGINE = MergeTree ORDER BY n")
    clickhouse.session.query(f"INSERT INTO variant_rows SELECT rowNumberInAllBlocks(), v FROM file({ours}, 'Native')")
    assert clickhouse.json(f"SELECT {shown} FROM variant_rows ORDER BY n") == expected


def test_variant_type_order_and_discriminators(clickhouse):
    """ClickHouse sorts the variants by name; discriminators index that order, 255 is NULL."""
    data = clickhouse.native("SELECT arrayJoin([1::Variant(UInt64, String), 'ab', NULL, 7]) AS v")
    assert data.endswith(b"Variant(String, UInt64, UInt8)" + bytes(8) + b"\x01\x00\xff\x02\x02ab" +
                         (1).to_bytes(8, "little") + b"\x07")
    [block] = typed_blocks(data)
    assert block.columns == [[Typed(1, "UInt64"), Typed("ab", "String"), None, Typed(7, "UInt8")]]
    assert list(read_blocks(io.BytesIO(data)))[0].columns == [[1, "ab", None, 7]]


def test_reads_variant_rows_as_clickhouse_prints_them(clickhouse):
    assert check_values(clickhouse, random_rows(VARIANT), "variantType", "variantElement", VARIANT_TYPES) == \
        set(VARIANT_TYPES)


@pytest.mark.parametrize("dynamic", ["Dynamic", "Dynamic(max_types=3)", "Dynamic(max_types=0)"])
def test_reads_dynamic_rows_as_clickhouse_prints_them(clickhouse, dynamic):
    """Beyond max_types, rows are kept in the shared variant, as a binary type and a RowBinary value."""
    source = f"(SELECT v::{dynamic} AS v FROM {random_rows(VARIANT)})"
    assert check_values(clickhouse, source, "dynamicType", "dynamicElement", VARIANT_TYPES) == set(VARIANT_TYPES)


@pytest.mark.parametrize("settings", ["output_format_native_use_flattened_dynamic_and_json_serialization = 1",
                                      "output_format_native_encode_types_in_binary_format = 1"])
def test_reads_other_dynamic_serializations(clickhouse, settings):
    query = f"SELECT v::Dynamic AS v, (v::Dynamic)::Dynamic(max_types=2) AS w FROM {random_rows(VARIANT)}"
    expected = [block.columns for block in typed_blocks(clickhouse.native(f"{query} {BLOCK}"))]
    data = clickhouse.native(f"{query} {BLOCK}, {settings}")
    type_names = "binary" if "binary" in settings else "text"
    blocks = typed_blocks(data, type_names=type_names)
    assert [block.types for block in blocks] == [["Dynamic", "Dynamic(max_types=2)"]] * len(blocks)
    assert [block.columns for block in blocks] == expected


# A wide table of the types ClickHouse's generateRandom makes, as ClickHouse spells them.
WIDE_TYPES = ["UInt8", "UInt256", "Int128", "Float32", "BFloat16", "Date", "Date32", "DateTime('UTC')",
              "DateTime64(6, 'Asia/Tokyo')", "String", "FixedString(5)", "UUID", "IPv4", "IPv6", "Bool",
              "Enum8('a' = -1, 'b\\'c' = 2)", "Enum16('y' = -3, 'x' = 1000)", "Decimal(9, 2)", "Decimal(76, 20)",
              "Array(Nullable(Int16))", "Tuple(a Int8, `b c` String)", "Tuple(Int8, String)",
              "Map(String, Array(Float64))", "LowCardinality(Nullable(String))", "Time", "Time64(3)", "Point",
              "MultiPolygon", "Variant(Array(Nullable(Int16)), Bool, Decimal(18, 4), LowCardinality(String), "
              "Map(String, Float64), String, Tuple(a Int8, b Date), UInt64)"]


def test_binary_type_names_of_a_wide_table(clickhouse):
    """ClickHouse's binary type names, of a block's columns and of the values that Dynamic columns keep
    in their shared variants: they read as the names ClickHouse spells, and brackwell encodes each name
    as the very bytes ClickHouse wrote for it."""
    structure = sql_string(", ".join(f"c{number} {name}" for number, name in enumerate(WIDE_TYPES)))
    shared = ", ".join(f"c{number}::Dynamic(max_types=0) AS d{number}, dynamicType(d{number}) AS t{number}"
                       for number in range(len(WIDE_TYPES)))
    source = f"generateRandom({structure}, 5, 6, 3)"
    clickhouse.session.query("SET allow_experimental_time_time64_type = 1")
    settings = "output_format_native_encode_types_in_binary_format = 1"
    blocks = typed_blocks(clickhouse.native(f"SELECT *, {shared} FROM {source} LIMIT {ROWS} {BLOCK}, {settings}"),
                          type_names="binary")
    assert len(blocks) > 1
    # In text, ClickHouse drops a DateTime column's zone; in binary it keeps it.
    [in_text] = read_blocks(io.BytesIO(clickhouse.native(f"SELECT * FROM {source} LIMIT 1")))
    assert in_text.types == [native_type(name) for name in WIDE_TYPES]
    for block in blocks:
        columns = dict(zip(block.names, block.columns))
        assert block.types == WIDE_TYPES + ["Dynamic(max_types=0)", "LowCardinality(String)"] * len(WIDE_TYPES)
        for number in range(len(WIDE_TYPES)):
            typed = [(value.type, value.value) if isinstance(value, Typed) else value for value in columns[f"d{number}"]]
            printed = [None if name == "None" else name for name in columns[f"t{number}"]]
            assert [row if row is None else row[0] for row in typed] == printed
            plain = [value.value if isinstance(value, Typed) else value for value in columns[f"c{number}"]]
            assert repr([row if row is None else row[1] for row in typed]) == repr(plain)
    for number, name in enumerate(WIDE_TYPES):
        # A block of one column named c: its count, its rows, its name, then its type.
        single = clickhouse.native(f"SELECT c{number} AS c FROM {source} LIMIT 1 SETTINGS {settings}")
        encoded = binary_type(name)
        assert single[4:4 + len(encoded)] == encoded, name


def test_reads_binary_type_names(clickhouse):
    query = (f"SELECT v, [v] AS a, tuple(v, 1::Int8)::Tuple(x {VARIANT}, y Int8) AS t FROM {random_rows(VARIANT)} "
             f"{BLOCK}")
    expected = typed_blocks(clickhouse.native(query))
    blocks = typed_blocks(clickhouse.native(f"{query}, output_format_native_encode_types_in_binary_format = 1"),
                          type_names="binary")
    assert [(block.types, block.columns) for block in blocks] == [(block.types, block.columns) for block in expected]


@pytest.mark.parametrize("type_name, query, row_types", [
    (VARIANT, f"SELECT v FROM {random_rows(VARIANT)}", "variantType(v)"),
    (f"Array({VARIANT})", f"SELECT [v, NULL, v] AS v FROM {random_rows(VARIANT)}", "arrayMap(x -> variantType(x), v)"),
    (f"Tuple(a {VARIANT}, b LowCardinality(String))",
     f"SELECT tuple(v, 'x')::Tuple(a {VARIANT}, b LowCardinality(String)) AS v FROM {random_rows(VARIANT)}",
     "variantType(v.a)"),
], ids=["Variant", "Array(Variant)", "Tuple(Variant)"])
def test_writes_back_what_clickhouse_wrote(clickhouse, tmp_path, type_name, query, row_types):
    """The bytes under a NULL of a Nullable inside are whatever ClickHouse's random rows left there, so
    only ClickHouse's writing of brackwell's rows is held to the same bytes."""
    check_round_trip(clickhouse, tmp_path, type_name, query, row_types, identical=False)


def test_geometry_is_a_variant_of_the_geo_types(clickhouse, tmp_path):
    shapes = ["(1.5, -2)::Point", "[(0, 0), (1, 0)]::LineString", "[(0, 0), (1, 1)]::Ring", "[[(1, 2)]]::Polygon",
              "[[(1, 2)], []]::MultiLineString", "[[[(3, 4)]]]::MultiPolygon", "NULL"]
    query = f"SELECT arrayJoin([{', '.join(f'{shape}::Geometry' for shape in shapes)}]) AS v"
    [block] = typed_blocks(clickhouse.native(query))
    assert block.columns == [[Typed((1.5, -2.0), "Point"), Typed([(0.0, 0.0), (1.0, 0.0)], "LineString"),
                              Typed([(0.0, 0.0), (1.0, 1.0)], "Ring"), Typed([[(1.0, 2.0)]], "Polygon"),
                              Typed([[(1.0, 2.0)], []], "MultiLineString"), Typed([[[(3.0, 4.0)]]], "MultiPolygon"),
                              None]]
    check_round_trip(clickhouse, tmp_path, "Geometry", query, "variantType(v)")


def test_writes_variant_bytes_as_clickhouse_does(clickhouse, tmp_path):
    variant = VARIANT.replace("Array(Nullable(Int16))", "Array(Int16)")
    check_round_trip(clickhouse, tmp_path, variant, f"SELECT v FROM {random_rows(variant)}", "variantType(v)")


@pytest.mark.parametrize("type_name, query, row_types", [
    ("Dynamic", f"SELECT v::Dynamic AS v FROM {random_rows(VARIANT)}", "dynamicType(v)"),
    ("Array(Dynamic)", f"SELECT [v::Dynamic, 'x'::Dynamic] AS v FROM {random_rows(VARIANT)}",
     "arrayMap(x -> dynamicType(x), v)"),
    ("Map(String, Dynamic)", f"SELECT map('k', v::Dynamic) AS v FROM {random_rows(VARIANT)}",
     "mapApply((k, x) -> (k, dynamicType(x)), v)"),
    ("Dynamic(max_types=2)", f"SELECT v::Dynamic(max_types=2) AS v FROM {random_rows(VARIANT)}", "dynamicType(v)"),
], ids=["Dynamic", "Array(Dynamic)", "Map(String, Dynamic)", "shared variant"])
def test_writes_back_dynamic_rows(clickhouse, tmp_path, type_name, query, row_types):
    """A Dynamic column's prefix lists the types its column has held, which may be more than a block's
    rows have (those of a cast from a Variant are all its variants); beyond max_types, which types
    stay its own is ClickHouse's choice. Only the rows must be the same."""
    check_round_trip(clickhouse, tmp_path, type_name, query, row_types, identical=False)


def test_writes_dynamic_bytes_as_clickhouse_does(clickhouse, tmp_path):
    """When a block's rows hold all the types of its column, the bytes are ClickHouse's own."""
    clickhouse.session.query("DROP TABLE IF EXISTS dynamic_rows")
    clickhouse.session.query("CREATE TABLE dynamic_rows (n UInt8, v Dynamic, w Dynamic(max_types=2)) ENGINE = Memory")
    clickhouse.session.query("INSERT INTO dynamic_rows VALUES (0, 1, 1), (1, 'ab', 'ab'), (2, NULL, NULL), "
                             "(3, [1, 2], [1, 2]), (4, 2.5, 2.5), (5, '2020-01-01'::Date, '2020-01-01'::Date), "
                             "(6, tuple(1, 'a'), tuple(1, 'a')), (7, map('k', [true]), map('k', [true]))")
    check_round_trip(clickhouse, tmp_path, "Dynamic", "SELECT v FROM dynamic_rows ORDER BY n", "dynamicType(v)")
    check_round_trip(clickhouse, tmp_path, "Dynamic(max_types=2)", "SELECT w AS v FROM dynamic_rows ORDER BY n",
                     "dynamicType(v)")


def test_plain_values_take_the_types_clickhouse_infers(clickhouse, tmp_path):
    """Written without types, values go to the types ClickHouse gives the same JSON values."""
    rows = [1, -2, 2**63, "text", 2.5, True, None, [1, 2], [1, None], (1, "a"), {"k": 1.5}]
    path = tmp_path / "plain.native"
    with path.open("wb") as file:
        write_block(file, Block(["v"], ["Dynamic"], [rows]))
    [_, types] = clickhouse.json(f"SELECT dynamicType(v) FROM file({sql_string(str(path))}, 'Native')")
    inferred = clickhouse.json("SELECT dynamicType(v) FROM format(JSONEachRow, 'v Dynamic', " + sql_string(
        "\n".join(['{"v": 1}', '{"v": -2}', '{"v": 9223372036854775808}', '{"v": "text"}', '{"v": 2.5}',
                   '{"v": true}', '{"v": null}', '{"v": [1, 2]}', '{"v": [1, null]}', '{"v": {"k": 1.5}}'])) + ")")[1]
    assert types[:9] + types[10:] == inferred
    assert types[9] == ["Tuple(Int64, String)"]


# JSON objects of random values: nested objects, arrays of numbers and of objects, paths some rows lack.
JSON_ROWS = (
    "(SELECT if(n % 5 = 0, '{}', toJSONString(t))::{json} AS v FROM (SELECT rowNumberInAllBlocks() AS n, t FROM "
    "generateRandom('t Tuple(a Int32, b String, c Array(Nullable(Int16)), d Tuple(e Float64, f Bool), "
    "g Array(Tuple(h Int8, i String)))', 5, 6, 3) LIMIT 40))")


def json_rows(json_type="JSON"):
    return JSON_ROWS.replace("{json}", json_type)


@pytest.mark.parametrize("json_type", ["JSON", "JSON(max_dynamic_paths=2, a Int64)", "JSON(max_dynamic_paths=0)",
                                       "JSON(max_dynamic_types=1)"])
def test_reads_json_rows_as_clickhouse_prints_them(clickhouse, json_type):
    """Each row is a dict of its paths, nested at their dots, as ClickHouse prints the object; values
    in the shared data and the paths beyond max_dynamic_paths are there too."""
    query = f"SELECT v FROM {json_rows(json_type)} {BLOCK}"
    blocks = list(read_blocks(io.BytesIO(clickhouse.native(query))))
    assert len(blocks) > 1 and blocks[0].types == [json_type]
    ours = [json_value(value) for each in blocks for value in each.columns[0]]
    printed = clickhouse.session.query(f"SELECT toJSONString(v) FROM {json_rows(json_type)} {BLOCK}", "TSVRaw")
    theirs = [json.loads(line) for line in printed.bytes().decode().splitlines()]
    assert ours == theirs
    assert min(map(len, ours)) <= 1 and any("g" in row for row in ours)  # objects without paths, and with them


def json_value(value):
    """A value as ClickHouse prints it in JSON text: 64-bit integers as strings (its default)."""
    if isinstance(value, dict):
        return {key: json_value(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_value(item) for item in value]
    if isinstance(value, int) and not isinstance(value, bool) and not -2**31 <= value < 2**32:
        return str(value)
    return value


@pytest.mark.parametrize("settings", ["output_format_native_use_flattened_dynamic_and_json_serialization = 1",
                                      "output_format_native_encode_types_in_binary_format = 1"])
def test_reads_other_json_serializations(clickhouse, settings):
    query = f"SELECT v, [v] AS a FROM {json_rows('JSON(max_dynamic_paths=2, a Int64)')} {BLOCK}"
    expected = [(block.types, block.columns) for block in typed_blocks(clickhouse.native(query))]
    blocks = typed_blocks(clickhouse.native(f"{query}, {settings}"), type_names="binary" if "binary" in settings else "text")
    assert [(block.types, block.columns) for block in blocks] == expected


@pytest.mark.parametrize("json_type", ["JSON", "JSON(max_dynamic_paths=2, a Int64)", "JSON(max_dynamic_paths=0)"])
def test_writes_back_json_rows(clickhouse, tmp_path, json_type):
    check_round_trip(clickhouse, tmp_path, json_type, f"SELECT v FROM {json_rows(json_type)}", "toJSONString(v)")


def test_compact_discriminators_read_as_clickhouse_reads_them(clickhouse, tmp_path):
    """ClickHouse writes compact discriminators only into its own tables' parts, never to Native; but it
    reads them from Native, so the same bytes must give both readers the same rows. Granules: three
    rows of their own discriminators, two rows all of one variant, one NULL row."""
    u64 = (1).to_bytes(8, "little")
    body = (u64 + write_length(3) + b"\x00" + b"\x00\x01\xff" + write_length(2) + b"\x01" + b"\x01"
            + write_length(1) + b"\x01" + b"\xff"
            + write_length(1) + b"a" + (5).to_bytes(8, "little") + (6).to_bytes(8, "little") + (7).to_bytes(8, "little"))
    type_name = "Variant(String, UInt64)"
    data = (write_length(1) + write_length(6) + write_length(1) + b"v" + write_length(len(type_name))
            + type_name.encode() + body)
    path = tmp_path / "compact.native"
    path.write_bytes(data)
    [block] = read_blocks(io.BytesIO(data))
    assert block.columns == [["a", 5, None, 6, 7, None]]
    _, rows = clickhouse.json(f"SELECT v FROM file({sql_string(str(path))}, 'Native', 'v {type_name}')")
    assert [row[0] for row in rows] == ["a", "5", None, "6", "7", None]


def test_json_paths_with_dots_and_skips(clickhouse, tmp_path):
    """Typed paths with dots, SKIPs of paths and of patterns, as ClickHouse spells them in Native (quoted
    paths, SKIPs sorted) and in binary type names; the skipped paths are gone on both sides."""
    declared = "JSON(a.b UInt32, SKIP c.d, SKIP REGEXP 'x', max_dynamic_paths=10)"
    spelled = "JSON(max_dynamic_paths=10, `a.b` UInt32, SKIP `c.d`, SKIP REGEXP 'x')"
    text = '{"a": {"b": 7, "q": 1}, "c": {"d": 1, "e": 2}, "zx": 3, "y": "s"}'
    query = f"SELECT {sql_string(text)}::{declared} AS v"
    for settings, type_names in [("", "text"), (" SETTINGS output_format_native_encode_types_in_binary_format = 1", "binary")]:
        [block] = read_blocks(io.BytesIO(clickhouse.native(query + settings)), type_names=type_names)
        assert block.types == [spelled]
        assert block.columns == [[{"a": {"b": 7, "q": 1}, "c": {"e": 2}, "y": "s"}]]
    path = tmp_path / "paths.native"
    with path.open("wb") as file:
        write_block(file, Block(["v"], [spelled], [[json.loads(text)]]))
    ours = clickhouse.json(f"SELECT toJSONString(v) FROM file({sql_string(str(path))}, 'Native')")
    assert ours == clickhouse.json(f"SELECT toJSONString(v) FROM ({query})")


def test_json_values_written_without_types(clickhouse, tmp_path):
    """Plain values take the types ClickHouse infers for them in a JSON object."""
    rows = [{"a": 1, "b": {"c": "x", "d": [1.5, 2]}}, {"a": 2**63, "e": True, "f": None}, {}]
    path = tmp_path / "plain.native"
    with path.open("wb") as file:
        write_block(file, Block(["v"], ["JSON"], [rows]))
    query = "SELECT toJSONString(v), JSONAllPathsWithTypes(v) FROM {}"
    ours = clickhouse.json(query.format(f"file({sql_string(str(path))}, 'Native')"))
    text = "\n".join(json.dumps({"v": row}) for row in rows)
    assert ours == clickhouse.json(query.format(f"format(JSONEachRow, 'v JSON', {sql_string(text)})"))
