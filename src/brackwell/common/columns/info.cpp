// The description of one column: its name, ClickHouse type and row count, the column header that
// precedes its body in a Native block, and the DType that reads and writes its values.
//
// A type name is parsed into its tree (core/types; parse_type gives it as (name, args)), then resolved
// through the table of type families below: a family entry turns the arguments into a value codec and the
// type parameters a DType passes to it (length: the byte width of a value, or None for
// length-prefixed values; precision and scale; tzinfo: a zoneinfo.ZoneInfo or None; enumcase: a
// dict from each case name to its value and back). A type without a family entry and without
// arguments is resolved by the codec of that name, if there is one.
#include "brackwell/common/columns/info.h"

#include <structmember.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>

#include "bw/args.h"
#include "bw/convert.h"
#include "bw/module.h"
#include "bw/once.h"
#include "bw/ref.h"
#include "bw/static_type.h"
#include "bw/varuint.h"
#include "core/codecs/codecs.h"
#include "core/types/binary.h"
#include "core/types/families.h"
#include "core/types/python.h"

namespace {

constexpr const char dtype_module[] = "brackwell.common.dtypes.objects.dtype";
constexpr const char composite_module[] = "brackwell.common.dtypes.composite";

// The ClickHouse type names that have a codec, made at the first load.
PyObject* codec_names = nullptr;

using bw::types::Argument;
using bw::types::Type;

// --- Resolution ---------------------------------------------------------------------------------

// What a type resolves to: the codec and the parameters a DType hands it. Null stands for None.
struct Resolution {
    explicit Resolution(PyObject* type_name) : text(type_name) {}

    PyObject* text;  // the whole type name, for messages
    bool nullable = false;
    bw::Ref codec, length, precision, scale, tzinfo, enumcase;
};

bool resolve(Resolution& out, const Type& type);

// The family's name, for messages and for the codec of that name.
PyObject* family_name(const Type& type) { return PyUnicode_InternFromString(type.name.c_str()); }

bool nullable(Resolution& out, const Type& type) {
    if (out.nullable) {
        PyErr_Format(PyExc_ValueError, "invalid ClickHouse type %R: Nullable cannot be nested", out.text);
        return false;
    }
    if (type.arg_count() != 1 || !type.type_arg(0)) {
        PyErr_Format(PyExc_ValueError, "invalid ClickHouse type %R: %s takes exactly one type", out.text, type.name.c_str());
        return false;
    }
    out.nullable = true;
    return resolve(out, *type.type_arg(0));
}

// Nested columns, dictionaries and variants: CompositeDType carries them, with no codec of the column's own.
// The whole type name is compiled here, so that a malformed one fails as early as a scalar type does.
bool nested_columns(Resolution& out, const Type& type) {
    if (out.nullable) {
        PyErr_Format(PyExc_ValueError, "invalid ClickHouse type %R: %s cannot be inside Nullable", out.text, type.name.c_str());
        return false;
    }
    bw::Ref compile = bw::Ref::steal(PyImport_ImportModuleAttrString(composite_module, "compile_type"));
    return compile && bw::Ref::steal(PyObject_CallOneArg(compile.get(), out.text));
}

// Types whose columns are not a sequence of one value per row that brackwell can read (the old
// Object type, aggregate states).
bool not_per_row(Resolution& out, const Type& type) {
    PyErr_Format(PyExc_ValueError,
                 "ClickHouse type %R is not supported: %s columns do not store one value per row", out.text, type.name.c_str());
    return false;
}

// AggregateFunction(f, T...) columns hold each row's state in the function's own binary form, of a
// size only that function knows: there is nothing to read them by, nor to skip them by.
bool aggregate_function(Resolution& out, const Type& type) {
    PyErr_Format(PyExc_ValueError,
                 "ClickHouse type %R is not supported: %s states have no layout brackwell can read (each function "
                 "stores its state in a form of its own, without a length to skip it by)",
                 out.text, type.name.c_str());
    return false;
}

// SimpleAggregateFunction(f, T): a column of T; the function only says how ClickHouse merges rows.
bool simple_aggregate_function(Resolution& out, const Type& type) {
    if (type.arg_count() != 2 || !type.type_arg(0) || !type.type_arg(1)) {
        PyErr_Format(PyExc_ValueError, "invalid ClickHouse type %R: %s takes a function and a type", out.text, type.name.c_str());
        return false;
    }
    return resolve(out, *type.type_arg(1));
}

// The codec of the family `kind` for this column.
bool use_codec(Resolution& out, const char* kind) {
    bw::Ref name = bw::Ref::steal(PyUnicode_InternFromString(kind));
    if (!name) return false;
    PyObject* call[] = {name.get(), out.nullable ? Py_True : Py_False};
    out.codec = bw::Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(bw::codecs::codec_type()), call, 2, nullptr));
    return static_cast<bool>(out.codec);
}

bool use_codec(Resolution& out, const Type& type) { return use_codec(out, type.name.c_str()); }

bool set_length(Resolution& out, long width) {
    out.length = bw::Ref::steal(PyLong_FromLong(width));
    return static_cast<bool>(out.length);
}

bool set_int(bw::Ref& field, long value) {
    field = bw::Ref::steal(PyLong_FromLong(value));
    return static_cast<bool>(field);
}

// ValueError for a type whose parameters are not what its family takes.
bool wrong_parameters(const Resolution& out, const Type& type, const char* takes, ...) {
    va_list vargs;
    va_start(vargs, takes);
    bw::Ref what = bw::Ref::steal(PyUnicode_FromFormatV(takes, vargs));
    va_end(vargs);
    if (what) {
        PyErr_Format(PyExc_ValueError, "invalid ClickHouse type %R: %s takes %U", out.text, type.name.c_str(), what.get());
    }
    return false;
}

// args[index] as an int from `low` to `high`, if it is one.
bool int_argument(const Type& type, std::size_t index, long low, long high, long* out) {
    int64_t value;
    if (!type.int_arg(index, &value) || value < low || value > high) return false;
    *out = static_cast<long>(value);
    return true;
}

bool is_string(const Type& type, std::size_t index) {
    return index < type.arg_count() && type.arg(index).kind == Argument::Kind::string;
}

PyObject* text_of(const std::string& bytes) {
    return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
}

// A type with a codec of its own name and no parameters.
bool plain(Resolution& out, const Type& type) {
    if (type.arg_count() != 0) {
        PyErr_Format(PyExc_ValueError, "invalid ClickHouse type %R: %s takes no parameters", out.text, type.name.c_str());
        return false;
    }
    if (!use_codec(out, type)) return false;
    out.length = bw::Ref::steal(PyObject_GetAttrString(out.codec.get(), "length"));
    return static_cast<bool>(out.length);
}

bool fixed_string(Resolution& out, const Type& type) {
    long size;
    if (type.arg_count() != 1 || !int_argument(type, 0, 1, bw::types::max_fixed_string_length, &size)) {
        return wrong_parameters(out, type, "a length from 1 to %ld", bw::types::max_fixed_string_length);
    }
    return use_codec(out, type) && set_length(out, size);
}

// The time zone of a DateTime or DateTime64 type: a zoneinfo.ZoneInfo for its name.
bool time_zone(Resolution& out, const std::string& zone) {
    static bw::ImportedClass zone_info_class{"zoneinfo", "ZoneInfo"};  // imported by the first type with a zone
    PyObject* zone_info = zone_info_class.get();
    if (!zone_info) return false;
    bw::Ref key = bw::Ref::steal(text_of(zone));
    if (!key) return false;
    out.tzinfo = bw::Ref::steal(PyObject_CallOneArg(zone_info, key.get()));
    if (out.tzinfo) return true;
    // ZoneInfoNotFoundError is a KeyError; a key that is no valid zone name gives ValueError.
    if (PyErr_ExceptionMatches(PyExc_KeyError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "invalid ClickHouse type %R: unknown time zone %R", out.text, key.get());
    }
    return false;
}

// DateTime or DateTime('zone').
bool date_time(Resolution& out, const Type& type) {
    const std::size_t count = type.arg_count();
    if (count > 1 || (count == 1 && !is_string(type, 0))) return wrong_parameters(out, type, "an optional time zone");
    if (count == 1 && !time_zone(out, type.arg(0).text)) return false;
    return use_codec(out, type) && set_length(out, 4);
}

// DateTime64(precision) or DateTime64(precision, 'zone').
bool date_time64(Resolution& out, const Type& type) {
    const std::size_t count = type.arg_count();
    long precision;
    if (count < 1 || count > 2 || !int_argument(type, 0, 0, bw::types::max_datetime64_precision, &precision) ||
        (count == 2 && !is_string(type, 1))) {
        return wrong_parameters(out, type, "a precision from 0 to %ld and an optional time zone",
                                bw::types::max_datetime64_precision);
    }
    if (count == 2 && !time_zone(out, type.arg(1).text)) return false;
    return set_int(out.precision, precision) && use_codec(out, type) && set_length(out, 8);
}

// Time64(precision).
bool time64(Resolution& out, const Type& type) {
    long precision;
    if (type.arg_count() != 1 || !int_argument(type, 0, 0, bw::types::max_time64_precision, &precision)) {
        return wrong_parameters(out, type, "a precision from 0 to %ld", bw::types::max_time64_precision);
    }
    return set_int(out.precision, precision) && use_codec(out, type) && set_length(out, 8);
}

// Decimal(P, S) and Decimal(P) (scale 0), and Decimal32(S), Decimal64(S), Decimal128(S), Decimal256(S),
// which are Decimal(9, S), Decimal(18, S), Decimal(38, S) and Decimal(76, S).
bool decimal(Resolution& out, const Type& type) {
    struct Sized {
        const char* name;
        long precision;
    };
    constexpr Sized sized[] = {{"Decimal32", 9}, {"Decimal64", 18}, {"Decimal128", 38}, {"Decimal256", 76}};
    long precision = 0, scale = 0;
    for (const Sized& entry : sized) {
        if (type.is(entry.name)) precision = entry.precision;
    }
    const std::size_t count = type.arg_count();
    if (precision) {
        if (count != 1 || !int_argument(type, 0, 0, precision, &scale)) {
            return wrong_parameters(out, type, "a scale from 0 to %ld", precision);
        }
    } else if (count < 1 || count > 2 || !int_argument(type, 0, 1, bw::types::max_decimal_precision, &precision) ||
               (count == 2 && !int_argument(type, 1, 0, precision, &scale))) {
        return wrong_parameters(out, type, "a precision from 1 to %ld and a scale from 0 to the precision",
                                bw::types::max_decimal_precision);
    }
    return set_int(out.precision, precision) && set_int(out.scale, scale) && use_codec(out, "Decimal") &&
           set_length(out, bw::types::decimal_width(precision));
}

// Enum8('name' = value, ...) and Enum16(...). The cases become one dict that maps each name to its
// value and each value to its name, in the order of the type name.
bool enumeration(Resolution& out, const Type& type) {
    const bool wide = type.is("Enum16");
    const long low = wide ? INT16_MIN : INT8_MIN, high = wide ? INT16_MAX : INT8_MAX;
    bw::Ref cases = bw::Ref::steal(PyDict_New());
    if (!cases) return false;
    for (const Argument& entry : type.args) {
        long value;
        if (entry.kind != Argument::Kind::pair || entry.pair[0].kind != Argument::Kind::string ||
            entry.pair[1].kind != Argument::Kind::integer || !entry.pair[1].fits || entry.pair[1].value < low ||
            entry.pair[1].value > high) {
            return wrong_parameters(out, type, "cases 'name' = value with values from %ld to %ld", low, high);
        }
        value = static_cast<long>(entry.pair[1].value);
        bw::Ref case_name = bw::Ref::steal(text_of(entry.pair[0].text));
        bw::Ref case_value = case_name ? bw::Ref::steal(PyLong_FromLong(value)) : bw::Ref{};
        if (!case_value) return false;
        for (PyObject* key : {case_name.get(), case_value.get()}) {
            const int seen = PyDict_Contains(cases.get(), key);
            if (seen < 0) return false;
            if (seen) {
                PyErr_Format(PyExc_ValueError, "invalid ClickHouse type %R: %s has the case %s %R twice", out.text,
                             type.name.c_str(), key == case_name.get() ? "name" : "value", key);
                return false;
            }
        }
        if (PyDict_SetItem(cases.get(), case_name.get(), case_value.get()) < 0 ||
            PyDict_SetItem(cases.get(), case_value.get(), case_name.get()) < 0) {
            return false;
        }
    }
    if (type.args.empty()) return wrong_parameters(out, type, "cases 'name' = value with values from %ld to %ld", low, high);
    out.enumcase = std::move(cases);
    return use_codec(out, type) && set_length(out, wide ? 2 : 1);
}

struct TypeFamily {
    std::string_view name;
    bool (*resolve)(Resolution& out, const Type& type);
};

constexpr TypeFamily type_families[] = {
    {"Nullable", nullable},
    {"FixedString", fixed_string},
    {"DateTime", date_time},
    {"DateTime64", date_time64},
    {"Time64", time64},
    {"Decimal", decimal},
    {"Decimal32", decimal},
    {"Decimal64", decimal},
    {"Decimal128", decimal},
    {"Decimal256", decimal},
    {"Enum8", enumeration},
    {"Enum16", enumeration},
    {"Object", not_per_row},
    {"AggregateFunction", aggregate_function},
    {"SimpleAggregateFunction", simple_aggregate_function},
};

bool resolve(Resolution& out, const Type& type) {
    for (const TypeFamily& family : type_families) {
        if (family.name == type.name) return family.resolve(out, type);
    }
    // Every family of nested columns, as the type tree knows them.
    if (type.family && type.family->kind != bw::types::Kind::value) return nested_columns(out, type);
    bw::Ref name = bw::Ref::steal(family_name(type));
    if (!name) return false;
    const int has_codec = PySet_Contains(codec_names, name.get());
    if (has_codec < 0) return false;
    if (has_codec) return plain(out, type);
    if (PyUnicode_Compare(name.get(), out.text) == 0) {
        PyErr_Format(PyExc_ValueError, "unsupported ClickHouse type %R", name.get());
    } else {
        PyErr_Format(PyExc_ValueError, "unsupported ClickHouse type %R in %R", name.get(), out.text);
    }
    return false;
}

// The text inside Nullable( ... ), for a type that parsed as Nullable of one type.
PyObject* inner_type_name(PyObject* text) {
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) return nullptr;
    std::string_view view(utf8, static_cast<std::size_t>(size));
    view = view.substr(view.find('(') + 1);
    view = view.substr(0, view.rfind(')'));
    const auto first = view.find_first_not_of(" \t\n\r\f\v");
    const auto last = view.find_last_not_of(" \t\n\r\f\v");
    view = view.substr(first, last - first + 1);
    return PyUnicode_FromStringAndSize(view.data(), static_cast<Py_ssize_t>(view.size()));
}

// --- ColumnInfo ---------------------------------------------------------------------------------

ColumnInfoObject* as_info(PyObject* self) { return reinterpret_cast<ColumnInfoObject*>(self); }

// The column header: the name and the type name, each as a VarUInt length and its UTF-8 bytes.
// None stands for an empty string.
PyObject* encode_header(PyObject* column, PyObject* dtype) {
    const char* parts[2] = {"", ""};
    Py_ssize_t sizes[2] = {0, 0};
    PyObject* texts[2] = {column, dtype};
    Py_ssize_t total = 0;
    for (int i = 0; i < 2; ++i) {
        if (texts[i] != Py_None && !(parts[i] = PyUnicode_AsUTF8AndSize(texts[i], &sizes[i]))) return nullptr;
        total += bw::varuint_size(static_cast<uint64_t>(sizes[i])) + sizes[i];
    }
    PyObject* header = PyBytes_FromStringAndSize(nullptr, total);
    if (!header) return nullptr;
    char* out = PyBytes_AS_STRING(header);
    for (int i = 0; i < 2; ++i) {
        out += bw::encode_varuint(static_cast<uint64_t>(sizes[i]), out);
        std::memcpy(out, parts[i], static_cast<std::size_t>(sizes[i]));
        out += sizes[i];
    }
    return header;
}

PyObject* make_dtype(ColumnInfoObject* self, PyObject* fileobj) {
    if (self->dtype == Py_None) {
        PyErr_Format(PyExc_TypeError, "column %R has no ClickHouse type to make a DType for", self->column);
        return nullptr;
    }
    if (self->codec == Py_None) {  // a nested type
        bw::Ref engine = bw::Ref::steal(PyImport_ImportModuleAttrString(composite_module, "CompositeDType"));
        bw::Ref rows = engine ? bw::Ref::steal(PyLong_FromUnsignedLongLong(self->total_rows)) : bw::Ref{};
        if (!rows) return nullptr;
        PyObject* args[] = {fileobj, self->dtype, rows.get()};
        return PyObject_Vectorcall(engine.get(), args, std::size(args), nullptr);
    }
    bw::Ref dtype_type = bw::Ref::steal(PyImport_ImportModuleAttrString(dtype_module, "DType"));
    if (!dtype_type) return nullptr;
    bw::Ref total_rows = bw::Ref::steal(PyLong_FromUnsignedLongLong(self->total_rows));
    if (!total_rows) return nullptr;
    PyObject* args[] = {fileobj,         self->codec, self->is_nullable, self->length,    self->precision,
                        self->scale,     self->tzinfo, self->enumcase,   total_rows.get()};
    return PyObject_Vectorcall(dtype_type.get(), args, std::size(args), nullptr);
}

ColumnInfoVTable vtable = {make_dtype};

PyObject* info_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    ColumnInfoObject* info = as_info(self);
    info->vtab = &vtable;
    for (PyObject** field : {&info->column, &info->dtype, &info->header, &info->codec, &info->is_nullable, &info->length,
                             &info->precision, &info->scale, &info->tzinfo, &info->enumcase, &info->inner_dtype}) {
        *field = Py_None;
    }
    return self;
}

// ColumnInfo(total_rows, column, dtype). Everything is worked out before any field changes, so a
// failure leaves the object as it was.
int info_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* values[3];
    if (!bw::bind({"__init__", {"total_rows", "column", "dtype"}, 3}, args, kwargs, values)) return -1;
    auto [rows, column, dtype] = values;
    uint64_t total_rows;
    if (!bw::to_u64(rows, &total_rows) || !bw::check_argument(column, &PyUnicode_Type, "column") ||
        !bw::check_argument(dtype, &PyUnicode_Type, "dtype")) {
        return -1;
    }
    bw::Ref header = bw::Ref::steal(encode_header(column, dtype));
    if (!header) return -1;
    Resolution resolved(dtype);
    bw::Ref inner_dtype;
    if (dtype != Py_None) {
        const bw::types::TypePtr type = bw::types::parse(dtype);
        if (!type || !resolve(resolved, *type)) return -1;
        // Only a type spelled Nullable(...) has an inner type name: SimpleAggregateFunction(f, Nullable(T))
        // reads nulls too, but is itself the type name.
        const bool spelled_nullable = type->is("Nullable");
        inner_dtype = spelled_nullable ? bw::Ref::steal(inner_type_name(dtype)) : bw::Ref::borrow(dtype);
        if (!inner_dtype) return -1;
    }
    ColumnInfoObject* info = as_info(self);
    bw::set_field(info->column, column);
    bw::set_field(info->dtype, dtype);
    info->total_rows = total_rows;
    info->header_length = static_cast<unsigned long long>(PyBytes_GET_SIZE(header.get()));
    bw::set_field(info->header, header.get());
    bw::set_field(info->codec, resolved.codec.get());
    bw::set_field(info->is_nullable, dtype == Py_None ? nullptr : resolved.nullable ? Py_True : Py_False);
    bw::set_field(info->length, resolved.length.get());
    bw::set_field(info->precision, resolved.precision.get());
    bw::set_field(info->scale, resolved.scale.get());
    bw::set_field(info->tzinfo, resolved.tzinfo.get());
    bw::set_field(info->enumcase, resolved.enumcase.get());
    bw::set_field(info->inner_dtype, inner_dtype.get());
    return 0;
}

void info_dealloc(PyObject* self) {
    ColumnInfoObject* info = as_info(self);
    if (info->weakreflist) PyObject_ClearWeakRefs(self);
    for (PyObject* field : {info->column, info->dtype, info->header, info->codec, info->is_nullable, info->length,
                            info->precision, info->scale, info->tzinfo, info->enumcase, info->inner_dtype}) {
        Py_XDECREF(field);
    }
    Py_TYPE(self)->tp_free(self);
}

PyObject* py_make_dtype(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[1];
    if (!bw::bind({"make_dtype", {"fileobj"}, 1}, args, nargs, kwnames, values)) return nullptr;
    ColumnInfoObject* info = as_info(self);
    return info->vtab->make_dtype(info, values[0]);
}

PyObject* info_reduce(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!bw::bind_none("__reduce__", nargs, kwnames)) return nullptr;
    ColumnInfoObject* info = as_info(self);
    return Py_BuildValue("O(KOO)", Py_TYPE(self), info->total_rows, info->column, info->dtype);
}

PyObject* info_repr(PyObject* self) {
    ColumnInfoObject* info = as_info(self);
    return PyUnicode_FromFormat("ColumnInfo(total_rows=%llu, column=%R, dtype=%R)", info->total_rows, info->column,
                                info->dtype);
}

PyMethodDef info_methods[] = {
    {"make_dtype", bw::as_cfunction(py_make_dtype), METH_FASTCALL | METH_KEYWORDS,
     "make_dtype($self, /, fileobj)\n--\n\nA new DType for this column's values over the binary file object."},
    {"__reduce__", bw::as_cfunction(info_reduce), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {},
};

#define BW_READONLY_MEMBER(field, kind, doc) {#field, kind, offsetof(ColumnInfoObject, field), Py_READONLY, doc}

PyMemberDef info_members[] = {
    BW_READONLY_MEMBER(column, Py_T_OBJECT_EX, "The column name (str or None)."),
    BW_READONLY_MEMBER(dtype, Py_T_OBJECT_EX, "The ClickHouse type name (str or None)."),
    BW_READONLY_MEMBER(total_rows, Py_T_ULONGLONG, "The number of rows."),
    BW_READONLY_MEMBER(header, Py_T_OBJECT_EX, "The column header: name and type name, each length-prefixed."),
    BW_READONLY_MEMBER(header_length, Py_T_ULONGLONG, "The length of the header in bytes."),
    BW_READONLY_MEMBER(codec, Py_T_OBJECT_EX, "The value codec (None without a type)."),
    BW_READONLY_MEMBER(is_nullable, Py_T_OBJECT_EX, "Whether the type is Nullable(...) (None without a type)."),
    BW_READONLY_MEMBER(length, Py_T_OBJECT_EX, "Bytes per value, or None for length-prefixed values."),
    BW_READONLY_MEMBER(precision, Py_T_OBJECT_EX, "Type parameter handed to the codec."),
    BW_READONLY_MEMBER(scale, Py_T_OBJECT_EX, "Type parameter handed to the codec."),
    BW_READONLY_MEMBER(tzinfo, Py_T_OBJECT_EX, "Type parameter handed to the codec."),
    BW_READONLY_MEMBER(enumcase, Py_T_OBJECT_EX, "Type parameter handed to the codec."),
    BW_READONLY_MEMBER(inner_dtype, Py_T_OBJECT_EX, "The type name inside Nullable(...), else the type name."),
    {},
};

#undef BW_READONLY_MEMBER

PyTypeObject info_type = [] {
    PyTypeObject type = bw::blank_static_type();
    type.tp_name = "brackwell.common.columns.info.ColumnInfo";
    type.tp_basicsize = sizeof(ColumnInfoObject);
    type.tp_dealloc = info_dealloc;
    type.tp_repr = info_repr;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    type.tp_doc = PyDoc_STR(
        "ColumnInfo(total_rows, column, dtype)\n--\n\n"
        "The description of one column of a Native block: its name, its ClickHouse type name and its\n"
        "row count, the column header, and the DType for its values (make_dtype). A type name that\n"
        "is malformed, or names a type without one value per row, raises ValueError naming it.");
    type.tp_weaklistoffset = offsetof(ColumnInfoObject, weakreflist);
    type.tp_methods = info_methods;
    type.tp_members = info_members;
    type.tp_init = info_init;
    type.tp_new = info_new;
    return type;
}();

// The one argument `dtype` of parse_type, spell_type and binary_type: a str, parsed. Null with
// TypeError (as the interpreter words it) or the parser's error set; *text receives the argument.
bw::types::TypePtr type_argument(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                 PyObject** text) {
    if (!bw::bind({func, {"dtype"}, 1}, args, nargs, kwnames, text)) return nullptr;
    if (!PyUnicode_Check(*text)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'dtype' must be str, not %.200s", func, Py_TYPE(*text)->tp_name);
        return nullptr;
    }
    return bw::types::parse(*text);
}

PyObject* py_parse_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* text;
    const bw::types::TypePtr type = type_argument("parse_type", args, nargs, kwnames, &text);
    return type ? bw::types::to_python(*type) : nullptr;
}

PyObject* py_spell_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* text;
    const bw::types::TypePtr type = type_argument("spell_type", args, nargs, kwnames, &text);
    if (!type) return nullptr;
    const std::string spelled = bw::types::spell(*type);
    return PyUnicode_DecodeUTF8(spelled.data(), static_cast<Py_ssize_t>(spelled.size()), "surrogateescape");
}

PyObject* py_read_binary_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[2];
    if (!bw::bind({"read_binary_type", {"buffer", "offset"}, 1}, args, nargs, kwnames, values)) return nullptr;
    Py_ssize_t offset = 0;
    if (values[1] && (offset = PyNumber_AsSsize_t(values[1], PyExc_OverflowError)) == -1 && PyErr_Occurred()) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(values[0], &view, PyBUF_SIMPLE) < 0) return nullptr;
    if (offset < 0 || offset > view.len) {
        PyErr_Format(PyExc_ValueError, "offset %zd is outside the buffer of %zd bytes", offset, view.len);
        PyBuffer_Release(&view);
        return nullptr;
    }
    const auto* start = static_cast<const unsigned char*>(view.buf);
    const unsigned char* pos = start + offset;
    std::string error;
    bool truncated;
    const std::optional<std::string> name = bw::types::read_binary_type(pos, start + view.len, error, truncated);
    PyBuffer_Release(&view);
    if (!name) {
        PyErr_SetString(truncated ? PyExc_EOFError : PyExc_ValueError, error.c_str());
        return nullptr;
    }
    bw::Ref text = bw::Ref::steal(PyUnicode_FromStringAndSize(name->data(), static_cast<Py_ssize_t>(name->size())));
    return text ? Py_BuildValue("(On)", text.get(), static_cast<Py_ssize_t>(pos - start)) : nullptr;
}

PyObject* py_binary_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* text;
    const bw::types::TypePtr type = type_argument("binary_type", args, nargs, kwnames, &text);
    if (!type) return nullptr;
    std::string encoded, error;
    if (!bw::types::write_binary_type(*type, encoded, error)) {
        PyErr_Format(PyExc_ValueError, "%s in %R", error.c_str(), text);
        return nullptr;
    }
    return PyBytes_FromStringAndSize(encoded.data(), static_cast<Py_ssize_t>(encoded.size()));
}

PyMethodDef functions[] = {
    {"parse_type", bw::as_cfunction(py_parse_type), METH_FASTCALL | METH_KEYWORDS,
     "parse_type(dtype)\n--\n\n"
     "Parse a ClickHouse type name into (name, args). args is a tuple of: int or float for a number,\n"
     "str for a string literal (bytes that are not UTF-8 as surrogate escapes), (name, args) for a\n"
     "type, (x, y) for `x = y`, (field name, type) for a named element, (field name, path) where a\n"
     "dotted or quoted path follows a name (JSON's SKIP a.b), and (\"SKIP REGEXP\", pattern)."},
    {"spell_type", bw::as_cfunction(py_spell_type), METH_FASTCALL | METH_KEYWORDS,
     "spell_type(dtype)\n--\n\n"
     "A ClickHouse type name as ClickHouse spells it: one space after each comma, element names quoted\n"
     "with backticks where they are not plain identifiers, Tuple() for the empty tuple. The order of a\n"
     "Variant's types, an enum's cases and a JSON type's arguments is kept as given."},
    {"read_binary_type", bw::as_cfunction(py_read_binary_type), METH_FASTCALL | METH_KEYWORDS,
     "read_binary_type(buffer, offset=0)\n--\n\n"
     "Read a type in ClickHouse's binary encoding of types from the bytes-like buffer at offset; return\n"
     "(its name as ClickHouse spells it, the offset after it). EOFError where the buffer ends inside the\n"
     "type, ValueError for a malformed one."},
    {"binary_type", bw::as_cfunction(py_binary_type), METH_FASTCALL | METH_KEYWORDS,
     "binary_type(dtype)\n--\n\n"
     "A ClickHouse type name in ClickHouse's binary encoding of types, as bytes (a Variant's types in\n"
     "ClickHouse's order, a JSON type's paths sorted). ValueError for a type it cannot encode."},
    {},
};

// The format's constants, for the package's Python row engine: the type tree's, not written twice.
bool add_format_constants(PyObject* module) {
    namespace t = bw::types;
    const std::pair<const char*, long long> constants[] = {
        {"MAX_TYPE_DEPTH", t::max_depth},
        {"MAX_ELEMENTS", t::max_elements},
        {"LOW_CARDINALITY_VERSION", t::low_cardinality::shared_dictionaries_with_additional_keys},
        {"LOW_CARDINALITY_INDEX_TYPE_MASK", t::low_cardinality::index_type_mask},
        {"LOW_CARDINALITY_NEED_GLOBAL_DICTIONARY", t::low_cardinality::need_global_dictionary},
        {"LOW_CARDINALITY_HAS_ADDITIONAL_KEYS", t::low_cardinality::has_additional_keys},
        {"LOW_CARDINALITY_NEED_UPDATE_DICTIONARY", t::low_cardinality::need_update_dictionary},
        {"NULL_DISCRIMINATOR", t::variant::null_discriminator},
        {"MAX_VARIANT_TYPES", t::variant::max_types},
        {"BASIC_DISCRIMINATORS", t::variant::basic_discriminators},
        {"COMPACT_DISCRIMINATORS", t::variant::compact_discriminators},
        {"DYNAMIC_V1", t::dynamic::version_1},
        {"DYNAMIC_V2", t::dynamic::version_2},
        {"DYNAMIC_FLATTENED", t::dynamic::flattened},
        {"DEFAULT_MAX_TYPES", t::dynamic::default_max_types},
        {"MAX_TYPE_NAME", static_cast<long long>(t::dynamic::max_type_name)},
        {"JSON_V1", t::json::version_1},
        {"JSON_STRING", t::json::as_string},
        {"JSON_V2", t::json::version_2},
        {"JSON_FLATTENED", t::json::flattened},
        {"DEFAULT_MAX_DYNAMIC_PATHS", t::json::default_max_dynamic_paths},
    };
    for (const auto& [name, value] : constants) {
        bw::Ref number = bw::Ref::steal(PyLong_FromLongLong(value));
        if (!number || PyModule_AddObjectRef(module, name, number.get()) < 0) return false;
    }
    bw::Ref shared = bw::Ref::steal(PyUnicode_FromStringAndSize(t::dynamic::shared_variant.data(),
                                                                static_cast<Py_ssize_t>(t::dynamic::shared_variant.size())));
    return shared && PyModule_AddObjectRef(module, "SHARED_VARIANT", shared.get()) == 0;
}

int exec_module(PyObject* module) {
    static bw::SetUpOnce process;
    const bool ready = process.run([] {
        return bw::codecs::set_up() && (codec_names = bw::codecs::type_names()) != nullptr &&
               PyType_Ready(&info_type) == 0 &&
               bw::publish_vtable(&info_type, &vtable);
    });
    if (!ready || !add_format_constants(module)) return -1;
    return PyModule_AddObjectRef(module, "ColumnInfo", reinterpret_cast<PyObject*>(&info_type));
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    // ColumnInfo is a static type, and the bound codec type is kept process-wide.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {},
};

PyModuleDef definition = bw::module_def("info", "Column descriptions: header, type and DType of one column.",
                                        functions, slots);

}  // namespace

PyMODINIT_FUNC PyInit_info() { return PyModuleDef_Init(&definition); }
