// Method calls by name, per row, without the per-row lookup where it cannot find anything new. Kept
// here because every module that calls a method of a caller's object once per row needs it.
#pragma once
#include <Python.h>
#include <utility>
#include "bw/private_api.h"
#include "bw/ref.h"

namespace bw {

// Calls obj.<name>(*args) exactly as PyObject_VectorcallMethod does, and remembers what the lookup
// found on the object's type. While that type keeps its version tag, the lookup cannot give anything
// else: the tag changes whenever the type, or any class in its MRO, is modified (the interpreter's own
// attribute caches rest on the same guarantee). Only lookups that involve nothing but the type are
// remembered: generic attribute lookup, no instance dictionary, and a method descriptor found in the
// MRO, which is then called with the object as its first argument, as PyObject_VectorcallMethod
// calls it. Anything else is looked up at every call. One instance serves one call site and one name, for
// the life of the process; it holds a reference to the last type and method it found, and is never
// destroyed, as it may outlive the interpreter. Like every call into the package's modules, it runs
// under the interpreter's global lock.
class MethodCache {
public:
    // args[0] is the object; nargsf and PY_VECTORCALL_ARGUMENTS_OFFSET as for PyObject_VectorcallMethod.
    PyObject* call(PyObject* name, PyObject* const* args, size_t nargsf) noexcept {
        PyTypeObject* type = Py_TYPE(args[0]);
        const bool known = type == type_ && version_ != 0 && type->tp_version_tag == version_;
        if (!known && !remember(type, name)) return PyObject_VectorcallMethod(name, args, nargsf, nullptr);
        // Held for the call, in which a nested call through this cache may replace it.
        Ref method = Ref::borrow(method_);
        return PyObject_Vectorcall(method.get(), args, nargsf, nullptr);
    }

private:
    bool remember(PyTypeObject* type, PyObject* name) noexcept {
        version_ = 0;
        if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset != 0 ||
            (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) || !PyUnicode_CheckExact(name) ||
            !PyUnstable_Type_AssignVersionTag(type)) {
            return false;
        }
        const unsigned int version = type->tp_version_tag;
        // What PyObject_VectorcallMethod looks up: the attribute as found in the MRO, not yet bound.
        Ref found = Ref::steal(private_api::type_lookup(type, name));
        if (!found || !(Py_TYPE(found.get())->tp_flags & Py_TPFLAGS_METHOD_DESCRIPTOR) ||
            type->tp_version_tag != version) {
            return false;
        }
        // The type is held so that no other type can take its address.
        PyObject* old_type = reinterpret_cast<PyObject*>(std::exchange(type_, type));
        PyObject* old_method = std::exchange(method_, found.release());
        Py_INCREF(type);
        version_ = version;
        Py_XDECREF(old_method);
        Py_XDECREF(old_type);
        return true;
    }

    PyTypeObject* type_ = nullptr;
    unsigned int version_ = 0;
    PyObject* method_ = nullptr;
};

}  // namespace bw
