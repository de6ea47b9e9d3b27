// The Codec type and its native entry points, for the modules that call a codec once per row: the
// same work as its methods read and write, without the method call and the argument binding. The
// table serves objects of exactly the type it names: Codec cannot be subclassed and its methods
// cannot be replaced, so for those objects the entries are what a call of the methods by name would
// run.
#pragma once
#include <Python.h>

#include "bw/byte_sink.h"

// The type parameters a codec is given with every value, borrowed; null counts as None.
struct BrackwellTypeParams {
    PyObject* length;
    PyObject* precision;
    PyObject* scale;
    PyObject* tzinfo;
    PyObject* enumcase;
};

struct BrackwellCodecVTable {
    PyTypeObject* type;
    // codec.read(fileobj, *params): a new reference, or null with an exception set.
    PyObject* (*read)(PyObject* codec, PyObject* fileobj, const BrackwellTypeParams* params);
    // codec.write(value, *params): a new reference to bytes, or null with an exception set.
    PyObject* (*write)(PyObject* codec, PyObject* value, const BrackwellTypeParams* params);
    // The values that `rows` calls of read would give on a stream holding the `size` bytes at `data`,
    // decoded from memory into out[0] to out[rows - 1] (new references); returns how many bytes those
    // calls would consume. Returns -1, with nothing left in `out`, whenever the calls would do
    // anything else: fail (too few bytes, a value that read refuses) or run code that could tell the
    // difference (a time zone or an error handler of the caller's own). An exception may then be set,
    // which the caller clears before making the calls itself.
    Py_ssize_t (*read_many)(PyObject* codec, const char* data, Py_ssize_t size, Py_ssize_t rows,
                            const BrackwellTypeParams* params, PyObject** out);
    // codec.write(value, *params), its bytes appended to `sink` instead of returned, for writing many
    // rows into one buffer: 0, or -1 with the exception write would raise and the sink's size as it
    // was (unless growing the sink failed, bw/byte_sink.h).
    int (*write_into)(PyObject* codec, PyObject* value, const BrackwellTypeParams* params, BrackwellByteSink* sink);
    // write_into for values[0], values[1], ... while it succeeds, as long as no value's encoding could
    // run code other than the codec's own (a method of the value's type, an error handler): returns
    // how many values were written. Fewer than `count`: with an exception, the value at that index
    // failed; without one, it is left for write_into, which the caller makes while it holds the value.
    // The sink holds the values written. The values are borrowed: nothing in the call can change
    // what holds them.
    Py_ssize_t (*write_many)(PyObject* codec, PyObject* const* values, Py_ssize_t count,
                             const BrackwellTypeParams* params, BrackwellByteSink* sink);
};

namespace bw::codecs {

// Makes the Codec type ready, once; false with an exception.
bool set_up();
// The Codec type, ready once set_up has succeeded.
PyTypeObject* codec_type() noexcept;
// The table of the objects of `type` when that is exactly Codec, else null.
const BrackwellCodecVTable* table_of(PyTypeObject* type) noexcept;
// The names of the ClickHouse types that have a codec, as a new frozenset; null with an exception.
PyObject* type_names();

}  // namespace bw::codecs

// A whole column of `rows` values decoded from memory by the table of `codec`: from the `size` bytes at
// `data`, which start with the null map (a byte per row, NULL where it is not 0) when `nullable`. Returns
// a new list and sets *used to the bytes the column takes; or null, without an exception, where the table
// declines (too few bytes, a value it refuses, code of the caller's to run: read_many), and with one
// where the list could not be made. Every value takes at least one byte: nothing is allocated for rows
// that the bytes cannot hold. The caller holds the codec and the parameters throughout.
inline PyObject* brackwell_read_column(const BrackwellCodecVTable* table, PyObject* codec, bool nullable,
                                       const char* data, Py_ssize_t size, Py_ssize_t rows,
                                       const BrackwellTypeParams* params, Py_ssize_t* used) noexcept {
    const Py_ssize_t map_size = nullable ? rows : 0;
    if (rows < 0 || size - map_size < rows) return nullptr;
    PyObject* values = PyList_New(rows);
    if (!values) return nullptr;
    // Untracked until every item is in place: the collector may run while the values are made.
    PyObject_GC_UnTrack(values);
    PyObject** items = reinterpret_cast<PyListObject*>(values)->ob_item;
    const Py_ssize_t taken = table->read_many(codec, data + map_size, size - map_size, rows, params, items);
    if (taken < 0) {
        PyErr_Clear();
        Py_DECREF(values);  // read_many left no items
        return nullptr;
    }
    for (Py_ssize_t row = 0; row < map_size; ++row) {
        if (data[row]) Py_SETREF(items[row], Py_NewRef(Py_None));
    }
    PyObject_GC_Track(values);
    *used = map_size + taken;
    return values;
}
