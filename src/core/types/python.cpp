/*
 * Turns a str into a type tree and a tree into nested Python tuples. The str is lent as UTF-8 to
 * the core parser, whose ParseError becomes a Python exception here. In the other direction
 * to_python and argument_to_python call each other down the tree, so a null from any depth travels
 * up with its exception already set. Both directions need the interpreter held.
 */
#include "core/types/python.h"

#include "bw/ref.h"

namespace bw::types {

namespace {

PyObject* text_of(const std::string& bytes) {
    return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
}

PyObject* argument_to_python(const Argument& arg) {
    using K = Argument::Kind;
    switch (arg.kind) {
        // The digits go in as text, so an integer wider than int64_t still becomes an exact int.
        case K::integer: return PyLong_FromString(arg.text.c_str(), nullptr, 10);
        case K::floating: {
            bw::Ref digits = bw::Ref::steal(text_of(arg.text));
            return digits ? PyFloat_FromString(digits.get()) : nullptr;
        }
        case K::string: return text_of(arg.text);
        case K::type: return to_python(*arg.type);
        case K::pair: {
            bw::Ref first = bw::Ref::steal(argument_to_python(arg.pair[0]));
            // The second half is built only once the first exists, so no Python call runs with an
            // exception pending.
            bw::Ref second = first ? bw::Ref::steal(argument_to_python(arg.pair[1])) : bw::Ref{};
            return second ? PyTuple_Pack(2, first.get(), second.get()) : nullptr;
        }
        case K::named: {
            bw::Ref field = bw::Ref::steal(text_of(arg.text));
            bw::Ref type = field ? bw::Ref::steal(to_python(*arg.type)) : bw::Ref{};
            return type ? PyTuple_Pack(2, field.get(), type.get()) : nullptr;
        }
        case K::path: {
            bw::Ref field = bw::Ref::steal(text_of(arg.text));
            bw::Ref path = field ? bw::Ref::steal(text_of(arg.path)) : bw::Ref{};
            return path ? PyTuple_Pack(2, field.get(), path.get()) : nullptr;
        }
        case K::skip_regexp: {
            bw::Ref pattern = bw::Ref::steal(text_of(arg.text));
            return pattern ? Py_BuildValue("(sO)", "SKIP REGEXP", pattern.get()) : nullptr;
        }
    }
    PyErr_SetString(PyExc_SystemError, "unknown type argument");
    return nullptr;
}

}  // namespace

TypePtr parse(PyObject* text) {
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) return nullptr;
    ParseError error;
    TypePtr type = parse(std::string_view(utf8, static_cast<std::size_t>(size)), &error);
    if (type) return type;
    // Tested first because the parser fills in neither expected nor position when it stops for
    // depth.
    if (error.too_deep) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while parsing a ClickHouse type name");
    } else if (error.at_end) {
        PyErr_Format(PyExc_ValueError, "invalid ClickHouse type %R: expected %s at the end", text, error.expected.c_str());
    } else {
        PyErr_Format(PyExc_ValueError, "invalid ClickHouse type %R: expected %s at position %zu", text,
                     error.expected.c_str(), error.position);
    }
    return nullptr;
}

PyObject* to_python(const Type& type) {
    bw::Ref args = bw::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(type.args.size())));
    if (!args) return nullptr;
    for (std::size_t i = 0; i < type.args.size(); ++i) {
        PyObject* arg = argument_to_python(type.args[i]);
        if (!arg) return nullptr;
        // Hands the reference to the tuple. On an early return above, the remaining slots are
        // still null, which the tuple's deallocation allows.
        PyTuple_SET_ITEM(args.get(), static_cast<Py_ssize_t>(i), arg);
    }
    bw::Ref name = bw::Ref::steal(PyUnicode_FromStringAndSize(type.name.data(), static_cast<Py_ssize_t>(type.name.size())));
    return name ? PyTuple_Pack(2, name.get(), args.get()) : nullptr;
}

}  // namespace bw::types
