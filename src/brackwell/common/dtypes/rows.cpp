// The row writers and readers of nested columns (core/rows) as Python objects: the nodes of composite
// and variants make them. Composite drives the writers (encode, size, body, prefix); the readers speak
// the read protocol of the Python nodes (read_prefix, read), so that the JSON node and a Dynamic
// column's shared variant, still read in Python, can hold them and be held by them.
#include <Python.h>

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bw/args.h"
#include "bw/guarded.h"
#include "bw/module.h"
#include "bw/once.h"
#include "bw/ref.h"
#include "bw/static_type.h"
#include "core/codecs/codecs.h"
#include "core/rows/json.h"
#include "core/rows/reader_type.h"
#include "core/rows/readers.h"
#include "core/rows/variants.h"
#include "core/types/families.h"
#include "core/rows/writers.h"

namespace {

using bw::Ref;
namespace rows = bw::rows;

// The Python shell around one native writer, which it owns: wrap puts the pointer in and
// writer_dealloc deletes it. Other code that keeps the raw pointer must therefore also keep a
// reference to this object.
struct WriterObject {
    PyObject_HEAD
    rows::Writer* writer;
};

// An encoded batch that waits to be added to its writer. It holds a strong reference to the
// writer, because commit_call reaches the native writer through it, possibly long after the caller
// has dropped its own reference.
struct CommitObject {
    PyObject_HEAD
    PyObject* owner;  // the writer the batch is for
    // Owned by hand as a raw pointer, since PyObject_New only allocates and runs no C++
    // constructors: commit_call takes it out, and commit_dealloc deletes what is left.
    rows::Staged* batch;  // null once committed
};

// Declared early to break a circle: wrap, child_of and writer_encode need the addresses of these
// types, while the types' slots need the functions that follow.
extern PyTypeObject writer_type, commit_type;  // their slots are defined below

// The cast is unchecked, so the object must already be known to be a Writer. child_of and
// py_choose compare the type first, methods receive a self of the right type, and a commit's owner
// is set from such a self.
rows::Writer* native(PyObject* self) { return reinterpret_cast<WriterObject*>(self)->writer; }

using bw::guarded;

// Takes a writer over into a new Python object. A null writer is a factory's failure and is passed
// on as null, so the module functions can return wrap(factory(...)) without a test of their own.
PyObject* wrap(std::unique_ptr<rows::Writer> writer) {
    if (!writer) return nullptr;
    auto* object = PyObject_New(WriterObject, &writer_type);
    if (!object) return nullptr;
    // Ownership moves only once the object exists. Released any earlier, the native writer would
    // leak when the allocation above fails; until here the unique_ptr still deletes it.
    object->writer = writer.release();
    return reinterpret_cast<PyObject*>(object);
}

// Turns a Python argument into a child that a parent writer can hold. The type is compared
// exactly, which is enough because Writer is not declared as a base type. It is also handed to the
// Dynamic and JSON hooks as a function pointer, so that core code can convert a writer object with
// the same check.
bool child_of(PyObject* object, rows::Child* out) {
    if (Py_TYPE(object) != &writer_type) {
        PyErr_Format(PyExc_TypeError, "expected a row writer, got %.200s", Py_TYPE(object)->tp_name);
        return false;
    }
    // Both fields belong together: `native` is a bare pointer into the object, and the reference
    // in `object` is what keeps it from being deleted.
    out->object = Ref::borrow(object);
    out->native = native(object);
    return true;
}

// Copies a str out as UTF-8; spellings, families and JSON paths go through it as well as type
// names. An object that is not a str, or a str with lone surrogates, has no UTF-8 form and fails
// with the exception set by the call below.
bool type_name_of(PyObject* text, std::string* out) {
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) return false;
    // The buffer belongs to the str object, so it is copied. The explicit size keeps embedded NUL
    // characters: "a\0b" gives 3 bytes, where a copy up to the terminator would give 1.
    out->assign(data, static_cast<std::size_t>(size));
    return true;
}

// The codec table of the package's own Codec, which every scalar node's codec is.
const BrackwellCodecVTable* table_of(PyObject* codec) {
    // The lookup goes by the object's type, and a null answer is turned into a TypeError here, so
    // scalar_type_of stops before it reads any attribute of the object.
    const BrackwellCodecVTable* table = bw::codecs::table_of(Py_TYPE(codec));
    if (!table) {
        PyErr_Format(PyExc_TypeError, "expected a Codec, got %.200s", Py_TYPE(codec)->tp_name);
        return nullptr;
    }
    return table;
}

// codec, nullable, length, precision, scale, tzinfo, enumcase
bool scalar_type_of(PyObject* const* args, rows::ScalarType* out) {
    // `args` must have at least seven entries in the order given above. py_low_cardinality passes
    // its array of nine, of which the last two are not touched here.
    out->table = table_of(args[0]);
    if (!out->table) return false;
    // Any object with a truth value will do, not just a bool. The test itself can raise, which
    // shows as -1 and must not be stored as if it were true.
    const int nullable = PyObject_IsTrue(args[1]);
    if (nullable < 0) return false;
    // The codec's name decides whether NaN counts as null. A failed attribute lookup is folded
    // into the same -1 that nan_is_null gives on failure, so a single test covers both.
    Ref name = Ref::steal(PyObject_GetAttrString(args[0], "name"));
    const int nan_is_null = name ? rows::nan_is_null(name.get()) : -1;
    if (nan_is_null < 0) return false;
    out->nullable = nullable;
    out->nan_is_null = nan_is_null;
    out->codec = Ref::borrow(args[0]);
    // The order here must match the keyword lists of the callers: args[2] is length, args[3]
    // precision, and so on to args[6], enumcase. None is stored as the None object, not as an
    // empty Ref.
    Ref* params[] = {&out->length, &out->precision, &out->scale, &out->tzinfo, &out->enumcase};
    for (int i = 0; i < 5; ++i) *params[i] = Ref::borrow(args[2 + i]);
    return true;
}

// Whether a scalar's codec is String's, and that codec's own `nullable`.
bool string_codec_of(PyObject* codec, bool* string, bool* nullable) {
    // Each step runs only if the one before it succeeded, so the first exception is the one
    // reported and no Python code is called while it is pending.
    Ref name = Ref::steal(PyObject_GetAttrString(codec, "name"));
    Ref own = name ? Ref::steal(PyObject_GetAttrString(codec, "nullable")) : Ref{};
    const int is_nullable = own ? PyObject_IsTrue(own.get()) : -1;
    // The outputs are written only past this point; after a failure the caller's two variables are
    // still uninitialised and must not be read.
    if (is_nullable < 0) return false;
    *string = PyUnicode_Check(name.get()) && PyUnicode_EqualToUTF8(name.get(), "String");
    *nullable = is_nullable;
    return true;
}

// ---- module functions ---------------------------------------------------------------------------

PyObject* py_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The slots follow the order of the keyword list below, and scalar_type_of reads them by
    // position, so the two have to change together.
    PyObject* values[7];
    if (!bw::bind({"scalar", {"codec", "nullable", "length", "precision", "scale", "tzinfo", "enumcase"}, 7}, args,
                  nargs, kwnames, values)) {
        return nullptr;
    }
    // Building strings, vectors and writers can throw, and a C++ exception must not unwind into
    // the interpreter's C code, so the work is done inside guarded. The other module functions
    // follow the same pattern: bind the arguments, then build under guarded.
    return guarded([&]() -> PyObject* {
        rows::ScalarType type;
        if (!scalar_type_of(values, &type)) return nullptr;
        // The type is moved, so the references taken by scalar_type_of pass on without being
        // counted again. A null result of the factory becomes this function's failure through
        // wrap.
        return wrap(rows::scalar_writer(std::move(type)));
    });
}

PyObject* py_low_cardinality(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[9];
    if (!bw::bind({"low_cardinality",
                   {"codec", "nullable", "length", "precision", "scale", "tzinfo", "enumcase", "keys_nullable", "default"},
                   9},
                  args, nargs, kwnames, values)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        // Slots 0 to 6 describe the scalar type of the dictionary's keys, with its own `nullable`
        // in slot 1. Slot 7 is a separate flag for the column, so the two can differ, and slot 8
        // is handed on as the object it is.
        rows::ScalarType keys;
        const int nullable = PyObject_IsTrue(values[7]);
        if (nullable < 0 || !scalar_type_of(values, &keys)) return nullptr;
        return wrap(rows::low_cardinality_writer(std::move(keys), nullable, values[8]));
    });
}

PyObject* py_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[2];
    if (!bw::bind({"array", {"type_name", "element"}, 2}, args, nargs, kwnames, values)) return nullptr;
    return guarded([&]() -> PyObject* {
        std::string name;
        rows::Child element;
        // The checks run from left to right and stop at the first failure, so `element` is looked
        // at only when the name is good, and the exception describes the first bad argument.
        if (!type_name_of(values[0], &name) || !child_of(values[1], &element)) return nullptr;
        return wrap(rows::array_writer(std::move(name), std::move(element)));
    });
}

PyObject* py_map(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[3];
    if (!bw::bind({"map", {"type_name", "keys", "values"}, 3}, args, nargs, kwnames, values)) return nullptr;
    return guarded([&]() -> PyObject* {
        std::string name;
        rows::Child keys, items;
        // Keys and values each become a child with a reference of its own. If the second is
        // refused, the first child's reference is dropped when the locals go out of scope.
        if (!type_name_of(values[0], &name) || !child_of(values[1], &keys) || !child_of(values[2], &items)) return nullptr;
        return wrap(rows::map_writer(std::move(name), std::move(keys), std::move(items)));
    });
}

PyObject* py_tuple(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[2];
    if (!bw::bind({"tuple", {"type_name", "elements"}, 2}, args, nargs, kwnames, values)) return nullptr;
    return guarded([&]() -> PyObject* {
        std::string name;
        // Accepts any iterable and fixes its contents and length. The tuple also keeps the
        // borrowed items alive while the loop below turns them into children.
        Ref elements = Ref::steal(PySequence_Tuple(values[1]));
        if (!elements || !type_name_of(values[0], &name)) return nullptr;
        // Sized in advance, so that child i is filled in place from element i and the order of the
        // elements is the order of the children.
        std::vector<rows::Child> children(static_cast<std::size_t>(PyTuple_GET_SIZE(elements.get())));
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (!child_of(PyTuple_GET_ITEM(elements.get(), static_cast<Py_ssize_t>(i)), &children[i])) return nullptr;
        }
        return wrap(rows::tuple_writer(std::move(name), std::move(children)));
    });
}

// A sequence's items as strings, one per item.
bool strings_of(PyObject* sequence, std::vector<std::string>* out) {
    // A str is itself a sequence, so passing "ab" instead of ["ab"] yields the two strings "a" and
    // "b" with no error here. In py_variant the comparison of counts is what may then reject it.
    Ref items = Ref::steal(PySequence_Tuple(sequence));
    if (!items) return false;
    out->resize(static_cast<std::size_t>(PyTuple_GET_SIZE(items.get())));
    for (std::size_t i = 0; i < out->size(); ++i) {
        // A failure leaves `out` at full size with only the first entries filled; the caller
        // returns at once and does not use it.
        if (!type_name_of(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)), &(*out)[i])) return false;
    }
    return true;
}

PyObject* py_variant(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[4];
    if (!bw::bind({"variant", {"type_name", "members", "spellings", "families"}, 4}, args, nargs, kwnames, values)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        std::string name;
        std::vector<std::string> spellings, families;
        Ref members = Ref::steal(PySequence_Tuple(values[1]));
        if (!members || !type_name_of(values[0], &name) || !strings_of(values[2], &spellings) ||
            !strings_of(values[3], &families)) {
            return nullptr;
        }
        const std::size_t count = static_cast<std::size_t>(PyTuple_GET_SIZE(members.get()));
        // The loop below indexes three containers with one counter. Two members with one spelling
        // would read past the end of `spellings`, so unequal counts end in a ValueError first.
        if (spellings.size() != count || families.size() != count) {
            PyErr_SetString(PyExc_ValueError, "a Variant's members, spellings and families differ in number");
            return nullptr;
        }
        std::vector<rows::VariantMember> variants(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (!child_of(PyTuple_GET_ITEM(members.get(), static_cast<Py_ssize_t>(i)), &variants[i].writer)) return nullptr;
            // Both vectors are local and are not read again, so their strings are moved into the
            // member. Position i stays the same in each, which ties a spelling and a family to
            // their writer.
            variants[i].spelling = std::move(spellings[i]);
            variants[i].family = std::move(families[i]);
        }
        return wrap(rows::variant_writer(std::move(name), std::move(variants)));
    });
}

PyObject* py_choose(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[2];
    if (!bw::bind({"choose", {"writer", "value"}, 2}, args, nargs, kwnames, values)) return nullptr;
    // The same exact comparison as in child_of, needed before native() may cast. It only proves
    // that the object is some Writer; which kind of node it is, is left to choose_variant.
    if (Py_TYPE(values[0]) != &writer_type) {
        PyErr_SetString(PyExc_TypeError, "expected the writer of a Variant");
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        // Has no value until choose_variant returns true, so it is read only after that test.
        unsigned number;
        Ref inner;
        if (!rows::choose_variant(*native(values[0]), values[1], &number, &inner)) return nullptr;
        // "O" takes a reference of its own, so the tuple keeps the value when `inner` lets go at
        // the end of the lambda. An empty `inner` is shown to Python as None.
        return Py_BuildValue("(IO)", number, inner ? inner.get() : Py_None);
    });
}

// None, or JSON's (max_dynamic_paths, max_dynamic_types).
bool json_limits_of(PyObject* limits, std::optional<rows::JsonLimits>* out) {
    // None succeeds and leaves the optional empty. Callers rely on that to tell a Dynamic column
    // of its own from one that is a path of a JSON column, for which the optional holds the
    // limits.
    if (limits == Py_None) return true;
    rows::JsonLimits json;
    // Parsed into a local first, so `out` stays empty when either number is bad. The text after
    // the semicolon replaces the interpreter's standard message when the tuple has the wrong
    // length.
    if (!PyArg_ParseTuple(limits, "ll;json_limits is None or (max_dynamic_paths, max_dynamic_types)", &json.max_paths,
                          &json.max_types)) {
        return false;
    }
    *out = json;
    return true;
}

PyObject* py_dynamic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[6];
    if (!bw::bind({"dynamic", {"type_name", "max_types", "json_limits", "strings", "writer_for", "shared_value"}, 6},
                  args, nargs, kwnames, values)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        std::string name;
        std::optional<rows::JsonLimits> json;
        if (!type_name_of(values[0], &name) || !json_limits_of(values[2], &json)) return nullptr;
        const long max_types = PyLong_AsLong(values[1]);
        // -1 is both a possible argument and the error mark of PyLong_AsLong, so only a pending
        // exception makes it a failed conversion. A real -1 goes on to the range check and gets
        // the ValueError.
        if (max_types == -1 && PyErr_Occurred()) return nullptr;
        // The limit is cast to long to keep the comparison signed. Both ends are allowed: 0 and
        // the limit itself pass, and one more than the limit is refused.
        if (max_types < 0 || max_types > static_cast<long>(bw::types::variant::max_types)) {
            PyErr_Format(PyExc_ValueError, "max_types goes from 0 to %zu, not %ld", bw::types::variant::max_types, max_types);
            return nullptr;
        }
        rows::Child strings;
        if (!child_of(values[3], &strings)) return nullptr;
        // The two Python callables are held by reference, as the writer outlives this call.
        // child_of goes along so that the core, which does not know the Writer type defined here,
        // can check and unwrap the writers that `writer_for` returns.
        rows::DynamicHooks hooks{Ref::borrow(values[4]), Ref::borrow(values[5]), child_of};
        return wrap(rows::dynamic_writer(std::move(name), max_types, json, std::move(strings), std::move(hooks)));
    });
}

PyObject* py_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[6];
    if (!bw::bind({"json", {"type_name", "typed", "max_paths", "skips", "path_writer", "shared_value"}, 6}, args, nargs,
                  kwnames, values)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        std::string name;
        Ref typed = Ref::steal(PySequence_Tuple(values[1]));
        if (!typed || !type_name_of(values[0], &name)) return nullptr;
        // Read as in py_dynamic, with -1 told apart from an error by the pending exception. Here
        // there is only a lower bound, so 0 is accepted.
        const long max_paths = PyLong_AsLong(values[2]);
        if (max_paths == -1 && PyErr_Occurred()) return nullptr;
        if (max_paths < 0) {
            PyErr_Format(PyExc_ValueError, "max_paths is 0 or more, not %ld", max_paths);
            return nullptr;
        }
        // One entry per typed path, in the order given: nothing here sorts the paths, so a caller
        // has to pass them already sorted, as the function's docstring asks.
        std::vector<rows::TypedPath> paths(static_cast<std::size_t>(PyTuple_GET_SIZE(typed.get())));
        for (std::size_t i = 0; i < paths.size(); ++i) {
            PyObject* path;
            PyObject* writer;
            PyObject* default_value;
            // "U" insists on a str for the path. The three pointers are borrowed from the inner
            // tuple, which `typed` keeps alive, so whatever the writer holds on to needs a
            // reference of its own, as taken below.
            if (!PyArg_ParseTuple(PyTuple_GET_ITEM(typed.get(), static_cast<Py_ssize_t>(i)),
                                  "UOO;a typed path is (path, writer, default)", &path, &writer, &default_value) ||
                !type_name_of(path, &paths[i].path)) {
                return nullptr;
            }
            if (!child_of(writer, &paths[i].writer)) return nullptr;
            paths[i].default_value = Ref::borrow(default_value);
        }
        // `skips` alone may be None, which becomes an empty Ref: the writer can then see that
        // there is nothing to ask, without calling into Python for each path. The other two are
        // stored as given.
        rows::JsonHooks hooks{values[3] == Py_None ? Ref{} : Ref::borrow(values[3]), Ref::borrow(values[4]),
                              Ref::borrow(values[5]), child_of};
        return wrap(rows::json_writer(std::move(name), std::move(paths), max_paths, std::move(hooks)));
    });
}

PyObject* py_dynamic_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[3];
    if (!bw::bind({"dynamic_type", {"value", "type_name", "json_limits"}, 3}, args, nargs, kwnames, values)) return nullptr;
    return guarded([&]() -> PyObject* {
        std::optional<rows::JsonLimits> json;
        std::string type_name, name;
        Ref inner;
        // The limits are passed as a pointer into the local optional, or as null where there are
        // none. The pointer is good only for the length of this call.
        if (!type_name_of(values[1], &type_name) || !json_limits_of(values[2], &json) ||
            !rows::dynamic_type_of(values[0], type_name, json ? &*json : nullptr, &name, &inner)) {
            return nullptr;
        }
        // The name is built with its explicit length, so it does not depend on a terminator. The
        // tuple takes its own reference to `inner`, and the local one is dropped on return.
        return Py_BuildValue("(s#O)", name.data(), static_cast<Py_ssize_t>(name.size()), inner.get());
    });
}

PyObject* py_split_tuples(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[3];
    if (!bw::bind({"split_tuples", {"type_name", "width", "values"}, 3}, args, nargs, kwnames, values)) return nullptr;
    return guarded([&]() -> PyObject* {
        std::string name;
        const Py_ssize_t width = PyLong_AsSsize_t(values[1]);
        Ref items = Ref::steal(PySequence_Tuple(values[2]));
        if (!items || (width == -1 && PyErr_Occurred()) || !type_name_of(values[0], &name)) return nullptr;
        // The item array belongs to the tuple in `items`, which stays alive and cannot change
        // while the values are split. release() hands the new reference to the caller, or null if
        // the split failed.
        return rows::split_tuples(name, width, PySequence_Fast_ITEMS(items.get()), PySequence_Fast_GET_SIZE(items.get()))
            .release();
    });
}

PyObject* py_elements_of(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[2];
    if (!bw::bind({"elements_of", {"type_name", "value"}, 2}, args, nargs, kwnames, values)) return nullptr;
    return guarded([&]() -> PyObject* {
        std::string name;
        uint64_t count;
        // The list is made here and append_elements fills it. If that fails halfway, the Ref drops
        // the partly filled list; `count` is needed for the call only, as the list knows its own
        // length.
        Ref elements = Ref::steal(PyList_New(0));
        if (!elements || !type_name_of(values[0], &name) || !rows::append_elements(values[1], name, elements.get(), &count)) {
            return nullptr;
        }
        return elements.release();
    });
}

// ---- Writer -------------------------------------------------------------------------------------

// The values are taken as a tuple, which no code run by encoding them (a comparison, a codec's call of
// a method) can change under the writer.
std::unique_ptr<rows::Staged> encode(PyObject* self, PyObject* values) {
    // The failure answer is an empty pointer with the exception set. Both callers, writer_encode
    // and writer_write, test for it before they use the batch.
    Ref items = Ref::steal(PySequence_Tuple(values));
    if (!items) return {};
    return native(self)->encode(PySequence_Fast_ITEMS(items.get()), PyTuple_GET_SIZE(items.get()));
}

// The first half of a write in two steps: the rows are encoded into a batch, and nothing is
// committed to the writer until the returned object is called. Dropping that object instead
// discards the rows. writer_write does both steps at once.
PyObject* writer_encode(PyObject* self, PyObject* values) {
    return guarded([&]() -> PyObject* {
        auto batch = encode(self, values);
        if (!batch) return nullptr;
        // `batch` still owns the rows at this point, so a failed allocation frees them and the
        // writer has had nothing committed.
        auto* commit = PyObject_New(CommitObject, &commit_type);
        if (!commit) return nullptr;
        // PyObject_New leaves these fields uninitialised, and commit_dealloc reads both. They are
        // set at once, with nothing in between that could fail and drop a half-made object.
        commit->owner = Py_NewRef(self);
        commit->batch = batch.release();
        return reinterpret_cast<PyObject*>(commit);
    });
}

PyObject* writer_write(PyObject* self, PyObject* values) {
    return guarded([&]() -> PyObject* {
        // The result is a difference of two sizes, since commit itself only reports success. With
        // 40 bytes in the body before and 52 after, the call returns 12. The first size must be
        // taken before the commit.
        const Py_ssize_t before = native(self)->size();
        if (before < 0) return nullptr;
        auto batch = encode(self, values);
        // Rows that fail to encode never reach commit, because the test stops at the empty batch.
        if (!batch || !native(self)->commit(*batch)) return nullptr;
        const Py_ssize_t after = native(self)->size();
        return after < 0 ? nullptr : PyLong_FromSsize_t(after - before);
    });
}

PyObject* writer_size(PyObject* self, PyObject*) {
    // The lambda returns a number here, not an object, so a failure cannot show as null: it is a
    // negative size together with a pending exception, and the next line turns that into null.
    const Py_ssize_t size = guarded([&] { return native(self)->size(); });
    return size < 0 && PyErr_Occurred() ? nullptr : PyLong_FromSsize_t(size);
}

PyObject* writer_body(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        // A new list for each call, so the caller may change it without touching the writer's own
        // containers. On failure the Ref drops whatever was already appended.
        Ref parts = Ref::steal(PyList_New(0));
        return parts && native(self)->body(parts.get()) ? parts.release() : nullptr;
    });
}

PyObject* writer_prefix(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        std::string prefix;
        if (!native(self)->prefix(prefix)) return nullptr;
        // The bytes object copies the local string by length, so zero bytes inside the prefix are
        // kept, and a prefix of no bytes gives an empty bytes object.
        return PyBytes_FromStringAndSize(prefix.data(), static_cast<Py_ssize_t>(prefix.size()));
    });
}

PyObject* writer_fixed_prefix(PyObject* self, void*) { return PyBool_FromLong(native(self)->fixed_prefix()); }

// Deleting the native writer also lets go of the references it holds to its children, which may
// free those in turn. PyObject_Free is the counterpart of PyObject_New, and a static type needs no
// reference dropped here, as a heap type would.
void writer_dealloc(PyObject* self) {
    delete native(self);
    PyObject_Free(self);
}

// METH_O hands over the single argument itself, not a tuple around it. The part of each text
// before "--" is what Python shows as the method's signature, and the empty entry ends the table.
PyMethodDef writer_methods[] = {
    {"encode", writer_encode, METH_O,
     "encode($self, values, /)\n--\n\nThe values encoded as a batch, held apart: calling the result adds them."},
    {"write", writer_write, METH_O, "write($self, values, /)\n--\n\nThe values encoded and added; the bytes the body grew by."},
    {"size", writer_size, METH_NOARGS, "size($self, /)\n--\n\nThe bytes of the body so far."},
    {"body", writer_body, METH_NOARGS, "body($self, /)\n--\n\nThe body so far, as a list of bytes."},
    {"prefix", writer_prefix, METH_NOARGS, "prefix($self, /)\n--\n\nThe state prefix of what is written."},
    {},
};

// The setter is null, so assigning to the attribute from Python raises AttributeError.
PyGetSetDef writer_attributes[] = {
    {"fixed_prefix", writer_fixed_prefix, nullptr, "Whether the prefix is the same whatever the rows.", nullptr},
    {},
};

// ---- Commit -------------------------------------------------------------------------------------

PyObject* commit_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* commit = reinterpret_cast<CommitObject*>(self);
    // Checked before the batch is taken out, so a call with wrong arguments leaves the commit
    // usable. `kwargs` is null when no keywords are given, hence the test before its size is read.
    if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs))) {
        PyErr_SetString(PyExc_TypeError, "a commit takes no arguments");
        return nullptr;
    }
    // The batch leaves the object before commit runs. A second call, even one made by Python code
    // that runs during the commit, finds null and gets the RuntimeError, so the rows cannot be
    // added twice. A commit that fails uses the batch up as well: the rows must be encoded again.
    std::unique_ptr<rows::Staged> batch(std::exchange(commit->batch, nullptr));
    if (!batch) {
        PyErr_SetString(PyExc_RuntimeError, "this batch is already committed");
        return nullptr;
    }
    // The owner is alive throughout, as this object holds a reference to it. The batch is deleted
    // when the function returns, whether or not it was taken.
    const bool ok = guarded([&] { return native(commit->owner)->commit(*batch); });
    return ok ? Py_NewRef(Py_None) : nullptr;
}

// A batch that was never committed is thrown away here and the writer gets none of its rows. It is
// deleted before the owner is released, so the writer still exists while its batch goes.
void commit_dealloc(PyObject* self) {
    auto* commit = reinterpret_cast<CommitObject*>(self);
    delete commit->batch;
    Py_XDECREF(commit->owner);
    PyObject_Free(self);
}

// The slots are set by name on a blank type, and the type is usable only after PyType_Ready in
// exec_module. The flags leave out Py_TPFLAGS_BASETYPE, so Python code cannot subclass it, and the
// exact type comparisons above miss nothing.
PyTypeObject writer_type = [] {
    PyTypeObject type = bw::blank_static_type();
    type.tp_name = "brackwell.common.dtypes.rows.Writer";
    type.tp_basicsize = sizeof(WriterObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = "The writer of one node of a nested column, made by the module's functions.";
    type.tp_dealloc = writer_dealloc;
    type.tp_methods = writer_methods;
    type.tp_getset = writer_attributes;
    return type;
}();

// Has a call slot and no methods: running the commit is the one thing Python can do with it. It
// cannot be subclassed either.
PyTypeObject commit_type = [] {
    PyTypeObject type = bw::blank_static_type();
    type.tp_name = "brackwell.common.dtypes.rows.Commit";
    type.tp_basicsize = sizeof(CommitObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = "An encoded batch of a writer; calling it adds the batch to the writer.";
    type.tp_dealloc = commit_dealloc;
    type.tp_call = commit_call;
    return type;
}();

// ---- Reader -------------------------------------------------------------------------------------

rows::ReadChild read_child_of(PyObject* object) {
    // Unlike child_of, this refuses nothing. The object is held by reference next to whatever
    // native reader is found for it, since a reader's child may also be a node written in Python
    // that follows the same read protocol.
    return {Ref::borrow(object), rows::native_reader_of(object)};
}

PyObject* py_scalar_reader(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[7];
    if (!bw::bind({"scalar_reader", {"codec", "nullable", "length", "precision", "scale", "tzinfo", "enumcase"}, 7}, args,
                  nargs, kwnames, values)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        rows::ScalarType type;
        bool string, codec_nullable;
        // Two nullable flags are in play: the argument, stored in `type`, and the codec's own
        // attribute, stored in `codec_nullable`. They are passed separately. The two locals have
        // values only if both helpers succeed.
        if (!scalar_type_of(values, &type) || !string_codec_of(values[0], &string, &codec_nullable)) return nullptr;
        return rows::wrap_reader(rows::scalar_reader(std::move(type), string, codec_nullable));
    });
}

PyObject* py_low_cardinality_reader(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[3];
    if (!bw::bind({"low_cardinality_reader", {"type_name", "keys", "nullable"}, 3}, args, nargs, kwnames, values)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        std::string name;
        const int nullable = PyObject_IsTrue(values[2]);
        if (nullable < 0 || !type_name_of(values[0], &name)) return nullptr;
        // `keys` is a finished reader here, so no codec parameters are needed, whereas
        // py_low_cardinality builds the scalar type of its keys itself.
        return rows::wrap_reader(rows::low_cardinality_reader(std::move(name), read_child_of(values[1]), nullable));
    });
}

PyObject* py_array_reader(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[2];
    if (!bw::bind({"array_reader", {"type_name", "element"}, 2}, args, nargs, kwnames, values)) return nullptr;
    return guarded([&]() -> PyObject* {
        std::string name;
        if (!type_name_of(values[0], &name)) return nullptr;
        return rows::wrap_reader(rows::array_reader(std::move(name), read_child_of(values[1])));
    });
}

PyObject* py_map_reader(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[3];
    if (!bw::bind({"map_reader", {"type_name", "keys", "values"}, 3}, args, nargs, kwnames, values)) return nullptr;
    return guarded([&]() -> PyObject* {
        std::string name;
        if (!type_name_of(values[0], &name)) return nullptr;
        // Both children are taken as they come, without a type check, so an unsuitable object is
        // not reported by this function.
        return rows::wrap_reader(rows::map_reader(std::move(name), read_child_of(values[1]), read_child_of(values[2])));
    });
}

PyObject* py_tuple_reader(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[3];
    if (!bw::bind({"tuple_reader", {"type_name", "elements", "row_type"}, 3}, args, nargs, kwnames, values)) return nullptr;
    return guarded([&]() -> PyObject* {
        std::string name;
        Ref elements = Ref::steal(PySequence_Tuple(values[1]));
        if (!elements || !type_name_of(values[0], &name)) return nullptr;
        // None becomes a null pointer, which stands for plain tuples from here on; the type check
        // below then applies only to a class that was really given.
        PyObject* row_type = values[2] == Py_None ? nullptr : values[2];
        // PyType_Check has to come first, because the cast to PyTypeObject is valid only for a
        // type. tuple itself passes, since a type counts as a subtype of itself.
        if (row_type && !(PyType_Check(row_type) &&
                          PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(row_type), &PyTuple_Type))) {
            PyErr_Format(PyExc_TypeError, "row_type must be None or a subclass of tuple, not %.200s", Py_TYPE(row_type)->tp_name);
            return nullptr;
        }
        std::vector<rows::ReadChild> children;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(elements.get()); ++i) {
            children.push_back(read_child_of(PyTuple_GET_ITEM(elements.get(), i)));
        }
        return rows::wrap_reader(rows::tuple_reader(std::move(name), std::move(children), row_type));
    });
}

PyObject* py_variant_reader(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[3];
    if (!bw::bind({"variant_reader", {"type_name", "members", "spellings"}, 3}, args, nargs, kwnames, values)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        std::string name;
        Ref members = Ref::steal(PySequence_Tuple(values[1]));
        // Converted only if `members` was, so the test of `spellings` alone covers both and no
        // conversion starts with an exception pending.
        Ref spellings = members ? Ref::steal(PySequence_Tuple(values[2])) : Ref{};
        if (!spellings || !type_name_of(values[0], &name)) return nullptr;
        const Py_ssize_t count = PyTuple_GET_SIZE(members.get());
        // At least one member is needed, and at most max_types + 1: a count equal to that sum
        // passes, the next one up does not. The spellings must match in number because the loop
        // reads both tuples at the same index.
        if (count == 0 || count > static_cast<Py_ssize_t>(bw::types::variant::max_types) + 1 ||
            PyTuple_GET_SIZE(spellings.get()) != count) {
            return PyErr_Format(PyExc_ValueError, "a Variant reader takes 1 to %zu members, and a spelling for each",
                                bw::types::variant::max_types + 1);
        }
        std::vector<rows::ReadChild> children;
        std::vector<Ref> names;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* spelling = PyTuple_GET_ITEM(spellings.get(), i);
            // None is a valid spelling and is kept as the None object, so the names stay in step
            // with the members. PyErr_Format returns null, which lets the error be returned in one
            // statement.
            if (spelling != Py_None && !PyUnicode_Check(spelling)) {
                return PyErr_Format(PyExc_TypeError, "a Variant member's spelling is a str or None, not %.200s",
                                    Py_TYPE(spelling)->tp_name);
            }
            // The two vectors grow together, so index i names the same member in both. The order
            // given is kept, and the docstring defines it as the order of the discriminators.
            children.push_back(read_child_of(PyTuple_GET_ITEM(members.get(), i)));
            names.push_back(Ref::borrow(spelling));
        }
        return rows::wrap_reader(rows::variant_reader(std::move(name), std::move(children), std::move(names)));
    });
}

PyObject* py_dynamic_reader(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[3];
    if (!bw::bind({"dynamic_reader", {"type_name", "variant_for", "types_for"}, 3}, args, nargs, kwnames, values)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        std::string name;
        if (!type_name_of(values[0], &name)) return nullptr;
        // Tested while the reader is built, so that a wrong argument is reported here and not in
        // the middle of reading a column.
        if (!PyCallable_Check(values[1]) || !PyCallable_Check(values[2])) {
            return PyErr_Format(PyExc_TypeError, "variant_for and types_for must be callable");
        }
        // read_child_of goes along as a function so that the core can wrap the readers these
        // callables return, be they native or Python ones.
        rows::DynamicReadHooks hooks{Ref::borrow(values[1]), Ref::borrow(values[2]), read_child_of};
        return rows::wrap_reader(rows::dynamic_reader(std::move(name), std::move(hooks)));
    });
}

int exec_module(PyObject* module) {
    // The types and the classes looked up below belong to the process, while this function runs
    // for a module object. The static SetUpOnce therefore holds the shared part, and only the
    // additions to the module at the end are done for the module itself.
    static bw::SetUpOnce process;
    const bool ready = process.run([] {
        // A chain in which each lookup depends on the one before it. The first failure leaves the
        // later Refs empty with its exception still set, so testing `dtype` at the end covers the
        // whole chain.
        Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
        Ref mapping = abc ? Ref::steal(PyObject_GetAttrString(abc.get(), "Mapping")) : Ref{};
        Ref sequence = mapping ? Ref::steal(PyObject_GetAttrString(abc.get(), "Sequence")) : Ref{};
        Ref datetime = sequence ? Ref::steal(PyImport_ImportModule("datetime")) : Ref{};
        Ref timezone = datetime ? Ref::steal(PyObject_GetAttrString(datetime.get(), "timezone")) : Ref{};
        Ref utc = timezone ? Ref::steal(PyObject_GetAttrString(timezone.get(), "utc")) : Ref{};
        Ref dtype = utc ? Ref::steal(PyImport_ImportModuleAttrString("brackwell.common.dtypes.objects.dtype", "DType")) : Ref{};
        // Kept for the life of the process, as the writers and readers read them.
        PyObject* mapping_class = mapping.get();
        // The order matters: || stops at the first failure, so the three references are released
        // to set_up only after the types are ready. `mapping_class` was saved above because
        // release() empties the Ref, and later calls still need the pointer.
        if (!dtype || PyType_Ready(&writer_type) < 0 || PyType_Ready(&commit_type) < 0 || !rows::set_up_reader_type() ||
            !rows::set_up({mapping.release(), sequence.release(), utc.release()})) {
            return false;
        }
        const char* const names[][2] = {{"brackwell.typed", "Typed"}, {"decimal", "Decimal"}, {"datetime", "datetime"},
                                        {"datetime", "date"}, {"uuid", "UUID"}, {"ipaddress", "IPv4Address"},
                                        {"ipaddress", "IPv6Address"}};
        // Filled by position from `names`, and read by position again in `classes`: a new or moved
        // entry has to be changed in both places.
        PyObject* found[std::size(names)];
        for (std::size_t i = 0; i < std::size(names); ++i) {
            found[i] = PyImport_ImportModuleAttrString(names[i][0], names[i][1]);  // kept, as the writers read them
            if (!found[i]) return false;
        }
        const rows::ValueClasses classes{found[0], found[1], found[2], found[3], found[4], found[5], found[6]};
        // Runs after set_up, each step only if the previous one succeeded. The reference to DType
        // is given away here, while `mapping_class` is passed as a plain pointer to the class
        // handed over earlier.
        return rows::set_up_reading(dtype.release(), classes.typed) && rows::set_up_variants(classes) &&
               rows::set_up_inference(classes, mapping_class) && rows::set_up_json(mapping_class);
    });
    if (!ready) return -1;
    // PyModule_AddObjectRef takes its own reference and does not steal one, so the count of a
    // static type stays right even when a module is dropped.
    if (PyModule_AddObjectRef(module, "Writer", reinterpret_cast<PyObject*>(&writer_type)) < 0 ||
        PyModule_AddObjectRef(module, "Reader", reinterpret_cast<PyObject*>(rows::reader_class())) < 0 ||
        PyModule_AddObjectRef(module, "ReadState", reinterpret_cast<PyObject*>(rows::read_state_class())) < 0) {
        return -1;
    }
    return PyModule_AddObjectRef(module, "Commit", reinterpret_cast<PyObject*>(&commit_type));
}

// With these flags a function receives an array of arguments, a count and the keyword names
// instead of a tuple and a dict. That signature differs from the one the table declares, which is
// why each entry goes through as_cfunction.
PyMethodDef functions[] = {
    {"scalar", bw::as_cfunction(py_scalar), METH_FASTCALL | METH_KEYWORDS,
     "scalar(codec, nullable, length, precision, scale, tzinfo, enumcase)\n--\n\n"
     "The writer of a type of one value per row, encoded by the codec with these parameters."},
    {"low_cardinality", bw::as_cfunction(py_low_cardinality), METH_FASTCALL | METH_KEYWORDS,
     "low_cardinality(codec, nullable, length, precision, scale, tzinfo, enumcase, keys_nullable, default)\n--\n\n"
     "The writer of LowCardinality(T): the dictionary's keys are encoded as the scalar type given\n"
     "(T without Nullable), `keys_nullable` says whether T is Nullable, and `default` is T's default value."},
    {"array", bw::as_cfunction(py_array), METH_FASTCALL | METH_KEYWORDS,
     "array(type_name, element)\n--\n\nThe writer of an Array whose elements `element` writes."},
    {"map", bw::as_cfunction(py_map), METH_FASTCALL | METH_KEYWORDS,
     "map(type_name, keys, values)\n--\n\nThe writer of a Map whose keys and values these write."},
    {"tuple", bw::as_cfunction(py_tuple), METH_FASTCALL | METH_KEYWORDS,
     "tuple(type_name, elements)\n--\n\nThe writer of a Tuple whose elements these write."},
    {"variant", bw::as_cfunction(py_variant), METH_FASTCALL | METH_KEYWORDS,
     "variant(type_name, members, spellings, families)\n--\n\n"
     "The writer of a Variant whose types (in discriminator order) these write, spelled as ClickHouse\n"
     "spells them, each of the family a plain value's Python type is matched with."},
    {"choose", bw::as_cfunction(py_choose), METH_FASTCALL | METH_KEYWORDS,
     "choose(writer, value)\n--\n\n"
     "The discriminator a Variant's writer writes a value with (255 for NULL), and the value its type's\n"
     "column takes."},
    {"dynamic", bw::as_cfunction(py_dynamic), METH_FASTCALL | METH_KEYWORDS,
     "dynamic(type_name, max_types, json_limits, strings, writer_for, shared_value)\n--\n\n"
     "The writer of Dynamic(max_types=N), spelled `type_name`: `json_limits` is None, or the\n"
     "(max_dynamic_paths, max_dynamic_types) of the JSON column whose path it is; `strings` writes its\n"
     "shared variant's String column, writer_for(name) gives a type's writer, and\n"
     "shared_value(name, value) a row of the shared variant."},
    {"json", bw::as_cfunction(py_json), METH_FASTCALL | METH_KEYWORDS,
     "json(type_name, typed, max_paths, skips, path_writer, shared_value)\n--\n\n"
     "The writer of a JSON type: `typed` its typed paths sorted by path, each (path, writer, the\n"
     "value of a row without it); up to `max_paths` dynamic paths, each written by path_writer()'s\n"
     "writer; skips(path) whether a SKIP leaves a path out (None for a type without SKIPs); and\n"
     "shared_value(value) a value of the shared data, in RowBinary as a Dynamic value."},
    {"dynamic_type", bw::as_cfunction(py_dynamic_type), METH_FASTCALL | METH_KEYWORDS,
     "dynamic_type(value, type_name, json_limits)\n--\n\n"
     "(type name, value) of a row of the Dynamic column `type_name`: a Typed value's type as ClickHouse\n"
     "spells it and its value, or the inferred type and the value as that type's column takes it."},
    {"elements_of", bw::as_cfunction(py_elements_of), METH_FASTCALL | METH_KEYWORDS,
     "elements_of(type_name, value)\n--\n\n"
     "The elements of a value written to an Array or Map column, as a list: any sequence but text,\n"
     "bytes and mappings; TypeError names `type_name` for anything else."},
    {"scalar_reader", bw::as_cfunction(py_scalar_reader), METH_FASTCALL | METH_KEYWORDS,
     "scalar_reader(codec, nullable, length, precision, scale, tzinfo, enumcase)\n--\n\n"
     "The reader of a type of one value per row, decoded by the codec with these parameters; a String\n"
     "codec gives way to the read's string options."},
    {"low_cardinality_reader", bw::as_cfunction(py_low_cardinality_reader), METH_FASTCALL | METH_KEYWORDS,
     "low_cardinality_reader(type_name, keys, nullable)\n--\n\n"
     "The reader of LowCardinality(T): `keys` reads the dictionary (T without Nullable), `nullable` says\n"
     "whether T is Nullable."},
    {"array_reader", bw::as_cfunction(py_array_reader), METH_FASTCALL | METH_KEYWORDS,
     "array_reader(type_name, element)\n--\n\nThe reader of an Array whose elements `element` reads."},
    {"map_reader", bw::as_cfunction(py_map_reader), METH_FASTCALL | METH_KEYWORDS,
     "map_reader(type_name, keys, values)\n--\n\nThe reader of a Map whose keys and values these read."},
    {"tuple_reader", bw::as_cfunction(py_tuple_reader), METH_FASTCALL | METH_KEYWORDS,
     "tuple_reader(type_name, elements, row_type)\n--\n\n"
     "The reader of a Tuple whose elements these read; rows are made as `row_type` (a tuple subclass),\n"
     "or as tuples where it is None."},
    {"variant_reader", bw::as_cfunction(py_variant_reader), METH_FASTCALL | METH_KEYWORDS,
     "variant_reader(type_name, members, spellings)\n--\n\n"
     "The reader of a Variant whose types these read, in discriminator order; with typed reading, a\n"
     "member's values are made Typed(value, spelling), where its spelling is not None."},
    {"dynamic_reader", bw::as_cfunction(py_dynamic_reader), METH_FASTCALL | METH_KEYWORDS,
     "dynamic_reader(type_name, variant_for, types_for)\n--\n\n"
     "The reader of Dynamic(max_types=N), spelled `type_name`: variant_for(names) gives the reader of the\n"
     "Variant that the rows of the types its prefix names are stored in, and types_for(names) a flattened\n"
     "prefix's types, each as (reader, spelling)."},
    {"split_tuples", bw::as_cfunction(py_split_tuples), METH_FASTCALL | METH_KEYWORDS,
     "split_tuples(type_name, width, values)\n--\n\n"
     "Tuple values of `width` elements as `width` lists, one per element, as the Tuple writer takes them."},
    {},
};

// The exec slot makes this a module initialised in phases: the interpreter creates the module
// object first and then calls exec_module on it.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    // The writer types are static and the abstract base classes are this interpreter's.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {},
};

PyModuleDef definition = bw::module_def("rows", "The row writers of nested columns.", functions, slots);

}  // namespace

// Returns the definition, not a finished module; no type is ready and no class is looked up until
// the interpreter runs the exec slot.
PyMODINIT_FUNC PyInit_rows() { return PyModuleDef_Init(&definition); }
