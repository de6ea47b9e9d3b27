// Typed fields of an instance record, described by a table. Attribute access and pickled state both
// go through these functions, so a value is checked and converted by one set of rules wherever it
// comes from.
#pragma once
#include <Python.h>
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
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
    // A str cannot be part of a reference cycle, so the collector is not shown str fields.
    constexpr bool is_collected() const noexcept { return holds_object() && kind != FieldKind::exact_str; }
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

// ---- the instance's life: allocation, the cyclic collector, deallocation ----------------------------

// A new instance's object fields hold None; its numbers are the allocator's zeros.
inline void fill_with_none(PyObject* self, std::span<const Field> fields) noexcept {
    for (const Field& field : fields) {
        if (field.holds_object()) field_at<PyObject*>(self, field) = Py_NewRef(Py_None);
    }
}

inline int visit_fields(PyObject* self, std::span<const Field> fields, visitproc visit, void* arg) noexcept {
    for (const Field& field : fields) {
        if (field.is_collected()) Py_VISIT(field_at<PyObject*>(self, field));
    }
    return 0;
}

// Breaks cycles: every field the collector sees goes back to None.
inline void clear_fields(PyObject* self, std::span<const Field> fields) noexcept {
    for (const Field& field : fields) {
        if (field.is_collected()) set_field(field_at<PyObject*>(self, field), Py_None);
    }
}

inline void release_fields(PyObject* self, std::span<const Field> fields) noexcept {
    for (const Field& field : fields) {
        if (field.holds_object()) Py_CLEAR(field_at<PyObject*>(self, field));
    }
}

// ---- Python attributes, one per field; each attribute's closure is its Field -----------------------

inline PyObject* get_attribute(PyObject* self, void* closure) noexcept {
    return get_field(self, *static_cast<const Field*>(closure));
}

// `refused` adds the module's traceback entry for an assignment that the field refuses. A number has
// no deleter that an entry could name: deleting one raises NotImplementedError "__del__" alone.
template <void (*refused)(const Field& field)>
int set_attribute(PyObject* self, PyObject* value, void* closure) noexcept {
    const Field& field = *static_cast<const Field*>(closure);
    if (!value) return delete_field(self, field) ? 0 : -1;
    if (store_field(self, field, value)) return 0;
    refused(field);
    return -1;
}

// Describes one attribute per field, in table order, at the front of `attributes`.
inline void describe_attributes(std::span<const Field> fields, std::span<PyGetSetDef> attributes,
                                setter set) noexcept {
    for (size_t i = 0; i < fields.size(); ++i) {
        attributes[i] = PyGetSetDef{fields[i].name, get_attribute, set, nullptr, const_cast<Field*>(&fields[i])};
    }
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
