// What the package knows about each ClickHouse type family, and the limits of the format, each said
// once: the type tree, the column descriptions, the value codecs and the Arrow code take them from
// here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bw::types {

// --- Limits ---------------------------------------------------------------------------------------

// Types nested deeper are refused. ClickHouse's own parser stops short of 150 levels; the nodes of a
// tree this deep still fit any stack.
inline constexpr int max_depth = 200;
// The parser's own guard: a name nested deeper than this is refused before it exhausts the stack
// (as a RecursionError where Python asks), however deep the types it names would be allowed.
inline constexpr int max_parse_depth = 1000;
// Rows are addressed by a 32-bit index, also the elements of all arrays of a column together.
inline constexpr int64_t max_elements = (int64_t{1} << 31) - 1;

inline constexpr long max_fixed_string_length = 0xFFFFFF;  // the largest FixedString ClickHouse accepts
inline constexpr long max_datetime64_precision = 9;
inline constexpr long max_time64_precision = 9;
inline constexpr long max_decimal_precision = 76;

// Decimal(P, S) stores value × 10^S in the smallest of Int32, Int64, Int128 and Int256 that holds P digits.
inline constexpr int decimal_width(long precision) {
    return precision <= 9 ? 4 : precision <= 18 ? 8 : precision <= 38 ? 16 : 32;
}

// --- State prefixes -------------------------------------------------------------------------------

// LowCardinality: the version of the dictionary serialization, written once per column before the
// bodies, and the bits of the word in front of each dictionary.
namespace low_cardinality {
inline constexpr uint64_t shared_dictionaries_with_additional_keys = 1;
inline constexpr uint64_t index_type_mask = 0xFF;
inline constexpr uint64_t need_global_dictionary = 1 << 8;
inline constexpr uint64_t has_additional_keys = 1 << 9;
inline constexpr uint64_t need_update_dictionary = 1 << 10;
inline constexpr uint64_t max_index = UINT32_MAX;  // indexes are written 4 bytes wide at most
}  // namespace low_cardinality

// Variant: the discriminator of a NULL row, the discriminators' serialization modes, and the most
// types one may hold.
namespace variant {
inline constexpr unsigned null_discriminator = 255;
inline constexpr std::size_t max_types = 254;  // discriminators are bytes, and 255 is NULL
inline constexpr uint64_t basic_discriminators = 0;
inline constexpr uint64_t compact_discriminators = 1;
}  // namespace variant

// Dynamic: its prefix's version that names its types (after the count of them twice), and the
// Variant member that holds the rows of types beyond max_types.
namespace dynamic {
inline constexpr uint64_t version_1 = 1;
inline constexpr uint64_t version_2 = 2;
inline constexpr uint64_t flattened = 3;
inline constexpr std::string_view shared_variant = "SharedVariant";
inline constexpr long default_max_types = 32;
// What a prefix may claim before it is taken for damage: the bytes of a type name (or of a JSON
// path), and the types a flattened Dynamic names, every type it holds.
inline constexpr uint64_t max_type_name = uint64_t{1} << 16;
inline constexpr uint64_t max_flattened_types = uint64_t{1} << 16;
}  // namespace dynamic

// JSON: its prefix's versions (the first names its dynamic paths after the count of them twice).
namespace json {
inline constexpr uint64_t version_1 = 0;
inline constexpr uint64_t as_string = 1;
inline constexpr uint64_t version_2 = 2;
inline constexpr uint64_t flattened = 3;
inline constexpr long default_max_dynamic_paths = 1024;
}  // namespace json

// --- Families -------------------------------------------------------------------------------------

enum class Kind {
    value,                // one value per row, in a codec's layout
    nullable,             // Nullable(T): a null map, then T's body
    array,                // Array(T): end offsets, then the elements' body
    tuple,                // Tuple(T1, ...): the elements' bodies one after another
    map,                  // Map(K, V): an Array of Tuple(K, V)
    nested,               // Nested(a T, ...): an Array of Tuple(a T, ...)
    low_cardinality,      // LowCardinality(T): a dictionary of T, then an index per row
    variant,              // Variant(T1, ...): discriminators, then each type's rows
    dynamic,              // Dynamic: a Variant of the types its prefix names
    json,                 // JSON: typed and dynamic paths
    geo,                  // Point, Ring, ...: names for the types they are stored as
    simple_aggregate,     // SimpleAggregateFunction(f, T): a column of T
    aggregate_state,      // AggregateFunction: states without a layout to read
    object,               // the old Object type: no value per row
};

struct Family {
    std::string_view name;
    Kind kind;
    std::size_t width;         // bytes per value when the family alone fixes it, else 0
    std::string_view arrow;    // the Arrow format whose values are ClickHouse's bytes as they are, if any
    std::string_view stored;   // for geo types: the type name they are stored as
};

// The family of a type name, or null for a name that has none.
const Family* find_family(std::string_view name) noexcept;

}  // namespace bw::types
