"""The command line, `python -m brackwell dump`, run as users run it: in a subprocess."""
import datetime
import json
import os
import subprocess
import sys

import pytest

import clickhouse_fixture

pytest.importorskip("brackwell.common.columns.info")
from brackwell.native import Block, write_blocks  # noqa: E402
from brackwell.values import NanoTimedelta  # noqa: E402

BASIC = clickhouse_fixture.load("clickhouse_basic")
PREFIX = "python -m brackwell dump: error: "


def brackwell(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "brackwell", *map(str, args)], input=stdin, capture_output=True,
                          env=os.environ, timeout=120)


def dump(*args, stdin=None):
    result = brackwell("dump", *args, stdin=stdin)
    assert (result.returncode, result.stderr) == (0, b"")
    return result.stdout.decode()


def test_table(tmp_path):
    path = tmp_path / "small.native"
    with open(path, "wb") as stream:
        write_blocks(stream, [
            Block(["n", "text", "maybe"], ["Int32", "String", "Nullable(Float64)"],
                  [[1, -20, 300], ["日本", "tab\there", "x" * 50], [None, 2.5, float("nan")]]),
            Block(["e"], ["UInt8"], [[]]),
        ])
    # Numbers right-aligned, text left-aligned by display width, escapes, NULL, cells cut at --width.
    assert dump("--width", 10, path) == (
        "block 0: 3 rows\n"
        "    n  text                    maybe\n"
        "Int32  String      Nullable(Float64)\n"
        "-----  ----------  -----------------\n"
        "    1  日本                     NULL\n"
        "  -20  tab\\there                 2.5\n"
        "  300  xxxxxxxxx…                nan\n"
        "\n"
        "block 1: 0 rows\n"
        "    e\n"
        "UInt8\n"
        "-----\n"
        "\n"
    )


NESTED = Block(["a", "t", "m"], ["Array(Nullable(String))", "Tuple(x UInt8, y Array(Date))", "Map(UInt8, String)"],
               [[["x, y", None], []], [(1, []), (2, [datetime.date(2001, 2, 3)])], [[(1, "a"), (1, "b")], {}]])


def test_nested_values_in_a_table_and_in_json(tmp_path):
    path = tmp_path / "nested.native"
    with open(path, "wb") as stream:
        write_blocks(stream, [NESTED])
    # Text inside is quoted, so that its commas read as part of it; a Map keeps a repeated key.
    assert dump(path).splitlines()[4:6] == [
        "['x, y', NULL]           (x=1, y=[])                    [(1, 'a'), (1, 'b')]",
        "[]                       (x=2, y=[2001-02-03])          []",
    ]
    columns = json.loads(dump("--json", path))["columns"]
    assert [column["values"] for column in columns] == [
        [["x, y", None], []],
        [{"x": 1, "y": []}, {"x": 2, "y": ["2001-02-03"]}],
        [[[1, "a"], [1, "b"]], []],
    ]


def test_times_as_clickhouse_prints_them(tmp_path):
    path = tmp_path / "times.native"
    values = [datetime.timedelta(seconds=-1), datetime.timedelta(hours=999, minutes=59, seconds=59),
              NanoTimedelta(seconds=1, microseconds=500_000, nanoseconds=7)]
    with open(path, "wb") as stream:
        write_blocks(stream, [Block(["t"], ["Time64(9)"], [values])])
    printed = ["-00:00:01", "999:59:59", "00:00:01.500000007"]
    assert dump(path).split()[-3:] == printed
    assert json.loads(dump("--json", path))["columns"][0]["values"] == printed


def test_table_of_what_clickhouse_wrote():
    lines = dump(BASIC.path).splitlines()
    titles = [number for number, line in enumerate(lines) if line.startswith("block ")]
    assert [lines[number] for number in titles] == ["block 0: 2 rows", "block 1: 2 rows", "block 2: 1 row"]
    for number in titles:
        assert lines[number + 1].split() == BASIC.names
        assert lines[number + 2].split() == BASIC.types
    rows = [line for number in titles for line in lines[number + 4:number + 7] if line]
    assert [row.split()[0] for row in rows] == ["0", "1", "2", "3", "4"]
    assert "18446744073709551615" in rows[1] and "日本語 ✓" in rows[3] and "tab\\there\\nnewline\\x00nul" in rows[4]
    assert rows[0].split()[-3:] == ["NULL", "NULL", "1.25"]


def test_json_lines_hold_the_values_clickhouse_printed():
    documents = [json.loads(line) for line in dump("--json", BASIC.path).splitlines()]
    assert [document["block"] for document in documents] == [0, 1, 2]
    for document in documents:
        assert [column["name"] for column in document["columns"]] == BASIC.names
        assert [column["type"] for column in document["columns"]] == BASIC.types
        assert all(len(column["values"]) == document["rows"] for column in document["columns"])
    rows = [row for document in documents for row in zip(*(column["values"] for column in document["columns"]))]
    text = (clickhouse_fixture.FIXTURES / "clickhouse_basic.jsonl").read_text(encoding="utf-8")
    clickhouse = [json.loads(line) for line in text.splitlines()]
    assert [list(row) for row in rows] == clickhouse[2:]


@pytest.mark.parametrize("options", [[], ["--json"]])
def test_standard_input(options):
    assert dump(*options, "-", stdin=BASIC.native) == dump(*options, BASIC.path)


def test_errors_are_one_line(tmp_path):
    truncated = tmp_path / "truncated.native"
    truncated.write_bytes(BASIC.native[:500])
    not_native = tmp_path / "notes.txt"
    not_native.write_text("hello world\n")
    cases = [
        (tmp_path / "missing.native", "No such file or directory"),
        (truncated, "block 1, column 'f64', at byte 500: cannot read 2 rows of Float64 starting at byte 498: "),
        (not_native, "block 0, column 0, at byte 12: expected the column name of 108 bytes, the stream ends after 9"),
        (tmp_path, "Is a directory"),
    ]
    for path, message in cases:
        result = brackwell("dump", path)
        error = result.stderr.decode()
        assert result.returncode == 1
        assert error.startswith(f"{PREFIX}{path}: {message}") and error.count("\n") == 1, error
    # What was read before the problem is printed.
    assert brackwell("dump", truncated).stdout.decode().startswith("block 0: 2 rows\n")


@pytest.mark.parametrize("args", [[], ["dump"], ["load", "x"], ["dump", "x", "--width", "wide"]])
def test_usage_errors(args):
    result = brackwell(*args)
    assert result.returncode == 2
    assert result.stderr.decode().startswith("usage: python -m brackwell")


def test_strings_that_are_not_utf8_print_as_escapes(tmp_path):
    path = tmp_path / "latin1.native"
    with open(path, "wb") as stream:
        write_blocks(stream, [Block(["s"], ["String"], [[b"caf\xe9"]])])
    assert "caf\\xe9" in dump(path)
    assert json.loads(dump("--json", path))["columns"][0]["values"] == ["caf\\xe9"]
