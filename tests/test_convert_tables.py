"""`convert` on tables shaped like real ones, made by ClickHouse (chdb) in several blocks: every output
format read by ClickHouse to the values of its own conversion of the same file, and converted back to
Native holding the original values; CSV byte for byte as ClickHouse writes it; JSON Lines inference
as ClickHouse's for objects that vary from row to row."""
import io
import json
import subprocess
import sys

import pytest

pytest.importorskip("brackwell.common.columns.info")
import brackwell.convert as convert  # noqa: E402
import brackwell.native as native  # noqa: E402
from brackwell.native import read_blocks  # noqa: E402
from clickhouse_fixture import canonical, convert_clickhouse  # noqa: E402, F401  (the fixture clickhouse)

pytestmark = pytest.mark.skipif(not (hasattr(native, "read_arrow") and hasattr(native, "write_arrow")),
                                reason="this build of brackwell has no Arrow conversions")


def query(chdb, text, fmt="JSONEachRow"):
    return chdb.query(text, fmt).bytes()


# The events table of a web service: every type of its columns, dictionaries that differ from block to
# block, Maps that are empty or repeat a key.
EVENTS = """
    toUUID(concat(leftPad(hex(number), 8, '0'), '-5cb3-11e7-907b-a6006ad3dba0')) AS id,
    toDateTime64('2024-03-31 00:59:58.125', 3, 'Europe/Berlin') + toIntervalSecond(number * 7) AS ts,
    toLowCardinality(concat('kind', toString(intDiv(number, 500) * 3 + number % 3))) AS kind,
    CAST(if(number % 5 = 0, NULL, concat('ref', toString(number % 11))), 'LowCardinality(Nullable(String))') AS referrer,
    CAST(number % 3, 'Enum8(\\'view\\' = 0, \\'click\\' = 1, \\'buy\\' = 2)') AS action,
    if(number % 4 = 0, NULL, ['', 'a "quoted", comma', 'line\\nbreak', 'Ünïcödé 日本', 'back\\\\slash \\'q\\''][number % 5 + 1]) AS note,
    toDecimal64(number * 12345 - 300000, 4) / 7 AS price,
    if(number % 2 = 0, toIPv6('2001:db8::1'), IPv4ToIPv6(toIPv4(number))) AS ip,
    CAST(number % 3 = 0, 'Bool') AS ok,
    CAST(arrayMap(x -> concat('t', toString((number + x) % 9)), range(number % 4)), 'Array(LowCardinality(String))') AS tags,
    CAST(multiIf(number % 4 = 0, map(), number % 4 = 1, map('a', 'x', 'a', 'y'),
                 map(concat('k', toString(number % 3)), 'v', 'b', toString(number))),
         'Map(LowCardinality(String), String)') AS attrs,
    arrayMap(x -> (toUInt32(number + x), toUInt16(x)), range(number % 3)) AS pairs,
    if(number % 3 = 0, NULL, toUInt32(number)) AS n,
    toDate('2024-01-01') + number % 100 AS day
"""
# ClickBench's hits table: 105 columns of integers, strings and times, named and typed as there.
HITS = {
    "Int64": "WatchID UserID FUniqID ParamPrice RefererHash URLHash",
    "Int32": "CounterID ClientIP RegionID RefererRegionID URLRegionID IPNetworkID SilverlightVersion3 CodeVersion HID "
             "RemoteIP WindowName OpenerName SendTiming DNSTiming ConnectTiming ResponseStartTiming ResponseEndTiming "
             "FetchTiming CLID",
    "Int16": "JavaEnable GoodEvent CounterClass OS UserAgent IsRefresh RefererCategoryID URLCategoryID ResolutionWidth "
             "ResolutionHeight ResolutionDepth FlashMajor FlashMinor NetMajor NetMinor UserAgentMajor CookieEnable "
             "JavascriptEnable IsMobile MobilePhone TraficSourceID SearchEngineID AdvEngineID IsArtifical "
             "WindowClientWidth WindowClientHeight ClientTimeZone SilverlightVersion1 SilverlightVersion2 "
             "SilverlightVersion4 IsLink IsDownload IsNotBounce IsOldCounter IsEvent IsParameter DontCountHits "
             "WithHash Age Sex Income Interests Robotness HistoryLength HTTPError SocialSourceNetworkID "
             "ParamCurrencyID HasGCLID",
    "String": "Title URL Referer FlashMinor2 UserAgentMinor MobilePhoneModel Params SearchPhrase PageCharset "
              "OriginalURL HitColor BrowserLanguage BrowserCountry SocialNetwork SocialAction SocialSourcePage "
              "ParamOrderID ParamCurrency OpenstatServiceName OpenstatCampaignID OpenstatAdID OpenstatSourceID "
              "UTMSource UTMMedium UTMCampaign UTMContent UTMTerm FromTag",
    "DateTime": "EventTime ClientEventTime LocalEventTime",
    "Date": "EventDate",
}
TEXTS = "['', 'https://example.com/a?b=1&c=2', 'say \"hi\", then go', 'Привет, мир', 'tab\\there', 'x']"


def hits_select():
    # generateRandom's strings are any bytes; texts are made from numbers instead.
    structure = ", ".join(f"{name} {'UInt16' if kind == 'String' else kind}"
                          for kind, names in HITS.items() for name in names.split())
    columns = ", ".join(f"{TEXTS}[{name} % 6 + 1] || if({name} % 3 = 0, toString({name}), '') AS {name}"
                        if kind == "String" else name for kind, names in HITS.items() for name in names.split())
    return f"SELECT {columns} FROM generateRandom('{structure}', 22, 10, 2) LIMIT 3000"


TABLES = {"events": (f"SELECT {EVENTS} FROM numbers(3000)", "id"), "hits": (hits_select(), "WatchID")}
FORMATS = {"arrow": "Arrow", "arrows": "ArrowStream", "parquet": "Parquet", "csv": "CSVWithNames",
           "jsonl": "JSONEachRow"}


@pytest.fixture(scope="module")
def tables(clickhouse, tmp_path_factory):
    """Each table as ClickHouse writes it to a Native file, in blocks of 1000 rows."""
    made = {}
    for name, (select, key) in TABLES.items():
        path = tmp_path_factory.mktemp(name) / f"{name}.native"
        path.write_bytes(query(clickhouse, f"{select} SETTINGS max_block_size = 1000", "Native"))
        made[name] = path
    return made


def blocks_of(path):
    with open(path, "rb") as stream:
        return list(read_blocks(stream, maps="pairs"))


def structure(blocks):
    return ", ".join(f"`{name}` {type_name}" for name, type_name in zip(blocks[0].names, blocks[0].types))


def rows(blocks):
    return [row for block in blocks for row in block.rows()]


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("table", TABLES)
def test_tables_convert_to_every_format_and_back(clickhouse, tables, tmp_path, monkeypatch, table, fmt):
    pytest.importorskip("pyarrow")
    monkeypatch.setattr(convert, "CSV_BLOCK_BYTES", 1 << 16)  # CSV read in several pieces, as a large file is
    source, key = tables[table], TABLES[table][1]
    original = blocks_of(source)
    assert len(original) > 2
    ours, theirs, back = tmp_path / f"ours.{fmt}", tmp_path / f"theirs.{fmt}", tmp_path / "back.native"
    assert convert.run(str(source), str(ours)) == len(rows(original))
    theirs.write_bytes(query(clickhouse, f"SELECT * FROM file('{source}', Native)", FORMATS[fmt]))

    # ClickHouse reads our file, as the original's column types, to the values it reads from its own
    # conversion of the same file, and to the original's.
    columns = structure(original).replace("'", "\\'")

    def read(path, fmt_name):
        return query(clickhouse, f"SELECT * FROM file('{path}', {fmt_name}, '{columns}') ORDER BY {key}")
    assert read(ours, FORMATS[fmt]) == read(theirs, FORMATS[fmt]) == read(source, "Native")
    if fmt == "csv":
        assert ours.read_bytes() == theirs.read_bytes()

    # Converted back to Native: the original values, types and blocks. Text formats need the types.
    convert.run(str(ours), str(back), schema=structure(original) if fmt in ("csv", "jsonl") else None)
    converted = blocks_of(back)
    assert structure(converted) == structure(original)
    assert canonical(rows(converted)) == canonical(rows(original))
    if fmt in ("arrow", "arrows"):  # a record batch a block (Parquet's reader makes batches of its own)
        assert [block.row_count for block in converted] == [block.row_count for block in original]


def test_arrow_file_keeps_one_dictionary_per_field(tables, tmp_path):
    """Each block of a LowCardinality column has a dictionary of its own; the Arrow IPC file holds one
    for all of them, which every batch's indexes point into."""
    ipc = pytest.importorskip("pyarrow.ipc")
    out = tmp_path / "events.arrow"
    convert.run(str(tables["events"]), str(out))
    reader = ipc.open_file(out)
    batches = [reader.get_batch(number) for number in range(reader.num_record_batches)]
    kinds = [batch.column("kind") for batch in batches]
    assert len({tuple(kind.dictionary.to_pylist()) for kind in kinds}) == 1  # the final dictionary in every batch
    everything = kinds[0].dictionary.to_pylist()
    assert len(everything) == len(set(everything))
    assert set(everything) >= {value for kind in kinds for value in kind.to_pylist()} | {"kind0", "kind17"}
    assert str(kinds[0].type.value_type) == str(batches[0].column("tags").type.value_type.value_type) == "string"


# Values whose text has a rule of its own: floats' notations, Float32's shortest digits, decimals
# without trailing zeros, times of any length, escapes inside nested values, a Tuple's fields, IPv6
# addresses with IPv4 ones inside, types that are others under another name.
TEXT_COLUMNS = """
    1e-7 AS f1, 1e-6 AS f2, 1e21 AS f3, 1e20 AS f4, -0. AS f5, 5e-324 AS f6, [nan, -inf, 1/3] AS f7,
    toFloat32(0.1) AS g1, toFloat32(3.4e38) AS g2, [toFloat32(16777217)] AS g3, toBFloat16(1.5) AS g4,
    toDecimal32(-1.5, 3) AS dec1, [toDecimal64(0, 4), toDecimal64(-1.1, 4)] AS dec2, toInt128(-5) AS i128,
    toDateTime64('2020-01-01 00:00:00.123456789', 9) AS dt9, toDateTime('2020-01-01 00:00:00', 'UTC') AS dt,
    toDate32('1900-01-01') AS d32, toTime('-12:00:01') AS t, toTime64('999:59:59.5', 3) AS t3, toIntervalDay(3) AS iv,
    'a"b,c\\n' AS s, 'x\\0y' AS nul, toFixedString('ab', 3) AS fs, [NULL, 'x''y', 'a\\tb\\\\'] AS arr,
    [toFixedString('a', 2)] AS afs, map('k', [1, 2], 'l', []) AS m, ((1, 'a'), 2) AS t_nested,
    CAST((1, 'x'), 'Tuple(a Int8, b String)') AS named, toIPv6('::ffff:1.2.3.4') AS ip,
    [(toIPv4('1.1.1.1'), toUUID('61f0c404-5cb3-11e7-907b-a6006ad3dba0'), toDate('2020-01-02'))] AS at,
    CAST('b', 'Enum8(\\'a\\' = 1, \\'b\\' = 2)') AS e, [true] AS ab, [map('a', toNullable(1))] AS am,
    [toIPv6('::102:304'), toIPv6('::ffff:0:0'), toIPv6('2001:db8:0:0:1:0:0:1'), toIPv6('1::')] AS ips,
    NULL::Nullable(Nothing) AS nothing, [tuple()]::Array(Tuple()) AS empty_tuples, [(1.5, 2)]::Ring AS ring,
    [(1, 'a')]::Nested(x UInt8, y String) AS nested
"""
# Rows that hold a type of their own, written as that type's text.
TYPED_COLUMNS = "'x'::Variant(String, UInt8) AS v, 5::Dynamic AS dyn, [1, 2]::Dynamic AS dyn_array, '{\"a\":1}'::JSON AS j"


def test_csv_is_what_clickhouse_writes_and_reads_back(clickhouse, tmp_path):
    pytest.importorskip("pyarrow")
    select = f"SELECT {TEXT_COLUMNS}, {TYPED_COLUMNS} FROM numbers(2)"
    out = io.BytesIO()
    convert.convert(io.BytesIO(query(clickhouse, select, "Native")), "native", out, "csv")
    assert out.getvalue() == query(clickhouse, select, "CSVWithNames")
    # Back from the text, a Tuple from its fields; Variant, Dynamic and JSON values only from Arrow data.
    original = query(clickhouse, f"SELECT {TEXT_COLUMNS} FROM numbers(2)", "Native")
    text, back = tmp_path / "text.csv", io.BytesIO()
    with open(text, "wb") as sink:
        convert.convert(io.BytesIO(original), "native", sink, "csv")
    blocks = list(read_blocks(io.BytesIO(original), maps="pairs"))
    with open(text, "rb") as stream:
        convert.convert(stream, "csv", back, "native", schema=(blocks[0].names, blocks[0].types))
    converted = list(read_blocks(io.BytesIO(back.getvalue()), maps="pairs"))
    assert converted[0].types == blocks[0].types
    assert canonical(rows(converted)) == canonical(rows(blocks))


def clickhouse_types(chdb, path):
    """The column types ClickHouse infers, with Nullable(Tuple(...)), which brackwell does not have, as
    the Tuple at any depth."""
    described = query(chdb, f"DESCRIBE file('{path}', JSONEachRow)", "TSV").decode().splitlines()
    types = []
    for line in described:
        type_name = line.split("\t")[1]
        while (start := type_name.find("Nullable(Tuple(")) >= 0:
            depth, end = 0, start + len("Nullable")
            for end in range(end, len(type_name)):
                depth += {"(": 1, ")": -1}.get(type_name[end], 0)
                if depth == 0:
                    break
            type_name = type_name[:start] + type_name[start + len("Nullable("):end] + type_name[end + 1:]
        types.append(type_name)
    return types


# Objects that vary from row to row, as a column's values in turn.
VARYING_OBJECTS = [
    ['{}', '{"x":1}'], ['{"x":1}', '{}'], ['{}', '{}'], ['{"x":1}', '{"y":"s"}'], ['{"y":1,"x":1}', '{"x":1,"z":1}'],
    ['{"x":1}', '{"x":"s"}'], ['{"x":1.5}', '{"x":true}'], ['{"x":1}', '{"x":null}', 'null'], ['{"x":{}}', '{"x":{"y":1}}'],
    ['{"x":"2020-01-01"}', '{"x":"2020-01-01 00:00:00"}'], ['{"x":[1,"x"]}'], ['{"b.c":1,"x y":2}'],
    ['[{"x":1},{}]'], ['[{}]'], ['[{"x":1},{"y":"s"}]'], ['[1,{}]'], ['[1,"x"]', '[1]'], ['[[1],["x"]]'],
]


def json_lines(values):
    return "".join('{"a": ' + value + "}\n" for value in values)


@pytest.mark.parametrize("values", VARYING_OBJECTS, ids=" ".join)
def test_json_lines_infer_varying_objects_as_clickhouse(clickhouse, tmp_path, values):
    source, out = tmp_path / "in.jsonl", tmp_path / "out.native"
    source.write_text(json_lines(values))
    convert.run(str(source), str(out))
    converted = blocks_of(out)
    assert converted[0].types == clickhouse_types(clickhouse, source)
    # ClickHouse reads our Native file to the rows it reads from the JSON itself as the same types.
    columns = structure(converted).replace("'", "\\'")
    assert (query(clickhouse, f"SELECT * FROM file('{out}', Native)")
            == query(clickhouse, f"SELECT * FROM file('{source}', JSONEachRow, '{columns}')"))


@pytest.mark.parametrize("values, row", [
    # A key that is an array in one row and a number in another keeps the first row's type; an empty
    # object takes the other rows' type.
    (['{"x":[1]}', '{"x":1}'], 2), (['{"x":1}', '{"x":[1]}'], 2), (['{"x":[[1]]}', '{"x":["s"]}'], 2),
    (['{"x":{}}', '{"x":5}'], 1),
    (['{"k":1,"k":2}'], 1),  # a Tuple has one element per key
], ids=str)
def test_json_lines_inferred_as_types_that_cannot_hold_them_are_refused(clickhouse, tmp_path, values, row):
    source, out = tmp_path / "in.jsonl", tmp_path / "out.native"
    source.write_text(json_lines(values))
    _, types = convert.infer_columns([json.loads(line) for line in source.read_text().splitlines()])
    assert types == clickhouse_types(clickhouse, source)
    columns = f"a {types[0]}".replace("'", "\\'")
    with pytest.raises(Exception, match="INCORRECT_DATA|CANNOT_PARSE|Cannot parse|does not start"):
        query(clickhouse, f"SELECT * FROM file('{source}', JSONEachRow, '{columns}')")
    with pytest.raises(convert.ConvertError, match=f"^row {row}, column 'a' "):
        convert.run(str(source), str(out))
    assert not out.exists()


@pytest.mark.parametrize("values", [
    ['{"x":1}', '"s"'], ['{"x":1}', '5'], ['{"x":1}', '[1]'], ['{}', '"s"'], ['[]', '{}'], ['1', '[1]'], ['[1]', '[[1]]'],
    ['{"x":{"y":1}}', '{"x":5}'], ['{"":1}'],
], ids=" ".join)
def test_json_lines_that_clickhouse_cannot_infer_ask_for_a_schema(clickhouse, tmp_path, values):
    source, out = tmp_path / "in.jsonl", tmp_path / "out.native"
    source.write_text(json_lines(values))
    with pytest.raises(Exception, match="cannot be extracted"):
        query(clickhouse, f"DESCRIBE file('{source}', JSONEachRow)")
    with pytest.raises(convert.ConvertError, match=f"^line {len(values)}: no type can be inferred for column 'a' here; "
                       "name the columns' types with --schema$"):
        convert.run(str(source), str(out))
    assert not out.exists()


def test_json_lines_of_a_real_table_infer_as_clickhouse(clickhouse, tables, tmp_path):
    """The events table's JSON Lines: objects with keys that come and go, empty ones, and (in the rows
    left out first) a key twice, which ClickHouse refuses in the Tuple it infers, as brackwell does."""
    events, lines, out = tmp_path / "events.native", tmp_path / "events.jsonl", tmp_path / "out.native"
    events.write_bytes(query(clickhouse, f"SELECT * FROM file('{tables['events']}', Native) "
                                         "WHERE length(attrs) = length(arrayDistinct(mapKeys(attrs)))", "Native"))
    convert.run(str(events), str(lines))
    convert.run(str(lines), str(out))
    converted = blocks_of(out)
    assert converted[0].types == clickhouse_types(clickhouse, lines)
    assert dict(zip(converted[0].names, converted[0].types))["attrs"] == (
        "Tuple(b Nullable(String), k0 Nullable(String), k1 Nullable(String), k2 Nullable(String))")
    columns = structure(converted).replace("'", "\\'")
    assert (query(clickhouse, f"SELECT * FROM file('{out}', Native)")
            == query(clickhouse, f"SELECT * FROM file('{lines}', JSONEachRow, '{columns}')"))

    convert.run(str(tables["events"]), str(lines))
    with pytest.raises(convert.ConvertError, match="^row 2, column 'attrs' .*holds a key twice.*--schema"):
        convert.run(str(lines), str(out))
    with pytest.raises(Exception, match="duplicate key 'a'"):
        query(clickhouse, f"SELECT * FROM file('{lines}', JSONEachRow)")


def test_csv_is_written_without_pyarrow(tables, tmp_path):
    out = tmp_path / "events.csv"
    code = ("import sys; sys.modules['pyarrow'] = None; from brackwell.__main__ import main; "
            "sys.exit(main(sys.argv[1:]))")
    result = subprocess.run([sys.executable, "-c", code, "convert", str(tables["events"]), str(out)],
                            capture_output=True, timeout=120)
    assert (result.returncode, result.stderr) == (0, b"")
    expected = io.BytesIO()
    with open(tables["events"], "rb") as source:
        convert.convert(source, "native", expected, "csv")
    assert out.read_bytes() == expected.getvalue()


def test_csv_without_a_column_the_schema_names_is_refused(tmp_path):
    pytest.importorskip("pyarrow")
    source, out = tmp_path / "in.csv", tmp_path / "out.native"
    source.write_text('"a"\n1\n')
    with pytest.raises(convert.ConvertError, match="^--schema names the CSV columns a, b, and the file has a$"):
        convert.run(str(source), str(out), schema="a UInt8, b String")
    assert not out.exists()
