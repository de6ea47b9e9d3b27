"""Native blocks as Arrow data, seen by a consumer of the C data interface written in ctypes: the
layouts brackwell hands out, what they share with the input and how long they keep it, malformed
input, and leaks. These run under every interpreter; the comparison with ClickHouse's own Arrow
output, through pyarrow, is in test_interop_arrow.py."""
import ctypes
import datetime
import decimal
import gc
import gzip
import io
import json
import struct
import threading
import uuid

import pytest

import arrow_consumer as c
import brackwell.arrow
from brackwell.arrow import ArrowBlock, read_arrow, to_pandas, to_polars
from brackwell.common.arrow.to_arrow import decode, fields, read_block, reshape
from brackwell.common.dtypes.composite import MAX_DEPTH
from brackwell.native import Block, NativeFormatError, write_block


def native(*blocks):
    """Native bytes of blocks given as (names, types, columns)."""
    out = io.BytesIO()
    for names, types, columns in blocks:
        write_block(out, Block(names, types, columns))
    return out.getvalue()


def address(data):
    return ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value


def column_array(data, name, strings="view"):
    """(schema, array) of one column of the first block, taken out of their capsules."""
    block = next(iter(read_arrow(io.BytesIO(data), strings=strings)))
    schema, array = block[name].__arrow_c_array__()
    return c.take(schema, c.ArrowSchema), c.take(array, c.ArrowArray)


UINT64 = [0, 1, 2**64 - 1, 12345678901234]


def test_fixed_width_columns_share_the_input():
    data = native((["u", "i"], ["UInt64", "Int32"], [UINT64, [-1, 2, 3, -4]]))
    schema, array = column_array(data, "u")
    start = address(data)
    values = c.buffer_address(array, 1)
    assert start <= values and values + 8 * len(UINT64) <= start + len(data)
    assert struct.unpack("<4Q", c.buffer_bytes(array, 1, 32)) == tuple(UINT64)
    assert (schema.format, schema.name, array.length, array.null_count) == (b"L", b"u", 4, 0)
    assert c.metadata(schema) == {b"clickhouse.type": b"UInt64"}
    assert c.buffer_address(array, 0) == 0
    c.release(array)
    c.release(schema)


def test_input_outlives_every_python_reference():
    data = bytes(native((["u"], ["UInt64"], [UINT64])))
    expected = struct.pack("<4Q", *UINT64)
    schema, array = column_array(data, "u")
    del data
    gc.collect()
    # The bytes object is gone from Python's view, yet the array still reads its values.
    assert c.buffer_bytes(array, 1, 32) == expected
    c.release(array)
    c.release(schema)


def test_a_mapped_file_outlives_the_file(tmp_path):
    path = tmp_path / "data.native"
    path.write_bytes(native((["u"], ["UInt64"], [UINT64]), (["u"], ["UInt64"], [[7]])))
    with open(path, "rb") as f:
        stream = read_arrow(f)
        blocks = list(stream)
        assert f.tell() == path.stat().st_size
    array = c.take(blocks[0]["u"].__arrow_c_array__()[1], c.ArrowArray)
    del stream, blocks
    gc.collect()
    assert struct.unpack("<4Q", c.buffer_bytes(array, 1, 32)) == tuple(UINT64)
    c.release(array)


def test_a_file_that_decodes_its_descriptor_is_read_not_mapped(tmp_path):
    # GzipFile.fileno() is the compressed file's: mapping it would read the compressed bytes as blocks.
    path = tmp_path / "data.native.gz"
    with gzip.open(path, "wb") as f:
        f.write(native((["u"], ["UInt64"], [UINT64])))
    with gzip.open(path, "rb") as f:
        (block,) = read_arrow(f)
    array = c.take(block["u"].__arrow_c_array__()[1], c.ArrowArray)
    assert struct.unpack("<4Q", c.buffer_bytes(array, 1, 32)) == tuple(UINT64)
    c.release(array)


@pytest.mark.parametrize("order", ["stream first", "arrays first", "interleaved"])
def test_release_in_any_order(order):
    data = native((["s", "a"], ["String", "Array(UInt8)"], [["short", "a longer string than twelve"], [[1, 2], []]]))
    stream_capsule = read_arrow(io.BytesIO(data)).__arrow_c_stream__()
    schema, (batch,) = c.read_stream(stream_capsule)
    children = [c.child(batch, i) for i in range(batch.n_children)]
    # A consumer may move a child out of its parent and release each on its own.
    moved = c.ArrowArray()
    ctypes.memmove(ctypes.addressof(moved), ctypes.addressof(children[1]), ctypes.sizeof(c.ArrowArray))
    children[1].release = type(children[1].release)()
    del stream_capsule
    gc.collect()
    if order == "stream first":
        c.release(batch), c.release(schema), c.release(moved)
    elif order == "arrays first":
        c.release(moved), c.release(schema), c.release(batch)
    else:
        c.release(schema)
        offsets = struct.unpack("<3i", c.buffer_bytes(moved, 1, 12))
        assert offsets == (0, 2, 2)
        c.release(moved)
        c.release(batch)
    assert all(map(c.is_released, (batch, schema, moved)))


def test_release_from_another_thread():
    data = native((["s"], ["String"], [["x" * 40, "y" * 20]]))
    schema, array = column_array(data, "s")
    del data
    worker = threading.Thread(target=lambda: (c.release(array), c.release(schema)))
    worker.start()
    worker.join()
    assert c.is_released(array) and c.is_released(schema)
    gc.collect()


def test_views_point_into_the_input():
    values = ["", "twelve bytes", "thirteen byte", "é" * 20]
    data = native((["s"], ["String"], [values]))
    schema, array = column_array(data, "s")
    assert schema.format == b"vu"
    # validity, views, one variadic buffer (the input), the variadic buffer sizes
    assert array.n_buffers == 4
    views = c.buffer_bytes(array, 1, 16 * len(values))
    window = c.buffer_address(array, 2)
    assert address(data) <= window < address(data) + len(data)
    for row, value in enumerate(values):
        raw = value.encode()
        size, = struct.unpack_from("<i", views, 16 * row)
        assert size == len(raw)
        if size <= 12:
            assert views[16 * row + 4:16 * row + 16] == raw.ljust(12, b"\0")
        else:
            prefix, buffer, offset = struct.unpack_from("<4sii", views, 16 * row + 4)
            assert (prefix, buffer) == (raw[:4], 0)
            assert ctypes.string_at(window + offset, size) == raw
    assert struct.unpack("<q", c.buffer_bytes(array, 3, 8))[0] >= len("é" * 20)
    c.release(array)
    c.release(schema)


def read_view(array, row):
    """The value of one row of a view array: bytes when inline, else (variadic buffer, offset, size),
    checked against the buffer's size and the prefix the view repeats."""
    view = ctypes.string_at(array.buffers[1] + 16 * row, 16)
    size, = struct.unpack_from("<i", view)
    if size <= 12:
        assert view[4 + size:] == bytes(12 - size)
        return view[4:4 + size]
    prefix, buffer, offset = struct.unpack_from("<4sii", view, 4)
    windows = array.n_buffers - 3
    limit = struct.unpack_from("<q", c.buffer_bytes(array, array.n_buffers - 1, 8 * windows), 8 * buffer)[0]
    assert 0 <= offset and offset + size <= limit
    assert ctypes.string_at(c.buffer_address(array, 2 + buffer) + offset, 4) == prefix
    return buffer, offset, size


def view_values(array):
    values = []
    for row in range(array.length):
        value = read_view(array, row)
        if isinstance(value, tuple):
            buffer, offset, size = value
            value = ctypes.string_at(c.buffer_address(array, 2 + buffer) + offset, size)
        values.append(value)
    return values


def string_body(values, null_rows=()):
    """The body of a (Nullable) String column: NULL rows hold their value all the same."""
    null_map = bytes(row in null_rows for row in range(len(values))) if null_rows else b""
    return null_map + b"".join(varuint(len(value)) + value for value in values)


# Columns long enough that most rows are read without checks and the last few with them: lengths
# around the inline limit and the 16 bytes read at each value, long ones with two-byte prefixes.
LENGTHS = [0, 1, 11, 12, 13, 15, 16, 17, 40, 127, 128, 300]
MIXED = [("é" * (n // 2) + "x" * (n % 2)).encode() for n in LENGTHS * 250]


def plain_values(array):
    offsets = struct.unpack(f"<{array.length + 1}i", c.buffer_bytes(array, 1, 4 * (array.length + 1)))
    data = c.buffer_bytes(array, 2, offsets[-1])
    return [data[offsets[row]:offsets[row + 1]] for row in range(array.length)]


@pytest.mark.parametrize("strings", ["view", "bytes", "plain"])
@pytest.mark.parametrize("ending", ["last in the input", "another column after", "short values at the end",
                                    "one-byte prefixes only"])
def test_strings_of_every_length(strings, ending):
    values = list(MIXED)
    if ending == "short values at the end":
        values += [b"tail", b"", b"thirteen byte"]
    elif ending == "one-byte prefixes only":
        values = [value for value in values if len(value) < 128]
    data = header("String", len(values)) + string_body(values)
    if ending == "another column after":
        data = data.replace(b"\x01", b"\x02", 1) + varuint(1) + b"n" + varuint(5) + b"UInt8" + bytes(len(values))
    block = next(iter(read_arrow(io.BytesIO(data), strings=strings)))
    schema, array = (c.take(capsule, kind) for capsule, kind in zip(block["c"].__arrow_c_array__(),
                                                                   (c.ArrowSchema, c.ArrowArray)))
    assert (plain_values if strings == "plain" else view_values)(array) == values
    c.release(array)
    c.release(schema)


def test_views_of_every_one_byte_length():
    # Each length a one-byte prefix gives has its own way to its view; distinct bytes at every place
    # show a byte kept that should be cleared, or one lost, and the buffer and offset of long values.
    alphabet = bytes(range(ord("!"), ord("~") + 1)) * 2
    values = [alphabet[n % 7:n % 7 + n] for n in range(128)] * 3
    data = header("String", len(values)) + string_body(values)
    schema, array = column_array(data, "c")
    assert view_values(array) == values
    c.release(array)
    c.release(schema)


def test_nullable_views_with_values_under_nulls():
    values = [b"NULL's own value", b"a", b"", b"x" * 13] * 10 + [b"last"]
    nulls = {0, 5, 17, 30, 31, 40}
    data = header("Nullable(String)", len(values)) + string_body(values, nulls)
    schema, array = column_array(data, "c")
    bits = int.from_bytes(c.buffer_bytes(array, 0, 6), "little")
    assert [row for row in range(len(values)) if not bits >> row & 1] == sorted(nulls)
    assert array.null_count == len(nulls)
    assert view_values(array) == values
    c.release(array)
    c.release(schema)


@pytest.mark.parametrize("strings", ["view", "plain"])
@pytest.mark.parametrize("row, value", [
    (0, b"twelve bytes\xff"), (0, b"fifteen bytes..\xc3"), (1, b"x" * 100 + b"\xe2\x82"),
    (1500, b"short \xff"), (len(MIXED) - 1, b"x" * 16 + b"\x80"),
], ids=["13th byte", "16th byte", "past 100 bytes", "in a later stretch of rows", "in the last row"])
def test_text_that_is_not_utf8_anywhere_in_a_value(strings, row, value):
    values = list(MIXED)
    values[row] = value
    data = header("String", len(values)) + string_body(values)
    with pytest.raises(NativeFormatError, match=f"row {row} is not UTF-8"):
        list(read_arrow(io.BytesIO(data), strings=strings))


# A value past 2 GiB, or that would end past 2 GiB from where its window starts, read from a sparse
# file that the reader maps: only the pages read are ever there.
@pytest.mark.parametrize("over", [0, 1], ids=["ends at the window's last byte", "one byte past it"])
def test_views_window_boundary(tmp_path, over):
    body_offset = len(header("String", 3))
    # row 0 is 13 bytes at offset 1 of the body, row 1's prefix takes 5 bytes; row 2 ends S + 33 in.
    size = 2**31 - 1 - 33 + over
    path = tmp_path / "big.native"
    with open(path, "wb") as f:
        f.write(header("String", 3) + varuint(13) + b"a" * 13 + varuint(size))
        f.seek(body_offset + 19 + size)
        f.write(varuint(13) + b"b" * 13)
    with open(path, "rb") as f:
        block = next(iter(read_arrow(f, strings="bytes")))
        schema, array = (c.take(capsule, kind) for capsule, kind in zip(block["c"].__arrow_c_array__(),
                                                                       (c.ArrowSchema, c.ArrowArray)))
        del block
    rows = [read_view(array, row) for row in range(3)]
    assert [size for _, _, size in rows] == [13, size, 13]
    assert [buffer for buffer, _, _ in rows] == [0, 0, over]
    for value, (buffer, offset, size) in zip([b"a" * 13, None, b"b" * 13], rows):
        if value:
            assert ctypes.string_at(c.buffer_address(array, 2 + buffer) + offset, size) == value
    c.release(array)
    c.release(schema)


def test_a_value_past_what_a_view_holds(tmp_path):
    path = tmp_path / "big.native"
    with open(path, "wb") as f:
        f.write(header("String", 1) + varuint(2**31))
        f.truncate(f.tell() + 2**31)
    with open(path, "rb") as f, pytest.raises(NotImplementedError, match="row 0 holds 2147483648 bytes"):
        list(read_arrow(f, strings="bytes"))


def test_large_buffers_are_reused_once_released():
    # Views of 70,000 rows take more than 1 MiB, a size whose buffers are kept for the next reads.
    def column(tag):
        values = [f"{tag}{row:06}".encode() * (1 + row % 3) for row in range(70_000)]
        return values, header("String", len(values)) + string_body(values)
    (a_values, a), (b_values, b), (c_values, c_data) = column("a"), column("b"), column("c")
    first, second = column_array(a, "c"), column_array(b, "c")
    assert view_values(first[1]) == a_values
    released = c.buffer_address(first[1], 1)
    for struct_ in first:
        c.release(struct_)
    third = column_array(c_data, "c")
    assert c.buffer_address(third[1], 1) == released
    assert view_values(third[1]) == c_values
    assert view_values(second[1]) == b_values
    for struct_ in [*second, *third]:
        c.release(struct_)


def test_plain_strings_and_nulls():
    data = native((["s"], ["Nullable(String)"], [["ab", None, "", "cde"] + [None] * 6]))
    schema, array = column_array(data, "s", strings="plain")
    assert (schema.format, array.null_count) == (b"u", 7)
    assert struct.unpack("<11i", c.buffer_bytes(array, 1, 44))[:5] == (0, 2, 2, 2, 5)
    assert c.buffer_bytes(array, 2, 5) == b"abcde"
    assert c.buffer_bytes(array, 0, 2) == bytes([0b1101, 0])
    c.release(array)
    c.release(schema)


def test_conversions_in_one_pass():
    text = "00112233-4455-6677-8899-aabbccddeeff"
    data = native((["b", "d", "t", "u", "e", "lc"],
                   ["Bool", "Date", "DateTime('UTC')", "UUID", "Enum8('a' = -5, 'b' = 7)", "LowCardinality(Nullable(String))"],
                   [[True, False, True], [datetime.date(1970, 1, 2)] * 3,
                    [datetime.datetime(1970, 1, 1, 0, 0, 9, tzinfo=datetime.timezone.utc)] * 3,
                    [uuid.UUID(text)] * 3, ["b", "a", "b"], ["x", None, "x"]]))
    block = next(iter(read_arrow(io.BytesIO(data))))
    arrays = {name: [c.take(capsule, kind) for capsule, kind in zip(block[name].__arrow_c_array__(), (c.ArrowSchema, c.ArrowArray))]
              for name in block.names}
    assert c.buffer_bytes(arrays["b"][1], 1, 1) == bytes([0b101])
    assert (arrays["d"][0].format, struct.unpack("<3i", c.buffer_bytes(arrays["d"][1], 1, 12))) == (b"tdD", (1, 1, 1))
    assert (arrays["t"][0].format, struct.unpack("<q", c.buffer_bytes(arrays["t"][1], 1, 8))) == (b"tss:UTC", (9,))
    assert c.buffer_bytes(arrays["u"][1], 1, 16) == bytes.fromhex(text.replace("-", ""))
    assert c.metadata(arrays["u"][0])[b"ARROW:extension:name"] == b"arrow.uuid"
    enum_schema, enum_array = arrays["e"]
    assert (enum_schema.format, enum_schema.dictionary.contents.format) == (b"c", b"u")
    assert c.buffer_bytes(enum_array, 1, 3) == bytes([1, 0, 1])
    lc_schema, lc_array = arrays["lc"]
    assert (lc_schema.format, lc_array.null_count) == (b"i", 1)
    # The dictionary starts after NULL's placeholder, which is the default value again: ["", "x"].
    assert struct.unpack("<3i", c.buffer_bytes(lc_array, 1, 12)) == (1, 0, 1)
    dictionary = lc_array.dictionary.contents
    assert (dictionary.offset, dictionary.length, struct.unpack("<4i", c.buffer_bytes(dictionary, 1, 16))) == (
        1, 2, (0, 0, 0, 1))
    for schema, array in arrays.values():
        c.release(array)
        c.release(schema)


def test_nested_is_a_list_of_structs():
    data = native((["n"], ["Nested(a UInt8, b String)"], [[[(1, "x"), (2, "y")], []]]))
    schema, array = column_array(data, "n")
    element = c.child(schema, 0)
    assert (schema.format, element.format, [c.child(element, i).name for i in range(2)]) == (b"+l", b"+s", [b"a", b"b"])
    assert struct.unpack("<3i", c.buffer_bytes(array, 1, 12)) == (0, 2, 2)
    assert c.buffer_bytes(c.child(c.child(array, 0), 0), 1, 2) == b"\x01\x02"
    c.release(array)
    c.release(schema)


def test_a_stream_reads_blocks_lazily_from_a_pipe():
    second = (["n", "s", "j"], ["UInt32", "String", "JSON"], [[1] * 5000, ["x"] * 5000, [{}] * 5000])
    first_block = native((["n", "s", "j"], ["UInt32", "String", "JSON"],
                          [list(range(5000)), [str(i) * 7 for i in range(5000)], [{"k": i} for i in range(5000)]]))
    data = first_block + native(second)

    class Pipe(io.RawIOBase):
        def __init__(self):
            self.data, self.reads = memoryview(data), 0

        def readable(self):
            return True

        def read(self, size=-1):
            self.reads += 1
            piece, self.data = self.data[:min(size, 1000)], self.data[min(size, 1000):]
            return bytes(piece)

    pipe = Pipe()
    stream = iter(read_arrow(pipe))
    first = next(stream)
    # Only the first block has been read, with no more than as much again beyond it.
    read_beyond = len(data) - len(pipe.data) - len(first_block)
    assert first.row_count == 5000 and 0 <= read_beyond <= len(first_block)
    assert next(stream).row_count == 5000
    assert next(stream, None) is None
    assert bytes(memoryview(first["n"])) == struct.pack("<5000I", *range(5000))


def test_a_large_block_from_a_pipe_is_not_parsed_again_for_every_piece(monkeypatch):
    values = [str(i) for i in range(200_000)]
    data = native((["s"], ["String"], [values]))
    pieces = io.BytesIO(data)

    class Pipe(io.RawIOBase):
        def readable(self):
            return True

        def read(self, size=-1):
            return pieces.read(min(size, 4096))

    attempts = []

    def counted_read_block(*args):
        attempts.append(args[1])
        return read_block(*args)

    monkeypatch.setattr(brackwell.arrow, "read_block", counted_read_block)
    (block,) = read_arrow(Pipe())
    # The held bytes double between attempts: a handful for a block of ~1.3 MB, not one per piece.
    assert len(data) > 1 << 20 and len(attempts) <= 6 and block.row_count == 200_000


def test_numpy_style_buffers():
    data = native((["f", "n", "s"], ["Float64", "Nullable(Int8)", "String"], [[1.5, -2.0], [1, None], ["a", "b"]]))
    block = next(iter(read_arrow(io.BytesIO(data))))
    view = memoryview(block["f"])
    assert (view.format, view.itemsize, view.shape, view.readonly, view.tolist()) == ("d", 8, (2,), True, [1.5, -2.0])
    with pytest.raises(BufferError, match="with NULLs"):
        memoryview(block["n"])
    with pytest.raises(BufferError, match="not one buffer"):
        memoryview(block["s"])
    assert len(block) == 2 and block[0] is block["f"]
    # A decimal's values, as wide as its Arrow type's.
    decimals = ["Decimal(9, 2)", "Decimal(18, 2)", "Decimal(38, 2)", "Decimal(50, 2)"]
    block = next(iter(read_arrow(io.BytesIO(native((list("abcd"), decimals, [[decimal.Decimal("-1.25")] * 3] * 4))))))
    for column, width in zip(block.columns, (4, 8, 16, 32)):
        view = memoryview(column)
        assert (view.format, view.itemsize, view.nbytes) == (f"{width}s", width, 3 * width)
        assert int.from_bytes(view.tobytes()[2 * width:], "little", signed=True) == -125


def test_blocks_must_keep_the_first_blocks_columns():
    data = native((["a"], ["UInt8"], [[1]]), (["a"], ["UInt16"], [[1]]))
    stream = iter(read_arrow(io.BytesIO(data)))
    next(stream)
    with pytest.raises(NativeFormatError, match=r"block 1.*differ from the first block's") as caught:
        next(stream)
    assert caught.value.block == 1


def test_a_block_reuses_the_fields_of_the_block_before_only_where_its_columns_match():
    blocks = [(["a", "b"], ["UInt8", "String"], [[1], ["x"]]),
              (["a", "b"], ["UInt8", "String"], [[2], ["y"]]),
              (["a", "b"], ["UInt16", "String"], [[3], ["z"]]),
              (["a", "c"], ["UInt16", "String"], [[4], ["w"]]),
              (["a"], ["UInt16"], [[5]]),
              (["a"], ["UInt16"], [[6]])]
    data = native(*blocks)
    position, shape, shapes = 0, None, []
    for names, types, columns in blocks:
        read_names, read_types, rows, whole, position, shape = read_block(data, position, 0, 0, "view", None, shape)
        shapes.append(shape)
        assert (read_names, read_types, rows) == (names, types, 1)
        schema = c.take(whole.__arrow_c_schema__(), c.ArrowSchema)
        read_fields = [c.child(schema, i) for i in range(schema.n_children)]
        assert [(f.name.decode(), c.metadata(f)[b"clickhouse.type"].decode()) for f in read_fields] == list(zip(names, types))
        assert [f.format for f in read_fields] == [{"UInt8": b"C", "UInt16": b"S", "String": b"vu"}[t] for t in types]
        c.release(schema)
        assert memoryview(fields(whole)[0]).tolist() == columns[0]
    assert position == len(data)
    # The shape of a block with the same columns as the one before is that one's, and only then.
    assert [shapes[i] is shapes[i - 1] for i in range(1, len(shapes))] == [True, False, False, False, True]


def test_a_stream_is_read_once():
    stream = read_arrow(io.BytesIO(native((["a"], ["UInt8"], [[1]]))))
    schema = c.take(stream.__arrow_c_schema__(), c.ArrowSchema)
    assert c.child(schema, 0).name == b"a"
    c.release(schema)
    assert [block.row_count for block in stream] == [1]
    with pytest.raises(RuntimeError, match="read once"):
        stream.__arrow_c_stream__()


def test_a_stream_without_blocks_has_no_columns():
    schema, arrays = c.read_stream(read_arrow(io.BytesIO(b"")).__arrow_c_stream__())
    assert (schema.format, schema.n_children, arrays) == (b"+s", 0, [])
    c.release(schema)


def varuint(n):
    out = bytearray()
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def header(type_name, rows, name="c"):
    return b"\x01" + varuint(rows) + varuint(len(name)) + name.encode() + varuint(len(type_name)) + type_name.encode()


MALFORMED = {
    "truncated numbers": (header("UInt64", 2) + bytes(15), "ends inside the block"),
    "a string longer than the input": (header("String", 1) + varuint(1 << 40), "ends inside the block"),
    "a length prefix of 11 bytes": (header("String", 1) + b"\xff" * 11, "invalid length prefix"),
    "array offsets going back": (header("Array(UInt8)", 2) + struct.pack("<2Q", 2, 1) + bytes(2), "array offset of row 1"),
    "array offsets past the limit": (header("Array(UInt8)", 1) + struct.pack("<Q", 1 << 40), "array offset of row 0"),
    "array elements missing": (header("Array(UInt64)", 1) + struct.pack("<Q", 1 << 30), "ends inside the block"),
    "dictionary version": (header("LowCardinality(String)", 1) + struct.pack("<Q", 2), "dictionary serialization version 2"),
    "dictionary flags": (header("LowCardinality(String)", 1) + struct.pack("<2Q", 1, 0x1234), "unknown dictionary flags"),
    "shared dictionary": (header("LowCardinality(String)", 1) + struct.pack("<2Q", 1, 0x100), "shared dictionary"),
    "huge dictionary": (header("LowCardinality(String)", 1) + struct.pack("<3Q", 1, 0x200, 1 << 40), "entries"),
    "index past the dictionary": (header("LowCardinality(String)", 1) + struct.pack("<3Q", 1, 0x200, 1) + b"\x00" +
                                  struct.pack("<Q", 1) + b"\x01", "index 1 is beyond"),
    "index count": (header("LowCardinality(String)", 1) + struct.pack("<3Q", 1, 0x200, 1) + b"\x00" +
                    struct.pack("<Q", 2) + b"\x00\x00", "2 indexes for 1 rows"),
    "unknown enum value": (header("Enum8('a' = 1)", 1) + b"\x02", "row 0 holds 2"),
    "text that is not UTF-8": (header("String", 2) + b"\x01a\x02\xc3\x28", "row 1 is not UTF-8"),
    "rows beyond the limit": (b"\x01" + varuint(1 << 31), "beyond the limit"),
    "a type name too long": (b"\x01\x01\x01c" + varuint(1 << 30), "beyond the limit"),
    "too many columns": (varuint((1 << 20) + 1), "column count of 1048577 is beyond the limit"),
    "rows without columns": (b"\x00\x05", "without columns cannot have rows, found 5"),
    "a column name that is not UTF-8": (b"\x01\x01\x02\xc3\x28", "the column name is not UTF-8 text"),
    "a header count of 11 bytes": (b"\x01" + b"\xff" * 11, "expected the row count: not a valid length prefix"),
    "a type name that does not parse": (header("Array(", 1) + bytes(8), r"cannot read 1 rows of Array\( starting at byte 11"),
    "a Dynamic body of an unknown version": (header("Dynamic", 1) + b"\xff" * 8 + bytes(100), "cannot read 1 rows of Dynamic"),
}


@pytest.mark.parametrize("case", MALFORMED)
def test_malformed_input(case):
    data, message = MALFORMED[case]
    with pytest.raises(NativeFormatError, match=message) as caught:
        list(read_arrow(io.BytesIO(data)))
    assert caught.value.block == 0


@pytest.mark.parametrize("data, column, offset", [
    (MALFORMED["too many columns"][0], None, 0),
    (MALFORMED["a column name that is not UTF-8"][0], 0, 3),
    (MALFORMED["a type name that does not parse"][0], "c", 11),
    (header("UInt64", 2) + bytes(15), "c", 0),  # the stream ends inside the block: reported at its start
    (native((["a"], ["UInt8"], [[1]])) + MALFORMED["text that is not UTF-8"][0], "c", 22),
], ids=["header", "name", "type", "truncated", "second block"])
def test_malformed_input_is_placed(data, column, offset):
    stream = io.BytesIO(b"\x00" * 5 + data)
    stream.seek(5)
    with pytest.raises(NativeFormatError) as caught:
        list(read_arrow(stream))
    assert (caught.value.column, caught.value.offset) == (column, offset + 5)


def test_blocks_read_on_two_threads_at_once():
    data = native(*[(["n", "s", "a"], ["UInt32", "String", "Array(UInt8)"],
                     [list(range(i, i + 3000)), [str(i)] * 3000, [[1, 2]] * 3000]) for i in range(20)])
    results = [None, None]

    def read(slot):
        results[slot] = [block["n"].null_count + len(block) for block in read_arrow(io.BytesIO(data))]

    threads = [threading.Thread(target=read, args=(slot,)) for slot in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results[0] == results[1] == [3000] * 20


def test_types_nest_as_deep_as_the_row_engine_takes():
    deepest = "Array(" * (MAX_DEPTH - 1) + "UInt8" + ")" * (MAX_DEPTH - 1)
    value = [7]
    for _ in range(MAX_DEPTH - 2):
        value = [value]
    schema, array = column_array(native((["c"], [deepest], [[value]])), "c")
    assert (schema.format, array.length) == (b"+l", 1)
    c.release(array)
    c.release(schema)
    with pytest.raises(NativeFormatError, match="the type nests too deep"):
        list(read_arrow(io.BytesIO(header(f"Array({deepest})", 0))))


def test_bytes_that_are_not_text_read_as_binary():
    data = header("String", 2) + b"\x01a\x02\xc3\x28"
    schema, array = column_array(data, "c", strings="bytes")
    assert schema.format == b"vz"
    assert c.buffer_bytes(array, 1, 32)[16:22] == b"\x02\x00\x00\x00\xc3\x28"
    c.release(array)
    c.release(schema)


def test_compact_variant_discriminators():
    # Granules: three rows of their own discriminators, two rows all of one type, one NULL row.
    body = (struct.pack("<Q", 1) + b"\x03\x00" + b"\x00\x01\xff" + b"\x02\x01\x01" + b"\x01\x01\xff"
            + b"\x01a" + struct.pack("<3Q", 5, 6, 7))
    schema, array = column_array(header("Variant(UInt64, String)", 6) + body, "c")
    assert schema.format == b"+ud:0,1,2"
    assert [c.child(schema, i).name for i in range(3)] == [b"String", b"UInt64", b"NULL"]
    assert c.buffer_bytes(array, 0, 6) == bytes([0, 1, 2, 1, 1, 2])
    assert struct.unpack("<6i", c.buffer_bytes(array, 1, 24)) == (0, 0, 0, 1, 2, 1)
    assert struct.unpack("<3Q", c.buffer_bytes(c.child(array, 1), 1, 24)) == (5, 6, 7)
    assert [c.child(array, i).length for i in range(3)] == [1, 3, 2]
    c.release(array)
    c.release(schema)


VARIANT_ROWS = [["a value of more than twelve bytes", "a"], None, "xyz", 7, "another long value, in its window", [], 8]
VARIANT_DATA = native((["v"], ["Variant(Array(String), String, UInt64)"], [VARIANT_ROWS]))


def test_variants_as_sparse_unions_and_structs():
    block = next(iter(read_arrow(io.BytesIO(VARIANT_DATA), variants="sparse")))
    schema, array = (c.take(capsule, kind) for capsule, kind in zip(block["v"].__arrow_c_array__(), (c.ArrowSchema, c.ArrowArray)))
    assert schema.format == b"+us:0,1,2,3" and array.n_buffers == 1
    assert [c.child(schema, i).name for i in range(4)] == [b"Array(String)", b"String", b"UInt64", b"NULL"]
    assert c.buffer_bytes(array, 0, 7) == bytes([0, 3, 1, 2, 1, 0, 2])
    assert [c.child(array, i).length for i in range(4)] == [7] * 4
    assert [c.child(array, i).null_count for i in range(4)] == [5, 5, 5, 7]
    assert struct.unpack("<7Q", c.buffer_bytes(c.child(array, 2), 1, 56)) == (0, 0, 0, 7, 0, 0, 8)
    lists = c.child(array, 0)
    assert struct.unpack("<8i", c.buffer_bytes(lists, 1, 32)) == (0, 2, 2, 2, 2, 2, 2, 2)
    c.release(array)
    c.release(schema)

    # A struct of the types, NULL for a NULL row; here with the strings made plain, inside the list too.
    struct_array_ = reshape(next(iter(read_arrow(io.BytesIO(VARIANT_DATA), variants="struct")))["v"], True, "struct")
    schema, array = (c.take(capsule, kind) for capsule, kind in zip(struct_array_.__arrow_c_array__(), (c.ArrowSchema, c.ArrowArray)))
    assert (schema.format, array.null_count, c.buffer_bytes(array, 0, 1)[0]) == (b"+s", 1, 0b1111101)
    assert [c.child(schema, i).format for i in range(3)] == [b"+l", b"u", b"L"]
    assert c.child(c.child(schema, 0), 0).format == b"u"
    strings = c.child(array, 1)
    offsets = struct.unpack("<8i", c.buffer_bytes(strings, 1, 32))
    assert c.buffer_bytes(strings, 2, offsets[7]) == b"xyzanother long value, in its window"
    assert (strings.null_count, c.buffer_bytes(strings, 0, 1)[0]) == (5, 0b10100)
    elements = c.child(c.child(array, 0), 0)
    element_offsets = struct.unpack("<3i", c.buffer_bytes(elements, 1, 12))
    assert c.buffer_bytes(elements, 2, element_offsets[2]) == b"a value of more than twelve bytesa"
    c.release(array)
    c.release(schema)


def test_reshape_keeps_what_needs_no_change():
    block = next(iter(read_arrow(io.BytesIO(LEAK_DATA))))
    assert reshape(block["n"], True, "struct") is block["n"]
    assert reshape(block["s"], False, "dense") is block["s"]
    assert reshape(block["s"], True, "dense").format == "u"
    with pytest.raises(ValueError, match="variants must be 'dense', 'sparse' or 'struct'"):
        read_arrow(io.BytesIO(b""), variants="union")
    with pytest.raises(TypeError, match="reshape.. takes an Array"):
        reshape(block, True, "dense")


@pytest.mark.parametrize("type_name", ["Object('json')", "NoSuchType"])
def test_types_without_an_arrow_mapping(type_name):
    with pytest.raises(NotImplementedError, match=type_name.split("(")[0]) as caught:
        list(read_arrow(io.BytesIO(header(type_name, 1) + bytes(100))))
    assert "reading column 'c' of block 0" in caught.value.__notes__


def test_dynamic_and_json_as_json_text():
    rows = [{"a": 1, "b": {"c": "x"}}, {}, {"d": [1.5, 2]}]
    data = native((["j", "d"], ["JSON", "Dynamic"], [rows, [7, None, "text"]]), (["j", "d"], ["JSON", "Dynamic"], [[], []]))
    blocks = list(read_arrow(io.BytesIO(data)))
    schema, array = (c.take(capsule, kind) for capsule, kind in zip(blocks[0]["j"].__arrow_c_array__(), (c.ArrowSchema, c.ArrowArray)))
    assert schema.format == b"u"
    assert c.metadata(schema) == {b"clickhouse.type": b"JSON", b"ARROW:extension:name": b"arrow.json",
                                  b"ARROW:extension:metadata": b""}
    offsets = struct.unpack("<4i", c.buffer_bytes(array, 1, 16))
    text = c.buffer_bytes(array, 2, offsets[3]).decode()
    assert [json.loads(text[offsets[i]:offsets[i + 1]]) for i in range(3)] == rows
    c.release(array)
    c.release(schema)
    dynamic = c.take(blocks[0]["d"].__arrow_c_array__()[1], c.ArrowArray)
    assert (dynamic.null_count, c.buffer_bytes(dynamic, 0, 1)[0] & 0b111) == (1, 0b101)
    assert c.buffer_bytes(dynamic, 2, 7) == b'7"text"'
    c.release(dynamic)
    assert len(blocks[1]["d"]) == 0


def test_bad_arguments():
    with pytest.raises(ValueError, match="strings must be"):
        read_arrow(io.BytesIO(b""), strings="text")
    with pytest.raises(ValueError, match="outside the buffer"):
        decode(b"", 1, 0, "UInt8", "c")
    with pytest.raises(ValueError, match="0 to 2147483647 rows"):
        decode(b"", 0, -1, "UInt8", "c")


def test_conversions_name_the_package_to_install(monkeypatch):
    import brackwell.arrow

    def missing(name):
        raise ImportError(f"No module named {name!r}")

    monkeypatch.setattr(brackwell.arrow, "import_module", missing)
    block = next(iter(read_arrow(io.BytesIO(native((["a"], ["UInt8"], [[1]]))))))
    with pytest.raises(ImportError, match="pip install pandas"):
        to_pandas(block)
    with pytest.raises(ImportError, match="pip install polars"):
        to_polars(block)
    assert isinstance(block, ArrowBlock)


LEAK_DATA = native((["s", "n", "lc", "a", "m"],
                    ["String", "Nullable(Float32)", "LowCardinality(String)", "Array(Tuple(UInt8, String))", "Map(String, UInt64)"],
                    [["x" * 20, "y"], [None, 1.5], ["a", "b"], [[(1, "z")], []], [{"k": 1}, {}]]))


def consume_stream():
    schema, arrays = c.read_stream(read_arrow(io.BytesIO(LEAK_DATA)).__arrow_c_stream__())
    for array in arrays:
        c.release(array)
    c.release(schema)


def consume_block_then_drop_input():
    block = next(iter(read_arrow(io.BytesIO(bytes(LEAK_DATA)))))
    array = c.take(block.__arrow_c_array__()[1], c.ArrowArray)
    del block
    c.release(array)


def consume_reshaped():
    for variants in ("sparse", "struct"):
        schema, arrays = c.read_stream(read_arrow(io.BytesIO(VARIANT_DATA), variants=variants).__arrow_c_stream__())
        for array in arrays:
            c.release(array)
        c.release(schema)
    block = next(iter(read_arrow(io.BytesIO(LEAK_DATA))))
    schema, array = (c.take(capsule, kind) for capsule, kind in
                     zip(block._for_consumer(True, "struct").__arrow_c_array__(), (c.ArrowSchema, c.ArrowArray)))
    del block
    c.release(array)
    c.release(schema)


def failing_stream():
    data = LEAK_DATA + header("String", 2) + b"\x01a\x02\xc3\x28"
    c.read_stream(read_arrow(io.BytesIO(data)).__arrow_c_stream__())


@pytest.mark.parametrize("operation, exception", [
    (consume_stream, None),
    (consume_block_then_drop_input, None),
    (failing_stream, OSError),
    (lambda: list(read_arrow(io.BytesIO(MALFORMED["index past the dictionary"][0]))), NativeFormatError),
    (lambda: list(read_arrow(io.BytesIO(MALFORMED["text that is not UTF-8"][0]))), NativeFormatError),
    (lambda: decode(b"", 0, 1, "Array(UInt8)", "c"), EOFError),
    (lambda: decode(b"", 0, 1, "Dynamic", "c"), NotImplementedError),
    (consume_reshaped, None),
    (lambda: reshape(decode(LEAK_DATA, 0, 0, "UInt8", "c")[0], True, "union"), ValueError),
    (lambda: list(read_arrow(io.BytesIO(MALFORMED["a column name that is not UTF-8"][0]))), NativeFormatError),
    (lambda: list(read_arrow(io.BytesIO(MALFORMED["a type name that does not parse"][0]))), NativeFormatError),
    (lambda: list(read_arrow(io.BytesIO(MALFORMED["a Dynamic body of an unknown version"][0]))), NativeFormatError),
    (lambda: list(read_arrow(io.BytesIO(MALFORMED["truncated numbers"][0]))), NativeFormatError),
    (lambda: list(read_arrow(io.BytesIO(header("NoSuchType", 1) + bytes(8)))), NotImplementedError),
], ids=["stream", "block", "failing stream", "bad dictionary", "not UTF-8", "truncated", "unsupported", "reshaped",
        "bad variants", "name not UTF-8", "type name", "row reader", "block truncated", "no Arrow mapping"])
def test_no_leaks(assert_no_leaks, operation, exception):
    assert_no_leaks(operation, exception, repeat=100)
