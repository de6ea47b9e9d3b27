// Python ints and little-endian integers of up to 8 bytes, as ClickHouse stores its integer types:
// what the value codecs encode with, and what the row writers test a value's width by while encoding
// it.
#pragma once
#include <Python.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "bw/private_api.h"

namespace bw {

// The first `size` bytes (up to 8) at `p`, little-endian.
// (On a little-endian host a copy, which the compiler turns into one load or store.)
inline uint64_t load_le(const char* p, std::size_t size) noexcept {
    uint64_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&value, p, size);
    } else {
        for (std::size_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    return value;
}

inline void store_le(uint64_t value, char* p, std::size_t size) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &value, size);
    } else {
        for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<char>(value >> (8 * i));
    }
}

// An exact int as `size` (up to 8) bytes of little-endian two's complement (unsigned when `is_signed`
// is false), by way of a native integer. Returns false, with no exception set, for an int that does
// not fit (the bytes at `out` are then meaningless): the caller works out the error, or tries another
// width.
// The digits are read as the interpreter keeps them (bw/private_api.h): a call per value would cost
// more than the rest of the encoding. The reading does not branch on the number of digits or the sign, which vary at random in real columns.
[[gnu::always_inline]] inline bool store_small_int(PyObject* number, char* out, Py_ssize_t size, bool is_signed) {
    constexpr uintptr_t digits_in_64_bits = (64 + PyLong_SHIFT - 1) / PyLong_SHIFT;
    const bw::private_api::IntDigits value = bw::private_api::int_digits(number);
    const uintptr_t digit_count = value.count;
    if (digit_count > digits_in_64_bits) return false;
    // Digits past the count are not there: the last one there is read again and masked out. (Every
    // int has room for one digit, which zero leaves undefined.)
    const uintptr_t last_digit = digit_count - (digit_count != 0);
    uint64_t magnitude = 0;
    bool fits = true;
    for (uintptr_t i = 0; i < digits_in_64_bits; ++i) {
        const uint64_t next = value.digits[std::min(i, last_digit)] & (uint64_t{0} - (i < digit_count));
        const uintptr_t shift = i * PyLong_SHIFT;
        magnitude |= next << shift;
        if (shift + PyLong_SHIFT > 64) fits &= (next >> (64 - shift)) == 0;
    }
    const uint64_t negative = value.negative;
    const int bits = static_cast<int>(8 * size);
    if (is_signed) fits &= magnitude < (uint64_t{1} << (bits - 1)) + negative;  // -2**(bits-1) to 2**(bits-1) - 1
    else fits &= negative == 0 && (bits == 64 || magnitude < (uint64_t{1} << bits));
    store_le((magnitude ^ (0 - negative)) + negative, out, static_cast<std::size_t>(size));  // two's complement
    return fits;
}

}  // namespace bw
