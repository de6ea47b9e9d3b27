// Null flags of Nullable columns: one byte per row, 1 for a null row.
// Other extension modules bind these through the module's `__capi__` by the signature texts below.
#pragma once
#include <Python.h>

// Optional arguments of read_bool; `given` counts how many of the fields after it are set.
struct brackwell_booleans_read_bool_options {
    int given;
    int strict;  // reject flag bytes other than 0 and 1 (default: any non-zero byte is true)
};

// write_bool has no optional arguments yet; the record keeps its signature stable when it gains some.
struct brackwell_booleans_write_bool_options {
    int given;
};

#define BRACKWELL_READ_BOOL_SIGNATURE "PyObject *(PyObject *, int, struct brackwell_booleans_read_bool_options *)"
#define BRACKWELL_WRITE_BOOL_SIGNATURE "PyObject *(PyObject *, int, struct brackwell_booleans_write_bool_options *)"

typedef PyObject* (*brackwell_read_bool_fn)(PyObject*, int, brackwell_booleans_read_bool_options*);
typedef PyObject* (*brackwell_write_bool_fn)(PyObject*, int, brackwell_booleans_write_bool_options*);

// Null flags already in memory: appends to the list `flags` what read_bool without options would
// give for each of the `count` bytes at `data`. Returns 0, or -1 with an exception set.
#define BRACKWELL_APPEND_FLAGS_SIGNATURE "int (const char *, Py_ssize_t, PyObject *)"
typedef int (*brackwell_append_flags_fn)(const char*, Py_ssize_t, PyObject*);
