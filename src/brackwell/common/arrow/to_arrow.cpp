// Native blocks as Arrow arrays, handed out through the Arrow PyCapsule interface: `read_block` reads
// a whole block (its header and each column's body) into `Array`s, `decode` one column body,
// `struct_array` makes a block's columns one struct array, and `stream` gives an iterator of such blocks as an ArrowArrayStream. Arrays share the input's memory
// where the layouts agree and keep it alive until the last consumer releases them.
#include <Python.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brackwell/common/arrow/arrays.h"
#include "brackwell/common/arrow/decoders.h"
#include "brackwell/common/arrow/reshape.h"
#include "bw/args.h"
#include "bw/arrow_c.h"
#include "bw/module.h"
#include "bw/once.h"
#include "bw/ref.h"
#include "bw/static_type.h"
#include "bw/varuint.h"
#include "core/types/python.h"
#include "core/wire/block.h"

namespace {

namespace ba = bw::arrow;


PyObject* block_error = nullptr;  // BlockError, made at load

// Runs a function body and turns its C++ exceptions into Python ones, returning null as the C API
// expects. PythonError means that the Python error is already set, so nothing is added. Since this
// is noexcept, a body that lets out an exception of a type not caught here ends the process;
// BlockFailure, for one, has to be dealt with inside.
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
    // PyObject_New allocates this without running constructors. new_array() builds the C++ members
    // in place and array_dealloc() destroys them by hand, so a member with a constructor must be
    // added to both.
    PyObject_HEAD
    std::shared_ptr<ba::ArrayData> data;
    std::shared_ptr<const ba::SchemaNode> schema;
    std::string buffer_format;  // the buffer protocol's, empty where the array has no single buffer
    // Exported buffers point at this field and at `length` for their strides and shape, so neither
    // may change once the object is made.
    Py_ssize_t itemsize;
    Py_ssize_t length;  // the buffer's shape
};

extern PyTypeObject array_type;  // its slots are defined below

// The buffer protocol's format of one value, for arrays that are one buffer of values.
std::pair<std::string, Py_ssize_t> buffer_format(const ba::SchemaNode& schema, const ba::ArrayData& data) {
    // Asks for exactly a validity slot and a values buffer, the slot null, since the buffer
    // protocol cannot say which rows are missing. Nested and dictionary-encoded arrays are refused
    // too. The empty result becomes an empty `buffer_format`, on which array_getbuffer() raises.
    if (data.buffers.size() != 2 || data.buffers[0] || !data.children.empty() || data.dictionary) return {};
    const std::string& f = schema.format;
    static constexpr std::pair<const char*, std::pair<const char*, Py_ssize_t>> simple[] = {
        {"c", {"b", 1}}, {"C", {"B", 1}}, {"s", {"h", 2}}, {"S", {"H", 2}}, {"i", {"i", 4}}, {"I", {"I", 4}},
        {"l", {"q", 8}}, {"L", {"Q", 8}}, {"f", {"f", 4}}, {"g", {"d", 8}}, {"tdD", {"i", 4}},
    };
    for (const auto& [arrow, python] : simple) {
        if (f == arrow) return {python.first, python.second};
    }
    // Timestamps and 64-bit durations are shown as plain int64; their unit is lost in the buffer
    // format and must be read from the `format` attribute.
    if (f.starts_with("ts") || f.starts_with("tD")) return {"q", 8};
    // Fixed-size binary becomes a bytes format: "w:16" gives "16s" with items of 16 bytes.
    if (f.starts_with("w:")) return {f.substr(2) + "s", std::stoi(f.substr(2))};
    if (f.starts_with("d:")) {
        // "d:P,S" is a decimal128; the other widths follow the scale in bits ("d:P,S,32").
        const std::size_t last = f.rfind(',');
        // "d:38,10" has one comma and is 16 bytes wide; "d:9,2,32" has a second and is 32 / 8 = 4.
        // Either way the raw bytes are shown, as "16s" or "4s", without the scale.
        const Py_ssize_t width = f.find(',') == last ? 16 : std::stoi(f.substr(last + 1)) / 8;
        return {std::to_string(width) + "s", width};
    }
    return {};
}

// Wraps an array and its schema in a Python object; the one place where ArrayObjects are made.
// Throws PythonError instead of returning null, so callers inside guarded() need no check. Call it
// with the interpreter lock held.
PyObject* new_array(std::shared_ptr<ba::ArrayData> data, std::shared_ptr<const ba::SchemaNode> schema) {
    auto* self = PyObject_New(ArrayObject, &array_type);
    if (!self) throw ba::PythonError();
    new (&self->data) std::shared_ptr<ba::ArrayData>(std::move(data));
    new (&self->schema) std::shared_ptr<const ba::SchemaNode>(std::move(schema));
    new (&self->buffer_format) std::string();
    // Reads the members constructed above, not the parameters, which have been moved from.
    auto [format, itemsize] = buffer_format(*self->schema, *self->data);
    self->buffer_format = std::move(format);
    self->itemsize = itemsize;
    self->length = static_cast<Py_ssize_t>(self->data->length);
    return reinterpret_cast<PyObject*>(self);
}

// Ends the members' lifetimes explicitly, because PyObject_Free only returns the memory. Dropping
// `data` frees the buffers only when no exported array or other Array shares them.
void array_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<ArrayObject*>(obj);
    self->data.~shared_ptr();
    self->schema.~shared_ptr();
    self->buffer_format.~basic_string();
    PyObject_Free(obj);
}

// A consumer that imports the schema moves the struct out and sets `release` to null, so a
// callback still set here means that nobody took it. The heap struct itself belongs to the capsule
// in both cases. A destructor has no way to report an error, so a failed lookup is cleared.
void schema_capsule_destructor(PyObject* capsule) {
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, ba::schema_capsule));
    if (!schema) {
        PyErr_Clear();
        return;
    }
    if (schema->release) schema->release(schema);
    delete schema;
}

// Follows the same ownership rule as the schema's: release the content unless a consumer moved it
// out, then free the struct.
void array_capsule_destructor(PyObject* capsule) {
    auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, ba::array_capsule));
    if (!array) {
        PyErr_Clear();
        return;
    }
    if (array->release) array->release(array);
    delete array;
}

// Until the capsule exists the unique_ptr owns the struct, but it would free the struct alone.
// When the capsule cannot be made, the exported content therefore needs its own release call
// first.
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

// The exported array shares `data`, so the buffers outlive the Python Array when a consumer still
// holds the capsule or what it imported from it.
PyObject* array_capsule(const std::shared_ptr<ba::ArrayData>& data) {
    auto array = std::make_unique<ArrowArray>();
    ba::export_array(data, array.get());
    PyObject* capsule = PyCapsule_New(array.get(), ba::array_capsule, array_capsule_destructor);
    if (!capsule) {
        array->release(array.get());
        throw ba::PythonError();
    }
    // The capsule's destructor frees the struct from here on; without giving it up here it would
    // be deleted twice.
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
        // Both capsules are held by Refs because the second can fail after the first was made.
        // PyTuple_Pack takes references of its own, so the Refs drop theirs as usual.
        bw::Ref schema = bw::Ref::steal(schema_capsule(self->schema));
        bw::Ref array = bw::Ref::steal(array_capsule(self->data));
        PyObject* pair = PyTuple_Pack(2, schema.get(), array.get());
        if (!pair) throw ba::PythonError();
        return pair;
    });
}

// Gives len() and with it the truth value: an Array without rows is false, so Python code that
// means "no array" should compare with None.
Py_ssize_t array_length(PyObject* obj) {
    return static_cast<Py_ssize_t>(reinterpret_cast<ArrayObject*>(obj)->data->length);
}

PyObject* array_null_count(PyObject* obj, void*) {
    return PyLong_FromLongLong(reinterpret_cast<ArrayObject*>(obj)->data->null_count);
}

PyObject* array_format(PyObject* obj, void*) {
    return PyUnicode_FromString(reinterpret_cast<ArrayObject*>(obj)->schema->format.c_str());
}

// Serves a read-only, one-dimensional view without copying. The view's reference to the Array
// keeps the values, and the fields that shape, strides and format point to, alive until the
// consumer releases it. No release hook is needed, as nothing is allocated per view.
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
    // Format, shape and strides are filled in only when the flags ask for them. PyBUF_STRIDES
    // contains the PyBUF_ND bit, which is why it is compared whole: a request for the shape alone
    // must not get strides.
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

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, which makes the exact Py_IS_TYPE
// tests in this module complete. Instantiation from Python is off because the C++ members would be
// left unconstructed; new_array() is the way in.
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

// --- Arguments ---------------------------------------------------------------------------------

ba::Strings strings_option(PyObject* value) {
    if (!value || PyUnicode_EqualToUTF8(value, "view")) return ba::Strings::view;
    if (PyUnicode_Check(value) && PyUnicode_EqualToUTF8(value, "plain")) return ba::Strings::plain;
    if (PyUnicode_Check(value) && PyUnicode_EqualToUTF8(value, "bytes")) return ba::Strings::bytes;
    PyErr_Format(PyExc_ValueError, "strings must be 'view', 'plain' or 'bytes', not %R", value);
    throw ba::PythonError();
}

// Copies the text, so the result may outlive the str and be used without the interpreter lock. The
// size is passed along, so a NUL inside a name survives. A str with lone surrogates has no UTF-8
// form and throws.
std::string utf8(PyObject* str) {
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (!data) throw ba::PythonError();
    return std::string(data, static_cast<std::size_t>(size));
}

// --- Compiled types ------------------------------------------------------------------------------

using bw::wire::Gil;

// A type name compiled: the node tree that decodes its bodies, or none for the types whose rows hold
// values of any type (Dynamic, JSON), which the row reader reads and which are given as JSON text.
struct CompiledType {
    // Null exactly when `json_text` is set, so one of the two must be tested before the node is
    // used: BlockParser hands such columns to the row reader, decode() refuses them.
    std::shared_ptr<const ba::Node> node;
    bool json_text = false;
};

// With `is_transparent` here and std::equal_to<> in the map, a lookup by string_view needs no
// temporary std::string. That matters because a lookup happens for each column that does not match
// the previous block's.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

// Type names are few in any one stream; a program that meets ever new ones starts over.
constexpr std::size_t max_compiled = 1024;
// Guards the map alone. It must not be held while waiting for the interpreter lock: a thread that
// has the interpreter lock may be waiting for this one, and the two would block each other.
std::mutex compiled_lock;
std::unordered_map<std::string, std::shared_ptr<const CompiledType>, NameHash, std::equal_to<>> compiled_types;

// The compiled form of a type name (UTF-8), compiled once and kept. Callable with or without the
// interpreter lock: only a name met for the first time takes it, to parse the name.
std::shared_ptr<const CompiledType> compiled(std::string_view name) {
    {
        // The shared pointer is copied under the lock, so the entry stays usable even if another
        // thread clears the map right after.
        std::lock_guard lock(compiled_lock);
        if (auto found = compiled_types.find(name); found != compiled_types.end()) return found->second;
    }
    auto type = std::make_shared<CompiledType>();
    {
        // Declared before `text` and `parsed`, so that those are destroyed while the interpreter
        // lock is still held.
        Gil gil;
        // Parsed as a str, so that a name that does not parse raises the parser's error as Python's.
        bw::Ref text = bw::Ref::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr));
        const bw::types::TypePtr parsed = text ? bw::types::parse(text.get()) : nullptr;
        // Reached when the name is not UTF-8 as well as when it does not parse. Nothing is stored
        // for it, so a bad name is parsed again and raises again next time.
        if (!parsed) throw ba::PythonError();
        type->json_text = parsed->is("Dynamic") || parsed->is("JSON");
        if (!type->json_text) type->node = ba::compile(*parsed);
    }
    // Two threads may have compiled the same new name at once. try_emplace keeps the entry that
    // came first, and the later thread goes on with its own equal copy.
    std::lock_guard lock(compiled_lock);
    // Clearing drops the map's references only; blocks being parsed and saved shapes hold their
    // own and keep working.
    if (compiled_types.size() >= max_compiled) compiled_types.clear();
    compiled_types.try_emplace(std::string(name), type);
    return type;
}

// --- Blocks --------------------------------------------------------------------------------------

using bw::wire::BlockFailure;

// What a block's columns were, for the next block to reuse when its columns are the same (as in
// almost every stream): each column's compiled type, field, and name and type name as str.
struct ColumnShape {
    // Names and types are copied here, unlike in BlockColumn, because the shape is kept for a
    // later block, by which time the buffer they were read from may be gone.
    std::string name;
    std::string type;
    std::shared_ptr<const CompiledType> compiled;
    std::shared_ptr<const ba::SchemaNode> field;
    bw::Ref name_text;
    bw::Ref type_text;
};

// The shape travels through Python as a capsule: read_block() returns it and takes it back as
// `previous`. It is not written to once the capsule is made, since later blocks may share it.
struct BlockShape {
    // The fields depend on how strings are decoded, so a shape serves a later block only if that
    // asks for the same layout.
    ba::Strings strings;
    std::vector<ColumnShape> columns;
    std::shared_ptr<const ba::SchemaNode> whole;  // the struct of their fields
};

constexpr const char* shape_capsule = "brackwell.common.arrow.to_arrow.BlockShape";

// Deleting the shape drops Python references (the name and type strs). That is fine here, as
// capsule destructors run with the interpreter lock held.
void shape_capsule_destructor(PyObject* capsule) {
    delete static_cast<BlockShape*>(PyCapsule_GetPointer(capsule, shape_capsule));
}

struct BlockColumn {
    // Points into the input, so a BlockColumn must not outlive the parser's Source.
    std::string_view name;  // in the buffer, checked to be UTF-8
    std::string_view type;
    // Points into the caller's `previous` shape, which has to stay alive while the parser's
    // columns are in use.
    const ColumnShape* same = nullptr;  // the previous block's column, where it had this name and type
    std::shared_ptr<const CompiledType> compiled;  // unless it is the same column as before
    std::shared_ptr<ba::ArrayData> data;  // a body decoded here or the row reader's JSON text,
    std::shared_ptr<const ba::SchemaNode> schema;  // with its field, unless it is the same as before

    const std::shared_ptr<const CompiledType>& compiled_type() const noexcept { return same ? same->compiled : compiled; }
    // A schema made for this block wins. It is missing only where the column matched the previous
    // block's and was decoded here, so `same` is set whenever the fallback is taken. Row reader
    // columns bring their own schema even when they match.
    const std::shared_ptr<const ba::SchemaNode>& field() const noexcept { return schema ? schema : same->field; }
};

// Reads one block: its counts, then each column's name, type name and body, the bodies decoded
// without the interpreter lock (parse() runs without it and takes it only where Python is needed).
class BlockParser {
    PyObject* buffer_;
    std::shared_ptr<ba::Source> source_;  // owns the bytes the framing reads
    // One Reader serves all bodies; body() moves it to the framing's position and clears its state
    // before use. Two cursors thus run side by side, the framing's for names and counts and this
    // one for values.
    ba::Reader in_;  // the bodies', moved to each in turn

public:
    BlockParser(PyObject* buffer, const std::shared_ptr<ba::Source>& source, std::size_t offset, long long base,
                long long block, ba::Strings strings, PyObject* json_column, const BlockShape* previous)
        : buffer_(buffer), source_(source), in_(source, offset),
          framing(source->data(), source->size(), offset, base, bw::wire::PrefixErrors::plain), block_(block),
          strings_(strings), json_column_(json_column),
          previous_(previous && previous->strings == strings ? previous : nullptr) {}

    // False where the buffer ends before a block.
    bool parse() {
        // The one quiet way out: the buffer ended before a block, which read_block() reports as
        // None. Trouble after this point is thrown instead.
        if (!framing.counts()) return false;
        // A column takes two bytes at least.
        columns.reserve(std::min<std::size_t>(framing.column_count, (framing.size() - framing.pos()) / 2));
        for (uint64_t index = 0; index < framing.column_count; ++index) {
            BlockColumn& column = columns.emplace_back();
            column.name = framing.name(index);
            column.type = framing.type_name();
            if (previous_ && index < previous_->columns.size()) {
                // Columns are matched by position. After (a, b) a block with (b, a) matches
                // nothing and is looked up afresh, which costs time but gives the same result.
                const ColumnShape& before = previous_->columns[index];
                if (before.name == column.name && before.type == column.type) column.same = &before;
            }
            body(column);
            framing.column_done();
        }
        return true;
    }

    std::vector<BlockColumn> columns;
    bw::wire::Framing framing;

private:
    void body(BlockColumn& column) {
        // Kept because a failure is reported from the start of the body, while the position may
        // have moved on by then.
        const std::size_t at = framing.pos();
        const uint64_t rows = framing.rows;
        try {
            // May run the type parser for a name not met before, taking the interpreter lock for
            // that moment. It sits inside the try so that a bad type name is reported with its
            // column.
            if (!column.same) column.compiled = compiled(column.type);
            const CompiledType& type = *column.compiled_type();
            if (type.json_text) return json_text(column);
            // The Reader is shared between columns: it has to be moved past the names the framing
            // has just read, and state left by the column before must not reach this one.
            in_.seek(at);
            in_.states.clear();
            // A block without rows has no body at all, not even the prefixes of its type.
            if (rows) type.node->read_prefix(in_);
            column.data = type.node->read(in_, static_cast<int64_t>(rows), strings_);
            // The body's length is not written in the input; where decoding stopped is where the
            // next column's name begins. The framing has to be told, or it would read values as a
            // name.
            framing.skip_to(in_.position());
            if (column.same) return;  // its field is the previous block's
            // Built from the node for this string layout and still mutable here, so the name and
            // the type name can be added before it becomes shared and const.
            auto schema = type.node->schema(strings_);
            schema->name = column.name;
            schema->metadata.emplace_back("clickhouse.type", column.type);
            column.schema = std::move(schema);
        } catch (const ba::Truncated& error) {
            // The last argument marks the block as cut short, so that the caller may retry with
            // more input. Malformed bodies below are reported without it, as more bytes would not
            // help.
            throw framing.body_failure(column.type, at, error.what(), false, true);
        } catch (const ba::Malformed& error) {
            throw framing.body_failure(column.type, at, error.what(), false);
        } catch (const ba::Unsupported& error) {
            // The error is set as a Python exception first, so that python_failure() can treat it
            // like one raised by the type parser or the row reader. Parsing runs unlocked, hence
            // the Gil.
            Gil gil;
            PyErr_SetString(PyExc_NotImplementedError, error.what());
            python_failure(column, at);
        } catch (const ba::PythonError&) {
            Gil gil;
            python_failure(column, at);
        }
    }

    // Dynamic and JSON columns, through the row reader: json_column(buffer, offset, rows, type, name)
    // gives (array, offset after the body).
    void json_text(BlockColumn& column) {
        // Held to the end of the function: the call, the checks on its result and the release of
        // `result` all touch Python objects.
        Gil gil;
        bw::Ref result = bw::Ref::steal(PyObject_CallFunction(
            json_column_, "OnKs#s#", buffer_, static_cast<Py_ssize_t>(framing.pos()), static_cast<unsigned long long>(framing.rows),
            column.type.data(), static_cast<Py_ssize_t>(column.type.size()), column.name.data(),
            static_cast<Py_ssize_t>(column.name.size())));
        if (!result) throw ba::PythonError();
        // Stays -1 when the result is not an (Array, offset) pair, which the range test below then
        // refuses with the same TypeError as a bad offset.
        Py_ssize_t end = -1;
        if (PyTuple_Check(result.get()) && PyTuple_GET_SIZE(result.get()) == 2 &&
            Py_IS_TYPE(PyTuple_GET_ITEM(result.get(), 0), &array_type)) {
            end = PyLong_AsSsize_t(PyTuple_GET_ITEM(result.get(), 1));
            if (end < 0 && PyErr_Occurred()) throw ba::PythonError();
        }
        // The offset comes from a Python callable, so it may neither go back nor pass the end:
        // from position 40 in 100 bytes, 40 to 100 is accepted.
        if (end < static_cast<Py_ssize_t>(framing.pos()) || static_cast<std::size_t>(end) > framing.size()) {
            PyErr_SetString(PyExc_TypeError, "the row reader must give an Array and the offset after the body");
            throw ba::PythonError();
        }
        const auto* array = reinterpret_cast<const ArrayObject*>(PyTuple_GET_ITEM(result.get(), 0));
        // The pointers are copied, so the column keeps the data after the Python Array is gone.
        column.data = array->data;
        column.schema = array->schema;
        framing.skip_to(static_cast<std::size_t>(end));
    }

    // The Python exception set while reading a column (with the lock held): a body that runs past the
    // input is truncated; ValueError, OverflowError and RecursionError (a type nested too deep) say it
    // cannot be read; NotImplementedError gets the column noted; any other propagates as it is.
    [[noreturn]] void python_failure(const BlockColumn& column, std::size_t at) const {
        // The order matters for the retry: an EOFError is turned into a truncated failure, its
        // text read before the error is cleared. What the caller sees is then a BlockError
        // instead.
        if (PyErr_ExceptionMatches(PyExc_EOFError)) {
            std::string problem = bw::wire::raised_text();
            PyErr_Clear();
            throw framing.body_failure(column.type, at, problem, false, true);
        }
        // These too become a failure of the block, but not a truncated one. The exception is left
        // set while the failure is thrown, unlike in the branch above.
        if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_OverflowError) ||
            PyErr_ExceptionMatches(PyExc_RecursionError)) {
            throw framing.body_failure(column.type, at, bw::wire::raised_text(), true);
        }
        if (PyErr_ExceptionMatches(PyExc_NotImplementedError)) {
            // Takes the exception out of the thread state, because the calls that build the note
            // must not run with an error set.
            PyObject* error = PyErr_GetRaisedException();
            bw::Ref name = bw::Ref::steal(PyUnicode_DecodeUTF8(column.name.data(), static_cast<Py_ssize_t>(column.name.size()), nullptr));
            bw::Ref note = name ? bw::Ref::steal(PyUnicode_FromFormat("reading column %R of block %lld", name.get(), block_)) : bw::Ref{};
            bw::Ref added = note ? bw::Ref::steal(PyObject_CallMethod(error, "add_note", "O", note.get())) : bw::Ref{};
            // Null if any of the three steps failed. The error raised by that step is then the one
            // reported, and the original, owned here, has to be released.
            if (!added) {
                Py_DECREF(error);
                throw ba::PythonError();
            }
            PyErr_SetRaisedException(error);
        }
        throw ba::PythonError();
    }

    long long block_;
    ba::Strings strings_;
    PyObject* json_column_;
    const BlockShape* previous_;
};

// A block's columns as one struct Array, `rows` long, of the struct type `schema`.
PyObject* struct_of(std::vector<std::shared_ptr<ba::ArrayData>> columns, std::shared_ptr<const ba::SchemaNode> schema,
                    Py_ssize_t rows) {
    auto data = std::make_shared<ba::ArrayData>();
    data->length = rows;
    // A struct has one buffer, its validity bitmap; null means that no row is missing. The slot
    // must be there all the same.
    data->buffers.assign(1, nullptr);
    data->children = std::move(columns);
    return new_array(std::move(data), std::move(schema));
}

// The same, of the struct type of the columns' fields.
PyObject* struct_of(std::vector<std::shared_ptr<ba::ArrayData>> columns,
                    std::vector<std::shared_ptr<const ba::SchemaNode>> fields, Py_ssize_t rows) {
    auto schema = std::make_shared<ba::SchemaNode>();
    schema->format = "+s";
    // No flags, so the struct itself is not marked nullable; its fields keep their own flags.
    schema->flags = 0;
    schema->children = std::move(fields);
    return struct_of(std::move(columns), std::move(schema), rows);
}

// The Arrays of a struct Array's fields.
PyObject* fields_of(const ArrayObject& whole) {
    // Each field shares its child's data and schema, nothing is copied. PyList_SET_ITEM takes over
    // the new reference, and if new_array() throws halfway the list is freed with its remaining
    // slots still empty.
    const auto count = static_cast<Py_ssize_t>(whole.data->children.size());
    bw::Ref list = bw::Ref::steal(PyList_New(count));
    if (!list) throw ba::PythonError();
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyList_SET_ITEM(list.get(), i, new_array(whole.data->children[static_cast<std::size_t>(i)],
                                                 whole.schema->children[static_cast<std::size_t>(i)]));
    }
    return list.release();
}

// --- Module functions ----------------------------------------------------------------------------

PyObject* py_read_block(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* v[7];
    if (!bw::bind({"read_block", {"buffer", "offset", "base", "block", "strings", "json_column", "previous"}, 6}, args, nargs,
                  kwnames, v)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        const Py_ssize_t offset = PyLong_AsSsize_t(v[1]);
        const long long base = PyLong_AsLongLong(v[2]);
        const long long block = PyLong_AsLongLong(v[3]);
        // -1 is both a possible value and the sign of a failed conversion, so the error state
        // decides, once for the three numbers.
        if (PyErr_Occurred()) throw ba::PythonError();
        const ba::Strings strings = strings_option(v[4]);
        std::shared_ptr<ba::Source> source = ba::Source::from(v[0]);
        if (!source) throw ba::PythonError();
        if (offset < 0 || static_cast<std::size_t>(offset) > source->size()) {
            PyErr_Format(PyExc_ValueError, "offset %zd is outside the buffer of %zd bytes", offset, static_cast<Py_ssize_t>(source->size()));
            throw ba::PythonError();
        }
        const BlockShape* previous = nullptr;
        if (v[6] && v[6] != Py_None) {
            // The capsule's name is checked here: any other object, or a capsule of another kind,
            // raises instead of being read as a BlockShape.
            previous = static_cast<const BlockShape*>(PyCapsule_GetPointer(v[6], shape_capsule));
            if (!previous) throw ba::PythonError();
        }
        BlockParser parser(v[0], source, static_cast<std::size_t>(offset), base, block, strings, v[5], previous);
        // A BlockFailure is kept apart from other exceptions: guarded() does not know it, and
        // raising it needs the parser's framing, which exists only in this scope.
        std::optional<BlockFailure> failure;
        std::exception_ptr error;
        bool found = false;
        // No exception may cross the end of this region, since the thread state would not be
        // restored. Whatever parse() throws is stored and dealt with once the lock is back.
        Py_BEGIN_ALLOW_THREADS
        try {
            found = parser.parse();
        } catch (BlockFailure& caught) {
            failure = std::move(caught);
        } catch (...) {
            error = std::current_exception();
        }
        Py_END_ALLOW_THREADS
        if (failure) {
            bw::wire::raise_block_error(block_error, *failure, parser.framing, static_cast<std::size_t>(offset));
            throw ba::PythonError();
        }
        // Passes on to guarded(). For a PythonError the Python exception was set during parsing
        // and is still there.
        if (error) std::rethrow_exception(error);
        if (!found) return Py_NewRef(Py_None);
        const auto count = static_cast<Py_ssize_t>(parser.columns.size());
        bw::Ref names = bw::Ref::steal(PyList_New(count));
        bw::Ref types = bw::Ref::steal(PyList_New(count));
        if (!names || !types) throw ba::PythonError();
        // Starts from the column count because a block with fewer columns could match in each of
        // its own and still differ.
        bool same = previous && previous->columns.size() == parser.columns.size();  // and each column the same, below
        std::vector<std::shared_ptr<ba::ArrayData>> columns;
        columns.reserve(parser.columns.size());
        for (Py_ssize_t i = 0; i < count; ++i) {
            const BlockColumn& column = parser.columns[static_cast<std::size_t>(i)];
            same = same && column.same;
            // A matching column reuses the str objects of the block before, which saves decoding
            // the same names for each block of a stream.
            PyObject* name = column.same ? Py_NewRef(column.same->name_text.get())
                                         : PyUnicode_DecodeUTF8(column.name.data(), static_cast<Py_ssize_t>(column.name.size()), nullptr);
            if (!name) throw ba::PythonError();
            PyList_SET_ITEM(names.get(), i, name);
            PyObject* type = column.same ? Py_NewRef(column.same->type_text.get())
                                         : PyUnicode_DecodeUTF8(column.type.data(), static_cast<Py_ssize_t>(column.type.size()), nullptr);
            if (!type) throw ba::PythonError();
            PyList_SET_ITEM(types.get(), i, type);
            // Takes the data out of the parser; names, types and fields stay there, as the shape
            // below still needs them.
            columns.push_back(std::move(parser.columns[static_cast<std::size_t>(i)].data));
        }
        const auto rows = static_cast<Py_ssize_t>(parser.framing.rows);
        if (same) {
            // The same columns as the block before: its fields, its struct type and its shape serve again.
            bw::Ref whole = bw::Ref::steal(struct_of(std::move(columns), previous->whole, rows));
            // Hands back the caller's own capsule as the shape. Py_BuildValue adds its own
            // references for "O", so the Refs here release theirs normally.
            PyObject* result = Py_BuildValue("(OOnOnO)", names.get(), types.get(), rows, whole.get(),
                                             static_cast<Py_ssize_t>(parser.framing.pos()), v[6]);
            if (!result) throw ba::PythonError();
            return result;
        }
        // Some column is new or the count differs, so a full shape is made. Matching columns carry
        // their compiled type and field over through compiled_type() and field(), the others bring
        // their own.
        auto shape = std::make_unique<BlockShape>();
        shape->strings = strings;
        shape->columns.reserve(parser.columns.size());
        std::vector<std::shared_ptr<const ba::SchemaNode>> fields;
        fields.reserve(parser.columns.size());
        for (Py_ssize_t i = 0; i < count; ++i) {
            BlockColumn& column = parser.columns[static_cast<std::size_t>(i)];
            fields.push_back(column.field());
            shape->columns.push_back({std::string(column.name), std::string(column.type), column.compiled_type(),
                                      column.field(), bw::Ref::borrow(PyList_GET_ITEM(names.get(), i)),
                                      bw::Ref::borrow(PyList_GET_ITEM(types.get(), i))});
        }
        bw::Ref whole = bw::Ref::steal(struct_of(std::move(columns), std::move(fields), rows));
        // Taken from the finished Array, so this block and later ones with the same columns share
        // a single struct schema.
        shape->whole = reinterpret_cast<ArrayObject*>(whole.get())->schema;
        bw::Ref capsule = bw::Ref::steal(PyCapsule_New(shape.get(), shape_capsule, shape_capsule_destructor));
        if (!capsule) throw ba::PythonError();
        // Given up only after the capsule exists, so a failure above frees the shape once, and so
        // does a success, through the capsule's destructor.
        shape.release();
        PyObject* result = Py_BuildValue("(OOnOnO)", names.get(), types.get(), rows, whole.get(),
                                         static_cast<Py_ssize_t>(parser.framing.pos()), capsule.get());
        if (!result) throw ba::PythonError();
        return result;
    });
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
        // Checked before the type is compiled or the buffer taken, and before `rows` is passed on
        // as a signed count: a negative one must not reach the decoder.
        if (rows < 0 || rows > ba::max_elements) {
            PyErr_Format(PyExc_ValueError, "a column holds 0 to %lld rows, not %zd", static_cast<long long>(ba::max_elements), rows);
            throw ba::PythonError();
        }
        const ba::Strings strings = strings_option(v[5]);
        const std::shared_ptr<const CompiledType> type = compiled(utf8(v[3]));
        // The node is null for Dynamic and JSON. Refusing here, before it is used, is what makes
        // the calls on `node` below valid.
        if (!type->node) throw ba::Unsupported(utf8(v[3]) + " columns are read by the row reader and given as JSON text, not decoded here");
        const std::shared_ptr<const ba::Node>& node = type->node;
        std::shared_ptr<ba::Source> source = ba::Source::from(v[0]);
        if (!source) throw ba::PythonError();
        if (offset < 0 || static_cast<std::size_t>(offset) > source->size()) {
            PyErr_Format(PyExc_ValueError, "offset %zd is outside the buffer of %zd bytes", offset,
                         static_cast<Py_ssize_t>(source->size()));
            throw ba::PythonError();
        }
        // The name and type strs are read now, while the interpreter lock is held; nothing inside
        // the unlocked region may touch `v`.
        auto schema = node->schema(strings);
        schema->name = utf8(v[4]);
        schema->metadata.emplace_back("clickhouse.type", utf8(v[3]));
        ba::Reader in(source, static_cast<std::size_t>(offset));
        std::shared_ptr<ba::ArrayData> data;
        // The body is decoded without the GIL: it touches no Python object, and other threads may run.
        bool failed = false;
        // Carries an exception out of the unlocked region, so that it is rethrown only after the
        // lock is taken back; guarded() then picks the Python type for it.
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
        // Once decoding is done the Reader stands just after the body; with 0 rows nothing is read
        // and this is `offset` again.
        PyObject* result = Py_BuildValue("(On)", array.get(), static_cast<Py_ssize_t>(in.position()));
        if (!result) throw ba::PythonError();
        return result;
    });
}

PyObject* py_struct_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* v[2];
    if (!bw::bind({"struct_array", {"columns", "rows"}, 2}, args, nargs, kwnames, v)) return nullptr;
    return guarded([&]() -> PyObject* {
        // A tuple of the input, so any iterable will do and the items stay alive and in place
        // during the loop.
        bw::Ref columns = bw::Ref::steal(PySequence_Tuple(v[0]));
        const Py_ssize_t rows = PyLong_AsSsize_t(v[1]);
        if (!columns || PyErr_Occurred()) throw ba::PythonError();
        std::vector<std::shared_ptr<ba::ArrayData>> data;
        std::vector<std::shared_ptr<const ba::SchemaNode>> fields;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(columns.get()); ++i) {
            PyObject* column = PyTuple_GET_ITEM(columns.get(), i);
            // Must come before the cast: reading another object as an ArrayObject would be reading
            // memory of some other layout.
            if (!Py_IS_TYPE(column, &array_type)) {
                PyErr_Format(PyExc_TypeError, "struct_array() takes Arrays, not %.200s", Py_TYPE(column)->tp_name);
                throw ba::PythonError();
            }
            auto* array = reinterpret_cast<ArrayObject*>(column);
            // A struct's children have to be as long as the struct. `rows` is passed separately so
            // that a block without columns still has a row count.
            if (array->data->length != rows) {
                PyErr_Format(PyExc_ValueError, "column %zd has %lld rows, not %zd", i, static_cast<long long>(array->data->length), rows);
                throw ba::PythonError();
            }
            data.push_back(array->data);
            fields.push_back(array->schema);
        }
        return struct_of(std::move(data), std::move(fields), rows);
    });
}

PyObject* py_fields(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* v[1];
    if (!bw::bind({"fields", {"array"}, 1}, args, nargs, kwnames, v)) return nullptr;
    return guarded([&]() -> PyObject* {
        auto* array = reinterpret_cast<ArrayObject*>(v[0]);
        // The type test stands first, so the cast pointer is followed only when it really is an
        // Array.
        if (!Py_IS_TYPE(v[0], &array_type) || array->schema->format != "+s") {
            PyErr_SetString(PyExc_TypeError, "fields() takes a struct Array");
            throw ba::PythonError();
        }
        return fields_of(*array);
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
        // Views of the UTF-8 that each str caches, valid while `texts` holds the strs. Two passes
        // are made, because the size of the byte buffer has to be known before anything is copied.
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
        // The offsets are int32, so the total is checked before allocating; the narrowing in the
        // loop below then cannot overflow.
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
        // The first offset is not written here and must be zero from the allocation. For ("1",
        // None, "[2]") the offsets are 0, 1, 1, 4, the bits set are 0 and 2, and the null count is
        // 1.
        for (Py_ssize_t row = 0; row < rows; ++row) {
            if (PyTuple_GET_ITEM(texts.get(), row) == Py_None) {
                ++data->null_count;
            } else {
                bits[row / 8] |= static_cast<unsigned char>(1u << (row % 8));
                const std::string_view value = values[static_cast<std::size_t>(row)];
                std::memcpy(bytes + at, value.data(), value.size());
                at += value.size();
            }
            // Written for NULL rows too: a missing value repeats the offset before it, giving it
            // length zero.
            offsets[row + 1] = static_cast<int32_t>(at);
        }
        // With no None among the texts the bitmap is left out, as a null validity buffer means
        // that all rows are present.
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

// Like strings_option(), sets the Python error itself and throws, so the result can be used
// directly in an expression.
ba::Unions variants_option(PyObject* value) {
    if (PyUnicode_Check(value)) {
        if (PyUnicode_EqualToUTF8(value, "dense")) return ba::Unions::dense;
        if (PyUnicode_EqualToUTF8(value, "sparse")) return ba::Unions::sparse;
        if (PyUnicode_EqualToUTF8(value, "struct")) return ba::Unions::structs;
    }
    PyErr_Format(PyExc_ValueError, "variants must be 'dense', 'sparse' or 'struct', not %R", value);
    throw ba::PythonError();
}

PyObject* py_reshape(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* v[3];
    if (!bw::bind({"reshape", {"array", "plain_strings", "variants"}, 3}, args, nargs, kwnames, v)) return nullptr;
    return guarded([&]() -> PyObject* {
        if (!Py_IS_TYPE(v[0], &array_type)) {
            PyErr_Format(PyExc_TypeError, "reshape() takes an Array, not %.200s", Py_TYPE(v[0])->tp_name);
            throw ba::PythonError();
        }
        // Any object with a truth value is accepted; -1 means that asking for it raised.
        const int plain_strings = PyObject_IsTrue(v[1]);
        if (plain_strings < 0) throw ba::PythonError();
        const ba::Form form{plain_strings == 1, variants_option(v[2])};
        auto* array = reinterpret_cast<ArrayObject*>(v[0]);
        ba::Shaped shaped = ba::reshape(array->data, array->schema, form);
        // ba::reshape() returns the same data pointer where nothing changed. The caller then gets
        // its own object back, so `is` in Python tells whether a copy was made.
        if (shaped.data == array->data) return Py_NewRef(v[0]);
        return new_array(std::move(shaped.data), std::move(shaped.schema));
    });
}

// --- Streams ------------------------------------------------------------------------------------

struct StreamState {
    // An owned reference, kept as a bare pointer so that stream_release() decides when, and
    // whether, it is dropped.
    PyObject* blocks;  // an iterator of struct Arrays
    std::shared_ptr<const ba::SchemaNode> schema;
    std::string error;
};

// Does not take the interpreter lock: the schema is a C++ tree. Exceptions must not pass into the
// consumer's C code, hence the error number.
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
    // Call with the lock held. The exception is taken out of the thread state, for two reasons:
    // PyObject_Str must not run with an error set, and a C consumer would not know to clear it. If
    // the text cannot be made, "unknown" stands in and the second error is dropped by PyErr_Clear.
    PyObject* error = PyErr_GetRaisedException();
    PyObject* text = error ? PyObject_Str(error) : nullptr;
    const char* message = text ? PyUnicode_AsUTF8(text) : nullptr;
    state->error = std::string(error ? Py_TYPE(error)->tp_name : "error") + ": " + (message ? message : "unknown");
    PyErr_Clear();
    Py_XDECREF(text);
    Py_XDECREF(error);
    return EIO;
}

// Pulls one block from the Python iterator when the consumer asks. It may be called from a thread
// without the interpreter lock, so it takes the lock itself, and it reports failure by an errno
// value with the text kept for stream_get_last_error().
int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
    auto* state = static_cast<StreamState*>(stream->private_data);
    // Comes before PyGILState_Ensure, which must not be called once the interpreter is going away.
    if (!ba::python_usable()) {
        state->error = "the interpreter is shutting down";
        return EIO;
    }
    PyGILState_STATE gil = PyGILState_Ensure();
    int status = 0;
    bw::Ref block = bw::Ref::steal(PyIter_Next(state->blocks));
    // PyIter_Next gives null both at the end and on an error; the error state tells them apart.
    // The end is a success with an empty array, whose null `release` is how the stream interface
    // marks it.
    if (!block) {
        if (PyErr_Occurred()) status = stream_fail(state);
        else *out = ArrowArray{};  // the end: a released array
    } else if (!Py_IS_TYPE(block.get(), &array_type)) {
        PyErr_Format(PyExc_TypeError, "a stream's blocks must be Arrays, not %.200s", Py_TYPE(block.get())->tp_name);
        status = stream_fail(state);
    } else {
        try {
            // The exported array shares the block's data, so the Python object can be dropped
            // right after.
            ba::export_array(reinterpret_cast<ArrayObject*>(block.get())->data, out);
        } catch (const std::bad_alloc&) {
            state->error = "out of memory";
            status = ENOMEM;
        }
    }
    // Dropped by hand, as the Ref's own destructor would run at the end of the function, after the
    // lock has been given back.
    block.reset();
    PyGILState_Release(gil);
    return status;
}

// The text belongs to the stream: it is valid until a later failure replaces it or the stream is
// released. Null means that no call has failed yet.
const char* stream_get_last_error(ArrowArrayStream* stream) {
    const auto* state = static_cast<StreamState*>(stream->private_data);
    return state->error.empty() ? nullptr : state->error.c_str();
}

void stream_release(ArrowArrayStream* stream) {
    if (!stream || !stream->release) return;
    auto* state = static_cast<StreamState*>(stream->private_data);
    // Dropping the iterator needs a working interpreter. During shutdown the state is left
    // allocated on purpose, since the process is ending anyway.
    if (ba::python_usable()) {
        PyGILState_STATE gil = PyGILState_Ensure();
        Py_XDECREF(state->blocks);
        delete state;
        PyGILState_Release(gil);
    }
    // Marks the stream as released, which is what the check at the top and the capsule's
    // destructor look at.
    stream->release = nullptr;
}

// The stream counterpart of the schema and array destructors: a consumer that took the stream left
// `release` null, and then only the struct is freed.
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
        // Shares the schema alone; the rows of the Array passed as `schema` are not sent. Later
        // blocks are checked to be Arrays, not to match this schema, so that is up to the caller.
        state->schema = reinterpret_cast<ArrayObject*>(v[0])->schema;
        auto stream = std::make_unique<ArrowArrayStream>();
        // The struct is still zeroed here, so its `release` is null. Making the capsule first
        // means that, if this fails, the unique_ptr and the Refs clean up by themselves.
        PyObject* capsule = PyCapsule_New(stream.get(), ba::stream_capsule, stream_capsule_destructor);
        if (!capsule) throw ba::PythonError();
        // From here to the end nothing can throw. The iterator passes to the state, the state to
        // the stream and the stream to the capsule, each given up by its old owner exactly once.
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
    {"read_block", bw::as_cfunction(py_read_block), METH_FASTCALL | METH_KEYWORDS,
     "read_block(buffer, offset, base, block, strings, json_column, previous=None)\n--\n\n"
     "Read the Native block at `offset` in the buffer (the stream's byte `base` + offset): its counts, each\n"
     "column's name and type name, and each body, the bodies decoded without the interpreter\n"
     "lock. `block` is the block's number, for notes; `json_column(buffer, offset, rows, dtype, name)` reads\n"
     "a Dynamic or JSON column as (Array, offset after it). `previous` is the shape the previous block's\n"
     "read gave, or None: the fields and type lookups of the columns that match it serve again. Return\n"
     "(names, types, rows, struct Array of the columns, offset after the block, shape of the block), or\n"
     "None where the buffer ends before a block.\n"
     "BlockError(problem, column, offset, truncated) where the block cannot be read: `offset` in the buffer,\n"
     "`truncated` where the buffer ends inside the block, so that more input may complete it;\n"
     "NotImplementedError for a type without an Arrow mapping."},
    {"decode", bw::as_cfunction(py_decode), METH_FASTCALL | METH_KEYWORDS,
     "decode(buffer, offset, rows, dtype, name, strings='view')\n--\n\n"
     "Decode the body of a column of `rows` rows of the ClickHouse type `dtype`, starting at `offset` in\n"
     "the buffer, into an Array named `name`; return (array, offset after the body). EOFError where the\n"
     "body runs past the buffer, ValueError where it is malformed, NotImplementedError for a type without\n"
     "an Arrow mapping yet."},
    {"struct_array", bw::as_cfunction(py_struct_array), METH_FASTCALL | METH_KEYWORDS,
     "struct_array(columns, rows)\n--\n\nThe Arrays of a block's columns, each `rows` long, as one struct Array."},
    {"fields", bw::as_cfunction(py_fields), METH_FASTCALL | METH_KEYWORDS,
     "fields(array)\n--\n\nThe Arrays of the fields of the struct Array `array` (a block's columns)."},
    {"json_array", bw::as_cfunction(py_json_array), METH_FASTCALL | METH_KEYWORDS,
     "json_array(texts, dtype, name)\n--\n\n"
     "An Array named `name` of the ClickHouse type `dtype` holding JSON text: utf8 with Arrow's json\n"
     "extension, a value per str in `texts`, NULL for None."},
    {"reshape", bw::as_cfunction(py_reshape), METH_FASTCALL | METH_KEYWORDS,
     "reshape(array, plain_strings, variants)\n--\n\n"
     "The Array in the layouts a consumer takes: string and binary views as plain utf8 and binary when\n"
     "`plain_strings`, and Variant columns as `variants` says: 'dense' unions (as decoded), 'sparse'\n"
     "unions, or a 'struct' of the Variant's types holding each row's value in its type's field. The\n"
     "same Array where nothing changes."},
    {"stream", bw::as_cfunction(py_stream), METH_FASTCALL | METH_KEYWORDS,
     "stream(schema, blocks)\n--\n\n"
     "An Arrow PyCapsule (\"arrow_array_stream\") whose schema is that of the struct Array `schema` and\n"
     "whose arrays are the struct Arrays the iterable `blocks` gives, taken one at a time as the consumer\n"
     "asks for them."},
    {},
};

// PyModule_AddObjectRef takes a reference of its own, so the static type and the exception keep
// theirs. The chain stops at the first failure, with the Python error set.
int add_names(PyObject* module) {
    return PyModule_AddObjectRef(module, "Array", reinterpret_cast<PyObject*>(&array_type)) < 0 ||
                   PyModule_AddObjectRef(module, "BlockError", block_error) < 0 ||
                   PyModule_AddIntConstant(module, "MAX_COLUMNS", static_cast<long>(bw::wire::max_columns)) < 0 ||
                   PyModule_AddIntConstant(module, "MAX_ROWS", static_cast<long>(bw::wire::max_rows)) < 0 ||
                   PyModule_AddIntConstant(module, "MAX_NAME_BYTES", static_cast<long>(bw::wire::max_name_bytes)) < 0 ||
                   PyModule_AddIntConstant(module, "MAX_TYPE_BYTES", static_cast<long>(bw::wire::max_type_bytes)) < 0
               ? -1 : 0;
}

// Runs for each module object, while the static type and the exception are set up through one
// process-wide SetUpOnce. Both are shared by later module objects, so `except BlockError` keeps
// matching after a second import.
int exec_module(PyObject* module) {
    static bw::SetUpOnce process;
    const bool ready = process.run([] {
        if (PyType_Ready(&array_type) < 0) return false;
        // This reference is held for the life of the process. With ValueError as its base, code
        // that catches ValueError also catches unreadable blocks.
        block_error = PyErr_NewExceptionWithDoc(
            "brackwell.common.arrow.to_arrow.BlockError",
            "A Native block that cannot be read: args are (problem, column, offset in the buffer, truncated).",
            PyExc_ValueError, nullptr);
        return block_error != nullptr;
    });
    return ready ? add_names(module) : -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {},
};

PyModuleDef definition = bw::module_def("to_arrow", "Native column bodies as Arrow arrays.", functions, slots);

}  // namespace

// Multi-phase initialisation: this returns the definition, and the import system then creates the
// module and calls exec_module() through its slot.
PyMODINIT_FUNC PyInit_to_arrow() { return PyModuleDef_Init(&definition); }
