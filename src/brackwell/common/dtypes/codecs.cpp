// The module that presents the value codecs of the core (core/codecs): the Codec type, and the names
// of the ClickHouse types that have one.
#include <Python.h>

#include "bw/module.h"
#include "bw/ref.h"
#include "core/codecs/codecs.h"

namespace {

int exec_module(PyObject* module) {
    if (!bw::codecs::set_up() ||
        PyModule_AddObjectRef(module, "Codec", reinterpret_cast<PyObject*>(bw::codecs::codec_type())) < 0) {
        return -1;
    }
    bw::Ref type_names = bw::Ref::steal(bw::codecs::type_names());
    return type_names ? PyModule_AddObjectRef(module, "type_names", type_names.get()) : -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    // The Codec type is static, shared by everything in the process.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {},
};

PyModuleDef definition = bw::module_def(
    "codecs", "Value codecs: single values of ClickHouse types, read from and written to the Native format.", nullptr,
    slots);

}  // namespace

PyMODINIT_FUNC PyInit_codecs() { return PyModuleDef_Init(&definition); }
