// The Column instance record and method table, for extension modules that bind the Column type.
// A Column is one column of a Native block as a whole: it builds its ColumnInfo and DType, caches the
// decoded rows, and counts the header plus the DType's bytes when writing.
#pragma once
#include <Python.h>

struct ColumnObject;

// Every entry takes the object (borrowed) first and the skip-override flag last: nonzero runs the
// built-in behaviour, zero first defers to an override defined in a Python subclass. Entries without
// an object result signal failure only by a pending exception.
struct ColumnVTable {
    void (*skip)(ColumnObject* self, int skip_dispatch);
    // A new reference to a list or None, or null with an exception set.
    PyObject* (*read)(ColumnObject* self, int skip_dispatch);
    unsigned long long (*write)(ColumnObject* self, PyObject* data, int skip_dispatch);
    unsigned long long (*tell)(ColumnObject* self, int skip_dispatch);
    // A new reference to bytes or None, or null with an exception set.
    PyObject* (*clear)(ColumnObject* self, int skip_dispatch);
};

struct ColumnObject {
    PyObject_HEAD
    ColumnVTable* vtab;
    PyObject* column;     // str or None: the column name
    PyObject* fileobj;    // the caller's stream, only handed to make_dtype
    PyObject* info;       // the ColumnInfo built for this column
    PyObject* dtype;      // what info.make_dtype returned, used only by method name
    PyObject* data;       // the cached rows (a list once read)
    PyObject* iter_data;  // the iterator over data that __next__ advances
    unsigned long long pos;  // bytes counted by write: header length plus the DType's results
};
