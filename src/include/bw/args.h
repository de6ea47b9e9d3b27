// Argument binding for functions and methods that take their parameters by position or by keyword,
// with the package's fixed TypeError messages.
#pragma once
#include <Python.h>
#include <initializer_list>

namespace bw {

// A METH_FASTCALL | METH_KEYWORDS implementation as the PyCFunction that PyMethodDef stores.
inline PyCFunction as_cfunction(PyCFunctionFastWithKeywords impl) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(impl));
}

// The parameters of one callable: `names` lists every parameter in order, the first `required` of
// which have no default.
struct Params {
    const char* func;
    std::initializer_list<const char*> names;
    Py_ssize_t required;

    Py_ssize_t count() const noexcept { return static_cast<Py_ssize_t>(names.size()); }
};

// Raises the TypeError for a wrong number of positional arguments.
inline void raise_arg_count(const Params& p, Py_ssize_t given) noexcept {
    const bool exact = p.required == p.count();
    const bool too_few = given < p.required;
    const Py_ssize_t expected = too_few ? p.required : p.count();
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", p.func,
                 exact ? "exactly" : (too_few ? "at least" : "at most"), expected, expected == 1 ? "" : "s",
                 given);
}

namespace detail {

// Matches one keyword argument; `values` already holds the positional ones.
inline bool bind_keyword(const Params& p, Py_ssize_t nargs, PyObject* key, PyObject* value,
                         PyObject** values) noexcept {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", p.func);
        return false;
    }
    Py_ssize_t index = 0;
    for (const char* name : p.names) {
        if (PyUnicode_EqualToUTF8(key, name)) {
            if (index < nargs) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", p.func, key);
                return false;
            }
            values[index] = value;
            return true;
        }
        ++index;
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", p.func, key);
    return false;
}

inline bool check_required(const Params& p, Py_ssize_t nargs, PyObject** values) noexcept {
    for (Py_ssize_t i = nargs; i < p.required; ++i) {
        if (!values[i]) {
            raise_arg_count(p, i);
            return false;
        }
    }
    return true;
}

inline bool bind_positional(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject** values) noexcept {
    if (nargs > p.count()) {
        raise_arg_count(p, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < p.count(); ++i) values[i] = i < nargs ? args[i] : nullptr;
    return true;
}

}  // namespace detail

// Vectorcall form (METH_FASTCALL | METH_KEYWORDS). `values` must have room for p.count() entries and
// receives borrowed references, null for an optional parameter that was not given.
inline bool bind(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 PyObject** values) noexcept {
    if (!detail::bind_positional(p, args, nargs, values)) return false;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        if (!detail::bind_keyword(p, nargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], values)) return false;
    }
    return detail::check_required(p, nargs, values);
}

// Tuple-and-dict form (tp_init and tp_new).
inline bool bind(const Params& p, PyObject* args, PyObject* kwargs, PyObject** values) noexcept {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (!detail::bind_positional(p, &PyTuple_GET_ITEM(args, 0), nargs, values)) return false;
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!detail::bind_keyword(p, nargs, key, value, values)) return false;
        }
    }
    return detail::check_required(p, nargs, values);
}

// For methods without parameters: any positional argument is too many, and the first keyword is
// reported. Never looks at the argument values.
inline bool bind_none(const char* func, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    const Params p{func, {}, 0};
    if (nargs > 0) {
        raise_arg_count(p, nargs);
        return false;
    }
    if (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) return true;
    return detail::bind_keyword(p, 0, PyTuple_GET_ITEM(kwnames, 0), nullptr, nullptr);
}

}  // namespace bw
