// Process-wide state made once and never changed afterwards, safe where the interpreter has no global
// lock (the modules load into one interpreter only):
// - SetUpOnce: the set-up a module's exec step does for the process, under a lock, by the first exec
//   that succeeds; later ones wait for it and skip it.
// - Published and the class look-ups over it: objects found on first use. Several threads may miss at
//   once: each looks up on its own, holding no lock (an import may run Python code, which may come
//   back here), and the first to finish publishes its object; the others drop theirs and use it.
#pragma once
#include <Python.h>

#include <atomic>

namespace bw {

class SetUpOnce {
public:
    // Runs `set_up` (returning false with an exception) unless it has succeeded before; whether it has.
    // A PyMutex lets go of the interpreter while it waits.
    template <typename SetUp>
    bool run(SetUp set_up) noexcept {
        PyMutex_Lock(&lock_);
        if (!done_) done_ = set_up();
        const bool done = done_;
        PyMutex_Unlock(&lock_);
        return done;
    }

private:
    PyMutex lock_{};
    bool done_ = false;
};

class Published {
public:
    // Borrowed; null until published.
    PyObject* get() const noexcept { return value_.load(std::memory_order_acquire); }

    // Takes `found` (a new reference, or null, which publishes nothing) and returns what is kept, borrowed.
    PyObject* publish(PyObject* found) noexcept {
        if (!found) return get();
        PyObject* expected = nullptr;
        if (value_.compare_exchange_strong(expected, found, std::memory_order_acq_rel)) return found;
        Py_DECREF(found);
        return expected;
    }

private:
    std::atomic<PyObject*> value_{nullptr};
};

// A class of the standard library or of this package, imported on first use. Returns a borrowed
// reference, or null with an exception.
class ImportedClass {
public:
    constexpr ImportedClass(const char* module, const char* name) : module_(module), name_(name) {}

    PyObject* get() noexcept {
        PyObject* kept = class_.get();
        return kept ? kept : class_.publish(PyImport_ImportModuleAttrString(module_, name_));
    }

private:
    const char* module_;
    const char* name_;
    Published class_;
};

// A class of a module that is already loaded, taken from sys.modules without importing anything (an
// import could run Python code); null while the module is not loaded, when no instance of the class
// can exist either. Returns a borrowed reference, never with an exception.
class LoadedClass {
public:
    constexpr LoadedClass(const char* module, const char* name) : module_(module), name_(name) {}

    PyObject* get() noexcept {
        if (PyObject* kept = class_.get()) return kept;
        PyObject* name = PyUnicode_FromString(module_);
        PyObject* module = name ? PyImport_GetModule(name) : nullptr;
        PyObject* found = nullptr;
        if (module && PyModule_CheckExact(module) && PyDict_GetItemStringRef(PyModule_GetDict(module), name_, &found) > 0 &&
            !PyType_Check(found)) {
            Py_CLEAR(found);
        }
        Py_XDECREF(module);
        Py_XDECREF(name);
        PyErr_Clear();
        return class_.publish(found);
    }

private:
    const char* module_;
    const char* name_;
    Published class_;
};

}  // namespace bw
