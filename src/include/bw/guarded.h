// C++ allocation failures become MemoryError where C++ code returns to the interpreter.
#pragma once
#include <Python.h>

#include <new>

namespace bw {

// Runs `body`; where it throws std::bad_alloc, sets MemoryError and returns a value-initialised result
// (null, false, 0), which the caller's protocol reads as failure.
template <typename Body>
auto guarded(Body body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return {};
    }
}

}  // namespace bw
