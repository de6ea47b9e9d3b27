"""Native blocks as Arrow data, through the Arrow PyCapsule interface: any library that takes Arrow
data that way (pyarrow, polars, pandas, duckdb, ...) takes them without a copy, and brackwell imports
none of them unless asked to convert to it.

    with open("data.native", "rb") as f:
        table = pyarrow.table(read_arrow(f))          # the whole stream

    for block in read_arrow(f):                       # block by block
        ids = numpy.asarray(block["id"])              # shares the column's memory

Columns share the input's bytes where ClickHouse and Arrow lay a type out alike, and take one pass
where they do not; the README lists the Arrow type of every ClickHouse type. Every top-level field
carries its ClickHouse type name in its metadata under `clickhouse.type`.
"""
import json
from collections.abc import Iterable, Iterator
from importlib import import_module
from types import CapsuleType
from typing import Any, BinaryIO, Literal

from brackwell.common.arrow.to_arrow import Array, fields, json_array, read_block, reshape, stream, struct_array
from brackwell.common.columns.column import Column
from brackwell.common.columns.info import parse_type
from brackwell.native import _BlockReader, _Slice

__all__ = ["Array", "ArrowBlock", "ArrowStream", "read_arrow", "to_pandas", "to_polars"]

class ArrowBlock:
    """One block's columns as Arrow arrays: `columns[i]` (or `block[name]`) is the Array of a column,
    and the block as a whole is a struct array of them (`__arrow_c_array__`), or a stream of one
    batch (`__arrow_c_stream__`)."""

    __slots__ = ("names", "types", "_columns", "row_count", "_struct")
    _columns: list[Array] | None

    def __init__(self, names: list[str], types: list[str], columns: list[Array], row_count: int) -> None:
        self.names, self.types, self._columns, self.row_count = names, types, columns, row_count
        self._struct = struct_array(columns, row_count)

    @classmethod
    def _read(cls, names: list[str], types: list[str], row_count: int, struct: Array) -> "ArrowBlock":
        """A block as the block reader gives it: one struct array of its columns, each column's own Array
        made when first asked for (a consumer of the whole block never asks)."""
        block = cls.__new__(cls)
        block.names, block.types, block._columns, block.row_count, block._struct = names, types, None, row_count, struct
        return block

    @property
    def columns(self) -> list[Array]:
        if self._columns is None:
            self._columns = fields(self._struct)
        return self._columns

    def __repr__(self) -> str:
        return f"<ArrowBlock of {self.row_count} rows: {', '.join(map(repr, self.names))}>"

    def __len__(self) -> int:
        return self.row_count

    def __getitem__(self, key: str | int) -> Array:
        if isinstance(key, str):
            try:
                key = self.names.index(key)
            except ValueError:
                raise KeyError(key) from None
        return self.columns[key]

    def __arrow_c_schema__(self) -> CapsuleType:
        return self._struct.__arrow_c_schema__()

    def __arrow_c_array__(self, requested_schema: CapsuleType | None = None) -> tuple[CapsuleType, CapsuleType]:
        return self._struct.__arrow_c_array__(requested_schema)

    def __arrow_c_stream__(self, requested_schema: CapsuleType | None = None) -> CapsuleType:
        return stream(self._struct, [self._struct])

    def to_pandas(self) -> Any:
        return to_pandas(self)

    def to_polars(self) -> Any:
        return to_polars(self)

    def _for_consumer(self, plain_strings: bool, variants: Literal["dense", "sparse", "struct"]) -> "ArrowBlock":
        """The block in the layouts a consumer takes (see reshape)."""
        columns = [reshape(column, plain_strings, variants) for column in self.columns]
        if all(new is old for new, old in zip(columns, self.columns)):
            return self
        return ArrowBlock(self.names, self.types, columns, self.row_count)


class ArrowStream:
    """The blocks of a Native stream as Arrow record batches, read one at a time as they are asked
    for: iterate for ArrowBlock objects, or hand the whole stream to a consumer (`__arrow_c_stream__`).
    Either consumes it. Every block must have the columns and types of the first."""

    def __init__(self, fileobj: Any, strings: Literal["view", "plain", "bytes"] = "view",
                 variants: Literal["dense", "sparse", "struct"] = "dense", exception_tag: str | None = None) -> None:
        if strings not in ("view", "plain", "bytes"):
            raise ValueError(f"strings must be 'view', 'plain' or 'bytes', not {strings!r}")
        if variants not in ("dense", "sparse", "struct"):
            raise ValueError(f"variants must be 'dense', 'sparse' or 'struct', not {variants!r}")
        self._reader = _ArrowReader(fileobj, strings, exception_tag)
        self._plain_strings = False  # views made plain after reading, for a consumer that takes no views
        self._variants = variants
        self._first: ArrowBlock | None = None  # read ahead for the schema, until iteration takes it
        self._read_first = False
        self._iterated = False
        self._failure: Exception | None = None  # what reading raised while a consumer read the stream

    def __iter__(self) -> Iterator[ArrowBlock]:
        self._check_unread()
        self._iterated = True
        return self._blocks()

    def _blocks(self) -> Iterator[ArrowBlock]:
        first = self._first_block()
        if first is None:
            return
        self._first = None  # the consumer's alone from here, to let go of when it will
        names, types = first.names, first.types
        yield first
        del first
        while (block := self._reader.read_block()) is not None:
            if block.names != names or block.types != types:
                raise self._reader.fail(f"the block's columns {list(zip(block.names, block.types))} differ from the "
                                        f"first block's {list(zip(names, types))}")
            yield self._shaped(block)

    def __arrow_c_schema__(self) -> CapsuleType:
        return self._schema().__arrow_c_schema__()

    def __arrow_c_stream__(self, requested_schema: CapsuleType | None = None) -> CapsuleType:
        schema = self._schema()
        return stream(schema, self._structs())

    def _structs(self) -> Iterator[Array]:
        try:
            for block in self:
                yield block._struct
        except Exception as error:
            # A consumer reports it in an error of its own, with its text; to_pandas and to_polars raise it.
            self._failure = error
            raise

    def _check_unread(self) -> None:
        if self._iterated:
            raise RuntimeError("an ArrowStream is read once, and this one has been read already")

    def _first_block(self) -> ArrowBlock | None:
        """The first block, read ahead of iteration to know the schema; None for a stream without blocks."""
        if not self._read_first:
            first = self._reader.read_block()
            self._first = None if first is None else self._shaped(first)
            self._read_first = True
        return self._first

    def _shaped(self, block: ArrowBlock) -> ArrowBlock:
        if not self._plain_strings and self._variants == "dense":
            return block
        return block._for_consumer(self._plain_strings, self._variants)

    def _for_consumer(self, plain_strings: bool, variants: Literal["dense", "sparse", "struct"]) -> "ArrowStream":
        """This stream, its blocks to be given in the layouts a consumer takes: strings plain (read that
        way when no block has been read yet) and Variant columns as `variants` says."""
        self._check_unread()
        if plain_strings and not self._read_first and self._reader.strings == "view":
            self._reader.strings = "plain"
        self._plain_strings |= plain_strings
        self._variants = variants
        if self._first is not None:
            self._first = self._shaped(self._first)
        return self

    def _columns(self) -> list[tuple[str, str]]:
        first = self._first_block()
        return [] if first is None else list(zip(first.names, first.types))

    def _schema(self) -> Array:
        self._check_unread()
        first = self._first_block()
        return first._struct if first is not None else struct_array([], 0)

    def to_pandas(self) -> Any:
        return self._convert(to_pandas)

    def to_polars(self) -> Any:
        return self._convert(to_polars)

    def _convert(self, convert: Any) -> Any:
        """convert(self), raising what reading the stream raised (NativeFormatError, ClickHouseError) in
        place of the error the library made of it."""
        try:
            return convert(self)
        except Exception:
            if self._failure is None:
                raise
            failure = self._failure
        raise failure


def read_arrow(fileobj: BinaryIO | Iterable[bytes] | Any, *, strings: Literal["view", "plain", "bytes"] = "view",
               variants: Literal["dense", "sparse", "struct"] = "dense", exception_tag: str | None = None) -> ArrowStream:
    """The Native blocks of a binary stream as Arrow data (an ArrowStream), read lazily.

    String columns are utf8 views by default (`strings="view"`), pointing into the input; `"plain"`
    gives utf8 with int32 offsets, `"bytes"` binary views. A String value that is not UTF-8 makes
    reading fail, except with `strings="bytes"`.

    Variant (and Geometry) columns are dense unions by default (`variants="dense"`); `"sparse"` gives
    sparse unions (which DuckDB takes), `"struct"` a struct of the Variant's types with each row's
    value in the field of its type and NULL in the others (NULL as a whole for a NULL row).

    An io.BytesIO is shared through getbuffer() (it cannot be resized while arrays made from it are
    alive), a regular file is read block by block into memory that the arrays share, any other stream
    is read ahead in pieces. A file shrunk by another process while it is read, like any truncated
    or malformed input, raises NativeFormatError; a type without an Arrow mapping NotImplementedError.

    HTTP responses and their errors are read as by brackwell.native.read_blocks: a response's body
    (urllib3's response, requests' `response.raw`, httpx's `response.iter_bytes()`, or the response
    object itself) streams, and ClickHouse's error at its end raises ClickHouseError after the blocks
    before it, anywhere in the body when `exception_tag` is the response's X-ClickHouse-Exception-Tag.
    """
    return ArrowStream(fileobj, strings, variants, exception_tag)


def to_pandas(data: Any) -> Any:
    """A pandas DataFrame of anything that gives Arrow data (an ArrowStream or ArrowBlock).

    Strings come plain (pandas takes no views inside lists), and a column that holds a Variant as a
    struct of the Variant's types, kept as Arrow data (pandas.ArrowDtype): NumPy's columns would turn
    the integers of fields that hold NULLs into floats."""
    pandas, pyarrow = _library("pandas"), _library("pyarrow")
    if isinstance(data, (ArrowStream, ArrowBlock)):
        data = data._for_consumer(True, "struct")
    table = pyarrow.table(data)
    kept = {field.type for field in table.schema if _holds_variant(field.metadata)}
    return table.to_pandas(types_mapper=lambda arrow_type: pandas.ArrowDtype(arrow_type) if arrow_type in kept else None)


def to_polars(data: Any) -> Any:
    """A polars DataFrame of anything that gives Arrow data (an ArrowStream or ArrowBlock).

    A column that holds a Variant comes as a struct of the Variant's types. polars holds no decimal of
    more than 38 digits: such a column raises NotImplementedError naming it."""
    polars = _library("polars")
    if isinstance(data, (ArrowStream, ArrowBlock)):
        columns = data._columns() if isinstance(data, ArrowStream) else list(zip(data.names, data.types))
        for name, type_name in columns:
            if any(_wide_decimal(node) for node in _type_nodes(parse_type(type_name))):
                raise NotImplementedError(
                    f"column {name!r} of type {type_name} holds decimals of more than 38 digits, which polars "
                    f"cannot hold: convert it with pyarrow (pyarrow.table(read_arrow(f))), or cast it to "
                    f"Decimal(38, S) or String in ClickHouse")
        data = data._for_consumer(False, "struct")
    try:
        return polars.DataFrame(data)
    except BaseException as error:
        # A panic in polars' Rust code arrives as pyo3's PanicException, which is no Exception.
        if type(error).__name__ != "PanicException":
            raise
        raise NotImplementedError(f"polars cannot take this Arrow data: {error}") from error


def _type_nodes(parsed: Any) -> Iterator[tuple[str, tuple[Any, ...]]]:
    """The (name, arguments) nodes of a type as parse_type gives it, at any depth; the arguments of a
    node are types, named fields (name, type), numbers or text."""
    name, arguments = parsed
    if _is_pair(arguments):  # `parsed` is a named field, (name, type)
        yield from _type_nodes(arguments)
        return
    yield name, arguments
    for argument in arguments:
        if _is_pair(argument):
            yield from _type_nodes(argument)


def _is_pair(item: Any) -> bool:
    """Whether a parsed item is a type or a named field: a name and a tuple (an enum case pairs a name
    with a number)."""
    return isinstance(item, tuple) and len(item) == 2 and isinstance(item[0], str) and isinstance(item[1], tuple)


def _wide_decimal(node: tuple[str, tuple[Any, ...]]) -> bool:
    name, arguments = node
    return name == "Decimal256" or (name == "Decimal" and bool(arguments) and arguments[0] > 38)


def _holds_variant(metadata: dict[bytes, bytes] | None) -> bool:
    """Whether a field of brackwell's Arrow data holds a Variant, by the ClickHouse type in its metadata."""
    type_name = (metadata or {}).get(b"clickhouse.type")
    return type_name is not None and any(name in ("Variant", "Geometry")
                                         for name, _ in _type_nodes(parse_type(type_name.decode())))


def _library(name: str) -> Any:
    try:
        return import_module(name)
    except ImportError as error:
        raise ImportError(f"this conversion needs {name}: pip install {name}") from error


class _ArrowReader(_BlockReader):
    """Blocks whose columns are Arrow arrays."""

    truncation_at_end = False

    def __init__(self, fileobj: Any, strings: Literal["view", "plain", "bytes"], exception_tag: str | None) -> None:
        super().__init__(fileobj, exception_tag)
        self.strings = strings
        self._shape: CapsuleType | None = None  # the columns of the block read last, which the next one mostly repeats

    def parse(self, buffer: Any, position: int) -> tuple[ArrowBlock | None, int]:
        read = read_block(buffer, position, self.base, self.block, self.strings, _json_column, self._shape)
        if read is None:
            return None, position
        names, types, rows, struct, end, self._shape = read
        return ArrowBlock._read(names, types, rows, struct), end


def _json_column(buffer: Any, pos: int, rows: int, type_name: str, name: str) -> tuple[Array, int]:
    """A column of a type whose rows hold values of any type (Dynamic, JSON), which no one Arrow type
    keeps across a stream: read by the row reader and given as JSON text, as `dump --json` prints it."""
    from brackwell.values import json_value  # the command line's JSON form of each value
    body = _Slice(buffer, pos)
    try:
        values = Column(name, type_name, body, rows).read() if rows else []
    except (ValueError, OverflowError) as error:
        if body.position >= len(buffer):  # it ran into the end of what has been read: more may come
            raise EOFError(str(error)) from error
        raise
    texts = [None if value is None else json.dumps(json_value(value), separators=(",", ":"), ensure_ascii=False)
             for value in values]
    return json_array(texts, type_name, name), body.position
