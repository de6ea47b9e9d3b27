// The type a Dynamic column stores a plain Python value as: what ClickHouse infers for the same value
// as a JSON literal, as far as a Python value says it, spelled as ClickHouse spells types.
#pragma once
#include <Python.h>

#include <string>

#include "bw/ref.h"

namespace bw::rows {

// The limits of the JSON column whose path a Dynamic column is: inside one, an array's elements are
// Nullable, and an array of objects is one of JSON objects with a quarter of the paths and half of
// the types.
struct JsonLimits {
    long max_paths;
    long max_types;
};

// The type of a plain value (not a Typed one) into *name; `json` null for a Dynamic column of its own.
// false with TypeError or ValueError set for a value no type is inferred for.
bool infer_type(PyObject* value, const JsonLimits* json, std::string* name);

// A value's type in a Dynamic column (`type_name`, for messages) into *name, and in *inner the value
// as its type's column takes it: a Typed value's own value under its type's spelling, a list, tuple
// or dict with the Typed values inside it unwrapped and, outside JSON, dicts as the tuples of their
// values. A Typed value's type is not checked to be one the package writes.
bool dynamic_type_of(PyObject* value, const std::string& type_name, const JsonLimits* json, std::string* name,
                     Ref* inner);

// A type name given as str, spelled as ClickHouse spells it; false with ValueError for a malformed one.
bool normal_name(PyObject* text, std::string* name);

// The Python classes a plain value is matched by.
struct ValueClasses {
    PyObject* typed;
    PyObject* decimal;
    PyObject* datetime;
    PyObject* date;
    PyObject* uuid;
    PyObject* ipv4;
    PyObject* ipv6;
};

// The classes values are matched by, and the abstract Mapping; set once when the module loads, before
// any writer exists, and never changed.
bool set_up_inference(ValueClasses classes, PyObject* mapping);

}  // namespace bw::rows
