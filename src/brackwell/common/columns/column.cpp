// One column of a Native block as a whole. A Column builds its ColumnInfo (bound from the sibling info
// module at load) and takes its DType from ColumnInfo.make_dtype; it reaches both only by attribute
// and method names, so it neither knows the byte format nor depends on the dtype module.
#include "brackwell/common/columns/column.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "brackwell/common/columns/info.h"
#include "bw/args.h"
#include "bw/convert.h"
#include "bw/fields.h"
#include "bw/function.h"
#include "bw/interned.h"
#include "bw/method_cache.h"
#include "bw/module.h"
#include "bw/override.h"
#include "bw/pickling.h"
#include "bw/private_api.h"
#include "bw/recursion.h"
#include "bw/ref.h"
#include "bw/sequence.h"
#include "bw/static_type.h"
#include "bw/traceback.h"

namespace {

constexpr char module_name[] = "brackwell.common.columns.column";
constexpr char source_file[] = "common/columns/column";
constexpr char info_module_name[] = "brackwell.common.columns.info";

bw::SingleModule column_module{"column", module_name, source_file};

// Process-wide: bound at load and kept until the process ends.
PyObject* column_info_type = nullptr;
ColumnInfoVTable* column_info_vtable = nullptr;

// Constants made once by the first exec step and kept for the life of the process.
struct Constants {
    PyObject* empty_tuple;
    PyObject* empty_bytes;
    PyObject* zero;
    PyObject* skip;
    PyObject* read;
    PyObject* write;
    PyObject* write_many;
    PyObject* tell;
    PyObject* clear;
    PyObject* make_dtype;
    PyObject* header;
    PyObject* header_length;
    PyObject* total_rows;
    PyObject* column_info_kwnames;  // ColumnInfo(total_rows=, column=, dtype=)
    PyObject* make_dtype_kwnames;   // make_dtype(fileobj=)
} constants;

bool make_constants() {
    static PyObject *column_name, *dtype_name, *fileobj_name;
    if (!bw::intern_names({{&constants.skip, "skip"}, {&constants.read, "read"}, {&constants.write, "write"},
                           {&constants.write_many, "write_many"}, {&constants.tell, "tell"},
                           {&constants.clear, "clear"}, {&constants.make_dtype, "make_dtype"},
                           {&constants.header, "header"}, {&constants.header_length, "header_length"},
                           {&constants.total_rows, "total_rows"}, {&column_name, "column"}, {&dtype_name, "dtype"},
                           {&fileobj_name, "fileobj"}})) {
        return false;
    }
    if (!constants.empty_tuple && !(constants.empty_tuple = PyTuple_New(0))) return false;
    if (!constants.empty_bytes && !(constants.empty_bytes = PyBytes_FromStringAndSize(nullptr, 0))) return false;
    if (!constants.zero && !(constants.zero = PyLong_FromLong(0))) return false;
    if (!constants.column_info_kwnames &&
        !(constants.column_info_kwnames = PyTuple_Pack(3, constants.total_rows, column_name, dtype_name))) {
        return false;
    }
    return constants.make_dtype_kwnames || (constants.make_dtype_kwnames = PyTuple_Pack(1, fileobj_name));
}

ColumnObject* as_column(PyObject* op) { return reinterpret_cast<ColumnObject*>(op); }

// Every field in record order: the attributes, the pickled members, and (those holding objects) what
// allocation, the collector and deallocation walk.
constexpr bw::Field fields[] = {
    BW_FIELD(ColumnObject, column, exact_str), BW_FIELD(ColumnObject, fileobj, object),
    BW_FIELD(ColumnObject, info, object),      BW_FIELD(ColumnObject, dtype, object),
    BW_FIELD(ColumnObject, data, object),      BW_FIELD(ColumnObject, iter_data, object),
    BW_FIELD(ColumnObject, pos, unsigned_64),
};

// Adds the traceback entry of a failed Column operation, e.g. "read" or "pos.__set__".
void add_traceback(const char* operation) {
    char function[128];
    PyOS_snprintf(function, sizeof function, "%s.Column.%s", module_name, operation);
    bw::add_traceback(function, source_file, 1);
}

// Adds the traceback entry of a failed operation and gives back the failure value of its result.
template <typename Result>
Result failed(const char* operation, Result result) {
    add_traceback(operation);
    return result;
}

// The fields may be reassigned by the code that a lookup or call runs, so each target is held while
// it is in use.
bw::Ref get_attr(PyObject* target, PyObject* name) {
    bw::Ref held = bw::Ref::borrow(target);
    return bw::Ref::steal(PyObject_GetAttr(held.get(), name));
}

bw::Ref call_method(PyObject* target, PyObject* name) {
    bw::Ref held = bw::Ref::borrow(target);
    return bw::Ref::steal(PyObject_CallMethodNoArgs(held.get(), name));
}

// Where the DType's write method was last found (see bw::MethodCache): Column.write calls it per row.
bw::MethodCache dtype_write_method;

// What the bytes join accepts as an item: bytes, or an object exporting a contiguous buffer.
bool is_bytes_like(PyObject* obj) {
    if (PyBytes_CheckExact(obj)) return true;
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        return false;
    }
    PyBuffer_Release(&view);
    return true;
}

// The methods that Python code calls; each runs the built-in behaviour of its table entry.
PyObject* py_skip(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_tell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_clear(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// With the skip-override flag zero, finds the Python-level override that an entry must call instead
// of its built-in behaviour (left empty when there is none).
bool find_override(ColumnObject* self, int skip_dispatch, PyObject* name, PyCFunctionFastWithKeywords builtin,
                   bw::Ref& found) {
    return skip_dispatch ||
           bw::find_override(reinterpret_cast<PyObject*>(self), name, bw::as_cfunction(builtin), found);
}

// The Column method table entries.

void column_skip(ColumnObject* self, int skip_dispatch) {
    bw::Ref override;
    if (!find_override(self, skip_dispatch, constants.skip, py_skip, override)) {
        add_traceback("skip");
        return;
    }
    bw::Ref result = override ? bw::Ref::steal(PyObject_CallNoArgs(override.get()))
                              : call_method(self->dtype, constants.skip);
    if (!result) add_traceback("skip");
}

PyObject* column_read(ColumnObject* self, int skip_dispatch) {
    bw::Ref override;
    if (!find_override(self, skip_dispatch, constants.read, py_read, override)) return failed("read", nullptr);
    if (override) {
        PyObject* rows =
            bw::exact_or_none_result(bw::Ref::steal(PyObject_CallNoArgs(override.get())), &PyList_Type, "list");
        return rows ? rows : failed("read", nullptr);
    }
    bw::Ref cached = bw::Ref::borrow(self->data);
    const int have_rows = PyObject_IsTrue(cached.get());
    if (have_rows < 0) return failed("read", nullptr);
    if (!have_rows) {
        bw::Ref rows = call_method(self->dtype, constants.read);
        if (!rows) return failed("read", nullptr);
        bw::set_field(self->data, rows.get());
    }
    // The check comes after the store: a wrong result stays cached and fails every later read.
    if (!bw::expect_exact_or_none(self->data, &PyList_Type, "list")) return failed("read", nullptr);
    return Py_NewRef(self->data);
}

// pos += added, with pos as a Python int on the left, and the sum stored back as an unsigned 64-bit
// integer. A small non-negative int whose sum stays below 2**64 is added natively, to the same result;
// anything else goes through the interpreter's addition and the conversion, with their errors.
bool add_to_pos(ColumnObject* self, PyObject* added) {
    if (PyLong_CheckExact(added) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(added))) {
        const Py_ssize_t count = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(added));
        const uint64_t sum = self->pos + static_cast<uint64_t>(count);
        if (count >= 0 && sum >= self->pos) {
            self->pos = sum;
            return true;
        }
    }
    bw::Ref pos = bw::Ref::steal(PyLong_FromUnsignedLongLong(self->pos));
    if (!pos) return false;
    bw::Ref total = bw::Ref::steal(PyNumber_InPlaceAdd(pos.get(), added));
    uint64_t value;
    if (!total || !bw::to_u64(total.get(), &value)) return false;
    self->pos = value;
    return true;
}

unsigned long long column_write(ColumnObject* self, PyObject* data, int skip_dispatch) {
    bw::Ref override;
    uint64_t value;
    if (!find_override(self, skip_dispatch, constants.write, py_write, override)) return failed("write", 0ULL);
    if (override) {
        bw::Ref result = bw::Ref::steal(PyObject_CallOneArg(override.get(), data));
        if (!result || !bw::to_u64(result.get(), &value)) return failed("write", 0ULL);
        return value;
    }
    const unsigned long long start = self->pos;
    // The first write counts the column header.
    if (self->pos == 0) {
        bw::Ref header_length = get_attr(self->info, constants.header_length);
        if (!header_length || !bw::to_u64(header_length.get(), &value)) return failed("write", 0ULL);
        self->pos = value;
    }
    bw::Ref dtype = bw::Ref::borrow(self->dtype);
    PyObject* args[] = {dtype.get(), data};
    bw::Ref added = bw::Ref::steal(dtype_write_method.call(constants.write, args, 2));
    if (!added) return failed("write", 0ULL);
    if (!add_to_pos(self, added.get())) return failed("write", 0ULL);
    return self->pos - start;
}

// Adds to pos what the DType's size grew by since `size_before`, keeping the pending exception. A size
// that cannot be had, or that shrank (a row's code cleared the DType), adds nothing.
void count_rows_before_failure(ColumnObject* self, PyObject* dtype, PyObject* size_before) {
    PyObject* failure = PyErr_GetRaisedException();
    bw::Ref size_after = call_method(dtype, constants.tell);
    bw::Ref grown = size_after ? bw::Ref::steal(PyNumber_Subtract(size_after.get(), size_before)) : bw::Ref{};
    if (grown && PyLong_Check(grown.get()) && PyObject_RichCompareBool(grown.get(), constants.zero, Py_GT) == 1) {
        add_to_pos(self, grown.get());
    }
    PyErr_SetRaisedException(failure);
}

// write_many(rows): the rows written as `write` writes them one by one, and the bytes they added.
// With the built-in `write` and a DType that has a write_many of its own, the rows go to that in one
// call, and the header is counted once before them as by the first `write` (only when there are rows).
// Otherwise each row goes through the table's `write` entry, which runs a subclass's write.
unsigned long long column_write_many(ColumnObject* self, PyObject* rows) {
    bw::Ref override;
    if (!find_override(self, 0, constants.write, py_write, override)) return failed("write_many", 0ULL);
    bw::Ref dtype = bw::Ref::borrow(self->dtype);
    bw::Ref dtype_write_many;
    if (!override) {
        PyObject* method = nullptr;
        if (PyObject_GetOptionalAttr(dtype.get(), constants.write_many, &method) < 0) return failed("write_many", 0ULL);
        dtype_write_many = bw::Ref::steal(method);
    }
    unsigned long long added = 0;
    if (!dtype_write_many) {
        bw::Ref iterator = bw::Ref::steal(PyObject_GetIter(rows));
        if (!iterator) return failed("write_many", 0ULL);
        PyObject* item;
        int got;
        while ((got = PyIter_NextItem(iterator.get(), &item)) > 0) {
            bw::Ref row = bw::Ref::steal(item);
            added += self->vtab->write(self, row.get(), 0);
            if (PyErr_Occurred()) return failed("write_many", 0ULL);
        }
        return got == 0 ? added : failed("write_many", 0ULL);
    }
    // The rows are counted first: no rows, no header.
    bw::Ref sequence = bw::rows_of(rows);
    if (!sequence) return failed("write_many", 0ULL);
    if (PySequence_Fast_GET_SIZE(sequence.get()) == 0) return 0;
    const unsigned long long start = self->pos;
    if (self->pos == 0) {
        bw::Ref header_length = get_attr(self->info, constants.header_length);
        uint64_t value;
        if (!header_length || !bw::to_u64(header_length.get(), &value)) return failed("write_many", 0ULL);
        self->pos = value;
    }
    // The DType's size before the rows: if one of them fails, the rows before it stay written, and
    // pos counts them as a loop of write would have.
    bw::Ref size_before = call_method(dtype.get(), constants.tell);
    if (!size_before) PyErr_Clear();
    bw::Ref result = bw::Ref::steal(PyObject_CallOneArg(dtype_write_many.get(), sequence.get()));
    if (!result) {
        if (size_before) count_rows_before_failure(self, dtype.get(), size_before.get());
        return failed("write_many", 0ULL);
    }
    if (!add_to_pos(self, result.get())) return failed("write_many", 0ULL);
    return self->pos - start;
}

unsigned long long column_tell(ColumnObject* self, int skip_dispatch) {
    bw::Ref override;
    uint64_t value;
    if (!find_override(self, skip_dispatch, constants.tell, py_tell, override)) return failed("tell", 0ULL);
    bw::Ref result;
    if (override) {
        result = bw::Ref::steal(PyObject_CallNoArgs(override.get()));
    } else {
        bw::Ref header_length = get_attr(self->info, constants.header_length);
        if (!header_length) return failed("tell", 0ULL);
        bw::Ref size = call_method(self->dtype, constants.tell);
        if (!size) return failed("tell", 0ULL);
        result = bw::Ref::steal(PyNumber_Add(header_length.get(), size.get()));
    }
    if (!result || !bw::to_u64(result.get(), &value)) return failed("tell", 0ULL);
    return value;
}

// The join of `header` and `body`, made from `body` itself when nothing else holds it: it grows in place
// (a large one is moved by the allocator without copying) and its bytes move up behind the header,
// which spares the copy of a whole column into fresh memory. Null without an exception when `body` is
// not an unshared bytes object; null with one when growing failed, and then `body` is gone.
PyObject* prepend_in_place(PyObject* header, bw::Ref& body) {
    PyObject* target = body.get();
    if (!PyBytes_CheckExact(header) || !PyBytes_CheckExact(target) || Py_REFCNT(target) != 1 ||
        PyBytes_GET_SIZE(target) < 2 || PyBytes_GET_SIZE(header) > PY_SSIZE_T_MAX - PyBytes_GET_SIZE(target)) {
        return nullptr;
    }
    const Py_ssize_t header_size = PyBytes_GET_SIZE(header), body_size = PyBytes_GET_SIZE(target);
    target = body.release();
    if (bw::private_api::resize_bytes(&target, header_size + body_size) < 0) return nullptr;
    char* data = PyBytes_AS_STRING(target);
    std::memmove(data + header_size, data, static_cast<size_t>(body_size));
    std::memcpy(data, PyBytes_AS_STRING(header), static_cast<size_t>(header_size));
    return target;
}

PyObject* column_clear(ColumnObject* self, int skip_dispatch) {
    bw::Ref override;
    if (!find_override(self, skip_dispatch, constants.clear, py_clear, override)) return failed("clear", nullptr);
    if (override) {
        PyObject* joined =
            bw::exact_or_none_result(bw::Ref::steal(PyObject_CallNoArgs(override.get())), &PyBytes_Type, "bytes");
        return joined ? joined : failed("clear", nullptr);
    }
    bw::Ref header = get_attr(self->info, constants.header);
    if (!header) return failed("clear", nullptr);
    // Refused before the DType hands out (and forgets) its buffers, with the error the join would
    // raise, so that a bad header does not cost the encoded rows.
    if (!is_bytes_like(header.get())) {
        PyErr_Format(PyExc_TypeError, "sequence item 0: expected a bytes-like object, %.80s found",
                     Py_TYPE(header.get())->tp_name);
        return failed("clear", nullptr);
    }
    bw::Ref parts = bw::Ref::steal(PyList_New(0));
    if (!parts || PyList_Append(parts.get(), header.get()) < 0) return failed("clear", nullptr);
    bw::Ref body = call_method(self->dtype, constants.clear);
    if (!body) return failed("clear", nullptr);
    if (PyObject* joined = prepend_in_place(header.get(), body)) return joined;
    if (PyErr_Occurred() || PyList_Append(parts.get(), body.get()) < 0) return failed("clear", nullptr);
    bw::Ref joined = bw::Ref::steal(PyBytes_Join(constants.empty_bytes, parts.get()));
    return joined ? joined.release() : failed("clear", nullptr);
}

ColumnVTable column_vtable = {column_skip, column_read, column_write, column_tell, column_clear};

PyObject* py_skip(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!bw::bind_none("skip", nargs, kwnames)) return failed("skip", nullptr);
    column_skip(as_column(self), 1);
    return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
}

PyObject* py_read(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!bw::bind_none("read", nargs, kwnames)) return failed("read", nullptr);
    return column_read(as_column(self), 1);
}

PyObject* py_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[1];
    if (!bw::bind({"write", {"data"}, 1}, args, nargs, kwnames, values)) return failed("write", nullptr);
    const unsigned long long added = column_write(as_column(self), values[0], 1);
    return PyErr_Occurred() ? nullptr : PyLong_FromUnsignedLongLong(added);
}

PyObject* py_write_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[1];
    if (!bw::bind({"write_many", {"rows"}, 1}, args, nargs, kwnames, values)) return failed("write_many", nullptr);
    const unsigned long long added = column_write_many(as_column(self), values[0]);
    return PyErr_Occurred() ? nullptr : PyLong_FromUnsignedLongLong(added);
}

PyObject* py_tell(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!bw::bind_none("tell", nargs, kwnames)) return failed("tell", nullptr);
    const unsigned long long size = column_tell(as_column(self), 1);
    return PyErr_Occurred() ? nullptr : PyLong_FromUnsignedLongLong(size);
}

PyObject* py_clear(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!bw::bind_none("clear", nargs, kwnames)) return failed("clear", nullptr);
    return column_clear(as_column(self), 1);
}

PyMethodDef public_methods[] = {
    {"skip", bw::as_cfunction(py_skip), METH_FASTCALL | METH_KEYWORDS, "Skip read native column."},
    {"read", bw::as_cfunction(py_read), METH_FASTCALL | METH_KEYWORDS, "Read data from column."},
    {"write", bw::as_cfunction(py_write), METH_FASTCALL | METH_KEYWORDS, "Write data into column."},
    {"write_many", bw::as_cfunction(py_write_many), METH_FASTCALL | METH_KEYWORDS,
     "Write many rows into column, as write does row by row; return the bytes added."},
    {"tell", bw::as_cfunction(py_tell), METH_FASTCALL | METH_KEYWORDS, "Return current size."},
    {"clear", bw::as_cfunction(py_clear), METH_FASTCALL | METH_KEYWORDS, "Get column data and clean."},
};

// Iteration: __iter__ reads through the table, so a subclass's read runs, then restarts iter_data
// over whatever data now holds; the Column is its own iterator.

PyObject* column_iter(PyObject* op) {
    // data may be this Column again, and a C-level read override (read = list) runs no Python frame.
    bw::RecursionGuard guard(" in Column.__iter__");
    if (!guard) return failed("__iter__", nullptr);
    ColumnObject* self = as_column(op);
    bw::Ref rows = bw::Ref::steal(self->vtab->read(self, 0));
    if (!rows) return failed("__iter__", nullptr);
    bw::Ref data = bw::Ref::borrow(self->data);
    bw::Ref iterator = bw::Ref::steal(PyObject_GetIter(data.get()));
    if (!iterator) return failed("__iter__", nullptr);
    bw::set_field(self->iter_data, iterator.get());
    return Py_NewRef(op);
}

// Returns null without an exception when the rows are exhausted, as the iteration slot may.
PyObject* column_iternext(PyObject* op) {
    // iter_data may be this Column again.
    bw::RecursionGuard guard(" in Column.__next__");
    if (!guard) return failed("__next__", nullptr);
    bw::Ref iterator = bw::Ref::borrow(as_column(op)->iter_data);
    if (!PyIter_Check(iterator.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s object is not an iterator", Py_TYPE(iterator.get())->tp_name);
        return failed("__next__", nullptr);
    }
    PyObject* item = Py_TYPE(iterator.get())->tp_iternext(iterator.get());
    if (!item && PyErr_Occurred()) return failed("__next__", nullptr);
    return item;
}

PyObject* py_next(PyObject* self, PyObject*) {
    PyObject* item = column_iternext(self);
    if (!item && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return item;
}

PyMethodDef slot_methods[] = {
    // Beside the iteration slot, so that the type's __next__ carries its docstring.
    {"__next__", py_next, METH_NOARGS | METH_COEXIST, "Next method."},
    {},
};

// Construction.

int column_init(PyObject* op, PyObject* args, PyObject* kwargs) {
    ColumnObject* self = as_column(op);
    PyObject* values[4];
    if (!bw::bind({"__init__", {"column", "dtype", "fileobj", "total_rows"}, 2}, args, kwargs, values)) {
        return failed("__init__", -1);
    }
    PyObject* const column = values[0];
    PyObject* const dtype_name = values[1];
    uint64_t total_rows = 0;
    if (values[3] && !bw::to_u64(values[3], &total_rows)) return failed("__init__", -1);
    if (!bw::check_argument(column, &PyUnicode_Type, "column") ||
        !bw::check_argument(dtype_name, &PyUnicode_Type, "dtype")) {
        return failed("__init__", -1);
    }
    bw::set_field(self->column, column);
    bw::set_field(self->fileobj, values[2]);
    // The type is exposed before the binding runs; the info module's own import could reach it.
    if (!column_info_type) {
        PyErr_SetString(PyExc_RuntimeError, "Column used before brackwell.common.columns.info.ColumnInfo was bound");
        return failed("__init__", -1);
    }
    bw::Ref rows = bw::Ref::steal(PyLong_FromUnsignedLongLong(total_rows));
    if (!rows) return failed("__init__", -1);
    bw::Ref column_field = bw::Ref::borrow(self->column);
    PyObject* info_args[] = {rows.get(), column_field.get(), dtype_name};
    bw::Ref info = bw::Ref::steal(PyObject_Vectorcall(column_info_type, info_args, 0, constants.column_info_kwnames));
    if (!info) return failed("__init__", -1);
    bw::set_field(self->info, info.get());
    bw::Ref fileobj_field = bw::Ref::borrow(self->fileobj);
    PyObject* make_dtype_args[] = {info.get(), fileobj_field.get()};
    bw::Ref dtype = bw::Ref::steal(
        PyObject_VectorcallMethod(constants.make_dtype, make_dtype_args, 1, constants.make_dtype_kwnames));
    if (!dtype) return failed("__init__", -1);
    bw::set_field(self->dtype, dtype.get());
    bw::set_field(self->data, nullptr);
    bw::set_field(self->iter_data, nullptr);
    self->pos = 0;
    return 0;
}

PyObject* column_new(PyTypeObject* type, PyObject*, PyObject*) {
    // object.__new__ refuses to make an instance of an abstract subclass.
    PyObject* op = (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT)
                       ? PyBaseObject_Type.tp_new(type, constants.empty_tuple, nullptr)
                       : type->tp_alloc(type, 0);
    if (!op) return nullptr;
    as_column(op)->vtab = &column_vtable;
    bw::fill_with_none(op, fields);
    return op;
}

int column_traverse(PyObject* op, visitproc visit, void* arg) { return bw::visit_fields(op, fields, visit, arg); }

int column_clear_references(PyObject* op) {
    bw::clear_fields(op, fields);
    return 0;
}

void column_dealloc(PyObject* op) {
    // A subtype from another extension module that adds a finaliser but keeps this deallocator.
    if (Py_TYPE(op)->tp_finalize && Py_TYPE(op)->tp_dealloc == column_dealloc && !PyObject_GC_IsFinalized(op) &&
        PyObject_CallFinalizerFromDealloc(op) < 0) {
        return;  // resurrected
    }
    PyObject_GC_UnTrack(op);
    bw::release_fields(op, fields);
    Py_TYPE(op)->tp_free(op);
}

// Attributes: one per field, then the row count of the DType.

void refused_assignment(const bw::Field& field) noexcept {
    char operation[64];
    PyOS_snprintf(operation, sizeof operation, "%s.__set__", field.name);
    add_traceback(operation);
}

PyObject* get_total_rows(PyObject* op, void*) {
    // dtype may be this Column again.
    bw::RecursionGuard guard(" in Column.total_rows");
    if (!guard) return failed("total_rows.__get__", nullptr);
    bw::Ref total_rows = get_attr(as_column(op)->dtype, constants.total_rows);
    return total_rows ? total_rows.release() : failed("total_rows.__get__", nullptr);
}

// Filled when the type is set up; the last entry stays the terminator.
PyGetSetDef attributes[std::size(fields) + 2];

PyTypeObject column_type = [] {
    PyTypeObject type = bw::blank_static_type();
    type.tp_name = "brackwell.common.columns.column.Column";
    type.tp_basicsize = sizeof(ColumnObject);
    type.tp_dealloc = column_dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE;
    type.tp_doc = "Column object.";
    type.tp_traverse = column_traverse;
    type.tp_clear = column_clear_references;
    type.tp_iter = column_iter;
    type.tp_iternext = column_iternext;
    type.tp_methods = slot_methods;
    type.tp_init = column_init;
    type.tp_new = column_new;
    return type;
}();

// Pickling.

constexpr auto state_members = bw::in_name_order(fields);

// The checksums are the first 28 bits of the SHA-256, SHA-1 and MD5 digests of the member names in
// state order, joined by spaces.
bw::pickling::Pickled pickled{
    &column_type, module_name, source_file,
    {"__unpickle_Column", 0xd920ff0, {0xd920ff0, 0x176d31f, 0xb5036a5}, state_members},
    nullptr,
};

// Module execution.

// Slot wrappers share the interpreter's description of their slot; the one named here gets a copy of
// that description carrying the docstring.
bool document_slot(const char* name, wrapperbase& own, const char* doc) {
    bw::Ref dict = bw::Ref::steal(PyType_GetDict(&column_type));
    if (!dict) return false;
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(dict.get(), name, &found) < 0) return false;
    bw::Ref wrapper = bw::Ref::steal(found);
    if (wrapper && Py_IS_TYPE(wrapper.get(), &PyWrapperDescr_Type)) {
        auto* descriptor = reinterpret_cast<PyWrapperDescrObject*>(wrapper.get());
        if (descriptor->d_base != &own) {
            own = *descriptor->d_base;
            own.doc = doc;
            descriptor->d_base = &own;
        }
    }
    return true;
}

bool set_up_type(PyObject* module) {
    static wrapperbase init_slot, iter_slot;
    bw::describe_attributes(fields, attributes, bw::set_attribute<refused_assignment>);
    attributes[std::size(fields)] = {"total_rows", get_total_rows, nullptr, "Get total rows.", nullptr};
    column_type.tp_getset = attributes;
    return PyType_Ready(&column_type) == 0 && document_slot("__init__", init_slot, "Class initialization.") &&
           document_slot("__iter__", iter_slot, "Iterator method.") &&
           bw::publish_vtable(&column_type, &column_vtable) &&
           PyModule_AddObjectRef(module, "Column", reinterpret_cast<PyObject*>(&column_type)) == 0 &&
           bw::pickling::bind_to_type<pickled>(module);
}

bool bind_column_info() {
    bw::Ref type = bw::import_type(info_module_name, "ColumnInfo", sizeof(ColumnInfoObject));
    if (!type) return false;
    Py_XSETREF(column_info_type, type.release());
    return bw::import_vtable(column_info_type, &column_info_vtable);
}

bool install_methods() {
    for (PyMethodDef& method : public_methods) {
        if (!bw::install_method(&column_type, &method, module_name)) return false;
    }
    return true;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) { return column_module.create(spec); }

int exec_module(PyObject* module) {
    return column_module.exec(module, make_constants, [module] {
        return set_up_type(module) && bind_column_info() && install_methods() &&
               bw::pickling::add_reconstructor<pickled>(module);
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {},
};

PyModuleDef definition = bw::module_def("column", nullptr, nullptr, slots);

}  // namespace

PyMODINIT_FUNC PyInit_column() { return PyModuleDef_Init(&definition); }
