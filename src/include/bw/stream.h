// Reading from the caller's binary file object.
#pragma once
#include <Python.h>
#include "bw/ref.h"

namespace bw {

// Calls fileobj.read(size) and checks that exactly `size` bytes came back as a bytes object. A short
// read is the end of the stream: EOFError naming `what` was being read. Returns a new reference.
inline Ref read_exact(PyObject* fileobj, Py_ssize_t size, const char* what) noexcept {
    static PyObject* read_name = PyUnicode_InternFromString("read");
    if (!read_name) return {};
    Ref count = Ref::steal(PyLong_FromSsize_t(size));
    if (!count) return {};
    PyObject* args[] = {fileobj, count.get()};
    Ref data = Ref::steal(PyObject_VectorcallMethod(read_name, args, 2, nullptr));
    if (!data) return {};
    if (!PyBytes_Check(data.get())) {
        PyErr_Format(PyExc_TypeError, "file object's read() returned %.200s, expected bytes",
                     Py_TYPE(data.get())->tp_name);
        return {};
    }
    const Py_ssize_t got = PyBytes_GET_SIZE(data.get());
    if (got < size) {
        PyErr_Format(PyExc_EOFError, "unexpected end of stream reading %s (needed %zd bytes, got %zd)", what, size, got);
        return {};
    }
    if (got > size) {
        PyErr_Format(PyExc_ValueError, "file object's read(%zd) returned %zd bytes", size, got);
        return {};
    }
    return data;
}

}  // namespace bw
