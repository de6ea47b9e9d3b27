// A view of an object's bytes through the buffer protocol, released when it goes out of scope.
#pragma once
#include <Python.h>

namespace bw {

class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (view_.obj) PyBuffer_Release(&view_);
    }

    // False with an exception set where `obj` has no contiguous bytes to give.
    bool open(PyObject* obj) noexcept {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) == 0) return true;
        view_.obj = nullptr;  // nothing to release
        return false;
    }

    const unsigned char* data() const noexcept { return static_cast<const unsigned char*>(view_.buf); }
    Py_ssize_t size() const noexcept { return view_.len; }

private:
    Py_buffer view_{};
};

}  // namespace bw
