// Methods kept as function objects in a type's own dictionary: looked up on an instance they give a
// bound method, and they carry a qualified name ("DType.read") and the defining module, like methods
// written in Python.
#pragma once
#include <Python.h>
#include <structmember.h>
#include "bw/args.h"
#include "bw/recursion.h"
#include "bw/ref.h"
#include "bw/static_type.h"

namespace bw {

struct MethodFunction {
    PyObject_HEAD
    PyMethodDef* def;     // METH_FASTCALL | METH_KEYWORDS; receives the instance as `self`
    PyTypeObject* owner;  // the defining type; static types live as long as the process
    PyObject* qualname;
    PyObject* module;
    vectorcallfunc vectorcall;
};

namespace detail {

inline PyObject* method_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* self = reinterpret_cast<MethodFunction*>(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "unbound method %U() needs an argument", self->qualname);
        return nullptr;
    }
    if (!PyObject_TypeCheck(args[0], self->owner)) {
        PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%.100s' object",
                     self->def->ml_name, self->owner->tp_name, Py_TYPE(args[0])->tp_name);
        return nullptr;
    }
    auto impl = reinterpret_cast<PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)(void)>(self->def->ml_meth));
    // Counted against the recursion limit as the interpreter's own built-in methods are: methods that
    // call each other by name (a Column that is its own dtype) run no Python frame that would stop them.
    RecursionGuard guard(" while calling a Python object");
    return guard ? impl(args[0], args + 1, nargs - 1, kwnames) : nullptr;
}

inline PyObject* method_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline void method_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<MethodFunction*>(self);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    PyObject_Free(self);
}

inline PyObject* method_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<MethodFunction*>(self)->qualname, self);
}

inline PyObject* method_name(PyObject* self, void*) {
    return PyUnicode_FromString(reinterpret_cast<MethodFunction*>(self)->def->ml_name);
}

inline PyObject* method_doc(PyObject* self, void*) {
    const char* doc = reinterpret_cast<MethodFunction*>(self)->def->ml_doc;
    return doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
}

inline PyGetSetDef method_getset[] = {
    {"__name__", method_name, nullptr, nullptr, nullptr},
    {"__doc__", method_doc, nullptr, nullptr, nullptr},
    {},
};

inline PyMemberDef method_members[] = {
    {"__qualname__", Py_T_OBJECT_EX, offsetof(MethodFunction, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(MethodFunction, module), Py_READONLY, nullptr},
    {},
};

// One copy per extension module; a module readies it before making its first method.
inline PyTypeObject method_function_type = [] {
    PyTypeObject type = blank_static_type();
    type.tp_name = "brackwell_method";
    type.tp_basicsize = sizeof(MethodFunction);
    type.tp_dealloc = method_dealloc;
    type.tp_vectorcall_offset = offsetof(MethodFunction, vectorcall);
    type.tp_repr = method_repr;
    type.tp_call = PyVectorcall_Call;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                    Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    type.tp_getset = method_getset;
    type.tp_members = method_members;
    type.tp_descr_get = method_get;
    return type;
}();

}  // namespace detail

inline bool is_method_of(PyObject* obj, PyCFunction impl) noexcept {
    return Py_IS_TYPE(obj, &detail::method_function_type) &&
           reinterpret_cast<MethodFunction*>(obj)->def->ml_meth == impl;
}

// Stores a method for `def` straight into the type's own dictionary (which an immutable type's
// setattr refuses) and invalidates the type's attribute cache.
inline bool install_method(PyTypeObject* owner, PyMethodDef* def, const char* module) noexcept {
    if (PyType_Ready(&detail::method_function_type) < 0) return false;
    // A static type's tp_name carries its module path; the qualified name starts at the type's own name.
    Ref type_qualname = Ref::steal(PyType_GetQualName(owner));
    if (!type_qualname) return false;
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%U.%s", type_qualname.get(), def->ml_name));
    Ref module_name = Ref::steal(PyUnicode_FromString(module));
    if (!qualname || !module_name) return false;
    auto* f = PyObject_New(MethodFunction, &detail::method_function_type);
    if (!f) return false;
    f->def = def;
    f->owner = owner;
    f->qualname = qualname.release();
    f->module = module_name.release();
    f->vectorcall = detail::method_call;
    Ref function = Ref::steal(reinterpret_cast<PyObject*>(f));
    if (PyDict_SetItemString(owner->tp_dict, def->ml_name, function.get()) < 0) return false;
    PyType_Modified(owner);
    return true;
}

}  // namespace bw
