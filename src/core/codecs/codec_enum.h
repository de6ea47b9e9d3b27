// Codec families for Enum8 / Enum16 and Nothing. Included only by codecs.cpp.
#pragma once
#include "core/codecs/codec.h"

namespace {

// Enum8 and Enum16: the Int8 / Int16 value of a case. The `enumcase` parameter is a dict that maps
// each case name (str) to its value (int) and each value back to its name, so that reading and
// writing are one lookup each. Values are read as names; writing takes a name, or a case's value.
// A Nullable column's null rows carry 0 whether or not it is a case, so there a value that is no
// case reads as None.
template <int Bytes>
struct Enum {
    static constexpr Py_ssize_t width = Bytes;
    static constexpr bool text = false;

    // Looking a value up compares it with the cases' keys; keys that are not plain str or int could
    // compare by Python code, which is then run while the stream is read value by value.
    static bool reads_alike_from_memory(const CodecObject&, const TypeParams& params) {
        PyObject* cases = none_if_null(params.enumcase);
        if (!PyDict_Check(cases)) return false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(cases, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key) && !PyLong_CheckExact(key)) return false;
        }
        return true;
    }

    static PyObject* cases_of(const CodecObject& codec, const TypeParams& params) {
        PyObject* cases = none_if_null(params.enumcase);
        if (PyDict_Check(cases)) return cases;
        PyErr_Format(PyExc_TypeError, "%s codec needs its enumcase as a dict of names and values, got %.200R",
                     codec.kind->name, cases);
        return nullptr;
    }

    template <typename Source>
    static PyObject* read(const CodecObject& codec, Source& source, const TypeParams& params) {
        PyObject* cases = cases_of(codec, params);
        if (!cases) return nullptr;
        const char* data = source.take(width);
        if (!data) return nullptr;
        constexpr int spare_bits = 64 - 8 * Bytes;
        const int64_t value = static_cast<int64_t>(load_le(data, width) << spare_bits) >> spare_bits;
        bw::Ref key = bw::Ref::steal(PyLong_FromLongLong(value));
        if (!key) return nullptr;
        PyObject* name;
        const int found = PyDict_GetItemRef(cases, key.get(), &name);
        if (found) return found < 0 ? nullptr : name;
        if (codec.nullable) Py_RETURN_NONE;
        bw::Ref type = bw::Ref::steal(describe(codec, params));
        if (type) PyErr_Format(PyExc_ValueError, "%U value %lld is not one of its cases", type.get(), static_cast<long long>(value));
        return nullptr;
    }

    static bool encode(const CodecObject& codec, PyObject* value, const TypeParams& params, char* out) {
        PyObject* cases = cases_of(codec, params);
        if (!cases) return false;
        const bool by_name = PyUnicode_Check(value);
        if (!by_name && !PyLong_Check(value)) return refuse_type(codec, "a case name (str) or value (int)", value);
        PyObject* match;
        const int found = PyDict_GetItemRef(cases, value, &match);
        if (found < 0) return false;
        bw::Ref case_ = bw::Ref::steal(match);
        // A name maps to its value and a value to its name; anything else is no case of this column.
        if (!found || (by_name ? !PyLong_Check(match) : !PyUnicode_Check(match))) {
            return refuse_value(codec, params, value, "it is not one of its cases");
        }
        return store_int(codec, params, by_name ? match : value, out, Bytes, true);
    }

    static PyObject* write_default(const CodecObject& codec, const TypeParams& params) {
        return cases_of(codec, params) ? zero_bytes(width) : nullptr;
    }

    // Enum8('a' = 1, 'b' = 2), the cases in the dict's order, names quoted as ClickHouse quotes them.
    static PyObject* describe(const CodecObject& codec, const TypeParams& params) {
        PyObject* cases = none_if_null(params.enumcase);
        if (!PyDict_Check(cases)) return PyUnicode_FromFormat("%U", codec.name);
        PyUnicodeWriter* writer = PyUnicodeWriter_Create(0);
        if (!writer) return nullptr;
        bool ok = PyUnicodeWriter_WriteStr(writer, codec.name) == 0 && PyUnicodeWriter_WriteChar(writer, '(') == 0;
        bool first = true;
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (ok && PyDict_Next(cases, &pos, &name, &value)) {
            if (!PyUnicode_Check(name)) continue;
            ok = (first || PyUnicodeWriter_WriteUTF8(writer, ", ", 2) == 0) && write_quoted(writer, name) &&
                 PyUnicodeWriter_Format(writer, " = %S", value) == 0;
            first = false;
        }
        if (!ok || PyUnicodeWriter_WriteChar(writer, ')') < 0) {
            PyUnicodeWriter_Discard(writer);
            return nullptr;
        }
        return PyUnicodeWriter_Finish(writer);
    }

private:
    static bool write_quoted(PyUnicodeWriter* writer, PyObject* name) {
        if (PyUnicodeWriter_WriteChar(writer, '\'') < 0) return false;
        const Py_ssize_t size = PyUnicode_GET_LENGTH(name);
        for (Py_ssize_t i = 0; i < size; ++i) {
            const Py_UCS4 c = PyUnicode_READ_CHAR(name, i);
            if ((c == '\'' || c == '\\') && PyUnicodeWriter_WriteChar(writer, '\\') < 0) return false;
            if (PyUnicodeWriter_WriteChar(writer, c) < 0) return false;
        }
        return PyUnicodeWriter_WriteChar(writer, '\'') == 0;
    }
};

// Nothing: the type of NULL. Every value is one byte and reads as None; only a Nullable column,
// whose rows are all null, can be written. ClickHouse fills those bytes with the digit '0', not zero.
struct Nothing {
    static constexpr Py_ssize_t width = 1;
    static constexpr bool text = false;

    template <typename Source>
    static PyObject* read(const CodecObject&, Source& source, const TypeParams&) {
        if (!source.take(width)) return nullptr;
        Py_RETURN_NONE;
    }

    static PyObject* write(const CodecObject& codec, PyObject* value, const TypeParams&) {
        return refuse_type(codec, "None", value);
    }

    static PyObject* write_default(const CodecObject&, const TypeParams&) {
        return PyBytes_FromStringAndSize("0", width);
    }
};

}  // namespace
