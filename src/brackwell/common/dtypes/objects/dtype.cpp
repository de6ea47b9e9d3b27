// DType: the value engine of one column of one Native block. It wraps a value codec (one value of one
// ClickHouse type) with the column's type parameters, reads the null map and the values row by row,
// skips a whole column body, and collects written rows as bytes chunks until `clear` joins them.
#include "brackwell/common/dtypes/objects/dtype.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "core/codecs/codecs.h"
#include "brackwell/common/dtypes/functions/booleans.h"
#include "brackwell/common/length.h"
#include "bw/args.h"
#include "bw/buffer.h"
#include "bw/byte_sink.h"
#include "bw/convert.h"
#include "bw/fields.h"
#include "bw/function.h"
#include "bw/interned.h"
#include "bw/method_cache.h"
#include "bw/module.h"
#include "bw/once.h"
#include "bw/override.h"
#include "bw/pickling.h"
#include "bw/private_api.h"
#include "bw/ref.h"
#include "bw/self_inequality.h"
#include "bw/sequence.h"
#include "bw/static_type.h"
#include "bw/traceback.h"
#include "core/rows/scalars.h"

#define BW_DTYPE_MODULE "brackwell.common.dtypes.objects.dtype"
#define BW_DTYPE_QUALIFIED(name) BW_DTYPE_MODULE ".DType." name

namespace {

using bw::Ref;

constexpr const char* source_file = "common/dtypes/objects/dtype";

bw::SingleModule single_module{"dtype", BW_DTYPE_MODULE, source_file};

// Native functions of the sibling modules, bound once at load.
brackwell_read_bool_fn read_bool = nullptr;
brackwell_write_bool_fn write_bool = nullptr;
brackwell_read_length_fn read_length = nullptr;
// Optional: null flags decoded from memory, for reading a whole column at once.
brackwell_append_flags_fn append_flags = nullptr;

// Interned names and constant objects, made once by the first load and kept for the process.
struct Constants {
    PyObject* name;
    PyObject* read;
    PyObject* write;
    PyObject* skip;
    PyObject* tell;
    PyObject* clear;
    PyObject* dunder_dict;
    PyObject* getvalue;
    PyObject* seek;
    PyObject* empty_bytes;
} constants;

bool make_constants() noexcept {
    const bool interned = bw::intern_names({
        {&constants.name, "name"},   {&constants.read, "read"},   {&constants.write, "write"},
        {&constants.skip, "skip"},   {&constants.tell, "tell"},   {&constants.clear, "clear"},
        {&constants.dunder_dict, "__dict__"}, {&constants.getvalue, "getvalue"}, {&constants.seek, "seek"},
    });
    return interned && (constants.empty_bytes || (constants.empty_bytes = PyBytes_FromStringAndSize(nullptr, 0)));
}

void add_traceback(const char* function) noexcept { bw::add_traceback(function, source_file, 1); }

inline DTypeObject* as_dtype(PyObject* op) noexcept { return reinterpret_cast<DTypeObject*>(op); }

// Every field in record order: the attributes, the pickled members, and (those holding objects) what
// allocation, the collector and deallocation walk.
constexpr bw::Field fields[] = {
    BW_FIELD(DTypeObject, fileobj, object),       BW_FIELD(DTypeObject, dtype, object),
    BW_FIELD(DTypeObject, name, exact_str),       BW_FIELD(DTypeObject, is_float, short_int),
    BW_FIELD(DTypeObject, is_nullable, object),   BW_FIELD(DTypeObject, length, object),
    BW_FIELD(DTypeObject, precision, object),     BW_FIELD(DTypeObject, scale, object),
    BW_FIELD(DTypeObject, tzinfo, object),        BW_FIELD(DTypeObject, enumcase, object),
    BW_FIELD(DTypeObject, total_rows, unsigned_64), BW_FIELD(DTypeObject, nullable_map, exact_list),
    BW_FIELD(DTypeObject, nullable_buffer, exact_list), BW_FIELD(DTypeObject, writable_buffer, exact_list),
    BW_FIELD(DTypeObject, pos, unsigned_64),
};

// Truth of a field's value. True, False and None answer at once; any other object's truth test may run
// Python code that reassigns the field, so the value is held for the duration.
int field_is_true(PyObject* field_value) noexcept {
    if (field_value == Py_True) return 1;
    if (field_value == Py_False || field_value == Py_None) return 0;
    Ref held = Ref::borrow(field_value);
    return PyObject_IsTrue(held.get());
}

void raise_none_attribute(const char* attribute) noexcept {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", attribute);
}

// The native entry points of the codec's type when that is exactly the package's Codec (codecs.h),
// else null.
const BrackwellCodecVTable* codec_vtable_of(PyObject* codec) noexcept { return bw::codecs::table_of(Py_TYPE(codec)); }

// PyList_Append for a list of exactly that type, without the call while the list has room, as the
// interpreter's own append does.
inline bool append(PyObject* list, PyObject* item) noexcept {
    auto* target = reinterpret_cast<PyListObject*>(list);
    const Py_ssize_t size = Py_SIZE(target);
    if (size < target->allocated) {
        PyList_SET_ITEM(list, size, Py_NewRef(item));
        Py_SET_SIZE(target, size + 1);
        return true;
    }
    return PyList_Append(list, item) == 0;
}

// A codec method: called by name, through bw::MethodCache, or through its native entry point.
struct CodecMethod {
    PyObject* const* name;
    PyObject* (*BrackwellCodecVTable::*entry)(PyObject*, PyObject*, const BrackwellTypeParams*);
    bw::MethodCache cache;

    // args[1] is the codec; args[0] is spare room that lets a bound-method callee prepend its self
    // without copying.
    Ref call(PyObject** args) noexcept {
        if (const BrackwellCodecVTable* table = codec_vtable_of(args[1])) {
            const BrackwellTypeParams params{args[3], args[4], args[5], args[6], args[7]};
            return Ref::steal((table->*entry)(args[1], args[2], &params));
        }
        return Ref::steal(cache.call(*name, args + 1, 7 | PY_VECTORCALL_ARGUMENTS_OFFSET));
    }
};

CodecMethod codec_read{&constants.read, &BrackwellCodecVTable::read, {}};
CodecMethod codec_write{&constants.write, &BrackwellCodecVTable::write, {}};

// A call of a codec method with the row's first argument and the type parameters:
// codec.<method>(first, length, precision, scale, tzinfo, enumcase), with the fields' values at the
// time of the call. The arguments are held while the codec runs, since it may reassign the fields they
// come from. Reading makes one call per row with the same object, which keeps the arguments from row
// to row and takes new ones only for fields that have changed. Between two calls only this module's
// own code runs: anything that may run other Python code first lets go of the kept arguments (release),
// so every object goes when it would go without them.
class CodecCall {
public:
    CodecCall() noexcept = default;
    ~CodecCall() { release(); }
    CodecCall(const CodecCall&) = delete;
    CodecCall& operator=(const CodecCall&) = delete;

    // A single call with a first argument that the caller holds, which takes the other arguments and
    // releases them afterwards.
    static Ref once(const DTypeObject* self, PyObject* first, CodecMethod& method) noexcept {
        PyObject* args[] = {nullptr,
                            Py_NewRef(self->dtype),
                            first,
                            Py_NewRef(self->length),
                            Py_NewRef(self->precision),
                            Py_NewRef(self->scale),
                            Py_NewRef(self->tzinfo),
                            Py_NewRef(self->enumcase)};
        Ref result = method.call(args);
        Py_DECREF(args[1]);
        for (size_t i = 3; i < std::size(args); ++i) Py_DECREF(args[i]);
        return result;
    }

    Ref call(const DTypeObject* self, PyObject* first, CodecMethod& method) noexcept {
        hold(codec, self->dtype);
        hold(row, first);
        hold(length, self->length);
        hold(precision, self->precision);
        hold(scale, self->scale);
        hold(tzinfo, self->tzinfo);
        hold(enumcase, self->enumcase);
        return method.call(args_);
    }

    void release() noexcept {
        for (PyObject*& arg : args_) Py_CLEAR(arg);
    }

    // field_is_true, for use between two calls.
    int is_true(PyObject* field_value) noexcept {
        if (field_value == Py_True) return 1;
        if (field_value == Py_False || field_value == Py_None) return 0;
        release();
        return field_is_true(field_value);
    }

private:
    enum { spare, codec, row, length, precision, scale, tzinfo, enumcase, count };

    void hold(int slot, PyObject* value) noexcept {
        if (args_[slot] != value) Py_XSETREF(args_[slot], Py_NewRef(value));
    }

    PyObject* args_[count] = {};
};

// fileobj.read(count), its result discarded.
bool pass_over(PyObject* fileobj_field, Ref count) noexcept {
    if (!count) return false;
    Ref fileobj = Ref::borrow(fileobj_field);
    PyObject* args[] = {nullptr, fileobj.get(), count.get()};
    return bool(Ref::steal(
        PyObject_VectorcallMethod(constants.read, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
}

// The Python-visible methods; an override found on a subclass is DType's own when it is one of these.
PyObject* py_skip(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* py_read(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* py_write(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* py_write_many(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* py_tell(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* py_clear(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// ---- reading ----------------------------------------------------------------------------------------

// Reads one null flag per row into an empty null map.
bool load_null_map(DTypeObject* self) noexcept {
    const unsigned long long rows = self->total_rows;
    for (unsigned long long row = 0; row < rows; ++row) {
        Ref map = Ref::borrow(self->nullable_map);
        if (map.get() == Py_None) {
            raise_none_attribute("append");
            return false;
        }
        Ref fileobj = Ref::borrow(self->fileobj);
        Ref flag = Ref::steal(read_bool(fileobj.get(), 0, nullptr));
        if (!flag || PyList_Append(map.get(), flag.get()) < 0) return false;
    }
    return true;
}

PyObject* read_row(DTypeObject* self, int index, CodecCall& call) noexcept {
    int nullable = call.is_true(self->is_nullable);
    if (nullable < 0) return nullptr;
    if (nullable && (self->nullable_map == Py_None || PyList_GET_SIZE(self->nullable_map) == 0)) {
        call.release();
        if (!load_null_map(self)) return nullptr;
    }
    // Null rows carry a value in the stream too, so the codec reads one for every row.
    Ref value = call.call(self, self->fileobj, codec_read);
    if (!value) return nullptr;
    nullable = call.is_true(self->is_nullable);
    if (nullable <= 0) return nullable < 0 ? nullptr : value.release();
    if (self->nullable_map == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return nullptr;
    }
    PyObject* map = self->nullable_map;
    const Py_ssize_t size = PyList_GET_SIZE(map);
    const Py_ssize_t position = index < 0 ? index + size : index;
    if (position < 0 || position >= size) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return nullptr;
    }
    const int is_null = call.is_true(PyList_GET_ITEM(map, position));
    if (is_null < 0) return nullptr;
    return is_null ? Py_NewRef(Py_None) : value.release();
}

PyObject* read_dtype(DTypeObject* self, int index) {
    CodecCall call;
    PyObject* value = read_row(self, index, call);
    if (!value) add_traceback(BW_DTYPE_QUALIFIED("read_dtype"));
    return value;
}

// ---- reading a whole column from memory -----------------------------------------------------------------

// The streams whose buffer can be read directly: io.BytesIO (its module is there from the
// interpreter's start), and the block reader's BufferReader over any buffer. Never imported from here:
// the reader of a type not yet loaded cannot be the stream in hand.
PyTypeObject* bytes_io_type() noexcept {
    static bw::LoadedClass type{"_io", "BytesIO"};
    return reinterpret_cast<PyTypeObject*>(type.get());
}

PyTypeObject* buffer_reader_type() noexcept {
    static bw::LoadedClass type{"brackwell.common.columns.blocks", "BufferReader"};
    return reinterpret_cast<PyTypeObject*>(type.get());
}

// stream.<name>(*args) for a stream without attributes of its own, by the type's own method.
Ref call_stream(PyObject* stream, PyObject* name, PyObject* arg = nullptr) noexcept {
    Ref method = Ref::steal(bw::private_api::type_lookup(Py_TYPE(stream), name));
    PyObject* args[] = {stream, arg};
    return method ? Ref::steal(PyObject_Vectorcall(method.get(), args, arg ? 2 : 1, nullptr)) : Ref{};
}

enum class Bulk { read, not_possible, failed };

// Reads the `rows` rows of the column at once from the buffer of the io.BytesIO (or BufferReader) they
// are in, where that gives what reading them row by row through the package's own Codec would give:
// the same rows, the same null map, the stream left at the same place, and no call that Python code
// could see. So the stream is exactly one of those without attributes of its own, the codec exactly a Codec whose
// family decodes alike from memory, `is_nullable` True, False or None, and a nullable column's null
// map not yet read. Anything the row-by-row read would fail on (a short stream, a value the codec
// refuses) is left to it: nothing is changed before the rows have all been decoded.
Bulk read_in_bulk(DTypeObject* self, Py_ssize_t rows, Ref& result) noexcept {
    const BrackwellCodecVTable* table = codec_vtable_of(self->dtype);
    const bool bytes_io = Py_IS_TYPE(self->fileobj, bytes_io_type());
    if (!table || !(bytes_io || Py_IS_TYPE(self->fileobj, buffer_reader_type())) || self->vtab->read_dtype != read_dtype) {
        return Bulk::not_possible;
    }
    PyObject* is_nullable = self->is_nullable;
    if (is_nullable != Py_True && is_nullable != Py_False && is_nullable != Py_None) return Bulk::not_possible;
    const bool nullable = is_nullable == Py_True;
    if (nullable && (!append_flags || self->nullable_map == Py_None || PyList_GET_SIZE(self->nullable_map) != 0)) {
        return Bulk::not_possible;
    }
    // Held while decoding: the decoders may run the standard library's code (uuid, ipaddress), or the
    // collector, which may run anything.
    Ref stream = Ref::borrow(self->fileobj), codec = Ref::borrow(self->dtype);
    Ref length = Ref::borrow(self->length), precision = Ref::borrow(self->precision),
        scale = Ref::borrow(self->scale), tzinfo = Ref::borrow(self->tzinfo), enumcase = Ref::borrow(self->enumcase);
    PyObject* own = nullptr;
    if (PyObject_GetOptionalAttr(stream.get(), constants.dunder_dict, &own) < 0) return Bulk::not_possible;
    const bool has_own_attributes = own && !(PyDict_Check(own) && PyDict_GET_SIZE(own) == 0);
    Py_XDECREF(own);
    if (has_own_attributes) return Bulk::not_possible;
    // An io.BytesIO hands over its bytes; a BufferReader exports the buffer it holds.
    Ref buffer = bytes_io ? call_stream(stream.get(), constants.getvalue) : Ref::borrow(stream.get());
    Ref position = buffer ? call_stream(stream.get(), constants.tell) : Ref{};
    if (!position || (bytes_io && !PyBytes_CheckExact(buffer.get())) || !PyLong_CheckExact(position.get())) {
        return Bulk::not_possible;
    }
    bw::BufferView view;
    if (!view.open(buffer.get())) return Bulk::not_possible;
    const Py_ssize_t start = PyLong_AsSsize_t(position.get());
    const Py_ssize_t size = view.size();
    if (start < 0 || start > size) return Bulk::not_possible;
    const char* flags = reinterpret_cast<const char*>(view.data()) + start;
    const BrackwellTypeParams params{length.get(), precision.get(), scale.get(), tzinfo.get(), enumcase.get()};
    Py_ssize_t used;
    // A column that cannot be in the buffer, or that the table declines, is left to the row-by-row
    // read to report.
    Ref values = Ref::steal(brackwell_read_column(table, codec.get(), nullable, flags, size - start, rows, &params, &used));
    if (!values) return Bulk::not_possible;
    if (nullable && (self->nullable_map == Py_None || PyList_GET_SIZE(self->nullable_map) != 0)) {
        return Bulk::not_possible;
    }
    // From here on, the read has happened: what fails now is an error.
    if (nullable && append_flags(flags, rows, self->nullable_map) < 0) return Bulk::failed;
    Ref end = Ref::steal(PyLong_FromSsize_t(start + used));
    if (!end || !call_stream(stream.get(), constants.seek, end.get())) return Bulk::failed;
    result = std::move(values);
    return Bulk::read;
}

PyObject* read_rows(DTypeObject* self, int skip_dispatch) noexcept {
    if (!skip_dispatch) {
        Ref override;
        if (!bw::find_override(reinterpret_cast<PyObject*>(self), constants.read, bw::as_cfunction(py_read), override)) {
            return nullptr;
        }
        if (override) return bw::exact_or_none_result(Ref::steal(PyObject_CallNoArgs(override.get())), &PyList_Type, "list");
    }
    const unsigned long long rows = self->total_rows;
    // Rows are addressed by a 32-bit index.
    if (rows > INT_MAX) {
        PyErr_Format(PyExc_OverflowError, "cannot read %llu rows: a column holds at most %d", rows, INT_MAX);
        return nullptr;
    }
    if (rows > 0) {
        Ref values;
        switch (read_in_bulk(self, static_cast<Py_ssize_t>(rows), values)) {
        case Bulk::read:
            return values.release();
        case Bulk::failed:
            return nullptr;
        case Bulk::not_possible:
            PyErr_Clear();
            break;
        }
    }
    Ref values = Ref::steal(PyList_New(0));
    if (!values) return nullptr;
    // Rows are read through the table entry. While that entry is this module's own, the rows share
    // one codec call, which keeps its arguments from row to row.
    CodecCall call;
    for (int row = 0; row < static_cast<int>(rows); ++row) {
        Ref value;
        if (self->vtab->read_dtype == read_dtype) {
            value = Ref::steal(read_row(self, row, call));
            if (!value) add_traceback(BW_DTYPE_QUALIFIED("read_dtype"));
        } else {
            call.release();
            value = Ref::steal(self->vtab->read_dtype(self, row));
        }
        if (!value || !append(values.get(), value.get())) return nullptr;
    }
    return values.release();
}

PyObject* read(DTypeObject* self, int skip_dispatch) {
    PyObject* values = read_rows(self, skip_dispatch);
    if (!values) add_traceback(BW_DTYPE_QUALIFIED("read"));
    return values;
}

bool skip_column(DTypeObject* self, int skip_dispatch) noexcept {
    if (!skip_dispatch) {
        Ref override;
        if (!bw::find_override(reinterpret_cast<PyObject*>(self), constants.skip, bw::as_cfunction(py_skip), override)) {
            return false;
        }
        if (override) return bool(Ref::steal(PyObject_CallNoArgs(override.get())));
    }
    const int nullable = field_is_true(self->is_nullable);
    if (nullable < 0) return false;
    // The null map is one byte per row.
    if (nullable && !pass_over(self->fileobj, Ref::steal(PyLong_FromUnsignedLongLong(self->total_rows)))) return false;
    if (self->length == Py_None) {
        const unsigned long long rows = self->total_rows;
        for (unsigned long long row = 0; row < rows; ++row) {
            Ref fileobj = Ref::borrow(self->fileobj);
            const unsigned long long size = read_length(fileobj.get());
            if (PyErr_Occurred()) return false;
            if (size > INT32_MAX) {
                PyErr_Format(PyExc_OverflowError, "cannot skip a value of %llu bytes: at most %d bytes are supported",
                             size, INT32_MAX);
                return false;
            }
            if (!pass_over(fileobj.get(), Ref::steal(PyLong_FromUnsignedLongLong(size)))) return false;
        }
        return true;
    }
    Ref length = Ref::borrow(self->length);
    Ref rows = Ref::steal(PyLong_FromUnsignedLongLong(self->total_rows));
    if (!rows) return false;
    Ref size = Ref::steal(PyNumber_Multiply(length.get(), rows.get()));
    int32_t count;
    if (!size || !bw::to_i32(size.get(), &count)) return false;
    return pass_over(self->fileobj, Ref::steal(PyLong_FromLong(count)));
}

void skip(DTypeObject* self, int skip_dispatch) {
    if (!skip_column(self, skip_dispatch)) add_traceback(BW_DTYPE_QUALIFIED("skip"));
}

// ---- writing ----------------------------------------------------------------------------------------

using bw::is_unequal_to_itself;

// An encoded chunk must be exactly bytes; None has no length to count.
bool check_chunk(PyObject* chunk) noexcept {
    if (chunk == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return false;
    }
    return bw::expect_exact_or_none(chunk, &PyBytes_Type, "bytes");
}

// Appends a chunk to a buffer field and counts its length in `pos`.
bool append_chunk(DTypeObject* self, PyObject* buffer_field, PyObject* chunk) noexcept {
    if (buffer_field == Py_None) {
        raise_none_attribute("append");
        return false;
    }
    if (!append(buffer_field, chunk)) return false;
    self->pos += static_cast<unsigned long long>(PyBytes_GET_SIZE(chunk));
    return true;
}

// Takes back a row's null flag when its value could not be written, so the buffers keep one flag per
// value. The codec may have touched the buffer meanwhile: the flag is found by identity from the end,
// and a flag that a nested clear() already handed out is no longer counted in `pos`.
void take_back_flag(DTypeObject* self, PyObject* buffer, PyObject* flag) noexcept {
    for (Py_ssize_t i = PyList_GET_SIZE(buffer) - 1; i >= 0; --i) {
        if (PyList_GET_ITEM(buffer, i) == flag) {
            PyObject* pending = PyErr_GetRaisedException();
            if (PyList_SetSlice(buffer, i, i + 1, nullptr) < 0) PyErr_Clear();
            PyErr_SetRaisedException(pending);
            self->pos -= static_cast<unsigned long long>(PyBytes_GET_SIZE(flag));
            return;
        }
    }
}

[[gnu::always_inline]] inline bool write_row(DTypeObject* self, PyObject* value) noexcept {
    if (self->is_float == 0) {
        const int is_nan = is_unequal_to_itself(value);
        if (is_nan < 0) return false;
        if (is_nan) value = Py_None;
    }
    const int nullable = field_is_true(self->is_nullable);
    if (nullable < 0) return false;
    Ref flag_buffer, flag;
    if (nullable) {
        flag = Ref::steal(write_bool(value == Py_None ? Py_True : Py_False, 0, nullptr));
        if (!flag || !check_chunk(flag.get())) return false;
        flag_buffer = Ref::borrow(self->nullable_buffer);
        if (!append_chunk(self, flag_buffer.get(), flag.get())) return false;
    }
    Ref chunk = CodecCall::once(self, value, codec_write);
    if (!chunk || !check_chunk(chunk.get()) || !append_chunk(self, self->writable_buffer, chunk.get())) {
        if (flag) take_back_flag(self, flag_buffer.get(), flag.get());
        return false;
    }
    self->total_rows += 1;
    return true;
}

void write_dtype(DTypeObject* self, PyObject* value) {
    if (!write_row(self, value)) add_traceback(BW_DTYPE_QUALIFIED("write_dtype"));
}

// An override's byte count, or 0 with an exception set.
unsigned long long count_result(Ref result) noexcept {
    uint64_t count = 0;
    if (result) bw::to_u64(result.get(), &count);
    return count;
}

unsigned long long write(DTypeObject* self, PyObject* value, int skip_dispatch) {
    if (!skip_dispatch) {
        Ref override;
        if (!bw::find_override(reinterpret_cast<PyObject*>(self), constants.write, bw::as_cfunction(py_write), override)) {
            add_traceback(BW_DTYPE_QUALIFIED("write"));
            return 0;
        }
        if (override) {
            const unsigned long long count = count_result(Ref::steal(PyObject_CallOneArg(override.get(), value)));
            if (PyErr_Occurred()) add_traceback(BW_DTYPE_QUALIFIED("write"));
            return count;
        }
    }
    const unsigned long long before = self->pos;
    bool written;
    // The row is written through the table entry; while that is this module's own, without the call.
    if (self->vtab->write_dtype == write_dtype) {
        written = write_row(self, value);
        if (!written) add_traceback(BW_DTYPE_QUALIFIED("write_dtype"));
    } else {
        self->vtab->write_dtype(self, value);
        written = !PyErr_Occurred();
    }
    if (!written) {
        add_traceback(BW_DTYPE_QUALIFIED("write"));
        return 0;
    }
    return self->pos - before;
}

// ---- writing many rows ------------------------------------------------------------------------------

// Item `index` of a list or tuple, or null past its end (a list may have shrunk meanwhile); borrowed.
inline PyObject* item_of(PyObject* sequence, Py_ssize_t index) noexcept {
    return index < PySequence_Fast_GET_SIZE(sequence) ? PySequence_Fast_GET_ITEM(sequence, index) : nullptr;
}

// Each row of a list or tuple written through the table's `write` entry, which honours a subclass's
// override: what a loop calling `write` does. Adds the byte counts of the rows to `added`.
bool write_one_by_one(DTypeObject* self, PyObject* rows, unsigned long long* added) noexcept {
    for (Py_ssize_t index = 0;; ++index) {
        Ref row = Ref::borrow(item_of(rows, index));
        if (!row) return true;
        const unsigned long long count = self->vtab->write(self, row.get(), 0);
        if (PyErr_Occurred()) return false;
        *added += count;
    }
}

// The rows of one write_many call that are encoded but not yet in the buffers: their null flags,
// their values, and how much of those is whole rows.
struct PendingRows {
    bw::BytesSink flags;
    bw::BytesSink values;
    bw::rows::WholeRows whole;
};

// Puts the whole rows of `pending` into the buffers as one flags chunk and one values chunk, with
// their bytes in `pos` and their count in `total_rows`, as `write` would have left them row by row.
// Runs also while an exception is set (a row failed): that exception is kept.
bool add_pending_rows(DTypeObject* self, PendingRows& pending, bool nullable, unsigned long long* added) noexcept {
    const bw::rows::WholeRows& whole = pending.whole;
    if (whole.rows == 0) return !PyErr_Occurred();
    PyObject* failure = PyErr_GetRaisedException();
    // A sink that could not grow has lost its bytes (and a MemoryError is set): the rows go with them.
    bool ok = pending.flags.size >= whole.flag_bytes && pending.values.size >= whole.value_bytes;
    if (ok) {
        pending.flags.size = whole.flag_bytes;
        pending.values.size = whole.value_bytes;
        Ref flags = nullable ? Ref::steal(pending.flags.finish()) : Ref{};
        Ref values = Ref::steal(pending.values.finish());
        ok = values && (!nullable || flags);
        // The buffers as they are now: code run by a row (a comparison, say) may have replaced them.
        Ref flag_buffer = Ref::borrow(self->nullable_buffer);
        const bool flags_added = ok && nullable && (ok = append_chunk(self, flag_buffer.get(), flags.get()));
        if (ok) ok = append_chunk(self, Ref::borrow(self->writable_buffer).get(), values.get());
        if (ok) {
            self->total_rows += static_cast<unsigned long long>(whole.rows);
            *added += static_cast<unsigned long long>(whole.flag_bytes + whole.value_bytes);
        } else if (flags_added) {
            take_back_flag(self, flag_buffer.get(), flags.get());
        }
    }
    if (failure) PyErr_SetRaisedException(failure);
    return ok && !failure;
}

// write_many(rows): every row of the iterable written as `write` writes it, and the bytes they added.
// With the package's own Codec the rows are encoded into buffers of their own and go into
// `writable_buffer` (and their null flags into `nullable_buffer`) as one chunk each; `clear` returns
// the same bytes. Rows before one that fails are kept, as a loop would keep them. Everything else (a
// codec of another type, a subclass's `write`, buffers that are not lists, an `is_nullable` whose
// truth test may run code) takes the row-by-row way. An iterable other than a list or tuple is made
// a list first.
unsigned long long write_many(DTypeObject* self, PyObject* iterable) noexcept {
    Ref rows = bw::rows_of(iterable);
    if (!rows) return 0;
    Ref override;
    if (!bw::find_override(reinterpret_cast<PyObject*>(self), constants.write, bw::as_cfunction(py_write), override)) {
        return 0;
    }
    const BrackwellCodecVTable* table = override ? nullptr : codec_vtable_of(self->dtype);
    PyObject* is_nullable = self->is_nullable;
    const bool known_nullability = is_nullable == Py_True || is_nullable == Py_False || is_nullable == Py_None;
    const bool nullable = is_nullable == Py_True;
    const bool in_bulk = table && known_nullability && self->vtab->write_dtype == write_dtype &&
                         PyList_CheckExact(self->writable_buffer) && (!nullable || PyList_CheckExact(self->nullable_buffer));
    unsigned long long added = 0;
    if (!in_bulk) return write_one_by_one(self, rows.get(), &added) ? added : 0;
    // The codec and its parameters are held: the rows' own code may reassign the fields.
    const bw::rows::ScalarType type{Ref::borrow(self->dtype), Ref::borrow(self->length), Ref::borrow(self->precision),
                                    Ref::borrow(self->scale), Ref::borrow(self->tzinfo), Ref::borrow(self->enumcase),
                                    table, nullable, self->is_float == 0};
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(rows.get());
    PendingRows pending{bw::BytesSink(nullable ? count : 0), bw::BytesSink(type.expected_bytes(count)), {}};
    PyObject* sequence = rows.get();
    type.encode_rows([sequence] { return bw::rows::span_of(sequence); }, pending.flags, pending.values, pending.whole);
    return add_pending_rows(self, pending, nullable, &added) ? added : 0;
}

unsigned long long tell(DTypeObject* self, int skip_dispatch) {
    if (!skip_dispatch) {
        Ref override;
        if (!bw::find_override(reinterpret_cast<PyObject*>(self), constants.tell, bw::as_cfunction(py_tell), override)) {
            add_traceback(BW_DTYPE_QUALIFIED("tell"));
            return 0;
        }
        if (override) {
            const unsigned long long count = count_result(Ref::steal(PyObject_CallNoArgs(override.get())));
            if (PyErr_Occurred()) add_traceback(BW_DTYPE_QUALIFIED("tell"));
            return count;
        }
    }
    return self->pos;
}

// The bytes join of the two buffers, one after the other, when they are two lists of nothing but bytes
// objects, as writing leaves them: the same result as extending the first by the second and joining
// it, without the buffer view that the general join takes of every chunk. Like the join, a single
// chunk is the result itself. Null without an exception when the buffers hold anything else; the
// caller then extends and joins them the general way.
Ref join_chunks(PyObject* flags, PyObject* values) noexcept {
    if (!PyList_CheckExact(values) || values == flags) return {};
    if (PyList_GET_SIZE(flags) + PyList_GET_SIZE(values) == 1) {
        PyObject* only = PyList_GET_SIZE(flags) ? PyList_GET_ITEM(flags, 0) : PyList_GET_ITEM(values, 0);
        return PyBytes_CheckExact(only) ? Ref::borrow(only) : Ref{};
    }
    Py_ssize_t total = 0;
    for (PyObject* list : {flags, values}) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            PyObject* chunk = PyList_GET_ITEM(list, i);
            if (!PyBytes_CheckExact(chunk) || PyBytes_GET_SIZE(chunk) > PY_SSIZE_T_MAX - total) return {};
            total += PyBytes_GET_SIZE(chunk);
        }
    }
    Ref body = Ref::steal(PyBytes_FromStringAndSize(nullptr, total));
    if (!body) return {};
    char* out = PyBytes_AS_STRING(body.get());
    for (PyObject* list : {flags, values}) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            PyObject* chunk = PyList_GET_ITEM(list, i);
            std::memcpy(out, PyBytes_AS_STRING(chunk), static_cast<size_t>(PyBytes_GET_SIZE(chunk)));
            out += PyBytes_GET_SIZE(chunk);
        }
    }
    return body;
}

PyObject* take_body(DTypeObject* self, int skip_dispatch) noexcept {
    if (!skip_dispatch) {
        Ref override;
        if (!bw::find_override(reinterpret_cast<PyObject*>(self), constants.clear, bw::as_cfunction(py_clear), override)) {
            return nullptr;
        }
        if (override) return bw::exact_or_none_result(Ref::steal(PyObject_CallNoArgs(override.get())), &PyBytes_Type, "bytes");
    }
    if (self->nullable_buffer == Py_None) {
        raise_none_attribute("extend");
        return nullptr;
    }
    // The flags of all rows come first, then their values.
    Ref flags = Ref::borrow(self->nullable_buffer);
    Ref values = Ref::borrow(self->writable_buffer);
    Ref body = join_chunks(flags.get(), values.get());
    if (!body) {
        if (PyErr_Occurred() || PyList_Extend(flags.get(), values.get()) < 0) return nullptr;
        body = Ref::steal(PyBytes_Join(constants.empty_bytes, flags.get()));
    }
    if (!body || PyList_Clear(flags.get()) < 0 || PyList_Clear(values.get()) < 0) return nullptr;
    self->total_rows = 0;
    self->pos = 0;
    return body.release();
}

PyObject* clear(DTypeObject* self, int skip_dispatch) {
    PyObject* body = take_body(self, skip_dispatch);
    if (!body) add_traceback(BW_DTYPE_QUALIFIED("clear"));
    return body;
}

DTypeVTable dtype_vtable = {read_dtype, write_dtype, skip, read, write, tell, clear};

// ---- Python methods ---------------------------------------------------------------------------------
// They run DType's own code (skip-override flag set): Python's lookup has already chosen between an
// override and these.

PyObject* argument_error(const char* qualified_name) noexcept {
    add_traceback(qualified_name);
    return nullptr;
}

PyObject* py_skip(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!bw::bind_none("skip", nargs, kwnames)) return argument_error(BW_DTYPE_QUALIFIED("skip"));
    skip(as_dtype(self), 1);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* py_read(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!bw::bind_none("read", nargs, kwnames)) return argument_error(BW_DTYPE_QUALIFIED("read"));
    return read(as_dtype(self), 1);
}

PyObject* py_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* value;
    if (!bw::bind({"write", {"dtype_value"}, 1}, args, nargs, kwnames, &value)) {
        return argument_error(BW_DTYPE_QUALIFIED("write"));
    }
    const unsigned long long count = write(as_dtype(self), value, 1);
    if (PyErr_Occurred()) return nullptr;
    return PyLong_FromUnsignedLongLong(count);
}

PyObject* py_write_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* rows;
    if (!bw::bind({"write_many", {"rows"}, 1}, args, nargs, kwnames, &rows)) {
        return argument_error(BW_DTYPE_QUALIFIED("write_many"));
    }
    const unsigned long long count = write_many(as_dtype(self), rows);
    if (PyErr_Occurred()) {
        add_traceback(BW_DTYPE_QUALIFIED("write_many"));
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(count);
}

PyObject* py_tell(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!bw::bind_none("tell", nargs, kwnames)) return argument_error(BW_DTYPE_QUALIFIED("tell"));
    return PyLong_FromUnsignedLongLong(tell(as_dtype(self), 1));
}

PyObject* py_clear(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!bw::bind_none("clear", nargs, kwnames)) return argument_error(BW_DTYPE_QUALIFIED("clear"));
    return clear(as_dtype(self), 1);
}

// Installed in this order.
PyMethodDef public_methods[] = {
    {"skip", bw::as_cfunction(py_skip), METH_FASTCALL | METH_KEYWORDS, "Skip read native column."},
    {"read", bw::as_cfunction(py_read), METH_FASTCALL | METH_KEYWORDS, "Read dtype values from native column."},
    {"write", bw::as_cfunction(py_write), METH_FASTCALL | METH_KEYWORDS, "Write dtype values into native column."},
    {"write_many", bw::as_cfunction(py_write_many), METH_FASTCALL | METH_KEYWORDS,
     "Write many dtype values into native column, as write does row by row; return the bytes added."},
    {"tell", bw::as_cfunction(py_tell), METH_FASTCALL | METH_KEYWORDS, "Return size of write buffers."},
    {"clear", bw::as_cfunction(py_clear), METH_FASTCALL | METH_KEYWORDS, "Get column data and clean buffers."},
};

// ---- construction -----------------------------------------------------------------------------------

bool initialise(DTypeObject* self, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* values[9];
    if (!bw::bind({"__init__",
                   {"fileobj", "dtype", "is_nullable", "length", "precision", "scale", "tzinfo", "enumcase", "total_rows"},
                   8},
                  args, kwargs, values)) {
        return false;
    }
    uint64_t total_rows = 0;
    if (values[8] && !bw::to_u64(values[8], &total_rows)) return false;
    PyObject* codec = values[1];
    bw::set_field(self->fileobj, values[0]);
    bw::set_field(self->dtype, codec);
    Ref name = Ref::steal(PyObject_GetAttr(codec, constants.name));
    if (!name || !bw::expect_exact_or_none(name.get(), &PyUnicode_Type, "str")) return false;
    bw::set_field(self->name, name.get());
    if (name.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return false;
    }
    const int nan_is_null = bw::rows::nan_is_null(name.get());
    if (nan_is_null < 0) return false;
    self->is_float = static_cast<int16_t>(!nan_is_null);
    bw::set_field(self->is_nullable, values[2]);
    bw::set_field(self->length, values[3]);
    bw::set_field(self->precision, values[4]);
    bw::set_field(self->scale, values[5]);
    bw::set_field(self->tzinfo, values[6]);
    bw::set_field(self->enumcase, values[7]);
    self->total_rows = total_rows;
    for (PyObject* DTypeObject::* list_field :
         {&DTypeObject::nullable_map, &DTypeObject::nullable_buffer, &DTypeObject::writable_buffer}) {
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return false;
        bw::set_field(self->*list_field, list.get());
    }
    self->pos = 0;
    return true;
}

int dtype_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (initialise(as_dtype(self), args, kwargs)) return 0;
    add_traceback(BW_DTYPE_QUALIFIED("__init__"));
    return -1;
}

PyObject* dtype_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    as_dtype(op)->vtab = &dtype_vtable;
    bw::fill_with_none(op, fields);
    return op;
}

int dtype_traverse(PyObject* op, visitproc visit, void* arg) { return bw::visit_fields(op, fields, visit, arg); }

int dtype_clear(PyObject* op) {
    bw::clear_fields(op, fields);
    return 0;
}

void dtype_dealloc(PyObject* op) {
    PyObject_GC_UnTrack(op);
    bw::release_fields(op, fields);
    Py_TYPE(op)->tp_free(op);
}

// ---- the type -----------------------------------------------------------------------------------------

PyTypeObject dtype_type = [] {
    PyTypeObject type = bw::blank_static_type();
    type.tp_name = BW_DTYPE_MODULE ".DType";
    type.tp_basicsize = sizeof(DTypeObject);
    type.tp_dealloc = dtype_dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE;
    type.tp_doc = "Clickhouse column data type manipulate.";
    type.tp_traverse = dtype_traverse;
    type.tp_clear = dtype_clear;
    type.tp_init = dtype_init;
    type.tp_new = dtype_new;
    return type;
}();

// ---- attributes ---------------------------------------------------------------------------------------

void refused_assignment(const bw::Field& field) noexcept {
    char function[128];
    PyOS_snprintf(function, sizeof function, BW_DTYPE_QUALIFIED("%s.__set__"), field.name);
    add_traceback(function);
}

// Filled from `fields` when the type is set up; the last entry stays the terminator.
PyGetSetDef attributes[std::size(fields) + 1];

// ---- pickling -----------------------------------------------------------------------------------------

constexpr auto state_members = bw::in_name_order(fields);

// The checksums are the first 28 bits of the SHA-256, SHA-1 and MD5 digests of the member names in
// state order, joined by spaces.
bw::pickling::Pickled pickled{
    &dtype_type, BW_DTYPE_MODULE, source_file,
    {"__unpickle_DType", 0xe913913, {0xe913913, 0x9987a1, 0xa69888d}, state_members},
    nullptr,
};

// ---- the module ---------------------------------------------------------------------------------------

// The slot wrapper of a static type's __init__ takes its docstring from a wrapperbase record shared by
// every type; the type's own wrapper is pointed at a documented copy instead.
bool document_init() noexcept {
    static wrapperbase documented_init;
    PyObject* wrapper = nullptr;
    if (PyDict_GetItemStringRef(dtype_type.tp_dict, "__init__", &wrapper) < 0) return false;
    Ref held = Ref::steal(wrapper);
    if (!held || !Py_IS_TYPE(wrapper, &PyWrapperDescr_Type)) {
        PyErr_SetString(PyExc_RuntimeError, "DType has no __init__ slot wrapper to document");
        return false;
    }
    auto* descriptor = reinterpret_cast<PyWrapperDescrObject*>(wrapper);
    documented_init = *descriptor->d_base;
    documented_init.doc = "Class initialization.";
    descriptor->d_base = &documented_init;
    return true;
}

bool set_up_type(PyObject* module) noexcept {
    bw::describe_attributes(fields, attributes, bw::set_attribute<refused_assignment>);
    dtype_type.tp_getset = attributes;
    return PyType_Ready(&dtype_type) == 0 && document_init() && bw::publish_vtable(&dtype_type, &dtype_vtable) &&
           PyModule_AddObjectRef(module, "DType", reinterpret_cast<PyObject*>(&dtype_type)) == 0 &&
           bw::pickling::bind_to_type<pickled>(module);
}

bool bind_sibling_functions() noexcept {
    Ref booleans = Ref::steal(PyImport_ImportModule("brackwell.common.dtypes.functions.booleans"));
    if (!booleans || !bw::import_function(booleans.get(), "read_bool", BRACKWELL_READ_BOOL_SIGNATURE, &read_bool) ||
        !bw::import_function(booleans.get(), "write_bool", BRACKWELL_WRITE_BOOL_SIGNATURE, &write_bool) ||
        !bw::import_optional_function(booleans.get(), "append_flags", BRACKWELL_APPEND_FLAGS_SIGNATURE, &append_flags)) {
        return false;
    }
    Ref length = Ref::steal(PyImport_ImportModule("brackwell.common.length"));
    return length && bw::import_function(length.get(), "read_length", BRACKWELL_READ_LENGTH_SIGNATURE, &read_length);
}

bool install_public_methods() noexcept {
    for (PyMethodDef& method : public_methods) {
        if (!bw::install_method(&dtype_type, &method, BW_DTYPE_MODULE)) return false;
    }
    return true;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) { return single_module.create(spec); }

int exec_module(PyObject* module) {
    return single_module.exec(module, make_constants, [module] {
        return set_up_type(module) && bind_sibling_functions() && install_public_methods() &&
               bw::pickling::add_reconstructor<pickled>(module);
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {},
};

PyModuleDef definition = bw::module_def("dtype", nullptr, nullptr, slots);

}  // namespace

PyMODINIT_FUNC PyInit_dtype() { return PyModuleDef_Init(&definition); }
