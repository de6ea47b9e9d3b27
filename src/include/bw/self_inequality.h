// `value != value`, the test by which a NaN row is written as NULL.
#pragma once
#include <Python.h>

#include <cmath>

#include "bw/ref.h"

namespace bw {

// `value != value` where the answer is known without running any code: 1 for a float NaN, 0 for
// other built-in values, which always equal themselves; -1 when only the comparison can tell.
inline int known_self_inequality(PyObject* value) noexcept {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyLong_Type || type == &PyUnicode_Type || type == &PyBytes_Type || type == &PyBool_Type ||
        value == Py_None) {
        return 0;
    }
    return type == &PyFloat_Type ? std::isnan(PyFloat_AS_DOUBLE(value)) : -1;
}

// `value != value`, true for NaN; -1 with an exception when the comparison fails.
inline int is_unequal_to_itself(PyObject* value) noexcept {
    const int known = known_self_inequality(value);
    if (known >= 0) return known;
    Ref unequal = Ref::steal(PyObject_RichCompare(value, value, Py_NE));
    return unequal ? PyObject_IsTrue(unequal.get()) : -1;
}

}  // namespace bw
