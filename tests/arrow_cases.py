"""Arrow arrays of every type of the mapping, each with a ClickHouse type to write it as and the type
write_arrow infers for it: the cases that the ClickHouse comparison and the sanitizer runs share."""
import decimal
import io
import struct
import uuid

import pyarrow as pa

from brackwell.native import write_arrow


def ts(unit, zone=None):
    return pa.timestamp(unit, zone)


D = decimal.Decimal
U1, U2 = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff"), uuid.UUID("f0e1d2c3-b4a5-9687-7869-5a4b3c2d1e0f")

# (Arrow array, ClickHouse type, the type write_arrow infers for it)
CASES = [
    (pa.array([0, -128, 127], pa.int8()), "Int8", "Int8"),
    (pa.array([0, 255], pa.uint8()), "UInt8", "UInt8"),
    (pa.array([-32768, 32767], pa.int16()), "Int16", "Int16"),
    (pa.array([0, 65535], pa.uint16()), "UInt16", "UInt16"),
    (pa.array([-2**31, 2**31 - 1], pa.int32()), "Int32", "Int32"),
    (pa.array([0, 2**32 - 1], pa.uint32()), "UInt32", "UInt32"),
    (pa.array([-2**63, 2**63 - 1, 5], pa.int64()), "Int64", "Int64"),
    (pa.array([0, 2**64 - 1], pa.uint64()), "UInt64", "UInt64"),
    (pa.array([-7, 2**31 - 1], pa.int32()), "Int64", "Int32"),
    (pa.array([-2**63, 2**63 - 1], pa.int64()), "Int128", "Int64"),
    (pa.array([0, 2**64 - 1], pa.uint64()), "UInt256", "UInt64"),
    (pa.array([0.5, float("nan"), float("-inf"), -0.0], pa.float32()), "Float32", "Float32"),
    (pa.array([1.5, float("nan"), float("inf"), 1e308], pa.float64()), "Float64", "Float64"),
    (pa.array([1, -2**53], pa.int64()), "Float64", "Int64"),
    (pa.array([True, False, True]), "Bool", "Bool"),
    (pa.array([True, None, False]), "Nullable(Bool)", "Nullable(Bool)"),
    (pa.array([7, None, -1], pa.int64()), "Nullable(Int64)", "Nullable(Int64)"),
    (pa.array([1.0, None, float("nan")]), "Nullable(Float64)", "Nullable(Float64)"),
    (pa.array(["", "a", "é" * 70, None]), "Nullable(String)", "Nullable(String)"),
    (pa.array(["", "x" * 200]), "String", "String"),
    (pa.array(["a", "bc"], pa.large_string()), "String", "String"),
    (pa.array([b"\x00\xff", b""], pa.binary()), "String", "String"),
    (pa.array([b"abc", b"\x00\x01\x02"], pa.binary(3)), "FixedString(3)", "FixedString(3)"),
    (pa.array(["ab", "", None]), "Nullable(FixedString(4))", "Nullable(String)"),
    (pa.array([0, 19000, 65535], pa.date32()), "Date", "Date32"),
    (pa.array([-25567, 0, 120529], pa.date32()), "Date32", "Date32"),
    (pa.array([0, 1700000000, 2**32 - 1], ts("s", "UTC")), "DateTime('UTC')", "DateTime('UTC')"),
    (pa.array([0, 1700000000], ts("s")), "DateTime", "DateTime"),
    (pa.array([-1, 1700000000123], ts("ms", "Asia/Tokyo")), "DateTime64(3, 'Asia/Tokyo')", "DateTime64(3, 'Asia/Tokyo')"),
    (pa.array([-1, 1700000000123456], ts("us")), "DateTime64(6)", "DateTime64(6)"),
    (pa.array([-1, 1700000000123456789, None], ts("ns", "UTC")), "Nullable(DateTime64(9, 'UTC'))",
     "Nullable(DateTime64(9, 'UTC'))"),
    (pa.array([-1, 1700000000123], ts("ms")), "DateTime64(6)", "DateTime64(3)"),
    (pa.array([D("1.25"), D("-99999999.99")], pa.decimal128(10, 2)), "Decimal(10, 2)", "Decimal(10, 2)"),
    (pa.array([D("1.5"), D("-9.125")], pa.decimal128(9, 3)), "Decimal(9, 3)", "Decimal(9, 3)"),
    (pa.array([D("1" * 38), D("-5")], pa.decimal128(38, 0)), "Decimal(38, 0)", "Decimal(38, 0)"),
    (pa.array([D("12345678901234567890.12345"), D("-1")], pa.decimal256(50, 5)), "Decimal(50, 5)", "Decimal(50, 5)"),
    (pa.array([D("1.5"), None], pa.decimal128(18, 4)), "Nullable(Decimal(18, 4))", "Nullable(Decimal(18, 4))"),
    (pa.array([U1.bytes, U2.bytes], pa.uuid()), "UUID", "UUID"),
    (pa.array([0, 2**32 - 1, 3232235777], pa.uint32()), "IPv4", "UInt32"),
    (pa.array([bytes(range(16)), bytes(16)], pa.binary(16)), "IPv6", "FixedString(16)"),
    (pa.array(["b", "a", "b"]).dictionary_encode(), "Enum8('a' = 1, 'b' = -2)", "LowCardinality(String)"),
    (pa.array(["x", "y"]), "Enum16('x' = 1000, 'y' = -1000)", "String"),
    (pa.array([1, 3, 1], pa.int8()), "Enum8('a' = 1, 'c' = 3)", "Int8"),
    # A NULL row holds the enum's least value when the names are given, 0 when the values are.
    (pa.array(["b", None, "a"]), "Nullable(Enum8('a' = 1, 'b' = -2))", "Nullable(String)"),
    (pa.array([1, None], pa.int8()), "Nullable(Enum8('a' = 1, 'b' = -2))", "Nullable(Int8)"),
    (pa.array(["b", "", "a", "b", "c"]).dictionary_encode(), "LowCardinality(String)", "LowCardinality(String)"),
    (pa.array(["b", None, "a", "b"]).dictionary_encode(), "LowCardinality(Nullable(String))",
     "LowCardinality(Nullable(String))"),
    (pa.array(["q", "p", "q", ""]), "LowCardinality(String)", "String"),
    (pa.array([str(i % 300) for i in range(1000)]).dictionary_encode(), "LowCardinality(String)", "LowCardinality(String)"),
    (pa.array([5, 0, 5, 7], pa.uint32()), "LowCardinality(UInt32)", "UInt32"),
    (pa.array([[1, 2], [], [3]], pa.list_(pa.int32())), "Array(Int32)", "Array(Int32)"),
    (pa.array([[1, None], None, [3]], pa.list_(pa.int32())), "Array(Nullable(Int32))", "Array(Nullable(Int32))"),
    (pa.array([["a"], ["b", "c"]], pa.large_list(pa.string())), "Array(String)", "Array(String)"),
    (pa.array([[1, 2], [3, 4]], pa.list_(pa.int16(), 2)), "Array(Int16)", "Array(Int16)"),
    (pa.array([[["a", "b"], []], [], [["c"]]], pa.list_(pa.list_(pa.string()))), "Array(Array(String))",
     "Array(Array(String))"),
    (pa.array([["x", "y", "x"], ["y"]], pa.list_(pa.dictionary(pa.int32(), pa.string()))),
     "Array(LowCardinality(String))", "Array(LowCardinality(String))"),
    (pa.array([{"x": 1, "y": "a"}, {"x": -1, "y": ""}]), "Tuple(x Int64, y String)", "Tuple(x Int64, y String)"),
    (pa.array([[("k", 1), ("j", 2)], [], [("k", None)]], pa.map_(pa.string(), pa.int64())),
     "Map(String, Nullable(Int64))", "Map(String, Nullable(Int64))"),
    (pa.array([{"x": 1.5, "y": -2.0}], pa.struct([("x", pa.float64()), ("y", pa.float64())])), "Point",
     "Tuple(x Float64, y Float64)"),
    (pa.array([[{"x": 0.0, "y": 1.0}, {"x": 2.0, "y": 3.0}]],
              pa.list_(pa.struct([("x", pa.float64()), ("y", pa.float64())]))), "Ring",
     "Array(Tuple(x Float64, y Float64))"),
    (pa.array([None, None], pa.null()), "Nullable(Nothing)", "Nullable(Nothing)"),
    # A null struct is NULL in each element, whatever values the children hold under it; an Array's NULL
    # is empty.
    (pa.StructArray.from_arrays([pa.array([1, 2, 3], pa.int32()), pa.array(["a", "bb", None]), pa.array([[1], [2], [3]])],
                                names=["x", "y", "z"], mask=pa.array([False, True, False])),
     "Tuple(x Nullable(Int32), y Nullable(String), z Array(Int64))",
     "Tuple(x Nullable(Int32), y Nullable(String), z Array(Int64))"),
    (pa.array([{"a": {"b": 1}}, None, {"a": None}, {"a": {"b": None}}], pa.struct([("a", pa.struct([("b", pa.int64())]))])),
     "Tuple(a Tuple(b Nullable(Int64)))", "Tuple(a Tuple(b Nullable(Int64)))"),
    (pa.StructArray.from_arrays([pa.array([1, 2, 3])], names=["v"], mask=pa.array([False, True, False])),
     "Tuple(v Variant(Int64, String))", "Tuple(v Nullable(Int64))"),
    # Variant from unions: a child goes to the type it names or its Arrow type is, in whatever order and
    # with whatever type codes; a null value is NULL.
    (pa.UnionArray.from_dense(pa.array([0, 1, 0, 1], pa.int8()), pa.array([0, 0, 1, 1], pa.int32()),
                              [pa.array([1, 2]), pa.array(["a", "b"])], ["Int64", "String"]),
     "Variant(Int64, String)", "Variant(Int64, String)"),
    (pa.UnionArray.from_dense(pa.array([5, 2, 5, 5], pa.int8()), pa.array([0, 0, 1, 2], pa.int32()),
                              [pa.array(["a", None, "c"]), pa.array([7], pa.uint64())], ["x", "UInt64"], [5, 2]),
     "Variant(String, UInt64)", "Variant(String, UInt64)"),
    (pa.UnionArray.from_sparse(pa.array([1, 0, 1, 0, 0], pa.int8()),
                               [pa.array([0, 1.5, 0, None, 2.5]), pa.array([[1], [], [2, 3], [], []], pa.list_(pa.int32()))],
                               ["f", "l"]).slice(1, 4),
     "Variant(Array(Nullable(Int32)), Float64)", "Variant(Array(Nullable(Int32)), Float64)"),
    # Variant from a plain array: every row in the type of the array's values.
    (pa.array(["x", "", "y"]), "Variant(Int64, String)", "String"),
    (pa.array([[1, 2], [], [3]]), "Array(Variant(Int64, String))", "Array(Int64)"),
    # Dynamic: the types of a union's children, or of the array's values.
    (pa.array([1, -2], pa.int32()), "Dynamic", "Int32"),
    (pa.array([0, 1700000000123], ts("ms", "UTC")), "Dynamic", "DateTime64(3, 'UTC')"),
    (pa.array(["a", "b", "a"]).dictionary_encode(), "Dynamic", "LowCardinality(String)"),
    (pa.UnionArray.from_dense(pa.array([1, 1, 0], pa.int8()), pa.array([0, 1, 0], pa.int32()),
                              [pa.array([1.5]), pa.array(["a", "b"])]), "Dynamic", "Variant(Float64, String)"),
    (pa.array([["x"], ["y", "z"]], pa.list_(pa.string())), "Array(Dynamic(max_types=2))", "Array(String)"),
    # Their elements are Nullable where the Arrow field may hold nulls, as ClickHouse infers them.
    (pa.array([[1], [2, None]], pa.list_(pa.int64())), "Dynamic", "Array(Nullable(Int64))"),
    (pa.array([{"a": 1, "b": "x"}], pa.struct([pa.field("a", pa.int64(), nullable=False), ("b", pa.string())])),
     "Dynamic", "Tuple(a Int64, b String)"),
    (pa.array([[("k", 1)]], pa.map_(pa.string(), pa.int64())), "Dynamic", "Map(String, Int64)"),
    # BFloat16: a Float32's upper half, the rest cut off (Float64 and integers rounded to Float32 first).
    (pa.array(struct.unpack("<10f", struct.pack("<10I", 0x3f80ffff, 0x3f808001, 0x3f800000, 0x7fa00000, 0x00000001,
                                                 0x807fffff, 0x7f7fffff, 0xffc00000, 0x7f800000, 0x80000000)), pa.float32()),
     "BFloat16", "Float32"),
    (pa.array([1.0039062500000002, 1.0117187499999998, 3.4028235677973366e+38, -1e300, 1e-50, float("nan")]),
     "BFloat16", "Float64"),
    (pa.array([1, 257, 65535, -(2**63)]), "BFloat16", "Int64"),
    (pa.array([1.5, None, float("nan")], pa.float32()), "Nullable(BFloat16)", "Nullable(Float32)"),
    # JSON from the text of objects.
    (pa.array(['{"a": 1}', '{"b": "x", "a": 2.5}', '{"c": {"d": [1, 2, null], "e": true}}', '{}', '{"a": null, "f": [{"g": 1}]}',
               '{"big": 18446744073709551615, "neg": -5, "arr": ["a", "b"]}', '{"a": [1, 2.5], "n": {"m": {"k": "v"}}}']),
     "JSON", "String"),
    (pa.array(['{"a": 1, "b": {"c": "x"}}', '{"a": 2.5, "d": 1, "e": 2}'], pa.string_view()),
     "JSON(a Float64, max_dynamic_paths=2)", "String"),
]


def case_id(case):
    return f"{case[0].type}-{case[1]}"


def brackwell_native(table, types=None, **options):
    """What write_arrow writes for `table`, checking the count of bytes it says it wrote."""
    out = io.BytesIO()
    written = write_arrow(out, table, types, **options)
    assert written == len(out.getvalue())
    return out.getvalue()
