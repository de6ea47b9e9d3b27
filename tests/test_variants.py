"""Variant and Dynamic columns: the types plain values are written as, Typed values, the forms of
Native input ClickHouse writes that its own tests here do not make (compact discriminators), malformed
input, rows a column refuses, copies and leaks."""
import copy
import datetime
import decimal
import io
import ipaddress
import json
import os
import pickle
import re
import subprocess
import sys
import uuid

import pytest

pytest.importorskip("brackwell.common.columns.info")
from brackwell.common.columns.column import Column  # noqa: E402
from brackwell.common.length import write_length  # noqa: E402
from brackwell.native import Block, NativeFormatError, read_blocks, write_block  # noqa: E402
from brackwell.typed import Typed  # noqa: E402
from test_composite import Pairs  # noqa: E402  (a Mapping that is no dict)
from test_properties import peak_allocation  # noqa: E402


def text(value):
    data = value if isinstance(value, bytes) else value.encode()
    return write_length(len(data)) + data


def block(type_name, rows, body):
    """A one-column block of `rows` rows of `type_name`, with the column body given."""
    return write_length(1) + write_length(rows) + text("c") + text(type_name) + body


def read(data, **options):
    return next(read_blocks(io.BytesIO(data), **options)).columns[0]


def written(type_name, rows):
    """What `rows` read back as, with their types, after a Column wrote them."""
    column = Column("c", type_name)
    column.write_many(rows)
    body = column.clear()[len(column.info.header):]
    return read(block(type_name, len(rows), body), variants="typed")


def u64(number):
    return number.to_bytes(8, "little")


# Blocks of every kind the module reads, for the fuzzer's seeds as well (fuzz/make_seeds.py).
SEED_BLOCKS = [
    ("Variant(String, UInt64, Array(Nullable(Int8)))", [1, "ab", None, Typed([1, None], "Array(Nullable(Int8))")]),
    ("Array(Variant(Tuple(a Int8, b String), LowCardinality(String)))", [[(1, "x"), "y", None], []]),
    ("Dynamic", [1, "ab", None, [1, 2], 2.5, datetime.date(2020, 1, 1), (1, "a"), {"k": [True]}]),
    ("JSON(max_dynamic_paths=2, a UInt8)", [{"a": 1, "b": {"c": "x"}, "d": [{"e": 1}]}, {}, {"f": [1, None], "g": 2.5}]),
    ("Dynamic(max_types=1)", [1, "ab", None, Typed(7, "UInt8"), Typed([1.5], "Array(Float32)")]),
    ("Map(String, Dynamic)", [{"a": 1, "b": None}, {}]),
    ("JSON(a.b UInt8, SKIP `c.d`, SKIP REGEXP 'x')", [{"a": {"b": 2}, "c": {"e": 1}, "y": [1]}, {}]),
]


# --- Writing ------------------------------------------------------------------------------------

@pytest.mark.parametrize("type_name, value, variant", [
    # what ClickHouse infers for such a JSON value first, then the types that can hold it
    ("Variant(UInt8, Int64, UInt64, String)", 7, "Int64"),
    ("Variant(UInt8, Int64, UInt64, String)", 2**63, "UInt64"),
    ("Variant(UInt8, Int32, String)", 7, "Int32"),
    ("Variant(UInt8, Int32, Float64)", 2**31, "Float64"),
    ("Variant(UInt8, Bool)", True, "Bool"),
    ("Variant(UInt8, String)", True, "UInt8"),
    ("Variant(Float32, Float64, String)", 0.5, "Float64"),
    ("Variant(Float32, String)", 3, "Float32"),
    ("Variant(FixedString(2), String)", "ab", "String"),
    ("Variant(FixedString(2), UInt8)", b"ab", "FixedString(2)"),
    ("Variant(Enum8('a' = 1), UInt8)", "a", "Enum8('a' = 1)"),
    ("Variant(LowCardinality(String), UInt8)", "ab", "LowCardinality(String)"),
    ("Variant(Date, Date32)", datetime.date(2000, 1, 1), "Date"),
    ("Variant(Date, Date32)", datetime.date(1900, 1, 1), "Date32"),
    ("Variant(DateTime, DateTime64(3))", datetime.datetime(2000, 1, 1), "DateTime64(3)"),
    ("Variant(Decimal(9, 2), Float64)", decimal.Decimal("1.25"), "Decimal(9, 2)"),
    ("Variant(UUID, String)", uuid.UUID(int=5), "UUID"),
    ("Variant(IPv4, IPv6)", ipaddress.IPv6Address("::1"), "IPv6"),
    ("Variant(Array(UInt8), Tuple(UInt8, UInt8))", [1, 2], "Array(UInt8)"),
    ("Variant(Array(UInt8), Tuple(UInt8, UInt8))", (1, 2), "Tuple(UInt8, UInt8)"),
    ("Variant(Map(String, UInt8), String)", {"a": 1}, "Map(String, UInt8)"),
    # a Typed value names its variant, in any spelling of the type
    ("Variant(UInt8, Int64, String)", Typed(7, "UInt8"), "UInt8"),
    ("Variant(Tuple(a UInt8, b String), String)", Typed((1, "x"), "Tuple(a UInt8,b String)"), "Tuple(a UInt8, b String)"),
])
def test_a_variant_value_goes_to_the_type_it_prefers(type_name, value, variant):
    [row] = written(type_name, [value])
    assert row == Typed(value.value if isinstance(value, Typed) else value, variant)


@pytest.mark.parametrize("value, type_name", [
    (1, "Int64"), (-2**63, "Int64"), (2**63, "UInt64"), (-2**63 - 1, "Int128"), (2**200, "Int256"),
    (True, "Bool"), (0.5, "Float64"), ("a", "String"), (b"a", "String"),
    (datetime.date(2000, 1, 1), "Date"), (datetime.date(1960, 1, 1), "Date32"),
    (datetime.datetime(2000, 1, 1, 0, 0, 0, 5), "DateTime64(6)"),
    (decimal.Decimal("-12.345"), "Decimal(9, 3)"), (decimal.Decimal("1e20"), "Decimal(38, 0)"),
    (uuid.UUID(int=1), "UUID"), (ipaddress.IPv4Address("1.2.3.4"), "IPv4"),
    ([1, 2], "Array(Int64)"), ([1, None], "Array(Nullable(Int64))"), ([1, 2.5], "Array(Float64)"),
    ([[1], []], "Array(Array(Int64))"), ((1, "a"), "Tuple(Int64, String)"), ({"a": 1.5, "b c": [1]}, "Tuple(a Float64, `b c` Array(Int64))"),
    ({"é": 1}, "Tuple(`é` Int64)"),  # ClickHouse quotes a name of other than ASCII letters, digits and '_'
    (Typed(7, "UInt8"), "UInt8"), (Typed([1], "Array(UInt16)"), "Array(UInt16)"),
    # The edges of each integer width, and of Date's days.
    (2**64 - 1, "UInt64"), (2**64, "Int128"), (-2**127, "Int128"), (-2**127 - 1, "Int256"), (2**127, "UInt128"),
    (2**128, "Int256"), (datetime.date(1970, 1, 1), "Date"), (datetime.date(2149, 6, 6), "Date"),
    (datetime.date(2149, 6, 7), "Date32"), (decimal.Decimal("1234567890.5"), "Decimal(18, 1)"),
    (datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc), "DateTime64(6)"),  # no zone name: no zone
    ([1, 2**63], "Array(UInt64)"), ([-1, 2**63], "Array(Int128)"), ([None], "Array(Nullable(Nothing))"),
    ([[], [1]], "Array(Array(Int64))"), ((), "Tuple()"), ([Typed(1, "UInt8"), None], "Array(Nullable(UInt8))"),
    ({"a": [{"b": 1}]}, "Tuple(a Array(Tuple(b Int64)))"),
])
def test_a_dynamic_value_takes_the_type_clickhouse_infers(value, type_name):
    [row] = written("Dynamic", [value])
    assert row.type == type_name


def test_a_json_path_infers_nullable_elements_and_arrays_of_objects():
    [row] = written("JSON(max_dynamic_paths=8, max_dynamic_types=4)", [{"a": [{"b": 1}], "c": [1, None], "d": ["x"]}])
    assert {path: value.type for path, value in row.items()} == {
        "a": "Array(JSON(max_dynamic_types=2, max_dynamic_paths=2))", "c": "Array(Nullable(Int64))",
        "d": "Array(Nullable(String))"}


@pytest.mark.parametrize("type_name, value, error, message", [
    ("Variant(UInt8, String)", Typed(1, "Int64"), TypeError, "Int64 is not one of the types of Variant(UInt8, String)"),
    ("Variant(UInt8, String)", 1.5, TypeError, "no type of Variant(UInt8, String) takes a float value 1.5"),
    ("Variant(UInt8, String)", 300, TypeError, "no type of Variant(UInt8, String) takes a int value 300"),
    ("Variant(UInt8, String)", Typed(300, "UInt8"), OverflowError, None),
    ("Dynamic", object(), TypeError, "cannot infer a ClickHouse type for a object value"),
    ("Dynamic", [1, "a"], TypeError, "have different types (Int64, String)"),
    ("Dynamic", {}, TypeError, "infers a type for a dict of str keys, not {}"),
    ("Dynamic", {1: 2}, TypeError, "infers a type for a dict of str keys, not {1: 2}"),
    ("Dynamic", decimal.Decimal("NaN"), ValueError, "cannot hold the Decimal NaN; name a Float64 type for it"),
    ("Dynamic", decimal.Decimal("1e-80"), ValueError, "the Decimal 1E-80 has more digits than any Decimal type holds"),
    ("Dynamic", [[1], None], TypeError, "Array(Int64) cannot be Nullable"),
    ("Dynamic", [Typed(1, "Int8("), None], ValueError, "invalid ClickHouse type 'Int8('"),
    ("Dynamic", Typed(1, "Nullable(Int8)"), TypeError, "cannot be of type Nullable(Int8)"),
    ("Dynamic", Typed(1, "Nope"), ValueError, "unsupported ClickHouse type 'Nope'"),
    ("Dynamic(max_types=1)", Typed(1, "Nope"), ValueError, "unsupported ClickHouse type 'Nope'"),
    ("Variant(UInt8, String)", Typed(1, "Int8("), ValueError, "invalid ClickHouse type 'Int8('"),
    # A type new to the column whose rows fail, and a type beyond max_types whose shared bytes fail:
    # neither is named in the prefix afterwards.
    ("Dynamic", Typed(300, "UInt8"), OverflowError, None),
    ("Dynamic(max_types=1)", Typed(300, "UInt8"), OverflowError, None),
])
def test_a_row_no_type_takes_is_refused_and_leaves_nothing_behind(type_name, value, error, message):
    column = Column("c", type_name)
    column.write_many(["x"] if "Variant" in type_name else [1])
    before = copy.deepcopy(column).clear()
    with pytest.raises(error) as raised:
        column.write_many([value])
    assert message is None or message in str(raised.value)
    assert (column.total_rows, column.clear()) == (1, before)


@pytest.mark.parametrize("type_name, rows, types", [
    # ints a narrower type refuses before a wider one takes them, at every width's edges
    ("Variant(Int8, UInt16, UInt64, String)", [1, -5, "a", 2**64 - 1, -128, b"b", None, Typed(7, "UInt16"), 2**16],
     ["UInt64", "Int8", "String", "UInt64", "Int8", "String", None, "UInt16", "UInt64"]),
    ("Variant(Int8, Int128)", [-5, 2**100, -2**127], ["Int128", "Int128", "Int128"]),
    ("Variant(UInt64, String)", [2**64 - 1, "x", 0, 2**63], ["UInt64", "String", "UInt64", "UInt64"]),
    # values a type refuses after it has rows of the batch, which another type then takes
    ("Variant(Decimal(4, 2), Float64)", [decimal.Decimal("1.5"), decimal.Decimal("123456.5"), 2.5, decimal.Decimal("-0.25")],
     ["Decimal(4, 2)", "Float64", "Float64", "Decimal(4, 2)"]),
    ("Variant(Enum8('a' = 1, 'bb' = 2), FixedString(1), UInt64)", ["a", "bb", "c", "bb", 7],
     ["FixedString(1)", "Enum8('a' = 1, 'bb' = 2)", "FixedString(1)", "Enum8('a' = 1, 'bb' = 2)", "UInt64"]),
    ("Variant(Array(UInt8), String)", [[1], "a", Typed([2], "Array(UInt8)"), "b"], ["Array(UInt8)", "String", "Array(UInt8)", "String"]),
    # the commonest types, known and new to the column; ints beyond Int64; the shared variant
    ("Dynamic", [1, "a", 2.5, True, 2**63, -2**63, None, "b", Typed(5, "Int64"), 2**63, 7, b"c", False, 0.5],
     ["Int64", "String", "Float64", "Bool", "UInt64", "Int64", None, "String", "Int64", "UInt64", "Int64", "String", "Bool",
      "Float64"]),
    ("Dynamic(max_types=2)", [1, "a", 2.5, 3, "b", True, None], ["Int64", "String", "Float64", "Int64", "String", "Bool", None]),
])
def test_rows_written_together_are_written_as_one_at_a_time(type_name, rows, types):
    """A batch's rows take the types that the same rows written one by one do, in the same bytes."""
    together, alone = Column("c", type_name), Column("c", type_name)
    together.write_many(rows)
    for row in rows:
        alone.write(row)
    assert together.clear() == alone.clear()
    assert [row if row is None else row.type for row in written(type_name, rows)] == types


def test_typed_values_survive_a_round_trip():
    rows = [Typed(1, "UInt8"), Typed(1, "Int64"), Typed("2024-01-01", "String"), Typed(datetime.date(2024, 1, 1), "Date"),
            None, Typed([Typed(1, "UInt8")], "Array(Variant(String, UInt8))")]
    assert written("Dynamic", rows) == rows
    assert written("Dynamic(max_types=0)", rows) == rows  # all in the shared variant
    # A NULL named with a type is still NULL.
    assert written("Variant(UInt8, String)", [Typed(None, "UInt8")]) == [None]


def test_typed_values_compare_by_type_and_value():
    assert Typed(1, "UInt8") != Typed(1, "Int64") and Typed(1, "UInt8") == Typed(1, "UInt8")
    assert Typed(1, "UInt8") != (1, "UInt8") and len({Typed(1, "UInt8"), Typed(1, "UInt8")}) == 1
    assert pickle.loads(pickle.dumps(Typed([1], "Array(UInt8)"))) == Typed([1], "Array(UInt8)")
    with pytest.raises(AttributeError):
        Typed(1, "UInt8").value = 2
    with pytest.raises(TypeError):
        Typed(1, str)


@pytest.mark.parametrize("type_name, rows", SEED_BLOCKS)
@pytest.mark.parametrize("clone", [lambda column: pickle.loads(pickle.dumps(column)), copy.deepcopy])
def test_a_copy_goes_on_writing_where_the_original_stood(type_name, rows, clone):
    """Rows written and not cleared travel with their types: a copy goes on with the same types."""
    original = Column("c", type_name)
    original.write_many(rows)
    duplicate = clone(original)
    for column in (original, duplicate):
        column.write_many(rows)
    assert duplicate.clear() == original.clear()


def test_a_block_of_every_kind_reads_back_as_written():
    out = io.BytesIO()
    for type_name, rows in SEED_BLOCKS:
        write_block(out, Block(["c"], [type_name], [rows]))
    blocks = list(read_blocks(io.BytesIO(out.getvalue()), variants="typed"))
    again = io.BytesIO()
    for each in blocks:
        write_block(again, each)
    assert again.getvalue() == out.getvalue()
    plain = [each.columns[0] for each in read_blocks(io.BytesIO(out.getvalue()))]
    assert plain[0] == [1, "ab", None, [1, None]] and plain[2][7] == ([True],)
    assert plain[3] == [{"a": 1, "b": {"c": "x"}, "d": [{"e": 1}]}, {"a": 0}, {"a": 0, "f": [1, None], "g": 2.5}]


# --- Reading what ClickHouse writes in forms its tests here cannot make ---------------------------

def test_compact_discriminators():
    """In compact mode, discriminators come in granules: a row count, then either one discriminator
    per row (format 0) or one for all of them (format 1)."""
    body = (u64(1) + write_length(3) + b"\x00" + b"\x00\x01\xff" + write_length(2) + b"\x01" + b"\x01" +
            text("a") + u64(5) + u64(6) + u64(7))
    assert read(block("Variant(String, UInt64)", 5, body)) == ["a", 5, None, 6, 7]


class Pipe:
    """A stream that only reads: the column is read from it as far as its bytes arrive."""

    def __init__(self, data):
        self.data = io.BytesIO(data)

    def read(self, size=-1):
        return self.data.read(size)


COMPACT_BODY = (u64(1) + write_length(3) + b"\x00" + b"\x00\x01\xff" + write_length(2) + b"\x01" + b"\x01" +
                text("a") + u64(5) + u64(6) + u64(7))

# Variant bodies of Variant(String, UInt64) refused, each with what the error says.
BROKEN_VARIANTS = [
    (u64(0)[:5], EOFError, "expected the discriminators mode of Variant(String, UInt64) of 8 bytes, the stream ends after 5"),
    (u64(1) + b"\x83", EOFError, "unexpected end of stream reading a length prefix"),
    (u64(1) + b"\xff" * 10, ValueError, "length prefix is longer than 10 bytes"),
    (u64(1) + write_length(3) + b"\x00\x01", EOFError,
     "expected the discriminators of 3 rows of Variant(String, UInt64) of 3 bytes, the stream ends after 1"),
    (u64(1) + write_length(1) + b"\x00" + b"\x00" + write_length(3), ValueError, "where 2 rows remain"),
    (u64(0) + b"\x00\x01\x01" + text("a") + u64(5), EOFError, "UInt64"),
]


@pytest.mark.parametrize("make", [io.BytesIO, Pipe], ids=["memory", "stream"])
def test_variant_reads_from_memory_and_streams_alike(make):
    """Compact discriminators, typed values, and a column that ends where its bytes do: what follows
    it is left to the next reader."""
    from brackwell.common.dtypes.composite import CompositeDType
    stream = make(COMPACT_BODY + b"next")
    engine = CompositeDType(stream, "Variant(String, UInt64)", 5)
    engine.typed = True
    assert engine.read() == [Typed("a", "String"), Typed(5, "UInt64"), None, Typed(6, "UInt64"), Typed(7, "UInt64")]
    assert stream.read() == b"next"
    for body, error, message in BROKEN_VARIANTS:
        engine = CompositeDType(make(body), "Variant(String, UInt64)", 3)
        with pytest.raises(error, match=re.escape(message)):
            engine.read()


@pytest.mark.parametrize("make", [io.BytesIO, Pipe], ids=["memory", "stream"])
def test_blocks_read_variants_nested_or_not_as_the_engine_does(make):
    """A block's Variant columns are read straight from its buffer: the same values, typed or not, and the
    same errors as the nested-column engine gives."""
    from brackwell.common.dtypes.composite import CompositeDType
    typed = [Typed("a", "String"), Typed(5, "UInt64"), None, Typed(6, "UInt64"), Typed(7, "UInt64")]
    assert list(read_blocks(make(block("Variant(String, UInt64)", 5, COMPACT_BODY)), variants="typed"))[0].columns == [typed]
    # Inside an Array, whose offsets come first: the prefix is still the Variant's.
    nested = block("Array(Variant(String, UInt64))", 2, COMPACT_BODY[:8] + u64(2) + u64(5) + COMPACT_BODY[8:])
    assert list(read_blocks(make(nested)))[0].columns == [[["a", 5], [None, 6, 7]]]
    for body, error, message in BROKEN_VARIANTS:
        with pytest.raises(NativeFormatError, match=re.escape(message)):
            list(read_blocks(make(block("Variant(String, UInt64)", 3, body)), variants="typed"))


# A Dynamic(Int8, String) column of 3 rows whose prefix names its types in the binary encoding: 5, "x", NULL.
BINARY_DYNAMIC = u64(2) + write_length(2) + b"\x07" + b"\x15" + u64(0) + bytes([0, 2, 255]) + b"\x05" + text("x")


@pytest.mark.parametrize("make", [io.BytesIO, Pipe], ids=["memory", "stream"])
def test_dynamic_types_named_in_the_binary_encoding(make):
    """With binary type names, a Dynamic prefix's types are read in that encoding, from memory or a byte
    at a time from a stream; a prefix cut inside a type, or a type that is malformed, is refused."""
    from brackwell.common.dtypes.composite import CompositeDType

    def read_dynamic(body):
        engine = CompositeDType(make(body), "Dynamic", 3)
        engine.binary_types = engine.typed = True
        return engine.read()
    assert read_dynamic(BINARY_DYNAMIC) == [Typed(5, "Int8"), Typed("x", "String"), None]
    with pytest.raises(EOFError, match="expected a byte of a binary type of 1 bytes, the stream ends after 0"):
        read_dynamic(BINARY_DYNAMIC[:10])
    with pytest.raises(ValueError, match="unknown binary type code 0x7f"):
        read_dynamic(BINARY_DYNAMIC[:10] + b"\x7f")


def test_variant_readers_keep_their_state_in_the_read():
    """What a Variant's prefix says lives in the read's options: options without a ReadState are refused."""
    from brackwell.common.dtypes import rows
    from brackwell.common.dtypes.composite import _Options, compile_type
    reader = compile_type("Variant(String, UInt64)").reader()
    options = _Options(None, False, typed=True)
    stream = io.BytesIO(COMPACT_BODY)
    reader.read_prefix(stream, options)
    assert reader.read(stream, 5, options)[1] == Typed(5, "UInt64")
    options.state = {}
    with pytest.raises(TypeError, match="options.state must be a ReadState, not dict"):
        reader.read_prefix(io.BytesIO(COMPACT_BODY), options)
    with pytest.raises(TypeError, match="takes no arguments"):
        rows.ReadState(1)


@pytest.mark.parametrize("type_name, rows, body, message", [
    ("Variant(String, UInt64)", 2, u64(0) + b"\x00\x02" + text("a"), "discriminator 2 at row 1 is beyond the 2 types"),
    ("Variant(String, UInt64)", 1, u64(2) + b"\x00", "unknown discriminators serialization mode 2"),
    ("Variant(String, UInt64)", 2, u64(1) + write_length(3) + b"\x00", "a granule of 3 discriminators"),
    ("Variant(String, UInt64)", 2, u64(1) + write_length(0), "a granule of 0 discriminators"),
    ("Variant(String, UInt64)", 2, u64(1) + write_length(2) + b"\x02", "unknown discriminators granule format 2"),
    ("Variant(String, UInt64)", 2, u64(0) + b"\x00", "expected the discriminators of 2 rows"),
    ("Dynamic", 1, u64(4), "unknown serialization version 4 of Dynamic"),
    ("Dynamic", 1, u64(1) + write_length(300) + write_length(300), "claims 300 types, beyond the limit of 254"),
    ("Dynamic", 1, u64(2) + write_length(1) + write_length(200) + b"Int", "expected a type name of Dynamic of 200 bytes"),
    ("Dynamic", 1, u64(2) + write_length(1) + write_length(2**40), "a type name of 1099511627776 bytes"),
    ("Dynamic", 1, u64(2) + write_length(1) + text("Nope") + u64(0), "unsupported ClickHouse type 'Nope'"),
    ("Dynamic", 1, u64(2) + write_length(2) + text("Int8") + text("Int8"), "names the type Int8 twice"),
    ("Dynamic", 1, u64(2) + write_length(1) + text("Int8") + u64(0) + b"\x02", "discriminator 2 at row 0 is beyond"),
    ("Dynamic", 1, u64(3) + write_length(2**40), "claims 1099511627776 types, beyond the limit of 65536"),
    ("Dynamic", 1, u64(3) + write_length(1) + text("Int8") + b"\x02", "type index 2 at row 0 is beyond the 1 types"),
    # the shared variant: its values' types are binary
    ("Dynamic", 1, u64(2) + write_length(0) + u64(0) + b"\x00" + text(b"\x7f"), "unknown binary type code 0x7f"),
    ("Dynamic", 1, u64(2) + write_length(0) + u64(0) + b"\x00" + text(b"\x15\x01ab"), "has 1 bytes after its String"),
    ("Dynamic", 1, u64(2) + write_length(0) + u64(0) + b"\x00" + text(b"\x1e" * 250), "nested more than 200 deep"),
    ("Dynamic", 1, u64(2) + write_length(0) + u64(0) + b"\x00" + text(b"\x1e\x0a" + write_length(2**40)),
     "claims 1099511627776 elements"),
    ("JSON", 1, u64(5), "unknown serialization version 5 of JSON"),
    ("JSON", 1, u64(2) + write_length(2**40), "claims 1099511627776 paths, beyond the limit of 1048576"),
    ("JSON", 1, u64(2) + write_length(1) + write_length(10) + b"a", "expected a path of JSON of 10 bytes"),
    # one dynamic path "a" holding an Int64 of 1, and shared data of the path "a.b": a value at "a" and below it
    ("JSON", 1, u64(2) + write_length(1) + text("a") + u64(2) + write_length(1) + text("Int64") + u64(0) + b"\x00" +
     u64(1) + u64(1) + text("a.b") + text(b"\x0a" + u64(2)), "has a value at a and paths below it"),
    ("JSON", 1, u64(2) + write_length(0) + u64(1) + text("a") + text(b"\x0a" + u64(2) + b"!"),
     "the shared data of JSON has bytes after the value of a"),
    ("JSON", 1, u64(2) + write_length(0) + u64(1) + text("a") + text(b"\x30\x01"), "unknown binary JSON type version 1"),
])
def test_malformed_input_is_refused_with_its_place(type_name, rows, body, message):
    with pytest.raises(NativeFormatError) as raised:
        read(block(type_name, rows, body))
    assert message in str(raised.value) and "block 0, column 'c'" in str(raised.value)


def test_counts_only_claimed_are_not_allocated():
    claims = [
        block("Dynamic", 1, u64(2) + write_length(1) + write_length(2**30) + b"Int8"),
        block("Dynamic", 1, u64(3) + write_length(2**16) + text("Int8")),
        block("Dynamic", 2**20, u64(3) + write_length(1) + text("Int8") + b"\x00"),
        block("Variant(String, UInt64)", 2**20, u64(0) + b"\x00"),
        block("Dynamic", 1, u64(2) + write_length(0) + u64(0) + b"\x00" + text(b"\x1f\xff\xff\xff\xff\x01")),
    ]
    for data in claims:
        def attempt(data=data):
            with pytest.raises(NativeFormatError):
                read(data)
        assert peak_allocation(attempt) < 256 * 1024


@pytest.mark.parametrize("type_name, rows", [
    # objects nested at dots, rows without some paths, arrays of objects, typed paths defaulted where absent
    ("JSON", [{"a": 1, "b": {"c": "x", "d": [1.5, None]}}, {}, {"e": [{"f": 1}, {"g": "y"}]}]),
    ("JSON(max_dynamic_paths=1, n Nullable(UInt8), t Tuple(x Int8, y String))", [{"n": 1, "t": (1, "a"), "z": {"w": 2}}, {}]),
    ("JSON(SKIP a)", [{"a": {"b": 1}, "c": 2, "ab": 3}]),
    ("JSON(x.y UInt8, SKIP c.d, SKIP REGEXP '^z[0-9]')", [{"x": {"y": 3}, "c": {"d": 1, "e": 2}, "z1": 1, "az1": 2}]),
])
def test_json_rows(type_name, rows):
    column = Column("c", type_name)
    column.write_many(rows)
    body = column.clear()[len(column.info.header):]
    again = Column("c", type_name)
    again.write_many(read(block(type_name, len(rows), body), variants="typed"))
    assert again.clear()[len(column.info.header):] == body
    plain = read(block(type_name, len(rows), body))
    if type_name == "JSON":
        assert plain == rows[:1] + [{}, rows[2]] and plain[0]["b"]["d"] == [1.5, None]
    elif "REGEXP" in type_name:  # a dotted typed path, a dotted SKIP, and a pattern anchored where it says
        assert plain == [{"x": {"y": 3}, "c": {"e": 2}, "az1": 2}]
    elif "SKIP" in type_name:
        assert plain == [{"c": 2, "ab": 3}]  # a path and those below it
    else:
        assert plain == [{"n": 1, "t": (1, "a"), "z": {"w": 2}}, {"n": None, "t": (0, "")}]


JSON_BATCHES = [[{"a": 1, "n": {"m": "x"}}, {}], [{"b": [1.5, None], "a": "y"}, {"c": {"d": 2}, "n.m": "3"}],
                [{"a.b": 1, "a": Pairs({"b": 2}), "z": None}]]


@pytest.mark.parametrize("type_name", ["JSON", "JSON(max_dynamic_paths=1)", "JSON(max_dynamic_paths=2, n.m String, SKIP c)"])
def test_json_rows_written_in_batches_as_in_one(type_name):
    """Paths new to a later batch hold NULL in the rows before it; a path given twice in a row (a dotted
    key, and nesting) keeps its last value."""
    whole, split = Column("c", type_name), Column("c", type_name)
    whole.write_many([row for batch in JSON_BATCHES for row in batch])
    for batch in JSON_BATCHES:
        split.write_many(batch)
    assert whole.clear() == split.clear()
    assert written(type_name, JSON_BATCHES[-1])[0]["a"] == {"b": Typed(2, "Int64")}


@pytest.mark.parametrize("value, error, message", [
    ([1], TypeError, "expected a dict for JSON, got list"),
    ({1: 2}, TypeError, "the keys of a JSON value are str, not int"),
    ({"a": [1, "x"]}, TypeError, "have different types"),
])
def test_json_rows_refused(value, error, message):
    column = Column("c", "JSON")
    with pytest.raises(error, match=re.escape(message)):
        column.write(value)
    assert column.total_rows == 0


# Names as ClickHouse spells them, and names it spells otherwise with their spelling: each encodes and
# reads back as that spelling.
BINARY_NAMES = [
    "UInt8", "Nullable(String)", "Array(LowCardinality(String))", "Map(String, Array(Float64))",
    "Tuple(a Int8, `b c` String)", "Tuple(Int8, String)", "Tuple()", "DateTime", "DateTime('UTC')",
    "DateTime64(3, 'Europe/Paris')", "DateTime64(9)", "Time", "Time64(3)", "IntervalNanosecond", "IntervalYear",
    "FixedString(3)", "Enum8('a' = -1, 'b\\'c' = 2)", "Enum16('x' = 1000, 'y' = -32768)", "Decimal(9, 2)",
    "Decimal(76, 10)", "Variant(String, UInt64)", "Dynamic", "Dynamic(max_types=3)", "Point", "Geometry", "Bool",
    "IPv6", "UUID", "BFloat16", "Nothing", "Nested(a Int8, `é` Array(String))", "JSON",
    "JSON(max_dynamic_types=3, max_dynamic_paths=9, a UInt8, SKIP b)",
    "JSON(`a.b` UInt8, SKIP `c.d`, SKIP e, SKIP REGEXP 'x\\'y', SKIP REGEXP 'z')",
    "Array(" * 199 + "UInt8" + ")" * 199,
]
RESPELLED = [
    ("Decimal32(2)", "Decimal(9, 2)"), ("Decimal(20)", "Decimal(20, 0)"), ("Decimal256(3)", "Decimal(76, 3)"),
    ("Variant(UInt64, String, Array(UInt8))", "Variant(Array(UInt8), String, UInt64)"),
    ("JSON(b UInt8, SKIP z, a String, SKIP REGEXP 'q', SKIP z, max_dynamic_paths=1024)", "JSON(a String, b UInt8, SKIP z, SKIP REGEXP 'q')"),
    ("Dynamic(max_types=32)", "Dynamic"),
]


def test_binary_type_names():
    """Every name reads back from its encoding as ClickHouse spells it, with the offset after it, from a
    buffer or from a stream of any kind."""
    from brackwell.common.columns.info import binary_type, read_binary_type
    from brackwell.common.dtypes import variants
    cases = [(name, name) for name in BINARY_NAMES] + RESPELLED
    for given, spelled in cases:
        encoded = binary_type(given)
        assert read_binary_type(b"ab" + encoded + b"c", 2) == (spelled, 2 + len(encoded)), given
    joined = b"".join(binary_type(given) for given, _ in cases)
    for stream in (io.BytesIO(joined), io.BufferedReader(io.BytesIO(joined))):
        assert [variants.read_binary_type(stream) for _ in cases] == [spelled for _, spelled in cases]
        assert stream.read() == b""


MALFORMED_BINARY = [
    (b"", EOFError, "expected a byte of a binary type of 1 bytes, the stream ends after 0"),
    (b"\x12\x05UT", EOFError, "expected a name in a binary type of 5 bytes, the stream ends after 2"),
    (b"\x17\x01\x01a", EOFError, "expected an enum value of 1 bytes, the stream ends after 0"),
    # a Tuple that claims more types than there are bytes
    (b"\x1f\xff\xff\xff\xff\x01", EOFError, "expected a byte of a binary type of 1 bytes, the stream ends after 0"),
    (b"\x16\x80", EOFError, "expected a length prefix in a binary type, the stream ends inside it"),
    (b"\x16" + b"\xff" * 9 + b"\x7f", ValueError, "length prefix does not fit in 64 bits"),
    (b"\x7f", ValueError, "unknown binary type code 0x7f"),
    (b"\x1e" * 200 + b"\x01", ValueError, "a binary type nested more than 200 deep"),
    (b"\x12\x02\xff\xfe", ValueError, "a name in a binary type is not UTF-8 text"),
    (b"\x12" + write_length(70000), ValueError, "a name of 70000 bytes in a binary type, beyond the limit of 65536"),
    (b"\x2a" + write_length(256), ValueError, "a binary Variant type claims 256 types"),
    (b"\x30\x01", ValueError, "unknown binary JSON type version 1"),
    (b"\x22\x0b", ValueError, "unknown binary Interval kind 11"),
]
UNENCODABLE = [
    ("AggregateFunction(sum, UInt64)", "no binary encoding for the type AggregateFunction(sum, UInt64) in "),
    ("Array(SimpleAggregateFunction(sum, UInt64))", "no binary encoding for the type SimpleAggregateFunction(sum, UInt64)"),
    ("Enum8('a' = 300)", "no binary encoding for the type Enum8('a' = 300)"),
    ("Nested(Int8)", "no binary encoding for the type Nested(Int8)"),
    ("Decimal(77, 2)", "no binary encoding for the type Decimal(77, 2)"),
    ("JSON(a UInt8, a String)", "no binary encoding for the type JSON(a UInt8, a String)"),
    ("Array(" * 200 + "UInt8" + ")" * 200, "a type nested more than 200 deep"),
]


@pytest.mark.parametrize("data, error, message", MALFORMED_BINARY)
def test_malformed_binary_types(data, error, message):
    from brackwell.common.columns.info import read_binary_type
    with pytest.raises(error) as raised:
        read_binary_type(data)
    assert str(raised.value) == message


@pytest.mark.parametrize("type_name, message", UNENCODABLE)
def test_types_without_binary_encoding(type_name, message):
    from brackwell.common.columns.info import binary_type
    with pytest.raises(ValueError) as raised:
        binary_type(type_name)
    assert str(raised.value).startswith(message) and str(raised.value).endswith(f" in {type_name!r}")


def test_binary_types_leak_nothing(assert_no_leaks):
    from brackwell.common.columns.info import binary_type, read_binary_type
    for data, error, _ in MALFORMED_BINARY:
        assert_no_leaks(lambda: read_binary_type(data), error, repeat=50)
    for type_name, _ in UNENCODABLE:
        assert_no_leaks(lambda: binary_type(type_name), ValueError, repeat=50)
    assert_no_leaks(lambda: binary_type(b"UInt8"), TypeError, repeat=50)
    assert_no_leaks(lambda: read_binary_type(b"", 1), ValueError, repeat=50)
    assert_no_leaks(lambda: read_binary_type(b"", "1"), TypeError, repeat=50)
    assert_no_leaks(lambda: read_binary_type(binary_type(BINARY_NAMES[-3])), repeat=50)


def test_binary_type_arguments():
    from brackwell.common.columns.info import binary_type, read_binary_type
    with pytest.raises(TypeError, match=r"binary_type\(\) argument 'dtype' must be str, not bytes"):
        binary_type(b"UInt8")
    with pytest.raises(ValueError, match="offset 3 is outside the buffer of 2 bytes"):
        read_binary_type(b"\x01\x01", 3)
    assert read_binary_type(memoryview(b"\x00\x01")[1:]) == ("UInt8", 1)


def test_read_options_are_checked():
    with pytest.raises(ValueError, match="variants must be 'plain' or 'typed'"):
        list(read_blocks(io.BytesIO(b""), variants="types"))
    with pytest.raises(ValueError, match="type_names must be 'text' or 'binary'"):
        list(read_blocks(io.BytesIO(b""), type_names="bin"))


@pytest.mark.parametrize("type_name, message", [
    ("Variant()", "Variant takes one or more types"),
    ("Variant(Nullable(UInt8))", "Nullable(UInt8) cannot be inside Variant"),
    ("Variant(UInt8, UInt8)", "Variant has UInt8 twice"),
    ("Variant(Dynamic)", "Dynamic cannot be inside Variant"),
    ("Dynamic(max_types=255)", "Dynamic takes max_types=N, N from 0 to 254"),
    ("Dynamic(3)", "Dynamic takes max_types=N"),
    ("Nullable(Dynamic)", "Dynamic cannot be inside Nullable"),
])
def test_malformed_type_names(type_name, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        Column("c", type_name)


# --- Leaks ----------------------------------------------------------------------------------------

def test_reading_writing_and_refusing_leak_nothing(assert_no_leaks):
    out = io.BytesIO()
    for type_name, rows in SEED_BLOCKS:
        write_block(out, Block(["c"], [type_name], [rows]))
    data = out.getvalue()
    assert_no_leaks(lambda: list(read_blocks(io.BytesIO(data), variants="typed")))
    assert_no_leaks(lambda: [write_block(io.BytesIO(), Block(["c"], [type_name], [rows])) for type_name, rows in SEED_BLOCKS])
    assert_no_leaks(lambda: read(block("Variant(String, UInt64)", 2, u64(0) + b"\x00\x02" + text("a"))),
                    NativeFormatError)
    assert_no_leaks(lambda: read(block("Dynamic", 1, u64(2) + write_length(0) + u64(0) + b"\x00" + text(b"\x7f"))),
                    NativeFormatError)
    from brackwell.common.dtypes import rows
    from brackwell.common.dtypes.composite import CompositeDType, _Options, compile_type

    def read_variant(make, body, rows=3):
        engine = CompositeDType(make(body), "Variant(String, UInt64)", rows)
        engine.typed = True
        return engine.read()
    for make in (io.BytesIO, Pipe):
        assert_no_leaks(lambda: read_variant(make, COMPACT_BODY, 5))
        for body, error, _ in BROKEN_VARIANTS:
            assert_no_leaks(lambda: read_variant(make, body), error)
    string = Column("c", "String")  # any object stands for a member here
    for members, spellings, error in [([string], ["String", "UInt8"], ValueError), ([], [], ValueError),
                                      ([string], [b"String"], TypeError), (None, ["String"], TypeError)]:
        assert_no_leaks(lambda: rows.variant_reader("Variant(String)", members, spellings), error)
    for body, _, _ in BROKEN_VARIANTS:
        assert_no_leaks(lambda: read(block("Variant(String, UInt64)", 3, body), variants="typed"), NativeFormatError)
    binary_options = _Options(None, False, binary_types=True)
    for make in (io.BytesIO, Pipe):
        for body in (BINARY_DYNAMIC[:10], BINARY_DYNAMIC[:10] + b"\x7f", u64(3) + write_length(2) + b"\x07",
                     u64(2) + write_length(1) + b"\x1e\x1e"):
            assert_no_leaks(lambda: compile_type("Dynamic").read_prefix(make(body), binary_options), (EOFError, ValueError))
    for body in (u64(3) + write_length(1) + text("Int8") + b"\x02", u64(2) + write_length(1) + text("Nope"),
                 u64(2) + write_length(2) + text("Int8") + text("Int8"), u64(1) + write_length(1) + write_length(2**40)):
        assert_no_leaks(lambda: read(block("Dynamic", 1, body)), NativeFormatError)
    stateless = _Options(None, False)
    stateless.state = None
    assert_no_leaks(lambda: compile_type("Variant(String)").reader().read_prefix(io.BytesIO(), stateless), TypeError)
    assert_no_leaks(lambda: rows.array("Array(String)", object()), TypeError)
    assert_no_leaks(lambda: Column("c", "Variant(UInt8, String)").write(1.5), TypeError)
    assert_no_leaks(lambda: Column("c", "Dynamic").write([1, "a"]), TypeError)
    assert_no_leaks(lambda: Column("c", "Variant(UInt8, String)").write(Typed(1, "Int8(")), ValueError)
    assert_no_leaks(lambda: Column("c", "Array(Variant(UInt8, String))").write_many([[Typed(None, "String"), 7], [1.5]]),
                    TypeError)
    for type_name in ("Dynamic", "Dynamic(max_types=1)"):
        assert_no_leaks(lambda: Column("c", type_name).write_many([1, "a", Typed(300, "UInt8")]), OverflowError)
    # A row that fails after the rows before it went into their types' bytes: those rows are written,
    # as write_many promises, and nothing of the failing one.
    for type_name, rows, error in [("Variant(UInt8, String)", [1, "a", 2, 300], TypeError),
                                   ("Variant(UInt8, String)", ["a", 1, "\ud800"], UnicodeEncodeError),
                                   ("Dynamic", [1, "a", 2.5, "\ud800"], UnicodeEncodeError)]:
        assert_no_leaks(lambda: Column("c", type_name).write_many(rows), error)
        column, before = Column("c", type_name), Column("c", type_name)
        with pytest.raises(error):
            column.write_many(rows)
        before.write_many(rows[:-1])
        assert (column.total_rows, column.clear()) == (len(rows) - 1, before.clear())
    shared = Column("c", "Dynamic(max_types=1)")
    assert_no_leaks(lambda: (shared.write_many([1, "a", 2.5, None, Typed(1, "UInt8")]), shared.clear()))
    assert_no_leaks(lambda: Column("c", "JSON").write({"a": [1, "x"]}), TypeError)
    assert_no_leaks(lambda: Column("c", "JSON(a.b UInt8, SKIP c)").write_many([{"x": 1, "c": 2}, {"a": {"b": 300}}]),
                    OverflowError)
    assert_no_leaks(lambda: Column("c", "JSON(max_dynamic_paths=1)").write_many([{"x": 1, "y": [1]}, {"y": [1, "a"]}]),
                    TypeError)
    refused = [({}, TypeError), ([[1], None], TypeError), (decimal.Decimal("NaN"), ValueError),
               ([Typed(1, "Int8("), None], ValueError), (Typed(1, "Nope"), ValueError), (object(), TypeError)]
    for value, error in refused:
        assert_no_leaks(lambda: Column("c", "Dynamic(max_types=1)").write_many([2**70, {"a": (1,)}, value]), error)
    assert_no_leaks(lambda: read(block("JSON", 1, u64(2) + write_length(0) + u64(1) + text("a") + text(b"\x30\x01"))),
                    NativeFormatError)


def test_dump_prints_the_values(tmp_path):
    path = tmp_path / "variants.native"
    with open(path, "wb") as stream:
        write_block(stream, Block(["v", "d"], ["Variant(String, UInt64)", "Dynamic"],
                                  [[1, "x, y", None], [2.5, [1, None], {"k": Typed(datetime.date(2001, 2, 3), "Date")}]]))

    def dump(*options):
        result = subprocess.run([sys.executable, "-m", "brackwell", "dump", *options, str(path)], capture_output=True,
                                env=os.environ, timeout=120)
        assert (result.returncode, result.stderr) == (0, b"")
        return result.stdout.decode()
    assert dump().splitlines()[4:7] == [
        "1                        2.5",
        "x, y                     [1, NULL]",
        "NULL                     (k=2001-02-03)",
    ]
    assert [column["values"] for column in json.loads(dump("--json"))["columns"]] == [
        [1, "x, y", None], [2.5, [1, None], {"k": "2001-02-03"}]]
