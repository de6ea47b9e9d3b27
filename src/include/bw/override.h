// The rule by which a method-table entry defers to a Python-level override of its operation.
#pragma once
#include <Python.h>
#include "bw/convert.h"
#include "bw/function.h"
#include "bw/ref.h"

namespace bw {

// Finds the override to call for an entry entered with the skip-override flag zero. Leaves `found`
// empty when the built-in behaviour should run; returns false with an exception set when the lookup
// fails. Only types that Python code can give an override (heap types, abstract types, types with an
// instance dictionary) are looked at, so a plain instance of a static type never pays for a lookup.
inline bool find_override(PyObject* self, PyObject* name, PyCFunction builtin, Ref& found) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_dictoffset == 0 && !(type->tp_flags & (Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IS_ABSTRACT))) return true;
    Ref attribute = Ref::steal(PyObject_GetAttr(self, name));
    if (!attribute) return false;
    PyObject* function = PyMethod_Check(attribute.get()) ? PyMethod_GET_FUNCTION(attribute.get()) : attribute.get();
    if (!is_method_of(function, builtin)) found = std::move(attribute);
    return true;
}

// An override's result where the entry declares exactly `type` or None (a new reference, or null).
inline PyObject* exact_or_none_result(Ref result, PyTypeObject* type, const char* type_name) noexcept {
    if (result && !expect_exact_or_none(result.get(), type, type_name)) return nullptr;
    return result.release();
}

}  // namespace bw
