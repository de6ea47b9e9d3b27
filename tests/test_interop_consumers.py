"""Every type brackwell reads reaches the libraries people hand Arrow data to: ClickHouse writes random
rows (several blocks) of each type, and pyarrow, pandas, polars and DuckDB must hold the values the row
reader gives for the same bytes, in whatever form each library gives them back."""
import datetime
import decimal
import io
import ipaddress
import json
import math
import uuid

import pytest

from brackwell.arrow import to_pandas, to_polars
from brackwell.common.columns.info import parse_type
from brackwell.native import Block, read_arrow, read_blocks, write_block
from brackwell.typed import Typed
from brackwell.values import json_value
from clickhouse_fixture import chdb_session
from test_interop_arrow import ROWS_OF_BRACKWELL, SAME

pa = pytest.importorskip("pyarrow", reason="pyarrow does not load into this interpreter")

TYPES = SAME + ROWS_OF_BRACKWELL + [
    "Array(String)", "Array(Nullable(String))", "Array(Array(String))", "Map(LowCardinality(String), Array(String))",
    "LineString", "MultiLineString", "Time64(9)", "Nullable(Time64(6))",
    "Variant(Int128, UUID, IPv4, IPv6, Decimal(18, 4), DateTime64(6, 'UTC'))", "Tuple(v Variant(String, Float64))",
    "Map(String, Variant(UInt64, Array(String)))", "Variant(FixedString(3), Bool, Time)", "Dynamic", "JSON",
]
# Types that generateRandom does not make, from expressions over `number`.
MADE = {
    "IntervalDay": "toIntervalDay(number - 1000)",
    "Nullable(Nothing)": "NULL",
    "Geometry": "[(1.5, -2)::Point::Geometry, [(0, 0), (1, number)]::LineString::Geometry, [[(1, 2)], []]::Polygon::Geometry,"
                " [[[(3, 4)]]]::MultiPolygon::Geometry, NULL][number % 5 + 1]",
}
TYPES += list(MADE)
CONSUMERS = ["pyarrow", "pandas", "pandas-block", "polars", "duckdb"]
ROWS = 2500
EPOCH = datetime.datetime(1970, 1, 1)
# The geo types are the Arrays and Tuples they name.
GEO = {"Point": "Tuple(Float64, Float64)", "Ring": "Array(Point)", "LineString": "Array(Point)",
       "Polygon": "Array(Ring)", "MultiLineString": "Array(LineString)", "MultiPolygon": "Array(Polygon)"}


@pytest.fixture(scope="module")
def native():
    engine = chdb_session("SET enable_time_time64_type = 1", "SET allow_suspicious_low_cardinality_types = 1",
                          "SET allow_suspicious_variant_types = 1")
    made = {}

    def make(type_name):
        if type_name not in made:
            structure = f"c {type_name}".replace("'", "\\'")
            source = (f"SELECT {MADE[type_name]} AS c FROM numbers({ROWS})" if type_name in MADE
                      else f"SELECT * FROM generateRandom('{structure}', 11, 12, 4) LIMIT {ROWS}")
            made[type_name] = engine.query(source + " SETTINGS max_block_size = 1000, max_threads = 1", "Native").bytes()
        return made[type_name]
    yield make
    engine.close()


def consume(consumer, native):
    """The column's values as the consumer gives them back."""
    if consumer == "pyarrow":
        return pa.table(read_arrow(io.BytesIO(native))).column("c").to_pylist()
    if consumer == "pandas":
        return read_arrow(io.BytesIO(native)).to_pandas()["c"].tolist()
    if consumer == "pandas-block":  # an ArrowBlock at a time, read before the conversion
        return [value for block in read_arrow(io.BytesIO(native)) for value in to_pandas(block)["c"].tolist()]
    if consumer == "polars":
        return to_polars(read_arrow(io.BytesIO(native)))["c"].to_list()
    duckdb = pytest.importorskip("duckdb")
    return [row[0] for row in duckdb.from_arrow(read_arrow(io.BytesIO(native), variants="sparse")).fetchall()]


def is_null(value):
    return value is None or (isinstance(value, float) and math.isnan(value)) or type(value).__name__ in ("NAType", "NaTType")


def plain(value):
    """A NumPy scalar or array as the Python value or list it holds."""
    if hasattr(value, "tolist") and not isinstance(value, (list, tuple)):
        return value.tolist()
    return value


def micros(value):
    """A point in time or a length of time as whole microseconds (UTC for a point; naive ones are UTC). A
    length is cut toward zero, as polars and DuckDB cut nanoseconds."""
    if isinstance(value, datetime.timedelta):
        if hasattr(value, "value"):  # pandas' Timedelta, in nanoseconds
            nanoseconds = value.value
        else:
            nanoseconds = value // datetime.timedelta(microseconds=1) * 1000 + getattr(value, "nanoseconds", 0)
        return -(-nanoseconds // 1000) if nanoseconds < 0 else nanoseconds // 1000
    if isinstance(value, datetime.datetime):
        if value.tzinfo is not None:
            value = value.astimezone(datetime.timezone.utc).replace(tzinfo=None)
        return (value.replace(tzinfo=None) - EPOCH) // datetime.timedelta(microseconds=1)
    return value


def pair(actual, expected, parsed):
    """The consumer's value and the row reader's, both in one form that compares, for a ClickHouse type as
    parse_type gives it."""
    name, args = parsed
    if name in ("Nullable", "LowCardinality"):
        return pair(actual, expected, args[0])
    if name == "SimpleAggregateFunction":
        return pair(actual, expected, args[1])
    if name in GEO:
        return pair(actual, expected, parse_type(GEO[name]))
    actual = plain(actual)
    if expected is None:
        return (None if is_null(actual) else actual), None
    if name in ("Variant", "Geometry"):
        # A struct of the Variant's types (pandas, polars), or the value of a union (pyarrow, DuckDB).
        assert isinstance(expected, Typed)
        held = [expected.type]
        if isinstance(actual, dict) and expected.type in actual:  # not the dict of a Tuple value
            held = [key for key, value in actual.items() if value is not None]
            actual = actual.get(expected.type)
        a, e = pair(actual, expected.value, parse_type(expected.type))
        return (held, a), ([expected.type], e)
    if name in ("Array", "Nested"):
        element = args[0] if name == "Array" else ("Tuple", args)
        pairs = [pair(a, e, element) for a, e in zip(list(actual), expected)]
        return [a for a, _ in pairs] + [len(actual)], [e for _, e in pairs] + [len(expected)]
    if name == "Map":
        if isinstance(actual, dict):  # polars and DuckDB give dicts: a key's last entry replaces the others
            actual, expected = list(actual.items()), list(dict(expected).items())
        actual = [(entry["key"], entry["value"]) if isinstance(entry, dict) else entry for entry in actual]
        return pair([tuple(entry) for entry in actual], list(expected), ("Array", (("Tuple", args),)))
    if name == "Tuple":
        # A named field is (name, type), an unnamed one the type.
        fields = [arg[1] if isinstance(arg[1], tuple) and arg[1] and isinstance(arg[1][0], str) else arg for arg in args]
        actual = list(actual.values()) if isinstance(actual, dict) else list(actual)
        pairs = [pair(a, e, t) for a, e, t in zip(actual, expected, fields)]
        return [a for a, _ in pairs] + [len(actual)], [e for _, e in pairs] + [len(expected)]
    if name in ("Dynamic", "JSON"):
        return json.loads(actual), json.loads(json.dumps(json_value(expected)))
    if name in ("Int128", "UInt128", "Int256", "UInt256") and isinstance(actual, bytes):
        return int.from_bytes(actual, "little", signed=name.startswith("Int")), expected
    if name == "UUID":
        return uuid.UUID(bytes=actual) if isinstance(actual, bytes) else actual, expected
    if name == "IPv4":
        return int(actual), int(expected)
    if name == "IPv6":
        return ipaddress.IPv6Address(actual), expected
    if name.startswith(("Date", "Time")) and isinstance(expected, (datetime.datetime, datetime.timedelta)):
        return micros(actual), micros(expected)
    if isinstance(expected, datetime.date):  # Date, Date32: pandas may give a Timestamp
        return actual.date() if isinstance(actual, datetime.datetime) else actual, expected
    if isinstance(expected, float) and math.isnan(expected):
        return is_null(actual), True
    if isinstance(actual, float) and isinstance(expected, (int, decimal.Decimal)) and not isinstance(expected, bool):
        return actual, float(expected)  # pandas gives integer columns with NULLs as floats
    return actual, expected


def expected_rows(native, type_name):
    """The row reader's values; a Variant's as Typed values, to know the type each row is stored as."""
    variants = "plain" if parse_type(type_name)[0] in ("Dynamic", "JSON") else "typed"
    return [value for block in read_blocks(io.BytesIO(native), variants=variants, maps="pairs")
            for value in block.columns[0]]


@pytest.mark.parametrize("consumer", CONSUMERS)
@pytest.mark.parametrize("type_name", TYPES)
def test_every_type_reaches_every_consumer(native, type_name, consumer):
    data = native(type_name)
    expected = expected_rows(data, type_name)
    parsed = parse_type(type_name)
    if consumer == "polars" and type_name == "Decimal(76, 20)":
        with pytest.raises(NotImplementedError, match=r"column 'c' of type Decimal\(76, 20\) .* polars cannot hold"):
            consume(consumer, data)
        return
    if consumer == "duckdb" and type_name == "Decimal(76, 20)":
        pytest.skip("DuckDB's decimals reach 38 digits (the README says so)")
    if consumer == "duckdb" and parsed[0] == "Map" and any(len({key for key, _ in row}) < len(row) for row in expected):
        # ClickHouse's Maps may hold a key twice, which DuckDB refuses in so many words.
        with pytest.raises(Exception, match="duplicate key"):
            consume(consumer, data)
        return
    actual = consume(consumer, data)
    assert len(actual) == len(expected) == ROWS
    pairs = [pair(a, e, parsed) for a, e in zip(actual, expected)]
    assert [a for a, _ in pairs] == [e for _, e in pairs]


class OnlyAStream:
    """Arrow data that to_polars knows nothing of: only its stream."""

    def __init__(self, data):
        self.data = data

    def __arrow_c_stream__(self, requested_schema=None):
        return self.data.__arrow_c_stream__(requested_schema)


def test_a_panic_in_polars_is_an_error():
    pytest.importorskip("polars")
    out = io.BytesIO()
    write_block(out, Block(["v"], ["Variant(Int64, String)"], [[1, "a", None]]))
    with pytest.raises(NotImplementedError, match="polars cannot take this Arrow data"):  # a dense union
        to_polars(OnlyAStream(read_arrow(io.BytesIO(out.getvalue()))))


def test_to_pandas_after_the_first_block_was_read_as_views(native):
    data = native("Array(String)")
    stream = read_arrow(io.BytesIO(data))
    stream.__arrow_c_schema__()  # reads the first block ahead, its strings as views
    pairs = [pair(a, e, parse_type("Array(String)")) for a, e in zip(stream.to_pandas()["c"].tolist(),
                                                                        expected_rows(data, "Array(String)"))]
    assert len(pairs) == ROWS and [a for a, _ in pairs] == [e for _, e in pairs]
