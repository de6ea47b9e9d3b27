// The row writer of JSON columns: a column per typed path, a Dynamic column per dynamic path (up to
// max_dynamic_paths of them, in the order their first rows bring them, written sorted by path), and
// the shared data holding the paths beyond them, per row, as (path, RowBinary Dynamic value) pairs.
#pragma once
#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "bw/ref.h"
#include "core/rows/writers.h"

namespace bw::rows {

// A typed path: its writer, and the value it holds in a row without it (its type's default).
struct TypedPath {
    std::string path;
    Child writer;
    Ref default_value;
};

// What a JSON writer asks of Python: whether a SKIP leaves a path out (null when the type has none),
// the writer of a new dynamic path, and the shared data's bytes of a value.
struct JsonHooks {
    Ref skips;         // path -> bool
    Ref path_writer;   // () -> a Dynamic writer
    Ref shared_value;  // value -> bytes
    bool (*adopt)(PyObject*, Child*);
};

// JSON spelled `type_name`, its typed paths sorted by path.
std::unique_ptr<Writer> json_writer(std::string type_name, std::vector<TypedPath> typed, long max_paths, JsonHooks hooks);

// The abstract Mapping, which a JSON value is; set once when the module loads, before any writer exists.
bool set_up_json(PyObject* mapping);

}  // namespace bw::rows
