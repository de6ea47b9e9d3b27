"""Columns whose rows each have a type of their own: Variant, Dynamic and JSON, built on the nodes of
brackwell.common.dtypes.composite.

Variant(T1, T2, ...) holds in each row a value of one of its types, or NULL. ClickHouse keeps the
types sorted by name (it reads `Variant(UInt64, String)` as `Variant(String, UInt64)`), and a row's
discriminator is the index of its type in that order, 255 for NULL. The prefix is the discriminators'
mode (a UInt64: 0 basic, 1 compact) followed by the prefixes of the types; the body is the
discriminators, then each type's column holding only the rows of that type, in discriminator order.
Basic discriminators are one byte per row. Compact ones come in granules: a VarUInt row count, then a
format byte, 0 for one discriminator per row or 1 for a single discriminator that all its rows share.

Dynamic is a Variant whose types the column itself names in its prefix: a UInt64 version; for
version 1 a VarUInt (the number of types again, where max_types once stood), the number of types and
their names; then the prefix of Variant(those types, SharedVariant). SharedVariant is a String column
that holds values of any further type, each as its type in ClickHouse's binary encoding followed by
the value as RowBinary writes it. Version 2 is version 1 without the repeated count. Version 3
(flattened) names every type the column holds and stores one index per row into that list (UInt8,
16, 32 or 64, as wide as the list needs; the list's length stands for NULL), followed by each type's
rows as a column.

JSON keeps a column per typed path, a Dynamic column per dynamic path and shared data for the paths
beyond max_dynamic_paths (see _JSON); its prefix is a UInt64 version (0, or 2 without the repeated
count, or 3 flattened, where every path is a flattened Dynamic and there is no shared data), the
dynamic paths' names, and the prefixes of the typed and then the dynamic paths.

Values: a Variant or Dynamic row reads as its plain value, or with `typed` as Typed(value, type).
Writing takes a plain value (Variant picks the first of its types that the value's Python type
prefers and the value fits; Dynamic infers a type as ClickHouse does for a JSON literal) or a Typed
value, which names its type.
"""
import io
import itertools
import re
from collections.abc import Callable, Mapping, Sequence
from typing import Any, BinaryIO

from brackwell.common.columns import info as _format
from brackwell.common.columns.info import parse_type
from brackwell.common.dtypes import composite as c
from brackwell.common.dtypes import rows as _rows
from brackwell.common.length import read_length, write_length
from brackwell.typed import Typed

__all__ = ["compile_family", "read_binary_type"]

NULL_DISCRIMINATOR = _format.NULL_DISCRIMINATOR
MAX_VARIANTS = _format.MAX_VARIANT_TYPES + 1  # discriminators are bytes, and 255 is NULL
_BASIC = _format.BASIC_DISCRIMINATORS  # the discriminators mode written

_DYNAMIC_V1 = _format.DYNAMIC_V1
DEFAULT_MAX_TYPES = _format.DEFAULT_MAX_TYPES
MAX_TYPE_NAME = _format.MAX_TYPE_NAME  # bytes in a JSON path
SHARED_VARIANT = _format.SHARED_VARIANT


def compile_family(node: Any, whole: str, compile_node: Callable[[Any, str], c._Node]) -> c._Node:
    """The node of a Variant, Dynamic or JSON type; `compile_node` compiles the types inside it."""
    name, args = node
    if name == "Variant":
        text = c._type_text(node)
        if not args or not all(map(c._is_type, args)):
            raise ValueError(f"invalid ClickHouse type {whole!r}: Variant takes one or more types")
        if len(args) >= MAX_VARIANTS:
            raise ValueError(f"invalid ClickHouse type {whole!r}: Variant takes at most {MAX_VARIANTS - 1} types")
        variants = {}
        for arg in args:
            if arg[0] in ("Nullable", "Variant", "Dynamic"):
                raise ValueError(f"invalid ClickHouse type {whole!r}: {c._type_text(arg)} cannot be inside Variant")
            variant = compile_node(arg, whole)
            if variant.type_name in variants:
                raise ValueError(f"invalid ClickHouse type {whole!r}: Variant has {variant.type_name} twice")
            variants[variant.type_name] = variant
        return _Variant(text, [variants[key] for key in sorted(variants)])
    if name == "Dynamic":
        max_types = DEFAULT_MAX_TYPES
        if args:
            if (len(args) != 1 or type(args[0]) is not tuple or args[0][0] != ("max_types", ())
                    or type(args[0][1]) is not int or not 0 <= args[0][1] < MAX_VARIANTS):
                raise ValueError(f"invalid ClickHouse type {whole!r}: Dynamic takes max_types=N, N from 0 to 254")
            max_types = args[0][1]
        return _Dynamic(c._type_text(node), max_types)
    return _json(node, whole, compile_node)


# --- Variant --------------------------------------------------------------------------------------

class _Variant(c._NativeNode):
    def __init__(self, type_name: str, variants: list[c._Node]) -> None:
        self.type_name = type_name
        self.variants = variants  # in discriminator order: sorted by type name
        self.names = [variant.type_name for variant in variants]
        self.chooser: _rows.Writer | None = None  # a writer that only chooses, for RowBinary values

    def children(self) -> tuple[c._Node, ...]:
        return tuple(self.variants)

    def make_reader(self) -> _rows.Reader:
        # The shared variant's values come typed already.
        spellings = [None if isinstance(variant, _SharedVariant) else variant.type_name for variant in self.variants]
        return _rows.variant_reader(self.type_name, [variant.reader() for variant in self.variants], spellings)

    def prefix(self) -> bytes:
        return _BASIC.to_bytes(8, "little") + super().prefix()

    def choose(self, value: Any) -> tuple[int, Any]:
        """The discriminator a value is written with, and the value its type's column takes."""
        if self.chooser is None:
            self.chooser = self.writer()
        number, inner = _rows.choose(self.chooser, value)
        return number, inner

    def writer(self) -> _rows.Writer:
        return _rows.variant(self.type_name, [variant.writer() for variant in self.variants], self.names,
                               [_family(variant) for variant in self.variants])


def _family(node: c._Node) -> str:
    """What a plain value's Python type matches a Variant's type by: a scalar's codec name, or the
    nested family."""
    if isinstance(node, c._LowCardinality):
        node = node.inner
    if isinstance(node, c._Scalar):
        return node.codec.name
    if isinstance(node, c._Map):
        return "Map"
    if isinstance(node, c._Array):
        return "Array"
    if isinstance(node, c._Tuple):
        return "Tuple"
    return ""


# --- Dynamic --------------------------------------------------------------------------------------

class _SharedVariant(c._Node):
    """The values of a Dynamic column beyond its own types: each a String of the value's type (binary
    encoded) and the value in RowBinary. They read as Typed values when the read asks for types."""

    type_name = SHARED_VARIANT

    def __init__(self) -> None:
        self.strings = c._Scalar("String")

    def read(self, stream: BinaryIO, rows: int, options: c._Options) -> list[Any]:
        raw = self.strings.dtype(stream, rows, c._Options({"as_bytes": True}, False)).read()
        values = []
        for row, data in enumerate(raw):
            source = io.BytesIO(data)
            try:
                type_name, start = _format.read_binary_type(data)
                source.seek(start)
                value = row_value(c.compile_type(type_name), source, options)
            except (EOFError, ValueError, OverflowError) as error:
                raise ValueError(f"value {row} of a Dynamic column's shared variant: {error}") from None
            if source.tell() != len(data):
                raise ValueError(f"value {row} of a Dynamic column's shared variant has {len(data) - source.tell()} "
                                 f"bytes after its {type_name} value")
            values.append(Typed(value, type_name) if options.typed else value)
        return values

class _Dynamic(c._NativeNode):
    def __init__(self, type_name: str, max_types: int, json_limits: tuple[int, int] | None = None) -> None:
        self.type_name = type_name
        self.max_types = max_types
        self.json_limits = json_limits  # (max_dynamic_paths, max_dynamic_types) of the JSON whose path this is
        self.variants = _DynamicVariants(type_name)

    def variant(self, names: list[str]) -> _Variant:
        """The Variant that a Dynamic column of these types stores its rows in."""
        return self.variants.node(names)

    def make_reader(self) -> _rows.Reader:
        # The reader holds the node's Variants, not the node: nothing the reader holds leads back to it.
        return _rows.dynamic_reader(self.type_name, self.variants, _type_readers)

    def prefix(self) -> bytes:
        return _DYNAMIC_V1.to_bytes(8, "little") + b"\0\0" + self.variant([]).prefix()

    def type_of(self, value: Any) -> tuple[str, Any]:
        name, inner = _rows.dynamic_type(value, self.type_name, self.json_limits)
        if value.__class__ is Typed:
            c.compile_type(name)  # a type brackwell writes
        return name, inner

    def writer(self) -> _rows.Writer:
        return _rows.dynamic(self.type_name, self.max_types, self.json_limits, c._Scalar("String").writer(), _writer_of,
                             _shared_value)


class _DynamicVariants:
    """The Variants a Dynamic node's columns store their rows in, by the types a prefix names; called
    with those names, the Variant's reader."""

    def __init__(self, type_name: str) -> None:
        self.type_name = type_name
        self.nodes: dict[tuple[str, ...], _Variant] = {}

    def node(self, names: list[str]) -> _Variant:
        key = tuple(names)
        node = self.nodes.get(key)
        if node is None:
            nodes: dict[str, c._Node] = {SHARED_VARIANT: _SharedVariant()}
            for name in names:
                inner = c._compile(parse_type(name), name)  # its own nodes: prefixes are kept per reader
                if inner.type_name in nodes:
                    raise ValueError(f"{self.type_name} names the type {inner.type_name} twice")
                nodes[inner.type_name] = inner
            node = _Variant(f"Variant({', '.join(sorted(nodes))})", [nodes[key] for key in sorted(nodes)])
            if len(self.nodes) >= 256:
                self.nodes.clear()
            self.nodes[key] = node
        return node

    def __call__(self, names: list[str]) -> c.AnyReader:
        return self.node(names).reader()


def _type_readers(names: list[str]) -> list[tuple[c.AnyReader, str]]:
    """The readers of the types a flattened Dynamic column names, each with its spelling."""
    nodes = [c._compile(parse_type(name), name) for name in names]
    return [(node.reader(), node.type_name) for node in nodes]


def _writer_of(type_name: str) -> _rows.Writer:
    return c.compile_type(type_name).writer()


def _shared_value(type_name: str, value: Any) -> bytes:
    """A row of a Dynamic column's shared variant: the value's type, binary encoded, and the value in RowBinary."""
    return _format.binary_type(type_name) + row_bytes(c.compile_type(type_name), value)


# --- JSON -----------------------------------------------------------------------------------------

_JSON_V1, _JSON_STRING, _JSON_V2, _JSON_FLATTENED = _format.JSON_V1, _format.JSON_STRING, _format.JSON_V2, _format.JSON_FLATTENED
DEFAULT_MAX_DYNAMIC_PATHS = _format.DEFAULT_MAX_DYNAMIC_PATHS
MAX_PATHS = 1 << 20  # paths a JSON column's prefix may name; more than this is damage


def _json(node: Any, whole: str, compile_node: Callable[[Any, str], c._Node]) -> c._Node:
    name, args = node
    settings = {"max_dynamic_paths": DEFAULT_MAX_DYNAMIC_PATHS, "max_dynamic_types": DEFAULT_MAX_TYPES}
    typed: dict[str, c._Node] = {}
    skipped: list[str] = []
    patterns: list[str] = []
    for arg in args:
        if (path := _skip_path(arg)) is not None:
            skipped.append(path)
        elif type(arg) is tuple and len(arg) == 2 and arg[0] == "SKIP REGEXP" and type(arg[1]) is str:
            try:
                re.compile(arg[1])
            except re.error as error:
                raise ValueError(f"invalid ClickHouse type {whole!r}: the pattern {arg[1]!r} does not compile "
                                 f"({error})") from None
            patterns.append(arg[1])
        elif c._named_element(arg):
            if arg[0] in typed:
                raise ValueError(f"invalid ClickHouse type {whole!r}: JSON has the path {arg[0]} twice")
            typed[arg[0]] = compile_node(arg[1], whole)
        elif (type(arg) is tuple and len(arg) == 2 and c._is_type(arg[0]) and not arg[0][1]
              and arg[0][0] in settings and type(arg[1]) is int and arg[1] >= 0):
            settings[arg[0][0]] = arg[1]
        else:
            raise ValueError(f"invalid ClickHouse type {whole!r}: JSON takes typed paths, SKIP paths, SKIP REGEXP "
                             f"patterns, max_dynamic_paths and max_dynamic_types")
    if settings["max_dynamic_types"] >= MAX_VARIANTS:
        raise ValueError(f"invalid ClickHouse type {whole!r}: max_dynamic_types goes up to {MAX_VARIANTS - 1}")
    return _JSON(_json_name(settings["max_dynamic_paths"], settings["max_dynamic_types"],
                            [f"{c._quoted_name(path)} {node.type_name}" for path, node in sorted(typed.items())],
                            skipped, patterns),
                 dict(sorted(typed.items())), settings["max_dynamic_paths"], settings["max_dynamic_types"], skipped,
                 patterns)


def _skip_path(arg: Any) -> str | None:
    """The path of a `SKIP path` argument: a dotted or quoted path, or one plain name (which parses as a type)."""
    if type(arg) is not tuple or len(arg) != 2 or arg[0] != "SKIP":
        return None
    if type(arg[1]) is str:
        return arg[1]
    return arg[1][0] if c._is_type(arg[1]) and not arg[1][1] else None


def _json_name(max_paths: int, max_types: int, typed: list[str], skipped: list[str], patterns: list[str]) -> str:
    """A JSON type's name as ClickHouse spells it: limits that differ from the defaults, typed paths, SKIPs."""
    parts = []
    if max_types != DEFAULT_MAX_TYPES:
        parts.append(f"max_dynamic_types={max_types}")
    if max_paths != DEFAULT_MAX_DYNAMIC_PATHS:
        parts.append(f"max_dynamic_paths={max_paths}")
    parts += typed
    parts += [c._argument_text(("SKIP", path)) for path in sorted(set(skipped))]
    parts += [c._argument_text(("SKIP REGEXP", pattern)) for pattern in sorted(set(patterns))]
    return f"JSON({', '.join(parts)})" if parts else "JSON"


class _JSONState:
    """What a JSON column's prefix said: its dynamic paths, each with the node that reads it."""

    __slots__ = ("version", "paths")

    def __init__(self, version: int, paths: dict[str, "_Dynamic"]) -> None:
        self.version = version
        self.paths = paths


class _JSON(c._Node):
    """JSON: a column per typed path (its own type), a Dynamic column per dynamic path (up to
    max_dynamic_paths of them, sorted by path), and shared data holding the rest: per row, a list of
    (path, value) with the value as a binary type and its RowBinary value. Rows read as dicts, nested
    at the dots of their paths; a path a row does not have is left out, as ClickHouse prints it."""

    def __init__(self, type_name: str, typed: dict[str, c._Node], max_paths: int, max_types: int,
                 skipped: list[str], patterns: list[str]) -> None:
        self.type_name = type_name
        self.typed = typed
        self.max_paths = max_paths
        self.max_types = max_types
        self.skipped = sorted(set(skipped))  # in ClickHouse's order, which binary type names keep
        # ClickHouse skips a path when the pattern matches any part of it, as re.search does.
        self.patterns = [re.compile(pattern) for pattern in sorted(set(patterns))]
        self.dynamic_type = f"Dynamic(max_types={max_types})" if max_types != DEFAULT_MAX_TYPES else "Dynamic"

    def children(self) -> tuple[c._Node, ...]:
        return tuple(self.typed.values())

    def skips(self, path: str) -> bool:
        """Whether a SKIP leaves out the path: it is one of them, or below one."""
        return (any(path == skipped or path.startswith(skipped + ".") for skipped in self.skipped)
                or any(pattern.search(path) for pattern in self.patterns))

    def path_node(self) -> "_Dynamic":
        # One per path: each keeps its own prefix.
        return _Dynamic(self.dynamic_type, self.max_types, (self.max_paths, self.max_types))

    def read_paths(self, stream: BinaryIO, count: int) -> list[str]:
        if count > MAX_PATHS:
            raise ValueError(f"{self.type_name} claims {count} paths, beyond the limit of {MAX_PATHS}")
        return [_read_path(stream, self.type_name) for _ in range(count)]

    def read_prefix(self, stream: BinaryIO, options: c._Options) -> None:
        version = c._read_uint64(stream, f"the serialization version of {self.type_name}")
        if version in (_JSON_V1, _JSON_V2, _JSON_FLATTENED):
            if version == _JSON_V1:
                read_length(stream)  # the number of paths again
            paths = {path: self.path_node() for path in self.read_paths(stream, read_length(stream))}
            super().read_prefix(stream, options)
            for node in paths.values():
                node.read_prefix(stream, options)
        elif version != _JSON_STRING:
            raise ValueError(f"unknown serialization version {version} of {self.type_name}")
        else:
            paths = {}
        options.states[id(self)] = _JSONState(version, paths)

    def prefix(self) -> bytes:
        return _JSON_V1.to_bytes(8, "little") + b"\0\0" + super().prefix()

    def read(self, stream: BinaryIO, rows: int, options: c._Options) -> list[Any]:
        state = options.states.get(id(self))
        if not isinstance(state, _JSONState):
            raise ValueError(f"{self.type_name} has no prefix")
        if state.version == _JSON_STRING:
            return self.read_text(stream, rows)
        columns = {path: node.read(stream, rows, options) for path, node in self.typed.items()}
        for path, node in state.paths.items():
            columns[path] = node.read(stream, rows, options)
        shared: list[list[tuple[str, Any]]] | None = None
        if state.version != _JSON_FLATTENED:
            shared = self.read_shared(stream, rows, options)
        names = sorted(columns)
        ordered = [columns[name] for name in names]
        if any("." in name for name in names) or shared is not None:
            typed = self.typed
            objects = []
            for row, values in enumerate(zip(*ordered) if ordered else itertools.repeat((), rows)):
                flat = {name: value for name, value in zip(names, values) if value is not None or name in typed}
                if shared is not None and shared[row]:
                    flat.update(shared[row])
                objects.append(_nested(flat, self.type_name))
            return objects
        # Paths without dots, all in columns: each row's dict straight from them.
        if not ordered:
            return [{} for _ in range(rows)]
        if not any(None in values for name, values in columns.items() if name not in self.typed):
            return _objects_maker(tuple(names))(*ordered)
        typed_names = set(self.typed)
        return [{name: value for name, value in zip(names, values) if value is not None or name in typed_names}
                for values in zip(*ordered)]

    def read_text(self, stream: BinaryIO, rows: int) -> list[Any]:
        import json
        texts = c._Scalar("String").read(stream, rows, c._Options(None, False))
        try:
            return [json.loads(text) for text in texts]
        except json.JSONDecodeError as error:
            raise ValueError(f"a {self.type_name} row is not JSON text: {error}") from None

    def read_shared(self, stream: BinaryIO, rows: int, options: c._Options) -> list[list[tuple[str, Any]]] | None:
        """Per row, the (path, value) pairs of its shared data; None when no row has any."""
        what = f"the shared data offsets of {rows} rows of {self.type_name}"
        raw = c._read_exact(stream, 8 * rows, what)
        if raw.count(0) == len(raw):  # no row has any: the common case, without a loop over the rows
            return None
        count, starts, ends = c._Array(f"the shared data of {self.type_name}", c._Scalar("String")).read_rows(
            io.BytesIO(raw), rows)
        bytes_options = c._Options({"as_bytes": True}, False)
        paths = c._Scalar("String").read(stream, count, bytes_options)
        values = c._Scalar("String").read(stream, count, bytes_options)
        pairs = []
        for path, data in zip(paths, values):
            source = io.BytesIO(data)
            try:
                name = path.decode()
                value = _dynamic_row_value(source, options)
            except (EOFError, ValueError, OverflowError) as error:
                raise ValueError(f"the shared data of {self.type_name}: {error}") from None
            if source.tell() != len(data):
                raise ValueError(f"the shared data of {self.type_name} has bytes after the value of {name}")
            pairs.append((name, value))
        return [pairs[start:end] for start, end in zip(starts, ends)]

    def writer(self) -> _rows.Writer:
        shared = self.path_node()  # how a shared value is written: as a Dynamic row
        return _rows.json(self.type_name, [(path, node.writer(), _default(node)) for path, node in self.typed.items()],
                          self.max_paths, self.skips if self.skipped or self.patterns else None,
                          lambda: self.path_node().writer(), lambda value: row_bytes(shared, value))


def _objects_maker(names: tuple[str, ...]) -> Callable[..., list[dict[str, Any]]]:
    """A function of one column per name that returns the rows' dicts: a dict display in a list
    comprehension, the quickest way the interpreter has to make them."""
    maker = _objects_makers.get(names)
    if maker is None:
        columns = ", ".join(f"column{number}" for number in range(len(names)))
        values = ", ".join(f"value{number}" for number in range(len(names)))
        items = ", ".join(f"{name!r}: value{number}" for number, name in enumerate(names))
        # The names only appear as str literals, by repr.
        maker = eval(f"lambda {columns}: [{{{items}}} for {values}, in zip({columns})]")
        if len(_objects_makers) >= 256:
            _objects_makers.clear()
        _objects_makers[names] = maker
    return maker


_objects_makers: dict[tuple[str, ...], Callable[..., list[dict[str, Any]]]] = {}


def _read_path(stream: BinaryIO, type_name: str) -> str:
    size = read_length(stream)
    if size > MAX_TYPE_NAME:
        raise ValueError(f"a path of {size} bytes in {type_name}, beyond the limit of {MAX_TYPE_NAME}")
    return c._read_exact(stream, size, f"a path of {type_name}").decode()


def _dynamic_row_value(stream: BinaryIO, options: c._Options) -> Any:
    """A Dynamic value as RowBinary writes it: its binary type, then the value; None for NULL."""
    type_name = read_binary_type(stream)
    if type_name == "Nothing":
        return None
    value = row_value(c.compile_type(type_name), stream, options)
    return Typed(value, type_name) if options.typed else value


def _nested(flat: dict[str, Any], type_name: str) -> dict[str, Any]:
    """Paths and their values as nested objects: {"a.b": 1} is {"a": {"b": 1}}."""
    result: dict[str, Any] = {}
    for path in sorted(flat):
        target = result
        *parents, leaf = path.split(".")
        for parent in parents:
            inner = target.setdefault(parent, {})
            if not isinstance(inner, dict):
                raise ValueError(f"a {type_name} row has a value at {parent} and paths below it")
            target = inner
        if leaf in target:
            raise ValueError(f"a {type_name} row has a value at {path} and paths below it")
        target[leaf] = flat[path]
    return result


_NOT_MAPPINGS = frozenset({str, int, float, bool, bytes, list, tuple, type(None)})  # tested without the ABC


def _flat(value: Any, type_name: str, prefix: str = "") -> dict[str, Any]:
    """A dict's values by path, nested dicts walked into: {"a": {"b": 1}} gives {"a.b": 1}."""
    if not isinstance(value, Mapping):
        raise TypeError(f"expected a dict for {type_name}, got {type(value).__name__}")
    paths: dict[str, Any] = {}
    for key, item in value.items():
        if not isinstance(key, str):
            raise TypeError(f"the keys of a {type_name} value are str, not {type(key).__name__}")
        path = prefix + key
        kind = item.__class__
        if kind is dict or (kind not in _NOT_MAPPINGS and isinstance(item, Mapping)):
            paths.update(_flat(item, type_name, path + "."))
        elif item is not None:
            paths[path] = item
    return paths


def _default(node: c._Node) -> Any:
    """The value a typed path holds in a row without it: its type's default."""
    if isinstance(node, c._Scalar):
        return None if node.nullable else c._default_value(node)
    if isinstance(node, c._Tuple):
        return [_default(element) for element in node.elements]
    if isinstance(node, c._LowCardinality):
        return None if node.nullable else c._default_value(node.keys)
    if isinstance(node, c._Array):
        return []
    return None


# --- ClickHouse's binary encoding of type names -----------------------------------------------------

def read_binary_type(stream: BinaryIO) -> str:
    """A type name in ClickHouse's binary encoding of types, read from the stream, as ClickHouse spells it."""
    if isinstance(stream, io.BytesIO):
        held = stream.getbuffer()
        try:
            type_name, end = _format.read_binary_type(held, stream.tell())
        finally:
            held.release()
        stream.seek(end)
        return type_name
    # Any other stream: a byte at a time, so that nothing after the type is taken from it.
    data = bytearray()
    while True:
        try:
            return _format.read_binary_type(data)[0]
        except EOFError:
            more = stream.read(1)
            if not more:
                raise
            data += more


def _binary_string(text: str) -> bytes:
    encoded = text.encode()
    return write_length(len(encoded)) + encoded


# --- RowBinary values, as the shared variant stores them -------------------------------------------

def row_value(node: c._Node, stream: BinaryIO, options: c._Options) -> Any:
    """One value of the node's type, as RowBinary writes it."""
    if isinstance(node, c._Scalar):
        if node.nullable:
            if c._read_exact(stream, 1, "a null flag")[0]:
                return None
            return c._Scalar(c._non_nullable(node.type_name)).read(stream, 1, options)[0]
        return node.read(stream, 1, options)[0]
    if isinstance(node, c._LowCardinality):
        return row_value(node.inner, stream, options)
    if isinstance(node, c._Array):
        count = read_length(stream)
        if count > c.MAX_ELEMENTS:
            raise ValueError(f"{node.type_name} claims {count} elements, beyond the limit of {c.MAX_ELEMENTS}")
        element = node.element
        if isinstance(element, c._Scalar) and not element.nullable:
            items = element.read(stream, count, options)  # RowBinary elements side by side are a column
        else:
            items = [row_value(element, stream, options) for _ in range(count)]
        if isinstance(node, c._Map):
            if options.map_pairs:
                return items
            value = dict(items)
            if len(value) != len(items):
                raise ValueError(f"a {node.type_name} value holds a key more than once; read Map values as pairs")
            return value
        return items
    if isinstance(node, c._Tuple):
        return node.make([row_value(element, stream, options) for element in node.elements])
    if isinstance(node, _Variant):
        number = c._read_exact(stream, 1, "a discriminator")[0]
        if number == NULL_DISCRIMINATOR:
            return None
        if number >= len(node.variants):
            raise ValueError(f"discriminator {number} is beyond the {len(node.variants)} types of {node.type_name}")
        value = row_value(node.variants[number], stream, options)
        return Typed(value, node.names[number]) if options.typed else value
    if isinstance(node, _Dynamic):
        return _dynamic_row_value(stream, options)
    if isinstance(node, _JSON):
        count = read_length(stream)
        flat = {}
        for _ in range(count):
            path = _read_path(stream, node.type_name)
            typed = node.typed.get(path)
            flat[path] = row_value(typed, stream, options) if typed else _dynamic_row_value(stream, options)
        return _nested({path: value for path, value in flat.items() if value is not None or path in node.typed},
                       node.type_name)
    raise ValueError(f"cannot read a {node.type_name} value of a shared variant")



def row_bytes(node: c._Node, value: Any) -> bytes:
    """One value of the node's type as RowBinary writes it."""
    if isinstance(node, c._Scalar):
        if node.nullable:
            if value is None:
                return b"\x01"
            return b"\x00" + row_bytes(c._Scalar(c._non_nullable(node.type_name)), value)
        writer = node.writer()
        writer.encode([value])()
        return b"".join(writer.body())
    if isinstance(node, c._LowCardinality):
        return row_bytes(node.inner, value)
    items: Sequence[Any]
    if isinstance(node, c._Map):
        items = list(value.items()) if isinstance(value, Mapping) else list(c._as_rows(value, node.type_name))
        return write_length(len(items)) + b"".join(row_bytes(node.element, item) for item in items)
    if isinstance(node, c._Array):
        items = c._as_rows(value, node.type_name)
        return write_length(len(items)) + b"".join(row_bytes(node.element, item) for item in items)
    if isinstance(node, c._Tuple):
        columns = c._split_tuples(node, [value])
        return b"".join(row_bytes(element, column[0]) for element, column in zip(node.elements, columns))
    if isinstance(node, _Variant):
        number, inner = node.choose(value)
        return bytes((number,)) + (row_bytes(node.variants[number], inner) if number != NULL_DISCRIMINATOR else b"")
    if isinstance(node, _Dynamic):
        if value is None:
            return b"\x00"
        name, inner = node.type_of(value)
        return _format.binary_type(name) + row_bytes(c.compile_type(name), inner)
    if isinstance(node, _JSON):
        flat = _flat(value, node.type_name)
        parts = [write_length(len(flat))]
        shared = node.path_node()
        for path in [*(path for path in node.typed if path in flat), *sorted(set(flat) - set(node.typed))]:
            typed = node.typed.get(path)
            parts += (_binary_string(path), row_bytes(typed, flat[path]) if typed else row_bytes(shared, flat[path]))
        return b"".join(parts)
    raise ValueError(f"cannot write a {node.type_name} value into a shared variant")
