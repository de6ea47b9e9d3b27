// Typed fields of an instance record, described by a table. Attribute access and pickled state both
// go through these functions, so a value is checked and converted by one set of rules wherever it
// comes from.
#pragma once
#include <Python.h>
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include "bw/convert.h"
#include "bw/ref.h"

namespace bw {

enum class FieldKind {
    object,       // PyObject*, any object
    exact_str,    // PyObject*, exactly str or None
    exact_list,   // PyObject*, exactly list or None
    short_int,    // int16_t, by the integer conversion rule
    unsigned_64,  // unsigned long long, by the integer conversion rule
};

struct Field {
    const char* name;
    size_t offset;
    FieldKind kind;

    constexpr bool holds_object() const noexcept {
        return kind != FieldKind::short_int && kind != FieldKind::unsigned_64;
    }
};

#define BW_FIELD(Record, member, kind) ::bw::Field{#member, offsetof(Record, member), ::bw::FieldKind::kind}

template <typename T>
T& field_at(PyObject* self, const Field& field) noexcept {
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(self) + field.offset);
}

// The field's value as a new reference.
inline PyObject* get_field(PyObject* self, const Field& field) noexcept {
    switch (field.kind) {
    case FieldKind::short_int:
        return PyLong_FromLong(field_at<int16_t>(self, field));
    case FieldKind::unsigned_64:
        return PyLong_FromUnsignedLongLong(field_at<unsigned long long>(self, field));
    default:
        return Py_NewRef(field_at<PyObject*>(self, field));
    }
}

// Checks or converts `value` for the field and stores it; on failure the field keeps its value.
inline bool store_field(PyObject* self, const Field& field, PyObject* value) noexcept {
    switch (field.kind) {
    case FieldKind::short_int:
        return to_i16(value, &field_at<int16_t>(self, field));
    case FieldKind::unsigned_64: {
        uint64_t converted;
        if (!to_u64(value, &converted)) return false;
        field_at<unsigned long long>(self, field) = converted;
        return true;
    }
    case FieldKind::exact_str:
        if (!expect_exact_or_none(value, &PyUnicode_Type, "str")) return false;
        break;
    case FieldKind::exact_list:
        if (!expect_exact_or_none(value, &PyList_Type, "list")) return false;
        break;
    case FieldKind::object:
        break;
    }
    set_field(field_at<PyObject*>(self, field), value);
    return true;
}

// Deleting an object field stores None; a number cannot be deleted.
inline bool delete_field(PyObject* self, const Field& field) noexcept {
    if (!field.holds_object()) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return false;
    }
    set_field(field_at<PyObject*>(self, field), Py_None);
    return true;
}

// The fields in ascending order of their names: the order of a pickled state.
template <size_t N>
constexpr std::array<const Field*, N> in_name_order(const Field (&fields)[N]) {
    std::array<const Field*, N> order{};
    for (size_t i = 0; i < N; ++i) order[i] = &fields[i];
    std::sort(order.begin(), order.end(),
              [](const Field* a, const Field* b) { return std::string_view(a->name) < std::string_view(b->name); });
    return order;
}

}  // namespace bw
