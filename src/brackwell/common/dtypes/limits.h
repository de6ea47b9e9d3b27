// The limits of ClickHouse's parameterised types and the byte widths they imply. The value codecs
// check the parameters of every call against them, and ColumnInfo the parameters of a type name.
#pragma once
#include <Python.h>

namespace brackwell {

inline constexpr long max_fixed_string_length = 0xFFFFFF;  // the largest FixedString ClickHouse accepts
inline constexpr long max_datetime64_precision = 9;
inline constexpr long max_time64_precision = 9;
inline constexpr long max_decimal_precision = 76;

// Decimal(P, S) stores value × 10^S in the smallest of Int32, Int64, Int128 and Int256 that holds P digits.
inline constexpr Py_ssize_t decimal_width(long precision) {
    return precision <= 9 ? 4 : precision <= 18 ? 8 : precision <= 38 ? 16 : 32;
}

}  // namespace brackwell
