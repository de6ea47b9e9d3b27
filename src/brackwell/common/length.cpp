// Length prefixes of variable-width values: ClickHouse's VarUInt, unsigned LEB128 with 7 value bits
// per byte, low bits first, the high bit set on every byte but the last.
#include "brackwell/common/length.h"

#include <cstdint>

#include "bw/args.h"
#include "bw/convert.h"
#include "bw/module.h"
#include "bw/stream.h"

namespace {

constexpr int max_varuint_bytes = 10;  // 64 bits at 7 bits per byte

unsigned long long read_length(PyObject* fileobj) {
    uint64_t result = 0;
    for (int i = 0; i < max_varuint_bytes; ++i) {
        bw::Ref data = bw::read_exact(fileobj, 1, "a length prefix");
        if (!data) return 0;
        const uint64_t byte = static_cast<unsigned char>(PyBytes_AS_STRING(data.get())[0]);
        // The tenth byte may only carry the 64th bit.
        if (i == max_varuint_bytes - 1 && byte > 1) {
            PyErr_SetString(PyExc_ValueError, "length prefix does not fit in 64 bits");
            return 0;
        }
        result |= (byte & 0x7f) << (7 * i);
        if (!(byte & 0x80)) return result;
    }
    PyErr_SetString(PyExc_ValueError, "length prefix is longer than 10 bytes");
    return 0;
}

PyObject* encode_length(uint64_t value) {
    char buffer[max_varuint_bytes];
    Py_ssize_t size = 0;
    do {
        const auto low = static_cast<char>(value & 0x7f);
        value >>= 7;
        buffer[size++] = static_cast<char>(low | (value ? 0x80 : 0));
    } while (value);
    return PyBytes_FromStringAndSize(buffer, size);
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
    if (!bw::to_u64(values[0], &length)) return nullptr;
    return encode_length(length);
}

PyMethodDef functions[] = {
    {"read_length", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_read_length)),
     METH_FASTCALL | METH_KEYWORDS, "read_length(fileobj)\n--\n\nRead one VarUInt length prefix."},
    {"write_length", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_write_length)),
     METH_FASTCALL | METH_KEYWORDS, "write_length(length)\n--\n\nEncode a length as a VarUInt."},
    {},
};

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

PyMODINIT_FUNC PyInit_length() { return PyModuleDef_Init(&definition); }
