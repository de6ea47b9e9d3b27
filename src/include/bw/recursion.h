// Native code that can call itself again through Python's protocols without running a Python frame
// (a Column iterating over itself) must count against the recursion limit, or it overflows the C stack.
#pragma once
#include <Python.h>

namespace bw {

// Enters the interpreter's recursion check for its lifetime. False when the limit is reached, with
// RecursionError "maximum recursion depth exceeded<where>" (or the stack overflow message) set.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) noexcept : entered_(Py_EnterRecursiveCall(where) == 0) {}
    ~RecursionGuard() {
        if (entered_) Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

    explicit operator bool() const noexcept { return entered_; }

private:
    bool entered_;
};

}  // namespace bw
