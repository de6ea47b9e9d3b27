// The rows of a scalar type encoded through the codec table: a null flag per row (Nullable only) and
// the values, which go to the codec in runs rather than one call per row. DType's write_many, the
// block writer and the nested-column writers all encode scalar rows this way.
#pragma once
#include <Python.h>

#include <algorithm>
#include <string>

#include "core/codecs/codecs.h"
#include "bw/byte_sink.h"
#include "bw/ref.h"
#include "bw/self_inequality.h"

namespace bw::rows {

// The rows to encode as they stand: taken afresh before each run, as code run by a row (a comparison,
// a method of its type) may change the list that holds them.
struct RowSpan {
    PyObject* const* items;
    Py_ssize_t size;
};

// The rows of a list or tuple.
inline RowSpan span_of(PyObject* sequence) noexcept {
    return {PySequence_Fast_ITEMS(sequence), PySequence_Fast_GET_SIZE(sequence)};
}

// How much of what was encoded is whole rows: their count, and the sinks' sizes after them.
struct WholeRows {
    Py_ssize_t rows = 0;
    Py_ssize_t flag_bytes = 0;
    Py_ssize_t value_bytes = 0;
};

// Whether a NaN row is written as NULL by the codec named `codec_name`: by every type but the floats,
// whose codecs' names hold "Float". -1 with an exception.
inline int nan_is_null(PyObject* codec_name) noexcept {
    const Ref marker = Ref::steal(PyUnicode_FromString("Float"));
    const int is_float = marker ? PyUnicode_Contains(codec_name, marker.get()) : -1;
    return is_float < 0 ? -1 : !is_float;
}

// A scalar type's codec and the parameters it is handed with every value, held for as long as its
// rows are encoded: their code may reassign whatever the caller took them from.
struct ScalarType {
    Ref codec, length, precision, scale, tzinfo, enumcase;
    const BrackwellCodecVTable* table;
    bool nullable;
    bool nan_is_null;  // a NaN row of a type that is not a float is written as NULL

    BrackwellTypeParams params() const noexcept {
        return {length.get(), precision.get(), scale.get(), tzinfo.get(), enumcase.get()};
    }

    // The bytes the values of `rows` rows probably take, to size a sink by: the type's width where it
    // has one (its `length`, taken up to the widest number's), else eight a row. The sinks grow past
    // it as needed.
    Py_ssize_t expected_bytes(Py_ssize_t rows) const noexcept {
        constexpr Py_ssize_t widest = 32;
        int overflow = 0;
        const long long given = length && PyLong_CheckExact(length.get()) ? PyLong_AsLongLongAndOverflow(length.get(), &overflow) : 0;
        const Py_ssize_t width = given > 0 && !overflow ? static_cast<Py_ssize_t>(std::min<long long>(given, widest)) : 8;
        return rows <= PY_SSIZE_T_MAX / width ? width * rows : PY_SSIZE_T_MAX;
    }

    // Appends each row's null flag (Nullable only) to `flags` and its value to `values`, the rows
    // taken in turn as a loop over them takes them, from `rows()`, a RowSpan. Runs of rows that
    // neither the `value != value` test nor the codec runs code for go to the codec at once; any other
    // row is held, tested and encoded alone. A codec that leaves a row to write_into gets shorter runs,
    // down to one row, so that rows it never takes in runs are not gathered again and again; runs it
    // takes whole grow back. False with the exception of the row that failed; `whole` then says what
    // the rows before it left in the sinks (a sink that could not grow has lost its bytes).
    template <typename Rows>
    bool encode_rows(Rows rows, BrackwellByteSink& flags, BrackwellByteSink& values, WholeRows& whole) const noexcept;

    // The values (borrowed, held by the caller) encoded, their null flags appended to `flags` and
    // their bytes to `data`.
    bool encode(PyObject* const* values, Py_ssize_t count, std::string& flags, std::string& data) const;

private:
    // The null flags of the first `count` of `run`, which the codec has encoded, and the rows whole.
    bool add_flags(PyObject* const* run, Py_ssize_t count, BrackwellByteSink& flags, const BrackwellByteSink& values,
                   WholeRows& whole) const noexcept {
        for (Py_ssize_t i = 0; nullable && i < count; ++i) {
            const char flag = run[i] == Py_None ? 1 : 0;
            if (!bw::append(flags, &flag, 1)) return false;
        }
        whole.rows += count;
        whole.flag_bytes = flags.size;
        whole.value_bytes = values.size;
        return true;
    }
};

template <typename Rows>
bool ScalarType::encode_rows(Rows rows, BrackwellByteSink& flags, BrackwellByteSink& values, WholeRows& whole) const noexcept {
    constexpr Py_ssize_t longest_run = 256;
    PyObject* run[longest_run];
    const BrackwellTypeParams type_params = params();
    Py_ssize_t run_length = longest_run;
    for (Py_ssize_t index = 0;;) {
        const RowSpan span = rows();
        Py_ssize_t count = 0;
        for (; count < run_length && index + count < span.size; ++count) {
            PyObject* value = span.items[index + count];
            if (nan_is_null) {
                const int is_nan = bw::known_self_inequality(value);
                if (is_nan < 0) break;
                if (is_nan) value = Py_None;
            }
            run[count] = value;
        }
        const Py_ssize_t done = table->write_many(codec.get(), run, count, &type_params, &values);
        if (!add_flags(run, done, flags, values, whole) || PyErr_Occurred()) return false;
        index += done;
        if (done == count && count > 0) {
            run_length = std::min(2 * run_length, longest_run);
            continue;
        }
        if (done < count) run_length = 1;
        // Nothing has run code since the span was taken.
        if (index >= span.size) return true;
        const Ref row = Ref::borrow(span.items[index]);
        PyObject* value = row.get();
        if (nan_is_null) {
            const int is_nan = bw::is_unequal_to_itself(value);
            if (is_nan < 0) return false;
            if (is_nan) value = Py_None;
        }
        if (table->write_into(codec.get(), value, &type_params, &values) < 0 || !add_flags(&value, 1, flags, values, whole)) {
            return false;
        }
        ++index;
    }
}

}  // namespace bw::rows
