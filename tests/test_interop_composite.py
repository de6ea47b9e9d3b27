"""Interoperability of the nested column types (Array, Tuple, Map, Nested, LowCardinality and the geo
types) with ClickHouse, run in this process by chdb.

ClickHouse makes rows of each type, random ones over several blocks (generateRandom) and edge cases
as SQL literals, and prints them as JSON. brackwell must read from ClickHouse's Native bytes exactly
the values the JSON shows; what brackwell writes of them must be the bytes ClickHouse writes, and
ClickHouse must read it back to the same JSON.

The bytes under a NULL are whatever the producer left there, and generateRandom leaves random ones:
for a type with Nullable values inside (other than the dictionary of a LowCardinality, which has no
such bytes), ClickHouse's canonical bytes are those it writes after reading the same rows from
RowBinary, which carries no bytes under NULLs.

Random FixedStrings are random bytes: ClickHouse prints them into JSON as they are, and the JSON is
decoded with "surrogateescape", which keeps every byte (brackwell's Strings are read so too).
"""
import collections
import datetime
import io
import json
import keyword
import re

import pytest

from brackwell.common.columns.info import parse_type
from brackwell.common.length import write_length
from brackwell.native import Block, NativeFormatError, read_blocks, write_block
from test_interop_clickhouse import clickhouse, normalise, shown, sql_string  # noqa: F401 (a fixture)

STRINGS = {"string_errors": "surrogateescape"}


@pytest.fixture(scope="module")
def ch(clickhouse):
    clickhouse.session.query("SET allow_suspicious_low_cardinality_types = 1")
    # One thread: otherwise the rows of a query's blocks, generated or read from a file, come in any order.
    clickhouse.session.query("SET max_threads = 1")
    return clickhouse


class Pairs(list):
    """A JSON object as ClickHouse printed it: its (key, value) pairs in order, repeated keys kept."""


def json_rows(ch, query):
    """(column types, rows) of the query's result as ClickHouse prints them in JSON: numbers as their
    text, objects as Pairs, bytes that are not UTF-8 as surrogates."""
    text = ch.session.query(query, "JSONCompact").bytes().decode("utf-8", "surrogateescape")
    result = dict(json.loads(text, parse_int=str, parse_float=str, object_pairs_hook=Pairs))
    return [dict(column)["type"] for column in result["meta"]], result["data"]


GEO = {"Point": "Tuple(Float64, Float64)", "Ring": "Array(Point)", "LineString": "Array(Point)",
       "MultiLineString": "Array(LineString)", "Polygon": "Array(Ring)", "MultiPolygon": "Array(Polygon)"}


class NotADict(Exception):
    """A Map row that a dict cannot hold: the message is why, as brackwell says it."""


def expected(node, text, maps="pairs"):
    """The value brackwell gives for ClickHouse's JSON text of a value of the parsed type `node`;
    Map values as dicts or as lists of (key, value) tuples."""
    name, args = node
    if text is None:
        return None
    if name in GEO:
        return expected(parse_type(GEO[name]), text, maps)
    if name in ("LowCardinality", "Nullable"):
        return expected(args[0], text, maps)
    if name == "SimpleAggregateFunction":  # values of the type it is stored as
        return expected(args[-1], text, maps)
    if name == "Array":
        return [expected(args[0], item, maps) for item in text]
    if name == "Nested":
        return [expected(("Tuple", args), item, maps) for item in text]
    if name == "Tuple":
        named = bool(args) and all(map(is_named, args))
        types = [arg[1] for arg in args] if named else args
        if type(text) is Pairs:  # a named tuple, printed as an object
            assert named and [key for key, _ in text] == [arg[0] for arg in args]
            text = [value for _, value in text]
        values = [expected(element, value, maps) for element, value in zip(types, text, strict=True)]
        if named and all(usable(arg[0]) for arg in args) and len({arg[0] for arg in args}) == len(args):
            return collections.namedtuple("Tuple", [arg[0] for arg in args])._make(values)
        return tuple(values)
    if name == "Map":
        key_type, value_type = args
        if key_type[0] == "Array":  # JSON keys are strings: ClickHouse prints an Array(UInt8) key as "[1,2]"
            text = [(json.loads(key, parse_int=str), value) for key, value in text]
        pairs = [(expected(key_type, key, maps), expected(value_type, value, maps)) for key, value in text]
        if maps == "pairs":
            return pairs
        try:
            value = dict(pairs)
        except TypeError:
            raise NotADict("has keys that a dict cannot hold") from None
        if len(value) != len(pairs):
            raise NotADict("holds a key more than once")
        return value
    return scalar(node, text)


def is_named(arg):
    """Whether a parsed Tuple element is (name, type) rather than a type."""
    return len(arg[1]) == 2 and type(arg[1][0]) is str and type(arg[1][1]) is tuple


def usable(name):
    return name.isidentifier() and not keyword.iskeyword(name) and not name.startswith("_")


def scalar(node, text):
    name, args = node
    if name == "FixedString":
        return text.encode("utf-8", "surrogateescape")
    spelled = name + (f"({', '.join(map(repr, args))})" if args else "")
    return normalise(spelled, text)


def expected_rows(types, text_rows, maps="pairs"):
    nodes = list(map(parse_type, types))
    return [tuple(expected(node, text, maps) for node, text in zip(nodes, row, strict=True)) for row in text_rows]


def read_native(data, maps="pairs"):
    return list(read_blocks(io.BytesIO(data), maps=maps, **STRINGS))


def rows_of(blocks):
    return [row for block in blocks for row in block.rows()]


def has_null_slots(type_name):
    """Whether the type holds Nullable values with bytes under their NULLs."""
    return re.search(r"(?<!LowCardinality\()Nullable\(", type_name) is not None


def written(blocks):
    out = io.BytesIO()
    for block in blocks:
        write_block(out, block)
    return out.getvalue()


def check_round_trip(ch, tmp_path, query):
    """brackwell reads the query's Native output as ClickHouse's JSON shows it, writes it as ClickHouse
    does, and ClickHouse reads that back to the same JSON. Returns the blocks read."""
    types, text_rows = json_rows(ch, query)
    native = ch.native(query)
    blocks = read_native(native)
    assert all(block.types == types for block in blocks)
    assert list(map(shown, rows_of(blocks))) == list(map(shown, expected_rows(types, text_rows)))
    if any("Map(" in type_name for type_name in types):
        try:
            dicts = expected_rows(types, text_rows, maps="dict")
        except NotADict as reason:
            with pytest.raises(NativeFormatError, match=str(reason)):
                read_native(native, maps="dict")
        else:
            assert list(map(shown, rows_of(read_native(native, maps="dict")))) == list(map(shown, dicts))

    if any(map(has_null_slots, types)):
        rows = tmp_path / "rows.bin"
        rows.write_bytes(ch.session.query(query, "RowBinary").bytes())
        structure = ", ".join(f"`{name}` {type_name}" for name, type_name in zip(blocks[0].names, types))
        canonical = ch.native(f"SELECT * FROM file({sql_string(str(rows))}, RowBinary, {sql_string(structure)}) "
                              f"SETTINGS max_block_size = 1000000")
        assert written([Block.from_rows(blocks[0].names, types, rows_of(blocks))]) == canonical
    else:
        assert written(blocks) == native
    path = tmp_path / "brackwell.native"
    path.write_bytes(written(blocks))
    assert json_rows(ch, f"SELECT * FROM file({sql_string(str(path))}, Native)") == (types, text_rows)
    return blocks


# Each type with literals of its edge cases, one row each; random rows of every type come from
# generateRandom.
CASES = {
    "Array(UInt32)": ["[]", "[0, 4294967295]", "[]", "[7]"],
    "Array(Array(Nullable(String)))": ["[]", "[[]]", "[[NULL]]", "[[NULL, 'a', ''], [], ['é€😀', NULL]]"],
    "Array(Nothing)": ["[]", "[]"],
    "Array(Nullable(Nothing))": ["[NULL, NULL]", "[]"],
    "Array(Nullable(UInt8))": ["[NULL, NULL]", "[]", "[NULL]"],
    "Array(Float32)": ["[nan, -0., inf, -inf, 1e-45]"],
    "Array(Decimal(9, 2))": ["['-9999999.99', '0.01']"],
    "Tuple(UInt64, String)": ["(0, '')", "(18446744073709551615, 'it''s')"],
    "Tuple(a Int8, b Array(Date))": ["(-128, [])", "(127, ['1970-01-01', '2149-06-06'])"],
    "Tuple()": ["()", "()"],
    "Array(Tuple())": ["[]", "[(), ()]"],
    "Tuple(Nullable(Int8), Nullable(String))": ["(NULL, NULL)", "(1, NULL)", "(NULL, 'x')"],
    "Tuple(`a b` UInt8, c UUID, d IPv6, e Enum8('x' = 1, 'y' = 2))":
        ["(1, '61f0c404-5cb3-11e7-907b-a6006ad3dba0', '2001:db8::1', 'y')"],
    "Tuple(a DateTime('Europe/Berlin'), b DateTime64(3, 'UTC'))":
        ["('2021-10-31 00:30:00Z', '1969-12-31 23:59:59.999Z')"],
    "Map(String, UInt64)": ["map()", "map('a', 1, 'a', 2)", "map('', 0, 'z', 18446744073709551615)"],
    "Map(LowCardinality(String), Array(Nullable(Int32)))": ["map()", "map('k', [])", "map('k', [NULL, 1], 'j', [NULL])"],
    "Map(UInt8, Map(String, Nullable(Float64)))": ["map(1, map(), 2, map('n', NULL, 'x', nan))"],
    "Map(Array(UInt8), Tuple(Int8, Array(String)))": ["map([], (0, []), [1, 2], (1, ['x']))", "map()"],
    "Array(Map(String, String))": ["[]", "[map(), map('a', 'b')]"],
    "LowCardinality(String)": ["''", "'a'", "''", "'b'", "'a'"],
    "LowCardinality(FixedString(3))": ["''", "'abc'", "'\\0\\0x'"],
    "LowCardinality(Nullable(String))": ["NULL", "''", "'a'", "NULL"],
    "LowCardinality(Nullable(UInt64))": ["NULL", "0", "18446744073709551615"],
    "LowCardinality(Nullable(Date))": ["NULL", "NULL"],
    "LowCardinality(UInt64)": ["0", "18446744073709551615", "0"],
    "LowCardinality(Date)": ["'1970-01-01'", "'2149-06-06'"],
    "LowCardinality(DateTime)": ["'2106-02-07 06:28:15Z'", "'1970-01-01 00:00:00Z'"],
    # Instants an hour apart that Berlin shows at the same wall time, and one in winter and summer time.
    "LowCardinality(DateTime('Europe/Berlin'))": ["'2021-10-31 00:30:00Z'", "'2021-10-31 01:30:00Z'",
                                                  "'2021-10-31 00:30:00Z'", "'2021-03-28 01:00:00Z'"],
    "Array(LowCardinality(String))": ["[]", "['a', '', 'a']", "['b']"],
    "Array(LowCardinality(Nullable(String)))": ["[NULL]", "[]", "['a', NULL]"],
    "Tuple(LowCardinality(String), LowCardinality(Nullable(UInt8)))": ["('', NULL)", "('a', 0)"],
    "Map(LowCardinality(String), LowCardinality(String))": ["map('a', 'b', 'b', 'a')", "map()"],
    "Point": ["(0, 0)", "(-1.5, inf)", "(nan, -0.)"],
    "Ring": ["[]", "[(0, 0), (1, 0), (1, 1)]"],
    "LineString": ["[]", "[(1, 2)]"],
    "MultiLineString": ["[]", "[[]]", "[[(1, 2), (3, 4)], [(5, 6)]]"],
    "Polygon": ["[]", "[[], [(1, 2)]]"],
    "MultiPolygon": ["[]", "[[]]", "[[[(1, 2)]], [[(3, 4), (5, 6)]]]"],
    "SimpleAggregateFunction(groupArrayArray, Array(UInt8))": ["[]", "[1, 2]"],
    "SimpleAggregateFunction(sumMap, Tuple(Array(UInt8), Array(UInt64)))": ["([], [])", "([1, 2], [3, 4])"],
}
# Types generateRandom does not make.
NOT_RANDOM = {"Array(Nothing)", "Array(Nullable(Nothing))"}


def values_query(type_name, literals):
    return f"SELECT c FROM values({sql_string('c ' + type_name)}, {', '.join(literals)})"


def random_query(type_name, seed):
    source = f"generateRandom({sql_string('c ' + type_name)}, {seed}, 6, 5)"
    if type_name == "LowCardinality(FixedString(3))":
        # ClickHouse's JSON shows bytes of this type that are not UTF-8 replaced by U+FFFD (those of a
        # FixedString alone as they are): its values are made from random printable text instead.
        source = f"(SELECT toFixedString(left(c, 3), 3)::{type_name} AS c FROM generateRandom('c String', {seed}, 6, 5))"
    return f"SELECT c FROM {source} LIMIT 60 SETTINGS max_block_size = 17"


@pytest.mark.parametrize("type_name", CASES)
def test_edge_cases_round_trip(ch, tmp_path, type_name):
    check_round_trip(ch, tmp_path, values_query(type_name, CASES[type_name]))


@pytest.mark.parametrize("type_name", [name for name in CASES if name not in NOT_RANDOM])
@pytest.mark.parametrize("seed", [1, 2])
def test_random_rows_round_trip(ch, tmp_path, type_name, seed):
    blocks = check_round_trip(ch, tmp_path, random_query(type_name, seed))
    assert [block.row_count for block in blocks] == [17, 17, 17, 9]


@pytest.fixture
def flatten_nested(ch):
    """Sets flatten_nested (how a table keeps a Nested column) for the test, then the default again."""
    def set_to(value):
        ch.session.query(f"SET flatten_nested = {value}")
    yield set_to
    set_to(1)


@pytest.mark.parametrize("flatten, names, types", [
    (1, ["id", "n.a", "n.b"], ["UInt8", "Array(UInt8)", "Array(Nullable(String))"]),
    (0, ["id", "n"], ["UInt8", "Nested(a UInt8, b Nullable(String))"]),
])
def test_nested_columns_round_trip(ch, tmp_path, flatten_nested, flatten, names, types):
    """A table's Nested column is one column, or with flatten_nested one Array column per element."""
    flatten_nested(flatten)
    ch.session.query("DROP TABLE IF EXISTS nested")
    ch.session.query("CREATE TABLE nested (id UInt8, n Nested(a UInt8, b Nullable(String))) ENGINE = Memory")
    rows = ["(0, [], [])", "(1, [1, 2], ['x', NULL])", "(2, [255], [''])"] if flatten else \
        ["(0, [])", "(1, [(1, 'x'), (2, NULL)])", "(2, [(255, '')])"]
    ch.session.query(f"INSERT INTO nested VALUES {', '.join(rows)}")
    [block] = check_round_trip(ch, tmp_path, "SELECT * FROM nested ORDER BY id")
    assert (block.names, block.types) == (names, types)


def lc_index_type(native, type_name, rows):
    """The index width (0 for UInt8 .. 3 for UInt64) of a one-column LowCardinality block."""
    header = write_length(1) + write_length(rows) + write_length(1) + b"c" + write_length(len(type_name)) + type_name.encode()
    assert native.startswith(header)
    return native[len(header) + 8]  # past the dictionary version, the low byte of the flags


@pytest.mark.parametrize("type_name, distinct, index_type", [
    # The dictionary holds the default value (and for Nullable, NULL's entry) before the rows' values;
    # ClickHouse widens the indexes once it has 256 (65536) entries.
    ("LowCardinality(String)", 254, 0),
    ("LowCardinality(String)", 255, 1),
    ("LowCardinality(String)", 65534, 1),
    ("LowCardinality(String)", 65535, 2),
    ("LowCardinality(Nullable(String))", 253, 0),
    ("LowCardinality(Nullable(String))", 254, 1),
])
def test_low_cardinality_index_widths(ch, tmp_path, type_name, distinct, index_type):
    values = f"if(number = 0, NULL, toString(number))" if "Nullable" in type_name else "toString(number + 1)"
    rows = distinct + 1 if "Nullable" in type_name else distinct
    query = f"SELECT {values}::{type_name} AS c FROM numbers({rows}) SETTINGS max_block_size = 100000"
    [block] = check_round_trip(ch, tmp_path, query)
    assert lc_index_type(ch.native(query), type_name, rows) == index_type
    assert len(set(block.columns[0])) == rows


# Python values of each type, as a caller writes them: lists, tuples, dicts, (key, value) pairs for a
# Map with a key twice, None where the type is Nullable. Read back, they are the same values (Map
# values as pairs; named tuples compare equal to tuples).
WRITTEN = {
    "a": ("Array(Array(Nullable(String)))", [[["x", None], []], [], [[None]]]),
    "t": ("Tuple(a Int8, b Array(Date))", [(1, [datetime.date(2020, 2, 29)]), (-128, []), (0, [])]),
    "u": ("Tuple(Nullable(UInt64), String)", [(None, ""), (2**64 - 1, "é"), [3, "list"]]),
    "m": ("Map(String, Array(Nullable(Int32)))", [{"a": [1, None]}, {}, [("k", []), ("k", [None])]]),
    "lc": ("LowCardinality(Nullable(String))", [None, "x", ""]),
    "lm": ("Map(LowCardinality(String), LowCardinality(Nullable(UInt8)))", [{"a": None}, {"": 0, "b": 255}, {}]),
    "nested": ("Nested(a UInt8, b Nullable(String))", [[(1, "x"), (2, None)], [], [(255, "")]]),
    "point": ("Point", [(1.5, -2.0), (0.0, float("inf")), (-0.0, 1e-300)]),
    "polygon": ("Polygon", [[[(0.0, 0.0), (1.0, 1.0)]], [], [[]]]),
    "multipolygon": ("MultiPolygon", [[[[(0.0, 0.0)]], []], [], [[[]]]]),
}


def plain(value):
    """A value with its sequences as lists and its Map values as lists of pairs: the tuple kinds a read
    gives are proven against ClickHouse above, what matters here is what ClickHouse stored."""
    if isinstance(value, dict):
        value = value.items()
    if isinstance(value, (list, tuple, type({}.items()))):
        return list(map(plain, value))
    return value


def test_clickhouse_inserts_what_brackwell_writes_from_python_values(ch, tmp_path, flatten_nested):
    flatten_nested(0)
    names = list(WRITTEN)
    types = [type_name for type_name, _ in WRITTEN.values()]
    rows = list(zip(*(values for _, values in WRITTEN.values())))
    path = tmp_path / "rows.native"
    # A block without rows has no body at all: ClickHouse reads none.
    path.write_bytes(written([Block.from_rows(names, types, rows[:1]), Block.from_rows(names, types, []),
                              Block.from_rows(names, types, rows[1:])]))
    ch.session.query("DROP TABLE IF EXISTS written")
    ch.session.query(f"CREATE TABLE written ({', '.join(f'{name} {type_name}' for name, type_name in zip(names, types))}, "
                     f"row UInt8 DEFAULT rowNumberInAllBlocks()) ENGINE = Memory")
    ch.session.query(f"INSERT INTO written ({', '.join(names)}) FROM INFILE {sql_string(str(path))} FORMAT Native")
    blocks = read_native(ch.native(f"SELECT {', '.join(names)} FROM written"))
    assert [block.types for block in blocks] == [types] * len(blocks)
    assert plain(rows_of(blocks)) == plain(rows)
