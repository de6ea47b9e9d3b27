// The type tree's face to Python: a type name given as str parsed (with the parser's errors as
// Python's), and a tree as the tuples parse_type gives.
#pragma once
#include <Python.h>

#include "core/types/type.h"

namespace bw::types {

// The tree of a str type name; null with ValueError (malformed) or RecursionError (nested beyond
// what the parser follows) set.
TypePtr parse(PyObject* text);

// (name, args) as parse_type gives it: a number is int or float, a string literal str (bytes that
// are not UTF-8 as surrogate escapes), a type (name, args), `x = y` the pair (x, y), a named element
// (field name, type), a field name and a path (field name, path), a skip by pattern ("SKIP REGEXP",
// pattern). A new reference, or null with an exception set.
PyObject* to_python(const Type& type);

}  // namespace bw::types
