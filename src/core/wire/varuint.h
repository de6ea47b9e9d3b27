// ClickHouse's VarUInt (unsigned LEB128: 7 value bits per byte, low bits first, the high bit set on
// every byte but the last), over plain bytes. It prefixes every string: the length module's
// read_length, the String codec, the column header and the binary type names all encode and decode it
// here (bw/varuint.h adds reading it from a Python file object).
#pragma once
#include <cstddef>
#include <cstdint>

namespace bw {

inline constexpr int max_varuint_bytes = 10;  // 64 bits at 7 bits per byte

// Writes `value` to `out` (room for max_varuint_bytes) and returns the number of bytes written.
inline std::ptrdiff_t encode_varuint(uint64_t value, char* out) noexcept {
    std::ptrdiff_t size = 0;
    do {
        const auto low = static_cast<char>(value & 0x7f);
        value >>= 7;
        out[size++] = static_cast<char>(low | (value ? 0x80 : 0));
    } while (value);
    return size;
}

inline std::ptrdiff_t varuint_size(uint64_t value) noexcept {
    std::ptrdiff_t size = 1;
    while (value >>= 7) ++size;
    return size;
}

// Takes the `index`th byte (from 0) of a prefix into `value`. Returns true when more bytes follow;
// false when the prefix ends with this byte, or is invalid, which *problem then names (else null).
inline bool varuint_continues(int index, unsigned char byte, uint64_t* value, const char** problem) noexcept {
    *problem = nullptr;
    if (index == max_varuint_bytes - 1) {
        // The tenth byte carries only the 64th bit and must end the prefix.
        if (byte & 0x80) *problem = "length prefix is longer than 10 bytes";
        else if (byte > 1) *problem = "length prefix does not fit in 64 bits";
        if (*problem) return false;
    }
    *value |= static_cast<uint64_t>(byte & 0x7f) << (7 * index);
    return byte & 0x80;
}

// Decodes one length prefix from the bytes from *next up to `end`, and moves *next past it. Returns
// false, with *next unchanged, when they end first or hold an invalid prefix.
inline bool decode_varuint(const char** next, const char* end, uint64_t* out) noexcept {
    uint64_t result = 0;
    const char* problem;
    const char* p = *next;
    for (int i = 0;; ++i) {
        if (p == end) return false;
        if (!varuint_continues(i, static_cast<unsigned char>(*p++), &result, &problem)) break;
    }
    if (problem) return false;
    *next = p;
    *out = result;
    return true;
}

}  // namespace bw
