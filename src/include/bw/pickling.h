// Pickling of extension types whose state is a table of typed fields (bw/fields.h). The state is a
// flat tuple of every field in ascending name order, tagged with a layout checksum; a Python
// subclass's instance dictionary rides along as one trailing element. Objects are restored by a
// module-level reconstructor without running __init__.
//
// Each module compiles its own copy: modules share no pickling code or constant at run time.
#pragma once
#include <Python.h>
#include <cstdint>
#include <span>
#include <string>
#include "bw/args.h"
#include "bw/convert.h"
#include "bw/fields.h"
#include "bw/function.h"
#include "bw/ref.h"
#include "bw/traceback.h"

namespace bw::pickling {

struct Layout {
    const char* reconstructor_name;  // the module-level function that pickles name
    long checksum;                   // written into every pickle
    long accepted[3];                // checksums accepted on load; the first is `checksum`
    std::span<const Field* const> members;  // in state order (bw::in_name_order)
};

namespace detail {

inline std::string member_list(const Layout& layout) {
    std::string text;
    for (const Field* member : layout.members) {
        if (!text.empty()) text += ", ";
        text += member->name;
    }
    return text;
}

inline bool check_checksum(const Layout& layout, int32_t checksum) noexcept {
    for (long accepted : layout.accepted) {
        if (checksum == accepted) return true;
    }
    Ref pickle = Ref::steal(PyImport_ImportModule("pickle"));
    Ref error = pickle ? Ref::steal(PyObject_GetAttrString(pickle.get(), "PickleError")) : Ref();
    if (!error) return false;
    PyErr_Format(error.get(), "Incompatible checksums (0x%x vs (0x%x, 0x%x, 0x%x) = (%s))", checksum,
                 static_cast<int>(layout.accepted[0]), static_cast<int>(layout.accepted[1]),
                 static_cast<int>(layout.accepted[2]), member_list(layout).c_str());
    return false;
}

// The reconstructor as the module's namespace holds it now, else a builtin of that name.
inline Ref find_reconstructor(const Layout& layout, PyObject* module_namespace) noexcept {
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(module_namespace, layout.reconstructor_name, &found) < 0) return {};
    if (!found && PyDict_GetItemStringRef(PyEval_GetBuiltins(), layout.reconstructor_name, &found) < 0) return {};
    if (!found) PyErr_Format(PyExc_NameError, "name '%s' is not defined", layout.reconstructor_name);
    return Ref::steal(found);
}

}  // namespace detail

// __reduce__: (reconstructor, (cls, checksum, None), state) when there is state worth a __setstate__
// call (an object field that is not None, or a non-empty instance dictionary), otherwise
// (reconstructor, (cls, checksum, state)).
inline Ref reduce(PyObject* self, const Layout& layout, PyObject* module_namespace) noexcept {
    const Py_ssize_t count = static_cast<Py_ssize_t>(layout.members.size());
    Ref state = Ref::steal(PyTuple_New(count));
    if (!state) return {};
    bool needs_set_state = false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Field& member = *layout.members[i];
        PyObject* value = get_field(self, member);
        if (!value) return {};
        PyTuple_SET_ITEM(state.get(), i, value);
        needs_set_state = needs_set_state || (member.holds_object() && value != Py_None);
    }
    PyObject* dict = nullptr;
    if (PyObject_GetOptionalAttrString(self, "__dict__", &dict) < 0) return {};
    Ref instance_dict = Ref::steal(dict);
    if (instance_dict && instance_dict.get() != Py_None) {
        const int non_empty = PyObject_IsTrue(instance_dict.get());
        if (non_empty < 0) return {};
        if (non_empty) {
            Ref trailing = Ref::steal(PyTuple_Pack(1, instance_dict.get()));
            if (!trailing) return {};
            state = Ref::steal(PySequence_Concat(state.get(), trailing.get()));
            if (!state) return {};
            needs_set_state = true;
        }
    }
    Ref reconstructor = detail::find_reconstructor(layout, module_namespace);
    Ref checksum = Ref::steal(PyLong_FromLong(layout.checksum));
    if (!reconstructor || !checksum) return {};
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    if (needs_set_state) {
        Ref arguments = Ref::steal(PyTuple_Pack(3, cls, checksum.get(), Py_None));
        return Ref::steal(arguments ? PyTuple_Pack(3, reconstructor.get(), arguments.get(), state.get()) : nullptr);
    }
    Ref arguments = Ref::steal(PyTuple_Pack(3, cls, checksum.get(), state.get()));
    return Ref::steal(arguments ? PyTuple_Pack(2, reconstructor.get(), arguments.get()) : nullptr);
}

// Assigns the members from an exact tuple, in state order; not transactional: a failing element
// leaves the members before it assigned and the rest as they were. A true trailing element updates
// the instance dictionary.
inline bool set_state(PyObject* self, const Layout& layout, PyObject* state) noexcept {
    const Py_ssize_t count = static_cast<Py_ssize_t>(layout.members.size());
    const Py_ssize_t size = PyTuple_GET_SIZE(state);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i >= size) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            return false;
        }
        if (!store_field(self, *layout.members[i], PyTuple_GET_ITEM(state, i))) return false;
    }
    if (size <= count) return true;
    PyObject* extra = PyTuple_GET_ITEM(state, count);
    const int has_attributes = PyObject_IsTrue(extra);
    if (has_attributes <= 0) return has_attributes == 0;
    Ref instance_dict = Ref::steal(PyObject_GetAttrString(self, "__dict__"));
    if (!instance_dict) return false;
    Ref update = Ref::steal(PyUnicode_FromString("update"));
    return update && Ref::steal(PyObject_CallMethodOneArg(instance_dict.get(), update.get(), extra));
}

// __setstate__(state): state must be exactly a tuple.
inline bool set_state_from_argument(PyObject* self, const Layout& layout, PyObject* state) noexcept {
    if (state == Py_None) {
        PyErr_SetString(PyExc_TypeError, "cannot pass None into a C function argument that is declared 'not None'");
        return false;
    }
    return expect_exact_or_none(state, &PyTuple_Type, "tuple") && set_state(self, layout, state);
}

// The reconstructor's body: checks the checksum, allocates through base.__new__(cls) alone and
// applies the state, if any.
inline Ref reconstruct(const Layout& layout, PyTypeObject* base, PyObject* cls, PyObject* checksum_arg,
                       PyObject* state) noexcept {
    int32_t checksum;
    if (!to_i32(checksum_arg, &checksum) || !check_argument(state, &PyTuple_Type, "__state") ||
        !detail::check_checksum(layout, checksum)) {
        return {};
    }
    Ref allocate = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(base), "__new__"));
    Ref object = Ref::steal(allocate ? PyObject_CallOneArg(allocate.get(), cls) : nullptr);
    if (!object || (state != Py_None && !set_state(object.get(), layout, state))) return {};
    return object;
}

namespace detail {

// Binds `reduce` and `set_state` (their ml_name "__reduce__" and "__setstate__") on the type, unless
// the type already pickles in a way of its own: a custom __getstate__ or __reduce_ex__, or a
// __reduce__ that is neither object's nor this one. __setstate__ is bound only over none or itself.
inline bool bind_methods(PyTypeObject* type, PyMethodDef* reduce, PyMethodDef* set_state, const char* module) noexcept {
    PyObject* object_type = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    auto inherits = [&](const char* name, int& result) {
        Ref own = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name));
        Ref base = Ref::steal(PyObject_GetAttrString(object_type, name));
        if (!own || !base) return false;
        result = own.get() == base.get();
        return true;
    };
    auto bind = [&]() -> bool {
        int default_getstate, default_reduce_ex, default_reduce;
        if (!inherits("__getstate__", default_getstate) || !inherits("__reduce_ex__", default_reduce_ex) ||
            !inherits("__reduce__", default_reduce)) {
            return false;
        }
        if (!default_getstate || !default_reduce_ex) return true;
        if (!default_reduce) {
            Ref current = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__reduce__"));
            if (!current) return false;
            if (!is_method_of(current.get(), reduce->ml_meth)) return true;
        }
        if (!install_method(type, reduce, module)) return false;
        PyObject* current = nullptr;
        if (PyObject_GetOptionalAttrString(reinterpret_cast<PyObject*>(type), "__setstate__", &current) < 0) return false;
        Ref current_set_state = Ref::steal(current);
        return (current_set_state && !is_method_of(current, set_state->ml_meth)) ||
               install_method(type, set_state, module);
    };
    if (bind()) return true;
    if (!PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", type->tp_name);
    return false;
}

// Stores the module-level reconstructor function (`def`, a plain function) in the module.
inline bool store_reconstructor(PyObject* module, PyMethodDef* def, const char* module_name) noexcept {
    Ref name = Ref::steal(PyUnicode_FromString(module_name));
    Ref function = Ref::steal(name ? PyCFunction_NewEx(def, nullptr, name.get()) : nullptr);
    return function && PyModule_AddObjectRef(module, def->ml_name, function.get()) == 0;
}

}  // namespace detail

// ---- a module's pickled type ------------------------------------------------------------------------
// A module describes its type once, in a Pickled with static storage, and instantiates the methods and
// the reconstructor below for it; they add the module's traceback entries to the errors they pass on.

struct Pickled {
    PyTypeObject* type;       // the type's tp_name qualifies the entries of its methods
    const char* module_name;  // the module that holds the reconstructor
    const char* source_file;  // named by the traceback entries
    Layout layout;
    PyObject* module_namespace;  // the loaded module's, where __reduce__ finds the reconstructor
};

namespace detail {

inline void add_entry(const Pickled& pickled, const char* owner, const char* function) noexcept {
    char qualified[256];
    PyOS_snprintf(qualified, sizeof qualified, "%s.%s", owner, function);
    add_traceback(qualified, pickled.source_file, 1);
}

template <Pickled& pickled>
PyObject* reduce_method(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    Ref reduction;
    if (bind_none("__reduce__", nargs, kwnames)) reduction = reduce(self, pickled.layout, pickled.module_namespace);
    if (!reduction) add_entry(pickled, pickled.type->tp_name, "__reduce__");
    return reduction.release();
}

template <Pickled& pickled>
PyObject* set_state_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* state;
    if (!bind({"__setstate__", {"__state"}, 1}, args, nargs, kwnames, &state) ||
        !set_state_from_argument(self, pickled.layout, state)) {
        add_entry(pickled, pickled.type->tp_name, "__setstate__");
        return nullptr;
    }
    Py_RETURN_NONE;
}

template <Pickled& pickled>
PyObject* reconstructor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* name = pickled.layout.reconstructor_name;
    PyObject* values[3];
    Ref object;
    if (bind({name, {"__type", "__checksum", "__state"}, 3}, args, nargs, kwnames, values)) {
        object = reconstruct(pickled.layout, pickled.type, values[0], values[1], values[2]);
    }
    if (!object) add_entry(pickled, pickled.module_name, name);
    return object.release();
}

template <Pickled& pickled>
inline PyMethodDef reduce_def{"__reduce__", as_cfunction(reduce_method<pickled>), METH_FASTCALL | METH_KEYWORDS,
                              nullptr};
template <Pickled& pickled>
inline PyMethodDef set_state_def{"__setstate__", as_cfunction(set_state_method<pickled>),
                                 METH_FASTCALL | METH_KEYWORDS, nullptr};
template <Pickled& pickled>
inline PyMethodDef reconstructor_def{pickled.layout.reconstructor_name, as_cfunction(reconstructor<pickled>),
                                     METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace detail

// Type set-up, once the type is ready and stored in `module`: binds __reduce__ and __setstate__, and
// remembers the module's namespace for the reduction's lookup of the reconstructor.
template <Pickled& pickled>
bool bind_to_type(PyObject* module) noexcept {
    set_field(pickled.module_namespace, PyModule_GetDict(module));
    return detail::bind_methods(pickled.type, &detail::reduce_def<pickled>, &detail::set_state_def<pickled>,
                                pickled.module_name);
}

// Module execution, after the type's methods: stores the reconstructor in the module.
template <Pickled& pickled>
bool add_reconstructor(PyObject* module) noexcept {
    return detail::store_reconstructor(module, &detail::reconstructor_def<pickled>, pickled.module_name);
}

}  // namespace bw::pickling
