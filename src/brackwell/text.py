"""Values in ClickHouse's text forms, for CSV: a field as ClickHouse's CSV format writes and reads it,
and the quoted form in which an Array, Map or Tuple holds its elements (['a',NULL], {'k':1}, (1,'x')).

Each function here takes a type as a tree of ("Name", args) nodes (brackwell.common.columns.info's
parse_type) and gives a function made once for the column, then called per value.
"""
import datetime
import decimal
import ipaddress
import json
import math
import socket
import struct
import uuid
import zoneinfo
from collections.abc import Callable
from typing import Any

from brackwell.typed import Typed
from brackwell.values import NanoDatetime, NanoTimedelta, json_value, time_parts

Tree = tuple[Any, ...]
_POINT: Tree = ("Tuple", (("Float64", ()), ("Float64", ())))
_RING: Tree = ("Array", (_POINT,))
_POLYGON: Tree = ("Array", (_RING,))
# Types that are other types under another name.
_ALIASES: dict[str, Tree] = {"Point": _POINT, "Ring": _RING, "LineString": _RING, "Polygon": _POLYGON,
                             "MultiLineString": _POLYGON, "MultiPolygon": ("Array", (_POLYGON,))}
_GEOMETRY: Tree = ("Variant", tuple((name, ()) for name in ("LineString", "MultiLineString", "MultiPolygon",
                                                            "Point", "Polygon", "Ring")))
_BARE = ("Int", "UInt", "Float", "BFloat", "Decimal", "Bool", "Interval")  # written without quotes


def resolve(tree: Tree) -> Tree:
    """The type that `tree` is stored as, where its name is another's or wraps one without changing
    its values' text."""
    name, args = tree
    if name in _ALIASES:
        return _ALIASES[name]
    if name == "Geometry":
        return _GEOMETRY
    if name in ("LowCardinality", "SimpleAggregateFunction"):
        return resolve(args[-1])
    if name == "Nested":
        return ("Array", (("Tuple", args),))
    return tree


def is_field(arg: Any) -> bool:
    """Whether a Tuple's argument is a named element, (name, type), rather than a type, (name, args)."""
    return len(arg[1]) == 2 and isinstance(arg[1][0], str) and isinstance(arg[1][1], tuple)


def tuple_elements(args: tuple[Any, ...]) -> list[tuple[str, Tree]]:
    """A Tuple's elements as (name, type): its own names, or "1", "2", ... as ClickHouse numbers them."""
    if args and all(map(is_field, args)):
        return [(name, element) for name, element in args]
    return [(str(number), element) for number, element in enumerate(args, 1)]


# ---- writing -------------------------------------------------------------------------------------

def float_text(value: float, single: bool = False) -> str:
    """A float as ClickHouse writes it: the shortest digits that read back to it, in plain notation
    from 1e-6 up to 1e21 and with an exponent (1e-7, 1e21) outside. `single` for Float32 (and
    BFloat16, which it holds exactly): the shortest digits that read back to the same Float32."""
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    text = repr(value)
    if single:
        for precision in range(1, 10):
            text = f"{value:.{precision}g}"
            if struct.unpack("<f", struct.pack("<f", float(text)))[0] == value:
                break
    sign, digit_tuple, exponent = decimal.Decimal(text).as_tuple()
    digits = "".join(map(str, digit_tuple)).rstrip("0") or "0"
    assert isinstance(exponent, int)
    point = len(digit_tuple) + exponent  # where the decimal point goes among the digits
    minus = "-" if sign else ""
    if digits == "0":
        return minus + "0"
    if -6 < point <= 21:
        if point >= len(digits):
            return minus + digits + "0" * (point - len(digits))
        if point > 0:
            return minus + digits[:point] + "." + digits[point:]
        return minus + "0." + "0" * -point + digits
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return f"{minus}{mantissa}e{point - 1}"


def decimal_text(value: decimal.Decimal) -> str:
    """A Decimal as ClickHouse writes it: without trailing zeros after the point."""
    return format(value.normalize(), "f") if value else "0"


def ipv6_text(value: ipaddress.IPv6Address) -> str:
    """An IPv6 address as ClickHouse writes it: the C library's form (::ffff:1.2.3.4, also ::1.2.3.4,
    where Python's str gives ::102:304), which is also quicker to make."""
    return socket.inet_ntop(socket.AF_INET6, value.packed)


def _datetime_text(digits: int) -> Callable[[Any], str]:
    isoformat = datetime.datetime.isoformat  # the plain datetime's, which formats quickest

    def text(value: Any) -> str:
        whole = isoformat(value, " ", "seconds")[:19]  # in the value's own zone, the column's
        if not digits:
            return whole
        nanoseconds = value.microsecond * 1000 + getattr(value, "nanosecond", 0)
        return f"{whole}.{nanoseconds:09d}"[:20 + digits]
    return text


def _time_text(digits: int) -> Callable[[Any], str]:
    def text(value: datetime.timedelta) -> str:
        whole, fraction = time_parts(value)
        return f"{whole}.{fraction:09d}"[:len(whole) + 1 + digits] if digits else whole
    return text


def _scalar_text(tree: Tree) -> Callable[[Any], str] | None:
    """The text of a value of a scalar type, unquoted; None for the other types."""
    name, args = tree
    if name.startswith(("Int", "UInt", "Interval")):
        return str
    if name == "Float64":
        return float_text
    if name in ("Float32", "BFloat16"):
        return lambda value: float_text(value, single=True)
    if name == "Bool":
        return lambda value: "true" if value else "false"
    if name.startswith("Decimal"):
        return decimal_text
    if name == "FixedString":
        return lambda value: value.decode("utf-8", "surrogateescape")
    if name in ("Date", "Date32"):
        return lambda value: value.isoformat()
    if name == "DateTime":
        return _datetime_text(0)
    if name == "DateTime64":
        return _datetime_text(args[0])
    if name in ("Time", "Time64"):
        return _time_text(args[0] if args else 0)
    if name == "IPv6":
        return ipv6_text
    if name in ("String", "UUID", "IPv4", "Enum8", "Enum16"):
        return str
    if name == "JSON":
        return lambda value: json.dumps(_json_of(value), ensure_ascii=False, separators=(",", ":"))
    return None


def _json_of(value: Any) -> Any:
    """A JSON column's row as JSON values: typed values as their values."""
    if isinstance(value, Typed):
        return _json_of(value.value)
    if isinstance(value, dict):
        return {key: _json_of(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)) and not hasattr(value, "_fields"):
        return [_json_of(item) for item in value]
    return json_value(value)


_QUOTED_ESCAPES = str.maketrans({"\\": "\\\\", "'": "\\'", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r",
                                 "\t": "\\t", "\0": "\\0"})


def quoted(text: str) -> str:
    """Text as a quoted string inside an Array, Map or Tuple: 'it\\'s'."""
    return "'" + text.translate(_QUOTED_ESCAPES) + "'"


def _variant_writer(nested: bool) -> Callable[[Any], str]:
    """The text of a Variant or Dynamic value, read as a Typed, in the form of its own type."""
    def text(value: Any) -> str:
        if value is None:
            return "NULL" if nested else "\\N"
        if not isinstance(value, Typed):
            raise TypeError("Variant and Dynamic values are written from their typed form")
        from brackwell.common.columns.info import parse_type

        write = nested_writer(parse_type(value.type)) if nested else _unquoted_writer(parse_type(value.type))
        return write(value.value)
    return text


def nested_writer(tree: Tree) -> Callable[[Any], str]:
    """The text of a value inside an Array, Map or Tuple: text quoted, NULL for a null."""
    name, args = tree = resolve(tree)
    if name == "Nullable":
        inner = nested_writer(args[0])
        return lambda value: "NULL" if value is None else inner(value)
    if name in ("Variant", "Dynamic"):
        return _variant_writer(nested=True)
    if name == "Array":
        element = nested_writer(args[0])
        return lambda value: "[" + ",".join(map(element, value)) + "]"
    if name == "Map":
        key, item = nested_writer(args[0]), nested_writer(args[1])
        return lambda pairs: "{" + ",".join(f"{key(k)}:{item(v)}" for k, v in _pairs(pairs)) + "}"
    if name == "Tuple":
        writers = [nested_writer(element) for _, element in tuple_elements(args)]
        return lambda value: "(" + ",".join(write(item) for write, item in zip(writers, value)) + ")"
    if name == "Nothing":
        return lambda value: "NULL"
    scalar = _scalar_text(tree)
    if scalar is None:
        raise NotImplementedError(f"{name} values have no text form")
    if name.startswith(_BARE):
        return scalar
    return lambda value: quoted(scalar(value))


def _pairs(value: Any) -> Any:
    return value.items() if isinstance(value, dict) else value


def _unquoted_writer(tree: Tree) -> Callable[[Any], str]:
    """The text of a value on its own (a CSV field before CSV's quoting): a scalar's plain text, a
    nested value's elements in their quoted form."""
    name, args = tree = resolve(tree)
    if name in ("Array", "Map", "Tuple", "Nothing"):
        return nested_writer(tree)
    if name in ("Variant", "Dynamic"):
        return _variant_writer(nested=False)
    scalar = _scalar_text(tree)
    if scalar is None:
        raise NotImplementedError(f"{name} values have no text form")
    return scalar


def _csv_quoted(text: str) -> str:
    return '"' + text.replace('"', '""') + '"'


def csv_fields(name: str, tree: Tree) -> list[tuple[str, Callable[[Any], str]]]:
    """The CSV fields of a column as ClickHouse's CSV writes them: (header, function from a value to
    its field). A Tuple is a field per element, named name.element, as ClickHouse splits it; numbers and
    bools are bare, NULL is \\N, everything else is quoted."""
    kind, args = resolve(tree)
    if kind == "Tuple":
        fields = []
        for number, (element_name, element) in enumerate(tuple_elements(args)):
            for header, write in csv_fields(f"{name}.{element_name}", element):
                fields.append((header, _element_of(number, write)))
        return fields
    if kind == "Nullable":
        (header, inner), = csv_fields(name, args[0])
        return [(header, lambda value: "\\N" if value is None else inner(value))]
    if kind in ("Variant", "Dynamic"):
        text = _variant_writer(nested=False)
        return [(name, lambda value: "\\N" if value is None else _csv_quoted(text(value)))]
    write = _unquoted_writer(tree)
    if kind.startswith(_BARE):
        return [(name, write)]
    return [(name, lambda value: _csv_quoted(write(value)))]


def _element_of(number: int, write: Callable[[Any], str]) -> Callable[[Any], str]:
    return lambda value: write(value[number])


def csv_header(names: list[str]) -> str:
    return ",".join(map(_csv_quoted, names))


# ---- reading -------------------------------------------------------------------------------------

def _zone(args: tuple[Any, ...]) -> datetime.tzinfo | None:
    return zoneinfo.ZoneInfo(args[-1]) if args and isinstance(args[-1], str) else None


def _datetime_reader(zone: datetime.tzinfo | None) -> Callable[[str], Any]:
    def read(text: str) -> Any:
        date, _, time = text.strip().partition(" ")
        day = datetime.date.fromisoformat(date)
        clock, _, fraction = (time or "00:00:00").partition(".")
        hour, minute, second = map(int, clock.split(":"))
        digits = fraction.ljust(9, "0")
        if len(digits) > 9 or not digits.isdigit():
            raise ValueError(f"not a date and time: {text!r}")
        return NanoDatetime(day.year, day.month, day.day, hour, minute, second, int(digits[:6]),
                            nanosecond=int(digits[6:]), tzinfo=zone)
    return read


def _time_reader(text: str) -> NanoTimedelta:
    sign, text = (-1, text[1:]) if text.startswith("-") else (1, text)
    clock, _, fraction = text.partition(".")
    hours, minutes, seconds = map(int, clock.split(":"))
    digits = fraction.ljust(9, "0")
    total = ((hours * 60 + minutes) * 60 + seconds) * 1_000_000_000 + int(digits)
    microseconds, nanoseconds = divmod(sign * total, 1000)
    return NanoTimedelta(microseconds=microseconds, nanoseconds=nanoseconds)


def _bool_reader(text: str) -> bool:
    value = {"true": True, "false": False, "1": True, "0": False}.get(text.strip())
    if value is None:
        raise ValueError(f"not a Bool: {text!r}")
    return value


def scalar_reader(tree: Tree) -> Callable[[str], Any] | None:
    """A function from the text of a scalar value to the value; None for the other types."""
    name, args = tree
    if name.startswith(("Int", "UInt", "Interval")):
        return int
    if name.startswith(("Float", "BFloat")):
        return float
    if name == "Bool":
        return _bool_reader
    if name.startswith("Decimal"):
        return decimal.Decimal
    if name in ("String", "Enum8", "Enum16"):
        return str
    if name == "FixedString":
        return lambda text: text.encode("utf-8", "surrogateescape")
    if name in ("Date", "Date32"):
        return datetime.date.fromisoformat
    if name in ("DateTime", "DateTime64"):
        return _datetime_reader(_zone(args))
    if name in ("Time", "Time64"):
        return _time_reader
    if name == "UUID":
        return uuid.UUID
    if name == "IPv4":
        return ipaddress.IPv4Address
    if name == "IPv6":
        return ipaddress.IPv6Address
    if name == "JSON":
        return json.loads
    return None


_UNESCAPES = {"b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "0": "\0"}


class _Parser:
    """Reads values in the quoted form from one text, left to right."""

    def __init__(self, text: str):
        self.text, self.at = text, 0

    def fail(self, what: str) -> ValueError:
        return ValueError(f"expected {what} at character {self.at + 1} of {self.text!r}")

    def skip(self) -> None:
        while self.at < len(self.text) and self.text[self.at] in " \t\n":
            self.at += 1

    def take(self, char: str) -> bool:
        self.skip()
        if self.text.startswith(char, self.at):
            self.at += 1
            return True
        return False

    def expect(self, char: str) -> None:
        if not self.take(char):
            raise self.fail(repr(char))

    def items(self, close: str, read_item: Callable[[], Any]) -> list[Any]:
        values: list[Any] = []
        if self.take(close):
            return values
        while True:
            values.append(read_item())
            if self.take(close):
                return values
            self.expect(",")

    def string(self) -> str:
        self.expect("'")
        text, start = self.text, self.at
        end = text.find("'", start)
        if end >= 0 and "\\" not in text[start:end]:
            self.at = end + 1
            return text[start:end]
        parts, at = [], start
        while at < len(text) and text[at] != "'":
            if text[at] == "\\" and at + 1 < len(text):
                at += 1
                parts.append(_UNESCAPES.get(text[at], text[at]))
            else:
                parts.append(text[at])
            at += 1
        self.at = at
        self.expect("'")
        return "".join(parts)

    def bare(self) -> str:
        self.skip()
        start = self.at
        while self.at < len(self.text) and self.text[self.at] not in ",]}):":
            self.at += 1
        return self.text[start:self.at].strip()

    def null(self) -> bool:
        self.skip()
        if self.text.startswith("NULL", self.at):
            self.at += 4
            return True
        return False


def _read_null(parser: _Parser) -> None:
    if not parser.null():
        raise parser.fail("NULL")


def _nested_reader(tree: Tree) -> Callable[[_Parser], Any]:
    """A function that reads a value of the type `tree` in its quoted form from a parser."""
    name, args = tree = resolve(tree)
    if name == "Nullable":
        inner = _nested_reader(args[0])
        return lambda parser: None if parser.null() else inner(parser)
    if name == "Nothing":
        return _read_null
    if name == "Array":
        element = _nested_reader(args[0])

        def read_array(parser: _Parser) -> list[Any]:
            parser.expect("[")
            return parser.items("]", lambda: element(parser))
        return read_array
    if name == "Map":
        key, item = _nested_reader(args[0]), _nested_reader(args[1])

        def read_pair(parser: _Parser) -> tuple[Any, Any]:
            pair_key = key(parser)
            parser.expect(":")
            return pair_key, item(parser)

        def read_map(parser: _Parser) -> list[tuple[Any, Any]]:
            parser.expect("{")
            return parser.items("}", lambda: read_pair(parser))
        return read_map
    if name == "Tuple":
        readers = [_nested_reader(element) for _, element in tuple_elements(args)]

        def read_tuple(parser: _Parser) -> tuple[Any, ...]:
            parser.expect("(")
            values = []
            for number, read in enumerate(readers):
                if number:
                    parser.expect(",")
                values.append(read(parser))
            parser.expect(")")
            return tuple(values)
        return read_tuple
    scalar = scalar_reader(tree)
    if scalar is None:
        raise NotImplementedError(f"{name} values cannot be read from text")
    if name.startswith(_BARE):
        return lambda parser: scalar(parser.bare())
    return lambda parser: scalar(parser.string())


def text_reader(tree: Tree) -> Callable[[str], Any]:
    """A function from a value's text on its own (a CSV field's, after CSV's quoting) to the value."""
    name, args = tree = resolve(tree)
    if name == "Nullable":  # a NULL field is told apart by the CSV reader: \N unquoted
        return text_reader(args[0])
    if name == "Nothing":  # only ever NULL, which the CSV reader gives as None
        return lambda text: _read_null(_Parser(text))
    scalar = scalar_reader(tree)
    if scalar is not None:
        return scalar
    if name in ("Array", "Map", "Tuple"):
        read = _nested_reader(tree)

        def read_all(text: str) -> Any:
            parser = _Parser(text)
            value = read(parser)
            parser.skip()
            if parser.at != len(text):
                raise parser.fail("the end")
            return value
        return read_all
    raise NotImplementedError(f"{name} values cannot be read from text")


def csv_field_reader(name: str, tree: Tree) -> tuple[list[str], Callable[[list[str | None]], Any]]:
    """The header names of a column's CSV fields (as csv_fields writes them) and a function from their
    texts (None for NULL) to the column's value."""
    kind, args = resolve(tree)
    if kind == "Tuple":
        headers: list[str] = []
        parts = []
        for element_name, element in tuple_elements(args):
            element_headers, read = csv_field_reader(f"{name}.{element_name}", element)
            parts.append((len(headers), len(headers) + len(element_headers), read))
            headers += element_headers
        return headers, lambda texts: tuple(read(texts[start:end]) for start, end, read in parts)
    read_text = text_reader(tree)

    def read_field(texts: list[str | None]) -> Any:
        text = texts[0]
        return None if text is None else read_text(text)
    return [name], read_field
