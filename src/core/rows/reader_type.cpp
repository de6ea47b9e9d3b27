// The Python object of a nested column's reader (brackwell.common.dtypes.rows.Reader): the rows module
// makes them for the nodes of composite, which read through their read_prefix and read methods, and the
// block reader drives the native reader inside one straight from a block's buffer.
#include "core/rows/reader_type.h"

#include <algorithm>
#include <memory>

#include "bw/args.h"
#include "bw/guarded.h"
#include "bw/buffer.h"
#include "bw/once.h"
#include "bw/ref.h"
#include "bw/static_type.h"

namespace {

using bw::Ref;
namespace rows = bw::rows;

struct ReaderObject {
    PyObject_HEAD
    const rows::Reader* reader;
};

extern PyTypeObject reader_type, read_state_type;  // their slots are defined below

const rows::Reader* native_reader(PyObject* self) { return reinterpret_cast<ReaderObject*>(self)->reader; }

using bw::guarded;

// The block reader's BufferReader type, found in sys.modules: a stream of that type cannot be in hand
// before its module is loaded.
PyTypeObject* buffer_reader_type() {
    static bw::LoadedClass found{"brackwell.common.columns.blocks", "BufferReader"};
    return reinterpret_cast<PyTypeObject*>(found.get());
}

// Whether an object has attributes of its own, which may stand in for its type's methods.
int has_own_attributes(PyObject* object) {
    PyObject* own = nullptr;
    if (PyObject_GetOptionalAttrString(object, "__dict__", &own) < 0) return -1;
    const bool has = own && !(PyDict_Check(own) && PyDict_GET_SIZE(own) == 0);
    Py_XDECREF(own);
    return has;
}

// Bound when the module first loads and kept for the process.
PyObject* bytes_io_type = nullptr;

// Runs `read` over a source on the stream: over its bytes where the stream is an io.BytesIO or a
// BufferReader that nothing stands in for, which is left where the read ended, failed or not; else
// over the stream itself, read in pieces.
template <typename Read>
PyObject* with_source(PyObject* stream, Read read) {
    const bool bytes_io = Py_IS_TYPE(stream, reinterpret_cast<PyTypeObject*>(bytes_io_type));
    const int own = bytes_io ? has_own_attributes(stream) : 0;
    if (own < 0) return nullptr;
    if (!(bytes_io && !own) && !(buffer_reader_type() && Py_IS_TYPE(stream, buffer_reader_type()))) {
        rows::Source source(stream);
        return read(source);
    }
    // An io.BytesIO hands over its bytes; a BufferReader exports the buffer it holds.
    Ref buffer = bytes_io ? Ref::steal(PyObject_CallMethod(stream, "getvalue", nullptr)) : Ref::borrow(stream);
    Ref start = buffer ? Ref::steal(PyObject_CallMethod(stream, "tell", nullptr)) : Ref{};
    bw::BufferView view;
    if (!start || !view.open(buffer.get())) return nullptr;
    const Py_ssize_t at = PyLong_AsSsize_t(start.get());
    if (at == -1 && PyErr_Occurred()) return nullptr;
    const auto position = static_cast<std::size_t>(std::clamp<Py_ssize_t>(at, 0, view.size()));
    rows::Source source(view.data(), static_cast<std::size_t>(view.size()), position, [stream] { return Ref::borrow(stream); });
    PyObject* result = read(source);
    PyObject* raised = PyErr_GetRaisedException();
    Ref end = Ref::steal(PyObject_CallMethod(stream, "seek", "n", static_cast<Py_ssize_t>(source.position())));
    if (raised) {
        PyErr_Clear();
        PyErr_SetRaisedException(raised);
    } else if (!end) {
        Py_CLEAR(result);
    }
    return result;
}

// ---- ReadState ----------------------------------------------------------------------------------

struct ReadStateObject {
    PyObject_HEAD
    rows::ReadState* state;
};

PyObject* read_state_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs))) {
        PyErr_SetString(PyExc_TypeError, "ReadState() takes no arguments");
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        auto state = std::make_unique<rows::ReadState>();
        auto* object = reinterpret_cast<ReadStateObject*>(type->tp_alloc(type, 0));
        if (!object) return nullptr;
        object->state = state.release();
        return reinterpret_cast<PyObject*>(object);
    });
}

void read_state_dealloc(PyObject* self) {
    delete reinterpret_cast<ReadStateObject*>(self)->state;
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject read_state_type = [] {
    PyTypeObject type = bw::blank_static_type();
    type.tp_name = "brackwell.common.dtypes.rows.ReadState";
    type.tp_basicsize = sizeof(ReadStateObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = "ReadState()\n--\n\nWhat the prefixes of one read said, for the bodies that follow; one per read.";
    type.tp_new = read_state_new;
    type.tp_dealloc = read_state_dealloc;
    return type;
}();

// What a read hands the readers: the options of composite's nodes (string codecs, map_pairs, typed,
// binary_types, the read's state), which are also what Python children are handed.
bool read_options_of(PyObject* options, Ref& strings, rows::ReadOptions* out) {
    strings = Ref::steal(PyObject_GetAttrString(options, "strings"));
    Ref pairs = strings ? Ref::steal(PyObject_GetAttrString(options, "map_pairs")) : Ref{};
    const int map_pairs = pairs ? PyObject_IsTrue(pairs.get()) : -1;
    Ref typed_flag = map_pairs >= 0 ? Ref::steal(PyObject_GetAttrString(options, "typed")) : Ref{};
    const int typed = typed_flag ? PyObject_IsTrue(typed_flag.get()) : -1;
    Ref binary_flag = typed >= 0 ? Ref::steal(PyObject_GetAttrString(options, "binary_types")) : Ref{};
    const int binary_types = binary_flag ? PyObject_IsTrue(binary_flag.get()) : -1;
    Ref state = binary_types >= 0 ? Ref::steal(PyObject_GetAttrString(options, "state")) : Ref{};
    if (!state) return false;
    if (strings.get() != Py_None && !(PyTuple_CheckExact(strings.get()) && PyTuple_GET_SIZE(strings.get()) == 3)) {
        PyErr_SetString(PyExc_TypeError, "options.strings must be None or (options, codec, nullable codec)");
        return false;
    }
    if (!Py_IS_TYPE(state.get(), &read_state_type)) {
        PyErr_Format(PyExc_TypeError, "options.state must be a ReadState, not %.200s", Py_TYPE(state.get())->tp_name);
        return false;
    }
    // The options hold the state for as long as the call that reads them.
    *out = {strings.get(), map_pairs != 0, typed != 0, binary_types != 0, reinterpret_cast<ReadStateObject*>(state.get())->state,
            options};
    return true;
}

PyObject* reader_read_prefix(PyObject* self, PyObject* const* given, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* args[2];
    if (!bw::bind({"read_prefix", {"stream", "options"}, 2}, given, nargs, kwnames, args)) return nullptr;
    return guarded([&]() -> PyObject* {
        Ref strings;
        rows::ReadOptions options;
        if (!read_options_of(args[1], strings, &options)) return nullptr;
        return with_source(args[0], [&](rows::Source& source) -> PyObject* {
            return native_reader(self)->read_prefix(source, options) ? Py_NewRef(Py_None) : nullptr;
        });
    });
}

PyObject* reader_read(PyObject* self, PyObject* const* given, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* args[3];
    if (!bw::bind({"read", {"stream", "rows", "options"}, 3}, given, nargs, kwnames, args)) return nullptr;
    return guarded([&]() -> PyObject* {
        const Py_ssize_t rows = PyLong_AsSsize_t(args[1]);
        if (rows == -1 && PyErr_Occurred()) return nullptr;
        if (rows < 0) return PyErr_Format(PyExc_ValueError, "cannot read %zd rows", rows);
        Ref strings;
        rows::ReadOptions options;
        if (!read_options_of(args[2], strings, &options)) return nullptr;
        return with_source(args[0], [&](rows::Source& source) { return native_reader(self)->read(source, rows, options); });
    });
}

PyObject* reader_native_only(PyObject* self, void*) { return PyBool_FromLong(native_reader(self)->native_only()); }

void reader_dealloc(PyObject* self) {
    delete native_reader(self);
    PyObject_Free(self);
}

PyMethodDef reader_methods[] = {
    {"read_prefix", bw::as_cfunction(reader_read_prefix), METH_FASTCALL | METH_KEYWORDS,
     "read_prefix($self, stream, options)\n--\n\nReads and checks the state prefixes of the node's part of a column."},
    {"read", bw::as_cfunction(reader_read), METH_FASTCALL | METH_KEYWORDS,
     "read($self, stream, rows, options)\n--\n\nThe values of `rows` rows of the node, as a list."},
    {},
};

PyGetSetDef reader_attributes[] = {
    {"native_only", reader_native_only, nullptr, "Whether no Python node is read beneath this one.", nullptr},
    {},
};

PyTypeObject reader_type = [] {
    PyTypeObject type = bw::blank_static_type();
    type.tp_name = "brackwell.common.dtypes.rows.Reader";
    type.tp_basicsize = sizeof(ReaderObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = "The reader of one node of a nested column, made by the module's functions.";
    type.tp_dealloc = reader_dealloc;
    type.tp_methods = reader_methods;
    type.tp_getset = reader_attributes;
    return type;
}();

}  // namespace

namespace bw::rows {

bool set_up_reader_type() {
    // As codecs' set_up: once, by whichever module loads first, in any thread.
    static bw::SetUpOnce process;
    return process.run([] {
        if (PyType_Ready(&reader_type) < 0 || PyType_Ready(&read_state_type) < 0) return false;
        bytes_io_type = PyImport_ImportModuleAttrString("_io", "BytesIO");  // kept for the life of the process
        return bytes_io_type != nullptr;
    });
}

PyTypeObject* reader_class() noexcept { return &reader_type; }

PyTypeObject* read_state_class() noexcept { return &read_state_type; }

PyObject* wrap_reader(std::unique_ptr<Reader> reader) {
    if (!reader) return nullptr;
    auto* object = PyObject_New(ReaderObject, &reader_type);
    if (!object) return nullptr;
    object->reader = reader.release();
    return reinterpret_cast<PyObject*>(object);
}

const Reader* native_reader_of(PyObject* object) noexcept {
    return Py_IS_TYPE(object, &reader_type) ? native_reader(object) : nullptr;
}

}  // namespace bw::rows
