// The interned strings a module makes once, at its exec step, for the attribute and method names it
// looks up: each slot keeps its string for the life of the process (the modules load into one
// interpreter only), and a slot already filled by an earlier exec is left as it is.
#pragma once
#include <Python.h>

#include <initializer_list>

namespace bw {

struct InternedName {
    PyObject** slot;
    const char* text;
};

inline bool intern_names(std::initializer_list<InternedName> names) noexcept {
    for (const InternedName& name : names) {
        if (!*name.slot && !(*name.slot = PyUnicode_InternFromString(name.text))) return false;
    }
    return true;
}

}  // namespace bw
