/*
 * Holds one constant table of the type families and finds a row in it by name. A row tells other
 * code how to treat a family: the Writer in binary.cpp, for one, picks its encoding by the kind
 * and tells the DecimalN types apart by their width. The table is fixed at compile time and never
 * changes, so lookups share no mutable state.
 */
#include "core/types/families.h"

namespace bw::types {

namespace {

// The values are positional, in the order of Family's fields: name, kind, width, Arrow format,
// stored type. The last two are both string views, so swapping them would still compile. A width
// of 0 means the name alone does not fix the size: Decimal has 0 because its precision decides,
// while Decimal64 has 8. The stored types of the geo rows name other rows, as MultiPolygon leads
// to Polygon, Ring, Point and at last a Tuple, so a renamed row must be renamed there too.
constexpr Family families[] = {
    {"UInt8", Kind::value, 1, "C", {}},
    {"UInt16", Kind::value, 2, "S", {}},
    {"UInt32", Kind::value, 4, "I", {}},
    {"UInt64", Kind::value, 8, "L", {}},
    {"UInt128", Kind::value, 16, "w:16", {}},
    {"UInt256", Kind::value, 32, "w:32", {}},
    {"Int8", Kind::value, 1, "c", {}},
    {"Int16", Kind::value, 2, "s", {}},
    {"Int32", Kind::value, 4, "i", {}},
    {"Int64", Kind::value, 8, "l", {}},
    {"Int128", Kind::value, 16, "w:16", {}},
    {"Int256", Kind::value, 32, "w:32", {}},
    {"Float32", Kind::value, 4, "f", {}},
    {"Float64", Kind::value, 8, "g", {}},
    {"BFloat16", Kind::value, 2, {}, {}},
    {"Bool", Kind::value, 1, {}, {}},
    {"String", Kind::value, 0, {}, {}},
    {"FixedString", Kind::value, 0, {}, {}},
    {"UUID", Kind::value, 16, {}, {}},
    {"IPv4", Kind::value, 4, "I", {}},
    {"IPv6", Kind::value, 16, "w:16", {}},
    {"Date", Kind::value, 2, {}, {}},
    {"Date32", Kind::value, 4, "tdD", {}},
    {"DateTime", Kind::value, 4, {}, {}},
    {"DateTime64", Kind::value, 8, {}, {}},
    {"Time", Kind::value, 4, {}, {}},
    {"Time64", Kind::value, 8, {}, {}},
    {"Decimal", Kind::value, 0, {}, {}},
    {"Decimal32", Kind::value, 4, {}, {}},
    {"Decimal64", Kind::value, 8, {}, {}},
    {"Decimal128", Kind::value, 16, {}, {}},
    {"Decimal256", Kind::value, 32, {}, {}},
    {"Enum8", Kind::value, 1, {}, {}},
    {"Enum16", Kind::value, 2, {}, {}},
    {"IntervalNanosecond", Kind::value, 8, "l", {}},
    {"IntervalMicrosecond", Kind::value, 8, "l", {}},
    {"IntervalMillisecond", Kind::value, 8, "l", {}},
    {"IntervalSecond", Kind::value, 8, "l", {}},
    {"IntervalMinute", Kind::value, 8, "l", {}},
    {"IntervalHour", Kind::value, 8, "l", {}},
    {"IntervalDay", Kind::value, 8, "l", {}},
    {"IntervalWeek", Kind::value, 8, "l", {}},
    {"IntervalMonth", Kind::value, 8, "l", {}},
    {"IntervalQuarter", Kind::value, 8, "l", {}},
    {"IntervalYear", Kind::value, 8, "l", {}},
    {"Nothing", Kind::value, 1, {}, {}},
    {"Nullable", Kind::nullable, 0, {}, {}},
    {"Array", Kind::array, 0, {}, {}},
    {"Tuple", Kind::tuple, 0, {}, {}},
    {"Map", Kind::map, 0, {}, {}},
    {"Nested", Kind::nested, 0, {}, {}},
    {"LowCardinality", Kind::low_cardinality, 0, {}, {}},
    {"Variant", Kind::variant, 0, {}, {}},
    {"Dynamic", Kind::dynamic, 0, {}, {}},
    {"JSON", Kind::json, 0, {}, {}},
    {"Point", Kind::geo, 0, {}, "Tuple(Float64, Float64)"},
    {"Ring", Kind::geo, 0, {}, "Array(Point)"},
    {"LineString", Kind::geo, 0, {}, "Array(Point)"},
    {"MultiLineString", Kind::geo, 0, {}, "Array(LineString)"},
    {"Polygon", Kind::geo, 0, {}, "Array(Ring)"},
    {"MultiPolygon", Kind::geo, 0, {}, "Array(Polygon)"},
    // Any one of them, in the order ClickHouse sorts a Variant's types.
    {"Geometry", Kind::geo, 0, {}, "Variant(LineString, MultiLineString, MultiPolygon, Point, Polygon, Ring)"},
    {"SimpleAggregateFunction", Kind::simple_aggregate, 0, {}, {}},
    {"AggregateFunction", Kind::aggregate_state, 0, {}, {}},
    {"Object", Kind::object, 0, {}, {}},
};

}  // namespace

// Takes the bare name without arguments: Array is found, Array(Int8) is not. The pointer refers to
// static storage, so it stays valid for the whole run and the caller must not free it.
const Family* find_family(std::string_view name) noexcept {
    for (const Family& family : families) {
        // Compares the whole name, case included, so uint8 does not find UInt8.
        if (family.name == name) return &family;
    }
    return nullptr;
}

}  // namespace bw::types
