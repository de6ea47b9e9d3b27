// Reading ClickHouse's VarUInt from the caller's binary file object; the prefix's own encoding is in
// core/wire/varuint.h.
#pragma once
#include <Python.h>
#include <cstdint>
#include "bw/ref.h"
#include "bw/stream.h"
#include "core/wire/varuint.h"

namespace bw {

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

}  // namespace bw
