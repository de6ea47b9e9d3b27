"""Columns of nested types (Array, Tuple, Map, Nested, LowCardinality, geo) on malformed input and
values that do not fit, through Column and brackwell.native; test_interop_composite.py proves the
well-formed bytes against ClickHouse."""
import collections.abc
import copy
import io
import pickle
import re

import pytest

from brackwell.common.columns.column import Column
from brackwell.common.dtypes.composite import MAX_DEPTH, MAX_ELEMENTS, CompositeDType
from brackwell.common.length import write_length
from brackwell.native import Block, NativeFormatError, read_blocks, write_block
from test_properties import peak_allocation


def u64(*values):
    return b"".join(value.to_bytes(8, "little") for value in values)


def header(type_name, rows=1, name="c"):
    """A one-column block up to its body."""
    return b"\x01" + write_length(rows) + write_length(len(name)) + name.encode() + \
        write_length(len(type_name)) + type_name.encode()


def written(type_name, values):
    out = io.BytesIO()
    write_block(out, Block(["c"], [type_name], [values]))
    return out.getvalue()


def read_all(data, **options):
    return list(read_blocks(io.BytesIO(data), **options))


VERSION = u64(1)  # the dictionary version in front of every LowCardinality body
FLAGS = 0x600  # the dictionary of this block, with its keys, indexes of UInt8


def lc(keys, indexes, flags=FLAGS, count=None, index_count=None):
    """A LowCardinality(UInt8) body: its keys (with the default first) and one UInt8 index per row."""
    return (VERSION + u64(flags, len(keys) if count is None else count) + bytes(keys)
            + u64(len(indexes) if index_count is None else index_count) + bytes(indexes))


# (type, rows, body, message): each body is refused with NativeFormatError naming the block, the
# column, where the body started and what is wrong with it.
MALFORMED = {
    "offsets that decrease": ("Array(UInt8)", 2, u64(2, 1) + b"\x01\x02",
                              "the offsets of Array(UInt8) decrease at row 1: 1 after 2"),
    "offsets past the data": ("Array(UInt8)", 1, u64(3) + b"\x01\x02",
                              "unexpected end of stream reading UInt8"),
    "offsets past the limit": ("Array(Array(UInt8))", 1, u64(1, 2**40),
                               f"Array(UInt8) claims {2**40} elements, beyond the limit of {MAX_ELEMENTS}"),
    "an offset of an inner array past the data": ("Array(Array(String))", 1, u64(1, 2),
                                                  "unexpected end of stream"),
    "a Tuple element cut short": ("Tuple(UInt8, UInt16)", 1, b"\x01\x02", "unexpected end of stream reading UInt16"),
    "an empty Tuple's rows cut short": ("Tuple()", 3, b"00", "expected the rows of Tuple() of 3 bytes"),
    "a Map key twice": ("Map(String, UInt8)", 1, u64(2) + b"\x01a\x01a\x01\x02",
                        "row 0 of Map(String, UInt8) holds a key more than once"),
    "Map keys a dict cannot hold": ("Map(Array(UInt8), UInt8)", 1, u64(1) + u64(0) + b"\x07",
                                    "row 0 of Map(Array(UInt8), UInt8) has keys that a dict cannot hold"),
    "an unknown dictionary version": ("LowCardinality(UInt8)", 1, u64(2) + u64(FLAGS, 1, 0, 1, 0),
                                      "unknown dictionary serialization version 2 of LowCardinality(UInt8)"),
    "an index beyond the dictionary": ("LowCardinality(UInt8)", 3, lc([0, 5], [0, 1, 2]),
                                       "LowCardinality(UInt8) has an index 2 beyond its 2 dictionary entries"),
    "indexes without a dictionary": ("LowCardinality(UInt8)", 1, lc([], [0]),
                                     "has an index 0 beyond its 0 dictionary entries"),
    "an unknown index type": ("LowCardinality(UInt8)", 1, lc([0], [0], flags=0x604),
                              "unknown dictionary flags 0x604 of LowCardinality(UInt8)"),
    "unknown flags": ("LowCardinality(UInt8)", 1, lc([0], [0], flags=0x1600), "unknown dictionary flags 0x1600"),
    "a shared dictionary": ("LowCardinality(UInt8)", 1, lc([0], [0], flags=0x500),
                            "refers to a shared dictionary, which Native blocks do not carry (flags 0x500)"),
    "no keys of its own": ("LowCardinality(UInt8)", 1, lc([0], [0], flags=0x400), "refers to a shared dictionary"),
    "fewer indexes than rows": ("LowCardinality(UInt8)", 2, lc([0], [0, 0], index_count=1),
                                "LowCardinality(UInt8) has 1 indexes for 2 rows"),
    "a dictionary past the limit": ("LowCardinality(String)", 1, lc([], [], count=2**40),
                                    f"claims {2**40} dictionary entries, beyond the limit of {MAX_ELEMENTS}"),
    "a dictionary past the data": ("LowCardinality(UInt64)", 1, lc([], [], count=2**31 - 2), "unexpected end of stream"),
    "a type nested too deep": ("Array(" * MAX_DEPTH + "UInt8" + ")" * MAX_DEPTH, 1, u64(0),
                               f"nested deeper than {MAX_DEPTH} levels"),
    "a type nested past the parser": ("Tuple(" * 100_000 + "UInt8" + ")" * 100_000, 1, b"\x00",
                                      "while parsing a ClickHouse type name"),
    "a composite inside Nullable": ("Nullable(Array(UInt8))", 1, u64(0), "Array cannot be inside Nullable"),
}


@pytest.mark.parametrize("type_name, rows, body, message", MALFORMED.values(), ids=MALFORMED)
def test_malformed_bodies_are_refused(type_name, rows, body, message):
    start = header(type_name, rows, name="x")
    second = written("UInt8", [1])  # the body is in a second block
    with pytest.raises(NativeFormatError) as caught:
        read_all(second + start + body)
    error = caught.value
    assert (error.block, error.column) == (1, "x")
    assert f"cannot read {rows} rows of {type_name} starting at byte {len(second + start)}: " in str(error)
    assert message in str(error)
    assert len(second + start) <= error.offset <= len(second + start + body)


class Trickle:
    """A binary stream that is not in memory, read through its read()."""

    def __init__(self, data):
        self.source = io.BytesIO(data)

    def read(self, size=-1):
        return self.source.read(size)

    def tell(self):
        return self.source.tell()


def read_engine(stream, type_name, rows, **options):
    engine = CompositeDType(stream, type_name, rows)
    for name, value in options.items():
        setattr(engine, name, value)
    return engine.read()


def outcome(read):
    try:
        return read()
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize("type_name, rows, body, message", list(MALFORMED.values())[:-3], ids=list(MALFORMED)[:-3])
def test_a_stream_not_in_memory_reads_as_memory_does(type_name, rows, body, message):
    in_memory, trickle = io.BytesIO(body), Trickle(body)
    expected = outcome(lambda: read_engine(in_memory, type_name, rows))
    assert message in expected[1]
    assert outcome(lambda: read_engine(trickle, type_name, rows)) == expected
    assert trickle.tell() == in_memory.tell()


STREAMED = {
    "Array(UInt8)": [[1, 2], [], [3]] * 30_000,  # offsets of many pieces
    "Map(String, UInt64)": [{"a": 1, "b": 2}, {}, {"a": 3}] * 5_000,
    "Tuple(a UInt64, b Nullable(String))": [(1, "x"), (2, None)] * 5_000,
    "LowCardinality(Nullable(String))": ["a", None, "b", ""] * 5_000,
    "Array(Tuple())": [[()], []] * 3,
}


@pytest.mark.parametrize("type_name, rows", STREAMED.items(), ids=STREAMED)
def test_a_stream_not_in_memory_reads_whole_columns(type_name, rows):
    body = write_body(type_name, rows) + b"next"
    options = {"map_pairs": True, "string_codec": {"as_bytes": True}}
    trickle, in_memory = Trickle(body), io.BytesIO(body)
    assert read_engine(trickle, type_name, len(rows)) == rows
    assert trickle.read() == b"next"
    assert read_engine(Trickle(body), type_name, len(rows), **options) == \
        read_engine(in_memory, type_name, len(rows), **options)
    assert in_memory.read() == b"next"


def test_a_stream_that_reads_no_bytes_is_refused():
    class Text(io.StringIO):
        pass
    with pytest.raises(TypeError, match="a stream's read\\(\\) must give bytes, not str"):
        read_engine(Text("abcdefgh"), "Array(UInt8)", 1)


# Tiny inputs that claim 2**31 - 2 elements, rows or dictionary entries, of every kind of node, or
# 2**40, past the limit.
HUGE_CLAIMS = {
    "array elements past the limit": header("Array(UInt64)") + u64(2**40) + b"\x01",
    "dictionary entries past the limit": header("LowCardinality(String)") + lc([], [], count=2**40)[:24] + b"\x01x",
    "array elements": header("Array(UInt64)") + u64(2**31 - 2) + b"\x01",
    "inner array elements": header("Array(Array(String))") + u64(1, 2**31 - 2) + b"\x01",
    "rows of arrays": header("Array(UInt8)", rows=2**31 - 2) + u64(1),
    "rows of tuples": header("Tuple(String, Array(UInt8))", rows=2**31 - 2) + b"\x01x",
    "rows of empty tuples": header("Tuple()", rows=2**31 - 2) + b"000",
    "map entries": header("Map(String, UInt64)") + u64(2**31 - 2) + b"\x01k",
    "dictionary entries": header("LowCardinality(String)") + lc([], [], count=2**31 - 2)[:24] + b"\x01x",
    "dictionary indexes": header("LowCardinality(UInt8)", rows=2**31 - 2) + lc([0], [], index_count=2**31 - 2),
}


@pytest.mark.parametrize("data", HUGE_CLAIMS.values(), ids=HUGE_CLAIMS)
def test_huge_claims_fail_without_allocating_for_them(data):
    def read():
        with pytest.raises(NativeFormatError):
            read_all(data)
    assert peak_allocation(read) < 256 * 1024


@pytest.mark.parametrize("index_type", range(4))
def test_indexes_of_every_width_are_read(index_type):
    width = 1 << index_type
    indexes = b"".join(index.to_bytes(width, "little") for index in [2, 0, 1, 2])
    body = VERSION + u64(FLAGS | index_type, 3) + bytes([0, 7, 9]) + u64(4) + indexes
    [block] = read_all(header("LowCardinality(UInt8)", 4) + body)
    assert block.columns == [[9, 0, 7, 9]]


def test_blocks_without_rows_have_no_body():
    """Not even the dictionary version of a LowCardinality: what follows is the next block."""
    empty = header("Map(LowCardinality(String), Array(LowCardinality(String)))", rows=0)
    following = written("LowCardinality(String)", ["x"])
    assert written("Map(LowCardinality(String), Array(LowCardinality(String)))", []) == empty
    blocks = read_all(empty + following)
    assert [block.columns for block in blocks] == [[[]], [["x"]]]


# (type, rows that fit, a row that does not, its error, what the error says)
MISFITS = [
    ("Array(UInt8)", [[1], []], "ab", TypeError, "expected a list for Array(UInt8), got str"),
    ("Array(UInt8)", [[1], []], {1: 2}, TypeError, "expected a list for Array(UInt8), got dict"),
    ("Array(UInt8)", [[1], []], [1, 256], OverflowError, "int out of range for UInt8 (0 to 255)"),
    ("Array(Array(String))", [[["a"]]], [["a", 1]], TypeError, "String column expects str or bytes, got int"),
    ("Tuple(UInt8, String)", [(1, "a")], (1,), ValueError, "expected a tuple of 2 values for Tuple(UInt8, String), got 1"),
    ("Tuple(UInt8, String)", [(1, "a")], 1, TypeError, "expected a tuple for Tuple(UInt8, String), got int"),
    ("Tuple(UInt8, String)", [(1, "a")], ("a", 1), TypeError, "UInt8 column expects an int, got str"),
    ("Tuple()", [()], (1,), ValueError, "expected a tuple of 0 values for Tuple(), got 1"),
    ("Map(String, UInt8)", [{"a": 1}, [("a", 1), ("a", 2)]], [1], TypeError,
     "expected a dict or (key, value) pairs for Map(String, UInt8), got an item of type int"),
    ("Map(String, UInt8)", [{"a": 1}], [("a", 1, 2)], TypeError, "got an item of type tuple"),
    ("Map(String, UInt8)", [{"a": 1}], {"a": 256}, OverflowError, "int out of range for UInt8"),
    ("Map(String, UInt8)", [{"a": 1}], {1: 1}, TypeError, "String column expects str or bytes, got int"),
    ("LowCardinality(String)", ["a", "b"], 1, TypeError, "String column expects str or bytes, got int"),
    ("LowCardinality(String)", ["a"], None, TypeError, "cannot write None to a non-Nullable String column"),
    ("LowCardinality(String)", ["a"], ["unhashable"], TypeError, "unhashable type: 'list'"),
    ("LowCardinality(Nullable(UInt8))", [None, 1], 256, OverflowError, "int out of range for UInt8"),
    ("Nested(a UInt8, b String)", [[(1, "x")]], [(1,)], ValueError, "expected a tuple of 2 values"),
    ("Point", [(1.0, 2.0)], (1.0,), ValueError, "expected a tuple of 2 values for Point, got 1"),
    ("Polygon", [[[(1.0, 2.0)]]], [[(1.0, "x")]], TypeError, "Float64 column expects a float or an int, got str"),
]


@pytest.mark.parametrize("type_name, good, bad, exception, message", MISFITS)
def test_a_row_that_does_not_fit_is_refused_whole(type_name, good, bad, exception, message):
    out = io.BytesIO()
    with pytest.raises(exception, match=re.escape(message)) as caught:
        write_block(out, Block(["c"], [type_name], [[*good, bad]]))
    assert caught.value.__notes__ == [f"writing column 'c' ({type_name}), row {len(good)}"]
    assert out.getvalue() == b""

    # A column keeps the rows before the failing one and nothing of it, as a loop of write would.
    column = Column("c", type_name)
    with pytest.raises(exception, match=re.escape(message)):
        column.write_many([*good, bad, *good])
    assert (column.total_rows, column.pos) == (len(good), column.tell())
    alone = Column("c", type_name)
    alone.write_many(good)
    assert column.clear() == alone.clear()


class Misleading(collections.abc.Sequence):
    """A sequence whose len() says one value less than it holds."""

    def __init__(self, *values):
        self.values = values

    def __len__(self):
        return len(self.values) - 1

    def __getitem__(self, index):
        return self.values[index]


@pytest.mark.parametrize("type_name, rows, read", [
    ("Array(UInt8)", [Misleading(1, 2, 3), [4]], [[1, 2, 3], [4]]),
    ("Tuple(UInt8, Array(UInt8))", [Misleading(1, Misleading(2, 3))], [(1, [2, 3])]),
    ("Map(String, UInt8)", [Misleading(("a", 1), ("b", 2))], [{"a": 1, "b": 2}]),
])
def test_sequences_are_written_as_they_iterate(type_name, rows, read):
    [block] = read_all(written(type_name, rows))
    assert block.columns == [read]


def test_a_tuple_with_more_values_than_its_len_is_refused():
    with pytest.raises(ValueError, match=re.escape("expected a tuple of 2 values for Tuple(UInt8, UInt8), got 3")):
        written("Tuple(UInt8, UInt8)", [Misleading(1, 2, 3)])


def test_a_writer_takes_only_row_writers_as_children():
    from brackwell.common.dtypes import rows
    with pytest.raises(TypeError, match="expected a row writer, got object"):
        rows.array("Array(String)", object())


# Rows of several nested types, and what a second column after them holds.
COLUMNS = [
    ("Array(Array(Nullable(String)))", [[["a", None], []], [], [[None]]]),
    ("Tuple(a UInt8, b Map(String, Array(UInt8)))", [(1, {"k": [1]}), (2, {})]),
    ("LowCardinality(Nullable(String))", [None, "a", "a", ""]),
    ("Array(LowCardinality(String))", [[], ["a", "b"], []]),
    ("MultiPolygon", [[[[(1.0, 2.0)]], []], []]),
    ("Tuple()", [(), ()]),
]


@pytest.mark.parametrize("type_name, rows", COLUMNS, ids=[name for name, _ in COLUMNS])
def test_columns_read_iterate_and_skip(type_name, rows):
    column = Column("c", type_name)
    column.write_many(rows)
    data = column.clear()
    body = data[column.info.header_length:]

    def at_body():
        stream = io.BytesIO(body + b"next")
        return stream, Column("c", type_name, stream, len(rows))
    stream, reader = at_body()
    assert list(reader) == rows and stream.read() == b"next"
    stream, skipper = at_body()
    skipper.skip()
    assert stream.read() == b"next"
    stream, reader = at_body()
    assert reader.read() == rows and reader.read() is reader.data


@pytest.mark.parametrize("type_name, rows", COLUMNS, ids=[name for name, _ in COLUMNS])
@pytest.mark.parametrize("duplicate", [lambda obj: pickle.loads(pickle.dumps(obj)), copy.deepcopy],
                         ids=["pickle", "deepcopy"])
def test_columns_pickle(type_name, rows, duplicate):
    writer = Column("c", type_name)
    restored = duplicate(writer)
    assert type(restored.dtype) is CompositeDType and restored.dtype.name == type_name
    restored.write_many(rows)
    expected = Column("c", type_name)
    expected.write_many(rows)
    assert restored.clear() == expected.clear()

    body = written(type_name, rows)[len(header(type_name, len(rows))):]
    reader = duplicate(Column("c", type_name, io.BytesIO(body), len(rows)))
    assert reader.read() == rows


def test_a_composite_dtype_pickles_its_options_and_its_rows():
    engine = CompositeDType(io.BytesIO(), "Map(String, String)", 3)
    engine.string_codec, engine.map_pairs = {"as_bytes": True}, True
    restored = pickle.loads(pickle.dumps(engine))
    assert (restored.name, restored.total_rows, restored.string_codec, restored.map_pairs) == (
        "Map(String, String)", 3, {"as_bytes": True}, True)
    engine.write({"a": "b"})
    restored = pickle.loads(pickle.dumps(engine))
    assert (restored.total_rows, restored.string_codec, restored.tell()) == (4, {"as_bytes": True}, engine.tell())
    assert restored.clear() == engine.clear()


# The leak checks: reading, writing and the errors of both, for each kind of node.
LEAK_TYPE = "Map(LowCardinality(String), Array(Tuple(a Nullable(UInt8), b String)))"
LEAK_ROWS = [{"k": [(None, "x"), (1, "")]}, {}, {"j": []}]
LEAK_DATA = written(LEAK_TYPE, LEAK_ROWS)


def write_rows(type_name, rows):
    column = Column("c", type_name)
    column.write_many(rows)
    return column.clear()


def write_body(type_name, rows):
    engine = CompositeDType(None, type_name)
    engine.write_many(rows)
    return engine.clear()


LEAK_BODY = write_body(LEAK_TYPE, LEAK_ROWS)


def write_misfit():
    Column("c", "Map(String, Tuple(UInt8, String))").write_many([{"a": (1, "x")}, {"b": (1,)}])


class Pairs(collections.abc.Mapping):
    """A mapping that is not a dict, whose items a Map writer asks for."""

    def __init__(self, items):
        self.items_ = dict(items)

    def __getitem__(self, key):
        return self.items_[key]

    def __iter__(self):
        return iter(self.items_)

    def __len__(self):
        return len(self.items_)


@pytest.mark.parametrize("operation, exception", [
    (lambda: read_all(LEAK_DATA), None),
    (lambda: read_all(LEAK_DATA, maps="pairs", strings="bytes"), None),
    (lambda: read_all(LEAK_DATA[:-3]), NativeFormatError),
    (lambda: read_engine(Trickle(LEAK_BODY), LEAK_TYPE, 3), None),
    (lambda: read_engine(Trickle(LEAK_BODY[:-3]), LEAK_TYPE, 3), EOFError),
    (lambda: read_engine(io.BytesIO(LEAK_BODY), LEAK_TYPE, 3, map_pairs=True, string_codec={"errors": "replace"}), None),
    (lambda: read_all(header("LowCardinality(UInt8)", 3) + lc([0, 5], [0, 1, 2])), NativeFormatError),
    (lambda: read_all(header("Map(String, UInt8)") + u64(2) + b"\x01a\x01a\x01\x02"), NativeFormatError),
    (lambda: written("Array(Array(Nullable(String)))", [[["a", None], []], []]), None),
    (lambda: pickle.loads(pickle.dumps(Column("c", "Nested(a UInt8)"))), None),
    (write_misfit, ValueError),
    (lambda: write_rows("Array(Nullable(Float32))", [[1.5, None, float("nan")], ()]), None),
    (lambda: write_rows("Map(String, UInt8)", [Pairs({"a": 1}), [("b", 2)], {"c": 300}]), OverflowError),
    (lambda: write_rows("Map(String, UInt8)", [[("a", 1), "bc"]]), TypeError),
    (lambda: write_rows("Array(UInt8)", [[1], "text"]), TypeError),
    (lambda: write_rows("LowCardinality(Nullable(String))", ["a", None, b"a", "b"]), None),
    (lambda: write_rows("LowCardinality(UInt8)", [1, 2, 256]), OverflowError),
    (lambda: write_rows("Array(Variant(String, UInt8))", [["a", 1], [None], [2.5]]), TypeError),
    (lambda: write_rows("Tuple(UInt8, Array(String))", [(1, ["a"]), (2, [3])]), TypeError),
], ids=["read", "read as pairs and bytes", "read cut short", "read a stream", "read a stream cut short",
        "read as pairs with an error handler", "bad index", "Map key twice", "write", "pickle",
        "write a misfit", "write NaN and None", "write a Map beyond its value type", "write a Map item that is no pair",
        "write text as an Array", "write a dictionary", "write a dictionary key beyond its type",
        "write a misfit variant inside an Array", "write a misfit element of a Tuple"])
def test_no_leaks(assert_no_leaks, operation, exception):
    assert_no_leaks(operation, exception, repeat=100)


def test_a_batch_is_added_once():
    writer = CompositeDType(None, "Array(Tuple(UInt8, LowCardinality(String)))").node.writer()
    commit = writer.encode([[(1, "a")], []])
    assert writer.size() == 0  # encoded, not yet added
    commit()
    size = writer.size()
    with pytest.raises(RuntimeError, match="already committed"):
        commit()
    assert writer.size() == size == len(b"".join(writer.body())) > 0
