// A growing run of bytes that encoders append to, and the bytes object it becomes.
//
// BrackwellByteSink is a plain C record, so that one extension module can hand its buffer to the
// encoders of another through a capsule table: the encoder appends through `grow` without knowing how
// the owner stores the bytes. bw::BytesSink keeps them in a bytes object of its own, which it hands
// out at the end without copying them.
#pragma once
#include <Python.h>

#include <cstring>
#include <utility>

#include "bw/private_api.h"

extern "C" {
struct BrackwellByteSink {
    char* data;
    Py_ssize_t size;      // bytes written
    Py_ssize_t capacity;  // bytes `data` has room for
    // Makes room for at least `extra` bytes more than `size` (`data` may move): 0, or -1 with an
    // exception set, after which the sink may have lost what it held (its size is then 0).
    int (*grow)(struct BrackwellByteSink* sink, Py_ssize_t extra);
};
}

namespace bw {

// Room for `size` more bytes at the end of the sink, to be counted in by adding to `sink.size`; null
// with an exception set when it cannot be had.
inline char* reserve(BrackwellByteSink& sink, Py_ssize_t size) noexcept {
    if (size > sink.capacity - sink.size && sink.grow(&sink, size) < 0) return nullptr;
    return sink.data + sink.size;
}

inline bool append(BrackwellByteSink& sink, const char* data, Py_ssize_t size) noexcept {
    char* out = reserve(sink, size);
    if (!out) return false;
    std::memcpy(out, data, static_cast<std::size_t>(size));
    sink.size += size;
    return true;
}

class BytesSink : public BrackwellByteSink {
public:
    // `expected`: the bytes the sink will probably take; it grows past that as needed.
    explicit BytesSink(Py_ssize_t expected) noexcept : BrackwellByteSink{nullptr, 0, 0, grow_bytes}, expected_(expected) {}
    BytesSink(const BytesSink&) = delete;
    BytesSink& operator=(const BytesSink&) = delete;
    ~BytesSink() { Py_XDECREF(bytes_); }

    // The bytes written, as a bytes object; the sink is empty afterwards. Null with an exception set.
    PyObject* finish() noexcept {
        PyObject* result;
        if (size <= 1) {
            // The interpreter's shared empty and one-byte objects, as PyBytes_FromStringAndSize gives.
            result = PyBytes_FromStringAndSize(size ? data : "", size);
            Py_CLEAR(bytes_);
        } else {
            // Shrinking leaves the bytes where they are.
            result = std::exchange(bytes_, nullptr);
            if (size != capacity && private_api::resize_bytes(&result, size) < 0) result = nullptr;
        }
        data = nullptr;
        size = capacity = 0;
        return result;
    }

private:
    static int grow_bytes(BrackwellByteSink* base, Py_ssize_t extra) noexcept {
        auto* sink = static_cast<BytesSink*>(base);
        if (extra > PY_SSIZE_T_MAX - sink->size) {
            PyErr_NoMemory();
            return -1;
        }
        Py_ssize_t capacity = sink->size + extra;
        // Doubling keeps appends amortised constant; the first size is what the owner expects.
        const Py_ssize_t preferred = sink->capacity ? (sink->capacity <= PY_SSIZE_T_MAX / 2 ? 2 * sink->capacity : PY_SSIZE_T_MAX)
                                                    : sink->expected_;
        if (preferred > capacity) capacity = preferred;
        if (!sink->bytes_) {
            sink->bytes_ = PyBytes_FromStringAndSize(nullptr, capacity);
            if (!sink->bytes_) return -1;
        } else {
            PyObject* resized = sink->bytes_;
            // On failure the object is gone (the interpreter frees it): the sink starts again empty.
            if (private_api::resize_bytes(&resized, capacity) < 0) {
                sink->bytes_ = nullptr;
                sink->data = nullptr;
                sink->size = sink->capacity = 0;
                return -1;
            }
            sink->bytes_ = resized;
        }
        sink->data = PyBytes_AS_STRING(sink->bytes_);
        sink->capacity = capacity;
        return 0;
    }

    Py_ssize_t expected_;
    PyObject* bytes_ = nullptr;  // owns `data` once anything has been reserved
};

}  // namespace bw
