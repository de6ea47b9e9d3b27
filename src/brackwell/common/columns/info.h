// The ColumnInfo instance record and method table, for extension modules that bind the type.
// A column's description: its name, its ClickHouse type name and row count, the encoded column
// header, and what make_dtype needs to build the column's DType (the value codec and type parameters).
#pragma once
#include <Python.h>

struct ColumnInfoObject;

struct ColumnInfoVTable {
    // A new DType for this column over `fileobj`, or null with an exception set.
    PyObject* (*make_dtype)(ColumnInfoObject* self, PyObject* fileobj);
};

struct ColumnInfoObject {
    PyObject_HEAD
    ColumnInfoVTable* vtab;
    PyObject* column;         // str or None: the column name
    PyObject* dtype;          // str or None: the ClickHouse type name as given
    unsigned long long total_rows;
    PyObject* header;         // bytes: name and type name, each as a VarUInt length and its bytes
    unsigned long long header_length;
    // The fields from here to inner_dtype are None while the description has no type name.
    PyObject* codec;          // the value codec for one value of the (inner) type
    PyObject* is_nullable;    // bool: Nullable(...) around the inner type
    PyObject* length;         // int width of one value, or None for length-prefixed values
    PyObject* precision;      // type parameters handed to the codec on every call
    PyObject* scale;
    PyObject* tzinfo;
    PyObject* enumcase;
    PyObject* inner_dtype;    // str: the type name inside Nullable(...), or the type name itself
    PyObject* weakreflist;
};

static_assert(sizeof(ColumnInfoObject) == 136, "column modules bind ColumnInfo by this record's size");
