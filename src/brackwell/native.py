"""Streams of ClickHouse Native blocks: what `SELECT ... FORMAT Native` and `INTO OUTFILE ... FORMAT
Native` produce and what `INSERT ... FORMAT Native` takes.

A stream is blocks back to back until it ends. A block is a VarUInt column count, a VarUInt row count
and, for each column, its name and its type name (each a VarUInt byte count and UTF-8 text) followed
by its body, which the codecs of its type read and write.

    with open("data.native", "rb") as f:
        for block in read_blocks(f):
            print(block.names, block.types, block.rows())

    with open("out.native", "wb") as f:
        write_block(f, Block.from_rows(["id", "name"], ["UInt32", "String"], [(1, "a"), (2, "b")]))
"""
import io
import os
import stat
from collections.abc import Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, BinaryIO, Literal

from brackwell.common.arrow import from_arrow
from brackwell.common.arrow.to_arrow import MAX_COLUMNS, MAX_NAME_BYTES, MAX_ROWS, MAX_TYPE_BYTES, BlockError
from brackwell.common.columns.blocks import encode_block
from brackwell.common.columns.blocks import read_block as read_rows_block
from brackwell.common.dtypes.codecs import Codec
from brackwell.compression import open  # files compressed or not, told from their first bytes
from brackwell.responses import ClickHouseError, ResponseStream, error_at_block_start

if TYPE_CHECKING:
    from brackwell.arrow import ArrowStream

__all__ = ["Block", "ClickHouseError", "NativeFormatError", "open", "read_arrow", "read_blocks", "write_arrow",
           "write_block", "write_blocks"]

# The sanity limits on counts and lengths read from a stream (MAX_COLUMNS, MAX_ROWS, MAX_NAME_BYTES,
# MAX_TYPE_BYTES) are the block framing's, published by the extension module that reads blocks as Arrow data.

# A stream that is neither held whole nor a regular file is read ahead in pieces of at least this
# many bytes, and of as many as are held already: memory is taken only in proportion to what has arrived.
_READ_AHEAD = 1 << 16

# A regular file is read into memory of our own, never mapped: another process may shrink a file
# while it is read, and touching a mapped page past its new end kills the process (SIGBUS). It is
# read in pieces of at least this many bytes, and of this many times the longest block met so far:
# a block is read whole before it is parsed, and the part of a block that a piece ends inside, read
# again with the next piece, is on average an eighth of what is read.
_FILE_PIECE = 1 << 22
_FILE_PIECE_BLOCKS = 4

# Linux reads at most 2 GiB less a page in one call: a longer piece is read in several, into one buffer.
_ONE_READ = 1 << 30

_DEFAULT_STRINGS = {"as_bytes": False, "errors": "strict"}


class NativeFormatError(ValueError):
    """The stream is not a well-formed sequence of Native blocks.

    The message says what was expected and where; the same facts are in `block` (the 0-based block
    index), `column` (the column name, or its 0-based index before the name is known, or None) and
    `offset` (the stream position where the problem was found: the file position when the stream
    can tell it, otherwise the number of bytes consumed since reading began).
    """

    def __init__(self, problem: str, block: int, column: str | int | None, offset: int) -> None:
        where = f"block {block}"
        if isinstance(column, str):
            where += f", column {column!r}"
        elif column is not None:
            where += f", column {column}"
        super().__init__(f"{where}, at byte {offset}: {problem}")
        self.problem, self.block, self.column, self.offset = problem, block, column, offset


@dataclass
class Block:
    """One block: column names, ClickHouse type names, and each column's values as a list."""

    names: list[str]
    types: list[str]
    columns: list[list[Any]]

    def __post_init__(self) -> None:
        self.names, self.types = list(self.names), list(self.types)
        self.columns = [values if type(values) is list else list(values) for values in self.columns]
        self.check()

    def check(self) -> None:
        """Raises TypeError or ValueError unless the block is well formed; write_block calls it, as a
        block's lists may have changed since it was made."""
        for what, items in (("names", self.names), ("types", self.types)):
            for item in items:
                if type(item) is not str:
                    raise TypeError(f"column {what} must be str, got {type(item).__name__}")
        if not len(self.names) == len(self.types) == len(self.columns):
            raise ValueError(f"a block needs as many types and columns as names: got {len(self.names)} names, "
                             f"{len(self.types)} types and {len(self.columns)} columns")
        lengths = {len(values) for values in self.columns}
        if len(lengths) > 1:
            raise ValueError(f"the columns of a block must be equally long, got lengths {sorted(lengths)}")

    @classmethod
    def _read(cls, names: list[str], types: list[str], columns: list[list[Any]]) -> "Block":
        """A block as the block reader gives it, well formed already."""
        block = cls.__new__(cls)
        block.names, block.types, block.columns = names, types, columns
        return block

    @classmethod
    def from_rows(cls, names: Sequence[str], types: Sequence[str], rows: Iterable[Sequence[Any]]) -> "Block":
        """A block from its rows, each a sequence of one value per column."""
        columns: list[list[Any]] = [[] for _ in names]
        for number, row in enumerate(rows):
            if len(row) != len(columns):
                raise ValueError(f"row {number} has {len(row)} values for {len(columns)} columns")
            for values, value in zip(columns, row):
                values.append(value)
        return cls(list(names), list(types), columns)

    @property
    def row_count(self) -> int:
        """The number of rows, which every column has (0 for a block without columns)."""
        return len(self.columns[0]) if self.columns else 0

    def rows(self) -> list[tuple[Any, ...]]:
        """The values row by row, one tuple per row."""
        return list(zip(*self.columns))


def read_blocks(fileobj: BinaryIO | Iterable[bytes] | Any, *, strings: Literal["str", "bytes"] = "str",
                string_errors: str = "strict", maps: Literal["dict", "pairs"] = "dict",
                variants: Literal["plain", "typed"] = "plain",
                type_names: Literal["text", "binary"] = "text", exception_tag: str | None = None) -> Iterator[Block]:
    """Reads blocks from a binary stream until it ends, yielding each as soon as it is read.

    String values are decoded as UTF-8 into str. ClickHouse does not check that a String holds
    UTF-8: with the default `string_errors="strict"` a value that is not UTF-8 makes reading fail
    with NativeFormatError; any other error handler of `bytes.decode` ("replace",
    "backslashreplace", "surrogateescape", which writes back the original bytes) decodes it instead.
    `strings="bytes"` gives String values as the bytes stored.

    Map values are dicts. ClickHouse lets a Map hold a key more than once, which a dict cannot keep:
    such a row makes reading fail with NativeFormatError, unless `maps="pairs"`, which gives every
    Map value as a list of (key, value) tuples in stored order.

    Variant and Dynamic rows are their plain values; `variants="typed"` gives each as
    brackwell.typed.Typed(value, type), the type it is stored as, which write_block writes back as that
    same type. `type_names="binary"` reads type names in ClickHouse's binary encoding, as ClickHouse
    writes them with output_format_native_encode_types_in_binary_format = 1; Block.types holds them as
    text.

    Truncated or malformed input raises NativeFormatError; errors of the stream itself (OSError)
    propagate. An io.BytesIO is read directly and a regular file in pieces of 4 MiB or four times
    the longest block so far (never mapped, so that a file shrunk by another process while it is read
    raises NativeFormatError, not a fault); any other stream is read ahead in pieces of 64 KiB or as
    much as has been read, whichever is more (with read1 where it has one, so a pipe or socket hands
    over what has arrived), and a block is yielded once its bytes have arrived.

    An HTTP response's body is read as it arrives: pass urllib3's response or requests'
    `response.raw`, an iterable of byte chunks such as httpx's `response.iter_bytes()`, or the response
    object itself (requests, httpx, urllib3, http.client), whose Content-Encoding (gzip, deflate, zstd)
    is then decoded and whose X-ClickHouse-Exception-Tag header is taken as `exception_tag`. A response
    whose query failed after it began ends with ClickHouse's error, which raises ClickHouseError once
    the blocks before it have been yielded: where a block would begin, in any of the forms ClickHouse
    writes, and anywhere when `exception_tag` gives the tag that ClickHouse (25.11 on) sent in the
    header X-ClickHouse-Exception-Tag.
    """
    if strings not in ("str", "bytes"):
        raise ValueError(f"strings must be 'str' or 'bytes', not {strings!r}")
    if maps not in ("dict", "pairs"):
        raise ValueError(f"maps must be 'dict' or 'pairs', not {maps!r}")
    if variants not in ("plain", "typed"):
        raise ValueError(f"variants must be 'plain' or 'typed', not {variants!r}")
    if type_names not in ("text", "binary"):
        raise ValueError(f"type_names must be 'text' or 'binary', not {type_names!r}")
    reader = _RowReader(fileobj, {"as_bytes": strings == "bytes", "errors": string_errors}, maps == "pairs",
                        variants == "typed", type_names == "binary", exception_tag)
    while (block := reader.read_block()) is not None:
        yield block


def read_arrow(fileobj: BinaryIO | Iterable[bytes] | Any, *, strings: Literal["view", "plain", "bytes"] = "view",
               variants: Literal["dense", "sparse", "struct"] = "dense", exception_tag: str | None = None) -> "ArrowStream":
    """The blocks of a binary stream as Arrow data: an ArrowStream, which pyarrow.table(),
    polars.DataFrame() and other consumers of Arrow's PyCapsule interface take without a copy, and
    which gives the blocks one at a time when iterated. Variant columns are dense unions, or with
    `variants` sparse unions (for DuckDB) or structs of their types. See brackwell.arrow.read_arrow."""
    from brackwell.arrow import read_arrow as read  # brackwell.arrow imports this module
    return read(fileobj, strings=strings, variants=variants, exception_tag=exception_tag)


def write_block(fileobj: BinaryIO, block: Block) -> int:
    """Writes one block and returns the number of bytes written.

    A value that its column's type cannot hold raises the error of that type's encoder (TypeError,
    OverflowError or ValueError) with a note naming the column and row; nothing is written then.
    """
    parts = _encode(block)
    _write_parts(fileobj, parts)
    return sum(map(len, parts))


def write_blocks(fileobj: BinaryIO, blocks: Iterable[Block]) -> int:
    """Writes blocks one after another and returns the number of bytes written."""
    return sum(write_block(fileobj, block) for block in blocks)


def write_arrow(fileobj: BinaryIO, data: Any, types: Sequence[str | None] | Mapping[str, str | None] | None = None, *,
                nan_as_null: bool = True) -> int:
    """Writes Arrow data as Native blocks, one per record batch, and returns the number of bytes written.

    `data` is anything that hands over Arrow data through the Arrow PyCapsule interface: a pyarrow Table,
    RecordBatch or RecordBatchReader, a polars DataFrame, a pandas DataFrame (through pyarrow), ... Its
    stream (`__arrow_c_stream__`) is read a batch at a time, and each block is written as soon as it is
    encoded, so a stream of any length takes the memory of one batch.

    A column's ClickHouse type is `types[i]` (a list with one per column) or `types[name]` (a dict by
    column name); without one (or None), the type in its field's metadata under "clickhouse.type", as
    brackwell's own Arrow data carries it; else the one inferred from its Arrow type (int64 is Int64,
    string String, timestamp[ms, tz] DateTime64(3, tz), dictionary LowCardinality, list Array, struct
    Tuple, map Map, union Variant, ...), Nullable when the field may hold nulls and the first batch does.

    A value that does not fit its column's type raises ValueError (OverflowError for a number out of
    range, TypeError for an Arrow type that cannot become the column's type) naming the column, the row
    (counted from the stream's first) and the type; the blocks before the failing one are written. In
    a Nullable column, NULL and NaN both write NULL; `nan_as_null=False` keeps NaN as NaN there.
    """
    stream = getattr(data, "__arrow_c_stream__", None)
    if stream is not None:
        return from_arrow.write_stream(stream(), types, fileobj.write, nan_as_null)
    array = getattr(data, "__arrow_c_array__", None)
    if array is None:
        raise TypeError(f"write_arrow takes Arrow data (an object with __arrow_c_stream__ or __arrow_c_array__), "
                        f"got {type(data).__name__}")
    schema_capsule, array_capsule = array()
    return from_arrow.write_array(schema_capsule, array_capsule, types, fileobj.write, nan_as_null)


def _encode(block: Block) -> list[bytes]:
    block.check()
    return encode_block(block.names, block.types, block.columns, block.row_count)


# A column body at least this long goes to the file object as it is: joining it to the rest of the
# block first would copy it once more. Shorter parts are joined, so that a block of many small columns
# takes few writes.
_SEPARATE_WRITE = 1 << 16


def _write_parts(fileobj: BinaryIO, parts: list[bytes]) -> None:
    pending: list[bytes] = []
    for part in parts:
        if len(part) >= _SEPARATE_WRITE:
            if pending:
                fileobj.write(b"".join(pending))
                pending.clear()
            fileobj.write(part)
        else:
            pending.append(part)
    if pending:
        fileobj.write(b"".join(pending))


class _BlockReader:
    """Reads blocks out of one buffer that holds as much of the stream as has been read: all of an
    io.BytesIO, pieces of a regular file read block by block, or for other streams the pieces read
    ahead so far. `parse` reads the block at a position of the buffer; a block that runs past the
    buffer is parsed again from its start once more has arrived. Offsets count from where the stream
    stood when reading began (file positions where the stream can tell them)."""

    # Where a block that the stream ends inside is reported: where the stream ends (else at its start).
    truncation_at_end = True

    def __init__(self, fileobj: Any, exception_tag: str | None) -> None:
        self.fileobj = fileobj
        self.block = -1
        self.column: str | int | None = None
        self.source: Any = None  # read(size) for a stream read in pieces
        self.body: ResponseStream | None = None
        self.fd: int | None = None  # the descriptor of a regular file, read with pread
        self.largest = 0  # the longest block read so far from a regular file, in bytes
        self.buffer: Any
        if type(fileobj) is io.BytesIO and exception_tag is None:
            # getvalue() hands over the bytes the BytesIO holds without copying them, where
            # getbuffer() would copy bytes it was made from and keep it from growing.
            self.base = 0
            self.position = fileobj.tell()
            self.buffer = fileobj.getvalue()
        elif exception_tag is None and (fd := _regular_file(fileobj)) is not None:
            self.fd = fd
            self.base = fileobj.tell()
            self.position = 0
            self.buffer = b""
        else:
            self.body = ResponseStream(fileobj, exception_tag)
            self.base = self.body.tell()
            self.position = 0
            self.buffer = b""
            self.source = self.body.read1  # read1 hands over what has arrived (a pipe, a socket)
        self.ended = self.source is None and self.fd is None

    def parse(self, buffer: Any, position: int) -> tuple[Any, int]:
        """The block at `position` of the buffer and the position after it (None where there is none);
        raises BlockError where it cannot be read."""
        raise NotImplementedError

    def fail(self, problem: str, offset: int | None = None) -> NativeFormatError:
        return NativeFormatError(problem, self.block, self.column, self.base + (self.position if offset is None else offset))

    def more(self) -> bool:
        """Appends the next pieces of the stream to the buffer, dropping what was read before the position.

        A block that is still incomplete is parsed again from its start, so the held bytes are at
        least doubled before that: pipes and sockets hand over a few KiB a read, and parsing a large
        block again after each of them would take time quadratic in its size."""
        if self.ended:
            return False
        held = len(self.buffer) - self.position
        if self.fd is not None:
            return self.read_file(max(_FILE_PIECE, 4 * held, _FILE_PIECE_BLOCKS * self.largest))
        wanted = max(_READ_AHEAD, held)
        pieces: list[bytes | memoryview] = [memoryview(self.buffer)[self.position:]]  # copied once, by the join
        while wanted > 0:
            data = self.source(wanted)
            if not data:
                self.ended = True
                break
            pieces.append(data)
            wanted -= len(data)
        if len(pieces) == 1:
            return False
        self.base += self.position
        self.buffer = b"".join(pieces)
        self.position = 0
        return True

    def read_file(self, wanted: int) -> bool:
        """Reads up to `wanted` bytes of the regular file from the position into a new buffer; whether
        it holds more than the old one did from there. The held bytes are read again rather than
        copied, so that the old buffer is let go of as soon as no block read from it is alive. A file
        shrunk meanwhile gives fewer bytes, never a fault."""
        assert self.fd is not None
        held = len(self.buffer) - self.position
        start = self.base + self.position
        size = min(wanted, os.fstat(self.fd).st_size - start)
        if size <= held:
            data: bytes | bytearray = b""
        else:
            data = os.pread(self.fd, size, start) if size <= _ONE_READ else _pread(self.fd, size, start)
        if len(data) <= held:
            self.ended = True
            return False
        self.base, self.buffer, self.position = start, data, 0
        return True

    def read_block(self) -> Any:
        """The next block, or None at the end of the stream."""
        self.block += 1
        self.column = None
        block, malformed = None, None
        try:
            block = self.read_whole_block()
        except NativeFormatError as error:
            malformed = error
        # Not a block, or the end: it may be the error that ClickHouse ended a response with.
        if block is None or malformed is not None:
            found = error_at_block_start(self.body, lambda: memoryview(self.buffer)[self.position:], self.more)
            if found is not None:
                raise found
            if malformed is not None:
                raise malformed
        return block

    def read_whole_block(self) -> Any:
        if self.fd is not None and not self.ended and len(self.buffer) - self.position < self.largest:
            # The next block is likely about as long as the longest so far: read it whole before parsing.
            self.read_file(max(_FILE_PIECE, _FILE_PIECE_BLOCKS * self.largest))
        while True:
            self.column = None
            if self.position >= len(self.buffer) and not self.more():
                return None
            try:
                block, end = self.parse(self.buffer, self.position)
            except BlockError as error:
                problem, self.column, offset, truncated = error.args
                if not truncated:
                    raise self.fail(problem, offset) from error.__cause__
                if self.more():
                    continue
                if self.truncation_at_end:
                    raise self.fail(problem, len(self.buffer)) from None
                raise self.fail(f"the stream ends inside the block: {problem}") from None
            if block is None:
                return None
            self.largest = max(self.largest, end - self.position)
            self.position = end
            if self.source is None:
                self.fileobj.seek(self.base + end)
            return block


class _RowReader(_BlockReader):
    """Blocks whose columns are lists of values."""

    def __init__(self, fileobj: Any, strings: dict[str, Any], map_pairs: bool, typed: bool, binary_types: bool,
                 exception_tag: str | None) -> None:
        super().__init__(fileobj, exception_tag)
        # How String columns decode, where it differs from the codec's default (strict UTF-8 to str).
        string_codecs = None if strings == _DEFAULT_STRINGS else (
            strings, Codec("String", False, **strings), Codec("String", True, **strings))
        self.options = (string_codecs, map_pairs, typed, binary_types)

    def parse(self, buffer: Any, position: int) -> tuple[Block | None, int]:
        read = read_rows_block(buffer, position, self.base, *self.options)
        if read is None:
            return None, position
        names, types, columns, end = read
        return Block._read(names, types, columns), end


def _regular_file(fileobj: BinaryIO) -> int | None:
    """The descriptor of a regular file read as it is; None otherwise. Only a file object that reads
    its descriptor's bytes unchanged qualifies: a gzip.GzipFile, for one, gives the descriptor of the
    compressed file under it."""
    raw = fileobj.raw if isinstance(fileobj, io.BufferedReader) else fileobj
    if not isinstance(raw, io.FileIO) or not hasattr(os, "pread"):
        return None
    try:
        fd = fileobj.fileno()
        return fd if stat.S_ISREG(os.fstat(fd).st_mode) else None
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return None


def _pread(fd: int, size: int, offset: int) -> bytearray:
    """Up to `size` bytes of the file from `offset`, read in as many calls as it takes."""
    data = bytearray(size)
    view = memoryview(data)
    done = 0
    while done < size and (count := os.preadv(fd, [view[done:done + _ONE_READ]], offset + done)):
        done += count
    view.release()
    del data[done:]
    return data


class _Slice:
    """A read-only file object over a buffer from a position, for the readers of one column."""

    def __init__(self, buffer: Any, position: int) -> None:
        self.buffer, self.position = buffer, position

    def read(self, size: int = -1) -> bytes:
        end = len(self.buffer) if size < 0 else min(self.position + size, len(self.buffer))
        data = bytes(self.buffer[self.position:end])
        self.position = end
        return data
