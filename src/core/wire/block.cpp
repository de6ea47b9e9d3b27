/*
 * Reads the framing of a block from a byte buffer, namely its counts, column names and type names,
 * and turns failures into Python exceptions. counts() has to run before body_failure, which quotes
 * the row count it stores, and name() records the current column for where() to report. The
 * readers share one cursor, pos_, and throw BlockFailure when the bytes run out or break a limit.
 * raise_block_error finally joins such a failure with the recorded column.
 */
#include "core/wire/block.h"

#include <algorithm>
#include <utility>

#include "bw/ref.h"
#include "bw/varuint.h"
#include "core/types/binary.h"

namespace bw::wire {

bool Framing::counts() {
    // No bytes left means no further block, which is not an error; once there is a byte, a cut
    // inside either count throws.
    if (pos_ >= size_) return false;
    column_count = varuint("the column count");
    if (column_count > max_columns) {
        throw BlockFailure{"a column count of " + std::to_string(column_count) + " is beyond the limit of " +
                           std::to_string(max_columns), {}};
    }
    rows = varuint("the row count");
    if (rows > max_rows) {
        throw BlockFailure{"a row count of " + std::to_string(rows) + " is beyond the limit of " + std::to_string(max_rows), {}};
    }
    if (column_count == 0 && rows) throw BlockFailure{"a block without columns cannot have rows, found " + std::to_string(rows), {}};
    return true;
}

std::string_view Framing::name(uint64_t index) {
    column_ = static_cast<long long>(index);
    // Cleared before the read, so that a failure inside text() is reported by the column's index,
    // as its name is not known yet.
    named_ = false;
    name_ = text("the column name", "the length of the column name", max_name_bytes);
    named_ = true;
    return name_;
}

std::string_view Framing::type_name() { return text("the type name", "the length of the type name", max_type_bytes); }

std::string Framing::binary_type_name() {
    const std::size_t at = pos_;
    const unsigned char* pos = data_ + at;
    std::string error;
    bool truncated = false;
    std::optional<std::string> text = types::read_binary_type(pos, data_ + size_, error, truncated);
    if (!text) throw BlockFailure{"expected the type in binary: " + error, at, truncated, false};
    // The cursor moves only after the whole type was read; a failure reports the byte where the
    // type began.
    pos_ = static_cast<std::size_t>(pos - data_);
    return std::move(*text);
}

uint64_t Framing::varuint(std::string_view what) {
    const std::size_t at = pos_;
    uint64_t value = 0;
    const char* problem = nullptr;
    for (int i = 0; i < bw::max_varuint_bytes; ++i) {
        if (pos_ >= size_) throw BlockFailure{"expected " + std::string(what) + ": the stream ends inside it", {}, true};
        if (!bw::varuint_continues(i, data_[pos_++], &value, &problem)) {
            // A false return means the number has ended or is malformed, and problem tells which.
            // A number still unfinished after max_varuint_bytes falls out of the loop to the same
            // failure.
            if (problem) break;
            return value;
        }
    }
    const std::string detail = prefixes_ == PrefixErrors::detailed && problem ? problem : "not a valid length prefix";
    // Detailed errors point just past the last byte read, the others at the number's first byte.
    throw BlockFailure{"expected " + std::string(what) + ": " + detail, prefixes_ == PrefixErrors::detailed ? pos_ : at};
}

std::string_view Framing::text(std::string_view what, std::string_view length, uint64_t limit) {
    const uint64_t size = varuint(length);
    const std::size_t at = pos_;
    if (size > limit) {
        throw BlockFailure{std::string(what) + " claims " + std::to_string(size) + " bytes, beyond the limit of " +
                           std::to_string(limit), at};
    }
    // varuint never moves pos_ beyond size_, so this subtraction cannot wrap, as pos_ + size
    // could.
    if (size > size_ - pos_) {
        throw BlockFailure{"expected " + std::string(what) + " of " + std::to_string(size) + " bytes, the stream ends after " +
                           std::to_string(size_ - pos_), {}, true};
    }
    const std::string_view value(reinterpret_cast<const char*>(data_ + pos_), static_cast<std::size_t>(size));
    pos_ += static_cast<std::size_t>(size);
    // Pure ASCII is valid UTF-8 already, so the interpreter is needed only when a byte has its
    // high bit set.
    if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        // Text beyond ASCII is checked by the decoder whose error the failure quotes.
        Gil gil;
        bw::Ref decoded = bw::Ref::steal(PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), nullptr));
        if (!decoded) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw BlockFailure{raised_text(), at, false, true};
            // The Python exception stays set while this unwinds; the last field, caused, tells
            // raise_block_error to pick it up as the cause.
            throw BlockFailure{std::string(what) + " is not UTF-8 text: " + raised_text(), at, false, true};
        }
    }
    return value;
}

BlockFailure Framing::body_failure(std::string_view type, std::size_t at, std::string_view detail, bool caused,
                                   bool truncated) const {
    return {"cannot read " + std::to_string(rows) + " rows of " + std::string(type) + " starting at byte " +
                std::to_string(base_ + static_cast<long long>(at)) + ": " + std::string(detail),
            at, truncated, caused};
}

PyObject* Framing::where() const {
    // None before any column, then the index while a name is being read, then the name. A new
    // reference, or null with an exception set.
    if (column_ < 0) return Py_NewRef(Py_None);
    if (!named_) return PyLong_FromLongLong(column_);
    return PyUnicode_DecodeUTF8(name_.data(), static_cast<Py_ssize_t>(name_.size()), nullptr);
}

std::string raised_text() {
    // The exception is taken out because str() must not run with one pending, and is put back at
    // the end. If str() itself fails, that error is cleared and the text is empty.
    PyObject* error = PyErr_GetRaisedException();
    bw::Ref text = bw::Ref::steal(PyObject_Str(error));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    std::string result = utf8 ? utf8 : "";
    PyErr_Clear();
    PyErr_SetRaisedException(error);
    return result;
}

PyObject* raise_block_error(PyObject* error_type, const BlockFailure& failure, const Framing& framing, std::size_t start) {
    // Taken out before the calls below, which must not start with an exception pending. The result
    // is always null, with either the new error set or whatever building it raised.
    PyObject* cause = failure.caused ? PyErr_GetRaisedException() : nullptr;
    bw::Ref column = bw::Ref::steal(framing.where());
    bw::Ref args = column ? bw::Ref::steal(Py_BuildValue("(s#OnO)", failure.problem.data(), static_cast<Py_ssize_t>(failure.problem.size()),
                                                         column.get(), static_cast<Py_ssize_t>(failure.offset.value_or(start)),
                                                         failure.truncated ? Py_True : Py_False))
                          : bw::Ref{};
    bw::Ref error = args ? bw::Ref::steal(PyObject_Call(error_type, args.get(), nullptr)) : bw::Ref{};
    if (!error) {
        // Nothing has taken the cause over on this path, so its reference is dropped here.
        Py_XDECREF(cause);
        return nullptr;
    }
    if (cause) PyException_SetCause(error.get(), cause);  // steals it
    PyErr_SetRaisedException(error.release());
    return nullptr;
}

}  // namespace bw::wire
