// ClickHouse's VarUInt (unsigned LEB128: 7 value bits per byte, low bits first, the high bit set on
// every byte but the last). It prefixes every string: the length module's read_length, the String
// codec and the column header all encode and decode it here.
#pragma once
#include <Python.h>
#include <cstdint>
#include "bw/ref.h"
#include "bw/stream.h"

namespace bw {

inline constexpr int max_varuint_bytes = 10;  // 64 bits at 7 bits per byte

// Writes `value` to `out` (room for max_varuint_bytes) and returns the number of bytes written.
inline Py_ssize_t encode_varuint(uint64_t value, char* out) noexcept {
    Py_ssize_t size = 0;
    do {
        const auto low = static_cast<char>(value & 0x7f);
        value >>= 7;
        out[size++] = static_cast<char>(low | (value ? 0x80 : 0));
    } while (value);
    return size;
}

inline Py_ssize_t varuint_size(uint64_t value) noexcept {
    Py_ssize_t size = 1;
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

// Reads one length prefix from the file object, one byte per read(1) call so that nothing after it
// is consumed. Returns false with an exception set (EOFError for a stream that ends inside it).
inline bool read_varuint(PyObject* fileobj, uint64_t* out) noexcept {
    uint64_t result = 0;
    const char* problem;
    for (int i = 0;; ++i) {
        Ref data = read_exact(fileobj, 1, "a length prefix");
        if (!data) return false;
        if (!varuint_continues(i, static_cast<unsigned char>(PyBytes_AS_STRING(data.get())[0]), &result, &problem)) break;
    }
    if (problem) {
        PyErr_SetString(PyExc_ValueError, problem);
        return false;
    }
    *out = result;
    return true;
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
