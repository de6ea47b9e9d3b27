// Static type objects: C++ cannot leave a type's slots out of a braced initializer without a warning,
// so types start from this blank, whose header is what PyVarObject_HEAD_INIT(NULL, 0) gives.
#pragma once
#include <Python.h>

namespace bw {

inline PyTypeObject blank_static_type() noexcept {
    static const PyVarObject head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};  // the macro ends with a comma
    PyTypeObject type{};
    type.ob_base = head[0];
    return type;
}

}  // namespace bw
