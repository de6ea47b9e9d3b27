"""A typed use of the package's public API, as a user's code would make it.

tests/test_stubs.py checks this file with `mypy --strict` and then runs `main()`: every assert_type
pins what the stubs say a call returns, and every `type: ignore[code]` in `mistakes()` marks a call
that the stubs must reject with exactly that error (strict mode reports an ignore that is not needed).
"""
import copy
import datetime
import io
from typing import Any, assert_type

from brackwell.common.columns.column import Column
from brackwell.common.columns.info import ColumnInfo, parse_type
from brackwell.common.dtypes.codecs import Codec, type_names
from brackwell.common.dtypes.functions.booleans import read_bool, write_bool
from brackwell.common.dtypes.composite import CompositeDType
from brackwell.common.dtypes.objects.dtype import DType
from brackwell.common.length import read_length, write_length
from brackwell.arrow import Array, ArrowBlock, ArrowStream
from brackwell.native import Block, ClickHouseError, NativeFormatError, read_arrow, read_blocks, write_block
from brackwell.values import NanoDatetime, NanoTimedelta
from brackwell.typed import Typed


def blocks() -> None:
    block = Block.from_rows(["id", "name"], ["UInt8", "Nullable(String)"], [(1, "a"), (2, None)])
    stream = io.BytesIO()
    assert_type(write_block(stream, block), int)
    stream.seek(0)
    (read,) = read_blocks(stream)
    assert_type(read, Block)
    assert read.rows() == [(1, "a"), (2, None)] and read.row_count == 2
    stream.seek(0)
    assert [block.columns[1] for block in read_blocks(stream, strings="bytes")] == [[b"a", None]]
    try:
        list(read_blocks(io.BytesIO(b"\x01\x05")))
    except NativeFormatError as error:
        assert_type(error.offset, int)
        assert error.block == 0 and error.column == 0
    else:
        raise AssertionError("a truncated block was read")
    body = [stream.getvalue(), b"Code: 241. DB::Exception: Memory limit exceeded\n"]  # as a response's chunks
    try:
        list(read_blocks(body, exception_tag=None))
    except ClickHouseError as failure:
        assert_type(failure.code, int | None)
        assert_type(failure.message, str)
        assert failure.code == 241
    else:
        raise AssertionError("the error that ends the response was not raised")


def variants() -> None:
    stream = io.BytesIO()
    write_block(stream, Block(["v"], ["Variant(UInt8, String)"], [[Typed(1, "UInt8"), "a", None]]))
    stream.seek(0)
    (read,) = read_blocks(stream, variants="typed", type_names="text")
    value = read.columns[0][0]
    assert isinstance(value, Typed) and value.type == "UInt8" and value.value == 1
    assert_type(Typed(1, "Int64").type, str)


def columns() -> None:
    writer = Column("id", "Nullable(UInt32)")
    assert_type(writer.write(7), int)
    writer.write(None)
    assert_type(writer.write_many(row for row in (8, None)), int)
    assert_type(writer.tell(), int)
    data = writer.clear()
    assert_type(data, bytes)
    info = ColumnInfo(total_rows=4, column="id", dtype="Nullable(UInt32)")
    assert_type(info.header_length, int)
    reader = Column("id", "Nullable(UInt32)", io.BytesIO(data[info.header_length:]), total_rows=4)
    assert_type(reader.total_rows, int)
    assert [row for row in reader] == [7, None, 8, None]
    assert_type(reader.read(), list[Any])
    assert_type(copy.copy(reader), Column)
    assert_type(reader.dtype, DType | CompositeDType)
    nested = Column("tags", "Map(String, Array(UInt8))")
    nested.write_many([{"a": [1, 2]}, [("b", []), ("b", [3])]])
    assert isinstance(nested.dtype, CompositeDType)


def descriptions() -> None:
    info = ColumnInfo(total_rows=3, column="x", dtype="Nullable(Float64)")
    assert info.is_nullable is True and info.inner_dtype == "Float64" and info.length == 8
    assert_type(info.codec, Codec | None)
    assert_type(info.make_dtype(fileobj=None), DType | CompositeDType)
    assert parse_type("Nullable(Float64)") == ("Nullable", (("Float64", ()),))
    name, arguments = parse_type("Enum8('a' = 1)")
    assert_type(name, str)
    assert arguments == (("a", 1),)


def values() -> None:
    assert "String" in type_names
    codec = Codec("String", nullable=True)
    assert_type(codec.length, int | None)
    writer = DType(None, codec, True, codec.length, None, None, None, None)
    assert_type(writer.write("é"), int)
    assert_type(writer.write_many(["a", None]), int)
    reader = DType(io.BytesIO(writer.clear()), codec, True, codec.length, None, None, None, None, total_rows=3)
    assert reader.read() == ["é", "a", None]
    assert_type(reader.nullable_map, list[Any])
    assert read_length(io.BytesIO(write_length(300))) == 300
    assert_type(read_bool(io.BytesIO(write_bool(True)), strict=True), bool)


def nanoseconds() -> None:
    moment = NanoDatetime(2001, 2, 3, 4, 5, 6, 7, datetime.UTC, nanosecond=8)
    assert_type(moment.nanosecond, int)
    step = NanoTimedelta(seconds=1, nanoseconds=1)
    assert_type(step.nanoseconds, int)
    assert_type(moment + step, NanoDatetime)
    assert_type(moment - step, NanoDatetime)
    assert_type(moment - moment, NanoTimedelta)
    assert_type(step + step, NanoTimedelta)
    assert_type(step / step, float)
    assert_type(NanoDatetime.from_datetime(datetime.datetime(2001, 2, 3), 1), NanoDatetime)
    stream = io.BytesIO()
    write_block(stream, Block(["t", "d"], ["DateTime64(9, 'UTC')", "Time64(9)"], [[moment], [step]]))
    stream.seek(0)
    (block,) = read_blocks(stream)
    assert block.rows() == [(moment, step)]
    assert moment.isoformat() == "2001-02-03T04:05:06.000007008+00:00"


def mistakes() -> None:
    """Never run: each call is a mistake the stubs must catch."""
    Column(b"id", "UInt8")  # type: ignore[arg-type]
    Column("id", "UInt8", total_rows="3")  # type: ignore[arg-type]
    Column("id", "UInt8").total_rows = 3  # type: ignore[misc]
    Column("id", "UInt8").read().decode()  # type: ignore[attr-defined]
    Column("id", "UInt8").clear().append(b"")  # type: ignore[attr-defined]
    DType(None, "UInt8", False, 1, None, None, None, None)  # type: ignore[arg-type]
    ColumnInfo(total_rows=1, column="x", dtype="UInt8").header = b""  # type: ignore[misc]
    ColumnInfo(total_rows=1, column="x")  # type: ignore[call-arg]
    Codec("UInt8").name = "x"  # type: ignore[misc]
    read_length(b"\x01")  # type: ignore[arg-type]
    write_block(io.StringIO(), Block([], [], []))  # type: ignore[arg-type]
    read_blocks(io.BytesIO(), strings="text")  # type: ignore[arg-type]
    NanoDatetime(2000, 1, 1, nanosecond="1")  # type: ignore[arg-type]
    NanoTimedelta(1).nanoseconds = 2  # type: ignore[misc]
    read_blocks(io.BytesIO(), variants="types")  # type: ignore[arg-type]
    Typed(1, 2)  # type: ignore[arg-type]

    class MyCodec(Codec):  # type: ignore[misc]
        pass

    class Slotted:  # its instances have a layout of their own, as DType's and Column's do
        __slots__ = ("extra",)

    class SlottedDType(DType, Slotted):  # type: ignore[misc]
        pass

    class SlottedColumn(Column, Slotted):  # type: ignore[misc]
        pass


def arrow() -> None:
    stream = io.BytesIO()
    write_block(stream, Block.from_rows(["id", "name"], ["UInt64", "String"], [(1, "a"), (2, "b")]))
    stream.seek(0)
    arrow_stream = read_arrow(stream, strings="plain")
    assert_type(arrow_stream, ArrowStream)
    (block,) = arrow_stream
    assert_type(block, ArrowBlock)
    assert_type(block["id"], Array)
    assert memoryview(block["id"]).tolist() == [1, 2] and len(block) == 2
    assert block["name"].format == "u" and block.columns[1].null_count == 0
    stream.seek(0)
    (sparse,) = read_arrow(stream, variants="sparse")
    assert sparse["name"].format == "vu"


def main() -> None:
    blocks()
    arrow()
    variants()
    columns()
    descriptions()
    values()
    nanoseconds()


if __name__ == "__main__":
    main()
