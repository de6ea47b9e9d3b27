// Native column bodies as Arrow arrays, handed out through the Arrow PyCapsule interface: `decode`
// reads one column body into an `Array`, `struct_array` makes a block's columns one struct array, and
// `stream` gives an iterator of such blocks as an ArrowArrayStream. Arrays share the input's memory
// where the layouts agree and keep it alive until the last consumer releases them.
#include <Python.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brackwell/common/arrow/arrays.h"
#include "brackwell/common/arrow/decoders.h"
#include "bw/args.h"
#include "bw/arrow_c.h"
#include "bw/module.h"
#include "bw/ref.h"
#include "bw/static_type.h"
#include "core/types/python.h"

namespace {

namespace ba = bw::arrow;


PyObject* compiled = nullptr;     // type name -> capsule of its node tree, made at load
constexpr Py_ssize_t max_compiled = 1024;

template <typename F>
PyObject* guarded(F body) noexcept {
    try {
        return body();
    } catch (const ba::Truncated& error) {
        PyErr_SetString(PyExc_EOFError, error.what());
    } catch (const ba::Malformed& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const ba::Unsupported& error) {
        PyErr_SetString(PyExc_NotImplementedError, error.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const ba::PythonError&) {
    }
    return nullptr;
}

// --- Array ---------------------------------------------------------------------------------------

struct ArrayObject {
    PyObject_HEAD
    std::shared_ptr<ba::ArrayData> data;
    std::shared_ptr<const ba::SchemaNode> schema;
    std::string buffer_format;  // the buffer protocol's, empty where the array has no single buffer
    Py_ssize_t itemsize;
    Py_ssize_t length;  // the buffer's shape
};

extern PyTypeObject array_type;  // its slots are defined below

// The buffer protocol's format of one value, for arrays that are one buffer of values.
std::pair<std::string, Py_ssize_t> buffer_format(const ba::SchemaNode& schema, const ba::ArrayData& data) {
    if (data.buffers.size() != 2 || data.buffers[0] || !data.children.empty() || data.dictionary) return {};
    const std::string& f = schema.format;
    static constexpr std::pair<const char*, std::pair<const char*, Py_ssize_t>> simple[] = {
        {"c", {"b", 1}}, {"C", {"B", 1}}, {"s", {"h", 2}}, {"S", {"H", 2}}, {"i", {"i", 4}}, {"I", {"I", 4}},
        {"l", {"q", 8}}, {"L", {"Q", 8}}, {"f", {"f", 4}}, {"g", {"d", 8}}, {"tdD", {"i", 4}},
    };
    for (const auto& [arrow, python] : simple) {
        if (f == arrow) return {python.first, python.second};
    }
    if (f.starts_with("ts") || f.starts_with("tD")) return {"q", 8};
    if (f.starts_with("w:")) return {f.substr(2) + "s", std::stoi(f.substr(2))};
    if (f.starts_with("d:")) {
        const Py_ssize_t width = f.ends_with(",256") ? 32 : 16;
        return {std::to_string(width) + "s", width};
    }
    return {};
}

PyObject* new_array(std::shared_ptr<ba::ArrayData> data, std::shared_ptr<const ba::SchemaNode> schema) {
    auto* self = PyObject_New(ArrayObject, &array_type);
    if (!self) throw ba::PythonError();
    new (&self->data) std::shared_ptr<ba::ArrayData>(std::move(data));
    new (&self->schema) std::shared_ptr<const ba::SchemaNode>(std::move(schema));
    new (&self->buffer_format) std::string();
    auto [format, itemsize] = buffer_format(*self->schema, *self->data);
    self->buffer_format = std::move(format);
    self->itemsize = itemsize;
    self->length = static_cast<Py_ssize_t>(self->data->length);
    return reinterpret_cast<PyObject*>(self);
}

void array_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<ArrayObject*>(obj);
    self->data.~shared_ptr();
    self->schema.~shared_ptr();
    self->buffer_format.~basic_string();
    PyObject_Free(obj);
}

void schema_capsule_destructor(PyObject* capsule) {
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, ba::schema_capsule));
    if (!schema) {
        PyErr_Clear();
        return;
    }
    if (schema->release) schema->release(schema);
    delete schema;
}

void array_capsule_destructor(PyObject* capsule) {
    auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, ba::array_capsule));
    if (!array) {
        PyErr_Clear();
        return;
    }
    if (array->release) array->release(array);
    delete array;
}

PyObject* schema_capsule(const std::shared_ptr<const ba::SchemaNode>& node) {
    auto schema = std::make_unique<ArrowSchema>();
    ba::export_schema(node, schema.get());
    PyObject* capsule = PyCapsule_New(schema.get(), ba::schema_capsule, schema_capsule_destructor);
    if (!capsule) {
        schema->release(schema.get());
        throw ba::PythonError();
    }
    schema.release();
    return capsule;
}

PyObject* array_capsule(const std::shared_ptr<ba::ArrayData>& data) {
    auto array = std::make_unique<ArrowArray>();
    ba::export_array(data, array.get());
    PyObject* capsule = PyCapsule_New(array.get(), ba::array_capsule, array_capsule_destructor);
    if (!capsule) {
        array->release(array.get());
        throw ba::PythonError();
    }
    array.release();
    return capsule;
}

PyObject* array_c_schema(PyObject* obj, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!bw::bind_none("__arrow_c_schema__", nargs, kwnames)) return nullptr;
    return guarded([&] { return schema_capsule(reinterpret_cast<ArrayObject*>(obj)->schema); });
}

PyObject* array_c_array(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[1];
    if (!bw::bind({"__arrow_c_array__", {"requested_schema"}, 0}, args, nargs, kwnames, values)) return nullptr;
    // A requested schema is a wish the producer may leave unmet; the consumer casts if it must.
    auto* self = reinterpret_cast<ArrayObject*>(obj);
    return guarded([&] {
        bw::Ref schema = bw::Ref::steal(schema_capsule(self->schema));
        bw::Ref array = bw::Ref::steal(array_capsule(self->data));
        PyObject* pair = PyTuple_Pack(2, schema.get(), array.get());
        if (!pair) throw ba::PythonError();
        return pair;
    });
}

Py_ssize_t array_length(PyObject* obj) {
    return static_cast<Py_ssize_t>(reinterpret_cast<ArrayObject*>(obj)->data->length);
}

PyObject* array_null_count(PyObject* obj, void*) {
    return PyLong_FromLongLong(reinterpret_cast<ArrayObject*>(obj)->data->null_count);
}

PyObject* array_format(PyObject* obj, void*) {
    return PyUnicode_FromString(reinterpret_cast<ArrayObject*>(obj)->schema->format.c_str());
}

int array_getbuffer(PyObject* obj, Py_buffer* view, int flags) {
    auto* self = reinterpret_cast<ArrayObject*>(obj);
    if (self->buffer_format.empty()) {
        PyErr_Format(PyExc_BufferError, "an Arrow array of format %s%s is not one buffer of values",
                     self->schema->format.c_str(), self->data->buffers.size() == 2 && self->data->buffers[0]
                                                       ? " with NULLs" : "");
        return -1;
    }
    if (flags & PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "Arrow arrays are read-only");
        return -1;
    }
    view->obj = Py_NewRef(obj);
    view->buf = const_cast<void*>(self->data->buffers[1]);
    view->len = static_cast<Py_ssize_t>(self->data->length) * self->itemsize;
    view->readonly = 1;
    view->itemsize = self->itemsize;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(self->buffer_format.c_str()) : nullptr;
    view->ndim = 1;
    view->shape = (flags & PyBUF_ND) ? &self->length : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &self->itemsize : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

PyMethodDef array_methods[] = {
    {"__arrow_c_schema__", bw::as_cfunction(array_c_schema), METH_FASTCALL | METH_KEYWORDS,
     "__arrow_c_schema__($self)\n--\n\nThe array's type and field, as an Arrow PyCapsule (\"arrow_schema\")."},
    {"__arrow_c_array__", bw::as_cfunction(array_c_array), METH_FASTCALL | METH_KEYWORDS,
     "__arrow_c_array__($self, requested_schema=None)\n--\n\n"
     "The array as a pair of Arrow PyCapsules (\"arrow_schema\", \"arrow_array\"). The requested schema is\n"
     "not applied: consumers cast where they need another type."},
    {},
};

PyGetSetDef array_getset[] = {
    {"null_count", array_null_count, nullptr, "The number of NULL values.", nullptr},
    {"format", array_format, nullptr, "The Arrow format string of the array's type.", nullptr},
    {},
};

PySequenceMethods array_sequence = [] {
    PySequenceMethods methods{};
    methods.sq_length = array_length;
    return methods;
}();

PyBufferProcs array_buffer = [] {
    PyBufferProcs procs{};
    procs.bf_getbuffer = array_getbuffer;
    return procs;
}();

PyTypeObject array_type = [] {
    PyTypeObject type = bw::blank_static_type();
    type.tp_name = "brackwell.common.arrow.to_arrow.Array";
    type.tp_basicsize = sizeof(ArrayObject);
    type.tp_dealloc = array_dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    type.tp_doc = "A column, or a block's columns, as an Arrow array (made by decode and struct_array).";
    type.tp_methods = array_methods;
    type.tp_getset = array_getset;
    type.tp_as_sequence = &array_sequence;
    type.tp_as_buffer = &array_buffer;
    return type;
}();

// --- Module functions ----------------------------------------------------------------------------

ba::Strings strings_option(PyObject* value) {
    if (!value || PyUnicode_EqualToUTF8(value, "view")) return ba::Strings::view;
    if (PyUnicode_Check(value) && PyUnicode_EqualToUTF8(value, "plain")) return ba::Strings::plain;
    if (PyUnicode_Check(value) && PyUnicode_EqualToUTF8(value, "bytes")) return ba::Strings::bytes;
    PyErr_Format(PyExc_ValueError, "strings must be 'view', 'plain' or 'bytes', not %R", value);
    throw ba::PythonError();
}

std::shared_ptr<const ba::Node> compiled_type(PyObject* type_name) {
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(compiled, type_name, &found) < 0) throw ba::PythonError();
    bw::Ref capsule = bw::Ref::steal(found);
    if (!capsule) {
        const bw::types::TypePtr type = bw::types::parse(type_name);
        if (!type) throw ba::PythonError();
        auto node = std::make_unique<std::shared_ptr<const ba::Node>>(ba::compile(*type));
        capsule = bw::Ref::steal(PyCapsule_New(node.get(), nullptr, [](PyObject* c) {
            delete static_cast<std::shared_ptr<const ba::Node>*>(PyCapsule_GetPointer(c, nullptr));
        }));
        if (!capsule) throw ba::PythonError();
        node.release();
        // Type names are few in any one stream; a program that meets ever new ones starts over.
        if (PyDict_GET_SIZE(compiled) >= max_compiled) PyDict_Clear(compiled);
        if (PyDict_SetItem(compiled, type_name, capsule.get()) < 0) throw ba::PythonError();
    }
    return *static_cast<std::shared_ptr<const ba::Node>*>(PyCapsule_GetPointer(capsule.get(), nullptr));
}

std::string utf8(PyObject* str) {
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (!data) throw ba::PythonError();
    return std::string(data, static_cast<std::size_t>(size));
}

PyObject* py_decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* v[6];
    if (!bw::bind({"decode", {"buffer", "offset", "rows", "dtype", "name", "strings"}, 5}, args, nargs, kwnames, v)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        const Py_ssize_t offset = PyLong_AsSsize_t(v[1]);
        const Py_ssize_t rows = PyLong_AsSsize_t(v[2]);
        if (PyErr_Occurred()) throw ba::PythonError();
        if (!PyUnicode_Check(v[3]) || !PyUnicode_Check(v[4])) {
            PyErr_SetString(PyExc_TypeError, "decode() takes the type name and column name as str");
            throw ba::PythonError();
        }
        if (rows < 0 || rows > ba::max_elements) {
            PyErr_Format(PyExc_ValueError, "a column holds 0 to %lld rows, not %zd", static_cast<long long>(ba::max_elements), rows);
            throw ba::PythonError();
        }
        const ba::Strings strings = strings_option(v[5]);
        std::shared_ptr<const ba::Node> node = compiled_type(v[3]);
        std::shared_ptr<ba::Source> source = ba::Source::from(v[0]);
        if (!source) throw ba::PythonError();
        if (offset < 0 || static_cast<std::size_t>(offset) > source->size()) {
            PyErr_Format(PyExc_ValueError, "offset %zd is outside the buffer of %zd bytes", offset,
                         static_cast<Py_ssize_t>(source->size()));
            throw ba::PythonError();
        }
        auto schema = node->schema(strings);
        schema->name = utf8(v[4]);
        schema->metadata.emplace_back("clickhouse.type", utf8(v[3]));
        ba::Reader in(source, static_cast<std::size_t>(offset));
        std::shared_ptr<ba::ArrayData> data;
        // The body is decoded without the GIL: it touches no Python object, and other threads may run.
        bool failed = false;
        std::exception_ptr error;
        Py_BEGIN_ALLOW_THREADS
        try {
            // A block without rows has no body at all, not even the prefixes of its type.
            if (rows) node->read_prefix(in);
            data = node->read(in, rows, strings);
        } catch (...) {
            failed = true;
            error = std::current_exception();
        }
        Py_END_ALLOW_THREADS
        if (failed) std::rethrow_exception(error);
        bw::Ref array = bw::Ref::steal(new_array(std::move(data), std::move(schema)));
        PyObject* result = Py_BuildValue("(On)", array.get(), static_cast<Py_ssize_t>(in.position()));
        if (!result) throw ba::PythonError();
        return result;
    });
}

PyObject* py_struct_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* v[2];
    if (!bw::bind({"struct_array", {"columns", "rows"}, 2}, args, nargs, kwnames, v)) return nullptr;
    return guarded([&]() -> PyObject* {
        bw::Ref columns = bw::Ref::steal(PySequence_Tuple(v[0]));
        const Py_ssize_t rows = PyLong_AsSsize_t(v[1]);
        if (!columns || PyErr_Occurred()) throw ba::PythonError();
        auto data = std::make_shared<ba::ArrayData>();
        auto schema = std::make_shared<ba::SchemaNode>();
        schema->format = "+s";
        schema->flags = 0;
        data->length = rows;
        data->buffers.assign(1, nullptr);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(columns.get()); ++i) {
            PyObject* column = PyTuple_GET_ITEM(columns.get(), i);
            if (!Py_IS_TYPE(column, &array_type)) {
                PyErr_Format(PyExc_TypeError, "struct_array() takes Arrays, not %.200s", Py_TYPE(column)->tp_name);
                throw ba::PythonError();
            }
            auto* array = reinterpret_cast<ArrayObject*>(column);
            if (array->data->length != rows) {
                PyErr_Format(PyExc_ValueError, "column %zd has %lld rows, not %zd", i,
                             static_cast<long long>(array->data->length), rows);
                throw ba::PythonError();
            }
            data->children.push_back(array->data);
            schema->children.push_back(array->schema);
        }
        return new_array(std::move(data), std::move(schema));
    });
}

// Values as JSON text, for the types whose rows are values of any type (Dynamic, JSON): a utf8 array
// with Arrow's json extension, NULL for None.
PyObject* py_json_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* v[3];
    if (!bw::bind({"json_array", {"texts", "dtype", "name"}, 3}, args, nargs, kwnames, v)) return nullptr;
    return guarded([&]() -> PyObject* {
        bw::Ref texts = bw::Ref::steal(PySequence_Tuple(v[0]));
        if (!texts) throw ba::PythonError();
        const Py_ssize_t rows = PyTuple_GET_SIZE(texts.get());
        std::vector<std::string_view> values(static_cast<std::size_t>(rows));
        std::size_t total = 0;
        for (Py_ssize_t row = 0; row < rows; ++row) {
            PyObject* text = PyTuple_GET_ITEM(texts.get(), row);
            if (text == Py_None) continue;
            Py_ssize_t size;
            const char* utf8 = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
            if (!utf8) {
                if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "json_array() takes str or None, not %.200s", Py_TYPE(text)->tp_name);
                throw ba::PythonError();
            }
            values[static_cast<std::size_t>(row)] = std::string_view(utf8, static_cast<std::size_t>(size));
            total += static_cast<std::size_t>(size);
        }
        if (total > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
            throw ba::Unsupported("the JSON text of this column is more than 2 GiB");
        }
        auto data = std::make_shared<ba::ArrayData>();
        data->length = rows;
        data->buffers.assign(3, nullptr);
        auto* bits = data->allocate((static_cast<std::size_t>(rows) + 7) / 8);
        auto* offsets = data->allocate<int32_t>((static_cast<std::size_t>(rows) + 1) * 4);
        auto* bytes = data->allocate<char>(total);
        std::size_t at = 0;
        for (Py_ssize_t row = 0; row < rows; ++row) {
            if (PyTuple_GET_ITEM(texts.get(), row) == Py_None) {
                ++data->null_count;
            } else {
                bits[row / 8] |= static_cast<unsigned char>(1u << (row % 8));
                const std::string_view value = values[static_cast<std::size_t>(row)];
                std::memcpy(bytes + at, value.data(), value.size());
                at += value.size();
            }
            offsets[row + 1] = static_cast<int32_t>(at);
        }
        data->buffers[0] = data->null_count ? bits : nullptr;
        data->buffers[1] = offsets;
        data->buffers[2] = bytes;
        auto schema = std::make_shared<ba::SchemaNode>();
        schema->format = "u";
        schema->name = utf8(v[2]);
        schema->metadata = {{"clickhouse.type", utf8(v[1])}, {"ARROW:extension:name", "arrow.json"},
                            {"ARROW:extension:metadata", ""}};
        return new_array(std::move(data), std::move(schema));
    });
}

// --- Streams ------------------------------------------------------------------------------------

struct StreamState {
    PyObject* blocks;  // an iterator of struct Arrays
    std::shared_ptr<const ba::SchemaNode> schema;
    std::string error;
};

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    try {
        ba::export_schema(static_cast<StreamState*>(stream->private_data)->schema, out);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

// Takes the Python error as the stream's last error.
int stream_fail(StreamState* state) {
    PyObject* error = PyErr_GetRaisedException();
    PyObject* text = error ? PyObject_Str(error) : nullptr;
    const char* message = text ? PyUnicode_AsUTF8(text) : nullptr;
    state->error = std::string(error ? Py_TYPE(error)->tp_name : "error") + ": " + (message ? message : "unknown");
    PyErr_Clear();
    Py_XDECREF(text);
    Py_XDECREF(error);
    return EIO;
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
    auto* state = static_cast<StreamState*>(stream->private_data);
    if (!ba::python_usable()) {
        state->error = "the interpreter is shutting down";
        return EIO;
    }
    PyGILState_STATE gil = PyGILState_Ensure();
    int status = 0;
    bw::Ref block = bw::Ref::steal(PyIter_Next(state->blocks));
    if (!block) {
        if (PyErr_Occurred()) status = stream_fail(state);
        else *out = ArrowArray{};  // the end: a released array
    } else if (!Py_IS_TYPE(block.get(), &array_type)) {
        PyErr_Format(PyExc_TypeError, "a stream's blocks must be Arrays, not %.200s", Py_TYPE(block.get())->tp_name);
        status = stream_fail(state);
    } else {
        try {
            ba::export_array(reinterpret_cast<ArrayObject*>(block.get())->data, out);
        } catch (const std::bad_alloc&) {
            state->error = "out of memory";
            status = ENOMEM;
        }
    }
    block.reset();
    PyGILState_Release(gil);
    return status;
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
    const auto* state = static_cast<StreamState*>(stream->private_data);
    return state->error.empty() ? nullptr : state->error.c_str();
}

void stream_release(ArrowArrayStream* stream) {
    if (!stream || !stream->release) return;
    auto* state = static_cast<StreamState*>(stream->private_data);
    if (ba::python_usable()) {
        PyGILState_STATE gil = PyGILState_Ensure();
        Py_XDECREF(state->blocks);
        delete state;
        PyGILState_Release(gil);
    }
    stream->release = nullptr;
}

void stream_capsule_destructor(PyObject* capsule) {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, ba::stream_capsule));
    if (!stream) {
        PyErr_Clear();
        return;
    }
    if (stream->release) stream->release(stream);
    delete stream;
}

PyObject* py_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* v[2];
    if (!bw::bind({"stream", {"schema", "blocks"}, 2}, args, nargs, kwnames, v)) return nullptr;
    return guarded([&]() -> PyObject* {
        if (!Py_IS_TYPE(v[0], &array_type)) {
            PyErr_Format(PyExc_TypeError, "stream() takes the schema as an Array, not %.200s", Py_TYPE(v[0])->tp_name);
            throw ba::PythonError();
        }
        bw::Ref blocks = bw::Ref::steal(PyObject_GetIter(v[1]));
        if (!blocks) throw ba::PythonError();
        auto state = std::make_unique<StreamState>();
        state->schema = reinterpret_cast<ArrayObject*>(v[0])->schema;
        auto stream = std::make_unique<ArrowArrayStream>();
        PyObject* capsule = PyCapsule_New(stream.get(), ba::stream_capsule, stream_capsule_destructor);
        if (!capsule) throw ba::PythonError();
        state->blocks = blocks.release();
        stream->get_schema = stream_get_schema;
        stream->get_next = stream_get_next;
        stream->get_last_error = stream_get_last_error;
        stream->release = stream_release;
        stream->private_data = state.release();
        stream.release();
        return capsule;
    });
}

PyMethodDef functions[] = {
    {"decode", bw::as_cfunction(py_decode), METH_FASTCALL | METH_KEYWORDS,
     "decode(buffer, offset, rows, dtype, name, strings='view')\n--\n\n"
     "Decode the body of a column of `rows` rows of the ClickHouse type `dtype`, starting at `offset` in\n"
     "the buffer, into an Array named `name`; return (array, offset after the body). EOFError where the\n"
     "body runs past the buffer, ValueError where it is malformed, NotImplementedError for a type without\n"
     "an Arrow mapping yet."},
    {"struct_array", bw::as_cfunction(py_struct_array), METH_FASTCALL | METH_KEYWORDS,
     "struct_array(columns, rows)\n--\n\nThe Arrays of a block's columns, each `rows` long, as one struct Array."},
    {"json_array", bw::as_cfunction(py_json_array), METH_FASTCALL | METH_KEYWORDS,
     "json_array(texts, dtype, name)\n--\n\n"
     "An Array named `name` of the ClickHouse type `dtype` holding JSON text: utf8 with Arrow's json\n"
     "extension, a value per str in `texts`, NULL for None."},
    {"stream", bw::as_cfunction(py_stream), METH_FASTCALL | METH_KEYWORDS,
     "stream(schema, blocks)\n--\n\n"
     "An Arrow PyCapsule (\"arrow_array_stream\") whose schema is that of the struct Array `schema` and\n"
     "whose arrays are the struct Arrays the iterable `blocks` gives, taken one at a time as the consumer\n"
     "asks for them."},
    {},
};

int exec_module(PyObject* module) {
    if (compiled) return PyModule_AddObjectRef(module, "Array", reinterpret_cast<PyObject*>(&array_type));
    if (PyType_Ready(&array_type) < 0 || PyModule_AddObjectRef(module, "Array", reinterpret_cast<PyObject*>(&array_type)) < 0) {
        return -1;
    }
    compiled = PyDict_New();
    return compiled ? 0 : -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {},
};

PyModuleDef definition = bw::module_def("to_arrow", "Native column bodies as Arrow arrays.", functions, slots);

}  // namespace

PyMODINIT_FUNC PyInit_to_arrow() { return PyModuleDef_Init(&definition); }
