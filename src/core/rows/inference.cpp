/*
 * Works out which ClickHouse type a Python value takes in a Dynamic column, and the plain value to
 * write under it. Control enters at dynamic_type_of: a typed wrapper names its own type, and
 * anything else goes through infer_type, which matches scalars by class and hands containers to
 * functions that recurse through element_type. Types travel as text in one spelling, so array_type
 * can gather its elements' types in a set and let common_type settle on one. A non-null `json`
 * selects other rules for lists. set_up_inference must have filled the shared class pointers
 * first, and a function that fails returns false or an empty Ref, with a Python exception set.
 */
#include "core/rows/inference.h"

#include <datetime.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "core/types/families.h"
#include "core/types/python.h"
#include "core/types/type.h"

namespace bw::rows {
namespace {

// Set once by set_up_inference when the module loads; read-only afterwards.
ValueClasses classes{};
// Held as a bare pointer: set_up_inference takes no reference of its own, so the class has to be
// kept alive elsewhere.
PyObject* mapping_class = nullptr;

constexpr std::string_view no_type = "Nullable(Nothing)";  // what NULL says of its type: nothing

// An exact match of the type: an instance of a subclass does not count.
bool is_class(PyObject* value, PyObject* python_class) {
    return reinterpret_cast<PyObject*>(Py_TYPE(value)) == python_class;
}

// isinstance(value, Mapping), without asking the abstract class about a dict.
int is_mapping(PyObject* value) { return PyDict_Check(value) ? 1 : PyObject_IsInstance(value, mapping_class); }

// A failed conversion gives an empty string with an exception set. Since "" is also a valid
// result, callers tell the two apart with PyErr_Occurred.
std::string text_of(PyObject* text) {
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// A Mapping's (key, value) pairs as a list, or a dict's as a list of tuples.
Ref items_of(PyObject* mapping) { return Ref::steal(PyMapping_Items(mapping)); }

// Int64 is taken whenever it fits, and wider types only past that. For example, 2**63 has 64 bits
// and becomes UInt64, 2**64 has 65 and becomes Int128, 2**127 has 128 and becomes UInt128, and
// 2**128 has 129 and becomes Int256.
bool integer_type(PyObject* value, std::string* name) {
    int overflow;
    PyLong_AsLongLongAndOverflow(value, &overflow);
    if (!overflow) {
        *name = "Int64";
        return true;
    }
    // Beyond Int64, by the magnitude's bits; a negative one by those of value + 1, so that -2**127,
    // which Int128 holds, counts 127 bits.
    Ref one = Ref::steal(PyLong_FromLong(1));
    // A failure at any of these steps leaves an empty Ref that falls through to the one test of
    // `counted`, with the first exception still set.
    Ref measured = overflow > 0 ? Ref::borrow(value) : one ? Ref::steal(PyNumber_Add(value, one.get())) : Ref{};
    Ref counted = measured ? Ref::steal(PyObject_CallMethod(measured.get(), "bit_length", nullptr)) : Ref{};
    if (!counted) return false;
    const long long bits = PyLong_AsLongLong(counted.get());
    if (bits == -1 && PyErr_Occurred()) return false;
    if (overflow < 0) {
        *name = bits <= 127 ? "Int128" : "Int256";
    } else {
        *name = bits <= 64 ? "UInt64" : bits <= 127 ? "Int128" : bits <= 128 ? "UInt128" : bits <= 255 ? "Int256" : "UInt256";
    }
    return true;
}

// Decimal(P, S) with the smallest precision ClickHouse has that holds the digits.
bool decimal_type(PyObject* value, std::string* name) {
    // as_tuple gives (sign, digits, exponent), hence items 1 and 2 below; the sign has no bearing
    // on the type.
    Ref parts = Ref::steal(PyObject_CallMethod(value, "as_tuple", nullptr));
    if (!parts) return false;
    Ref digits = Ref::steal(PySequence_GetItem(parts.get(), 1));
    Ref exponent = digits ? Ref::steal(PySequence_GetItem(parts.get(), 2)) : Ref{};
    if (!exponent) return false;
    if (!PyLong_Check(exponent.get())) {  // NaN or infinity
        PyErr_Format(PyExc_ValueError, "a Dynamic column cannot hold the Decimal %S; name a Float64 type for it", value);
        return false;
    }
    const Py_ssize_t count = PyObject_Length(digits.get());
    if (count < 0) return false;
    int overflow;
    const long long power = PyLong_AsLongLongAndOverflow(exponent.get(), &overflow);
    if (power == -1 && PyErr_Occurred()) return false;
    // Decimal("1.25") has 3 digits and exponent -2: scale 2, needed 3, so Decimal(9, 2). A
    // positive exponent adds integer digits: 1E+10 needs 1 + 10 = 11, so Decimal(18, 0). The scale
    // + 1 keeps room for a digit before the point: 0.001 has one digit but needs 4.
    const long long scale = std::max(0LL, -power);
    const long long needed = std::max(static_cast<long long>(count) + std::max(0LL, power), scale + 1);
    long long precision = 0;
    // An exponent too large for long long comes back as -1 without an exception, so `overflow` has
    // to be tested here as well; precision then stays 0 and the value is refused below.
    for (long long size : {9LL, 18LL, 38LL, 76LL}) {
        if (!overflow && needed <= size) {
            precision = size;
            break;
        }
    }
    if (!precision) {
        PyErr_Format(PyExc_ValueError, "the Decimal %S has more digits than any Decimal type holds", value);
        return false;
    }
    *name = "Decimal(" + std::to_string(precision) + ", " + std::to_string(scale) + ")";
    return true;
}

// DateTime64(6), with the zone a ZoneInfo names.
bool datetime_type(PyObject* value, std::string* name) {
    PyObject* zone_info = PyDateTime_DATE_GET_TZINFO(value);  // borrowed; None when naive
    PyObject* zone = nullptr;
    // A missing `key` attribute is not an error: it leaves `zone` null. A time zone that is only a
    // fixed offset therefore gives the type without a zone, just as a naive datetime or an empty
    // key does.
    if (zone_info != Py_None && PyObject_GetOptionalAttrString(zone_info, "key", &zone) < 0) return false;
    Ref key = Ref::steal(zone);
    const int named = key ? PyObject_IsTrue(key.get()) : 0;
    if (named < 0) return false;
    if (!named) {
        *name = "DateTime64(6)";
        return true;
    }
    Ref text = Ref::steal(PyObject_Str(key.get()));
    if (!text) return false;
    const std::string spelled = text_of(text.get());
    if (PyErr_Occurred()) return false;
    *name = "DateTime64(6, '" + spelled + "')";
    return true;
}

// The macros read the fields straight from the object, so `value` must be a date; infer_type has
// checked its class before calling.
std::string date_type(PyObject* value) {
    const int ymd[] = {PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value)};
    const int first[] = {1970, 1, 1}, last[] = {2149, 6, 6};  // the days Date holds
    // Year, month and day compare in that order, and negating both strict comparisons keeps the
    // two end days inside: 2149-06-06 is a Date, while 2149-06-07 and 1969-12-31 are Date32.
    const bool in_date = !std::lexicographical_compare(ymd, ymd + 3, first, first + 3) &&
                         !std::lexicographical_compare(last, last + 3, ymd, ymd + 3);
    return in_date ? "Date" : "Date32";
}

// JSON's spelling, with the limits that differ from the defaults.
std::string json_name(long max_paths, long max_types) {
    std::string arguments;
    if (max_types != types::dynamic::default_max_types) arguments += "max_dynamic_types=" + std::to_string(max_types);
    if (max_paths != types::json::default_max_dynamic_paths) {
        arguments += (arguments.empty() ? "" : ", ") + std::string("max_dynamic_paths=") + std::to_string(max_paths);
    }
    return arguments.empty() ? "JSON" : "JSON(" + arguments + ")";
}

// The type of one element of a container, and the point where the recursion goes back to
// infer_type. None and typed wrappers are dealt with here because infer_type accepts neither. A
// wrapper's type is normalized so that two spellings of the same type count as one in array_type's
// set.
bool element_type(PyObject* item, const JsonLimits* json, std::string* name) {
    if (item == Py_None) {
        *name = no_type;
        return true;
    }
    if (is_class(item, classes.typed)) {
        Ref type = Ref::steal(PyObject_GetAttrString(item, "type"));
        return type && normal_name(type.get(), name);
    }
    return infer_type(item, json, name);
}

// substr stops at the end of the text, so a text shorter than `head` compares unequal instead of
// throwing.
bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

// The one type that elements of these types share: Nullable when some are NULL, Float64 for ints mixed
// with floats. `items`: the elements (a tuple), `value` the whole, for messages.
bool common_type(std::set<std::string> types, PyObject* items, PyObject* value, std::string* name) {
    // NULLs leave the set here and are remembered in the flag, so the steps below compare only the
    // types of real values.
    const bool nullable = types.erase(std::string(no_type)) > 0;
    // Empty lists and maps say nothing of their elements' type: they take that of the others.
    const std::pair<std::string, std::string_view> empties[] = {{"Array(Nothing)", "Array("}, {"Map(Nothing, Nothing)", "Map("}};
    // For [[], [1]] the set is Array(Nothing) and Array(Int64), and the first is dropped. When no
    // other type of the family is present the empty one stays, so [[], []] still has a type.
    for (const auto& [empty, family] : empties) {
        if (types.count(empty) && std::any_of(types.begin(), types.end(), [&](const std::string& other) {
                return starts_with(other, family) && other != empty;
            })) {
            types.erase(empty);
        }
    }
    // This needs exactly these two types. UInt64 holds both sides as long as no int is negative,
    // as in [1, 2**63]; with [-1, 2**63] only a wider signed type does, hence Int128. If floats
    // are present too, the sets differ and the next step decides.
    const std::set<std::string> signed_and_unsigned{"Int64", "UInt64"};
    if (types == signed_and_unsigned) {
        bool negative = false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items) && !negative; ++i) {
            int sign = 0;
            PyObject* item = PyTuple_GET_ITEM(items, i);
            if (PyLong_Check(item) && PyLong_GetSign(item, &sign) < 0) return false;
            negative = sign < 0;
        }
        types = {negative ? "Int128" : "UInt64"};
    }
    // [1, 2.5] becomes Float64. Wider integers are not merged with floats: [2**64, 0.5] keeps
    // Int128 and Float64 and is refused below.
    if (types.count("Float64") &&
        std::all_of(types.begin(), types.end(), [](const std::string& t) { return t == "Int64" || t == "UInt64" || t == "Float64"; })) {
        types = {"Float64"};
    }
    // Nothing is left when every element was NULL, which gives Nullable(Nothing), or when there
    // were no elements, which gives Nothing and so Array(Nothing) for an empty list.
    if (types.empty()) {
        *name = nullable ? no_type : "Nothing";
        return true;
    }
    if (types.size() > 1) {
        std::string listed;
        // The set is ordered, so the message lists the types alphabetically, whatever the order of
        // the elements.
        for (const std::string& type : types) listed += (listed.empty() ? "" : ", ") + type;
        PyErr_Format(PyExc_TypeError,
                     "the elements of %R have different types (%s); name the type of the whole with "
                     "brackwell.typed.Typed(value, type)",
                     value, listed.c_str());
        return false;
    }
    const std::string& only = *types.begin();
    if (!nullable) {
        *name = only;
        return true;
    }
    // Whether a type may be wrapped depends on the kind of its family, which the text does not
    // tell, so the name is parsed back into a tree. A type without a family counts as a plain
    // value and may be wrapped.
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(only.data(), static_cast<Py_ssize_t>(only.size())));
    const types::TypePtr tree = text ? types::parse(text.get()) : nullptr;
    if (!tree) return false;
    const types::Kind kind = tree->family ? tree->family->kind : types::Kind::value;
    if (kind != types::Kind::value && kind != types::Kind::nullable && kind != types::Kind::simple_aggregate &&
        kind != types::Kind::aggregate_state && kind != types::Kind::object) {
        PyErr_Format(PyExc_TypeError, "%s cannot be Nullable; name the type of %R with brackwell.typed.Typed",
                     only.c_str(), value);
        return false;
    }
    *name = "Nullable(" + only + ")";
    return true;
}

// A dict becomes a Tuple with an element per key, in the order of its items: {"a": 1, "b": None}
// has an element a of Int64 and b of Nullable(Nothing). untyped relies on that same order when it
// turns the dict into a tuple of values.
bool object_type(PyObject* value, std::string* name) {
    const int filled = PyObject_IsTrue(value);
    if (filled < 0) return false;
    Ref items = filled ? items_of(value) : Ref{};
    if (filled && !items) return false;
    // Starts false for an empty mapping, whose `items` is null: the loop is then skipped and the
    // mapping is refused with the same message as one with other keys.
    bool str_keys = filled;
    for (Py_ssize_t i = 0; str_keys && i < PyList_GET_SIZE(items.get()); ++i) {
        str_keys = PyUnicode_Check(PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0));
    }
    if (!str_keys) {
        PyErr_Format(PyExc_TypeError,
                     "a Dynamic column infers a type for a dict of str keys, not %R; name one with "
                     "brackwell.typed.Typed(value, type)",
                     value);
        return false;
    }
    std::string out = "Tuple(";
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        const std::string key = text_of(PyTuple_GET_ITEM(pair, 0));
        std::string element;
        // The key's conversion is checked first, so that no Python code runs with an exception
        // pending. The null `json` means that lists below a Tuple are typed by the rules outside
        // JSON.
        if (PyErr_Occurred() || !element_type(PyTuple_GET_ITEM(pair, 1), nullptr, &element)) return false;
        out += (i ? ", " : "") + types::quoted_name(key) + " " + element;
    }
    *name = out + ")";
    return true;
}

// Each position keeps its own type and nothing is merged: (1, "x", None) gives Tuple(Int64,
// String, Nullable(Nothing)).
bool tuple_type(PyObject* value, std::string* name) {
    Ref items = Ref::steal(PySequence_Tuple(value));
    if (!items) return false;
    std::string out = "Tuple(";
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        std::string element;
        if (!element_type(PyTuple_GET_ITEM(items.get(), i), nullptr, &element)) return false;
        out += (i ? ", " : "") + element;
    }
    *name = out + ")";
    return true;
}

bool array_type(PyObject* value, const JsonLimits* json, std::string* name) {
    Ref items = Ref::steal(PySequence_Tuple(value));  // a snapshot: testing the items may run Python code
    if (!items) return false;
    const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
    // Inside JSON, a list made up entirely of mappings is an array of JSON objects, whose contents
    // are not looked into. An empty list is kept out, as it would pass the test without holding
    // any object. Outside JSON the dicts go on to element_type and become Tuples.
    if (json && count) {
        bool objects = true;
        for (Py_ssize_t i = 0; objects && i < count; ++i) {
            const int object = is_mapping(PyTuple_GET_ITEM(items.get(), i));
            if (object < 0) return false;
            objects = object;
        }
        // The nested objects get a quarter of the paths and half of the types, rounded down:
        // limits of 1024 and 32 become 256 and 16.
        if (objects) {
            *name = "Array(" + json_name(json->max_paths / 4, json->max_types / 2) + ")";
            return true;
        }
    }
    std::set<std::string> types;
    for (Py_ssize_t i = 0; i < count; ++i) {
        std::string element;
        if (!element_type(PyTuple_GET_ITEM(items.get(), i), json, &element)) return false;
        types.insert(std::move(element));
    }
    std::string element;
    if (!common_type(std::move(types), items.get(), value, &element)) return false;
    // Inside JSON, the elements of a list are Nullable even when none is NULL: [1, 2] gives
    // Array(Nullable(Int64)). Types that start with one of these heads are left as they are, so
    // [[1]] gives Array(Array(Nullable(Int64))) and nothing already Nullable is wrapped again.
    if (json && element != "Nothing") {
        constexpr std::string_view own_nulls[] = {"Nullable(", "Array(", "Tuple(", "Map(", "JSON", "LowCardinality("};
        if (std::none_of(std::begin(own_nulls), std::end(own_nulls), [&](std::string_view head) { return starts_with(element, head); })) {
            element = "Nullable(" + element + ")";
        }
    }
    *name = "Array(" + element + ")";
    return true;
}

// A list, tuple or dict whose type was inferred, with the Typed values inside it as the values they
// hold (the inferred type has their types), and dicts as the tuples of their values where the type
// made of them is a Tuple.
Ref untyped(PyObject* value, bool objects_as_tuples) {
    // What the wrapper holds is returned as it stands, without descending into it, since its type
    // was named and not inferred.
    if (is_class(value, classes.typed)) return Ref::steal(PyObject_GetAttrString(value, "value"));
    const int mapping = is_mapping(value);
    if (mapping < 0) return {};
    if (mapping) {
        Ref items = items_of(value);
        if (!items) return {};
        const Py_ssize_t count = PyList_GET_SIZE(items.get());
        Ref out = Ref::steal(objects_as_tuples ? PyTuple_New(count) : PyDict_New());
        if (!out) return {};
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            Ref item = untyped(PyTuple_GET_ITEM(pair, 1), objects_as_tuples);
            if (!item) return {};
            // PyTuple_SET_ITEM takes over the reference, so the item is released to it;
            // PyDict_SetItem takes its own, so there the Ref keeps and later drops ours.
            if (objects_as_tuples) {
                PyTuple_SET_ITEM(out.get(), i, item.release());
            } else if (PyDict_SetItem(out.get(), PyTuple_GET_ITEM(pair, 0), item.get()) < 0) {
                return {};
            }
        }
        return out;
    }
    // Scalars end the recursion and are passed on unchanged.
    if (!PyList_Check(value) && !PyTuple_Check(value)) return Ref::borrow(value);
    Ref items = Ref::steal(PySequence_Tuple(value));
    if (!items) return {};
    const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
    // The result is a new plain list or tuple, so the caller's container is never altered. If an
    // item fails midway, the part already built is freed with `out`.
    Ref out = Ref::steal(PyList_Check(value) ? PyList_New(count) : PyTuple_New(count));
    if (!out) return {};
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref item = untyped(PyTuple_GET_ITEM(items.get(), i), objects_as_tuples);
        if (!item) return {};
        if (PyList_Check(out.get())) {
            PyList_SET_ITEM(out.get(), i, item.release());
        } else {
            PyTuple_SET_ITEM(out.get(), i, item.release());
        }
    }
    return out;
}

}  // namespace

// Parsing and spelling again gives equal types equal text, which the comparisons of names in this
// code depend on. `name` is left alone when the parse fails.
bool normal_name(PyObject* text, std::string* name) {
    const types::TypePtr tree = types::parse(text);
    if (!tree) return false;
    *name = types::spell(*tree);
    return true;
}

// Scalars match by exact class, so a bool is never taken for an int, and an instance of an int or
// str subclass is not inferred as its base. Containers match by isinstance, so subclasses of dict,
// tuple and list are accepted. None has no case here and ends in the TypeError.
bool infer_type(PyObject* value, const JsonLimits* json, std::string* name) {
    PyTypeObject* kind = Py_TYPE(value);
    if (kind == &PyBool_Type) {
        *name = "Bool";
        return true;
    }
    if (kind == &PyLong_Type) return integer_type(value, name);
    if (kind == &PyFloat_Type) {
        *name = "Float64";
        return true;
    }
    if (kind == &PyUnicode_Type || kind == &PyBytes_Type) {
        *name = "String";
        return true;
    }
    PyObject* python_class = reinterpret_cast<PyObject*>(kind);
    if (python_class == classes.datetime) return datetime_type(value, name);
    if (python_class == classes.date) {
        *name = date_type(value);
        return true;
    }
    if (python_class == classes.decimal) return decimal_type(value, name);
    const std::pair<PyObject*, const char*> identifiers[] = {{classes.uuid, "UUID"}, {classes.ipv4, "IPv4"}, {classes.ipv6, "IPv6"}};
    for (const auto& [identifier, spelling] : identifiers) {
        if (python_class == identifier) {
            *name = spelling;
            return true;
        }
    }
    // Asking the abstract class may run Python code and can fail, hence three outcomes; the
    // scalars above have returned before it is needed.
    const int mapping = is_mapping(value);
    if (mapping < 0) return false;
    if (mapping) return object_type(value, name);  // an object: a Tuple named by its keys
    if (PyTuple_Check(value)) return tuple_type(value, name);
    if (PyList_Check(value)) return array_type(value, json, name);
    // If the name itself cannot be had, that exception stands in place of the TypeError.
    Ref class_name = Ref::steal(PyType_GetName(kind));
    if (class_name) {
        PyErr_Format(PyExc_TypeError,
                     "a Dynamic column cannot infer a ClickHouse type for a %U value; name one with "
                     "brackwell.typed.Typed(value, type)",
                     class_name.get());
    }
    return false;
}

// Sets `name` to the type and `inner` to the value to write under it. For example, (Typed(5,
// "UInt8"), "x") gives Tuple(UInt8, String) and (5, "x"). `type_name` serves only the error
// message.
bool dynamic_type_of(PyObject* value, const std::string& type_name, const JsonLimits* json, std::string* name,
                     Ref* inner) {
    if (is_class(value, classes.typed)) {
        Ref type = Ref::steal(PyObject_GetAttrString(value, "type"));
        if (!type || !normal_name(type.get(), name)) return false;
        // Tested on the normalized name, so that the heads match however the caller spelled the
        // type.
        if (starts_with(*name, "Nullable(") || starts_with(*name, "Dynamic") || starts_with(*name, "Variant(") ||
            *name == "Nothing") {
            PyErr_Format(PyExc_TypeError, "a %s value cannot be of type %s", type_name.c_str(), name->c_str());
            return false;
        }
        *inner = Ref::steal(PyObject_GetAttrString(value, "value"));
        return bool(*inner);
    }
    if (!infer_type(value, json, name)) return false;
    // Only containers can have wrappers inside them, so only they are rebuilt. Dicts turn into
    // tuples when `json` is null, because their inferred type is then a Tuple; with `json` they
    // stay dicts.
    const int container = PyList_Check(value) || PyTuple_Check(value) ? 1 : is_mapping(value);
    if (container < 0) return false;
    *inner = container ? untyped(value, json == nullptr) : Ref::borrow(value);
    return bool(*inner);
}

// Must succeed before anything is inferred: until then the class comparisons match nothing and
// is_mapping has no class to ask about. PyDateTime_IMPORT fills a pointer that is static to each
// source file including datetime.h, so an import made elsewhere does not serve this one. If it
// fails, the classes are left unset.
bool set_up_inference(ValueClasses value_classes, PyObject* mapping) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) return false;
    classes = value_classes;
    mapping_class = mapping;
    return true;
}

}  // namespace bw::rows
