// The rows an operation takes from an iterable, all of them before it starts.
#pragma once
#include <Python.h>

#include "bw/ref.h"

namespace bw {

// A list or tuple as it is; any other iterable as a new list of its items. The iterable's length hint
// is not asked for: a wrong one must not fail the call, as it would not fail a loop over it.
inline Ref rows_of(PyObject* iterable) noexcept {
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) return Ref::borrow(iterable);
    Ref iterator = Ref::steal(PyObject_GetIter(iterable));
    Ref rows = iterator ? Ref::steal(PyList_New(0)) : Ref{};
    if (!rows) return {};
    PyObject* item;
    int got;
    while ((got = PyIter_NextItem(iterator.get(), &item)) > 0) {
        Ref row = Ref::steal(item);
        if (PyList_Append(rows.get(), row.get()) < 0) return {};
    }
    return got == 0 ? std::move(rows) : Ref{};
}

}  // namespace bw
