// Codec families for strings: String (length-prefixed) and FixedString(N). Included only by codecs.cpp.
#pragma once
#include "core/codecs/codec.h"
#include "core/types/families.h"

#include "bw/varuint.h"

namespace {

// The bytes a str or bytes-like value is written as: a str as UTF-8 (with the codec's error
// handler, or strictly without one), anything with the buffer protocol as its own bytes.
class ValueBytes {
public:
    ValueBytes() = default;
    ValueBytes(const ValueBytes&) = delete;
    ValueBytes& operator=(const ValueBytes&) = delete;
    ~ValueBytes() {
        if (view_.obj) PyBuffer_Release(&view_);
    }

    // False with an exception set: TypeError for a value that is neither, or the encoding error.
    bool open(const CodecObject& codec, PyObject* value, const char* error_handler) {
        if (PyUnicode_Check(value)) {
            if (!error_handler) return (data = PyUnicode_AsUTF8AndSize(value, &size)) != nullptr;
            encoded_ = bw::Ref::steal(PyUnicode_AsEncodedString(value, "utf-8", error_handler));
            if (!encoded_) return false;
            data = PyBytes_AS_STRING(encoded_.get());
            size = PyBytes_GET_SIZE(encoded_.get());
            return true;
        }
        if (!PyObject_CheckBuffer(value)) {
            refuse_type(codec, "str or bytes", value);
            return false;
        }
        if (PyObject_GetBuffer(value, &view_, PyBUF_SIMPLE) < 0) return false;
        data = static_cast<const char*>(view_.buf);
        size = view_.len;
        return true;
    }

    const char* data = nullptr;
    Py_ssize_t size = 0;

private:
    bw::Ref encoded_;
    Py_buffer view_{};
};

// Exact str and bytes values (and None, the default value) are encoded without running any code of
// theirs; str strictly, since another error handler may be code of the caller's.
bool text_writes_without_code(const char* error_handler, PyObject* value) {
    return (PyUnicode_CheckExact(value) && !error_handler) || PyBytes_CheckExact(value) || value == Py_None;
}

// Bytes behind a VarUInt length prefix; text is UTF-8.
struct String {
    static constexpr Py_ssize_t width = 0;
    static constexpr bool text = true;

    static bool writes_without_code(const CodecObject& codec, PyObject* value, const TypeParams&) {
        return text_writes_without_code(codec.error_handler, value);
    }

    // UTF-8 decoding handles these error handlers itself; any other is looked up in the codec
    // registry and called, maybe Python code, while the stream is read value by value.
    static bool reads_alike_from_memory(const CodecObject& codec, const TypeParams&) {
        const char* handler = codec.error_handler;
        return codec.as_bytes || !handler || std::strcmp(handler, "ignore") == 0 ||
               std::strcmp(handler, "replace") == 0 || std::strcmp(handler, "surrogateescape") == 0;
    }

    template <typename Source>
    static PyObject* read(const CodecObject& codec, Source& source, const TypeParams&) {
        uint64_t size;
        if (!source.length_prefix(&size)) return nullptr;
        if (size > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
            PyErr_Format(PyExc_OverflowError, "%s value of %llu bytes is too long to read", codec.kind->name,
                         static_cast<unsigned long long>(size));
            return nullptr;
        }
        // An empty value takes nothing from the source, not even a call.
        const auto length = static_cast<Py_ssize_t>(size);
        if (codec.as_bytes) return length ? source.take_bytes(length) : PyBytes_FromStringAndSize(nullptr, 0);
        const char* data = length ? source.take(length) : "";
        return data ? PyUnicode_DecodeUTF8(data, length, codec.error_handler) : nullptr;
    }

    static bool encode(const CodecObject& codec, PyObject* value, const TypeParams&, BrackwellByteSink& sink) {
        ValueBytes bytes;
        if (!bytes.open(codec, value, codec.error_handler)) return false;
        const auto length = static_cast<uint64_t>(bytes.size);
        const Py_ssize_t size = bw::varuint_size(length) + bytes.size;
        char* out = bw::reserve(sink, size);
        if (!out) return false;
        const Py_ssize_t prefix = bw::encode_varuint(length, out);
        std::memcpy(out + prefix, bytes.data, static_cast<std::size_t>(bytes.size));
        sink.size += size;
        return true;
    }

    static PyObject* write_default(const CodecObject&, const TypeParams&) { return zero_bytes(1); }  // length 0
};

// Exactly N bytes (the `length` parameter), shorter values padded with NUL bytes. Values are read as
// bytes, padding included; str is written as UTF-8.
struct FixedString {
    static constexpr Py_ssize_t width = width_from_parameters;
    static constexpr bool text = false;

    static bool writes_without_code(const CodecObject&, PyObject* value, const TypeParams&) {
        return text_writes_without_code(nullptr, value);
    }

    static bool size_of(const CodecObject& codec, const TypeParams& params, Py_ssize_t* out) {
        long size;
        if (!int_param(codec, params.length, "length", 1, bw::types::max_fixed_string_length, &size)) return false;
        *out = size;
        return true;
    }

    template <typename Source>
    static PyObject* read(const CodecObject& codec, Source& source, const TypeParams& params) {
        Py_ssize_t size;
        if (!size_of(codec, params, &size)) return nullptr;
        return source.take_bytes(size);
    }

    static bool encode(const CodecObject& codec, PyObject* value, const TypeParams& params, BrackwellByteSink& sink) {
        Py_ssize_t size;
        ValueBytes bytes;
        if (!size_of(codec, params, &size) || !bytes.open(codec, value, nullptr)) return false;
        if (bytes.size > size) return refuse_value(codec, params, value, "it is %zd bytes long", bytes.size);
        char* out = bw::reserve(sink, size);
        if (!out) return false;
        std::memcpy(out, bytes.data, static_cast<std::size_t>(bytes.size));
        std::memset(out + bytes.size, 0, static_cast<std::size_t>(size - bytes.size));
        sink.size += size;
        return true;
    }

    static PyObject* write_default(const CodecObject& codec, const TypeParams& params) {
        Py_ssize_t size;
        return size_of(codec, params, &size) ? zero_bytes(size) : nullptr;
    }

    static PyObject* describe(const CodecObject& codec, const TypeParams& params) {
        return PyUnicode_FromFormat("%U(%S)", codec.name, none_if_null(params.length));
    }
};

}  // namespace
