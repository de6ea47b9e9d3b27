// The Python object of a nested column's reader, which the rows module presents as
// brackwell.common.dtypes.rows.Reader and the block reader looks into.
#pragma once
#include <Python.h>

#include <memory>

#include "core/rows/readers.h"

namespace bw::rows {

// Makes the Reader and ReadState types ready, once; false with an exception.
bool set_up_reader_type();
// The Reader type, ready once set_up_reader_type has succeeded.
PyTypeObject* reader_class() noexcept;
// The ReadState type (what the prefixes of one read said), ready with the Reader type.
PyTypeObject* read_state_class() noexcept;
// A new Reader object that owns `reader`; null with an exception (MemoryError, or the one a null
// `reader` was made with).
PyObject* wrap_reader(std::unique_ptr<Reader> reader);
// The native reader of a Reader object, or null for any other object.
const Reader* native_reader_of(PyObject* object) noexcept;

}  // namespace bw::rows
