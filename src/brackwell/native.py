"""Streams of ClickHouse Native blocks: what `SELECT ... FORMAT Native` and `INTO OUTFILE ... FORMAT
Native` produce and what `INSERT ... FORMAT Native` takes.

A stream is blocks back to back until it ends. A block is a VarUInt column count, a VarUInt row count
and, for each column, its name and its type name (each a VarUInt byte count and UTF-8 text) followed
by its body. Column bodies are read and written by `Column`, which knows the types.

    with open("data.native", "rb") as f:
        for block in read_blocks(f):
            print(block.names, block.types, block.rows())

    with open("out.native", "wb") as f:
        write_block(f, Block.from_rows(["id", "name"], ["UInt32", "String"], [(1, "a"), (2, "b")]))
"""
import io
from collections.abc import Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, BinaryIO, Literal

from brackwell.common.arrow import from_arrow
from brackwell.common.arrow.to_arrow import MAX_COLUMNS, MAX_NAME_BYTES, MAX_ROWS, MAX_TYPE_BYTES
from brackwell.common.columns.column import Column
from brackwell.common.columns.info import ColumnInfo
from brackwell.common.dtypes.codecs import Codec
from brackwell.common.dtypes.composite import CompositeDType
from brackwell.common.dtypes.variants import read_binary_type
from brackwell.common.length import read_length, write_length
from brackwell.compression import open  # files compressed or not, told from their first bytes
from brackwell.responses import ClickHouseError, ResponseStream, error_at_block_start

if TYPE_CHECKING:
    from brackwell.arrow import ArrowStream

__all__ = ["Block", "ClickHouseError", "NativeFormatError", "open", "read_arrow", "read_blocks", "write_arrow",
           "write_block", "write_blocks"]

# The sanity limits on counts and lengths read from a stream (MAX_COLUMNS, MAX_ROWS, MAX_NAME_BYTES,
# MAX_TYPE_BYTES) are the block reader's, in the extension module that reads blocks as Arrow data.

# A stream that is not an io.BytesIO is read ahead in pieces of at least this many bytes, and of as
# many as have been read already: memory is taken only in proportion to what has arrived.
_READ_AHEAD = 1 << 16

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
    propagate. An io.BytesIO is read directly; any other stream is read ahead in pieces of 64 KiB or
    as much as has been read, whichever is more (with read1 where it has one, so a pipe or socket hands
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
    reader = _BlockReader(fileobj, {"as_bytes": strings == "bytes", "errors": string_errors}, maps == "pairs",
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
    parts = [write_length(len(block.names)), write_length(block.row_count)]
    for name, type_name, values in zip(block.names, block.types, block.columns):
        column = None
        try:
            column = Column(name, type_name)
            column.write_many(values)
            parts.append(column.clear())
        except Exception as error:
            # The rows before a failing one are written: their count is the failing row's index.
            where = "" if column is None else f", row {column.dtype.total_rows}"
            error.add_note(f"writing column {name!r} ({type_name}){where}")
            raise
    return parts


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


def _least_body_size(type_name: str, row_count: int) -> int:
    """At least how many bytes the body of a column takes: all of a column of fixed-width values (its
    null map counted, or not), one byte a row of any other; the body reports a type it cannot have."""
    try:
        info = ColumnInfo(total_rows=0, column=None, dtype=type_name)
    except (ValueError, RecursionError):
        return 0
    width = info.length
    return row_count * (width + bool(info.is_nullable)) if isinstance(width, int) else row_count


class _ReadAhead:
    """A stream that is not an io.BytesIO, read ahead in large pieces into one (`buffer`), so that the
    column readers take the same fast path as for an io.BytesIO of the caller's. A column that runs
    past what has been read is read again once more has arrived; each piece is as large as what is
    held, so a long column is read again at most a few times. Memory is only ever taken for bytes that
    have arrived. Offsets count from where the stream stood when reading began."""

    def __init__(self, body: ResponseStream, start: int) -> None:
        # read1 hands over what has arrived without waiting for the rest of the piece (a pipe, a socket).
        self.source = body.read1
        self.buffer = io.BytesIO()
        self.base = start  # the stream offset of the buffer's first byte
        self.ended = False

    def tell(self) -> int:
        return self.base + self.buffer.tell()

    def drop_consumed(self) -> None:
        """Forgets the bytes before the current position (a block boundary)."""
        position = self.buffer.tell()
        if position:
            self.buffer = io.BytesIO(self.buffer.getbuffer()[position:].tobytes())
            self.base += position

    def available(self) -> int:
        return len(self.buffer.getbuffer()) - self.buffer.tell()

    def at_end(self) -> bool:
        return self.available() == 0

    def ensure(self, size: int) -> None:
        """Reads ahead until `size` bytes from the position are held, or the stream ends."""
        while self.available() < size and self.more():
            pass

    def more(self) -> bool:
        """Appends the next piece of the stream, keeping the position; False once the stream has ended."""
        if self.ended:
            return False
        data = self.source(max(_READ_AHEAD, len(self.buffer.getbuffer())))
        if not data:
            self.ended = True
            return False
        position = self.buffer.tell()
        self.buffer = io.BytesIO(self.buffer.getvalue() + data)
        self.buffer.seek(position)
        return True

    def read(self, size: int) -> bytes:
        """Up to `size` bytes, fewer only where the stream ends."""
        self.ensure(size)
        return self.buffer.read(size)


class _BlockReader:
    def __init__(self, fileobj: Any, string_options: dict[str, Any], map_pairs: bool, typed: bool,
                 binary_types: bool, exception_tag: str | None) -> None:
        # How String columns decode, when it differs from the codec's default (strict UTF-8 to str).
        self.string_options = string_options if string_options != _DEFAULT_STRINGS else None
        self.map_pairs = map_pairs
        self.typed = typed
        self.binary_types = binary_types
        self.body: ResponseStream | None = None
        if type(fileobj) is io.BytesIO and exception_tag is None:
            self.stream: io.BytesIO | _ReadAhead = fileobj  # its read(n) never allocates more than it holds
        else:
            self.body = ResponseStream(fileobj, exception_tag)
            self.stream = _ReadAhead(self.body, self.body.tell())
        self.block = -1
        self.column: str | int | None = None

    def fail(self, problem: str) -> NativeFormatError:
        return NativeFormatError(problem, self.block, self.column, self.stream.tell())

    def read_block(self) -> Block | None:
        self.block += 1
        self.column = None
        if isinstance(self.stream, _ReadAhead):
            self.stream.drop_consumed()  # the buffer now starts where the block does
        start = self.stream.tell()
        block, malformed = None, None
        try:
            block = self.parse_block()
        except NativeFormatError as error:
            malformed = error
        # Not a block, or the end: it may be the error that ClickHouse ended a response with.
        if block is None or malformed is not None:
            stream = self.stream
            if isinstance(stream, _ReadAhead):  # `more` replaces its buffer
                found = error_at_block_start(self.body, lambda: stream.buffer.getvalue(), stream.more)
            else:
                found = error_at_block_start(None, lambda: stream.getbuffer()[start:], lambda: False)
            if found is not None:
                raise found
            if malformed is not None:
                raise malformed
        return block

    def parse_block(self) -> Block | None:
        column_count = self.read_column_count()
        if column_count is None:
            return None
        row_count = self.read_count("the row count")
        if row_count > MAX_ROWS:
            raise self.fail(f"a row count of {row_count} is beyond the limit of {MAX_ROWS}")
        if column_count == 0 and row_count:
            raise self.fail(f"a block without columns cannot have rows, found {row_count}")
        names, types, columns = [], [], []
        for index in range(column_count):
            self.column = index
            name = self.read_text("the column name", MAX_NAME_BYTES)
            self.column = name
            type_name = self.read_binary_type() if self.binary_types else self.read_text("the type name", MAX_TYPE_BYTES)
            columns.append(self.read_body(name, type_name, row_count))
            names.append(name)
            types.append(type_name)
        return Block(names, types, columns)

    def read_column_count(self) -> int | None:
        """The column count, or None where the stream ends cleanly, before a block."""
        first = self.stream.read(1)  # bytes: the read-ahead refuses a stream that gives anything else
        if not first:
            return None
        count = first[0] & 0x7F
        if first[0] & 0x80:
            count |= self.read_count("the column count") << 7
        if count > MAX_COLUMNS:
            raise self.fail(f"a column count of {count} is beyond the limit of {MAX_COLUMNS}")
        return count

    def read_count(self, what: str) -> int:
        try:
            return read_length(self.stream)
        except (EOFError, ValueError) as error:
            raise self.fail(f"expected {what}: {error}") from error

    def read_text(self, what: str, limit: int) -> str:
        size = self.read_count(f"the length of {what}")
        if size > limit:
            raise self.fail(f"{what} claims {size} bytes, beyond the limit of {limit}")
        data = self.stream.read(size)
        if len(data) < size:
            raise self.fail(f"expected {what} of {size} bytes, the stream ends after {len(data)}")
        try:
            return data.decode()
        except UnicodeDecodeError as error:
            raise self.fail(f"{what} is not UTF-8 text: {error}") from error

    def read_binary_type(self) -> str:
        while True:
            held = self.stream if isinstance(self.stream, io.BytesIO) else self.stream.buffer
            try:
                return read_binary_type(held)
            except EOFError as error:
                # A type cut short by the end of what has been read ahead is read again with more.
                if isinstance(self.stream, _ReadAhead) and self.stream.more():
                    continue
                raise self.fail(f"expected the type in binary: {error}") from error
            except ValueError as error:
                raise self.fail(f"expected the type in binary: {error}") from error

    def read_body(self, name: str, type_name: str, row_count: int) -> list[Any]:
        start = self.stream.tell()
        if isinstance(self.stream, _ReadAhead):
            self.stream.ensure(_least_body_size(type_name, row_count))
        while True:
            body = self.stream if isinstance(self.stream, io.BytesIO) else self.stream.buffer
            position = body.tell()
            try:
                return self.read_column(name, type_name, row_count, body)
            except (EOFError, ValueError, OverflowError, RecursionError) as error:  # the last: a type nested too deep
                # A column that ran into the end of what has been read ahead is read again with more.
                if isinstance(self.stream, _ReadAhead) and self.stream.at_end() and self.stream.more():
                    self.stream.buffer.seek(position)
                    continue
                raise self.fail(f"cannot read {row_count} rows of {type_name} starting at byte {start}: "
                                f"{error}") from error

    def read_column(self, name: str, type_name: str, row_count: int, body: io.BytesIO) -> list[Any]:
        column = Column(name, type_name, body, row_count)
        engine = column.dtype
        if isinstance(engine, CompositeDType):
            engine.string_codec, engine.map_pairs = self.string_options, self.map_pairs
            engine.typed, engine.binary_types = self.typed, self.binary_types
        elif self.string_options and isinstance(engine.dtype, Codec) and engine.dtype.name == "String":
            engine.dtype = Codec("String", engine.dtype.nullable, **self.string_options)
        return column.read()
