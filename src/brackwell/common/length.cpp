// Length prefixes of variable-width values: ClickHouse's VarUInt (bw/varuint.h), published for the
// dtype module and callable from Python.
#include "brackwell/common/length.h"

#include <cstdint>

#include "bw/args.h"
#include "bw/convert.h"
#include "bw/module.h"
#include "bw/varuint.h"

namespace {

// Converts length prefixes to integers and back for Python callers, and offers the reading half to
// native code as a function pointer. The Python entry points bind and convert their arguments,
// then call the same helpers. A failed native read shows only as a pending exception, since 0 is
// also a valid length.
unsigned long long read_length(PyObject* fileobj) {
    uint64_t length = 0;
    bw::read_varuint(fileobj, &length);
    return length;
}

// The encoder returns how many bytes it filled, and only those are copied: 300 becomes the two
// bytes AC 02.
PyObject* encode_length(uint64_t value) {
    char buffer[bw::max_varuint_bytes];
    return PyBytes_FromStringAndSize(buffer, bw::encode_varuint(value, buffer));
}

PyObject* py_read_length(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[1];
    if (!bw::bind({"read_length", {"fileobj"}, 1}, args, nargs, kwnames, values)) return nullptr;
    const unsigned long long length = read_length(values[0]);
    if (PyErr_Occurred()) return nullptr;
    return PyLong_FromUnsignedLongLong(length);
}

PyObject* py_write_length(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[1];
    if (!bw::bind({"write_length", {"length"}, 1}, args, nargs, kwnames, values)) return nullptr;
    uint64_t length;
    // length has no value until this conversion succeeds, so a failure must return here.
    if (!bw::to_u64(values[0], &length)) return nullptr;
    return encode_length(length);
}

PyMethodDef functions[] = {
    {"read_length", bw::as_cfunction(py_read_length),
     METH_FASTCALL | METH_KEYWORDS, "read_length(fileobj)\n--\n\n"
     "Read one VarUInt length prefix from the binary file object, one byte at a time, and return it.\n"
     "EOFError if the stream ends inside it, ValueError if it does not fit in 64 bits."},
    {"write_length", bw::as_cfunction(py_write_length),
     METH_FASTCALL | METH_KEYWORDS, "write_length(length)\n--\n\n"
     "Encode a length (0 to 2**64 - 1) as a VarUInt length prefix, 1 to 10 bytes."},
    {},
};

// The cast drops the function's type, so the signature string must stay in step with read_length
// and brackwell_read_length_fn.
int exec_module(PyObject* module) {
    return bw::export_functions(module, {
        {"read_length", BRACKWELL_READ_LENGTH_SIGNATURE, reinterpret_cast<void*>(read_length)},
    }) ? 0 : -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {},
};

PyModuleDef definition = bw::module_def("length", "Length prefixes (VarUInt) of variable-width values.", functions, slots);

}  // namespace

// Multi-phase initialisation: this returns the definition, and read_length is exported later, when
// the exec slot runs.
PyMODINIT_FUNC PyInit_length() { return PyModuleDef_Init(&definition); }
