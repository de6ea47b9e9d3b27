"""The value engine of a column whose type nests other types: Array, Tuple, Map, Nested,
LowCardinality, the geo types, which ClickHouse stores as some of these, and (in the module
variants, compiled through the hook in _compile) Variant, Dynamic and JSON.

In a Native block such a column is columnar all the way down. An Array's body is the end offset of
each row's elements (UInt64) followed by the body of all its elements as one column; a Tuple's is
the bodies of its elements one after another; a Map is an Array of (key, value) Tuples; a
LowCardinality column is a dictionary of distinct values followed by an index into it per row. Before
any body, every LowCardinality in the type writes a version number: the state prefixes of the whole
type tree come first, depth first (a Dynamic column's prefix lists the types its rows hold, so
prefixes are the writers' to give).

A type name is compiled once into a tree of nodes. Reading and writing go to the native readers and
writers of brackwell.common.dtypes.rows, one per node, which decode and encode the scalar types at
the leaves (Nullable ones included) with the codec and parameters that ColumnInfo works out for them,
a whole column of values at a time. The variant families' Python readers and writers hold native ones
and are held by them.

Values: Array, Nested and the geo lists are lists; a Tuple is a tuple, a named one a namedtuple of its
element names (when they are all identifiers); Point is an (x, y) tuple; Map is a dict, or with
`map_pairs` a list of (key, value) tuples, which keeps a key that a row holds twice (ClickHouse allows
that); LowCardinality(T) gives T's values. Writing takes the same values; a Map also takes any
sequence of (key, value) pairs.
"""
import array
import collections
import io
import keyword
import operator
import sys
from collections.abc import Callable, Iterable, Sequence
from typing import Any, BinaryIO

from brackwell.common.columns import info as _format
from brackwell.common.columns.info import ColumnInfo, parse_type
from brackwell.common.dtypes.codecs import Codec
from brackwell.common.dtypes import rows as _rows
from brackwell.common.dtypes.objects.dtype import DType

__all__ = ["CompositeDType", "compile_type"]

# The families this module reads and writes. Geo types are names for nested ones.
_GEO = {
    "Point": ("Tuple", (("Float64", ()), ("Float64", ()))),
    "Ring": ("Array", (("Point", ()),)),
    "LineString": ("Array", (("Point", ()),)),
    "MultiLineString": ("Array", (("LineString", ()),)),
    "Polygon": ("Array", (("Ring", ()),)),
    "MultiPolygon": ("Array", (("Polygon", ()),)),
    # Any one of them, in the order ClickHouse sorts a Variant's types.
    "Geometry": ("Variant", tuple((name, ()) for name in
                                  ("LineString", "MultiLineString", "MultiPolygon", "Point", "Polygon", "Ring"))),
}
# Variant, Dynamic and JSON are compiled by brackwell.common.dtypes.variants, on these nodes.
_VARIANT_FAMILIES = {"Variant", "Dynamic", "JSON"}
_FAMILIES = {"Array", "Tuple", "Map", "Nested", "LowCardinality", *_GEO, *_VARIANT_FAMILIES}

# Reads of a count taken from the stream go in pieces of this many bytes, so that a count is never
# trusted with an allocation before its bytes have arrived.
_PIECE = 1 << 16
# Rows are addressed by a 32-bit index, also the elements of all arrays of a column together.
MAX_ELEMENTS = _format.MAX_ELEMENTS

# LowCardinality: the version of the dictionary serialization, written once per column before the
# bodies.
_SHARED_DICTIONARIES_WITH_ADDITIONAL_KEYS = _format.LOW_CARDINALITY_VERSION


def _contains_composite(node: Any) -> bool:
    name, args = node
    if name in _FAMILIES:
        return True
    if name == "SimpleAggregateFunction":  # stored as its last argument, the type of its values
        return bool(args) and _is_type(args[-1]) and _contains_composite(args[-1])
    return name == "Nullable" and any(_is_type(arg) and _contains_composite(arg) for arg in args)


def _is_type(node: Any) -> bool:
    return type(node) is tuple and len(node) == 2 and type(node[0]) is str and type(node[1]) is tuple


def _named_element(arg: Any) -> bool:
    """Whether a Tuple or Nested argument is a named element (name, type) rather than a type."""
    return type(arg) is tuple and len(arg) == 2 and type(arg[0]) is str and _is_type(arg[1])


def _type_text(node: Any) -> str:
    """A parsed type written back as ClickHouse spells it."""
    name: str = node[0]
    args = node[1]
    if not args:
        return f"{name}()" if name == "Tuple" else name
    # Elements of a Tuple or Nested, or a JSON column's typed paths, may be named; in the name of any
    # other type they are a mistake, spelled back as written for the message that says so.
    texts = [f"{_quoted_name(arg[0])} {_type_text(arg[1])}" if _named_element(arg) else _argument_text(arg)
             for arg in args]
    return f"{name}({', '.join(texts)})"


def _argument_text(arg: Any) -> str:
    if _is_type(arg):
        return _type_text(arg)
    if type(arg) is tuple and len(arg) != 2:  # no argument parse_type gives: a type's arguments, misplaced
        return f"({', '.join(map(_argument_text, arg))})"
    if type(arg) is tuple and arg[0] == "SKIP":  # a JSON path that does not parse as a type
        return f"SKIP {_quoted_name(arg[1])}"
    if type(arg) is tuple and arg[0] == "SKIP REGEXP":
        return f"SKIP REGEXP {_argument_text(arg[1])}"
    if type(arg) is tuple:  # an enum case `'x' = 1`, or a setting `max_types=3`
        first, second = arg
        equals = "=" if _is_type(first) else " = "
        return f"{_argument_text(first)}{equals}{_argument_text(second)}"
    if type(arg) is str:
        return "'" + arg.replace("\\", "\\\\").replace("'", "\\'") + "'"
    return repr(arg)


def _quoted_name(name: str) -> str:
    # ClickHouse leaves a name unquoted only when it is an identifier of ASCII letters, digits and '_'.
    if name.isascii() and name.isidentifier():
        return name
    return "`" + name.replace("\\", "\\\\").replace("`", "\\`") + "`"


class _Options:
    """How a read makes its values, beyond what the type says."""

    __slots__ = ("string_codec", "strings", "map_pairs", "typed", "binary_types", "state", "states")

    def __init__(self, string_codec: dict[str, Any] | None, map_pairs: bool, typed: bool = False,
                 binary_types: bool = False) -> None:
        self.string_codec = string_codec  # Codec options for String values, or None for the default
        # What the native readers take: None, or the options and the String codecs they make (for a
        # codec that is not nullable and one that is).
        self.strings = (string_codec, Codec("String", False, **string_codec),
                        Codec("String", True, **string_codec)) if string_codec else None
        self.map_pairs = map_pairs
        self.typed = typed                # Variant and Dynamic values as Typed(value, type)
        self.binary_types = binary_types  # type names inside bodies are in ClickHouse's binary encoding
        # What the prefixes of this read said: the native readers' by reader, the Python nodes' by id(node).
        self.state = _rows.ReadState()
        self.states: dict[int, Any] = {}


# --- Reading primitives ---------------------------------------------------------------------------

def _read_exact(stream: BinaryIO, size: int, what: str) -> bytes:
    data = stream.read(min(size, _PIECE))
    if len(data) < size and data:
        pieces = [data]
        remaining = size - len(data)
        while remaining and (piece := stream.read(min(remaining, _PIECE))):
            pieces.append(piece)
            remaining -= len(piece)
        data = b"".join(pieces)
    if len(data) < size:
        raise EOFError(f"expected {what} of {size} bytes, the stream ends after {len(data)}")
    return data


def _read_integers(stream: BinaryIO, type_code: str, count: int, what: str) -> "array.array[int]":
    """`count` little-endian unsigned integers of the array type code `type_code` ("B", "H", "I", "Q")."""
    values = array.array(type_code)
    values.frombytes(_read_exact(stream, values.itemsize * count, what))
    if sys.byteorder == "big":
        values.byteswap()
    return values


def _read_uint64s(stream: BinaryIO, count: int, what: str) -> "array.array[int]":
    return _read_integers(stream, "Q", count, what)


def _read_uint64(stream: BinaryIO, what: str) -> int:
    return int.from_bytes(_read_exact(stream, 8, what), "little")


# --- The nodes ------------------------------------------------------------------------------------

class _Node:
    type_name: str

    def read_prefix(self, stream: BinaryIO, options: _Options) -> None:
        for child in self.children():
            child.read_prefix(stream, options)

    def prefix(self) -> bytes:
        return b"".join(child.prefix() for child in self.children())

    def children(self) -> tuple["_Node", ...]:
        return ()

    def read(self, stream: BinaryIO, rows: int, options: _Options) -> list[Any]:
        raise NotImplementedError

    def reader(self) -> "AnyReader":
        """What reads the node's part of a column: a native reader, or the node itself (the variant
        families, whose Python reads the native readers drive)."""
        return self

    def writer(self) -> _rows.Writer:
        raise NotImplementedError


class _NativeNode(_Node):
    """A node read by a native reader of brackwell.common.dtypes.rows, made once and shared by every read."""

    _reader: "_rows.Reader | None" = None

    def reader(self) -> "AnyReader":
        reader = self._reader
        if reader is None:
            reader = self._reader = self.make_reader()
        return reader

    def make_reader(self) -> "_rows.Reader":
        raise NotImplementedError

    def read_prefix(self, stream: BinaryIO, options: _Options) -> None:
        self.reader().read_prefix(stream, options)

    def read(self, stream: BinaryIO, rows: int, options: _Options) -> list[Any]:
        values: list[Any] = self.reader().read(stream, rows, options)
        return values


# What reads a node: a native reader (brackwell.common.dtypes.rows) or, for the variant families, the
# node itself; both take the same calls.
AnyReader = _Node | _rows.Reader


class _Scalar(_NativeNode):
    """A type whose column is one value per row: read and written by its codec."""

    def __init__(self, type_name: str) -> None:
        self.type_name = type_name
        info = ColumnInfo(total_rows=0, column=None, dtype=type_name)
        assert info.codec is not None  # ColumnInfo resolves a scalar type to its codec
        self.codec: Codec = info.codec
        self.nullable = bool(info.is_nullable)
        # What a DType hands the codec with every value (length, precision, scale, tzinfo, enumcase).
        self.parameters = (info.length, info.precision, info.scale, info.tzinfo, info.enumcase)

    def dtype(self, stream: BinaryIO | None, rows: int, options: _Options | None = None) -> DType:
        codec = self.codec
        if options is not None and options.string_codec and codec.name == "String":
            codec = Codec("String", codec.nullable, **options.string_codec)
        length, precision, scale, tzinfo, enumcase = self.parameters
        return DType(stream, codec, self.nullable, length, precision, scale, tzinfo, enumcase, rows)

    def make_reader(self) -> "_rows.Reader":
        return _rows.scalar_reader(self.codec, self.nullable, *self.parameters)

    def writer(self) -> _rows.Writer:
        return _rows.scalar(self.codec, self.nullable, *self.parameters)


def _as_rows(value: Any, what: str) -> Sequence[Any]:
    """The elements of a value written to an Array-like column: any sequence but text and bytes."""
    elements: list[Any] = _rows.elements_of(what, value)
    return elements


def _split_tuples(node: "_Tuple", values: list[Any]) -> list[list[Any]]:
    """The values of a Tuple column as one list per element, as its writer takes them."""
    columns: list[list[Any]] = _rows.split_tuples(node.type_name, len(node.elements), values)
    return columns


class _Array(_NativeNode):
    def __init__(self, type_name: str, element: _Node) -> None:
        self.type_name = type_name
        self.element = element

    def children(self) -> tuple[_Node, ...]:
        return (self.element,)

    def read_rows(self, stream: BinaryIO, rows: int) -> tuple[int, list[int], list[int]]:
        """The offsets of `rows` rows: how many elements follow, and where each row starts and ends."""
        ends = _read_uint64s(stream, rows, f"the offsets of {rows} rows of {self.type_name}").tolist()
        starts = [0, *ends]
        if any(map(operator.gt, starts, ends)):
            row = next(row for row, (start, end) in enumerate(zip(starts, ends)) if start > end)
            raise ValueError(f"the offsets of {self.type_name} decrease at row {row}: {ends[row]} after {starts[row]}")
        total = starts[-1]
        if total > MAX_ELEMENTS:
            raise ValueError(f"{self.type_name} claims {total} elements, beyond the limit of {MAX_ELEMENTS}")
        return total, starts, ends

    def make_reader(self) -> "_rows.Reader":
        return _rows.array_reader(self.type_name, self.element.reader())

    def writer(self) -> _rows.Writer:
        return _rows.array(self.type_name, self.element.writer())


class _Tuple(_NativeNode):
    def __init__(self, type_name: str, elements: list[_Node], names: list[str] | None) -> None:
        self.type_name = type_name
        self.elements = elements
        self.names = names
        # Rows read as a namedtuple of the element names where they can be its fields.
        self.row_type: type[tuple[Any, ...]] | None = None
        self.make: Callable[[Iterable[Any]], tuple[Any, ...]] = tuple
        if names and all(_usable_field_name(name) for name in names) and len(set(names)) == len(names):
            make_row_type: Callable[..., Any] = collections.namedtuple
            row_type = make_row_type("Tuple", names)
            self.row_type, self.make = row_type, row_type._make

    def children(self) -> tuple[_Node, ...]:
        return tuple(self.elements)

    def make_reader(self) -> "_rows.Reader":
        return _rows.tuple_reader(self.type_name, [element.reader() for element in self.elements], self.row_type)

    def writer(self) -> _rows.Writer:
        return _rows.tuple(self.type_name, [element.writer() for element in self.elements])


def _usable_field_name(name: str) -> bool:
    return name.isidentifier() and not keyword.iskeyword(name) and not name.startswith("_")


class _Map(_Array):
    """Map(K, V): stored as Array(Tuple(K, V)); read as a dict, or as (key, value) pairs."""

    def make_reader(self) -> "_rows.Reader":
        keys, values = self.element.children()
        return _rows.map_reader(self.type_name, keys.reader(), values.reader())

    def writer(self) -> _rows.Writer:
        keys, values = self.element.children()
        return _rows.map(self.type_name, keys.writer(), values.writer())


class _LowCardinality(_NativeNode):
    """LowCardinality(T): per column of a block, a dictionary of T's values (stored as T without
    Nullable), then one index into it per row, as narrow as the dictionary allows.

    Every dictionary starts with T's default value; for Nullable(T), index 0 stands for NULL (its
    entry holds the default too) and the default follows at index 1. The values rows hold come after
    them, in the order of their first row.
    """

    def __init__(self, type_name: str, inner: _Scalar) -> None:
        self.type_name = type_name
        self.inner = inner
        self.nullable = inner.nullable
        self.keys = _Scalar(_non_nullable(inner.type_name))
        self.default = _default_value(self.keys)  # what every dictionary starts with

    def prefix(self) -> bytes:
        return _SHARED_DICTIONARIES_WITH_ADDITIONAL_KEYS.to_bytes(8, "little")

    def make_reader(self) -> "_rows.Reader":
        return _rows.low_cardinality_reader(self.type_name, self.keys.reader(), self.nullable)

    def writer(self) -> _rows.Writer:
        keys = self.keys
        return _rows.low_cardinality(keys.codec, keys.nullable, *keys.parameters, self.nullable, self.default)


def _non_nullable(type_name: str) -> str:
    name, args = parse_type(type_name)
    return _type_text(args[0]) if name == "Nullable" else type_name


def _default_value(node: _Scalar) -> Any:
    """The value that T's default bytes (what a NULL row carries: 0, '', the epoch, ...) read as."""
    encoded = Codec(node.codec.name, True).write(None, *node.parameters)
    return node.dtype(io.BytesIO(encoded), 1).read()[0]


# --- Compiling a type name into nodes --------------------------------------------------------------

_compiled: dict[str, "_Node"] = {}
_COMPILED_LIMIT = 1024  # type names kept compiled; past that the cache starts over
# Types nested deeper are refused (the limit every reader of a type keeps). The nodes recurse once or
# twice per level, which this keeps well inside the interpreter's recursion limit.
MAX_DEPTH = _format.MAX_TYPE_DEPTH


def compile_type(type_name: str) -> "_Node":
    """The node tree of a nested type, compiled once per type name; ValueError for a malformed one."""
    node = _compiled.get(type_name)
    if node is None:
        tree = parse_type(type_name)
        if _depth(tree) > MAX_DEPTH:
            raise ValueError(f"invalid ClickHouse type {type_name!r}: nested deeper than {MAX_DEPTH} levels")
        node = _compile(tree, type_name)
        if len(_compiled) >= _COMPILED_LIMIT:
            _compiled.clear()
        _compiled[type_name] = node
    return node


def _depth(tree: Any) -> int:
    """How many types deep a parsed type nests, found without recursion."""
    deepest, pending = 0, [(tree, 1)]
    while pending:
        (_, args), depth = pending.pop()
        deepest = max(deepest, depth)
        for arg in args:
            arg = arg[1] if _named_element(arg) else arg
            if _is_type(arg):
                pending.append((arg, depth + 1))
    return deepest


def _compile(node: Any, whole: str) -> _Node:
    name, args = node
    text = _type_text(node)
    if name in _GEO:
        if args:
            raise ValueError(f"invalid ClickHouse type {whole!r}: {name} takes no parameters")
        compiled = _compile(_GEO[name], whole)
        compiled.type_name = name
        return compiled
    if name in ("Array", "LowCardinality"):
        if len(args) != 1 or not _is_type(args[0]):
            raise ValueError(f"invalid ClickHouse type {whole!r}: {name} takes exactly one type")
        if name == "Array":
            return _Array(text, _compile(args[0], whole))
        inner = _compile(args[0], whole)
        if not isinstance(inner, _Scalar):
            raise ValueError(f"invalid ClickHouse type {whole!r}: LowCardinality takes a type of one value per row, "
                             f"not {inner.type_name}")
        return _LowCardinality(text, inner)
    if name in ("Tuple", "Nested"):
        elements, names = _elements(name, args, whole)
        if name == "Tuple":
            return _Tuple(text, elements, names)
        if names is None:
            raise ValueError(f"invalid ClickHouse type {whole!r}: Nested takes named elements")
        return _Array(text, _Tuple(text, elements, names))
    if name == "Map":
        if len(args) != 2 or not all(map(_is_type, args)):
            raise ValueError(f"invalid ClickHouse type {whole!r}: Map takes a key type and a value type")
        pairs = _Tuple(f"Tuple({', '.join(map(_type_text, args))})", [_compile(arg, whole) for arg in args], None)
        return _Map(text, pairs)
    if name == "SimpleAggregateFunction" and _contains_composite(node):
        return _compile(args[-1], whole)
    if name in _VARIANT_FAMILIES:
        from brackwell.common.dtypes import variants
        return variants.compile_family(node, whole, _compile)
    if name == "Nullable" and _contains_composite(node):
        raise ValueError(f"invalid ClickHouse type {whole!r}: {_type_text(args[0])} cannot be inside Nullable")
    return _Scalar(text)


def _elements(name: str, args: tuple[Any, ...], whole: str) -> tuple[list[_Node], list[str] | None]:
    named = list(map(_named_element, args))
    if args and all(named):
        return [_compile(arg[1], whole) for arg in args], [arg[0] for arg in args]
    if any(named) or not all(map(_is_type, args)):
        raise ValueError(f"invalid ClickHouse type {whole!r}: {name} takes types, all named or none")
    return [_compile(arg, whole) for arg in args], None


# --- The engine -----------------------------------------------------------------------------------

class CompositeDType:
    """CompositeDType(fileobj, dtype, total_rows=0)

    The value engine of one column of a nested type, with the interface Column uses of a DType:
    read() gives the column's `total_rows` values from `fileobj`, skip() passes over them; write(value)
    and write_many(rows) add rows, tell() counts the bytes of the body so far, and clear() hands the
    body out and starts over. A row that does not fit the type is refused whole: what it would have
    written is not written.

    `string_codec` (Codec options for String values, e.g. {"as_bytes": True}) and `map_pairs` (read
    Map values as lists of (key, value) pairs instead of dicts) change how reading makes values;
    `typed` reads Variant and Dynamic values as brackwell.typed.Typed(value, type), which write back
    as the same type, and `binary_types` reads the type names inside Dynamic and JSON bodies in
    ClickHouse's binary encoding (as its output_format_native_encode_types_in_binary_format writes).
    """

    __slots__ = ("fileobj", "name", "node", "total_rows", "string_codec", "map_pairs", "typed", "binary_types",
                 "_writer", "_prefix_size", "_written_rows",
                 "__weakref__")

    def __init__(self, fileobj: BinaryIO | None, dtype: str, total_rows: int = 0) -> None:
        self.fileobj = fileobj
        self.name = dtype
        self.node = compile_type(dtype)
        self.total_rows = total_rows
        self.string_codec: dict[str, Any] | None = None
        self.map_pairs = False
        self.typed = False
        self.binary_types = False
        self._start()
        self._written_rows = 0

    def _start(self) -> None:
        writer = self.node.writer()
        self._writer = writer
        # The length of a prefix that the rows do not decide, counted once; -1 where they may (a
        # Dynamic column's lists its types).
        fixed = isinstance(writer, _rows.Writer) and writer.fixed_prefix
        self._prefix_size = len(writer.prefix()) if fixed else -1

    def __repr__(self) -> str:
        return f"CompositeDType({self.name!r}, total_rows={self.total_rows})"

    def __reduce__(self) -> tuple[Any, ...]:
        # Rows written and not yet cleared travel as their bytes, and are written again from the
        # values those bytes read back as: the same bytes, and the dictionaries to go on with.
        pending = self.clear_copy() if self._written_rows else None
        return (_restore, (type(self), self.fileobj, self.name, self.total_rows, self.string_codec, self.map_pairs,
                           pending, self._written_rows, self.typed, self.binary_types))

    def clear_copy(self) -> bytes:
        """The body as clear() would hand it out, without starting over: none for no rows, as
        ClickHouse writes a block without rows (not even the prefixes of its dictionaries and types)."""
        return b"".join([self._writer.prefix(), *self._writer.body()]) if self._written_rows else b""

    def read(self) -> list[Any]:
        if self.fileobj is None:
            raise TypeError(f"{type(self).__name__} has no file object to read from")
        rows = self.total_rows
        if rows > MAX_ELEMENTS:
            raise OverflowError(f"cannot read {rows} rows: a column holds at most {MAX_ELEMENTS}")
        if rows == 0:
            return []  # a block without rows has no body, not even the prefixes of its dictionaries
        options = _Options(self.string_codec, self.map_pairs, self.typed, self.binary_types)
        self.node.read_prefix(self.fileobj, options)
        return self.node.read(self.fileobj, rows, options)

    def skip(self) -> None:
        self.read()

    def write(self, value: Any) -> int:
        writer = self._writer
        if not isinstance(writer, _rows.Writer):
            before = self.tell()
            writer.encode([value])()
            self.total_rows += 1
            self._written_rows += 1
            return self.tell() - before
        if self._prefix_size >= 0:
            added = writer.write((value,))
            if not self._written_rows:
                added += self._prefix_size  # the first row brings the prefix
        else:
            # The rows decide the prefix (a Dynamic column's names its types): what it grew by counts too.
            before = len(writer.prefix()) if self._written_rows else 0
            added = writer.write((value,))
            added += len(writer.prefix()) - before
        self.total_rows += 1
        self._written_rows += 1
        return added

    def write_many(self, rows: Iterable[Any]) -> int:
        """Write many rows, as write does row by row; return the bytes added. If a row fails, the rows
        before it are written, and the error says which row failed."""
        rows = tuple(rows)  # a tuple, which the writer takes as it is: a list it would copy again
        before = self.tell()
        try:
            self._writer.encode(rows)()
        except Exception:
            # Find the failing row: the rows before it go in, as a loop of write would have left them.
            for number, row in enumerate(rows):
                try:
                    self._writer.encode([row])
                except Exception as error:
                    if number:
                        self._writer.encode(rows[:number])()
                        self.total_rows += number
                        self._written_rows += number
                    raise error from None
            raise
        self.total_rows += len(rows)
        self._written_rows += len(rows)
        return self.tell() - before

    def tell(self) -> int:
        if not self._written_rows:
            return 0  # no rows, no body, as read() expects
        return len(self._writer.prefix()) + self._writer.size()

    def clear(self) -> bytes:
        body = self.clear_copy()
        self._start()
        self.total_rows = self._written_rows = 0
        return body


def _restore(cls: type[CompositeDType], fileobj: Any, dtype: str, total_rows: int, string_codec: Any,
             map_pairs: bool, pending: bytes | None, written_rows: int, typed: bool = False,
             binary_types: bool = False) -> CompositeDType:
    engine = cls(fileobj, dtype, total_rows)
    if pending:
        # Strings as their bytes, Maps as their pairs and variants with their types: whatever was written
        # reads back exactly.
        engine.fileobj, engine.total_rows = io.BytesIO(pending), written_rows
        engine.string_codec, engine.map_pairs, engine.typed = {"as_bytes": True}, True, True
        rows = engine.read()
        engine.fileobj, engine.total_rows = fileobj, total_rows - written_rows
        engine.write_many(rows)
    engine.string_codec, engine.map_pairs, engine.typed, engine.binary_types = string_codec, map_pairs, typed, binary_types
    return engine
