"""brackwell.native: blocks read from what ClickHouse wrote, round trips, and malformed input."""
import bisect
import contextlib
import datetime
import gc
import io
import tracemalloc

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import clickhouse_fixture
from clickhouse_fixture import canonical

pytest.importorskip("brackwell.common.columns.info")
from brackwell.common.columns.blocks import BufferReader  # noqa: E402
from brackwell.common.length import write_length  # noqa: E402
from brackwell.native import (  # noqa: E402
    MAX_COLUMNS, MAX_NAME_BYTES, MAX_ROWS, MAX_TYPE_BYTES, Block, NativeFormatError, read_blocks, write_block,
    write_blocks)

BASIC = clickhouse_fixture.load("clickhouse_basic")


class Trickle:
    """A stream without positions whose read(n) gives at most 3 bytes, like a slow pipe."""

    def __init__(self, data):
        self._data = io.BytesIO(data)

    def read(self, size):
        return self._data.read(min(size, 3))


@pytest.fixture
def open_stream(tmp_path):
    """open_stream(kind, data): `data` as an io.BytesIO, a buffered file, or a Trickle."""
    with contextlib.ExitStack() as files:
        def open_(kind, data):
            if kind == "BytesIO":
                return io.BytesIO(data)
            if kind == "trickle":
                return Trickle(data)
            path = tmp_path / "data.native"
            path.write_bytes(data)
            return files.enter_context(open(path, "rb"))

        yield open_


STREAM_KINDS = ["BytesIO", "file", "trickle"]


def text(value):
    data = value.encode()
    return write_length(len(data)) + data


def header(name, type_name):
    return text(name) + text(type_name)


def read_all(data):
    return list(read_blocks(io.BytesIO(data)))


def block_ends(data):
    """The offsets at which the blocks of `data` end, starting with 0."""
    ends = [0]
    for block in read_all(data):
        ends.append(ends[-1] + write_block(io.BytesIO(), block))
    assert ends[-1] == len(data)
    return ends


@pytest.mark.parametrize("kind", STREAM_KINDS)
def test_reads_the_values_clickhouse_printed(kind, open_stream):
    blocks = list(read_blocks(open_stream(kind, BASIC.native)))
    assert len(blocks) > 1
    for block in blocks:
        assert (block.names, block.types) == (BASIC.names, BASIC.types)
        assert block.row_count == len(block.rows()) > 0
    assert canonical([row for block in blocks for row in block.rows()]) == canonical(BASIC.rows)


def test_writing_the_blocks_read_gives_back_clickhouse_bytes():
    out = io.BytesIO()
    assert write_blocks(out, read_all(BASIC.native)) == len(BASIC.native)
    assert out.getvalue() == BASIC.native


MIXED = [
    Block(["id", "name", "score"], ["UInt64", "Nullable(String)", "Float64"],
          [[0, 2**64 - 1, 300], [None, "", "日本語" * 50], [-0.0, float("inf"), 2.5]]),
    Block(["id", "name", "score"], ["UInt64", "Nullable(String)", "Float64"], [[], [], []]),
    Block([], [], []),
    Block(["same", "same", ""], ["Int8", "Nullable(Int8)", "String"], [[-128], [None], ["a\x00b"]]),
]


def test_blocks_round_trip():
    out = io.BytesIO()
    size = write_blocks(out, MIXED)
    assert size == len(out.getvalue())
    blocks = read_all(out.getvalue())
    assert [(b.names, b.types, b.row_count) for b in blocks] == [(b.names, b.types, b.row_count) for b in MIXED]
    assert [canonical(b.rows()) for b in blocks] == [canonical(b.rows()) for b in MIXED]


class RecordingWriter:
    def __init__(self):
        self.writes = []

    def write(self, data):
        self.writes.append(bytes(data))
        return len(data)


def test_large_columns_are_written_apart_from_the_small_parts_around_them():
    large = [f"row {i}" for i in range(20_000)]  # a body well past 64 KiB
    block = Block(["a", "big", "b", "c"], ["Int8", "String", "UInt8", "Nullable(Int8)"],
                  [[1] * len(large), large, [2] * len(large), [None] * len(large)])
    expected = io.BytesIO()
    write_block(expected, block)
    out = RecordingWriter()
    assert write_block(out, block) == len(expected.getvalue())
    assert b"".join(out.writes) == expected.getvalue()
    # The block's head and column "a"; the large body; the two small columns joined.
    assert len(out.writes) == 3 and out.writes[1].endswith(b"\trow 19999")
    [read] = read_all(expected.getvalue())
    assert read.columns == block.columns


COLUMN_VALUES = {
    "Int32": st.integers(-(2**31), 2**31 - 1),
    "UInt64": st.integers(0, 2**64 - 1),
    "Float64": st.floats(allow_nan=False),
    "String": st.text(max_size=200),
}
COLUMN = st.tuples(st.sampled_from(sorted(COLUMN_VALUES)), st.booleans())  # a type, and whether nullable


@settings(max_examples=60, deadline=None)
@given(st.data())
def test_any_blocks_round_trip(data):
    blocks = []
    for _ in range(data.draw(st.integers(1, 3), label="blocks")):
        columns = data.draw(st.lists(COLUMN, max_size=4), label="columns")
        rows = data.draw(st.integers(0, 5), label="rows")
        names, types, values = [], [], []
        for index, (type_name, nullable) in enumerate(columns):
            strategy = COLUMN_VALUES[type_name]
            if nullable:
                type_name, strategy = f"Nullable({type_name})", st.none() | strategy
            names.append(f"c{index}")
            types.append(type_name)
            values.append(data.draw(st.lists(strategy, min_size=rows, max_size=rows)))
        blocks.append(Block(names, types, values))
    out = io.BytesIO()
    write_blocks(out, blocks)
    read = read_all(out.getvalue())
    assert [(b.names, b.types, b.columns) for b in read] == [(b.names, b.types, b.columns) for b in blocks]


@pytest.mark.parametrize("kind", ["BytesIO", "trickle"])
def test_every_truncation_is_reported_where_the_stream_ends(kind, open_stream):
    ends = block_ends(BASIC.native)
    for cut in range(len(BASIC.native)):
        stream = open_stream(kind, BASIC.native[:cut])
        if cut in ends:
            assert len(list(read_blocks(stream))) == ends.index(cut)
            continue
        with pytest.raises(NativeFormatError) as caught:
            list(read_blocks(stream))
        assert (caught.value.block, caught.value.offset) == (bisect.bisect(ends, cut) - 1, cut), str(caught.value)


def test_a_file_is_read_as_its_bytes_are(open_stream):
    # Columns far longer than the first pieces read ahead, of fixed and varying width, nested, and
    # a second block that starts inside a piece.
    rows = 100_000
    blocks = [Block(["n", "s", "a"], ["UInt64", "String", "Array(Nullable(UInt16))"],
                    [list(range(rows)), [str(i) * (i % 7) for i in range(rows)], [[i % 3, None] * (i % 4)
                                                                                for i in range(rows)]]),
              Block(["n"], ["Int8"], [[-1, 2]])]
    data = io.BytesIO()
    write_blocks(data, blocks)
    assert list(read_blocks(open_stream("file", data.getvalue()))) == blocks


NESTED_BLOCKS = [Block(["m", "a", "t"], ["Map(String, UInt64)", "Array(UInt32)", "Tuple(UInt8, String)"],
                       [[{"k": 1, "l": 2}, {}], [[1, 2, 3], []], [(1, "x"), (2, "")]]),
                 Block(["s"], ["LowCardinality(String)"], [["a", "b"]])]


@pytest.mark.parametrize("kind", ["regular", "cut short", "gzip", "empty"])
def test_a_file_is_read_in_place(tmp_path, kind):
    # A regular file is read through its descriptor, never mapped; a gzip file is read through its
    # decompressor, its descriptor holding the compressed bytes. The file is left where an io.BytesIO
    # is: after the last block read.
    import gzip

    written = io.BytesIO()
    write_blocks(written, NESTED_BLOCKS)
    data = written.getvalue()
    content = {"cut short": data + ARRAY_COLUMN + write_length(5), "empty": b""}.get(kind, data)
    opener = gzip.open if kind == "gzip" else open
    path = tmp_path / "data"
    with opener(path, "wb") as out:
        out.write(content)
    read = []
    with opener(path, "rb") as f:
        with pytest.raises(NativeFormatError, match="the stream ends after 1") if kind == "cut short" else contextlib.nullcontext():
            for block in read_blocks(f):
                read.append(block)
        assert read == ([] if kind == "empty" else NESTED_BLOCKS)
        assert f.tell() == len(data if content else b"")
    gc.collect()  # an error's traceback holds the reader in a cycle with its frames
    with open("/proc/self/maps") as maps:
        assert str(path) not in maps.read()


# Four blocks of 8 MB: more than the reader holds after the first block, so that the last is read
# from the file only after the file has been cut short.
BIG_BLOCK = Block(["u"], ["UInt64"], [list(range(1_000_000))])
SHRUNK = {"inside a body": 1000, "inside a header": 3}


@pytest.mark.parametrize("reader", ["read_blocks", "read_arrow"])
@pytest.mark.parametrize("cut", SHRUNK.values(), ids=SHRUNK)
def test_a_file_shrunk_while_read_fails_like_a_short_stream(tmp_path, run_python, reader, cut):
    # Another process cutting a file short while it is read must not kill this one (as a page of a
    # mapped file past its new end would, with SIGBUS); the reader then fails as for the bytes that
    # are left, and the blocks read before keep their values. Run apart, so that a fault fails the test.
    written = io.BytesIO()
    write_blocks(written, [BIG_BLOCK] * 4)
    data = written.getvalue()
    cut += 3 * len(data) // 4
    path = tmp_path / "data.native"
    path.write_bytes(data)
    out = run_python(f"""
        import os
        from brackwell.native import NativeFormatError, {reader}
        with open({str(path)!r}, "rb") as f:
            blocks = iter({reader}(f))
            first = next(blocks)
            os.truncate({str(path)!r}, {cut})
            try:
                for block in blocks:
                    pass
            except NativeFormatError as error:
                print(str(error))
            os.truncate({str(path)!r}, 0)
        column = first.columns[0] if {reader == "read_blocks"} else memoryview(first["u"]).tolist()
        print(column[:3], column[-1])
    """)
    import brackwell.native

    with pytest.raises(NativeFormatError) as short:
        for _ in getattr(brackwell.native, reader)(io.BytesIO(data[:cut])):
            pass
    assert short.value.block == 3
    assert out.splitlines() == [str(short.value), "[0, 1, 2] 999999"]


@pytest.mark.parametrize("reader", ["read_blocks", "read_arrow"])
def test_a_file_is_read_a_few_blocks_at_a_time(tmp_path, reader):
    # A regular file is read into memory of our own, in pieces: never the whole file at once.
    import brackwell.native

    written = io.BytesIO()
    write_blocks(written, [Block(["u"], ["UInt64"], [list(range(1 << 16))])] * 64)
    path = tmp_path / "data.native"
    path.write_bytes(written.getvalue())
    gc.collect()
    tracemalloc.start()
    try:
        with open(path, "rb") as f:
            assert sum(1 for _ in getattr(brackwell.native, reader)(f)) == 64
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < path.stat().st_size // 2


def test_offsets_are_positions_in_the_file(tmp_path):
    path = tmp_path / "data"
    path.write_bytes(b"junk" + BASIC.native[:100])
    with open(path, "rb") as stream:
        stream.seek(4)
        with pytest.raises(NativeFormatError) as caught:
            list(read_blocks(stream))
    assert caught.value.offset == 104
    assert "at byte 104" in str(caught.value)


ONE_ROW = b"\x01\x01"  # one column, one row
ARRAY_COLUMN = ONE_ROW + header("a", "Array(UInt8)")
SECOND_BLOCK = b"\x00\x00" + ONE_ROW + header("x", "UInt16")

MALFORMED = {
    "too many columns": (write_length(MAX_COLUMNS + 1), 0, None, f"column count of {MAX_COLUMNS + 1} is beyond"),
    "an over-long row count": (b"\x01" + b"\xff" * 11, 0, None, "expected the row count: length prefix is longer"),
    "too many rows": (b"\x01" + write_length(MAX_ROWS + 1), 0, None, f"row count of {MAX_ROWS + 1} is beyond"),
    "rows without columns": (b"\x00\x05", 0, None, "a block without columns cannot have rows, found 5"),
    "a long name": (ONE_ROW + write_length(MAX_NAME_BYTES + 1), 0, 0,
                    f"the column name claims {MAX_NAME_BYTES + 1} bytes, beyond the limit"),
    "a long type name": (ONE_ROW + text("a") + write_length(MAX_TYPE_BYTES + 1), 0, "a",
                         f"the type name claims {MAX_TYPE_BYTES + 1} bytes"),
    "a name that is not UTF-8": (ONE_ROW + b"\x02\xff\xfe", 0, 0, "the column name is not UTF-8 text"),
    "a short Array body": (ARRAY_COLUMN + b"\x00", 0, "a",
                        f"cannot read 1 rows of Array(UInt8) starting at byte {len(ARRAY_COLUMN)}: "),
    "a short value in the second block": (SECOND_BLOCK + b"\x01", 1, "x",
                                          f"cannot read 1 rows of UInt16 starting at byte {len(SECOND_BLOCK)}: "),
}


@pytest.mark.parametrize("data, block, column, message", MALFORMED.values(), ids=MALFORMED)
def test_malformed_input(data, block, column, message):
    with pytest.raises(NativeFormatError) as caught:
        read_all(data)
    error = caught.value
    assert isinstance(error, ValueError)
    assert (error.block, error.column) == (block, column)
    assert message in str(error)


def test_text_streams_are_refused():
    with pytest.raises(TypeError, match="read from a binary stream, its read.. gave str"):
        list(read_blocks(io.StringIO("\x01\x00")))


HUGE_CLAIMS = {
    "name": ONE_ROW + write_length(MAX_NAME_BYTES) + b"abc",
    "type name": ONE_ROW + text("a") + write_length(MAX_TYPE_BYTES) + b"UInt",
    "string value": ONE_ROW + header("s", "String") + write_length(2**40) + b"abc",
    "rows": b"\x01" + write_length(MAX_ROWS) + header("s", "Nullable(String)") + b"\x00\x00\x01x",
    "columns": write_length(MAX_COLUMNS) + ONE_ROW + header("a", "UInt8") + b"\x07",
}


@pytest.mark.parametrize("kind", ["BytesIO", "file"])
@pytest.mark.parametrize("data", HUGE_CLAIMS.values(), ids=HUGE_CLAIMS)
def test_huge_claims_fail_without_allocating_for_them(data, kind, open_stream):
    stream = open_stream(kind, data)
    tracemalloc.start()
    try:
        with pytest.raises(NativeFormatError):
            list(read_blocks(stream))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 256 * 1024


def test_block_from_rows_and_back():
    rows = [(1, "a", None), (2, "b", 2.5)]
    block = Block.from_rows(("x", "y", "z"), ("UInt8", "String", "Nullable(Float64)"), iter(rows))
    assert block.columns == [[1, 2], ["a", "b"], [None, 2.5]]
    assert (block.names, block.row_count, block.rows()) == (["x", "y", "z"], 2, rows)
    assert Block([], [], []).row_count == 0


def changed(block):
    block.columns[1].append(3)
    return block


@pytest.mark.parametrize("make, exception, message", [
    (lambda: Block(["a"], ["UInt8", "UInt8"], [[1]]), ValueError, "got 1 names, 2 types and 1 columns"),
    (lambda: Block(["a", "b"], ["UInt8", "UInt8"], [[1], [1, 2]]), ValueError, "equally long, got lengths [1, 2]"),
    (lambda: Block([b"a"], ["UInt8"], [[1]]), TypeError, "column names must be str, got bytes"),
    (lambda: Block(["a"], [None], [[1]]), TypeError, "column types must be str, got NoneType"),
    (lambda: Block.from_rows(["a", "b"], ["UInt8", "UInt8"], [(1, 2), (3,)]), ValueError,
     "row 1 has 1 values for 2 columns"),
    (lambda: write_block(io.BytesIO(), changed(Block(["a", "b"], ["UInt8", "UInt8"], [[1], [2]]))), ValueError,
     "equally long, got lengths [1, 2]"),
])
def test_block_shape_errors(make, exception, message):
    with pytest.raises(exception) as caught:
        make()
    assert message in str(caught.value)


@pytest.mark.parametrize("type_name, values, exception, note", [
    ("UInt8", [1, 256], OverflowError, "writing column 'bad' (UInt8), row 1"),
    ("String", ["x", "y", 3], TypeError, "writing column 'bad' (String), row 2"),
    ("Nullable(Int8)", [None, 1, 300], OverflowError, "writing column 'bad' (Nullable(Int8)), row 2"),
    ("Enum8('a' = 1)", ["b", "a"], ValueError, "writing column 'bad' (Enum8('a' = 1)), row 0"),
    ("Array(UInt8)", [[1], [2, 256]], OverflowError, "writing column 'bad' (Array(UInt8)), row 1"),
    ("AggregateFunction(sum, UInt64)", [b"\x01" + bytes(7)], ValueError,
     "writing column 'bad' (AggregateFunction(sum, UInt64))"),
    ("Time64(3)", [datetime.timedelta(hours=1000)], ValueError, "writing column 'bad' (Time64(3)), row 0"),
])
def test_write_errors_name_the_column_and_row_and_write_nothing(type_name, values, exception, note):
    out = io.BytesIO()
    block = Block(["good", "bad"], ["UInt8", type_name], [[0] * len(values), values])
    with pytest.raises(exception) as caught:
        write_block(out, block)
    assert caught.value.__notes__ == [note]
    assert out.getvalue() == b""


@pytest.mark.parametrize("cut", [0, 5, 60, 400, len(BASIC.native)])
def test_reading_leaks_nothing(assert_no_leaks, cut):
    data = BASIC.native[:cut]
    complete = cut in block_ends(BASIC.native)
    assert_no_leaks(lambda: read_all(data), None if complete else NativeFormatError, repeat=100)


NOT_UTF8 = Block(["s", "n"], ["String", "Nullable(String)"], [[b"ok", b"\xff\xfe"], [None, b"caf\xe9"]])


@pytest.mark.parametrize("options, expected", [
    ({"strings": "bytes"}, [[b"ok", b"\xff\xfe"], [None, b"caf\xe9"]]),
    ({"string_errors": "replace"}, [["ok", "\ufffd\ufffd"], [None, "caf\ufffd"]]),
    ({"string_errors": "surrogateescape"}, [["ok", "\udcff\udcfe"], [None, "caf\udce9"]]),
])
def test_strings_that_are_not_utf8_are_read_as_the_caller_asks(options, expected):
    data = io.BytesIO()
    write_blocks(data, [NOT_UTF8])
    (block,) = read_blocks(io.BytesIO(data.getvalue()), **options)
    assert block.columns == expected
    if options.get("strings") == "bytes":
        again = io.BytesIO()
        write_blocks(again, [block])
        assert again.getvalue() == data.getvalue()  # the original bytes survive a round trip


def test_strings_that_are_not_utf8_fail_strict_reading():
    data = io.BytesIO()
    write_blocks(data, [NOT_UTF8])
    with pytest.raises(NativeFormatError, match="column 's'.*can't decode byte 0xff"):
        list(read_blocks(io.BytesIO(data.getvalue())))
    with pytest.raises(ValueError, match="strings must be 'str' or 'bytes'"):
        list(read_blocks(io.BytesIO(data.getvalue()), strings="text"))


def test_stops_at_an_aggregate_function_column():
    # A file ClickHouse wrote, with a String column after the states of sum(UInt64).
    data = (clickhouse_fixture.FIXTURES / "clickhouse_aggregate.native").read_bytes()
    states_start = data.index(b"AggregateFunction(sum, UInt64)") + len("AggregateFunction(sum, UInt64)")
    with pytest.raises(NativeFormatError) as caught:
        list(read_blocks(io.BytesIO(data)))
    assert (caught.value.block, caught.value.column, caught.value.offset) == (0, "s", states_start)
    assert "AggregateFunction states have no layout brackwell can read" in str(caught.value)


def binary_header(name, type_name):
    from brackwell.common.columns.info import binary_type
    return text(name) + binary_type(type_name)


ARRAY_IN_BINARY = ONE_ROW + binary_header("a", "Array(UInt8)") + (1).to_bytes(8, "little") + b"\x07"


@pytest.mark.parametrize("kind", STREAM_KINDS)
def test_type_names_in_binary(kind, open_stream):
    data = ARRAY_IN_BINARY + b"\x01\x02" + binary_header("n", "Nullable(String)") + b"\x01\x00\x00\x02hi"
    blocks = list(read_blocks(open_stream(kind, data), type_names="binary"))
    assert [(b.names, b.types, b.columns) for b in blocks] == [
        (["a"], ["Array(UInt8)"], [[[7]]]), (["n"], ["Nullable(String)"], [[None, "hi"]])]
    with pytest.raises(NativeFormatError, match="expected the type in binary") as caught:
        list(read_blocks(open_stream(kind, ONE_ROW + text("a") + b"\xfe"), type_names="binary"))
    assert (caught.value.block, caught.value.column) == (0, "a")


LEAK_CASES = {
    "a value its type refuses": (lambda: write_block(io.BytesIO(), Block(["a"], ["Nullable(UInt8)"], [[None, 256]])),
                                 OverflowError),
    "nullable and NaN-as-NULL columns written": (
        lambda: write_block(io.BytesIO(), Block(["n", "f"], ["Nullable(UInt8)", "Nullable(Int8)"], [[None, 1], [float("nan"), 2]])),
        None),
    "a nested value its type refuses": (
        lambda: write_block(io.BytesIO(), Block(["m"], ["Map(String, UInt8)"], [[{"k": 1}, {"k": 256}]])), OverflowError),
    "a type that does not parse": (lambda: write_block(io.BytesIO(), Block(["a"], ["Nope"], [[1]])), ValueError),
    "strings replaced": (lambda: list(read_blocks(io.BytesIO(native_of(NOT_UTF8)), string_errors="replace")), None),
    "strings as bytes": (lambda: list(read_blocks(io.BytesIO(native_of(NOT_UTF8)), strings="bytes")), None),
    "strict strings refused": (lambda: list(read_blocks(io.BytesIO(native_of(NOT_UTF8)))), NativeFormatError),
    "a nested column read in pieces": (lambda: list(read_blocks(pieces(ARRAY_COLUMN + b"\x01" + bytes(7) + b"\x05"))), None),
    "a nested column cut short": (lambda: list(read_blocks(pieces(ARRAY_COLUMN + b"\x01"))), NativeFormatError),
    "type names in binary": (lambda: list(read_blocks(io.BytesIO(ARRAY_IN_BINARY), type_names="binary")), None),
    "a stream over a buffer": (lambda: _read_through(BufferReader(bytearray(b"abcdef"))), None),
    "a stream over what is no buffer": (lambda: BufferReader(1), TypeError),
    "a stream moved before its start": (lambda: BufferReader(b"ab").seek(-1), ValueError),
    "a type name in binary that is none": (
        lambda: list(read_blocks(io.BytesIO(ONE_ROW + text("a") + b"\xfe"), type_names="binary")), NativeFormatError),
}


def _read_through(reader):
    """What a BufferReader gives: reads, moves, and its whole buffer."""
    return reader.read(2), reader.seek(5), reader.read(9), reader.read(), reader.tell(), reader.seek(1), \
        reader.read(None), bytes(memoryview(reader))


def test_a_stream_over_a_buffer_reads_as_a_bytes_io_does():
    assert _read_through(BufferReader(memoryview(b"abcdef"))) == (b"ab", 5, b"f", b"", 6, 1, b"bcdef", b"abcdef")


def native_of(*blocks):
    out = io.BytesIO()
    write_blocks(out, blocks)
    return out.getvalue()


def pieces(data):
    return [data[i:i + 3] for i in range(0, len(data), 3)]


@pytest.mark.parametrize("operation, exception", LEAK_CASES.values(), ids=LEAK_CASES)
def test_block_reader_and_writer_leak_nothing(assert_no_leaks, operation, exception):
    assert_no_leaks(operation, exception, repeat=50)
