// Whole Native blocks of rows, each in one call: `read_block` parses a block's framing and every
// column's body into lists of values, `encode_block` encodes a block's columns. Scalar columns go
// straight through their codec's table; nested ones are read by their type's native reader straight
// from the buffer, or through the nested-column engine (CompositeDType) where a Python node (Variant,
// Dynamic, JSON) reads part of them, and are written by that engine. What a type name resolves to
// (ColumnInfo's codec and parameters, a nested type's reader) is worked out once per name and kept.
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "brackwell/common/columns/info.h"
#include "brackwell/common/dtypes/objects/dtype.h"
#include "bw/args.h"
#include "bw/buffer.h"
#include "bw/byte_sink.h"
#include "bw/interned.h"
#include "bw/module.h"
#include "bw/once.h"
#include "bw/ref.h"
#include "bw/sequence.h"
#include "bw/static_type.h"
#include "bw/varuint.h"
#include "core/codecs/codecs.h"
#include "core/rows/reader_type.h"
#include "core/rows/scalars.h"
#include "core/wire/block.h"

namespace {

using bw::Ref;
using bw::wire::BlockFailure;

// Bound at the first load and kept for the life of the process.
PyObject* block_error = nullptr;
PyObject* column_info_type = nullptr;
PyObject* dtype_type = nullptr;
const BrackwellCodecVTable* codec_table = nullptr;
constexpr char composite_module[] = "brackwell.common.dtypes.composite";

struct Names {
    PyObject *read, *write_many, *clear, *total_rows, *name, *nullable, *string_codec, *map_pairs, *typed,
        *binary_types, *info_kwnames;
} names;

bool make_names() {
    static PyObject *column, *dtype;
    if (!bw::intern_names({{&names.read, "read"}, {&names.write_many, "write_many"}, {&names.clear, "clear"},
                           {&names.total_rows, "total_rows"}, {&names.name, "name"}, {&names.nullable, "nullable"},
                           {&names.string_codec, "string_codec"},
                           {&names.map_pairs, "map_pairs"}, {&names.typed, "typed"},
                           {&names.binary_types, "binary_types"}, {&column, "column"}, {&dtype, "dtype"}})) {
        return false;
    }
    return names.info_kwnames || (names.info_kwnames = PyTuple_Pack(3, names.total_rows, column, dtype));
}

// --- Type names resolved --------------------------------------------------------------------------

// What a type name resolves to: ColumnInfo's codec and parameters for a scalar type; for a nested
// one, its native reader where no Python node reads any part of it.
struct Resolved {
    Ref text;  // the type name as str, shared by every block that names it
    bool nested = false;
    Ref reader;  // a brackwell.common.dtypes.rows.Reader, or null for the nested-column engine
    bool string = false;          // the codec is String's, which the caller's string options replace
    bool codec_nullable = false;  // the codec's own `nullable`
    bool nan_is_null = false;     // a NaN row is written as NULL: the type is not a float
    Ref codec, is_nullable, length, precision, scale, tzinfo, enumcase;

    BrackwellTypeParams params() const noexcept {
        return {length.get(), precision.get(), scale.get(), tzinfo.get(), enumcase.get()};
    }
    bw::rows::ScalarType scalar_type() const {
        return {Ref::borrow(codec.get()),  Ref::borrow(length.get()), Ref::borrow(precision.get()),
                Ref::borrow(scale.get()),  Ref::borrow(tzinfo.get()), Ref::borrow(enumcase.get()),
                codec_table, is_nullable.get() == Py_True, nan_is_null};
    }
};

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

// Type names are few in any one stream; a program that meets ever new ones starts over. The entries
// hold Python objects: they are made, found and dropped with the interpreter lock held, and kept
// past the interpreter's end (never destroyed at exit, when releasing them would crash).
constexpr std::size_t max_resolved = 1024;
std::mutex resolved_lock;
auto& resolved_types = *new std::unordered_map<std::string, std::shared_ptr<const Resolved>, NameHash, std::equal_to<>>();

// A nested type's reader, where it is native all the way down: the one its compiled nodes give.
bool native_reader_of(Resolved& type) {
    Ref compile = Ref::steal(PyImport_ImportModuleAttrString(composite_module, "compile_type"));
    Ref node = compile ? Ref::steal(PyObject_CallOneArg(compile.get(), type.text.get())) : Ref{};
    Ref reader = node ? Ref::steal(PyObject_CallMethod(node.get(), "reader", nullptr)) : Ref{};
    if (!reader) return false;
    const bw::rows::Reader* native = bw::rows::native_reader_of(reader.get());
    if (native && native->native_only()) {
        type.reader = std::move(reader);
    }
    return true;
}

// The resolution of a type name (its UTF-8, and its str where the caller has one), or null with the
// exception ColumnInfo raised for it.
std::shared_ptr<const Resolved> resolve(std::string_view utf8, PyObject* text = nullptr) {
    {
        std::lock_guard lock(resolved_lock);
        if (auto found = resolved_types.find(utf8); found != resolved_types.end()) return found->second;
    }
    auto type = std::make_shared<Resolved>();
    type->text = text ? Ref::borrow(text)
                      : Ref::steal(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr));
    if (!type->text) return nullptr;
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return nullptr;
    PyObject* args[] = {zero.get(), Py_None, type->text.get()};
    Ref info = Ref::steal(PyObject_Vectorcall(column_info_type, args, 0, names.info_kwnames));
    if (!info) return nullptr;
    const auto* fields = reinterpret_cast<const ColumnInfoObject*>(info.get());
    type->nested = fields->codec == Py_None;
    if (type->nested && !native_reader_of(*type)) return nullptr;
    if (!type->nested) {
        type->codec = Ref::borrow(fields->codec);
        type->is_nullable = Ref::borrow(fields->is_nullable);
        type->length = Ref::borrow(fields->length);
        type->precision = Ref::borrow(fields->precision);
        type->scale = Ref::borrow(fields->scale);
        type->tzinfo = Ref::borrow(fields->tzinfo);
        type->enumcase = Ref::borrow(fields->enumcase);
        Ref name = Ref::steal(PyObject_GetAttr(fields->codec, names.name));
        Ref nullable = name ? Ref::steal(PyObject_GetAttr(fields->codec, names.nullable)) : Ref{};
        if (!nullable) return nullptr;
        type->string = PyUnicode_Check(name.get()) && PyUnicode_EqualToUTF8(name.get(), "String");
        type->codec_nullable = nullable.get() == Py_True;
        const int nan_is_null = bw::rows::nan_is_null(name.get());
        if (nan_is_null < 0) return nullptr;
        type->nan_is_null = nan_is_null;
    }
    // Entries dropped to start over are released after the lock: releasing their Python objects may
    // run code that resolves a type again.
    std::remove_reference_t<decltype(resolved_types)> dropped;
    std::lock_guard lock(resolved_lock);
    if (resolved_types.size() >= max_resolved) dropped.swap(resolved_types);
    resolved_types.try_emplace(std::string(utf8), type);
    return type;
}

// The nested-column engine, looked up where it is needed: it may be replaced at run time.
Ref composite_dtype(PyObject* fileobj, PyObject* type_name, unsigned long long rows) {
    Ref engine = Ref::steal(PyImport_ImportModuleAttrString(composite_module, "CompositeDType"));
    Ref count = engine ? Ref::steal(PyLong_FromUnsignedLongLong(rows)) : Ref{};
    if (!count) return {};
    PyObject* args[] = {fileobj, type_name, count.get()};
    return Ref::steal(PyObject_Vectorcall(engine.get(), args, 3, nullptr));
}

Ref scalar_dtype(const Resolved& type, PyObject* codec, PyObject* fileobj, unsigned long long rows) {
    Ref count = Ref::steal(PyLong_FromUnsignedLongLong(rows));
    if (!count) return {};
    PyObject* args[] = {fileobj,           codec,            type.is_nullable.get(), type.length.get(), type.precision.get(),
                        type.scale.get(), type.tzinfo.get(), type.enumcase.get(),    count.get()};
    return Ref::steal(PyObject_Vectorcall(dtype_type, args, 9, nullptr));
}

// --- A stream over a buffer ------------------------------------------------------------------------

// A read-only binary stream over any buffer, for the engines that read a column from a stream: an
// io.BytesIO shares a bytes object only, and would copy any other buffer (a file mapped into memory)
// whole. It holds its own view of the buffer, as it may outlive the read of a block (in a traceback).
// It exports that view, so that DType reads a column of it from memory as it does an io.BytesIO's.
struct BufferReaderObject {
    PyObject_HEAD
    bw::BufferView view;
    Py_ssize_t position;
};

BufferReaderObject* as_reader(PyObject* self) { return reinterpret_cast<BufferReaderObject*>(self); }

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* buffer;
    static const char* keywords[] = {"buffer", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:BufferReader", const_cast<char**>(keywords), &buffer)) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&as_reader(self)->view) bw::BufferView();
    as_reader(self)->position = 0;
    if (!as_reader(self)->view.open(buffer)) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

void reader_dealloc(PyObject* self) {
    as_reader(self)->view.~BufferView();
    Py_TYPE(self)->tp_free(self);
}

PyObject* reader_read(PyObject* self, PyObject* args) {
    PyObject* wanted = Py_None;
    if (!PyArg_UnpackTuple(args, "read", 0, 1, &wanted)) return nullptr;
    BufferReaderObject* reader = as_reader(self);
    const Py_ssize_t left = std::max<Py_ssize_t>(reader->view.size() - reader->position, 0);
    Py_ssize_t size = left;
    if (wanted != Py_None) {
        size = PyLong_AsSsize_t(wanted);
        if (size == -1 && PyErr_Occurred()) return nullptr;
        if (size < 0 || size > left) size = left;
    }
    PyObject* data = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(reader->view.data()) + (left ? reader->position : 0), size);
    if (data) reader->position += size;
    return data;
}

PyObject* reader_tell(PyObject* self, PyObject*) { return PyLong_FromSsize_t(as_reader(self)->position); }

PyObject* reader_seek(PyObject* self, PyObject* position) {
    const Py_ssize_t at = PyLong_AsSsize_t(position);
    if (at == -1 && PyErr_Occurred()) return nullptr;
    if (at < 0) return PyErr_Format(PyExc_ValueError, "negative seek value %zd", at);
    as_reader(self)->position = at;
    return PyLong_FromSsize_t(at);
}

int reader_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    const bw::BufferView& held = as_reader(self)->view;
    return PyBuffer_FillInfo(view, self, const_cast<unsigned char*>(held.data()), held.size(), 1, flags);
}

PyMethodDef reader_methods[] = {
    {"read", reader_read, METH_VARARGS, "read($self, size=-1, /)\n--\n\nUp to `size` bytes from the position (all that is left where `size` is negative or None)."},
    {"tell", reader_tell, METH_NOARGS, "tell($self, /)\n--\n\nThe position."},
    {"seek", reader_seek, METH_O, "seek($self, position, /)\n--\n\nMoves to a position from the start; returns it."},
    {},
};

PyBufferProcs reader_buffer = [] {
    PyBufferProcs procs{};
    procs.bf_getbuffer = reader_getbuffer;
    return procs;
}();

PyTypeObject buffer_reader_type = [] {
    PyTypeObject type = bw::blank_static_type();
    type.tp_name = "brackwell.common.columns.blocks.BufferReader";
    type.tp_basicsize = sizeof(BufferReaderObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = "BufferReader(buffer)\n--\n\nA read-only binary stream over a buffer, which it shares without copying it.";
    type.tp_new = reader_new;
    type.tp_dealloc = reader_dealloc;
    type.tp_methods = reader_methods;
    type.tp_as_buffer = &reader_buffer;
    return type;
}();

// --- Reading --------------------------------------------------------------------------------------

// How the caller wants values given: String's options where they are not the default (the
// nested-column engine's dict of them, and the codecs that replace the default one, for a codec
// that is not nullable and one that is), and the nested-column engine's other options.
struct RowOptions {
    PyObject* strings;  // (options, codec, nullable codec), or None
    PyObject* map_pairs;
    PyObject* typed;
    PyObject* binary_types;   // True where type names are in ClickHouse's binary encoding of types
};

class RowBlockReader {
    PyObject* buffer_;
    const RowOptions& options_;

public:
    // `view` is the buffer's bytes, held by the caller for the read.
    RowBlockReader(PyObject* buffer, const bw::BufferView& view, std::size_t offset, long long base, const RowOptions& options)
        : buffer_(buffer), options_(options),
          framing(view.data(), static_cast<std::size_t>(view.size()), offset, base, bw::wire::PrefixErrors::detailed) {}

    // (names, types, columns, offset after the block), or None where the buffer ends before a block.
    // Throws BlockFailure, or PythonError for an exception that is not the block's fault.
    PyObject* read() {
        if (!framing.counts()) return Py_NewRef(Py_None);
        const auto count = static_cast<Py_ssize_t>(framing.column_count);
        // The lists grow as columns arrive: the count is only a claim until they do.
        Ref names = Ref::steal(PyList_New(0)), types = Ref::steal(PyList_New(0)), columns = Ref::steal(PyList_New(0));
        if (!names || !types || !columns) throw PythonError();
        for (Py_ssize_t index = 0; index < count; ++index) {
            const std::string_view name = framing.name(static_cast<uint64_t>(index));
            Ref name_text = Ref::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr));
            if (!name_text) throw PythonError();
            std::string decoded;  // a type name in binary, spelled as text
            const std::string_view spelled = options_.binary_types == Py_True ? (decoded = framing.binary_type_name()) : framing.type_name();
            const std::shared_ptr<const Resolved> type = resolve(spelled);
            Ref values = body(type.get(), spelled);
            if (PyList_Append(names.get(), name_text.get()) < 0 || PyList_Append(types.get(), type->text.get()) < 0 ||
                PyList_Append(columns.get(), values.get()) < 0) {
                throw PythonError();
            }
            framing.column_done();
        }
        PyObject* result = Py_BuildValue("(OOOn)", names.get(), types.get(), columns.get(), static_cast<Py_ssize_t>(framing.pos()));
        if (!result) throw PythonError();
        return result;
    }

    struct PythonError {};
    bw::wire::Framing framing;

private:
    PyObject* codec_of(const Resolved& type) const {
        if (type.string && options_.strings != Py_None) {
            return PyTuple_GET_ITEM(options_.strings, type.codec_nullable ? 2 : 1);
        }
        return type.codec.get();
    }

    // A column's body: its rows as a list. `type` is null where the name did not resolve.
    Ref body(const Resolved* type, std::string_view spelled) {
        const std::size_t at = framing.pos();
        const uint64_t rows = framing.rows;
        if (type && !type->nested) {
            if (rows == 0) return checked(Ref::steal(PyList_New(0)));
            if (Ref values = from_memory(*type, at, static_cast<Py_ssize_t>(rows))) return values;
        }
        Ref values;
        bool at_end = false;  // where the read stopped: where a column runs into the end of the buffer,
                              // more input may complete it
        if (type && type->reader) {
            values = through_reader(*type, at, rows, at_end);
        } else if (type) {
            values = through_engine(*type, at, rows);
            at_end = stream_at_end();
        }
        if (values) return values;
        const bool truncated = at_end;
        if (PyErr_ExceptionMatches(PyExc_EOFError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
            PyErr_ExceptionMatches(PyExc_OverflowError) || PyErr_ExceptionMatches(PyExc_RecursionError)) {
            BlockFailure failure = framing.body_failure(spelled, at, bw::wire::raised_text(), true, truncated && type);
            failure.offset = truncated && type ? framing.size() : at;
            throw failure;
        }
        throw PythonError();
    }

    static Ref checked(Ref values) {
        if (!values) throw PythonError();
        return values;
    }

    // The rows decoded by the codec's table straight from the buffer; null, with no exception, where
    // the codec would do anything else (fail, or run code of the caller's), which the engine then does.
    Ref from_memory(const Resolved& type, std::size_t at, Py_ssize_t rows) {
        PyObject* codec = codec_of(type);
        if (Py_TYPE(codec) != codec_table->type) return {};
        const BrackwellTypeParams params = type.params();
        Py_ssize_t used;
        Ref values = Ref::steal(brackwell_read_column(codec_table, codec, type.is_nullable.get() == Py_True,
                                                      reinterpret_cast<const char*>(framing.data() + at),
                                                      static_cast<Py_ssize_t>(framing.size() - at), rows, &params, &used));
        if (!values) {
            if (PyErr_Occurred()) throw PythonError();
            return {};
        }
        framing.skip_to(at + static_cast<std::size_t>(used));
        return values;
    }

    // The rows of a nested column read by its native reader from the buffer at `at`: null with the
    // exception it raised, and `at_end` where it stopped at the end of the buffer.
    Ref through_reader(const Resolved& type, std::size_t at, uint64_t rows, bool& at_end) {
        if (rows == 0) return checked(Ref::steal(PyList_New(0)));  // no body, not even the prefixes
        // Codecs that decline to decode from memory read from a stream over the buffer.
        bw::rows::Source source(framing.data(), framing.size(), at, [this] { return Ref::borrow(stream()); });
        bw::rows::ReadState state;
        const bw::rows::ReadOptions options{options_.strings, options_.map_pairs == Py_True, options_.typed == Py_True,
                                            options_.binary_types == Py_True, &state, nullptr};
        const bw::rows::Reader* reader = bw::rows::native_reader_of(type.reader.get());
        Ref values;
        if (reader->read_prefix(source, options)) values = Ref::steal(reader->read(source, static_cast<Py_ssize_t>(rows), options));
        at_end = source.position() >= framing.size();
        if (values) framing.skip_to(source.position());
        return values;
    }

    // The BufferReader over the buffer, made once a read needs a stream; null with an exception.
    PyObject* stream() {
        if (!stream_) {
            PyObject* arg = buffer_;
            stream_ = Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&buffer_reader_type), &arg, 1, nullptr));
        }
        return stream_.get();
    }

    // The rows read by a DType, or the nested-column engine, over the buffer from `at`: null with
    // the exception they raised.
    Ref through_engine(const Resolved& type, std::size_t at, uint64_t rows) {
        if (!stream()) throw PythonError();
        as_reader(stream_.get())->position = static_cast<Py_ssize_t>(at);
        Ref dtype;
        if (type.nested) {
            dtype = composite_dtype(stream_.get(), type.text.get(), rows);
            if (dtype && (PyObject_SetAttr(dtype.get(), names.string_codec, string_options()) < 0 ||
                          PyObject_SetAttr(dtype.get(), names.map_pairs, options_.map_pairs) < 0 ||
                          PyObject_SetAttr(dtype.get(), names.typed, options_.typed) < 0 ||
                          PyObject_SetAttr(dtype.get(), names.binary_types, options_.binary_types) < 0)) {
                dtype = {};
            }
        } else {
            dtype = scalar_dtype(type, codec_of(type), stream_.get(), rows);
        }
        Ref values = dtype ? Ref::steal(PyObject_CallMethodNoArgs(dtype.get(), names.read)) : Ref{};
        if (!values) return {};
        if (!PyList_CheckExact(values.get())) {
            PyErr_Format(PyExc_TypeError, "a column's rows must be read as a list, not %.200s", Py_TYPE(values.get())->tp_name);
            throw PythonError();
        }
        const Py_ssize_t position = as_reader(stream_.get())->position;
        if (static_cast<std::size_t>(position) > framing.size()) {
            PyErr_SetString(PyExc_ValueError, "a column's reader went past the end of the buffer");
            throw PythonError();
        }
        framing.skip_to(static_cast<std::size_t>(position));
        return values;
    }

    // Whether the engine's stream stands at the end of the buffer.
    bool stream_at_end() const {
        return stream_ && static_cast<std::size_t>(as_reader(stream_.get())->position) >= framing.size();
    }

    PyObject* string_options() const {
        return options_.strings == Py_None ? Py_None : PyTuple_GET_ITEM(options_.strings, 0);
    }

    Ref stream_;  // a BufferReader over the buffer, for the engines that read a stream
};

bool check_bool(PyObject* value, const char* what) {
    if (PyBool_Check(value)) return true;
    PyErr_Format(PyExc_TypeError, "%s must be a bool, not %.200s", what, Py_TYPE(value)->tp_name);
    return false;
}

PyObject* py_read_block(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* v[7];
    if (!bw::bind({"read_block", {"buffer", "offset", "base", "strings", "map_pairs", "typed", "binary_types"}, 7},
                  args, nargs, kwnames, v)) {
        return nullptr;
    }
    bw::BufferView view;
    if (!view.open(v[0])) return nullptr;
    const Py_ssize_t offset = PyLong_AsSsize_t(v[1]);
    const long long base = PyLong_AsLongLong(v[2]);
    if (PyErr_Occurred()) return nullptr;
    if (offset < 0 || offset > view.size()) {
        PyErr_Format(PyExc_ValueError, "offset %zd is outside the buffer of %zd bytes", offset, view.size());
        return nullptr;
    }
    if (v[3] != Py_None && !(PyTuple_CheckExact(v[3]) && PyTuple_GET_SIZE(v[3]) == 3)) {
        PyErr_SetString(PyExc_TypeError, "strings must be None or (options, codec, nullable codec)");
        return nullptr;
    }
    if (!check_bool(v[4], "map_pairs") || !check_bool(v[5], "typed") || !check_bool(v[6], "binary_types")) return nullptr;
    const RowOptions options{v[3], v[4], v[5], v[6]};
    RowBlockReader reader(v[0], view, static_cast<std::size_t>(offset), base, options);
    try {
        return reader.read();
    } catch (const BlockFailure& failure) {
        return bw::wire::raise_block_error(block_error, failure, reader.framing, static_cast<std::size_t>(offset));
    } catch (const RowBlockReader::PythonError&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// --- Writing --------------------------------------------------------------------------------------

// A name or type name as the block header writes it: its byte count and its UTF-8.
bool append_text(std::string& out, PyObject* text) {
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) return false;
    char prefix[bw::max_varuint_bytes];
    out.append(prefix, static_cast<std::size_t>(bw::encode_varuint(static_cast<uint64_t>(size), prefix)));
    out.append(utf8, static_cast<std::size_t>(size));
    return true;
}

// Notes which column (and row, once the rows are being written) the exception set came from; `rows`
// counts the rows written before it, null before any is.
void note_column(PyObject* name, PyObject* type_name, PyObject* rows) {
    PyObject* error = PyErr_GetRaisedException();
    Ref note = rows ? Ref::steal(PyUnicode_FromFormat("writing column %R (%U), row %S", name, type_name, rows))
                    : Ref::steal(PyUnicode_FromFormat("writing column %R (%U)", name, type_name));
    Ref added = note ? Ref::steal(PyObject_CallMethod(error, "add_note", "O", note.get())) : Ref{};
    if (!added) {
        Py_DECREF(error);
        return;
    }
    PyErr_SetRaisedException(error);
}

// A column's header, then its body after it.
PyObject* with_header(const std::string& header, std::string_view body) {
    PyObject* whole = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(header.size() + body.size()));
    if (!whole) return nullptr;
    std::memcpy(PyBytes_AS_STRING(whole), header.data(), header.size());
    std::memcpy(PyBytes_AS_STRING(whole) + header.size(), body.data(), body.size());
    return whole;
}

// A scalar column's header and body, its rows encoded straight through the codec table: the null
// flags of all rows, then their values.
PyObject* encode_scalars(const Resolved& type, const std::string& header, PyObject* name, PyObject* type_name,
                         PyObject* values) {
    const bw::rows::ScalarType scalar = type.scalar_type();
    if (Py_TYPE(scalar.codec.get()) != codec_table->type) {
        PyErr_Format(PyExc_TypeError, "expected a Codec, got %.200s", Py_TYPE(scalar.codec.get())->tp_name);
        note_column(name, type_name, nullptr);
        return nullptr;
    }
    Ref rows = bw::rows_of(values);
    const Py_ssize_t count = rows ? PySequence_Fast_GET_SIZE(rows.get()) : 0;
    // The values follow the header in one bytes object; the flags, where there are any, go between.
    const auto header_size = static_cast<Py_ssize_t>(header.size());
    bw::BytesSink flags(scalar.nullable ? count : 0), data(header_size + scalar.expected_bytes(count));
    bw::rows::WholeRows whole{0, 0, header_size};
    PyObject* sequence = rows.get();
    if (!rows || !bw::append(data, header.data(), header_size) ||
        !scalar.encode_rows([sequence] { return bw::rows::span_of(sequence); }, flags, data, whole)) {
        Ref written = Ref::steal(PyLong_FromSsize_t(whole.rows));
        if (written) note_column(name, type_name, written.get());
        return nullptr;
    }
    if (flags.size == 0) return data.finish();
    Ref body = Ref::steal(data.finish());
    if (!body) return nullptr;
    std::string head = header;
    head.append(flags.data, static_cast<std::size_t>(flags.size));
    return with_header(head, std::string_view(PyBytes_AS_STRING(body.get()) + header.size(),
                                              static_cast<std::size_t>(PyBytes_GET_SIZE(body.get()) - header_size)));
}

// A nested column's header and body, the body written by the nested-column engine.
PyObject* encode_nested(const Resolved& type, const std::string& header, PyObject* name, PyObject* type_name,
                        PyObject* values) {
    Ref dtype = composite_dtype(Py_None, type.text.get(), 0);
    Ref written = dtype ? Ref::steal(PyObject_CallMethodOneArg(dtype.get(), names.write_many, values)) : Ref{};
    Ref body = written ? Ref::steal(PyObject_CallMethodNoArgs(dtype.get(), names.clear)) : Ref{};
    if (!body || !PyBytes_Check(body.get())) {
        if (body) PyErr_Format(PyExc_TypeError, "a column's body must be bytes, not %.200s", Py_TYPE(body.get())->tp_name);
        // The row is told where the engine can say how many it wrote.
        PyObject* error = PyErr_GetRaisedException();
        Ref rows = dtype ? Ref::steal(PyObject_GetAttr(dtype.get(), names.total_rows)) : Ref{};
        if (dtype && !rows) PyErr_Clear();
        PyErr_SetRaisedException(error);
        note_column(name, type_name, rows.get());
        return nullptr;
    }
    return with_header(header, std::string_view(PyBytes_AS_STRING(body.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(body.get()))));
}

// One column's header and body.
PyObject* encode_column(PyObject* name, PyObject* type_name, PyObject* values) {
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(type_name, &size);
    if (!utf8) return nullptr;
    // The resolution keeps the name's str for the blocks read later: only an exact str will do.
    std::shared_ptr<const Resolved> type = resolve(std::string_view(utf8, static_cast<std::size_t>(size)),
                                                   PyUnicode_CheckExact(type_name) ? type_name : nullptr);
    if (!type) {
        note_column(name, type_name, nullptr);
        return nullptr;
    }
    std::string header;
    if (!append_text(header, name) || !append_text(header, type_name)) return nullptr;
    return type->nested ? encode_nested(*type, header, name, type_name, values)
                        : encode_scalars(*type, header, name, type_name, values);
}

PyObject* py_encode_block(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* v[4];
    if (!bw::bind({"encode_block", {"names", "types", "columns", "rows"}, 4}, args, nargs, kwnames, v)) return nullptr;
    if (!PyList_CheckExact(v[0]) || !PyList_CheckExact(v[1]) || !PyList_CheckExact(v[2]) ||
        PyList_GET_SIZE(v[0]) != PyList_GET_SIZE(v[1]) || PyList_GET_SIZE(v[0]) != PyList_GET_SIZE(v[2])) {
        PyErr_SetString(PyExc_TypeError, "encode_block() takes names, types and columns as lists of one length");
        return nullptr;
    }
    uint64_t rows;
    if (!PyLong_Check(v[3]) || (rows = PyLong_AsUnsignedLongLong(v[3]), PyErr_Occurred())) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "rows must be an int");
        return nullptr;
    }
    const Py_ssize_t count = PyList_GET_SIZE(v[0]);
    Ref parts = Ref::steal(PyList_New(count + 1));
    if (!parts) return nullptr;
    char counts[2 * bw::max_varuint_bytes];
    const Py_ssize_t used = bw::encode_varuint(static_cast<uint64_t>(count), counts);
    PyObject* head = PyBytes_FromStringAndSize(counts, used + bw::encode_varuint(rows, counts + used));
    if (!head) return nullptr;
    PyList_SET_ITEM(parts.get(), 0, head);
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Held: the column's encoders may run code that changes the lists.
        Ref name = Ref::borrow(PyList_GET_ITEM(v[0], i)), type = Ref::borrow(PyList_GET_ITEM(v[1], i)),
            values = Ref::borrow(PyList_GET_ITEM(v[2], i));
        if (!PyUnicode_Check(name.get()) || !PyUnicode_Check(type.get())) {
            PyErr_SetString(PyExc_TypeError, "column names and types must be str");
            return nullptr;
        }
        PyObject* column = encode_column(name.get(), type.get(), values.get());
        if (!column) return nullptr;
        PyList_SET_ITEM(parts.get(), i + 1, column);
        if (PyList_GET_SIZE(v[0]) != count || PyList_GET_SIZE(v[1]) != count || PyList_GET_SIZE(v[2]) != count) {
            PyErr_SetString(PyExc_RuntimeError, "the block's lists changed while it was written");
            return nullptr;
        }
    }
    return parts.release();
}

// --- Module ---------------------------------------------------------------------------------------

PyMethodDef functions[] = {
    {"read_block", bw::as_cfunction(py_read_block), METH_FASTCALL | METH_KEYWORDS,
     "read_block(buffer, offset, base, strings, map_pairs, typed, binary_types)\n--\n\n"
     "Read the Native block at `offset` in the bytes `buffer` (the stream's byte `base` + offset): its counts,\n"
     "each column's name and type name, and each body as a list of values. `strings` is None for String's\n"
     "default decoding, else (options, codec, nullable codec): the nested-column engine's dict of options and\n"
     "the String codecs that replace the default one; `map_pairs` and `typed` are the nested-column engine's\n"
     "options; `binary_types` reads type names in ClickHouse's binary encoding of types rather than as\n"
     "text. Return (names, types, columns, offset after the block), or None where the buffer ends before a block. BlockError(problem, column, offset,\n"
     "truncated) where the block cannot be read, `truncated` where the buffer ends inside it."},
    {"encode_block", bw::as_cfunction(py_encode_block), METH_FASTCALL | METH_KEYWORDS,
     "encode_block(names, types, columns, rows)\n--\n\n"
     "A block of `rows` rows encoded: a list of bytes, the counts and then each column's header and body.\n"
     "A value its column's type cannot hold raises its encoder's error, noted with the column and row."},
    {},
};

bool bind_siblings() {
    Ref error = Ref::steal(PyImport_ImportModuleAttrString("brackwell.common.arrow.to_arrow", "BlockError"));
    Ref info = error ? bw::import_type("brackwell.common.columns.info", "ColumnInfo", sizeof(ColumnInfoObject)) : Ref{};
    Ref dtype = info ? bw::import_type("brackwell.common.dtypes.objects.dtype", "DType", sizeof(DTypeObject)) : Ref{};
    if (!dtype || !bw::codecs::set_up()) return false;
    codec_table = bw::codecs::table_of(bw::codecs::codec_type());
    column_info_type = info.release();
    dtype_type = dtype.release();
    block_error = error.release();
    return true;
}

int exec_module(PyObject* module) {
    static bw::SetUpOnce process;
    if (!process.run([] { return make_names() && bind_siblings() && PyType_Ready(&buffer_reader_type) == 0; }) ||
        PyModule_AddObjectRef(module, "BufferReader", reinterpret_cast<PyObject*>(&buffer_reader_type)) < 0) {
        return -1;
    }
    return PyModule_AddObjectRef(module, "BlockError", block_error);
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {},
};

PyModuleDef definition = bw::module_def("blocks", "Native blocks of rows, read and encoded whole.", functions, slots);

}  // namespace

PyMODINIT_FUNC PyInit_blocks() { return PyModuleDef_Init(&definition); }
