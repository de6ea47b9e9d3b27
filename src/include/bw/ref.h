// Owned references. A Ref is the one owner of the reference it holds and releases it when it goes
// out of scope, so an early return on an error path never leaks.
#pragma once
#include <Python.h>
#include <utility>

namespace bw {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept { reset(other.release()); return *this; }
    ~Ref() { Py_XDECREF(obj_); }

    // Takes over a new reference (null is allowed: it reports a failed call).
    static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    // Takes a new reference to a borrowed object.
    static Ref borrow(PyObject* obj) noexcept { return Ref(Py_XNewRef(obj)); }

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    // Gives the reference away, e.g. as a function's result.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    // Replaces the held reference, releasing the old one only after the new one is in place, so a
    // finaliser that looks at the owner never sees a released object.
    void reset(PyObject* obj = nullptr) noexcept {
        PyObject* old = std::exchange(obj_, obj);
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// Stores a new strong reference into an object field that must never hold null: `nullptr` stores None.
// The old value is released last, for the same reason as in Ref::reset.
inline void set_field(PyObject*& field, PyObject* value) noexcept {
    PyObject* old = field;
    field = Py_NewRef(value ? value : Py_None);
    Py_XDECREF(old);
}

}  // namespace bw
