// The DType instance record and method table, for extension modules that call DType natively.
// Take the table from the nameless capsule under `__vtable__` in the type's own dictionary.
//
// Every entry takes the object first (borrowed); object arguments are borrowed, object results are new
// references. Entries with an object result fail with null; the others fail by leaving an exception
// set, so their callers test PyErr_Occurred() after each call. Entries 3 to 7 take a skip-override
// flag last: 0 honours a Python subclass's override of the operation, non-zero runs DType's own code.
#pragma once
#include <Python.h>
#include <cstdint>

struct DTypeObject;

struct DTypeVTable {
    // The value of row `index` (negative counts from the end of the null map); None for a null row.
    PyObject* (*read_dtype)(DTypeObject* self, int index);
    // Encodes one row into the write buffers.
    void (*write_dtype)(DTypeObject* self, PyObject* value);
    void (*skip)(DTypeObject* self, int skip_dispatch);
    PyObject* (*read)(DTypeObject* self, int skip_dispatch);
    // Bytes the row added to the buffers.
    unsigned long long (*write)(DTypeObject* self, PyObject* value, int skip_dispatch);
    unsigned long long (*tell)(DTypeObject* self, int skip_dispatch);
    PyObject* (*clear)(DTypeObject* self, int skip_dispatch);
};

struct DTypeObject {
    PyObject_HEAD
    DTypeVTable* vtab;
    PyObject* fileobj;          // the stream a column body is read from
    PyObject* dtype;            // the value codec: name, read(...), write(...)
    PyObject* name;             // str or None: the codec's type name
    int16_t is_float;           // non-zero when the type name contains "Float": NaN is then a value, not a null
    PyObject* is_nullable;      // truth: a null map precedes the values, each row carries a null flag
    PyObject* length;           // width of one value in bytes, or None for length-prefixed values
    PyObject* precision;        // type parameters, handed to the codec unchanged
    PyObject* scale;
    PyObject* tzinfo;
    PyObject* enumcase;
    unsigned long long total_rows;  // rows to read; when writing, rows collected since the last clear
    PyObject* nullable_map;     // list or None: the null flags read, one per row
    PyObject* nullable_buffer;  // list or None: encoded null flags, one bytes chunk per written row
    PyObject* writable_buffer;  // list or None: encoded values, one bytes chunk per written row
    unsigned long long pos;     // total length of the chunks in both buffers
};
