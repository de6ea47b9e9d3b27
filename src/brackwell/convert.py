"""Converting Native data to and from other formats, block by block: Arrow IPC (file and stream),
Parquet and CSV through pyarrow, JSON Lines without it (and CSV's writing too). `python -m brackwell
convert` is its command line.

Native to Arrow goes through `brackwell.native.read_arrow`, Arrow to Native through `write_arrow`, one
record batch a block. JSON Lines is read and written as rows: objects of the columns' values, as
ClickHouse's JSONEachRow format has them; reading it infers the column types from the first rows as
ClickHouse's schema inference does, unless they are given. CSV is written as rows, each value as
ClickHouse's CSV writes it (brackwell.text), and read with pyarrow's CSV reader: from the values' text
when --schema names every column, else through write_arrow from the types pyarrow reads.
"""
import contextlib
import csv
import datetime
import decimal
import importlib
import io
import ipaddress
import itertools
import json
import math
import os
import re
import sys
import uuid
from collections.abc import Callable, Iterator
from typing import Any, BinaryIO

from brackwell import text
from brackwell.common.columns.column import Column
from brackwell.common.columns.info import parse_type
from brackwell.compression import compress_stream, compression_of, decompress_stream
from brackwell.native import Block, read_blocks, write_block
from brackwell.typed import Typed
from brackwell.values import NanoDatetime

# format name: (what it is, file name endings, whether it streams through a pipe)
FORMATS = {
    "native": ("ClickHouse Native", (".native",), True),
    "arrow": ("Arrow IPC file", (".arrow", ".feather", ".ipc"), False),
    "arrows": ("Arrow IPC stream", (".arrows",), True),
    "parquet": ("Parquet", (".parquet", ".pq"), False),
    "csv": ("CSV with a header line", (".csv",), True),
    "jsonl": ("JSON Lines", (".jsonl", ".ndjson"), True),
}
INFERENCE_ROWS = 25_000  # JSON rows that type inference looks at, as many as ClickHouse's
BLOCK_ROWS = 65_536  # rows per Native block written from JSON Lines
READ_BUFFER = 1 << 20  # bytes read from the input at a time
CSV_BLOCK_BYTES = 1 << 20  # bytes of CSV that pyarrow reads into one record batch


class ConvertError(Exception):
    """A conversion that cannot be done, with what to do about it."""


def format_of(path: str, given: str | None) -> str:
    """The format named by `given`, or by the ending of `path` (before a compression's: data.native.zst)."""
    if given:
        return given
    if path == "-":
        raise ConvertError("standard input and output need their format named (--from / --to)")
    if compression_of(path):
        path = os.path.splitext(path)[0]
    for name, (_, endings, _) in FORMATS.items():
        if path.lower().endswith(endings):
            return name
    raise ConvertError(f"cannot tell the format from the file name; name it ({', '.join(FORMATS)})")


def _pyarrow(what: str, module: str = "") -> Any:
    """pyarrow, or its submodule `module`, imported now: only the conversions that need it load it."""
    try:
        return importlib.import_module("pyarrow" + module)
    except ImportError:
        raise ConvertError(f"{what} needs pyarrow: pip install pyarrow") from None


def _arrow_function(name: str) -> Callable[..., Any]:
    """brackwell.native's read_arrow or write_arrow."""
    import brackwell.native as native

    function: Callable[..., Any] | None = getattr(native, name, None)
    if function is None:
        raise ConvertError(f"this build of brackwell has no brackwell.native.{name}")
    return function


def schema_types(text: str) -> tuple[list[str], list[str]]:
    """Column names and types from "name Type, name Type, ..." as in a CREATE TABLE."""
    names, types = [], []
    for column in _split_columns(text):
        column = column.strip()
        quoted = re.match(r"`((?:[^`\\]|\\.)*)`", column)
        if quoted:
            name, type_name = re.sub(r"\\(.)", r"\1", quoted.group(1)), column[quoted.end():]
        else:
            name, _, type_name = column.partition(" ")
        try:
            Column(name, type_name.strip())  # refuses a type that brackwell cannot write
        except (ValueError, TypeError) as error:
            raise ConvertError(f"bad --schema: {error}") from None
        names.append(name)
        types.append(type_name.strip())
    return names, types


def _split_columns(text: str) -> list[str]:
    """The columns of a column list, split at the commas outside brackets and quotes."""
    columns, depth, quote, start = [], 0, "", 0
    for at, char in enumerate(text):
        if quote:
            if char == quote and text[at - 1] != "\\":
                quote = ""
        elif char in "'`":
            quote = char
        elif char == "(":
            depth += 1
        elif char == ")":
            depth -= 1
        elif char == "," and depth == 0:
            columns.append(text[start:at])
            start = at + 1
    columns.append(text[start:])
    if any(not column.strip() for column in columns):
        raise ConvertError("bad --schema: give every column as 'name Type', separated by commas")
    return columns


def type_text(tree: Any) -> str:
    """The name of an inferred type (a tree of names with number arguments)."""
    name, args = tree
    return f"{name}({', '.join(map(str, args))})" if args else name


def _quote_name(name: str) -> str:
    return name if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name) else "`" + name.replace("`", "\\`") + "`"


# ---- JSON Lines: type inference ------------------------------------------------------------------

_DATE = re.compile(r"\d{4}-\d{2}-\d{2}")
_DATETIME = re.compile(r"(\d{4}-\d{2}-\d{2})[ T](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?")
_DATE_TIME_TEXT = re.compile(r"(\d{4}-\d{2}-\d{2})(?:[ T](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?)?")  # time optional
_UNKNOWN = None  # the type of null, of an empty array's elements: taken from the other rows
_EMPTY_OBJECT = ("{}", ())  # an object without keys: the keys of the other rows', else String
_INT64_MAX = (1 << 63) - 1
_NUMBERS = ["Bool", "Int64", "UInt64", "Float64"]
_DATES = ["Date", "DateTime", "DateTime64"]
_SCALARS = _NUMBERS + ["String"] + _DATES


class _Uninferable(Exception):
    """A value that ClickHouse's inference gives no type."""


class _Conflict(_Uninferable):
    """Two values whose types have no common type in the place they meet."""


def infer_value(value: Any) -> Any:
    """The type ClickHouse infers for one JSON value, as a tree of ("Name", args) nodes; Nullable is
    added per column. An array whose elements have no common type is ("Mixed", element types): rows
    that agree on one type later make it an Array of that type, otherwise it is Array(Dynamic)."""
    if value is None:
        return _UNKNOWN
    if isinstance(value, bool):
        return ("Bool", ())
    if isinstance(value, int):
        return ("Int64", ()) if value <= _INT64_MAX else ("UInt64", ())
    if isinstance(value, float):
        return ("Float64", ())
    if isinstance(value, str):
        if _DATE.fullmatch(value):
            return ("Date", ())
        match = _DATETIME.fullmatch(value)
        if match:
            return ("DateTime64", (9,)) if match.group(5) else ("DateTime", ())
        return ("String", ())
    if isinstance(value, list):
        types = [infer_value(item) for item in value]
        try:
            element = _UNKNOWN
            for item in types:
                element = merge_types(element, item, "array")
        except _Conflict:
            return ("Mixed", tuple(types))
        return ("Array", (element,))
    if isinstance(value, dict):
        if not value:
            return _EMPTY_OBJECT
        if "" in value:
            raise _Uninferable  # a Tuple element needs a name
        fields: dict[str, Any] = {}
        for key, item in value.items():  # a key given twice (a Map's) merges its types
            fields[key] = merge_types(fields.get(key, _UNKNOWN), infer_value(item), "object") if key in fields \
                else infer_value(item)
        return ("Tuple", tuple(sorted(fields.items())))
    raise ConvertError(f"no ClickHouse type for the JSON value {value!r}")


def _kind(tree: Any) -> str:
    name = tree[0]
    return "array" if name in ("Array", "Mixed") else "object" if name in ("Tuple", "{}") else "scalar"


def merge_types(first: Any, second: Any, where: str = "column") -> Any:
    """The type that holds the values of both, as ClickHouse's inference merges them `where` they meet:
    across the rows of a column, across the rows of an object's key, or among one array's elements.
    Numbers widen and dates become times everywhere, text and numbers become String across rows,
    objects merge their keys; among an array's elements anything else is a conflict (the array is
    then Mixed). Across rows, a key of an object keeps its first type when an array meets a
    scalar; an object meeting anything but an object, and a column's arrays meeting scalars, are
    conflicts, which stop the inference."""
    if first is _UNKNOWN or first == second:
        return second
    if second is _UNKNOWN:
        return first
    if _EMPTY_OBJECT in (first, second):
        other = second if first == _EMPTY_OBJECT else first
        if _kind(other) == "object" or where == "object":
            return other
        raise _Conflict
    (a, a_args), (b, b_args) = first, second
    if a in _NUMBERS and b in _NUMBERS:
        if "Float64" in (a, b) or {a, b} == {"Int64", "UInt64"}:
            return ("Float64", ()) if "Float64" in (a, b) else ("UInt64", ())
        return ("Int64", ()) if "Bool" in (a, b) and "UInt64" not in (a, b) else ("UInt64", ())
    if a in _SCALARS and b in _SCALARS:
        if a in _DATES and b in _DATES:
            return ("DateTime64", (9,)) if "DateTime64" in (a, b) else ("DateTime", ())
        if where == "array":
            raise _Conflict
        return ("String", ())
    if a == b == "Tuple":
        fields = dict(a_args)
        for key, item in b_args:
            fields[key] = merge_types(fields.get(key, _UNKNOWN), item, "object")
        return ("Tuple", tuple(sorted(fields.items())))
    if _kind(first) == _kind(second) == "array":
        elements = "column" if where == "object" else where
        try:
            if a == b == "Array":
                return ("Array", (merge_types(a_args[0], b_args[0], elements),))
            element = _UNKNOWN  # a Mixed array and another: one type for all their elements, if they have one
            for item in (a_args if a == "Mixed" else a_args[:1]) + (b_args if b == "Mixed" else b_args[:1]):
                element = merge_types(element, item, elements)
            return ("Array", (element,))
        except _Conflict:
            if where == "object":
                return first
            if where == "column" and "Mixed" in (a, b):
                return ("Mixed", ())  # Array(Dynamic) holds both
            raise
    if where == "object" and "object" not in (_kind(first), _kind(second)):
        return first
    raise _Conflict


def column_type(tree: Any) -> str:
    """The column type of an inferred tree: scalars Nullable, unknowns Nullable(String), as ClickHouse."""
    if tree is _UNKNOWN or tree == _EMPTY_OBJECT:
        return "Nullable(String)"
    name, args = tree
    if name == "Array":
        return f"Array({column_type(args[0])})"
    if name == "Mixed":
        return "Array(Dynamic)"
    if name == "Tuple":  # brackwell has no Nullable(Tuple): a missing object is a tuple of nulls
        return "Tuple(" + ", ".join(f"{_quote_name(key)} {column_type(item)}" for key, item in args) + ")"
    return f"Nullable({type_text(tree)})"


def infer_columns(rows: list[dict[str, Any]]) -> tuple[list[str], list[str]]:
    """The names and inferred types of the columns of JSON rows; ConvertError where a column's values
    have no common type."""
    trees: dict[str, Any] = {}
    for number, row in enumerate(rows, 1):
        for key, value in row.items():
            try:
                trees[key] = merge_types(trees.get(key, _UNKNOWN), infer_value(value))
            except _Uninferable:
                raise ConvertError(f"line {number}: no type can be inferred for column {key!r} here; "
                                   "name the columns' types with --schema") from None
    return list(trees), [column_type(tree) for tree in trees.values()]


# ---- JSON Lines: values --------------------------------------------------------------------------

def _datetime(text: str, zone: Any) -> datetime.datetime:
    match = _DATE_TIME_TEXT.fullmatch(text.strip())
    if not match:
        raise ValueError(f"not a date and time: {text!r}")
    date = datetime.date.fromisoformat(match.group(1))
    hour, minute, second = (int(match.group(i) or 0) for i in (2, 3, 4))
    digits = (match.group(5) or "").ljust(9, "0")
    value = NanoDatetime(date.year, date.month, date.day, hour, minute, second, int(digits[:6]),
                         nanosecond=int(digits[6:]))
    if zone is not None:
        import zoneinfo

        value = value.replace(tzinfo=zoneinfo.ZoneInfo(zone))
    return value


def value_reader(tree: Any) -> Callable[[Any], Any]:
    """A function from a JSON value to the Python value a column of the type `tree` takes."""
    name, args = tree
    if name in ("Nullable", "LowCardinality", "SimpleAggregateFunction"):
        inner = value_reader(args[-1])
        return (lambda value: None if value is None else inner(value)) if name == "Nullable" else inner
    if name.startswith(("Int", "UInt")) and not name.startswith("Interval"):
        return lambda value: int(value) if not isinstance(value, str) else int(value.strip())
    if name.startswith(("Float", "BFloat")):
        return float
    if name == "Bool":
        return lambda value: value if isinstance(value, bool) else {"true": True, "false": False}.get(value, value)
    if name == "String":
        return lambda value: value if isinstance(value, str) else json.dumps(value)
    if name == "FixedString":
        return lambda value: value.encode()
    if name in ("Date", "Date32"):
        return lambda value: datetime.date.fromisoformat(value)
    if name in ("DateTime", "DateTime64"):
        zone = args[-1] if args and isinstance(args[-1], str) else None
        return lambda value: _datetime(value, zone) if isinstance(value, str) else value
    if name.startswith("Decimal"):
        return lambda value: decimal.Decimal(str(value))
    if name == "UUID":
        return uuid.UUID
    if name in ("IPv4", "IPv6"):
        return ipaddress.IPv4Address if name == "IPv4" else ipaddress.IPv6Address
    if name == "Array":
        element = value_reader(args[0])
        return lambda value: [element(item) for item in value]
    if name == "Map":
        key, item = value_reader(args[0]), value_reader(args[1])
        return lambda value: [(key(k), item(v)) for k, v in value.items()]
    if name == "Tuple":
        if all(map(text.is_field, args)):
            keys, readers = [arg[0] for arg in args], [value_reader(arg[1]) for arg in args]
            empties = [empty_value(arg[1]) for arg in args]

            def read_tuple(value: Any) -> tuple[Any, ...]:
                if isinstance(value, JSONObject):  # as ClickHouse, which refuses the object too
                    raise ValueError("an object that holds a key twice cannot be a Tuple; name a Map type with "
                                     "--schema")
                if isinstance(value, dict):
                    return tuple(empty if value.get(k) is None else read(value[k])
                                 for k, read, empty in zip(keys, readers, empties))
                return tuple(read(item) for read, item in zip(readers, value, strict=True))
            return read_tuple
        readers = [value_reader(arg) for arg in args]
        return lambda value: tuple(read(item) for read, item in zip(readers, value, strict=True))
    if name == "Dynamic":
        return dynamic_value
    return lambda value: value  # Enum names, JSON, Variant: as they are


def dynamic_value(value: Any) -> Any:
    """A JSON value as a Dynamic row holds it, as ClickHouse reads it: an empty object is the String
    "{}", an array of values of different types an Array(Dynamic)."""
    if isinstance(value, dict):
        return {key: dynamic_value(item) for key, item in value.items()} if value else "{}"
    if isinstance(value, list):
        items = [dynamic_value(item) for item in value]
        return Typed(items, "Array(Dynamic)") if infer_value(value)[0] == "Mixed" else items
    return value


def empty_value(tree: Any) -> Any:
    """The value of a column in a row that has null or nothing for it: NULL, or the type's empty value
    where it cannot be NULL (ClickHouse reads an omitted field as its type's default)."""
    name, args = tree
    if name == "Array":
        return []
    if name == "Map":
        return {}
    if name == "Tuple":
        return tuple(empty_value(arg[1] if text.is_field(arg) else arg) for arg in args)
    return None


class JSONObject(dict[str, Any]):
    """A JSON object that may hold a key more than once, as a Map that repeats a key does in
    ClickHouse's JSONEachRow. `items()` gives every pair; json's encoder writes a dict subclass from its
    `items()`, so all of them are written."""

    def __init__(self, pairs: list[tuple[str, Any]]):
        super().__init__(pairs)
        self._pairs = pairs

    def items(self) -> Any:
        return self._pairs


def _json_object(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    """A parsed JSON object: a dict, or a JSONObject that keeps every pair when a key repeats."""
    value = dict(pairs)
    return value if len(value) == len(pairs) else JSONObject(pairs)


def value_writer(tree: Any) -> Callable[[Any], Any]:
    """A function from a value of the type `tree` to the JSON value ClickHouse's JSONEachRow has for it."""
    name, args = tree
    if name in ("Nullable", "LowCardinality", "SimpleAggregateFunction"):
        inner = value_writer(args[-1])
        return lambda value: None if value is None else inner(value)
    if name == "DateTime64" and args[0]:
        digits = args[0]

        def write_datetime(value: Any) -> str:
            nanoseconds = value.microsecond * 1000 + getattr(value, "nanosecond", 0)
            return f"{value:%Y-%m-%d %H:%M:%S}.{nanoseconds:09d}"[:20 + digits]
        return write_datetime
    if name == "IPv6":
        return text.ipv6_text
    # The commonest types' JSON values, without json_value's look at each value's type.
    if name in ("String", "Bool", "Enum8", "Enum16") or name.startswith(("Int", "UInt")):
        return _same
    if name in ("UUID", "IPv4") or name.startswith("Decimal"):
        return str
    if name in ("Date", "Date32"):
        return datetime.date.isoformat
    if name == "Array":
        element = value_writer(args[0])
        return lambda value: [element(item) for item in value]
    if name == "Map":
        key, item = value_writer(args[0]), value_writer(args[1])
        return lambda pairs: JSONObject([(str(key(k)), item(v)) for k, v in pairs])
    if name == "Tuple" and args:
        named = all(map(text.is_field, args))
        fields = [arg[0] for arg in args] if named else None
        writers = [value_writer(arg[1] if named else arg) for arg in args]
        if fields:
            return lambda value: {field: write(item) for field, write, item in zip(fields, writers, value)}
        return lambda value: [write(item) for write, item in zip(writers, value)]
    return json_value


def _same(value: Any) -> Any:
    return value


def json_value(value: Any) -> Any:
    """A value as ClickHouse's JSONEachRow has it, where its type does not change that."""
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else str(value)
    if isinstance(value, Typed):  # a Variant's or Dynamic's row, or a JSON path's value
        return value_writer(parse_type(value.type))(value.value)
    if isinstance(value, tuple) and hasattr(value, "_fields"):
        return {name: json_value(item) for name, item in zip(value._fields, value)}
    if isinstance(value, (list, tuple)):
        return [json_value(item) for item in value]
    if isinstance(value, dict):
        return {str(json_value(key)): json_value(item) for key, item in value.items()}
    if isinstance(value, (bytes, bytearray)):
        return value.decode("utf-8", "backslashreplace")
    if isinstance(value, datetime.datetime):
        text = str(value)  # the nanoseconds of a NanoDatetime included
        return text[:-6] if value.utcoffset() is not None else text  # in the column's zone, as ClickHouse
    if isinstance(value, datetime.timedelta):
        from brackwell.values import time_text

        return time_text(value)
    return str(value)


# ---- the conversions -----------------------------------------------------------------------------

class Progress:
    """A progress bar on standard error: the share of the input read, updated as blocks go by."""

    def __init__(self, stream: "CountingReader", total: int, out: Any):
        self._stream, self._total, self._out, self._shown = stream, total, out, -1

    def update(self) -> None:
        share = min(self._stream.count / self._total, 1.0) if self._total else 1.0
        percent = int(share * 100)
        if percent == self._shown:
            return
        self._shown = percent
        filled = int(share * 30)
        self._out.write(f"\r[{'#' * filled}{' ' * (30 - filled)}] {percent:3d}% "
                        f"{self._stream.count / 2**20:.0f}/{self._total / 2**20:.0f} MiB")
        self._out.flush()

    def finish(self) -> None:
        self.update()
        self._out.write("\n")
        self._out.flush()


class CountingReader(io.RawIOBase):
    """A binary file that counts the bytes read through it, for the progress bar."""

    def __init__(self, raw: BinaryIO):
        self._raw, self.count = raw, 0

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return self._raw.seekable()

    def seek(self, offset: int, whence: int = 0) -> int:
        return self._raw.seek(offset, whence)

    def tell(self) -> int:
        return self._raw.tell()

    def readinto(self, buffer: Any) -> int:
        size: int = self._raw.readinto(buffer)  # type: ignore[attr-defined]
        self.count += size or 0
        return size

    def read(self, size: int = -1) -> bytes:
        data = self._raw.read(size)
        self.count += len(data)
        return data


def _native_batches(source: BinaryIO, sink_format: str, exception_tag: str | None) -> Iterator[Any]:
    """The Arrow schema of a Native input, then its record batches, one a block, as the format can hold
    them: an Arrow IPC file with each dictionary extended from block to block, Parquet without
    dictionaries inside nested types."""
    pa = _pyarrow(FORMATS[sink_format][0])
    stream = _arrow_function("read_arrow")(source, exception_tag=exception_tag)
    schema = pa.schema(stream)
    # Block by block rather than through pyarrow's stream reader, which would turn brackwell's errors into its own.
    batches = (pa.record_batch(block) for block in stream)
    if sink_format == "arrow":
        yield schema
        unifier = _DictionaryUnifier(pa)
        yield from map(unifier.batch, batches)
    elif sink_format == "parquet":
        # pyarrow cannot read back a dictionary inside a list, map or struct from Parquet; Parquet
        # dictionary-encodes the values itself, so such a field is written with its plain values.
        plain = pa.schema([field.with_type(_without_nested_dictionaries(pa, field.type, top=True))
                           for field in schema], metadata=schema.metadata)
        yield plain
        yield from (batch.cast(plain) for batch in batches)
    else:
        yield schema
        yield from batches


def _without_nested_dictionaries(pa: Any, arrow_type: Any, top: bool = False) -> Any:
    """`arrow_type` with each dictionary below its top level replaced by the dictionary's value type."""
    if pa.types.is_dictionary(arrow_type):
        return arrow_type if top else _without_nested_dictionaries(pa, arrow_type.value_type)
    if pa.types.is_map(arrow_type):
        return pa.map_(_without_nested_dictionaries(pa, arrow_type.key_type),
                       arrow_type.item_field.with_type(_without_nested_dictionaries(pa, arrow_type.item_type)))
    if pa.types.is_list(arrow_type) or pa.types.is_large_list(arrow_type) or pa.types.is_fixed_size_list(arrow_type):
        field = arrow_type.value_field.with_type(_without_nested_dictionaries(pa, arrow_type.value_type))
        if pa.types.is_fixed_size_list(arrow_type):
            return pa.list_(field, arrow_type.list_size)
        return pa.large_list(field) if pa.types.is_large_list(arrow_type) else pa.list_(field)
    if pa.types.is_struct(arrow_type):
        return pa.struct([field.with_type(_without_nested_dictionaries(pa, field.type)) for field in arrow_type])
    return arrow_type


def _nesting(pa: Any, arrow_type: Any) -> tuple[int, bool] | None:
    """For a nested Arrow type, the buffers its arrays have of their own (before their children's) and
    whether its one child is its `values`; None for any other type."""
    if pa.types.is_list(arrow_type) or pa.types.is_large_list(arrow_type) or pa.types.is_map(arrow_type):
        return 2, True
    if pa.types.is_fixed_size_list(arrow_type):
        return 1, True
    if pa.types.is_struct(arrow_type):
        return 1, False
    if pa.types.is_union(arrow_type):
        return (3 if arrow_type.mode == "dense" else 2), False
    return None


class _DictionaryUnifier:
    """Maps each block's dictionaries into one per field that only grows, for an Arrow IPC file.

    Every Native block has dictionaries of its own (a LowCardinality column's, and an Enum's), and an
    IPC file holds one dictionary per field, which later batches may only extend (a delta). Each
    field's dictionary keeps every value seen so far in the order first seen, and a batch's indexes
    are mapped into it; pyarrow then writes only the new values of each batch."""

    def __init__(self, pa: Any):
        self._pa, self._compute = pa, importlib.import_module("pyarrow.compute")
        self._dictionaries: dict[tuple[int, ...], Any] = {}  # by the field's path of child numbers

    def batch(self, batch: Any) -> Any:
        columns = [self._array(column, (number,)) for number, column in enumerate(batch.columns)]
        return self._pa.RecordBatch.from_arrays(columns, schema=batch.schema)

    def _array(self, array: Any, path: tuple[int, ...]) -> Any:
        pa, compute = self._pa, self._compute
        kind = array.type
        if pa.types.is_dictionary(kind):
            dictionary, known = array.dictionary, self._dictionaries.get(path)
            if known is None:
                self._dictionaries[path] = dictionary
                return array
            positions = compute.index_in(dictionary, value_set=known)
            if positions.null_count:  # values this field has not had before go at the end
                known = pa.concat_arrays([known, dictionary.filter(positions.is_null())])
                self._dictionaries[path] = known
                positions = compute.index_in(dictionary, value_set=known)
            indices = compute.take(positions, array.indices).cast(kind.index_type)
            return pa.DictionaryArray.from_arrays(indices, known)
        nesting = _nesting(pa, kind)
        if nesting is None:
            return array
        own, has_values = nesting
        children = [array.values] if has_values else [array.field(number) for number in range(kind.num_fields)]
        unified = [self._array(child, path + (number,)) for number, child in enumerate(children)]
        if all(new is old for new, old in zip(unified, children)):
            return array
        return pa.Array.from_buffers(kind, len(array), array.buffers()[:own], array.null_count, array.offset, unified)


def _csv_options(arrow_csv: Any) -> dict[str, Any]:
    """How pyarrow's CSV reader reads CSV as ClickHouse writes it: a quoted field may span lines."""
    return {"read_options": arrow_csv.ReadOptions(block_size=CSV_BLOCK_BYTES),
            "parse_options": arrow_csv.ParseOptions(newlines_in_values=True)}


def _csv_names(source: BinaryIO) -> list[str] | None:
    """The names in the header line of a CSV input, where the input shows its start without reading it."""
    peek = getattr(source, "peek", None)
    if peek is None:
        return None
    start = peek(1 << 16)
    if b"\n" not in start:
        return None
    line = start.split(b"\n", 1)[0].decode("utf-8", "replace")
    return next(csv.reader([line]), None)


def _names_every_column(source: BinaryIO, schema: tuple[list[str], list[str]]) -> bool:
    """Whether `schema` names every column of a CSV input (a Tuple's as its fields name.1, ...) in types
    that can be read from text; when the input cannot show its header without reading it, the schema
    is taken to name them all."""
    try:
        headers = {header for name, type_name in zip(*schema)
                   for header in text.csv_field_reader(name, parse_type(type_name))[0]}
    except NotImplementedError:  # Variant and Dynamic values: from their Arrow types only
        return False
    names = _csv_names(source)
    return names is None or set(names) <= headers


def _blocks_from_csv(source: BinaryIO, schema: tuple[list[str], list[str]]) -> Iterator[Block]:
    """The blocks of a CSV input whose every column `schema` names, one a batch of pyarrow's CSV reader:
    each field read from its text as ClickHouse writes it (a Tuple from its fields name.1, name.2, ...)."""
    pa, arrow_csv = _pyarrow(FORMATS["csv"][0]), _pyarrow(FORMATS["csv"][0], ".csv")
    names, types = schema
    readers = [text.csv_field_reader(name, parse_type(type_name)) for name, type_name in zip(names, types)]
    headers = [header for column_headers, _ in readers for header in column_headers]
    # NULL is \N unquoted, as ClickHouse writes it, or an empty field; a quoted "" is an empty string.
    options = arrow_csv.ConvertOptions(column_types={header: pa.string() for header in headers},
                                       null_values=["\\N", ""], strings_can_be_null=True,
                                       quoted_strings_can_be_null=False)
    reader = arrow_csv.open_csv(source, **_csv_options(arrow_csv), convert_options=options)
    if sorted(reader.schema.names) != sorted(headers):
        raise ConvertError(f"--schema names the CSV columns {', '.join(headers)}, and the file has "
                           f"{', '.join(reader.schema.names)}")
    row_number = 0
    for batch in reader:
        fields = [batch.column(header).to_pylist() for header in headers]
        columns, at = [], 0
        for (column_headers, read), name, type_name in zip(readers, names, types):
            values: list[Any] = []
            try:
                for row in zip(*fields[at:at + len(column_headers)]):
                    values.append(read(list(row)))
            except (ValueError, TypeError, decimal.InvalidOperation) as error:
                raise ConvertError(f"row {row_number + len(values) + 1}, column {name!r} ({type_name}): "
                                   f"{error}") from None
            at += len(column_headers)
            columns.append(values)
        row_number += batch.num_rows
        yield Block(names, types, columns)


def _write_csv(source: BinaryIO, sink: BinaryIO, progress: Callable[[], None], exception_tag: str | None) -> int:
    """Writes the blocks of a Native input as CSV with a header line, each value as ClickHouse's CSV
    writes it; returns the number of rows."""
    rows, layout, writers = 0, None, []
    # A Map may repeat a key; Variant and Dynamic values are written as the types they are stored as.
    blocks = read_blocks(source, maps="pairs", variants="typed", string_errors="surrogateescape",
                         exception_tag=exception_tag)
    for number, block in enumerate(blocks):
        if layout is None:
            layout = (block.names, block.types)
            columns = [text.csv_fields(name, parse_type(type_name)) for name, type_name in zip(*layout)]
            writers = [write for fields in columns for _, write in fields]
            headers = [header for fields in columns for header, _ in fields]
            sink.write((text.csv_header(headers) + "\n").encode("utf-8", "surrogateescape"))
        elif (block.names, block.types) != layout:
            raise ConvertError(f"block {number} has other columns than the first, and CSV has one header")
        values = [block.columns[column] for column, fields in enumerate(columns) for _ in fields]
        cells = [list(map(write, column)) for write, column in zip(writers, values)]
        if block.row_count:
            sink.write(("\n".join(map(",".join, zip(*cells))) + "\n").encode("utf-8", "surrogateescape"))
        rows += block.row_count
        progress()
    return rows


def _csv_types(schema: tuple[list[str], list[str]] | None) -> dict[str, Any]:
    """The Arrow types that pyarrow's CSV reader must give the columns of `schema` whose text its own
    inference would misread: text that looks like numbers, and decimals (which it reads as floats)."""
    pa = _pyarrow(FORMATS["csv"][0])
    types = {}
    for name, type_name in zip(*schema) if schema else ():
        tree: Any = parse_type(type_name)
        base, args = tree
        while base in ("Nullable", "LowCardinality"):
            base, args = args[0]
        if base in ("String", "FixedString"):
            types[name] = pa.string()
        elif base.startswith("Decimal"):
            precision, scale = (args if base == "Decimal" else
                                ({"Decimal32": 9, "Decimal64": 18, "Decimal128": 38, "Decimal256": 76}[base], args[0]))
            types[name] = (pa.decimal128 if precision <= 38 else pa.decimal256)(precision, scale)
    return types


def _arrow_reader(source: BinaryIO, fmt: str, schema: tuple[list[str], list[str]] | None) -> Iterator[Any]:
    """The record batches of an Arrow IPC, Parquet or CSV input, one at a time."""
    what = FORMATS[fmt][0]
    if fmt == "arrow":
        reader = _pyarrow(what, ".ipc").open_file(source)
        return (reader.get_batch(i) for i in range(reader.num_record_batches))
    if fmt == "arrows":
        return iter(_pyarrow(what, ".ipc").open_stream(source))
    if fmt == "parquet":
        return iter(_pyarrow(what, ".parquet").ParquetFile(source).iter_batches())
    csv = _pyarrow(what, ".csv")
    # NULL is \N, as ClickHouse writes it, or an empty field; a quoted "" is an empty string.
    options = csv.ConvertOptions(column_types=_csv_types(schema), null_values=["\\N", ""], strings_can_be_null=True,
                                 quoted_strings_can_be_null=False)
    return iter(csv.open_csv(source, **_csv_options(csv), convert_options=options))


def _arrow_writer(sink: BinaryIO, fmt: str, schema: Any) -> Any:
    what = FORMATS[fmt][0]
    if fmt == "arrow":
        ipc = _pyarrow(what, ".ipc")
        return ipc.new_file(sink, schema, options=ipc.IpcWriteOptions(emit_dictionary_deltas=True))
    if fmt == "arrows":
        return _pyarrow(what, ".ipc").new_stream(sink, schema)
    return _pyarrow(what, ".parquet").ParquetWriter(sink, schema)


def _json_rows(source: BinaryIO) -> Iterator[dict[str, Any]]:
    for number, line in enumerate(source, 1):
        if not line.strip():
            continue
        try:
            row = json.loads(line, object_pairs_hook=_json_object)
        except ValueError as error:
            raise ConvertError(f"line {number}: not JSON: {error}") from None
        if not isinstance(row, dict):
            raise ConvertError(f"line {number}: not a JSON object")
        yield row


def _blocks_from_json(source: BinaryIO, schema: tuple[list[str], list[str]] | None) -> Iterator[Block]:
    rows = _json_rows(source)
    head = list(itertools.islice(rows, INFERENCE_ROWS))
    if schema is None:
        if not head:
            return
        schema = infer_columns(head)
    names, types = schema
    readers = [value_reader(parse_type(t)) for t in types]
    missing = [empty_value(parse_type(t)) for t in types]
    row_number = 0
    for chunk in _chunks(itertools.chain(head, rows), BLOCK_ROWS):
        columns: list[list[Any]] = [[] for _ in names]
        for row in chunk:
            row_number += 1
            for name, type_name, read, empty, column in zip(names, types, readers, missing, columns):
                value = row.get(name)
                try:
                    column.append(empty if value is None else read(value))
                except (ValueError, TypeError, AttributeError, decimal.InvalidOperation) as error:
                    raise ConvertError(f"row {row_number}, column {name!r} ({type_name}): "
                                       f"{error or type(error).__name__}") from None
        yield Block(names, types, columns)


def _chunks(items: Iterator[Any], size: int) -> Iterator[list[Any]]:
    iterator = iter(items)
    while chunk := list(itertools.islice(iterator, size)):
        yield chunk


def convert(source: BinaryIO, source_format: str, sink: BinaryIO, sink_format: str, *,
            schema: tuple[list[str], list[str]] | None = None, progress: Callable[[], None] = lambda: None,
            exception_tag: str | None = None) -> int:
    """Converts `source` to `sink`, block by block; returns the number of rows. One side is Native.
    `schema` gives the names and types of the columns of JSON Lines, and for other input the types of the
    columns it names (the others' are inferred from their Arrow types). Native input from ClickHouse's
    HTTP interface may end with an error, which raises ClickHouseError (see read_blocks; `exception_tag`
    is the response's X-ClickHouse-Exception-Tag)."""
    if "native" not in (source_format, sink_format):
        raise ConvertError("one of the two sides must be Native")
    rows = 0
    if source_format == "native":
        if sink_format == "csv":
            return _write_csv(source, sink, progress, exception_tag)
        if sink_format in ("native", "jsonl"):
            # A Map may hold a key more than once; each Variant and Dynamic row keeps its type.
            for block in read_blocks(source, maps="pairs", variants="typed", exception_tag=exception_tag):
                if sink_format == "native":
                    write_block(sink, block)
                else:
                    _write_json_block(sink, block)
                rows += block.row_count
                progress()
            return rows
        batches = _native_batches(source, sink_format, exception_tag)
        writer = _arrow_writer(sink, sink_format, next(batches))
        try:
            for batch in batches:
                writer.write_batch(batch)
                rows += batch.num_rows
                progress()
        finally:
            writer.close()
        return rows
    text_schema = schema if source_format == "csv" and schema and _names_every_column(source, schema) else None
    if source_format == "jsonl" or text_schema:
        blocks = _blocks_from_csv(source, text_schema) if text_schema else _blocks_from_json(source, schema)
        for block in blocks:
            write_block(sink, block)
            rows += block.row_count
            progress()
        return rows
    batches = _arrow_reader(source, source_format, schema)
    write_arrow = _arrow_function("write_arrow")
    first = next(batches, None)
    if first is None:
        return 0
    counted = 0

    def counting() -> Iterator[Any]:
        # progress as write_arrow takes each batch: it writes a block for the batch before taking the next
        nonlocal counted
        for batch in itertools.chain([first], batches):
            progress()
            counted += batch.num_rows
            yield batch

    reader = _pyarrow(FORMATS[source_format][0]).RecordBatchReader.from_batches(first.schema, counting())
    write_arrow(sink, reader, types=dict(zip(*schema)) if schema else None)
    progress()
    return counted


def _write_json_block(sink: BinaryIO, block: Block) -> None:
    names, writers = block.names, [value_writer(parse_type(t)) for t in block.types]
    lines = [json.dumps({name: write(value) for name, write, value in zip(names, writers, row)}, ensure_ascii=False)
             for row in block.rows()]
    if lines:
        sink.write(("\n".join(lines) + "\n").encode())


def run(in_path: str, out_path: str, *, source_format: str | None = None, sink_format: str | None = None,
        schema: str | None = None, progress: bool | None = None, compression: str | None = None,
        stdin: BinaryIO | None = None, stdout: BinaryIO | None = None, stderr: Any = None,
        exception_tag: str | None = None) -> int:
    """The convert command: converts the file `in_path` to `out_path` (`-` for standard input or output
    where the format streams); returns the number of rows. A progress bar goes to `stderr` when
    `progress` is true, or when None and stderr is a terminal and the input is over 64 MiB.
    The input is decompressed as it is read when its first bytes (or, for Brotli, its name) show a
    compression; the output is compressed as `compression` says, else as its name's ending does
    (data.native.zst). ConvertError, CompressionError and OSError name what failed; the output file is
    then removed."""
    stdin = stdin or sys.stdin.buffer
    stdout = stdout or sys.stdout.buffer
    stderr = stderr or sys.stderr
    source_format, sink_format = format_of(in_path, source_format), format_of(out_path, sink_format)
    for path, fmt in ((in_path, source_format), (out_path, sink_format)):
        if path == "-" and not FORMATS[fmt][2]:
            raise ConvertError(f"{FORMATS[fmt][0]} needs a file, not a pipe")
    parsed = schema_types(schema) if schema else None
    raw = stdin if in_path == "-" else open(in_path, "rb")
    try:
        size = os.fstat(raw.fileno()).st_size if in_path != "-" else 0
        if progress is None:
            progress = size > 64 * 2**20 and stderr.isatty()
        counting = CountingReader(raw)
        bar = Progress(counting, size, stderr) if progress else None
        # Without a bar, the file itself: read_arrow maps a regular file into memory.
        source: BinaryIO = io.BufferedReader(counting, READ_BUFFER) if bar else raw
        source = decompress_stream(source, name=in_path)
        sink = packed = stdout if out_path == "-" else open(out_path, "wb")
        try:
            packed = compress_stream(sink, compression or compression_of(out_path) or "none")
            rows = convert(source, source_format, packed, sink_format, schema=parsed,
                           progress=bar.update if bar else lambda: None, exception_tag=exception_tag)
            if packed is not sink:
                packed.close()  # writes the compressed data's end; the sink stays open
            sink.flush()
        except BaseException:
            if packed is not sink:
                with contextlib.suppress(Exception):  # the output is abandoned: only its buffers matter
                    packed.close()
            if out_path != "-":
                sink.close()
                os.remove(out_path)
            raise
        finally:
            if out_path != "-":
                sink.close()
        if bar:
            bar.finish()
        return rows
    finally:
        if in_path != "-":
            raw.close()
