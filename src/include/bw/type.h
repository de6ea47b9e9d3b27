// Static type objects. The header initialiser macros leave the remaining slots to implicit zero
// initialisation, which -Wextra reports in C++; this starts from an all-zero object instead.
#pragma once
#include <Python.h>

namespace bw {

// An immortal, statically allocated type object with every slot empty, for the caller to fill in.
inline PyTypeObject static_type() noexcept {
    PyTypeObject type{};
    type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
    return type;
}

}  // namespace bw
