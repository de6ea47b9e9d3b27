// bench_floor: what the benchmarks measure DType's own per-row cost against. Built only for the
// benchmarks (CMake option BRACKWELL_BENCHMARKS), never installed by the package.
//
// Constant(name, value, chunk) is a value codec that does no work: `read(...)` returns `value` without
// touching the stream and `write(...)` returns `chunk`, whatever they are given. The functions make the
// same calls a DType makes, from native code, with nothing around them:
//   call_method(obj, name, args, n)  n calls obj.<name>(*args), looked up by name each time as DType does
//   dtype_write(dtype, value, n)     n calls of the DType method table's `write` entry (built-in code)
#include <Python.h>
#include <structmember.h>

#include <cstddef>

#include "brackwell/common/dtypes/objects/dtype.h"
#include "bw/args.h"
#include "bw/convert.h"
#include "bw/module.h"
#include "bw/ref.h"
#include "bw/static_type.h"

namespace {

// Holds three strong references taken in constant_new. Instances join cyclic garbage collection
// because value may be any object, including one that leads back to this codec.
struct ConstantObject {
    PyObject_HEAD
    PyObject* name;
    PyObject* value;
    PyObject* chunk;
};

ConstantObject* as_constant(PyObject* self) { return reinterpret_cast<ConstantObject*>(self); }

// The checks come before the allocation, so a wrong argument leaves nothing to undo. Nothing can
// fail after tp_alloc, and a caller never sees a half-filled object.
PyObject* constant_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* values[3];
    if (!bw::bind({"Constant", {"name", "value", "chunk"}, 3}, args, kwargs, values)) return nullptr;
    if (!bw::check_argument(values[0], &PyUnicode_Type, "name") || !bw::check_argument(values[2], &PyBytes_Type, "chunk")) {
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    as_constant(self)->name = Py_NewRef(values[0]);
    as_constant(self)->value = Py_NewRef(values[1]);
    as_constant(self)->chunk = Py_NewRef(values[2]);
    return self;
}

// Untracking comes first so that a collection started by one of the releases below cannot traverse
// a half-cleared object. Py_CLEAR accepts null, which value already is if constant_clear ran.
void constant_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_constant(self)->name);
    Py_CLEAR(as_constant(self)->value);
    Py_CLEAR(as_constant(self)->chunk);
    Py_TYPE(self)->tp_free(self);
}

// Only value is reported to the collector. The type is static, so instances need not visit it
// either.
int constant_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_constant(self)->value);
    return 0;
}

// Breaks a cycle through value but leaves chunk in place, which is why constant_write needs no
// null check and constant_read does.
int constant_clear(PyObject* self) {
    Py_CLEAR(as_constant(self)->value);
    return 0;
}

PyObject* constant_read(PyObject* self, PyObject* const*, Py_ssize_t, PyObject*) {
    PyObject* value = as_constant(self)->value;
    // value is null once constant_clear has run, and None stands in for it then.
    return Py_NewRef(value ? value : Py_None);
}

PyObject* constant_write(PyObject* self, PyObject* const*, Py_ssize_t, PyObject*) {
    return Py_NewRef(as_constant(self)->chunk);
}

template <auto Impl>
PyCFunction fastcall() {
    // The detour through void (*)(void) is the usual way to cast between unlike function types
    // without a compiler warning. The interpreter picks the real signature from the flags, so each
    // table entry must pair this with METH_FASTCALL | METH_KEYWORDS.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Impl));
}

PyMethodDef constant_methods[] = {
    {"read", fastcall<constant_read>(), METH_FASTCALL | METH_KEYWORDS, "read(*args) -> value; reads nothing."},
    {"write", fastcall<constant_write>(), METH_FASTCALL | METH_KEYWORDS, "write(*args) -> chunk; encodes nothing."},
    {},
};

PyMemberDef constant_members[] = {
    {"name", Py_T_OBJECT_EX, offsetof(ConstantObject, name), Py_READONLY, "The type name DType reads."},
    {},
};

PyTypeObject constant_type = [] {
    PyTypeObject type = bw::blank_static_type();
    type.tp_name = "bench_floor.Constant";
    type.tp_basicsize = sizeof(ConstantObject);
    type.tp_dealloc = constant_dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE;
    type.tp_doc = "Constant(name, value, chunk): a value codec that returns constants.";
    type.tp_traverse = constant_traverse;
    type.tp_clear = constant_clear;
    type.tp_methods = constant_methods;
    type.tp_members = constant_members;
    type.tp_new = constant_new;
    return type;
}();

bool take_count(PyObject* value, Py_ssize_t* count) {
    *count = PyLong_AsSsize_t(value);
    // -1 is also a valid number, so only a pending exception marks a failure. A count of -1
    // passes, and the loops then run zero times.
    return !(*count == -1 && PyErr_Occurred());
}

// The call DType makes per row: a method looked up by name, with room before the arguments for a
// bound callee's self.
PyObject* call_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[4];
    Py_ssize_t count;
    if (!bw::bind({"call_method", {"obj", "name", "args", "n"}, 4}, args, nargs, kwnames, values) ||
        !bw::check_argument(values[1], &PyUnicode_Type, "name") || !bw::check_argument(values[2], &PyTuple_Type, "args") ||
        !take_count(values[3], &count)) {
        return nullptr;
    }
    // Slot 0 is scratch, slot 1 holds obj and slots 2 to 7 the arguments, hence the limit of 6.
    // The references are borrowed.
    PyObject* call_args[8];
    const Py_ssize_t given = PyTuple_GET_SIZE(values[2]);
    if (given > 6) {
        PyErr_SetString(PyExc_ValueError, "at most 6 arguments");
        return nullptr;
    }
    call_args[1] = values[0];
    for (Py_ssize_t i = 0; i < given; ++i) call_args[2 + i] = PyTuple_GET_ITEM(values[2], i);
    // obj counts as the first argument: for a tuple of 2 the count is 3. The flag lets the callee
    // overwrite call_args[0] during the call, provided it restores it, so a bound method can
    // prepend self without copying the array.
    const size_t call_nargs = static_cast<size_t>(given + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    for (Py_ssize_t i = 0; i < count; ++i) {
        bw::Ref result = bw::Ref::steal(PyObject_VectorcallMethod(values[1], call_args + 1, call_nargs, nullptr));
        // The first exception ends the run and reaches the caller; earlier results are already
        // released, one per iteration.
        if (!result) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* dtype_write(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[3];
    Py_ssize_t count;
    if (!bw::bind({"dtype_write", {"dtype", "value", "n"}, 3}, args, nargs, kwnames, values) ||
        !take_count(values[2], &count)) {
        return nullptr;
    }
    // The table is fetched once, from the type, so the loop below times the entry alone without
    // any lookup. The capsule stays referenced until the function returns.
    bw::Ref capsule = bw::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(values[0])), "__vtable__"));
    if (!capsule) return nullptr;
    // A null name matches only a capsule created without one; anything else raises here.
    auto* table = static_cast<DTypeVTable*>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (!table) return nullptr;
    auto* dtype = reinterpret_cast<DTypeObject*>(values[0]);
    for (Py_ssize_t i = 0; i < count; ++i) {
        table->write(dtype, values[1], 1);
        // Failure is detected by the pending exception, since the return value of write is not
        // used.
        if (PyErr_Occurred()) return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef functions[] = {
    {"call_method", fastcall<call_method>(), METH_FASTCALL | METH_KEYWORDS,
     "call_method(obj, name, args, n): n native calls of obj.<name>(*args), results dropped."},
    {"dtype_write", fastcall<dtype_write>(), METH_FASTCALL | METH_KEYWORDS,
     "dtype_write(dtype, value, n): n calls of the DType method table's write entry, built-in code."},
    {},
};

int exec_module(PyObject* module) {
    if (PyType_Ready(&constant_type) < 0) return -1;
    // The module takes its own reference to the type, and a failure passes on as -1 with the
    // exception set.
    return PyModule_AddObjectRef(module, "Constant", reinterpret_cast<PyObject*>(&constant_type));
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {},
};

PyModuleDef definition = bw::module_def("bench_floor", "The benchmarks' floor: a codec that does no work.", functions, slots);

}  // namespace

// Returns the definition rather than a module: the import system creates the module from it and
// then runs exec_module, so definition and slots must have static storage.
PyMODINIT_FUNC PyInit_bench_floor() { return PyModuleDef_Init(&definition); }
