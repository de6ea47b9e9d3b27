"""write_arrow's choices that need no ClickHouse to check: inference, NaN, the shape of blocks, and what
is refused, with the column, the row and the type named. (tests/test_interop_arrow_write.py checks the
bytes against ClickHouse's.)"""
import datetime
import io
import struct

import pytest

from brackwell.native import Block, read_arrow, read_blocks, write_arrow, write_block

pa = pytest.importorskip("pyarrow", reason="pyarrow does not load into this interpreter")
from arrow_cases import CASES, brackwell_native, D, case_id, ts  # noqa: E402  (needs pyarrow)


@pytest.mark.parametrize("array, type_name, inferred", CASES, ids=map(case_id, CASES))
def test_inferred_types_and_reading_back(array, type_name, inferred):
    table = pa.table({"c": array})
    [block] = read_blocks(io.BytesIO(brackwell_native(table)), strings="bytes")
    assert block.types == [inferred]
    # The reader takes the same column in the type given (the bytes are ClickHouse's, see the
    # interoperability tests), with as many values.
    [block] = read_blocks(io.BytesIO(brackwell_native(table, [type_name])), strings="bytes")
    assert block.types == [type_name] and len(block.columns[0]) == len(array)


# The other layouts of the same values: views, slices, dictionaries with other index types.
LAYOUTS = [
    (pa.array(["a", "long enough to be out of line", None], pa.string_view()), "Nullable(String)"),
    (pa.array([b"\x01", b"x" * 40], pa.binary_view()), "String"),
    (pa.array([1, 2, 3, 4, 5, 6], pa.int64()).slice(2, 3), "Int64"),
    (pa.array([1, None, 3, None, 5], pa.int32()).slice(1, 3), "Nullable(Int32)"),
    (pa.array(["a", "bb", None, "dddd"]).slice(1, 3), "Nullable(String)"),
    (pa.array([True, False, True, True, False, False, True, True, True, False]).slice(3, 6), "Bool"),
    (pa.array([[1], [2, 3], [], [4, 5, 6]], pa.list_(pa.int32())).slice(1, 3), "Array(Int32)"),
    (pa.array([{"x": i, "y": str(i)} for i in range(5)]).slice(2, 2), "Tuple(x Int64, y String)"),
    (pa.array(["b", "a", "b", "c"]).dictionary_encode().slice(1, 3), "LowCardinality(String)"),
    (pa.DictionaryArray.from_arrays(pa.array([1, 0, 1], pa.uint16()), pa.array(["p", "q"])), "LowCardinality(String)"),
    (pa.DictionaryArray.from_arrays(pa.array([1, 0, 1], pa.int64()), pa.array(["p", "q"])), "String"),
    (pa.array(["a", "a", "b"]).dictionary_encode(), "Nullable(String)"),
    (pa.array([[1, 2], [3], [4, 5]], pa.large_list(pa.int64())).slice(1, 2), "Array(Int64)"),
    (pa.array([[("a", 1)], [("b", 2), ("c", 3)], []], pa.map_(pa.string(), pa.int64())).slice(1, 2), "Map(String, Int64)"),
    (pa.array([[1, 2], [3, 4], [5, 6]], pa.list_(pa.int8(), 2)).slice(1, 2), "Array(Int8)"),
    (pa.array([["a", None], None, ["b"], ["c", "d"]]).slice(1, 3), "Array(Nullable(String))"),
    (pa.array([[[1], [2, 3]], [[4]], [[], [5]]]).slice(1, 2), "Array(Array(Int64))"),
    (pa.array([D("1.5"), None, D("-2.25")], pa.decimal128(9, 2)).slice(1, 2), "Nullable(Decimal(9, 2))"),
    (pa.array([D("1.5"), None, D("-2.25")], pa.decimal32(9, 2)).slice(1, 2), "Nullable(Decimal(9, 2))"),
    (pa.array([D("1.5"), D("-99999999999999.9999"), D("3")], pa.decimal64(18, 4)).slice(1, 2), "Decimal(18, 4)"),
    (pa.array([D("1.5"), D("-2.25")], pa.decimal64(18, 2)), "Decimal(38, 4)"),
    (pa.array([b"ab", b"cd", b"ef"], pa.binary(2)).slice(2, 1), "FixedString(3)"),
    (pa.array([0, None, 1700000000123], ts("ms")).slice(1, 2), "Nullable(DateTime64(3))"),
    (pa.array(["x", "y", None, "x"]).dictionary_encode().slice(1, 3), "LowCardinality(Nullable(String))"),
]


@pytest.mark.parametrize("array, type_name", LAYOUTS, ids=[f"{a.type}-{t}" for a, t in LAYOUTS])
def test_other_layouts_write_what_the_plain_one_does(array, type_name):
    plain = array.dictionary_decode() if pa.types.is_dictionary(array.type) else array
    if pa.types.is_string_view(plain.type) or pa.types.is_binary_view(plain.type):
        plain = plain.cast(pa.string() if pa.types.is_string_view(plain.type) else pa.binary())
    if pa.types.is_decimal32(plain.type) or pa.types.is_decimal64(plain.type):
        plain = plain.cast(pa.decimal128(plain.type.precision, plain.type.scale))
    plain = pa.concat_arrays([plain])  # a copy without the slice's offset
    assert plain.offset == 0
    assert brackwell_native(pa.table({"c": array}), [type_name]) == brackwell_native(pa.table({"c": plain}), [type_name])


def test_no_rows_write_one_block_of_the_columns():
    table = pa.table({"a": pa.array([], pa.int32()), "b": pa.array([], pa.string())})
    [block] = read_blocks(io.BytesIO(brackwell_native(table)))
    assert (block.names, block.types, block.row_count) == (["a", "b"], ["Int32", "String"], 0)


def test_types_by_name_metadata_and_inference():
    field = pa.field("m", pa.int64(), metadata={"clickhouse.type": "UInt16"})
    table = pa.table([pa.array([1]), pa.array([2]), pa.array(["x"])],
                     schema=pa.schema([field, pa.field("n", pa.int64()), pa.field("s", pa.string())]))
    [block] = read_blocks(io.BytesIO(brackwell_native(table)))
    assert block.types == ["UInt16", "Int64", "String"]
    [block] = read_blocks(io.BytesIO(brackwell_native(table, {"n": "Int8", "m": None})))
    assert block.types == ["UInt16", "Int8", "String"]
    [block] = read_blocks(io.BytesIO(brackwell_native(table.to_batches()[0], ["UInt8", None, "FixedString(2)"])))
    assert block.types == ["UInt8", "Int64", "FixedString(2)"] and block.rows() == [(1, 2, b"x\x00")]


def test_durations_and_times_of_day_as_time():
    day = 24 * 3600
    table = pa.table({"d": pa.array([-1500, 999 * 3600 * 1000 + 1], pa.duration("ms")),
                      "t": pa.array([0, day - 1], pa.time32("s")), "n": pa.array([1, 2], pa.time64("ns"))})
    [block] = read_blocks(io.BytesIO(brackwell_native(table)))
    assert block.types == ["Time64(3)", "Time", "Time64(9)"]
    ms = datetime.timedelta(milliseconds=1)
    assert block.columns[0] == [-1500 * ms, 999 * 3600 * 1000 * ms + ms]
    assert block.columns[1] == [datetime.timedelta(0), datetime.timedelta(seconds=day - 1)]
    assert [(v.microseconds, v.nanoseconds) for v in block.columns[2]] == [(0, 1), (0, 2)]


def test_plain_arrays_as_variants():
    # A null is NULL, where ClickHouse writes the type's default (it reads the array as not Nullable
    # first); values go to the one type that holds them, which ClickHouse refuses unless it is theirs.
    table = pa.table({"v": pa.array([1, None, 3]), "d": pa.array(["a", None, "c"]),
                      "a": pa.array([[1], None, [1, 2]]), "w": pa.array([1, 2, -3], pa.int8())})
    types = ["Variant(Int64, String)", "Dynamic", "Variant(Array(Int64))", "Variant(Int64, String)"]
    [block] = read_blocks(io.BytesIO(brackwell_native(table, types)), variants="typed")
    assert [[v if v is None else (v.value, v.type) for v in column] for column in block.columns] == [
        [(1, "Int64"), None, (3, "Int64")], [("a", "String"), None, ("c", "String")],
        [([1], "Array(Int64)"), None, ([1, 2], "Array(Int64)")], [(1, "Int64"), (2, "Int64"), (-3, "Int64")]]


def test_bfloat16_keeps_nan_a_nan():
    # ClickHouse cuts a Float32 NaN whose payload is all in the lower half to an infinity.
    table = pa.table({"c": pa.array(struct.unpack("<2f", struct.pack("<2I", 0x7f800001, 0xff800001)), pa.float32())})
    assert brackwell_native(table, ["BFloat16"]).endswith(struct.pack("<2H", 0x7fc0, 0xffc0))
    [block] = read_blocks(io.BytesIO(brackwell_native(table, ["Nullable(BFloat16)"])))
    assert block.rows() == [(None,), (None,)]


def test_nan_is_null_in_nullable_float_columns_unless_kept():
    table = pa.table({"f": pa.array([float("nan"), None, 1.0])})
    [block] = read_blocks(io.BytesIO(brackwell_native(table)))
    assert block.rows() == [(None,), (None,), (1.0,)]
    [block] = read_blocks(io.BytesIO(brackwell_native(table, nan_as_null=False)))
    assert repr(block.rows()) == "[(nan,), (None,), (1.0,)]"
    # A Float64 column that is not Nullable keeps NaN; NaN counts as a null for an integer column.
    [block] = read_blocks(io.BytesIO(brackwell_native(pa.table({"f": pa.array([float("nan")])}))))
    assert repr(block.rows()) == "[(nan,)]"
    [block] = read_blocks(io.BytesIO(brackwell_native(table, ["Nullable(Int32)"])))
    assert block.rows() == [(None,), (None,), (1,)]


REFUSALS = [
    (pa.array([1, 300, 2], pa.int64()), "UInt8", OverflowError, "column 'c' (UInt8), row 1: 300 is out of range for UInt8"),
    (pa.array([1, -1], pa.int32()), "UInt64", OverflowError, "row 1: -1 is out of range for UInt64"),
    (pa.array([1, None], pa.int64()), "Int64", ValueError, "row 1: NULL in a column of type Int64, which is not Nullable"),
    (pa.array(["abc", "toolong"]), "FixedString(3)", ValueError, "row 1: a value of 7 bytes does not fit FixedString(3)"),
    (pa.array([0, 2**32], ts("s")), "DateTime", OverflowError, "row 1: 4294967296 (seconds since the epoch) is out of range"),
    (pa.array([1500], ts("ms")), "DateTime", ValueError, "row 0: 1500 is finer than DateTime can hold"),
    (pa.array([-25568], pa.date32()), "Date32", OverflowError, "row 0: -25568 (days since 1970-01-01) is out of range"),
    (pa.array(["a", "z"]), "Enum8('a' = 1)", ValueError, "row 1: 'z' is not a case of Enum8('a' = 1)"),
    (pa.array([1, 2], pa.int8()), "Enum8('a' = 1)", ValueError, "row 1: 2 is not a value of Enum8('a' = 1)"),
    (pa.array([D("1.005")], pa.decimal128(5, 3)), "Decimal(5, 2)", ValueError, "row 0: 1005 is finer than Decimal(5, 2)"),
    (pa.array([D("1000")], pa.decimal128(5, 0)), "Decimal(3, 0)", OverflowError, "row 0: 1000 (the decimal's digits) is out"),
    (pa.array([1.5]), "Int64", ValueError, "row 0: 1.5 is not a whole number that Int64 can hold"),
    (pa.array([[1], [2, 300]], pa.list_(pa.int64())), "Array(UInt8)", OverflowError, "column 'c' (Array(UInt8)), row 1: 300"),
    (pa.array([{"x": 1, "y": 2}, None]), "Tuple(x Nullable(Int64), y Int64)", ValueError,
     "row 1: a null struct, which Tuple(x Nullable(Int64), y Int64) holds as NULL in every element, but its element Int64 "
     "cannot be NULL"),
    (pa.array([None, {"x": 1}], pa.struct([("x", pa.int64())])), "Nullable(Tuple(x Nullable(Int64)))", ValueError,
     "row 0: a null struct in Nullable(Tuple(x Nullable(Int64))), which cannot be written from Arrow data yet"),
    (pa.array(["a"]), "Int32", TypeError, "column 'c' (Int32): cannot write Arrow string as Int32"),
    (pa.array([1.5]), "Variant(String, Date)", TypeError,
     "cannot write Arrow float64 as Variant(String, Date): its values are Float64, which none of its types can hold"),
    (pa.array([1.5]), "Variant(String, UInt8)", ValueError, "row 0: 1.5 is not a whole number that UInt8 can hold"),
    (pa.array([1]), "Variant(Int32, UInt8)", TypeError, "Arrow int64 could be Int32 or UInt8 in Variant(Int32, UInt8): give a union"),
    (pa.UnionArray.from_dense(pa.array([0], pa.int8()), pa.array([0], pa.int32()), [pa.array([1], pa.int32())], ["n"]),
     "Variant(String, UUID)", TypeError, "the Arrow union's child 'n' (Int32) is none of the types of Variant(String, UUID), nor fits one"),
    (pa.UnionArray.from_dense(pa.array([0, 9], pa.int8()), pa.array([0, 0], pa.int32()), [pa.array([1])], ["Int64"]),
     "Variant(Int64, String)", ValueError, "row 1: the union's type id 9 names none of its children"),
    (pa.UnionArray.from_dense(pa.array([0, 0], pa.int8()), pa.array([0, 5], pa.int32()), [pa.array([1])], ["Int64"]),
     "Variant(Int64, String)", ValueError, "row 1: the union's offset 5 is outside its child of 1 values"),
    (pa.UnionArray.from_sparse(pa.array([0, 1], pa.int8()), [pa.array([1, 2]), pa.array(["a", "b"])], ["Int64", "String"]),
     "Dynamic(max_types=1)", TypeError, "the Arrow data holds 2 types, more than the 1 of Dynamic"),
    (pa.UnionArray.from_dense(pa.array([0, 0], pa.int8()), pa.array([0, 1], pa.int32()), [pa.array([1, 300])], ["UInt8"]),
     "Variant(UInt8, UInt16)", OverflowError, "column 'c' (Variant(UInt8, UInt16)), row 1: 300 is out of range for UInt8"),
    (pa.StructArray.from_arrays([pa.UnionArray.from_sparse(pa.array([0, 0], pa.int8()), [pa.array([1, 2])], ["Int64"])],
                                names=["v"], mask=pa.array([False, True])),
     "Tuple(v Variant(Int64))", ValueError, "row 1: a null struct, which Tuple(v Variant(Int64)) holds as NULL in every element, "
     "but its element Variant(Int64) comes from an Arrow union"),
    (pa.array(['{"a": 1}', '{"a": ']), "JSON", ValueError, "row 1: not JSON text: Expecting value: line 1 column 7"),
    (pa.array(['{"a": 1}', '[1]']), "JSON", ValueError, "row 1: [1] is not a JSON object"),
    (pa.array(['{"a": 1}', None]), "JSON", ValueError, "row 1: NULL in a column of type JSON, which is not Nullable"),
    (pa.array(['{"a": 1}', '{"a": "x"}']), "JSON(a UInt8)", TypeError, "column 'c' (JSON(a UInt8)), row 1: "),
    (pa.array([['{"a": 1}']]), "Array(JSON)", TypeError, "writing JSON inside another type from Arrow data is not supported"),
    (pa.array([True]), "BFloat16", TypeError, "cannot write Arrow bool as BFloat16"),
    (pa.array([1]), "Variant(Int64, Nullable(String))", ValueError,
     "invalid ClickHouse type 'Variant(Int64, Nullable(String))': Nullable(String) cannot be inside Variant"),
    (pa.array([1]), "Variant(Int64,Int64)", ValueError, "invalid ClickHouse type 'Variant(Int64, Int64)': Variant has Int64 twice"),
    (pa.array([1]), "Dynamic(max_types=255)", ValueError, "Dynamic takes max_types=N, N from 0 to 254"),
    (pa.array([1]), "Array(Int64", ValueError, "invalid ClickHouse type 'Array(Int64': expected ',' or ')' at the end"),
    (pa.array([1.5, None], pa.float16()), "BFloat16", ValueError, "row 1: NULL in a column of type BFloat16"),
    (pa.array([1]), "Nope", TypeError, "cannot write Arrow int64 as Nope"),
    (pa.array([1]), "Array(", ValueError, "invalid ClickHouse type"),
    (pa.array([(1, 2, 3)], pa.month_day_nano_interval()), None, TypeError,
     "column 'c': no ClickHouse type for Arrow format 'tin'"),
    (pa.array([1000 * 3600 * 1000], pa.duration("ms")), "Time64(3)", OverflowError, "row 0: 3600000000 is out of range for Time64(3)"),
    # LowCardinality: rows after every dictionary entry has come, a NULL entry, text.
    (pa.DictionaryArray.from_arrays(pa.array([0, 1, 5], pa.int8()), pa.array(["a", "b"]), safe=False), "LowCardinality(String)",
     ValueError, "row 2: dictionary index 5 is outside the Arrow dictionary of 2 values"),
    (pa.DictionaryArray.from_arrays(pa.array([0, 1, None], pa.int8()), pa.array(["a", "b"])), "LowCardinality(String)",
     ValueError, "row 2: NULL in a column of type LowCardinality(String)"),
    (pa.DictionaryArray.from_arrays(pa.array([0, 1], pa.int8()), pa.array(["a", None])), "LowCardinality(String)",
     ValueError, "row 1: NULL in a column of type LowCardinality(String)"),
    (pa.array(["a", None]), "LowCardinality(String)", ValueError, "row 1: NULL in a column of type LowCardinality(String)"),
]


@pytest.mark.parametrize("array, type_name, error, message", REFUSALS, ids=[r[3][:40] for r in REFUSALS])
def test_refusals_name_column_row_and_type(array, type_name, error, message):
    with pytest.raises(error) as raised:
        brackwell_native(pa.table({"c": array}), [type_name])
    assert message in str(raised.value)


# (Arrow type, column type, lowest and highest value the column takes, what the message says of a value)
BOUNDS = [
    (ts("ms"), "DateTime64(3)", -2208988800000, 10413791999999, "(ticks since the epoch)"),
    (pa.decimal128(38, 4), "Decimal(18, 4)", D("-99999999999999.9999"), D("99999999999999.9999"), "(the decimal's digits)"),
    (pa.decimal128(38, 2), "Decimal(9, 2)", D("-9999999.99"), D("9999999.99"), "(the decimal's digits)"),
    (pa.int64(), "UInt32", 0, 2**32 - 1, ""),
    (pa.int32(), "Int8", -128, 127, ""),
    (pa.uint64(), "Int64", 0, 2**63 - 1, ""),
]


@pytest.mark.parametrize("arrow_type, type_name, low, high, unit", BOUNDS, ids=[b[1] for b in BOUNDS])
def test_range_bounds_over_long_runs(arrow_type, type_name, low, high, unit):
    """Runs long enough for the vectorised copy: the bounds are taken; the first value outside them
    is refused by its row wherever it falls (and however many follow), slices included."""
    step = D(1).scaleb(-arrow_type.scale) if pa.types.is_decimal(arrow_type) else 1
    values = [low, high, 0] * 40
    array = pa.array(values, arrow_type)
    written = pa.table(read_arrow(io.BytesIO(brackwell_native(pa.table({"c": array}), [type_name]))))
    assert written.column(0).cast(arrow_type).to_pylist() == array.to_pylist()
    for outside in ([low - step] if low != 0 else [-1] if arrow_type != pa.uint64() else []) + [high + step]:
        for row in (0, 37, len(values) - 1):
            bad = values[:row] + [outside] + values[row + 1:-1] + [outside]
            digits = int(outside.scaleb(arrow_type.scale)) if pa.types.is_decimal(arrow_type) else outside
            message = f", row {row}: {digits}{' ' + unit if unit else ''} is out of range for {type_name}"
            with pytest.raises(OverflowError) as raised:
                brackwell_native(pa.table({"c": pa.array([0] + bad, arrow_type).slice(1)}), [type_name])
            assert message in str(raised.value)


def test_decimals_past_64_bits_are_refused_by_their_high_word():
    # Values whose low 64 bits alone are in range: only the high word tells them out of range.
    for value in (2**64 + 5, -(2**64) + 5, 2**63, -(2**63) - 1):
        array = pa.array([D(1)] * 40 + [D(value)] + [D(2)] * 40, pa.decimal128(38, 0))
        with pytest.raises(OverflowError, match=f"row 40: {value} \\(the decimal's digits\\) is out of range for Decimal\\(18, 0\\)"):
            brackwell_native(pa.table({"c": array}), ["Decimal(18, 0)"])
    array = pa.array([D(-1), D(-(10**18) + 1), D(10**18 - 1)] * 20, pa.decimal128(38, 0))
    [block] = read_blocks(io.BytesIO(brackwell_native(pa.table({"c": array}), ["Decimal(18, 0)"])))
    assert [row[0] for row in block.rows()] == array.to_pylist()


@pytest.mark.parametrize("arrow_type, type_name, outside", [
    (pa.decimal128(38, 0), "Decimal(18, 0)", 10**18),
    (pa.decimal128(38, 0), "Decimal(18, 0)", 2**64 + 5),  # only the high word is wrong
    (ts("ms"), "DateTime64(3)", 10413792000000),
], ids=["decimal", "decimal-high-word", "DateTime64"])
def test_runs_of_megabytes_land_in_place_and_are_checked_in_both_halves(arrow_type, type_name, outside):
    """Runs long enough to be copied and checked in two halves at once: every value lands in its
    place, and the first value out of range is named wherever it falls, in either half."""
    rows = 400_001
    values = [(i * 2654435761) % 2_000_000_000_000 - 1_000_000_000_000 for i in range(rows)]
    written = brackwell_native(pa.table({"c": pa.array(values, pa.int64()).cast(arrow_type)}), [type_name])
    assert written[-8 * rows:] == pa.array(values, pa.int64()).buffers()[1].to_pybytes()
    half = rows // 2
    for bad_rows in ([7, half + 3], [half - 1, rows - 1], [half], [rows - 1]):
        bad = list(values)
        for row in bad_rows:
            bad[row] = outside
        if pa.types.is_decimal(arrow_type):
            words = b"".join(v.to_bytes(16, "little", signed=True) for v in bad)
            array = pa.Array.from_buffers(arrow_type, rows, [None, pa.py_buffer(words)])
        else:
            array = pa.array(bad, pa.int64()).cast(arrow_type)
        with pytest.raises(OverflowError, match=f", row {bad_rows[0]}: {outside} "):
            brackwell_native(pa.table({"c": array}), [type_name])


@pytest.mark.parametrize("type_name", ["LowCardinality(String)", "String"])
def test_dictionary_indexes_outside_the_dictionary_are_refused(type_name):
    bad = pa.DictionaryArray.from_arrays(pa.array([0, 2], pa.int8()), pa.array(["a", "b"]), safe=False)
    with pytest.raises(ValueError, match="row 1: dictionary index 2 is outside the Arrow dictionary of 2 values"):
        brackwell_native(pa.table({"c": bad}), [type_name])


def test_rows_are_counted_across_batches():
    batches = [pa.record_batch([pa.array([1, 2])], names=["c"]), pa.record_batch([pa.array([3, 300])], names=["c"])]
    out = io.BytesIO()
    with pytest.raises(OverflowError, match="row 3: 300"):
        write_arrow(out, pa.Table.from_batches(batches), ["UInt8"])
    assert [b.rows() for b in read_blocks(io.BytesIO(out.getvalue()))] == [[(1,), (2,)]]  # blocks before stay


def test_arguments_refused():
    table = pa.table({"a": [1], "b": [2]})
    with pytest.raises(ValueError, match="2 columns"):
        brackwell_native(table, ["Int64"])
    with pytest.raises(ValueError, match="'z', which is not a column"):
        brackwell_native(table, {"z": "Int64"})
    with pytest.raises(TypeError, match="a type must be a str"):
        brackwell_native(table, [1, 2])
    with pytest.raises(TypeError, match="takes Arrow data"):
        brackwell_native([1, 2])


# The leak checks hand over record batches as array capsules: pyarrow's own stream export (a
# reader made per call) moves the debug interpreter's reference total by itself.
def write_batch(batch, types):
    from brackwell.common.arrow.from_arrow import write_array
    return write_array(*batch.__arrow_c_array__(), types, io.BytesIO().write, True)


@pytest.mark.parametrize("array, type_name, error, message", REFUSALS, ids=[r[3][:40] for r in REFUSALS])
def test_refusals_leak_nothing(assert_no_leaks, array, type_name, error, message):
    batch = pa.record_batch({"c": array})
    assert_no_leaks(lambda: write_batch(batch, [type_name]), error, repeat=50)


def test_writing_leaks_nothing(assert_no_leaks):
    batch = pa.record_batch({name: array for name, (array, _, _) in zip(map(str, range(len(CASES))), CASES)
                             if len(array) == 2})
    assert_no_leaks(lambda: write_batch(batch, None), repeat=50)


# A JSON column is written by the row engine before the block's other columns; whichever column comes
# first in the block is the one whose refusal is raised.
MIXED_REFUSALS = [
    ({"n": pa.array([1, 300]), "j": pa.array(['{"a": 1}', "[1]"])}, OverflowError, "column 'n' (UInt8), row 1: 300"),
    ({"j": pa.array(['{"a": 1}', "[1]"]), "n": pa.array([1, 300])}, ValueError, "column 'j' (JSON), row 1: [1] is not"),
    ({"j": pa.array(['{"a": 1}', None]), "n": pa.array([1, 300])}, ValueError, "column 'j' (JSON), row 1: NULL"),
]
MIXED_TYPES = {"n": "UInt8", "j": "JSON"}


@pytest.mark.parametrize("columns, error, message", MIXED_REFUSALS, ids=[m[2][:30] for m in MIXED_REFUSALS])
def test_the_first_column_refused_is_reported(columns, error, message):
    with pytest.raises(error) as raised:
        brackwell_native(pa.table(columns), [MIXED_TYPES[name] for name in columns])
    assert message in str(raised.value)


@pytest.mark.parametrize("columns, error, message", MIXED_REFUSALS, ids=[m[2][:30] for m in MIXED_REFUSALS])
def test_mixed_refusals_leak_nothing(assert_no_leaks, columns, error, message):
    batch = pa.record_batch(columns)
    assert_no_leaks(lambda: write_batch(batch, [MIXED_TYPES[name] for name in columns]), error, repeat=50)


def test_json_columns_and_blocks_past_their_estimate_write_the_row_writers_bytes():
    # A LowCardinality column's estimate leaves its dictionary out: 5,000 distinct texts outgrow it.
    texts = [f"text number {i}" for i in range(5000)]
    documents = [f'{{"a": {i % 7}}}' for i in range(5000)]
    names, types = ["l", "j", "n"], ["LowCardinality(String)", "JSON", "UInt16"]
    rows = io.BytesIO()
    write_block(rows, Block(names, types, [texts, [{"a": i % 7} for i in range(5000)], list(range(5000))]))
    table = pa.table({"l": texts, "j": documents, "n": pa.array(range(5000), pa.uint16())})
    assert brackwell_native(table, types) == rows.getvalue()


# The types of a Variant that hold no rows still write their state prefixes: the same bytes as the row
# writer's.
@pytest.mark.parametrize("type_name", [
    "Variant(Int64, LowCardinality(String))",
    "Variant(Int64, Array(Dynamic))",
    "Variant(Int64, Array(LowCardinality(Nullable(String))), Map(String, LowCardinality(String)))",
    "Variant(Int64, JSON(b LowCardinality(String), a UInt8))",
    "Variant(Int64, Tuple(a Dynamic(max_types=3), b LowCardinality(String)))",
    "Variant(Int64, MultiPolygon)",
])
def test_variant_prefixes_are_the_row_writers(type_name):
    rows = io.BytesIO()
    write_block(rows, Block(["c"], [type_name], [[1, None, 2]]))
    assert brackwell_native(pa.table({"c": pa.array([1, None, 2])}), [type_name]) == rows.getvalue()
