// The value codec record and what its encoding families share. Included only by codecs.cpp, whose
// families live in the codec_*.h headers beside it.
//
// A codec serves one column: it encodes and decodes single values of one ClickHouse type family.
// The family's parameters (FixedString's length, Decimal's precision and scale, a time zone, enum
// cases) are not part of the codec: its DType hands them to every read and write, so the codec
// reads them from the call each time.
#pragma once
#include <Python.h>
#include <datetime.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/codecs/codecs.h"
#include "bw/byte_sink.h"
#include "bw/int_bytes.h"
#include "bw/interned.h"
#include "bw/once.h"
#include "bw/private_api.h"
#include "bw/ref.h"
#include "bw/stream.h"
#include "bw/varuint.h"

namespace {

struct CodecObject;

// The type parameters of one call, borrowed from the caller; null when not given, which counts as None.
using TypeParams = BrackwellTypeParams;

PyObject* none_if_null(PyObject* param) { return param ? param : Py_None; }

// A family's `width` when its values are as wide as a type parameter says (FixedString, Decimal).
constexpr Py_ssize_t width_from_parameters = -1;

// One ClickHouse type family, as the codec sees it.
struct CodecKind {
    const char* name;
    // Bytes per value; 0 when every value carries its own length prefix; width_from_parameters.
    Py_ssize_t width;
    bool text;  // values are text: the `errors` and `as_bytes` options apply
    PyObject* (*read)(const CodecObject& codec, PyObject* fileobj, const TypeParams& params);
    // BrackwellCodecVTable.read_many, for this family.
    Py_ssize_t (*read_many)(const CodecObject& codec, const char* data, Py_ssize_t size, Py_ssize_t rows,
                            const TypeParams& params, PyObject** out);
    PyObject* (*write)(const CodecObject& codec, PyObject* value, const TypeParams& params);  // never given None
    // The same bytes as write, appended to `sink` (its size as it was on failure); never given None.
    bool (*write_into)(const CodecObject& codec, PyObject* value, const TypeParams& params, BrackwellByteSink& sink);
    // BrackwellCodecVTable.write_many, for this family.
    Py_ssize_t (*write_many)(const CodecObject& codec, PyObject* const* values, Py_ssize_t count,
                             const TypeParams& params, BrackwellByteSink& sink);
    PyObject* (*write_default)(const CodecObject& codec, const TypeParams& params);         // what a null row carries
    PyObject* (*describe)(const CodecObject& codec, const TypeParams& params);  // the column type, for messages
};

struct CodecObject {
    PyObject_HEAD
    const CodecKind* kind;
    PyObject* name;    // str: the kind's name, the ClickHouse type family
    PyObject* errors;  // str: the error handler for text, None for other kinds
    // The UTF-8 of `errors` (kept alive by it), or null for "strict": the UTF-8 fast paths.
    const char* error_handler;
    bool nullable;  // made for a Nullable column: None writes the type's default value
    bool as_bytes;  // text is read as bytes instead of being decoded
};

// Interned method and attribute names, made by the module's exec step.
struct Names {
    PyObject* fromutc;
    PyObject* utcoffset;
    PyObject* is_finite;
    PyObject* adjusted;
    PyObject* as_integer_ratio;
    PyObject* int_;
    PyObject* is_safe;
    PyObject* scope_id;
    PyObject* nanosecond_slot;
};
Names names;

bool intern_names() {
    return bw::intern_names({
        {&names.fromutc, "fromutc"},
        {&names.utcoffset, "utcoffset"},
        {&names.is_finite, "is_finite"},
        {&names.adjusted, "adjusted"},
        {&names.as_integer_ratio, "as_integer_ratio"},
        {&names.int_, "int"},
        {&names.is_safe, "is_safe"},
        {&names.scope_id, "scope_id"},
        {&names.nanosecond_slot, "_nanosecond"},
    });
}

// obj.<name>() and obj.<name>(arg) through the vectorcall protocol.
PyObject* call_method(PyObject* name, PyObject* obj) {
    return PyObject_VectorcallMethod(name, &obj, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* call_method(PyObject* name, PyObject* obj, PyObject* arg) {
    PyObject* args[] = {obj, arg};
    return PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// --- Bytes --------------------------------------------------------------------------------------

using bw::load_le;
using bw::store_le;

// (Copied from zeros, so that a single zero byte is the interpreter's shared one-byte bytes object.)
PyObject* zero_bytes(Py_ssize_t size) {
    static constexpr char zeros[32] = {};
    if (size <= static_cast<Py_ssize_t>(sizeof zeros)) return PyBytes_FromStringAndSize(zeros, size);
    PyObject* result = PyBytes_FromStringAndSize(nullptr, size);
    if (result) std::memset(PyBytes_AS_STRING(result), 0, size);
    return result;
}

// Where a family's read takes the bytes of a value from. Each source gives the next `size` bytes
// (take: valid until the next request; take_bytes: as a new bytes object) or the next length prefix,
// or fails with an exception set.

// The caller's file object, one read() call per request, as Codec.read promises: EOFError naming the
// type for a stream that ends first.
class FileSource {
public:
    FileSource(const CodecObject& codec, PyObject* fileobj) noexcept : codec_(codec), fileobj_(fileobj) {}

    const char* take(Py_ssize_t size) {
        data_ = bw::read_exact(fileobj_, size, codec_.kind->name);
        return data_ ? PyBytes_AS_STRING(data_.get()) : nullptr;
    }

    PyObject* take_bytes(Py_ssize_t size) { return bw::read_exact(fileobj_, size, codec_.kind->name).release(); }

    bool length_prefix(uint64_t* out) { return bw::read_varuint(fileobj_, out); }

private:
    const CodecObject& codec_;
    PyObject* fileobj_;
    bw::Ref data_;
};

// Bytes already in memory, for reading many values at once. Running out fails with EOFError.
class MemorySource {
public:
    MemorySource(const char* data, Py_ssize_t size) noexcept : start_(data), next_(data), end_(data + size) {}

    const char* take(Py_ssize_t size) {
        if (size > end_ - next_) return ran_out();
        const char* data = next_;
        next_ += size;
        return data;
    }

    PyObject* take_bytes(Py_ssize_t size) {
        const char* data = take(size);
        return data ? PyBytes_FromStringAndSize(data, size) : nullptr;
    }

    bool length_prefix(uint64_t* out) {
        if (bw::decode_varuint(&next_, end_, out)) return true;
        ran_out();
        return false;
    }

    Py_ssize_t consumed() const noexcept { return next_ - start_; }

private:
    std::nullptr_t ran_out() {
        PyErr_SetString(PyExc_EOFError, "value runs past the end of the data");
        return nullptr;
    }

    const char* start_;
    const char* next_;
    const char* end_;
};

// --- Errors -------------------------------------------------------------------------------------

// What a refusal returns once its exception is set: null to a function that returns an object, false
// to one that returns bool.
struct Refused {
    operator PyObject*() const noexcept { return nullptr; }
    operator bool() const noexcept { return false; }
};

Refused refuse_type(const CodecObject& codec, const char* expected, PyObject* value) {
    PyErr_Format(PyExc_TypeError, "%s column expects %s, got %.200s", codec.kind->name, expected,
                 Py_TYPE(value)->tp_name);
    return {};
}

// ValueError "<value> does not fit <column type>: <reason>", the reason formatted as by
// PyUnicode_FromFormat.
Refused refuse_value(const CodecObject& codec, const TypeParams& params, PyObject* value, const char* reason, ...) {
    va_list vargs;
    va_start(vargs, reason);
    bw::Ref why = bw::Ref::steal(PyUnicode_FromFormatV(reason, vargs));
    va_end(vargs);
    bw::Ref type = why ? bw::Ref::steal(codec.kind->describe(codec, params)) : bw::Ref{};
    if (type) PyErr_Format(PyExc_ValueError, "%.200R does not fit %U: %U", value, type.get(), why.get());
    return {};
}

// A type parameter that must be an int from `low` to `high`: TypeError for anything but an int,
// ValueError for an int outside that range, both naming the codec and the parameter.
bool int_param(const CodecObject& codec, PyObject* param, const char* what, long low, long high, long* out) {
    PyObject* given = none_if_null(param);
    if (PyLong_Check(given)) {
        int overflow;
        const long value = PyLong_AsLongAndOverflow(given, &overflow);
        if (!overflow && value >= low && value <= high) {
            *out = value;
            return true;
        }
    }
    PyErr_Format(PyLong_Check(given) ? PyExc_ValueError : PyExc_TypeError,
                 "%s codec needs its %s as an int from %ld to %ld, got %.200R", codec.kind->name, what, low, high,
                 given);
    return false;
}

// --- Integers of any width ----------------------------------------------------------------------

using bw::store_small_int;

// An int as `size` bytes of little-endian two's complement (unsigned when `is_signed` is false).
// Returns false with OverflowError "int out of range for <type> (<min> to <max>)" when it does not fit.
bool store_int(const CodecObject& codec, const TypeParams& params, PyObject* number, char* out, Py_ssize_t size,
               bool is_signed) {
    if (size <= 8 && store_small_int(number, out, size, is_signed)) return true;
    int flags = Py_ASNATIVEBYTES_LITTLE_ENDIAN;
    if (!is_signed) flags |= Py_ASNATIVEBYTES_UNSIGNED_BUFFER | Py_ASNATIVEBYTES_REJECT_NEGATIVE;
    const Py_ssize_t needed = PyLong_AsNativeBytes(number, out, size, flags);
    if (needed >= 0 && needed <= size) return true;
    if (needed < 0) {
        // Only a negative number for an unsigned type gets here with a ValueError.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
        PyErr_Clear();
    }
    const long bits = static_cast<long>(8 * size - (is_signed ? 1 : 0));
    bw::Ref one = bw::Ref::steal(PyLong_FromLong(1));
    bw::Ref shift = bw::Ref::steal(PyLong_FromLong(bits));
    bw::Ref limit = one && shift ? bw::Ref::steal(PyNumber_Lshift(one.get(), shift.get())) : bw::Ref{};
    bw::Ref high = limit ? bw::Ref::steal(PyNumber_Subtract(limit.get(), one.get())) : bw::Ref{};
    bw::Ref low = high ? bw::Ref::steal(is_signed ? PyNumber_Negative(limit.get()) : PyLong_FromLong(0)) : bw::Ref{};
    bw::Ref type = low ? bw::Ref::steal(codec.kind->describe(codec, params)) : bw::Ref{};
    if (type) {
        PyErr_Format(PyExc_OverflowError, "int out of range for %U (%S to %S)", type.get(), low.get(), high.get());
    }
    return false;
}

// The column type is the family's name, for families without parameters.
PyObject* describe_by_name(const CodecObject& codec, const TypeParams&) { return Py_NewRef(codec.name); }

}  // namespace
