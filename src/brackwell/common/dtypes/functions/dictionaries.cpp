// Dictionary encoding of LowCardinality columns: the rows as indexes into a dictionary of distinct
// values, which grows by the values it has not seen yet. A lookup per row is the whole cost of
// writing such a column, so it runs here rather than as Python code per row.
#include <Python.h>

#include <cstdint>

#include "bw/args.h"
#include "bw/convert.h"
#include "bw/module.h"
#include "bw/ref.h"
#include "core/rows/dictionary.h"

namespace {

void store_le32(char* out, uint64_t index) {
    for (int byte = 0; byte < 4; ++byte) out[byte] = static_cast<char>(index >> (8 * byte));
}

PyObject* index_rows(PyObject* values, PyObject* lookup, uint64_t start) {
    const Py_ssize_t rows = PyList_GET_SIZE(values);
    if (rows > PY_SSIZE_T_MAX / 4) return PyErr_NoMemory();
    bw::Ref indexes = bw::Ref::steal(PyBytes_FromStringAndSize(nullptr, 4 * rows));
    bw::Ref added = bw::Ref::steal(PyDict_New());
    if (!indexes || !added) return nullptr;
    char* out = PyBytes_AS_STRING(indexes.get());
    // A value's __hash__ or __eq__ may change the list; each row is taken afresh, and a changed
    // length fails the call.
    for (Py_ssize_t row = 0; row < rows && PyList_GET_SIZE(values) == rows; ++row) {
        bw::Ref value = bw::Ref::steal(PyList_GetItemRef(values, row));
        uint64_t index;
        bool is_new;
        if (!value || !bw::rows::dictionary_index(value.get(), lookup, added.get(), start, index, is_new)) return nullptr;
        store_le32(out + 4 * row, index);
    }
    if (PyList_GET_SIZE(values) != rows) {
        PyErr_SetString(PyExc_RuntimeError, "index_rows(): the list of values changed size during the lookup");
        return nullptr;
    }
    return PyTuple_Pack(2, indexes.get(), added.get());
}

PyObject* py_index_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[3];
    if (!bw::bind({"index_rows", {"values", "lookup", "start"}, 3}, args, nargs, kwnames, values)) return nullptr;
    if (!PyList_Check(values[0]) || !PyDict_Check(values[1])) {
        PyErr_Format(PyExc_TypeError, "index_rows() takes a list and a dict, not %.200s and %.200s",
                     Py_TYPE(values[0])->tp_name, Py_TYPE(values[1])->tp_name);
        return nullptr;
    }
    uint64_t start;
    if (!bw::to_u64(values[2], &start)) return nullptr;
    return index_rows(values[0], values[1], start);
}

PyMethodDef functions[] = {
    {"index_rows", bw::as_cfunction(py_index_rows),
     METH_FASTCALL | METH_KEYWORDS,
     "index_rows(values, lookup, start)\n--\n\n"
     "The dictionary index of every value in the list: lookup's index for a value lookup holds (a dict\n"
     "of values to ints), and for any other value a new index, counting from start in the order the\n"
     "values first appear. Returns (indexes, added): the indexes as 4-byte little-endian unsigned\n"
     "integers, and a dict of the new values and their indexes. Neither argument is changed. An index\n"
     "beyond 2**32 - 1 raises OverflowError."},
    {},
};

PyModuleDef_Slot slots[] = {
    {},
};

PyModuleDef definition = bw::module_def("dictionaries", "Dictionary encoding of LowCardinality columns.", functions, slots);

}  // namespace

PyMODINIT_FUNC PyInit_dictionaries() { return PyModuleDef_Init(&definition); }
