// The Python face of a nested column's reader (brackwell.common.dtypes.rows.Reader), whose native
// reader the block reader drives itself.
#pragma once
#include <Python.h>

#include "core/rows/readers.h"

struct BrackwellReaderObject {
    PyObject_HEAD
    const bw::rows::Reader* reader;
};
