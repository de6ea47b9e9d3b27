// Value codecs: a Codec reads and writes single values of one ClickHouse type family, one call per
// row, with the type's parameters given to every call. The module brackwell.common.dtypes.codecs
// presents the type; the other modules reach its table directly (codecs.h).
//
// Each encoding family (little-endian integers, IEEE floats, length-prefixed strings, dates, ...) is
// one C++ type in the codec_*.h headers; the kind table below names the ClickHouse types and the
// family that encodes each. A new type is a new row in that table, and a new encoding a new family.
#include <Python.h>
#include <structmember.h>

#include <concepts>

#include "core/codecs/codec.h"
#include "core/codecs/codec_decimal.h"
#include "core/codecs/codec_enum.h"
#include "core/codecs/codec_identifiers.h"
#include "core/codecs/codec_numbers.h"
#include "core/codecs/codec_text.h"
#include "core/codecs/codec_time.h"
#include "bw/args.h"
#include "bw/ref.h"
#include "bw/static_type.h"

namespace {

// Adapts a Python file object to the source interface that a family's read takes. The same
// Family::read therefore serves this path and read_many, which gives it a MemorySource instead; a
// change to a family's read affects both.
template <typename Family>
PyObject* read_from_file(const CodecObject& codec, PyObject* fileobj, const TypeParams& params) {
    FileSource source(codec, fileobj);
    return Family::read(codec, source, params);
}

// What None writes: the type's default value for a Nullable column's codec, else TypeError.
PyObject* write_none(const CodecObject& codec, const TypeParams& params) {
    // write_default gives a new bytes object that the caller owns, as write_none_into relies on
    // when it steals the result.
    if (codec.nullable) return codec.kind->write_default(codec, params);
    PyErr_Format(PyExc_TypeError, "cannot write None to a non-Nullable %s column", codec.kind->name);
    return nullptr;
}

// Goes through the bytes object of write_none, so the default value and the TypeError for a
// non-Nullable column come from one place. A null chunk stops before the append, which leaves the
// sink as it was and the exception set.
bool write_none_into(const CodecObject& codec, const TypeParams& params, BrackwellByteSink& sink) {
    bw::Ref chunk = bw::Ref::steal(write_none(codec, params));
    return chunk && bw::append(sink, PyBytes_AS_STRING(chunk.get()), PyBytes_GET_SIZE(chunk.get()));
}

// The family's own read, row after row, from memory. A family whose read may run code that the
// caller passes in (a time zone's methods, say) says when memory must not be used instead of the
// caller's stream.
template <typename Family>
Py_ssize_t read_many(const CodecObject& codec, const char* data, Py_ssize_t size, Py_ssize_t rows,
                     const TypeParams& params, PyObject** out) {
    // The requires test happens at compile time: a family without reads_alike_from_memory skips
    // this block and reads from memory in every case.
    if constexpr (requires { Family::reads_alike_from_memory(codec, params); }) {
        // The refusal comes before any row is read, so out is untouched. It returns the same -1 as
        // a failed read below, and this line sets no exception of its own.
        if (!Family::reads_alike_from_memory(codec, params)) return -1;
    }
    // One source spans the whole call, so each row starts where the one before it ended. With rows
    // equal to 0 the loop does not run and out is not written.
    MemorySource source(data, size);
    for (Py_ssize_t row = 0; row < rows; ++row) {
        // All rows or none: if row 2 fails, out[2] is already null and the loop below releases
        // out[1] and then out[0], so after -1 the caller has no references to drop. On success it
        // owns one reference for each row.
        if (!(out[row] = Family::read(codec, source, params))) {
            while (row > 0) Py_CLEAR(out[--row]);
            return -1;
        }
    }
    // What the source reports as consumed, not the number of rows.
    return source.consumed();
}

// A family encodes a value in one of three ways: into `width` bytes at a given place (fixed-width
// families), onto the end of a sink, or as a bytes object of its own (write). The kind's write and
// write_into are made from whichever it has.
template <typename Family>
concept EncodesFixedWidth = requires(const CodecObject& codec, PyObject* value, const TypeParams& params, char* out) {
    { Family::encode(codec, value, params, out) } -> std::same_as<bool>;
};

// Differs from EncodesFixedWidth only in the last argument, a sink in place of a char pointer.
// Both demand a return type of exactly bool: an encode that returned int would satisfy neither,
// and write and write_into would then turn to Family::write.
template <typename Family>
concept EncodesIntoSink =
    requires(const CodecObject& codec, PyObject* value, const TypeParams& params, BrackwellByteSink& sink) {
        { Family::encode(codec, value, params, sink) } -> std::same_as<bool>;
    };

template <typename Family>
PyObject* write(const CodecObject& codec, PyObject* value, const TypeParams& params) {
    // The branch is chosen while compiling, and the fixed-width form is tested first here and in
    // write_into, so a family with both kinds of encode uses the same one in both.
    if constexpr (EncodesFixedWidth<Family>) {
        // The width must be a compile-time constant above zero here. Encoding on the stack means
        // that no bytes object exists until the value has been accepted, and a half-filled buffer
        // is simply dropped on failure.
        char out[Family::width];
        return Family::encode(codec, value, params, out) ? PyBytes_FromStringAndSize(out, Family::width) : nullptr;
    } else if constexpr (EncodesIntoSink<Family>) {
        bw::BytesSink sink(0);  // sized by the value's own request: no resizing
        return Family::encode(codec, value, params, sink) ? sink.finish() : nullptr;
    } else {
        // The last resort for both templates: a family with neither form of encode must have a
        // static write that returns a new bytes object, or the table below does not compile.
        return Family::write(codec, value, params);
    }
}

template <typename Family>
bool write_into(const CodecObject& codec, PyObject* value, const TypeParams& params, BrackwellByteSink& sink) {
    if constexpr (EncodesFixedWidth<Family>) {
        // Room is reserved first and the size moves only after encode succeeds. With width 4, a
        // sink of size 10 becomes 14 on success and stays at 10 when the value is refused, so
        // bytes of a failed value never count as content.
        char* out = bw::reserve(sink, Family::width);
        if (!out || !Family::encode(codec, value, params, out)) return false;
        sink.size += Family::width;
        return true;
    } else if constexpr (EncodesIntoSink<Family>) {
        // Here the family moves the sink's size itself, since nothing is added after the call, and
        // nothing that it appended before a failure is taken back at this level.
        return Family::encode(codec, value, params, sink);
    } else {
        // Costs a temporary bytes object for each value; the Ref releases it whether or not the
        // append succeeds.
        bw::Ref chunk = bw::Ref::steal(Family::write(codec, value, params));
        return chunk && bw::append(sink, PyBytes_AS_STRING(chunk.get()), PyBytes_GET_SIZE(chunk.get()));
    }
}

// write_into, value after value, in one loop of the family's own code, for the values that the family
// says it encodes without running code of theirs (none, for a family that does not say).
template <typename Family>
Py_ssize_t write_many(const CodecObject& codec, PyObject* const* values, Py_ssize_t count, const TypeParams& params,
                      BrackwellByteSink& sink) {
    // values[0] is only named inside the requires test and never evaluated, so a count of 0 with
    // no values is fine.
    if constexpr (requires { Family::writes_without_code(codec, values[0], params); }) {
        // The result is the number of leading values now written. For three values of which the
        // third is refused, it returns 2 with values 0 and 1 in the sink, and the caller goes on
        // from index 2.
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* value = values[i];
            // Asked again for each value, because one list may mix types. The question comes
            // before the None test below, so the family must be ready to be asked about None too.
            // This stop and a failed write both return i, so the index alone does not tell them
            // apart.
            if (!Family::writes_without_code(codec, value, params)) return i;
            if (!(value == Py_None ? write_none_into(codec, params, sink) : write_into<Family>(codec, value, params, sink))) {
                return i;
            }
        }
        return count;
    } else {
        // Zero written is a valid answer, not an error: the caller still has every value to write
        // one at a time.
        return 0;
    }
}

// Builds one table row from a family's static members, instantiating the templates above for it.
// Being constexpr, it lets the whole table be fixed at compile time, with no set-up order to
// respect.
template <typename Family>
constexpr CodecKind kind(const char* name) {
    // Stays in place for a family that has no describe of its own.
    PyObject* (*describe)(const CodecObject&, const TypeParams&) = describe_by_name;
    if constexpr (requires { Family::describe; }) describe = Family::describe;
    // The initialisers are matched by position, so their order must follow the fields of
    // CodecKind; a swap of two entries with the same type would compile unnoticed.
    return {name,           Family::width,          Family::text,          read_from_file<Family>, read_many<Family>,
            write<Family>, write_into<Family>, write_many<Family>, Family::write_default, describe};
}

// Codecs point straight at these rows and compare by that address, so two rows of one family
// remain different types: Int64 and IntervalSecond share Integer<8, true>, yet their codecs are
// unequal. Names must be unique, since the lookup stops at the first match.
constexpr CodecKind kinds[] = {
    kind<Integer<1, false>>("UInt8"),
    kind<Integer<2, false>>("UInt16"),
    kind<Integer<4, false>>("UInt32"),
    kind<Integer<8, false>>("UInt64"),
    kind<Integer<16, false>>("UInt128"),
    kind<Integer<32, false>>("UInt256"),
    kind<Integer<1, true>>("Int8"),
    kind<Integer<2, true>>("Int16"),
    kind<Integer<4, true>>("Int32"),
    kind<Integer<8, true>>("Int64"),
    kind<Integer<16, true>>("Int128"),
    kind<Integer<32, true>>("Int256"),
    kind<Float<float>>("Float32"),
    kind<Float<double>>("Float64"),
    kind<BFloat16>("BFloat16"),
    kind<Bool>("Bool"),
    kind<String>("String"),
    kind<FixedString>("FixedString"),
    kind<DateFamily<false>>("Date"),
    kind<DateFamily<true>>("Date32"),
    kind<DateTime>("DateTime"),
    kind<DateTime64>("DateTime64"),
    kind<TimeFamily<false>>("Time"),
    kind<TimeFamily<true>>("Time64"),
    kind<Decimal>("Decimal"),
    kind<Uuid>("UUID"),
    kind<IPv4>("IPv4"),
    kind<IPv6>("IPv6"),
    kind<Enum<1>>("Enum8"),
    kind<Enum<2>>("Enum16"),
    kind<Nothing>("Nothing"),
    // Intervals: an Int64 count of the unit.
    kind<Integer<8, true>>("IntervalNanosecond"),
    kind<Integer<8, true>>("IntervalMicrosecond"),
    kind<Integer<8, true>>("IntervalMillisecond"),
    kind<Integer<8, true>>("IntervalSecond"),
    kind<Integer<8, true>>("IntervalMinute"),
    kind<Integer<8, true>>("IntervalHour"),
    kind<Integer<8, true>>("IntervalDay"),
    kind<Integer<8, true>>("IntervalWeek"),
    kind<Integer<8, true>>("IntervalMonth"),
    kind<Integer<8, true>>("IntervalQuarter"),
    kind<Integer<8, true>>("IntervalYear"),
};

// The name must already be known to be a str, which codec_new checks first. The match is exact and
// sensitive to case: "int32" finds nothing. Null comes back without an exception, so the caller
// raises its own.
const CodecKind* find_kind(PyObject* name) {
    for (const CodecKind& k : kinds) {
        if (PyUnicode_EqualToUTF8(name, k.name)) return &k;
    }
    return nullptr;
}

CodecObject* as_codec(PyObject* self) { return reinterpret_cast<CodecObject*>(self); }

// Codec(name, nullable=False, errors="strict", as_bytes=False); the last two only for text kinds.
PyObject* codec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* values[4];
    // Only the name is required. An optional argument that was not given is null in values, which
    // the tests below tell apart from one given as False or None.
    if (!bw::bind({"Codec", {"name", "nullable", "errors", "as_bytes"}, 1}, args, kwargs, values)) return nullptr;
    auto [name, nullable, errors, as_bytes] = values;
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "Codec() argument 'name' must be str, not %.200s", Py_TYPE(name)->tp_name);
        return nullptr;
    }
    const CodecKind* kind = find_kind(name);
    if (!kind) {
        PyErr_Format(PyExc_ValueError, "unsupported ClickHouse type %R", name);
        return nullptr;
    }
    // Tests whether the option was given, not whether it is true: as_bytes=False is refused for
    // Int32 as well. codec_reduce depends on this rule when it leaves both options out for kinds
    // that are not text.
    if (!kind->text && (errors || as_bytes)) {
        PyErr_Format(PyExc_TypeError, "%s codec takes no '%s' option", kind->name, errors ? "errors" : "as_bytes");
        return nullptr;
    }
    // PyObject_IsTrue may run the argument's own __bool__ and gives -1 when that raises, hence
    // ints here rather than bools.
    const int is_nullable = nullable ? PyObject_IsTrue(nullable) : 0;
    const int is_bytes = as_bytes ? PyObject_IsTrue(as_bytes) : 0;
    if (is_nullable < 0 || is_bytes < 0) return nullptr;
    // Kinds that are not text keep None as their handler, so the errors field always holds an
    // object that can be compared and hashed.
    bw::Ref handler = bw::Ref::borrow(Py_None);
    const char* handler_name = nullptr;
    if (kind->text) {
        if (errors && !PyUnicode_Check(errors)) {
            PyErr_Format(PyExc_TypeError, "Codec() argument 'errors' must be str, not %.200s",
                         Py_TYPE(errors)->tp_name);
            return nullptr;
        }
        // An exact str: the codec is not tracked by the collector, so it must hold nothing that could
        // lead back to it.
        handler = bw::Ref::steal(errors ? PyUnicode_FromObject(errors) : PyUnicode_InternFromString("strict"));
        // The UTF-8 pointer belongs to the str object and lives as long as it does. That is why
        // the codec keeps the str in errors alongside the bare pointer.
        if (!handler || !(handler_name = PyUnicode_AsUTF8(handler.get()))) return nullptr;
        // Looked up only to fail early: an unknown handler name raises LookupError when the codec
        // is made, not at the first malformed string. The handler found is dropped.
        if (!bw::Ref::steal(PyCodec_LookupError(handler_name))) return nullptr;
        // Strict is stored as null, the default that CPython's own decoders and encoders take null
        // to mean. codec_repr also uses it to leave the option out.
        if (std::strcmp(handler_name, "strict") == 0) handler_name = nullptr;
    }
    bw::Ref type_name = bw::Ref::steal(PyUnicode_InternFromString(kind->name));
    if (!type_name) return nullptr;
    // The allocation is the last step that can fail. After it come plain assignments, so no
    // half-filled codec can reach a caller.
    bw::Ref self = bw::Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    CodecObject* codec = as_codec(self.get());
    codec->kind = kind;
    // release hands the reference to the codec, and codec_dealloc drops it; the same holds for
    // errors below.
    codec->name = type_name.release();
    codec->error_handler = handler_name;
    codec->errors = handler.release();
    codec->nullable = is_nullable;
    codec->as_bytes = is_bytes;
    return self.release();
}

// error_handler is not freed, as it points into the text of errors, and kind points into the
// static table. The type has no garbage collector flag, so there is nothing to untrack first.
void codec_dealloc(PyObject* self) {
    Py_XDECREF(as_codec(self)->name);
    Py_XDECREF(as_codec(self)->errors);
    Py_TYPE(self)->tp_free(self);
}

// Declared ahead because codec_read calls it before its definition among the native entry points.
PyObject* read_value(PyObject* self, PyObject* fileobj, const TypeParams* params);

// None is picked out by identity before the kind is called, so the nullable rule is applied here
// and the family's write is not given None.
PyObject* write_value(PyObject* self, PyObject* value, const TypeParams* params) {
    const CodecObject& codec = *as_codec(self);
    return value != Py_None ? codec.kind->write(codec, value, *params) : write_none(codec, *params);
}

PyObject* codec_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[6];
    if (!bw::bind({"read", {"fileobj", "length", "precision", "scale", "tzinfo", "enumcase"}, 1}, args, nargs, kwnames,
                  values)) {
        return nullptr;
    }
    // Filled by position: length, precision, scale, tzinfo, enumcase, the order of the names bound
    // above. Parameters not given stay null. The struct lives on the stack, so it is valid for
    // this call only.
    const TypeParams params{values[1], values[2], values[3], values[4], values[5]};
    return read_value(self, values[0], &params);
}

PyObject* codec_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[6];
    if (!bw::bind({"write", {"value", "length", "precision", "scale", "tzinfo", "enumcase"}, 1}, args, nargs, kwnames,
                  values)) {
        return nullptr;
    }
    // The same order as in codec_read; the two lists of names and these indexes must change
    // together.
    const TypeParams params{values[1], values[2], values[3], values[4], values[5]};
    return write_value(self, values[0], &params);
}

// The native entry points (codecs.h).
PyObject* read_value(PyObject* self, PyObject* fileobj, const TypeParams* params) {
    const CodecObject& codec = *as_codec(self);
    return codec.kind->read(codec, fileobj, *params);
}

// Passes on read_many's contract: -1 leaves no references in out, any other result leaves one new
// reference for each row.
Py_ssize_t read_values(PyObject* self, const char* data, Py_ssize_t size, Py_ssize_t rows, const TypeParams* params,
                       PyObject** out) {
    const CodecObject& codec = *as_codec(self);
    return codec.kind->read_many(codec, data, size, rows, *params, out);
}

// The sink counterpart of write_value, with the same test for None. The bool used inside becomes 0
// for success and -1 for failure at this boundary.
int write_value_into(PyObject* self, PyObject* value, const TypeParams* params, BrackwellByteSink* sink) {
    const CodecObject& codec = *as_codec(self);
    const bool written = value != Py_None ? codec.kind->write_into(codec, value, *params, *sink)
                                          : write_none_into(codec, *params, *sink);
    return written ? 0 : -1;
}

// Has no test for None of its own, since write_many deals with None inside its loop. A result
// below count means that the value at that index was not written.
Py_ssize_t write_values(PyObject* self, PyObject* const* values, Py_ssize_t count, const TypeParams* params,
                        BrackwellByteSink* sink) {
    const CodecObject& codec = *as_codec(self);
    return codec.kind->write_many(codec, values, count, *params, *sink);
}

// Not const because set_up fills in the null type pointer. The functions are matched to the
// struct's fields by position.
BrackwellCodecVTable codec_vtable = {nullptr, read_value, write_value, read_values, write_value_into, write_values};

PyObject* codec_reduce(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!bw::bind_none("__reduce__", nargs, kwnames)) return nullptr;
    const CodecObject& codec = *as_codec(self);
    PyObject* nullable = codec.nullable ? Py_True : Py_False;
    // Only text kinds get all four arguments, because codec_new refuses the last two for the
    // others. Codec("Int32", nullable=True) reduces to the class and ("Int32", True), and the call
    // on loading finds the row again by name.
    if (codec.kind->text) {
        return Py_BuildValue("O(OOOO)", Py_TYPE(self), codec.name, nullable, codec.errors,
                             codec.as_bytes ? Py_True : Py_False);
    }
    return Py_BuildValue("O(OO)", Py_TYPE(self), codec.name, nullable);
}

PyObject* codec_length(PyObject* self, void*) {
    // A width of zero or less marks a kind without a fixed size, and Python sees None for it.
    const Py_ssize_t width = as_codec(self)->kind->width;
    return width > 0 ? PyLong_FromSsize_t(width) : Py_NewRef(Py_None);
}

PyObject* codec_repr(PyObject* self) {
    const CodecObject& codec = *as_codec(self);
    PyUnicodeWriter* writer = PyUnicodeWriter_Create(0);
    if (!writer) return nullptr;
    // Shows only what differs from the defaults, as in Codec('String', nullable=True,
    // errors='replace'). The chain stops at the first piece that fails, with that piece's
    // exception set.
    const bool ok = PyUnicodeWriter_Format(writer, "Codec(%R", codec.name) == 0 &&
                    (!codec.nullable || PyUnicodeWriter_WriteUTF8(writer, ", nullable=True", -1) == 0) &&
                    (!codec.error_handler ||
                     PyUnicodeWriter_Format(writer, ", errors=%R", codec.errors) == 0) &&
                    (!codec.as_bytes || PyUnicodeWriter_WriteUTF8(writer, ", as_bytes=True", -1) == 0) &&
                    PyUnicodeWriter_WriteChar(writer, ')') == 0;
    if (!ok) {
        // Finish and Discard each end the writer's life, so exactly one of them must run on every
        // path.
        PyUnicodeWriter_Discard(writer);
        return nullptr;
    }
    return PyUnicodeWriter_Finish(writer);
}

PyObject* codec_richcompare(PyObject* self, PyObject* other, int op) {
    // The type is final, so only other codecs compare.
    if (!Py_IS_TYPE(other, Py_TYPE(self)) || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
    const CodecObject& a = *as_codec(self);
    const CodecObject& b = *as_codec(other);
    // Comparing the kind pointers also compares the names, as each name has one row. An int,
    // because the comparison below can give -1 for an error.
    int equal = a.kind == b.kind && a.nullable == b.nullable && a.as_bytes == b.as_bytes;
    if (equal && (equal = PyObject_RichCompareBool(a.errors, b.errors, Py_EQ)) < 0) return nullptr;
    // equal is 0 or 1 by now. For != on unequal codecs this is 0 == 0, which is True; for == on
    // the same pair it is 0 == 1, which is False.
    return PyBool_FromLong(equal == (op == Py_EQ));
}

// Uses the same four fields as codec_richcompare, so equal codecs hash alike; a field added to one
// must be added to the other. The kind's address takes part, so the hash can change from one
// process to the next and must not be stored.
Py_hash_t codec_hash(PyObject* self) {
    const CodecObject& codec = *as_codec(self);
    const Py_hash_t errors = PyObject_Hash(codec.errors);
    if (errors == -1) return -1;
    // The two constants only spread the flags over different bits, so that nullable and as_bytes
    // do not cancel each other out.
    Py_hash_t hash = Py_HashPointer(codec.kind) ^ errors ^ (codec.nullable ? 0x5bd1e995 : 0) ^ (codec.as_bytes ? 0x27d4eb2f : 0);
    // CPython reserves -1 for a failed hash, so a real result of -1 becomes -2.
    return hash == -1 ? -2 : hash;
}

PyMethodDef codec_methods[] = {
    {"read", bw::as_cfunction(codec_read), METH_FASTCALL | METH_KEYWORDS,
     "read($self, /, fileobj, length=None, precision=None, scale=None, tzinfo=None, enumcase=None)\n--\n\n"
     "Read one value from the binary file object, consuming exactly its bytes."},
    {"write", bw::as_cfunction(codec_write), METH_FASTCALL | METH_KEYWORDS,
     "write($self, /, value, length=None, precision=None, scale=None, tzinfo=None, enumcase=None)\n--\n\n"
     "Encode one value as bytes. None is the type's default value in a Nullable column."},
    {"__reduce__", bw::as_cfunction(codec_reduce), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {},
};

// The members are read straight from the struct by offset and cannot be set from Python. This
// keeps the hash stable while a codec is a dict key.
PyMemberDef codec_members[] = {
    {"name", Py_T_OBJECT_EX, offsetof(CodecObject, name), Py_READONLY, "The ClickHouse type family's name."},
    {"nullable", Py_T_BOOL, offsetof(CodecObject, nullable), Py_READONLY,
     "Whether None is accepted (written as the type's default value)."},
    {"errors", Py_T_OBJECT_EX, offsetof(CodecObject, errors), Py_READONLY,
     "Error handler for text that is not valid UTF-8 (None for types that are not text)."},
    {"as_bytes", Py_T_BOOL, offsetof(CodecObject, as_bytes), Py_READONLY, "Whether text is read as bytes."},
    {},
};

// length is worked out from the kind at each access, so the codec stores no width of its own. The
// empty entry ends the array, as in the two tables above.
PyGetSetDef codec_getset[] = {
    {"length", codec_length, nullptr,
     "Bytes per value; None when each value has its own length prefix, or when the width is a type\n"
     "parameter (FixedString's length, Decimal's precision).",
     nullptr},
    {},
};

PyTypeObject codec_class = [] {
    PyTypeObject type = bw::blank_static_type();
    type.tp_name = "brackwell.common.dtypes.codecs.Codec";
    type.tp_basicsize = sizeof(CodecObject);
    type.tp_dealloc = codec_dealloc;
    type.tp_repr = codec_repr;
    type.tp_hash = codec_hash;
    // Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, which the exact type test in
    // codec_richcompare relies on. Without Py_TPFLAGS_HAVE_GC codecs are not tracked, so a field
    // that could hold arbitrary objects would need that flag and a traverse function.
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    type.tp_doc = PyDoc_STR(
        "Codec(name, nullable=False, errors='strict', as_bytes=False)\n--\n\n"
        "Reads and writes single values of the ClickHouse type family `name`. The type's parameters\n"
        "come with every call: `length` (FixedString's size), `precision` and `scale` (Decimal, and\n"
        "DateTime64's and Time64's precision), `tzinfo` (DateTime, DateTime64: a datetime.tzinfo or\n"
        "None) and `enumcase` (Enum8, Enum16: a dict that maps each case name to its value and back).\n\n"
        "Values: int for the integer types; float for Float32, Float64 and BFloat16 (rounded to the\n"
        "nearest value the type holds); bool for Bool; str for String (below); bytes for FixedString,\n"
        "NUL padding included (writing also takes str, as UTF-8); datetime.date for Date and Date32;\n"
        "datetime.datetime for DateTime and DateTime64: aware in the column's zone, or naive meaning\n"
        "UTC when the column has none (writing takes aware datetimes, and naive ones as wall time in\n"
        "the column's zone, or UTC); datetime.timedelta for Time and Time64, which may be negative\n"
        "or longer than a day (ClickHouse holds -999:59:59 to 999:59:59); decimal.Decimal for Decimal\n"
        "(writing also takes int); uuid.UUID; ipaddress.IPv4Address for IPv4; ipaddress.IPv6Address\n"
        "for IPv6 (writing also takes an IPv4Address, as ::ffff:a.b.c.d); the case name for Enum8 and\n"
        "Enum16 (writing also takes the case's value); int for the Interval types (IntervalNanosecond\n"
        "to IntervalYear), the count of the type's unit, as ClickHouse stores it (a month or a year\n"
        "has no fixed length to make a timedelta of); None for Nothing.\n\n"
        "DateTime64 and Time64 with a precision of 7 to 9 digits read every value as a\n"
        "brackwell.values.NanoDatetime or NanoTimedelta: a datetime or timedelta that keeps the\n"
        "nanoseconds past its microsecond. Writing takes those and plain datetimes and timedeltas.\n\n"
        "Writing never rounds, cuts or wraps: an int out of the type's range raises OverflowError;\n"
        "a FixedString value that is too long, an unknown enum case, a Decimal with more digits before\n"
        "or after the point than the type has, a date or time outside the type's range or finer than\n"
        "its precision raise ValueError naming the column type.\n\n"
        "A Nullable column's codec writes None as the type's default value (zero bytes, an empty\n"
        "string); any other codec refuses None. String values are read as str decoded from UTF-8;\n"
        "bytes that are not valid UTF-8 raise UnicodeDecodeError, or are handled by the codec error\n"
        "handler `errors` ('replace', 'surrogateescape', ...), which also encodes str on writing.\n"
        "With as_bytes=True String values are read as bytes. Writing takes str or bytes.\n\n"
        "Nested types have no Codec of their own: brackwell.common.dtypes.composite.CompositeDType reads\n"
        "and writes them with the codecs of their scalar parts. Array(T) is a list; Tuple a tuple (a\n"
        "namedtuple when its elements are named); Map(K, V) a dict, or a list of (key, value) pairs,\n"
        "which keeps a key held twice; Nested(...) a list of named tuples; LowCardinality(T) T's values;\n"
        "Point an (x, y) tuple of floats, and Ring, LineString, Polygon and the Multi types lists of them.");
    type.tp_richcompare = codec_richcompare;
    type.tp_methods = codec_methods;
    type.tp_members = codec_members;
    type.tp_getset = codec_getset;
    type.tp_new = codec_new;
    return type;
}();

}  // namespace

namespace bw::codecs {

bool set_up() {
    // Every module that needs the type calls this as it loads, maybe in several threads at once where
    // the interpreter has no global lock.
    static bw::SetUpOnce process;
    return process.run([] {
        // The macro returns nothing and reports failure by leaving PyDateTimeAPI null, so the
        // pointer is tested in the return below.
        PyDateTime_IMPORT;
        codec_vtable.type = &codec_class;
        // Each step runs only if the one before it succeeded, and set-up counts as done only when
        // the type is ready too.
        return PyDateTimeAPI && ::intern_names() && PyType_Ready(&codec_class) == 0;
    });
}

// Gives the address whether or not set_up has run; a caller must have set_up succeed before making
// codecs from the type.
PyTypeObject* codec_type() noexcept { return &codec_class; }

// An exact match on the type's address. Any other type gives null with no exception set, so the
// caller can use the result as a test for a codec.
const BrackwellCodecVTable* table_of(PyTypeObject* type) noexcept { return type == &codec_class ? &codec_vtable : nullptr; }

PyObject* type_names() {
    // PySet_Add may fill a frozenset only while it is new and no other code has seen it, so all
    // names go in before it is returned. Each call builds a fresh set.
    bw::Ref names = bw::Ref::steal(PyFrozenSet_New(nullptr));
    if (!names) return nullptr;
    for (const CodecKind& k : kinds) {
        bw::Ref name = bw::Ref::steal(PyUnicode_InternFromString(k.name));
        if (!name || PySet_Add(names.get(), name.get()) < 0) return nullptr;
    }
    return names.release();
}

}  // namespace bw::codecs
