// Traceback entries for failures inside native code, so a Python traceback shows which native
// operation an exception passed through.
#pragma once
#include <Python.h>
#include <frameobject.h>
#include "bw/ref.h"

namespace bw {

// Adds an entry for `function` in `filename` (at `line`, the first line of the empty code object) to
// the pending exception's traceback. Keeps the pending exception whatever happens here.
inline void add_traceback(const char* function, const char* filename, int line) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, function, line)));
    Ref globals = Ref::steal(PyDict_New());
    Ref frame;
    if (code && globals) {
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(), nullptr)));
    }
    PyErr_Clear();  // a failure to build the entry must not replace the real error
    PyErr_SetRaisedException(exc);
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    }
}

}  // namespace bw
