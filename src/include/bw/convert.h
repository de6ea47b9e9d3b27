// The package's conversions of Python objects to native integers, and its exact-type checks.
#pragma once
#include <Python.h>
#include <climits>
#include <cstdint>
#include "bw/ref.h"

namespace bw {

// An int (or int subclass) as itself; anything else through its type's __int__, which must return an
// int. A strict int subclass from __int__ is accepted with a DeprecationWarning.
inline Ref as_int(PyObject* obj) noexcept {
    if (PyLong_Check(obj)) return Ref::borrow(obj);
    PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
    if (!number || !number->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return {};
    }
    Ref result = Ref::steal(number->nb_int(obj));
    if (!result || PyLong_CheckExact(result.get())) return result;
    if (!PyLong_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(result.get())->tp_name);
        return {};
    }
    if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                         "__int__ returned non-int (type %.200s).  The ability to return an instance of a strict "
                         "subclass of int is deprecated, and may be removed in a future version of Python.",
                         Py_TYPE(result.get())->tp_name) < 0) {
        return {};
    }
    return result;
}

// Each converter leaves *out untouched on failure.
inline bool to_u64(PyObject* obj, uint64_t* out) noexcept {
    Ref value = as_int(obj);
    if (!value) return false;
    if (PyLong_IsNegative(value.get()) == 1) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to unsigned PY_LONG_LONG");
        return false;
    }
    unsigned long long result = PyLong_AsUnsignedLongLong(value.get());
    if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    *out = result;
    return true;
}

inline bool to_i32(PyObject* obj, int32_t* out) noexcept {
    Ref value = as_int(obj);
    if (!value) return false;
    int result = PyLong_AsInt(value.get());
    if (result == -1 && PyErr_Occurred()) return false;
    *out = result;
    return true;
}

inline bool to_i16(PyObject* obj, int16_t* out) noexcept {
    int32_t wide;
    if (!to_i32(obj, &wide)) return false;
    if (wide < SHRT_MIN || wide > SHRT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to short");
        return false;
    }
    *out = static_cast<int16_t>(wide);
    return true;
}

// For a value assigned to a field, or returned where a type is declared: exactly `type`, or None.
inline bool expect_exact_or_none(PyObject* obj, PyTypeObject* type, const char* type_name) noexcept {
    if (obj == Py_None || Py_IS_TYPE(obj, type)) return true;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type_name, Py_TYPE(obj)->tp_name);
    return false;
}

// For an argument declared with an exact type that also admits None.
inline bool check_argument(PyObject* obj, PyTypeObject* type, const char* param) noexcept {
    if (obj == Py_None || Py_IS_TYPE(obj, type)) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
                 type->tp_name, Py_TYPE(obj)->tp_name);
    return false;
}

}  // namespace bw
