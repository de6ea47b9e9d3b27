"""`python -m brackwell convert`: Native to and from JSON Lines, Arrow IPC, Parquet and CSV, checked
against ClickHouse (chdb) reading and writing the same files."""
import io
import json
import os
import subprocess
import sys

import pytest

pytest.importorskip("brackwell.common.columns.info")
import brackwell.convert as convert  # noqa: E402
import brackwell.native as native  # noqa: E402
from brackwell.native import read_blocks  # noqa: E402
from clickhouse_fixture import convert_clickhouse  # noqa: E402, F401  (the fixture clickhouse)

PREFIX = b"python -m brackwell convert: error: "
# The interpreter's path with absolute directories, for commands run from elsewhere.
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(map(os.path.abspath, os.environ.get("PYTHONPATH", "").split(os.pathsep))))


def query(chdb, text, fmt="JSONEachRow"):
    return chdb.query(text, fmt).bytes()


def brackwell(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "brackwell", *map(str, args)], input=stdin, capture_output=True,
                          env=os.environ, timeout=120)


def rows_of(path):
    with open(path, "rb") as stream:
        return [(block.names, block.types, list(block.rows())) for block in read_blocks(stream)]


# ---- JSON Lines ----------------------------------------------------------------------------------

INFERENCE_CASES = [
    # every kind of value, and a key that only a later row has
    '{"a":1,"b":"x","c":1.5,"d":true,"e":[1,2],"f":{"x":1,"y":[1.5]},"g":"2020-01-01",'
    '"h":"2020-01-01 00:00:00","i":null,"j":[1,2.5],"k":18446744073709551615,"l":"1","m":[],"n":[[1],[2,3]],'
    '"o":"2020-01-01 00:00:00.123","p":{}}\n{"a":2,"z":"q"}',
    '{"a":1}\n{"a":1.5}\n{"b":true}\n{"b":2}\n{"c":"x"}\n{"c":1}\n{"d":1}\n{"d":"x"}\n{"e":[1,"x"]}',
    '{"a":{"b":1}}\n{"a":{"c":"x"}}\n{"a":{"b":2.5}}',
    '{"a":"2020-01-01"}\n{"a":"2020-01-01 10:00:00"}',
]


def clickhouse_types(chdb, path):
    """The column types ClickHouse infers, with Nullable(Tuple(...)), which brackwell does not have,
    as the Tuple."""
    described = query(chdb, f"DESCRIBE file('{path}', JSONEachRow)", "TSV").decode().splitlines()
    types = [line.split("\t")[1] for line in described]
    return [t[len("Nullable("):-1] if t.startswith("Nullable(Tuple(") else t for t in types]


@pytest.mark.parametrize("text", INFERENCE_CASES)
def test_json_lines_types_and_rows_as_clickhouse_reads_them(clickhouse, tmp_path, text):
    source, out = tmp_path / "in.jsonl", tmp_path / "out.native"
    source.write_text(text)
    assert convert.run(str(source), str(out)) == len(text.splitlines())
    (_, types, _), = rows_of(out)
    assert types == clickhouse_types(clickhouse, source)
    # ClickHouse reads our Native file to the rows it reads from the JSON itself.
    ours = query(clickhouse, f"SELECT * FROM file('{out}', Native)")
    theirs = query(clickhouse, f"SELECT * FROM file('{source}', JSONEachRow, '{', '.join(
        f'`{n}` {t}' for n, t in zip(rows_of(out)[0][0], types))}')")
    assert ours == theirs


# Types with values that JSON has no type for, their extremes, nulls, text that needs escapes.
NATIVE_COLUMNS = """
    toInt8(-128) AS i8, toUInt64(18446744073709551615) AS u64, toInt64(-9223372036854775808) AS i64,
    toFloat64(multiIf(number = 0, nan, number = 1, -inf, 2.5)) AS f64, toFloat32(1.25) AS f32,
    if(number = 0, 'say "hi"\\n\\tthere', '日本') AS s, toFixedString('ab', 3) AS fs, true AS b,
    toDate('2149-06-06') AS d, toDate32('1900-01-01') AS d32, toDateTime('2020-03-29 01:30:00', 'Europe/Berlin') AS dt,
    toDateTime64('2262-04-11 23:47:16.854775807', 9, 'UTC') AS dt64, toDecimal128('-12345678901234567890.0123456789', 10) AS dec,
    toUUID('61f0c404-5cb3-11e7-907b-a6006ad3dba0') AS uuid, toIPv4('10.0.0.1') AS ip4, toIPv6('2001:db8::1') AS ip6,
    CAST('b', 'Enum8(\\'a\\' = -1, \\'b\\' = 2)') AS e, toLowCardinality(if(number = 1, NULL, toNullable('lc'))) AS lc,
    if(number = 1, NULL, toNullable(toInt32(number))) AS ni, [NULL, 'x'] AS arr, map('k', [1, 2], 'l', []) AS m,
    CAST((1, toDateTime64('2020-01-01 00:00:00.5', 3, 'UTC')), 'Tuple(a Int8, b DateTime64(3, \\'UTC\\'))') AS t,
    (1, 'x') AS unnamed
"""


def test_native_to_json_lines_is_what_clickhouse_reads_back(clickhouse, tmp_path):
    source, out = tmp_path / "in.native", tmp_path / "out.jsonl"
    original = query(clickhouse, f"SELECT {NATIVE_COLUMNS} FROM numbers(3)", "Native")
    source.write_bytes(original)
    assert convert.run(str(source), str(out)) == 3
    (names, types, _), = rows_of(source)
    structure = ", ".join(f"{n} {t}" for n, t in zip(names, types)).replace("'", "\\'")
    # Written back by ClickHouse from our JSON Lines, the very bytes it wrote first.
    assert query(clickhouse, f"SELECT * FROM file('{out}', JSONEachRow, '{structure}')", "Native") == original


def test_json_lines_with_a_schema_round_trip(tmp_path):
    lines = [{"id": 1, "price": "12.3400", "at": "2024-02-29 12:00:00.125", "tags": {"a": 1},
              "kind": "b", "u": "61f0c404-5cb3-11e7-907b-a6006ad3dba0", "the note": None},
             {"id": 2, "price": "-0.0001", "at": "1970-01-01 00:00:00.000", "tags": {},
              "kind": "a", "u": "00000000-0000-0000-0000-000000000000", "the note": "x"}]
    schema = ("id UInt8, price Decimal(9, 4), at DateTime64(3), tags Map(String, UInt8), kind Enum8('a' = 1, 'b' = 2), "
              "u UUID, `the note` Nullable(String)")
    source, middle, out = tmp_path / "in.jsonl", tmp_path / "mid.native", tmp_path / "out.jsonl"
    source.write_text("".join(json.dumps(line) + "\n" for line in lines))
    convert.run(str(source), str(middle), schema=schema)
    (names, types, _), = rows_of(middle)
    assert names == list(lines[0])
    assert types == ["UInt8", "Decimal(9, 4)", "DateTime64(3)", "Map(String, UInt8)", "Enum8('a' = 1, 'b' = 2)", "UUID",
                     "Nullable(String)"]
    convert.run(str(middle), str(out))
    assert [json.loads(line) for line in out.read_text().splitlines()] == lines


def test_blocks_stream_and_progress_shows_when_forced(tmp_path, monkeypatch):
    monkeypatch.setattr(convert, "BLOCK_ROWS", 100)
    monkeypatch.setattr(convert, "READ_BUFFER", 1024)
    monkeypatch.setattr(convert, "INFERENCE_ROWS", 50)
    source, out = tmp_path / "in.jsonl", tmp_path / "out.native"
    source.write_text("".join(f'{{"n": {i}}}\n' for i in range(1000)))
    bar = io.StringIO()
    convert.run(str(source), str(out), progress=True, stderr=bar)
    assert [len(rows) for _, _, rows in rows_of(out)] == [100] * 10
    shown = [int(part.split("]")[1].split("%")[0]) for part in bar.getvalue().split("\r")[1:]]
    assert shown == sorted(shown) and shown[-1] == 100 and len(shown) > 1
    assert bar.getvalue().endswith("\n")
    quiet = io.StringIO()  # not a terminal: no bar unless asked for
    convert.run(str(source), str(out), stderr=quiet)
    assert quiet.getvalue() == ""


def test_pipes(tmp_path):
    lines = b'{"a": 1, "b": "x"}\n{"a": null, "b": "y"}\n'
    to_native = brackwell("convert", "-", "-", "--from", "jsonl", "--to", "native", stdin=lines)
    assert to_native.returncode == 0, to_native.stderr
    back = brackwell("convert", "-", "-", "--from", "native", "--to", "jsonl", stdin=to_native.stdout)
    assert (back.returncode, back.stdout) == (0, lines)


@pytest.mark.parametrize("args, content, message", [
    (["in.jsonl", "out.native"], '{"a": 1}\n{"a": 2\n', b"in.jsonl to out.native: line 2: not JSON"),
    (["in.jsonl", "out.native"], '[1, 2]\n', b"line 1: not a JSON object"),
    (["in.jsonl", "out.native", "--schema", "a UInt8"], '{"a": 1}\n{"a": 300}\n', b"'a'"),
    (["in.jsonl", "out.native", "--schema", "a Date"], '{"a": "yesterday"}\n', b"row 1, column 'a' (Date)"),
    (["in.jsonl", "out.native", "--schema", "a UInt8,"], "", b"bad --schema"),
    (["in.jsonl", "out.native", "--schema", "a Uint8"], "", b"bad --schema"),
    (["in.native", "out.jsonl"], b"\x01\x05\x01a\x06UInt64" + bytes(8), b"in.native to out.jsonl: "),
    (["in.jsonl", "out.txt"], "", b"cannot tell the format from the file name"),
    (["in.native", "-", "--to", "parquet"], b"", b"Parquet needs a file, not a pipe"),
    (["in.csv", "out.jsonl"], "", b"one of the two sides must be Native"),
    (["nothing.native", "out.jsonl"], None, b"nothing.native: No such file or directory"),
])
def test_errors_are_one_line_and_leave_no_output(tmp_path, args, content, message):
    if content is not None:
        name = args[0]
        (tmp_path / name).write_bytes(content.encode() if isinstance(content, str) else content)
    result = subprocess.run([sys.executable, "-m", "brackwell", "convert", *args], capture_output=True,
                            cwd=tmp_path, env=ENV, timeout=120)
    assert result.returncode == 1
    assert result.stderr.startswith(PREFIX) and result.stderr.count(b"\n") == 1, result.stderr
    assert message in result.stderr
    assert not (tmp_path / args[1]).exists()


def test_missing_pyarrow_is_named(tmp_path):
    (tmp_path / "in.native").write_bytes(b"")
    code = ("import sys; sys.modules['pyarrow'] = None; from brackwell.__main__ import main; "
            "sys.exit(main(sys.argv[1:]))")
    for args, what in ((["in.native", "out.parquet"], b"Parquet"), (["in.parquet", "out.native"], b"Parquet"),
                       (["in.native", "out.arrows"], b"Arrow IPC stream")):
        (tmp_path / "in.parquet").write_bytes(b"")
        result = subprocess.run([sys.executable, "-c", code, "convert", *args], capture_output=True, cwd=tmp_path,
                                env=ENV, timeout=120)
        assert result.returncode == 1
        assert what + b" needs pyarrow: pip install pyarrow" in result.stderr


# ---- Arrow IPC, Parquet, CSV --------------------------------------------------------------------

reads_arrow = pytest.mark.skipif(not hasattr(native, "read_arrow"), reason="brackwell.native.read_arrow is not in this build")
writes_arrow = pytest.mark.skipif(not hasattr(native, "write_arrow"),
                                  reason="brackwell.native.write_arrow is not in this build")
CLICKHOUSE_FORMATS = {"arrow": "Arrow", "arrows": "ArrowStream", "parquet": "Parquet", "csv": "CSVWithNames"}
ARROW_COLUMNS = """
    toUInt64(number * 7919) AS u, toInt32(-number) AS i, number / 3 AS f, concat('s', toString(number)) AS s,
    if(number % 3 = 0, NULL, toNullable(toString(number))) AS ns, toDate('2020-01-01') + number AS d,
    toDateTime64(1700000000.123, 3, 'UTC') + number AS t, toDecimal64(number, 4) / 7 AS dec
"""


def structure(path):
    (names, types, _), *_ = rows_of(path)
    return ", ".join(f"{n} {t}" for n, t in zip(names, types))


@writes_arrow
@pytest.mark.parametrize("fmt", CLICKHOUSE_FORMATS)
def test_clickhouse_files_to_native(clickhouse, tmp_path, fmt):
    """What ClickHouse writes in each format, converted to Native: the rows ClickHouse wrote, with the
    types given for the columns whose Arrow types do not say them, in blocks as the input's batches."""
    pytest.importorskip("pyarrow")
    expected, source, out = tmp_path / "expected.native", tmp_path / f"in.{fmt}", tmp_path / "out.native"
    select = f"SELECT {ARROW_COLUMNS} FROM numbers(1000) SETTINGS max_block_size = 300"
    expected.write_bytes(query(clickhouse, select, "Native"))
    source.write_bytes(query(clickhouse, select, CLICKHOUSE_FORMATS[fmt]))
    # CSV has no types at all; every format leaves out DateTime64's zone or Decimal's width somewhere.
    assert convert.run(str(source), str(out), schema=structure(expected)) == 1000
    assert structure(out) == structure(expected)
    assert ([row for _, _, rows in rows_of(out) for row in rows]
            == [row for _, _, rows in rows_of(expected) for row in rows])


@reads_arrow
@writes_arrow
@pytest.mark.parametrize("fmt", CLICKHOUSE_FORMATS)
def test_arrow_formats_round_trip_and_clickhouse_reads_them(clickhouse, tmp_path, fmt):
    pytest.importorskip("pyarrow")
    source, middle, back = tmp_path / "in.native", tmp_path / f"mid.{fmt}", tmp_path / "back.native"
    original = query(clickhouse, f"SELECT {ARROW_COLUMNS} FROM numbers(1000) SETTINGS max_block_size = 300", "Native")
    source.write_bytes(original)
    assert convert.run(str(source), str(middle)) == 1000
    # Arrow data keeps each column's type in its metadata; CSV needs the types given.
    convert.run(str(middle), str(back), schema=structure(source) if fmt == "csv" else None)
    assert structure(back) == structure(source)
    assert [row for _, _, rows in rows_of(back) for row in rows] == [row for _, _, rows in rows_of(source) for row in rows]
    given = "" if fmt != "csv" else ", '" + structure(source).replace("'", "\\'") + "'"
    # ClickHouse reads an Arrow file's batches in parallel, so rows come in their order only when asked.
    assert (query(clickhouse, f"SELECT * FROM file('{middle}', {CLICKHOUSE_FORMATS[fmt]}{given}) ORDER BY u")
            == query(clickhouse, f"SELECT * FROM file('{source}', Native) ORDER BY u"))
