// The loading discipline shared by the package's extension modules: one module object per process,
// one interpreter per process, multi-phase initialisation, and binding of other extension modules'
// native functions, types and method tables at load time.
#pragma once
#include <Python.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include "bw/ref.h"
#include "bw/traceback.h"

namespace bw {

// Process-wide record of one extension module. Create and exec steps return the one module object
// that a successful exec step recorded, so a second import, a removal from sys.modules or a reload
// all give back the same module and repeat no initialisation. The record is read and written under a
// lock: the import system serialises imports of one name, but a loader's create and exec steps can be
// called directly, from any thread.
class SingleModule {
public:
    constexpr SingleModule(const char* short_name, const char* full_name, const char* source_file)
        : short_name_(short_name), full_name_(full_name), source_file_(source_file) {}

    PyObject* create(PyObject* spec) noexcept {
        Locked held(lock_);
        const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (current == -1) return nullptr;
        if (owner_ == -1) {
            owner_ = current;
        } else if (owner_ != current) {
            PyErr_SetString(PyExc_ImportError,
                            "Interpreter change detected - this module can only be loaded into one interpreter per process.");
            return nullptr;
        }
        if (recorded_) return Py_NewRef(recorded_);
        Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
        if (!name) return nullptr;
        Ref module = Ref::steal(PyModule_NewObject(name.get()));
        if (!module) return nullptr;
        PyObject* dict = PyModule_GetDict(module.get());
        if (!copy_spec_attr(spec, "loader", dict, "__loader__", false) ||
            !copy_spec_attr(spec, "origin", dict, "__file__", false) ||
            !copy_spec_attr(spec, "parent", dict, "__package__", false) ||
            !copy_spec_attr(spec, "submodule_search_locations", dict, "__path__", true)) {
            return nullptr;
        }
        return module.release();
    }

    // The whole exec step: the module's record and version check (begin_exec), then `make_constants`
    // (whose failure adds no traceback entry), then the sys.modules entry and `set_up`, whose failures
    // add the module's "init" entry.
    template <typename MakeConstants, typename SetUp>
    int exec(PyObject* module, MakeConstants make_constants, SetUp set_up) noexcept {
        Locked held(lock_);
        switch (begin_exec(module)) {
        case Begin::already_done:
            return 0;
        case Begin::failed:
            return -1;
        case Begin::fresh:
            break;
        }
        if (!make_constants()) {
            fail_early();
            return -1;
        }
        if (!ensure_in_sys_modules(module) || !set_up()) return fail_exec();
        return 0;
    }

private:
    enum class Begin { fresh, already_done, failed };

    // PyMutex lets go of the interpreter while it waits.
    struct Locked {
        explicit Locked(PyMutex& lock) noexcept : lock_(lock) { PyMutex_Lock(&lock_); }
        ~Locked() { PyMutex_Unlock(&lock_); }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        PyMutex& lock_;
    };

    // Exec steps up to the version check: refuses a second module object, records this one, sets
    // __builtins__ and warns when the running interpreter is not the one the module was built for.
    Begin begin_exec(PyObject* module) noexcept {
        if (recorded_) {
            if (recorded_ == module) return Begin::already_done;
            PyErr_Format(PyExc_RuntimeError,
                         "Module '%s' has already been imported. Re-initialisation is not supported.", short_name_);
            return Begin::failed;
        }
        recorded_ = Py_NewRef(module);
        Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
        if (!builtins || PyObject_SetAttrString(module, "__builtins__", builtins.get()) < 0) return fail_early();
        const int runtime_major = static_cast<int>((Py_Version >> 24) & 0xff);
        const int runtime_minor = static_cast<int>((Py_Version >> 16) & 0xff);
        if ((runtime_major != PY_MAJOR_VERSION || runtime_minor != PY_MINOR_VERSION) &&
            PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, full_name_, "does not match", runtime_major,
                             runtime_minor) < 0) {
            return fail_early();
        }
        return Begin::fresh;
    }

    // Makes sure sys.modules holds the module under its full name; it is added only when absent.
    bool ensure_in_sys_modules(PyObject* module) const noexcept {
        PyObject* modules = PyImport_GetModuleDict();
        Ref key = Ref::steal(PyUnicode_FromString(full_name_));
        if (!key) return false;
        PyObject* existing = nullptr;
        if (PyDict_GetItemRef(modules, key.get(), &existing) < 0) return false;
        Py_XDECREF(existing);
        return existing || PyDict_SetItem(modules, key.get(), module) == 0;
    }

    // A failure from the set-up work after the version check: adds the module's "init" traceback
    // entry, forgets the module and releases it, so a later import starts over.
    int fail_exec() noexcept {
        char function[256];
        PyOS_snprintf(function, sizeof function, "init %s", full_name_);
        add_traceback(function, source_file_, 1);
        fail_early();
        return -1;
    }

    // A failure before the set-up work: forgets the module without a traceback entry.
    Begin fail_early() noexcept {
        PyObject* module = recorded_;
        recorded_ = nullptr;
        Py_XDECREF(module);
        return Begin::failed;
    }

    static bool copy_spec_attr(PyObject* spec, const char* from, PyObject* dict, const char* to, bool skip_none) noexcept {
        PyObject* value = nullptr;
        if (PyObject_GetOptionalAttrString(spec, from, &value) < 0) return false;
        Ref owned = Ref::steal(value);
        if (!owned || (skip_none && owned.get() == Py_None)) return true;
        return PyDict_SetItemString(dict, to, owned.get()) == 0;
    }

    const char* short_name_;
    const char* full_name_;
    const char* source_file_;
    PyMutex lock_{};
    PyObject* recorded_ = nullptr;
    int64_t owner_ = -1;
};

// The definition of a module with multi-phase initialisation and no per-module state.
constexpr PyModuleDef module_def(const char* name, const char* doc, PyMethodDef* methods, PyModuleDef_Slot* slots) {
    return PyModuleDef{
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = name,
        .m_doc = doc,
        .m_size = 0,
        .m_methods = methods,
        .m_slots = slots,
        .m_traverse = nullptr,
        .m_clear = nullptr,
        .m_free = nullptr,
    };
}

// A native function that a module publishes in its `__capi__` dict, in a capsule named with the
// function's signature text.
struct ExportedFunction {
    const char* name;
    const char* signature;
    void* address;
};

inline bool export_functions(PyObject* module, std::initializer_list<ExportedFunction> functions) noexcept {
    Ref capi = Ref::steal(PyDict_New());
    if (!capi) return false;
    for (const ExportedFunction& f : functions) {
        Ref capsule = Ref::steal(PyCapsule_New(f.address, f.signature, nullptr));
        if (!capsule || PyDict_SetItemString(capi.get(), f.name, capsule.get()) < 0) return false;
    }
    return PyModule_AddObjectRef(module, "__capi__", capi.get()) == 0;
}

// Takes the address of `name` from an imported module's `__capi__`, checking its signature text.
template <typename Function>
bool import_function(PyObject* module, const char* name, const char* signature, Function** out) noexcept {
    const char* module_name = PyModule_GetName(module);
    if (!module_name) return false;
    Ref capi = Ref::steal(PyObject_GetAttrString(module, "__capi__"));
    if (!capi) return false;
    PyObject* capsule = nullptr;
    if (PyDict_Check(capi.get()) && PyDict_GetItemStringRef(capi.get(), name, &capsule) < 0) return false;
    Ref owned = Ref::steal(capsule);
    if (!owned) {
        PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", module_name, "function", name);
        return false;
    }
    const char* found = PyCapsule_CheckExact(capsule) ? PyCapsule_GetName(capsule) : Py_TYPE(capsule)->tp_name;
    if (!found || std::strcmp(found, signature) != 0) {
        PyErr_Format(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                     "function", module_name, name, signature, found ? found : "NULL");
        return false;
    }
    void* address = PyCapsule_GetPointer(capsule, signature);
    if (!address) return false;
    *out = reinterpret_cast<Function*>(address);
    return true;
}

// Takes the address of `name` from an imported module's `__capi__` when it is there with the given
// signature text, and null otherwise: for functions a module can do without (a faster way to do
// what another one does). Fails only where import_function would fail before looking at `name`.
template <typename Function>
bool import_optional_function(PyObject* module, const char* name, const char* signature, Function** out) noexcept {
    *out = nullptr;
    Ref capi = Ref::steal(PyObject_GetAttrString(module, "__capi__"));
    if (!capi) return false;
    PyObject* capsule = nullptr;
    if (PyDict_Check(capi.get()) && PyDict_GetItemStringRef(capi.get(), name, &capsule) < 0) return false;
    Ref owned = Ref::steal(capsule);
    if (owned && PyCapsule_IsValid(capsule, signature)) *out = reinterpret_cast<Function*>(PyCapsule_GetPointer(capsule, signature));
    return true;
}

// Binds another extension module's type at load: imports `module_name` and checks that its attribute
// `type_name` is a type whose instances are at least `expected_size` bytes, the size of this module's
// declaration of their record (larger ones only warn, as a subtype-compatible record may grow).
// Returns a new reference to the type.
inline Ref import_type(const char* module_name, const char* type_name, Py_ssize_t expected_size) noexcept {
    Ref module = Ref::steal(PyImport_ImportModule(module_name));
    if (!module) return {};
    Ref type = Ref::steal(PyObject_GetAttrString(module.get(), type_name));
    if (!type) return {};
    if (!PyType_Check(type.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, type_name);
        return {};
    }
    const auto* t = reinterpret_cast<PyTypeObject*>(type.get());
    const Py_ssize_t item_size = t->tp_itemsize == 0 ? 0 : std::max<Py_ssize_t>(t->tp_itemsize, sizeof(void*));
    static constexpr const char size_changed[] =
        "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd from PyObject";
    if (t->tp_basicsize + item_size < expected_size) {
        PyErr_Format(PyExc_ValueError, size_changed, module_name, type_name, expected_size, t->tp_basicsize + item_size);
        return {};
    }
    if (t->tp_basicsize > expected_size &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1, size_changed, module_name, type_name, expected_size,
                         t->tp_basicsize) < 0) {
        return {};
    }
    return type;
}

// Takes a bound type's method table from the nameless capsule under `__vtable__` in the type's own
// dictionary; an entry inherited from a base type does not count.
template <typename VTable>
bool import_vtable(PyObject* type, VTable** out) noexcept {
    Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type)));
    Ref key = Ref::steal(PyUnicode_FromString("__vtable__"));
    if (!dict || !key) return false;
    Ref capsule = Ref::steal(PyObject_GetItem(dict.get(), key.get()));
    if (!capsule) return false;
    void* address = PyCapsule_GetPointer(capsule.get(), nullptr);
    if (!address) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
        return false;
    }
    *out = static_cast<VTable*>(address);
    return true;
}

// Publishes a type's method table as a nameless capsule in the type's own dictionary.
inline bool publish_vtable(PyTypeObject* type, void* table) noexcept {
    Ref capsule = Ref::steal(PyCapsule_New(table, nullptr, nullptr));
    if (!capsule || PyDict_SetItemString(type->tp_dict, "__vtable__", capsule.get()) < 0) return false;
    PyType_Modified(type);
    return true;
}

}  // namespace bw
