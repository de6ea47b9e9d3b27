// Every use of the interpreter's private API, in one place. Each is something the public API has no
// equivalent for at the speed the package needs; each is checked against the versions it was written
// for, so that a new interpreter fails the build here instead of misbehaving at run time.
#pragma once
#include <Python.h>

#include <cstdint>

#if PY_VERSION_HEX < 0x030E0000 || PY_VERSION_HEX >= 0x030F0000
#error "bw/private_api.h is written for CPython 3.14: check each use below against this interpreter"
#endif

namespace bw::private_api {

// Grows or shrinks a bytes object that nothing else holds, in place (moved by the allocator without
// a copy when it can). On failure `*bytes` is released and set to null. (_PyBytes_Resize)
inline int resize_bytes(PyObject** bytes, Py_ssize_t size) noexcept { return _PyBytes_Resize(bytes, size); }

// The attribute `name` of `type` by the type's own method resolution, without the instance
// dictionary and without running descriptors: a new reference, or null (no exception) when there is
// none. (_PyType_LookupRef)
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept { return _PyType_LookupRef(type, name); }

// An int's digits as the interpreter keeps them (cpython/longintrepr.h): what its own inline functions
// read, for a reader that cannot afford a call per value.
struct IntDigits {
    const digit* digits;  // least significant first; at least one, even for zero
    uintptr_t count;      // how many are there (0 for zero)
    bool negative;
};

inline IntDigits int_digits(PyObject* number) noexcept {
    const _PyLongValue& value = reinterpret_cast<const PyLongObject*>(number)->long_value;
    return {value.ob_digit, value.lv_tag >> _PyLong_NON_SIZE_BITS, (value.lv_tag & _PyLong_SIGN_MASK) == 2};
}

}  // namespace bw::private_api
