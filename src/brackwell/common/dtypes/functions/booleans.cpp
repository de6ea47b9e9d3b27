// Null flags: one byte per row, 1 marks a null row.
#include "brackwell/common/dtypes/functions/booleans.h"

#include "bw/args.h"
#include "bw/module.h"
#include "bw/stream.h"

namespace {

// Shared by read_bool and append_flags, so both turn a byte into the same object. The cast to
// unsigned char matters where plain char is signed: 0x80 would otherwise be negative and slip past
// the `flag > 1` test. Byte 0x02 gives True when not strict and ValueError when strict.
PyObject* flag_value(char byte, bool strict) {
    const auto flag = static_cast<unsigned char>(byte);
    if (strict && flag > 1) {
        PyErr_Format(PyExc_ValueError, "invalid null flag byte 0x%02x (expected 0 or 1)", flag);
        return nullptr;
    }
    return PyBool_FromLong(flag != 0);
}

PyObject* read_bool(PyObject* fileobj, int /*skip_dispatch*/, brackwell_booleans_read_bool_options* options) {
    // `strict` counts only if `given` says the caller set it; null options or `given` 0 mean the
    // lenient reading.
    const bool strict = options && options->given >= 1 && options->strict;
    bw::Ref data = bw::read_exact(fileobj, 1, "a null flag");
    return data ? flag_value(PyBytes_AS_STRING(data.get())[0], strict) : nullptr;
}

// Lenient, to match read_bool without options. On failure the flags appended so far stay in the
// list, so a caller that needs all or nothing must undo them itself.
int append_flags(const char* data, Py_ssize_t count, PyObject* flags) {
    for (Py_ssize_t i = 0; i < count; ++i) {
        bw::Ref flag = bw::Ref::steal(flag_value(data[i], false));
        // PyList_Append takes its own reference; `flag` drops the one made here.
        if (!flag || PyList_Append(flags, flag.get()) < 0) return -1;
    }
    return 0;
}

PyObject* write_bool(PyObject* value, int /*skip_dispatch*/, brackwell_booleans_write_bool_options*) {
    const int truth = PyObject_IsTrue(value);
    // Must come before the pointer arithmetic below: -1 would point ahead of `bytes`.
    if (truth < 0) return nullptr;
    static const char bytes[] = {0, 1};
    return PyBytes_FromStringAndSize(bytes + truth, 1);
}

PyObject* py_read_bool(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[2];
    if (!bw::bind({"read_bool", {"fileobj", "strict"}, 1}, args, nargs, kwnames, values)) return nullptr;
    brackwell_booleans_read_bool_options options{1, 0};
    // An omitted `strict` leaves values[1] null and the default 0 in place; a truth test that
    // raises stores -1 and ends the call.
    if (values[1] && (options.strict = PyObject_IsTrue(values[1])) < 0) return nullptr;
    return read_bool(values[0], 0, &options);
}

PyObject* py_write_bool(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[1];
    if (!bw::bind({"write_bool", {"value"}, 1}, args, nargs, kwnames, values)) return nullptr;
    return write_bool(values[0], 0, nullptr);
}

PyMethodDef functions[] = {
    {"read_bool", bw::as_cfunction(py_read_bool),
     METH_FASTCALL | METH_KEYWORDS,
     "read_bool(fileobj, strict=False)\n--\n\n"
     "Read one null flag byte; True marks a null row. Any byte but 0 counts as true, unless\n"
     "strict is true: then a byte other than 0 or 1 raises ValueError."},
    {"write_bool", bw::as_cfunction(py_write_bool),
     METH_FASTCALL | METH_KEYWORDS, "write_bool(value)\n--\n\nEncode a null flag as one byte: b'\\x01' if value is true."},
    {},
};

// The casts to void* erase the function types, so each signature text has to change together with
// its function and the typedef in the header.
int exec_module(PyObject* module) {
    return bw::export_functions(module, {
        {"read_bool", BRACKWELL_READ_BOOL_SIGNATURE, reinterpret_cast<void*>(read_bool)},
        {"write_bool", BRACKWELL_WRITE_BOOL_SIGNATURE, reinterpret_cast<void*>(write_bool)},
        {"append_flags", BRACKWELL_APPEND_FLAGS_SIGNATURE, reinterpret_cast<void*>(append_flags)},
    }) ? 0 : -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {},
};

PyModuleDef definition = bw::module_def("booleans", "Null flags of Nullable columns, one byte per row.", functions, slots);

}  // namespace

PyMODINIT_FUNC PyInit_booleans() { return PyModuleDef_Init(&definition); }
