// The dictionary indexes of LowCardinality columns, for the nested-column writer and the dictionaries
// module alike: each value is known by the index its dictionary holds for it, and a value not seen
// before takes the next index.
#pragma once
#include <Python.h>

#include <cstdint>

#include "bw/convert.h"
#include "bw/ref.h"
#include "core/types/families.h"

namespace bw::rows {

// The index of `key`: the one `known` or `added` (dicts of keys to indexes) holds for it, or else the
// next after `start` entries and the entries of `added`, which `added` then records and `is_new`
// says. False with an exception where a lookup fails, a held index is not an unsigned int, or an
// index is beyond what the indexes' width can hold.
inline bool dictionary_index(PyObject* key, PyObject* known, PyObject* added, uint64_t start, uint64_t& index,
                             bool& is_new) noexcept {
    PyObject* found = nullptr;
    int status = PyDict_GetItemRef(known, key, &found);
    if (status == 0) status = PyDict_GetItemRef(added, key, &found);
    if (status < 0) return false;
    const Ref held = Ref::steal(found);
    uint64_t value = start + static_cast<uint64_t>(PyDict_GET_SIZE(added));
    if (status > 0 && !to_u64(held.get(), &value)) return false;
    if (value > types::low_cardinality::max_index) {
        PyErr_SetString(PyExc_OverflowError, "a dictionary holds at most 2**32 values");
        return false;
    }
    if (status == 0) {
        const Ref number = Ref::steal(PyLong_FromUnsignedLongLong(value));
        if (!number || PyDict_SetItem(added, key, number.get()) < 0) return false;
    }
    index = value;
    is_new = status == 0;
    return true;
}

}  // namespace bw::rows
