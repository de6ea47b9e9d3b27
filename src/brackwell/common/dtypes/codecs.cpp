// Value codecs: a Codec reads and writes single values of one ClickHouse type, one call per row.
//
// Each encoding family (little-endian integers, IEEE floats, length-prefixed strings) is one C++
// type, parameterised by the native type it stores; the kind table at the bottom names the
// ClickHouse types and the family that encodes each. A new type is a new row in that table, and a
// new encoding a new family.
#include <Python.h>
#include <structmember.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "bw/args.h"
#include "bw/module.h"
#include "bw/ref.h"
#include "bw/static_type.h"
#include "bw/stream.h"
#include "bw/varuint.h"

namespace {

struct CodecObject;

// One ClickHouse type, as the codec sees it.
struct CodecKind {
    const char* name;
    Py_ssize_t width;  // bytes per value; 0 when every value carries its own length prefix
    bool text;         // values are text: the `errors` and `as_bytes` options apply
    PyObject* (*read)(const CodecObject& codec, PyObject* fileobj);
    PyObject* (*write)(const CodecObject& codec, PyObject* value);  // never given None
    PyObject* (*write_default)(const CodecObject& codec);           // what a null row carries
};

struct CodecObject {
    PyObject_HEAD
    const CodecKind* kind;
    PyObject* name;    // str: the kind's ClickHouse type name
    PyObject* errors;  // str: the error handler for text, None for other kinds
    // The UTF-8 of `errors` (kept alive by it), or null for "strict": the UTF-8 fast paths.
    const char* error_handler;
    bool nullable;  // made for a Nullable column: None writes the type's default value
    bool as_bytes;  // text is read as bytes instead of being decoded
};

template <typename U>
U load_le(const char* p) noexcept {
    U value = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) value |= static_cast<U>(static_cast<unsigned char>(p[i])) << (8 * i);
    return value;
}

template <typename U>
void store_le(U value, char* p) noexcept {
    for (std::size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<char>(value >> (8 * i));
}

PyObject* zero_bytes(Py_ssize_t size) {
    PyObject* result = PyBytes_FromStringAndSize(nullptr, size);
    if (result) std::memset(PyBytes_AS_STRING(result), 0, size);
    return result;
}

PyObject* refuse_type(const CodecObject& codec, const char* expected, PyObject* value) {
    PyErr_Format(PyExc_TypeError, "%s column expects %s, got %.200s", codec.kind->name, expected,
                 Py_TYPE(value)->tp_name);
    return nullptr;
}

// Integers of up to 64 bits, little-endian two's complement.
template <typename T>
struct Integer {
    using Unsigned = std::make_unsigned_t<T>;
    using Limits = std::numeric_limits<T>;
    static constexpr Py_ssize_t width = sizeof(T);
    static constexpr bool text = false;

    static PyObject* read(const CodecObject& codec, PyObject* fileobj) {
        bw::Ref data = bw::read_exact(fileobj, width, codec.kind->name);
        if (!data) return nullptr;
        const auto value = static_cast<T>(load_le<Unsigned>(PyBytes_AS_STRING(data.get())));
        if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(value);
        else return PyLong_FromUnsignedLongLong(value);
    }

    static PyObject* write(const CodecObject& codec, PyObject* value) {
        // __index__ admits int-like objects (bool, numpy integers) but never a float to truncate.
        if (!PyIndex_Check(value)) return refuse_type(codec, "an int", value);
        bw::Ref number = bw::Ref::steal(PyNumber_Index(value));
        if (!number) return nullptr;
        T native;
        if (!fits(codec, number.get(), &native)) return nullptr;
        char out[width];
        store_le(static_cast<Unsigned>(native), out);
        return PyBytes_FromStringAndSize(out, width);
    }

    static PyObject* write_default(const CodecObject&) { return zero_bytes(width); }

private:
    static bool fits(const CodecObject& codec, PyObject* number, T* out) {
        if constexpr (std::is_signed_v<T>) {
            int overflow = 0;
            const long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
            if (value == -1 && PyErr_Occurred()) return false;
            if (!overflow && value >= Limits::min() && value <= Limits::max()) {
                *out = static_cast<T>(value);
                return true;
            }
            PyErr_Format(PyExc_OverflowError, "int out of range for %s (%lld to %lld)", codec.kind->name,
                         static_cast<long long>(Limits::min()), static_cast<long long>(Limits::max()));
        } else {
            bool in_range = false;
            unsigned long long value = 0;
            if (PyLong_IsNegative(number) == 0) {
                value = PyLong_AsUnsignedLongLong(number);
                if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
                    PyErr_Clear();
                } else {
                    in_range = value <= Limits::max();
                }
            }
            if (in_range) {
                *out = static_cast<T>(value);
                return true;
            }
            PyErr_Format(PyExc_OverflowError, "int out of range for %s (0 to %llu)", codec.kind->name,
                         static_cast<unsigned long long>(Limits::max()));
        }
        return false;
    }
};

// Rounds to single precision as IEEE 754 does (to nearest, ties to even). C++ leaves the conversion
// of a finite double beyond the float range undefined, so that range is rounded here: up to half a
// unit past the largest float it gives the largest float, from there on infinity.
float to_float32(double value) noexcept {
    constexpr double halfway_to_overflow = 0x1.ffffffp127;
    if (std::fabs(value) > FLT_MAX) {
        const bool overflows = std::fabs(value) >= halfway_to_overflow;
        return static_cast<float>(std::copysign(overflows ? HUGE_VAL : FLT_MAX, value));
    }
    return static_cast<float>(value);
}

// IEEE 754 binary32 and binary64, little-endian.
template <typename F>
struct Float {
    using Bits = std::conditional_t<sizeof(F) == 4, uint32_t, uint64_t>;
    static constexpr Py_ssize_t width = sizeof(F);
    static constexpr bool text = false;

    static PyObject* read(const CodecObject& codec, PyObject* fileobj) {
        bw::Ref data = bw::read_exact(fileobj, width, codec.kind->name);
        if (!data) return nullptr;
        return PyFloat_FromDouble(std::bit_cast<F>(load_le<Bits>(PyBytes_AS_STRING(data.get()))));
    }

    static PyObject* write(const CodecObject& codec, PyObject* value) {
        double number;
        if (PyFloat_Check(value)) {
            number = PyFloat_AS_DOUBLE(value);
        } else if (PyLong_Check(value)) {
            number = PyLong_AsDouble(value);
            if (number == -1.0 && PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
                PyErr_Clear();
                PyErr_Format(PyExc_OverflowError, "int too large for %s", codec.kind->name);
                return nullptr;
            }
        } else if (PyNumberMethods* methods = Py_TYPE(value)->tp_as_number;
                   methods && (methods->nb_float || methods->nb_index)) {
            number = PyFloat_AsDouble(value);
            if (number == -1.0 && PyErr_Occurred()) return nullptr;
        } else {
            return refuse_type(codec, "a float or an int", value);
        }
        F native;
        if constexpr (sizeof(F) == 4) native = to_float32(number);
        else native = number;
        char out[width];
        store_le(std::bit_cast<Bits>(native), out);
        return PyBytes_FromStringAndSize(out, width);
    }

    static PyObject* write_default(const CodecObject&) { return zero_bytes(width); }
};

// Bytes behind a VarUInt length prefix; text is UTF-8.
struct String {
    static constexpr Py_ssize_t width = 0;
    static constexpr bool text = true;

    static PyObject* read(const CodecObject& codec, PyObject* fileobj) {
        uint64_t size;
        if (!bw::read_varuint(fileobj, &size)) return nullptr;
        if (size > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
            PyErr_Format(PyExc_OverflowError, "%s value of %llu bytes is too long to read", codec.kind->name,
                         static_cast<unsigned long long>(size));
            return nullptr;
        }
        const auto length = static_cast<Py_ssize_t>(size);
        bw::Ref data = length ? bw::read_exact(fileobj, length, codec.kind->name)
                              : bw::Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
        if (!data || codec.as_bytes) return data.release();
        return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.get()), length, codec.error_handler);
    }

    static PyObject* write(const CodecObject& codec, PyObject* value) {
        if (PyUnicode_Check(value)) {
            if (!codec.error_handler) {
                Py_ssize_t size;
                const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
                return utf8 ? prefixed(utf8, size) : nullptr;
            }
            bw::Ref encoded = bw::Ref::steal(PyUnicode_AsEncodedString(value, "utf-8", codec.error_handler));
            if (!encoded) return nullptr;
            return prefixed(PyBytes_AS_STRING(encoded.get()), PyBytes_GET_SIZE(encoded.get()));
        }
        if (!PyObject_CheckBuffer(value)) return refuse_type(codec, "str or bytes", value);
        Py_buffer view;
        if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) < 0) return nullptr;
        PyObject* result = prefixed(static_cast<const char*>(view.buf), view.len);
        PyBuffer_Release(&view);
        return result;
    }

    static PyObject* write_default(const CodecObject&) { return zero_bytes(1); }  // length 0

private:
    static PyObject* prefixed(const char* data, Py_ssize_t size) {
        const auto length = static_cast<uint64_t>(size);
        PyObject* result = PyBytes_FromStringAndSize(nullptr, bw::varuint_size(length) + size);
        if (!result) return nullptr;
        char* out = PyBytes_AS_STRING(result);
        const Py_ssize_t prefix = bw::encode_varuint(length, out);
        std::memcpy(out + prefix, data, size);
        return result;
    }
};

template <typename Family>
constexpr CodecKind kind(const char* name) {
    return {name, Family::width, Family::text, Family::read, Family::write, Family::write_default};
}

constexpr CodecKind kinds[] = {
    kind<Integer<uint8_t>>("UInt8"),   kind<Integer<uint16_t>>("UInt16"), kind<Integer<uint32_t>>("UInt32"),
    kind<Integer<uint64_t>>("UInt64"), kind<Integer<int8_t>>("Int8"),     kind<Integer<int16_t>>("Int16"),
    kind<Integer<int32_t>>("Int32"),   kind<Integer<int64_t>>("Int64"),   kind<Float<float>>("Float32"),
    kind<Float<double>>("Float64"),    kind<String>("String"),
};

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
    if (!kind->text && (errors || as_bytes)) {
        PyErr_Format(PyExc_TypeError, "%s codec takes no '%s' option", kind->name, errors ? "errors" : "as_bytes");
        return nullptr;
    }
    const int is_nullable = nullable ? PyObject_IsTrue(nullable) : 0;
    const int is_bytes = as_bytes ? PyObject_IsTrue(as_bytes) : 0;
    if (is_nullable < 0 || is_bytes < 0) return nullptr;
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
        if (!handler || !(handler_name = PyUnicode_AsUTF8(handler.get()))) return nullptr;
        if (!bw::Ref::steal(PyCodec_LookupError(handler_name))) return nullptr;
        if (std::strcmp(handler_name, "strict") == 0) handler_name = nullptr;
    }
    bw::Ref type_name = bw::Ref::steal(PyUnicode_InternFromString(kind->name));
    if (!type_name) return nullptr;
    bw::Ref self = bw::Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    CodecObject* codec = as_codec(self.get());
    codec->kind = kind;
    codec->name = type_name.release();
    codec->error_handler = handler_name;
    codec->errors = handler.release();
    codec->nullable = is_nullable;
    codec->as_bytes = is_bytes;
    return self.release();
}

void codec_dealloc(PyObject* self) {
    Py_XDECREF(as_codec(self)->name);
    Py_XDECREF(as_codec(self)->errors);
    Py_TYPE(self)->tp_free(self);
}

PyObject* codec_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[6];
    if (!bw::bind({"read", {"fileobj", "length", "precision", "scale", "tzinfo", "enumcase"}, 1}, args, nargs, kwnames,
                  values)) {
        return nullptr;
    }
    const CodecObject& codec = *as_codec(self);
    return codec.kind->read(codec, values[0]);
}

PyObject* codec_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[6];
    if (!bw::bind({"write", {"value", "length", "precision", "scale", "tzinfo", "enumcase"}, 1}, args, nargs, kwnames,
                  values)) {
        return nullptr;
    }
    const CodecObject& codec = *as_codec(self);
    if (values[0] != Py_None) return codec.kind->write(codec, values[0]);
    if (codec.nullable) return codec.kind->write_default(codec);
    PyErr_Format(PyExc_TypeError, "cannot write None to a non-Nullable %s column", codec.kind->name);
    return nullptr;
}

PyObject* codec_reduce(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!bw::bind_none("__reduce__", nargs, kwnames)) return nullptr;
    const CodecObject& codec = *as_codec(self);
    PyObject* nullable = codec.nullable ? Py_True : Py_False;
    if (codec.kind->text) {
        return Py_BuildValue("O(OOOO)", Py_TYPE(self), codec.name, nullable, codec.errors,
                             codec.as_bytes ? Py_True : Py_False);
    }
    return Py_BuildValue("O(OO)", Py_TYPE(self), codec.name, nullable);
}

PyObject* codec_length(PyObject* self, void*) {
    const Py_ssize_t width = as_codec(self)->kind->width;
    return width ? PyLong_FromSsize_t(width) : Py_NewRef(Py_None);
}

PyObject* codec_repr(PyObject* self) {
    const CodecObject& codec = *as_codec(self);
    PyUnicodeWriter* writer = PyUnicodeWriter_Create(0);
    if (!writer) return nullptr;
    const bool ok = PyUnicodeWriter_Format(writer, "Codec(%R", codec.name) == 0 &&
                    (!codec.nullable || PyUnicodeWriter_WriteUTF8(writer, ", nullable=True", -1) == 0) &&
                    (!codec.error_handler ||
                     PyUnicodeWriter_Format(writer, ", errors=%R", codec.errors) == 0) &&
                    (!codec.as_bytes || PyUnicodeWriter_WriteUTF8(writer, ", as_bytes=True", -1) == 0) &&
                    PyUnicodeWriter_WriteChar(writer, ')') == 0;
    if (!ok) {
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
    int equal = a.kind == b.kind && a.nullable == b.nullable && a.as_bytes == b.as_bytes;
    if (equal && (equal = PyObject_RichCompareBool(a.errors, b.errors, Py_EQ)) < 0) return nullptr;
    return PyBool_FromLong(equal == (op == Py_EQ));
}

Py_hash_t codec_hash(PyObject* self) {
    const CodecObject& codec = *as_codec(self);
    const Py_hash_t errors = PyObject_Hash(codec.errors);
    if (errors == -1) return -1;
    Py_hash_t hash = Py_HashPointer(codec.kind) ^ errors ^ (codec.nullable ? 0x5bd1e995 : 0) ^ (codec.as_bytes ? 0x27d4eb2f : 0);
    return hash == -1 ? -2 : hash;
}

template <auto Impl>
PyCFunction fastcall() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Impl));
}

PyMethodDef codec_methods[] = {
    {"read", fastcall<codec_read>(), METH_FASTCALL | METH_KEYWORDS,
     "read(fileobj, length=None, precision=None, scale=None, tzinfo=None, enumcase=None)\n--\n\n"
     "Read one value from the binary file object, consuming exactly its bytes."},
    {"write", fastcall<codec_write>(), METH_FASTCALL | METH_KEYWORDS,
     "write(value, length=None, precision=None, scale=None, tzinfo=None, enumcase=None)\n--\n\n"
     "Encode one value as bytes. None is the type's default value in a Nullable column."},
    {"__reduce__", fastcall<codec_reduce>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {},
};

PyMemberDef codec_members[] = {
    {"name", Py_T_OBJECT_EX, offsetof(CodecObject, name), Py_READONLY, "The ClickHouse type name."},
    {"nullable", Py_T_BOOL, offsetof(CodecObject, nullable), Py_READONLY,
     "Whether None is accepted (written as the type's default value)."},
    {"errors", Py_T_OBJECT_EX, offsetof(CodecObject, errors), Py_READONLY,
     "Error handler for text that is not valid UTF-8 (None for types that are not text)."},
    {"as_bytes", Py_T_BOOL, offsetof(CodecObject, as_bytes), Py_READONLY, "Whether text is read as bytes."},
    {},
};

PyGetSetDef codec_getset[] = {
    {"length", codec_length, nullptr, "Bytes per value, or None when each value has its own length prefix.", nullptr},
    {},
};

PyTypeObject codec_type = [] {
    PyTypeObject type = bw::blank_static_type();
    type.tp_name = "brackwell.common.dtypes.codecs.Codec";
    type.tp_basicsize = sizeof(CodecObject);
    type.tp_dealloc = codec_dealloc;
    type.tp_repr = codec_repr;
    type.tp_hash = codec_hash;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    type.tp_doc = PyDoc_STR(
        "Codec(name, nullable=False, errors='strict', as_bytes=False)\n--\n\n"
        "Reads and writes single values of the ClickHouse type `name`.\n\n"
        "A Nullable column's codec writes None as the type's default value (zero bytes, an empty\n"
        "string); any other codec refuses None. String values are read as str decoded from UTF-8;\n"
        "bytes that are not valid UTF-8 raise UnicodeDecodeError, or are handled by the codec error\n"
        "handler `errors` ('replace', 'surrogateescape', ...), which also encodes str on writing.\n"
        "With as_bytes=True String values are read as bytes. Writing takes str or bytes.");
    type.tp_richcompare = codec_richcompare;
    type.tp_methods = codec_methods;
    type.tp_members = codec_members;
    type.tp_getset = codec_getset;
    type.tp_new = codec_new;
    return type;
}();

int exec_module(PyObject* module) {
    if (PyType_Ready(&codec_type) < 0 || PyModule_AddObjectRef(module, "Codec", reinterpret_cast<PyObject*>(&codec_type)) < 0) {
        return -1;
    }
    bw::Ref names = bw::Ref::steal(PyFrozenSet_New(nullptr));
    if (!names) return -1;
    for (const CodecKind& k : kinds) {
        bw::Ref name = bw::Ref::steal(PyUnicode_InternFromString(k.name));
        if (!name || PySet_Add(names.get(), name.get()) < 0) return -1;
    }
    return PyModule_AddObjectRef(module, "type_names", names.get());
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
