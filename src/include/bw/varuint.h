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

// Reads one length prefix from the file object, one byte per read(1) call so that nothing after it
// is consumed. Returns false with an exception set (EOFError for a stream that ends inside it).
inline bool read_varuint(PyObject* fileobj, uint64_t* out) noexcept {
    uint64_t result = 0;
    for (int i = 0; i < max_varuint_bytes; ++i) {
        Ref data = read_exact(fileobj, 1, "a length prefix");
        if (!data) return false;
        const uint64_t byte = static_cast<unsigned char>(PyBytes_AS_STRING(data.get())[0]);
        if (i == max_varuint_bytes - 1) {
            // The tenth byte carries only the 64th bit and must end the prefix.
            if (byte & 0x80) {
                PyErr_SetString(PyExc_ValueError, "length prefix is longer than 10 bytes");
                return false;
            }
            if (byte > 1) {
                PyErr_SetString(PyExc_ValueError, "length prefix does not fit in 64 bits");
                return false;
            }
        }
        result |= (byte & 0x7f) << (7 * i);
        if (!(byte & 0x80)) break;
    }
    *out = result;
    return true;
}

}  // namespace bw
