/*
 * Turns the bytes of ClickHouse columns into Python lists through a tree of readers, where a
 * container drives its children by way of ReadChild. Reading takes two steps over one Source:
 * read_prefix takes versions, modes and type names, then read takes the data of a given number of
 * rows. Variant and Dynamic keep what their prefix said in options.state, under the reader's
 * address, for read to find. Source hides whether bytes lie in memory or come from a Python
 * stream; stream_here and follow_stream bracket calls into Python so that positions agree.
 * set_up_reading must succeed before DType or typed values are used.
 */
#include "core/rows/readers.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "core/types/binary.h"
#include "core/types/families.h"
#include "core/wire/varuint.h"

namespace bw::rows {
namespace {

// Set once by set_up_reading when a module loads; read-only afterwards.
PyObject* dtype_class = nullptr;
// Kept without a reference of its own, like dtype_class, so both classes have to live as long as
// columns are read.
PyTypeObject* typed_class = nullptr;
PyMemberDef* typed_value = nullptr;  // the slots of a typed value
PyMemberDef* typed_type = nullptr;

// A stream is read in pieces of this many bytes, so that a count taken from it is never trusted with
// an allocation before its bytes have arrived.
constexpr Py_ssize_t piece = Py_ssize_t{1} << 16;
// Held as uint64_t so that counts from the stream are compared unsigned, before they are cast to
// Py_ssize_t; a huge count cast first would turn negative and pass.
constexpr uint64_t max_elements = static_cast<uint64_t>(types::max_elements);

// Builds the value from the last byte down, so the result depends neither on the machine's byte
// order nor on the alignment of `bytes`. The bytes 2C 01 followed by six zeros give 0x012C, which
// is 300.
uint64_t load_u64(const unsigned char* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

// The next `size` bytes of the source: EOFError naming `what` (made only then) where it ends first.
template <typename What>
const unsigned char* take_exact(Source& source, std::size_t size, What what) {
    // Set by take only when the source ends early, which is why it is used below only after a null
    // without an exception. An exception from the stream's own read() passes through unchanged.
    std::size_t left;
    const unsigned char* bytes = source.take(size, left);
    if (!bytes && !PyErr_Occurred()) {
        PyErr_Format(PyExc_EOFError, "expected %s of %zu bytes, the stream ends after %zu", what().c_str(), size, left);
    }
    // For a stream these bytes lie in the source's buffer and last until its next take, so callers
    // decode or copy them before they read on.
    return bytes;
}

std::string text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buffer[512];
    const int size = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // vsnprintf returns the full length without the NUL, so 511 characters still fit the buffer
    // and 512 do not. A negative result, a formatting failure, becomes an empty string.
    if (size < static_cast<int>(sizeof buffer)) return std::string(buffer, static_cast<std::size_t>(std::max(size, 0)));
    // One byte more than the text, for the NUL that vsnprintf writes; pop_back removes it again.
    // The arguments are started afresh because the first pass used them up.
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(out.data(), out.size(), format, args);
    va_end(args);
    out.pop_back();
    return out;
}

// A little-endian UInt64 of the stream.
bool take_u64(Source& source, uint64_t& value, const std::string& type_name, const char* what) {
    const unsigned char* bytes = take_exact(source, 8, [&] { return text("%s of %s", what, type_name.c_str()); });
    if (!bytes) return false;
    value = load_u64(bytes);
    return true;
}

// Takes over the reference and hands it back if it is a list. Containers go through their
// children's results with PyList_GET_ITEM and PyList_GET_SIZE, which do not check the type, so
// another object from a Python reader has to be stopped here. Null passes through with its
// exception already set.
PyObject* checked_list(Ref values) {
    if (values && !PyList_Check(values.get())) {
        PyErr_Format(PyExc_TypeError, "a column's rows must be read as a list, not %.200s", Py_TYPE(values.get())->tp_name);
        return nullptr;
    }
    return values.release();
}

// --- Scalars -------------------------------------------------------------------------------------

class ScalarReader final : public Reader {
public:
    ScalarReader(ScalarType type, bool string, bool codec_nullable)
        : type_(std::move(type)), string_(string), codec_nullable_(codec_nullable) {}

    // A scalar column starts directly with its values, so there is nothing to take and the source
    // does not move.
    bool read_prefix(Source&, const ReadOptions&) const override { return true; }

    // Tries the native column decoder first and falls back to a DType object that reads from a
    // Python stream. Both start at the same position, since the source moves only when the native
    // decoder succeeds.
    PyObject* read(Source& source, Py_ssize_t rows, const ReadOptions& options) const override {
        if (rows == 0) return PyList_New(0);
        PyObject* codec = type_.codec.get();
        // The override is None or a tuple, whose item 2 serves a codec_nullable column and item 1
        // the others. It is applied ahead of the type check below, so a replacement of another
        // class takes the slow path.
        if (string_ && options.strings != Py_None) codec = PyTuple_GET_ITEM(options.strings, codec_nullable_ ? 2 : 1);
        // The native decoder needs raw memory and a codec of exactly the table's type. A subclass
        // may override methods, so it goes to the row-by-row path, where its own calls are made.
        if (source.in_memory() && Py_IS_TYPE(codec, type_.table->type)) {
            const BrackwellTypeParams params{type_.length.get(), type_.precision.get(), type_.scale.get(),
                                             type_.tzinfo.get(), type_.enumcase.get()};
            Py_ssize_t used;
            PyObject* values = brackwell_read_column(type_.table, codec, type_.nullable,
                                                     reinterpret_cast<const char*>(source.here()),
                                                     static_cast<Py_ssize_t>(source.left()), rows, &params, &used);
            if (values) {
                // `used` is the number of bytes the column took; without this step the next read
                // would start again at this column's first byte.
                source.advance(static_cast<std::size_t>(used));
                return values;
            }
            // Null without an exception means that the native decoder gave no result but no error
            // either, and the slow path then reads the column from its start.
            if (PyErr_Occurred()) return nullptr;
        }
        // Read row by row, as DType reads a stream: the codec's own errors, and its own calls.
        PyObject* stream = source.stream_here();
        Ref count = stream ? Ref::steal(PyLong_FromSsize_t(rows)) : Ref{};
        if (!count) return nullptr;
        // The order is that of DType's positional arguments. The array only borrows its items,
        // which the source, type_ and `count` keep alive through the call.
        PyObject* args[] = {stream, codec, type_.nullable ? Py_True : Py_False, type_.length.get(), type_.precision.get(),
                            type_.scale.get(), type_.tzinfo.get(), type_.enumcase.get(), count.get()};
        Ref dtype = Ref::steal(PyObject_Vectorcall(dtype_class, args, 9, nullptr));
        Ref values = dtype ? Ref::steal(PyObject_CallMethod(dtype.get(), "read", nullptr)) : Ref{};
        // Called even when DType failed, so that the source catches up with the stream and an
        // exception already raised is kept. Only then is the result looked at.
        if (!source.follow_stream()) return nullptr;
        return checked_list(std::move(values));
    }

    bool native_only() const override { return true; }

private:
    ScalarType type_;
    bool string_, codec_nullable_;
};

// --- Arrays and maps -----------------------------------------------------------------------------

// The end offset of each of `rows` rows, checked: they never decrease, and the last is within the
// limit of elements. The offsets are copied: a stream's bytes last only until its next read.
bool read_offsets(Source& source, Py_ssize_t rows, const std::string& type_name, std::vector<uint64_t>& ends) {
    const auto count = static_cast<std::size_t>(rows);
    const unsigned char* bytes = take_exact(source, 8 * count, [&] {
        return text("the offsets of %zd rows of %s", rows, type_name.c_str());
    });
    if (!bytes) return false;
    ends.resize(count);
    // Offsets are cumulative over the column, so the end of one row is the start of the next. Rows
    // of 2, 0 and 1 elements are stored as 2, 2, 3: an equal offset is an empty row, and only a
    // smaller one is an error.
    uint64_t start = 0;
    for (std::size_t row = 0; row < count; ++row) {
        const uint64_t end = load_u64(bytes + 8 * row);
        if (end < start) {
            PyErr_Format(PyExc_ValueError, "the offsets of %s decrease at row %zu: %" PRIu64 " after %" PRIu64,
                         type_name.c_str(), row, end, start);
            return false;
        }
        ends[row] = start = end;
    }
    // As the offsets do not decrease, checking the last one bounds them all. This has to come
    // before total_of and split_rows cast them to Py_ssize_t.
    if (start > max_elements) {
        PyErr_Format(PyExc_ValueError, "%s claims %" PRIu64 " elements, beyond the limit of %" PRIu64, type_name.c_str(),
                     start, max_elements);
        return false;
    }
    return true;
}

// The last end offset is the element count of all rows together; a column without rows has no
// offsets and no elements.
Py_ssize_t total_of(const std::vector<uint64_t>& ends) { return ends.empty() ? 0 : static_cast<Py_ssize_t>(ends.back()); }

// Each row's elements, a list of its own, sliced from the elements of all rows.
PyObject* split_rows(PyObject* elements, const std::vector<uint64_t>& ends) {
    // With the ends 2, 2, 3 the elements a, b, c become [a, b], [] and [c].
    Ref rows = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ends.size())));
    if (!rows) return nullptr;
    uint64_t start = 0;
    for (std::size_t row = 0; row < ends.size(); ++row) {
        // PyList_GetSlice clamps both bounds to the list, so where the elements came out short the
        // last rows are shorter or empty and nothing is read past the end. PyList_SET_ITEM takes
        // over the new reference.
        PyObject* slice = PyList_GetSlice(elements, static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(ends[row]));
        if (!slice) return nullptr;
        PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(row), slice);
        start = ends[row];
    }
    return rows.release();
}

// Reads an Array column: the end offsets of the rows, then one flat column with the elements of
// all rows. In a nested array the child does the same again, with the element total as its row
// count.
class ArrayReader final : public Reader {
public:
    ArrayReader(std::string type_name, ReadChild element) : type_name_(std::move(type_name)), element_(std::move(element)) {}

    bool read_prefix(Source& source, const ReadOptions& options) const override { return element_.read_prefix(source, options); }

    PyObject* read(Source& source, Py_ssize_t rows, const ReadOptions& options) const override {
        std::vector<uint64_t> ends;
        if (!read_offsets(source, rows, type_name_, ends)) return nullptr;
        Ref elements = Ref::steal(element_.read(source, total_of(ends), options));
        return elements ? split_rows(elements.get(), ends) : nullptr;
    }

    bool native_only() const override { return element_.native_only(); }

private:
    std::string type_name_;
    ReadChild element_;
};

// Reads a Map column: end offsets, then the keys of all rows, then the values of all rows. Both
// children are read with the same total, so position i in one list belongs to position i in the
// other.
class MapReader final : public Reader {
public:
    MapReader(std::string type_name, ReadChild keys, ReadChild values)
        : type_name_(std::move(type_name)), keys_(std::move(keys)), values_(std::move(values)) {}

    bool read_prefix(Source& source, const ReadOptions& options) const override {
        return keys_.read_prefix(source, options) && values_.read_prefix(source, options);
    }

    PyObject* read(Source& source, Py_ssize_t rows, const ReadOptions& options) const override {
        std::vector<uint64_t> ends;
        if (!read_offsets(source, rows, type_name_, ends)) return nullptr;
        const Py_ssize_t total = total_of(ends);
        Ref keys = Ref::steal(keys_.read(source, total, options));
        // The values follow the keys in the source, so the keys must have been read in full. When
        // they fail, their exception is passed on and the source is not touched again.
        Ref values = keys ? Ref::steal(values_.read(source, total, options)) : Ref{};
        if (!values) return nullptr;
        return options.map_pairs ? pairs(keys.get(), values.get(), ends) : dicts(keys.get(), values.get(), ends);
    }

    bool native_only() const override { return keys_.native_only() && values_.native_only(); }

private:
    // Each row as a list of (key, value) tuples, which keeps a key that a row holds twice.
    static PyObject* pairs(PyObject* keys, PyObject* values, const std::vector<uint64_t>& ends) {
        // The shorter column decides, since PyList_GET_ITEM has no bounds check; split_rows then
        // clamps its slices to what there is.
        const Py_ssize_t count = std::min(PyList_GET_SIZE(keys), PyList_GET_SIZE(values));
        Ref all = Ref::steal(PyList_New(count));
        if (!all) return nullptr;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* pair = PyTuple_Pack(2, PyList_GET_ITEM(keys, i), PyList_GET_ITEM(values, i));
            if (!pair) return nullptr;
            PyList_SET_ITEM(all.get(), i, pair);
        }
        return split_rows(all.get(), ends);
    }

    // Each row as a dict. A row holding a key twice, or a key a dict cannot hold, is refused: reading
    // the rows as pairs keeps them.
    PyObject* dicts(PyObject* keys, PyObject* values, const std::vector<uint64_t>& ends) const {
        Ref rows = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ends.size())));
        if (!rows) return nullptr;
        // The entries that both columns really have. `end` is capped by it below, which keeps the
        // unchecked PyList_GET_ITEM in range.
        const auto available = static_cast<uint64_t>(std::min(PyList_GET_SIZE(keys), PyList_GET_SIZE(values)));
        std::size_t repeated = ends.size();  // the first row holding a key twice
        uint64_t start = 0;
        for (std::size_t row = 0; row < ends.size(); ++row) {
            PyObject* map = PyDict_New();
            if (!map) return nullptr;
            // The list owns the dict from here on, so an early return below frees it along with
            // the rows already built. Slots not yet filled are null, which the list's deallocation
            // accepts.
            PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(row), map);
            const uint64_t end = std::min(ends[row], available);
            for (uint64_t i = start; i < end; ++i) {
                if (PyDict_SetItem(map, PyList_GET_ITEM(keys, i), PyList_GET_ITEM(values, i)) == 0) continue;
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;  // keys such as lists, which ClickHouse allows
                // Takes the TypeError out of the interpreter, because PyObject_Str should not run
                // with an exception set; its text then goes into the ValueError.
                Ref error = Ref::steal(PyErr_GetRaisedException());
                Ref message = Ref::steal(PyObject_Str(error.get()));
                if (!message) return nullptr;
                PyErr_Format(PyExc_ValueError,
                             "row %zu of %s has keys that a dict cannot hold (%U): read Map values as pairs to get them",
                             row, type_name_.c_str(), message.get());
                return nullptr;
            }
            // A dict keeps one entry per distinct key, so the keys a, b, a span 3 offsets and
            // leave 2 entries. Only the first such row is remembered and the loop goes on, so a
            // key in a later row that cannot be hashed is reported ahead of the repeat.
            if (repeated == ends.size() && static_cast<uint64_t>(PyDict_GET_SIZE(map)) != ends[row] - start) repeated = row;
            start = ends[row];
        }
        if (repeated != ends.size()) {
            PyErr_Format(PyExc_ValueError,
                         "row %zu of %s holds a key more than once; a dict cannot keep both values: read Map values as "
                         "pairs to get them all",
                         repeated, type_name_.c_str());
            return nullptr;
        }
        return rows.release();
    }

    std::string type_name_;
    ReadChild keys_, values_;
};

// --- Tuples --------------------------------------------------------------------------------------

class TupleReader final : public Reader {
public:
    // `row_type` may be null, which gives plain tuples. Otherwise it must be a tuple subclass, and
    // the reader takes its own reference to it.
    TupleReader(std::string type_name, std::vector<ReadChild> elements, PyObject* row_type)
        : type_name_(std::move(type_name)), elements_(std::move(elements)),
          row_type_(row_type ? Ref::borrow(row_type) : Ref{}) {}

    bool read_prefix(Source& source, const ReadOptions& options) const override {
        // The prefixes follow one another in element order, the same order in which read() takes
        // the columns.
        for (const ReadChild& element : elements_) {
            if (!element.read_prefix(source, options)) return false;
        }
        return true;
    }

    PyObject* read(Source& source, Py_ssize_t rows, const ReadOptions& options) const override {
        if (elements_.empty()) {
            // An empty tuple has no elements to count its rows by: it stores a byte per row.
            if (!take_exact(source, static_cast<std::size_t>(rows), [&] { return text("the rows of %s", type_name_.c_str()); })) {
                return nullptr;
            }
            // The values of those bytes are not looked at. The rows share a single empty tuple,
            // with one reference for each slot, as PyList_SET_ITEM takes one over.
            Ref empty = Ref::steal(PyTuple_New(0));
            Ref all = empty ? Ref::steal(PyList_New(rows)) : Ref{};
            if (!all) return nullptr;
            for (Py_ssize_t row = 0; row < rows; ++row) PyList_SET_ITEM(all.get(), row, Py_NewRef(empty.get()));
            return all.release();
        }
        const auto width = static_cast<Py_ssize_t>(elements_.size());
        std::vector<Ref> columns;
        columns.reserve(elements_.size());
        Py_ssize_t count = rows;  // rows are as many as the shortest column gives
        for (const ReadChild& element : elements_) {
            columns.push_back(Ref::steal(element.read(source, rows, options)));
            if (!columns.back()) return nullptr;
            // With 3 rows asked for and columns of 3 and 2 values, 2 rows are built. The cap keeps
            // the unchecked PyList_GET_ITEM below in range.
            count = std::min(count, PyList_GET_SIZE(columns.back().get()));
        }
        Ref all = Ref::steal(PyList_New(count));
        if (!all) return nullptr;
        auto* type = reinterpret_cast<PyTypeObject*>(row_type_.get());
        for (Py_ssize_t row = 0; row < count; ++row) {
            // tp_alloc skips the class's __new__ and __init__ and gives an object with `width`
            // empty item slots, filled directly below. This relies on the class laying out its
            // items as tuple does.
            PyObject* item = type ? type->tp_alloc(type, width) : PyTuple_New(width);
            if (!item) return nullptr;
            for (Py_ssize_t i = 0; i < width; ++i) {
                PyTuple_SET_ITEM(item, i, Py_NewRef(PyList_GET_ITEM(columns[static_cast<std::size_t>(i)].get(), row)));
            }
            PyList_SET_ITEM(all.get(), row, item);
        }
        return all.release();
    }

    bool native_only() const override {
        return std::all_of(elements_.begin(), elements_.end(), [](const ReadChild& element) { return element.native_only(); });
    }

private:
    std::string type_name_;
    std::vector<ReadChild> elements_;
    Ref row_type_;
};

// --- LowCardinality ------------------------------------------------------------------------------

class LowCardinalityReader final : public Reader {
public:
    LowCardinalityReader(std::string type_name, ReadChild keys, bool nullable)
        : type_name_(std::move(type_name)), keys_(std::move(keys)), nullable_(nullable) {}

    // Only the version of the format is taken here; the flags, the dictionary and the indexes
    // belong to the data.
    bool read_prefix(Source& source, const ReadOptions&) const override {
        uint64_t version;
        if (!take_u64(source, version, type_name_, "the dictionary version")) return false;
        if (version != types::low_cardinality::shared_dictionaries_with_additional_keys) {
            PyErr_Format(PyExc_ValueError, "unknown dictionary serialization version %" PRIu64 " of %s", version,
                         type_name_.c_str());
            return false;
        }
        return true;
    }

    PyObject* read(Source& source, Py_ssize_t rows, const ReadOptions& options) const override {
        namespace lc = types::low_cardinality;
        // A column without rows stores nothing after its prefix, not even the flags, so reading on
        // would take bytes that belong to whatever follows.
        if (rows == 0) return PyList_New(0);
        uint64_t flags, key_count, index_count;
        if (!take_u64(source, flags, type_name_, "the dictionary flags")) return nullptr;
        // The masked bits give the index width as a power of two: 0, 1, 2 and 3 stand for 1, 2, 4
        // and 8 bytes. Greater codes and bits outside `known` are refused, since the layout after
        // them could not be told.
        const uint64_t index_type = flags & lc::index_type_mask;
        const uint64_t known = lc::index_type_mask | lc::has_additional_keys | lc::need_update_dictionary | lc::need_global_dictionary;
        if (index_type > 3 || (flags & ~known)) {
            PyErr_Format(PyExc_ValueError, "unknown dictionary flags 0x%s of %s", text("%" PRIx64, flags).c_str(), type_name_.c_str());
            return nullptr;
        }
        // Only a dictionary that comes with the column can be resolved here, so its keys have to
        // be present and a global dictionary must not be needed.
        if ((flags & lc::need_global_dictionary) || !(flags & lc::has_additional_keys)) {
            PyErr_Format(PyExc_ValueError, "%s refers to a shared dictionary, which Native blocks do not carry (flags 0x%s)",
                         type_name_.c_str(), text("%" PRIx64, flags).c_str());
            return nullptr;
        }
        if (!take_u64(source, key_count, type_name_, "the dictionary size")) return nullptr;
        // Checked while the count is still unsigned, before it is cast and handed to the keys'
        // reader as a number of rows.
        if (key_count > max_elements) {
            PyErr_Format(PyExc_ValueError, "%s claims %" PRIu64 " dictionary entries, beyond the limit of %" PRIu64,
                         type_name_.c_str(), key_count, max_elements);
            return nullptr;
        }
        Ref keys = Ref::steal(keys_.read(source, static_cast<Py_ssize_t>(key_count), options));
        if (!keys || !take_u64(source, index_count, type_name_, "the index count")) return nullptr;
        // The read below takes exactly one index per row, so any other count would leave the
        // source out of step with the column.
        if (index_count != static_cast<uint64_t>(rows)) {
            PyErr_Format(PyExc_ValueError, "%s has %" PRIu64 " indexes for %zd rows", type_name_.c_str(), index_count, rows);
            return nullptr;
        }
        const std::size_t width = std::size_t{1} << index_type;
        const unsigned char* bytes = take_exact(source, width * static_cast<std::size_t>(rows), [&] {
            return text("the indexes of %zd rows of %s", rows, type_name_.c_str());
        });
        if (!bytes) return nullptr;
        std::vector<uint64_t> indexes(static_cast<std::size_t>(rows));
        uint64_t largest = 0;
        for (std::size_t row = 0; row < indexes.size(); ++row) {
            uint64_t index = 0;
            // Little-endian at any width: with 2 bytes per index, 05 01 gives 0x0105, which is
            // 261.
            for (std::size_t byte = width; byte-- > 0;) index = index << 8 | bytes[row * width + byte];
            indexes[row] = index;
            largest = std::max(largest, index);
        }
        const auto entries = static_cast<uint64_t>(PyList_GET_SIZE(keys.get()));
        // Checking the largest index covers them all ahead of the unchecked PyList_GET_ITEM below.
        // The list's own size counts as well, since the keys' reader may have given fewer entries
        // than announced.
        if (largest >= key_count || largest >= entries) {
            PyErr_Format(PyExc_ValueError, "%s has an index %" PRIu64 " beyond its %" PRIu64 " dictionary entries",
                         type_name_.c_str(), largest, key_count);
            return nullptr;
        }
        // Index 0 of a Nullable type's dictionary stands for NULL.
        if (nullable_ && entries) Py_SETREF(reinterpret_cast<PyListObject*>(keys.get())->ob_item[0], Py_NewRef(Py_None));
        Ref values = Ref::steal(PyList_New(rows));
        if (!values) return nullptr;
        // Rows with the same index share one Python object, each through its own reference, so an
        // entry is decoded once however often it occurs.
        for (Py_ssize_t row = 0; row < rows; ++row) {
            PyList_SET_ITEM(values.get(), row, Py_NewRef(PyList_GET_ITEM(keys.get(), static_cast<Py_ssize_t>(indexes[static_cast<std::size_t>(row)]))));
        }
        return values.release();
    }

    bool native_only() const override { return true; }

private:
    std::string type_name_;
    ReadChild keys_;
    bool nullable_;
};


// --- Variant -------------------------------------------------------------------------------------

// A VarUInt of the source, a byte at a time as a stream's length prefixes are read.
bool take_varuint(Source& source, uint64_t& value) {
    // varuint_continues takes in byte i and tells whether another follows; when it stops,
    // `problem` is null or holds the message for a malformed number. The length is not known
    // beforehand, and single bytes leave the source right behind the number.
    value = 0;
    const char* problem;
    for (int i = 0;; ++i) {
        std::size_t left;
        const unsigned char* byte = source.take(1, left);
        if (!byte) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_EOFError, "unexpected end of stream reading a length prefix (needed 1 bytes, got 0)");
            }
            return false;
        }
        if (!varuint_continues(i, *byte, &value, &problem)) break;
    }
    if (problem) {
        PyErr_SetString(PyExc_ValueError, problem);
        return false;
    }
    return true;
}

// The values as typed values of this spelling (a str), in a new list. Each is made as its class's
// __init__ makes it, its two slots set in place: calling the class from C runs __init__ through the
// interpreter, at several times the cost.
PyObject* typed_values(PyObject* values, PyObject* spelling) {
    const Py_ssize_t count = PyList_GET_SIZE(values);
    Ref typed = Ref::steal(PyList_New(count));
    if (!typed) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        // The list takes the object over at once, so a failure while its slots are set frees it
        // with the list. PyMember_SetOne adds its own references to the value and to the spelling,
        // which the new objects share.
        PyObject* value = typed_class->tp_alloc(typed_class, 0);
        if (!value) return nullptr;
        PyList_SET_ITEM(typed.get(), i, value);
        if (PyMember_SetOne(reinterpret_cast<char*>(value), typed_value, PyList_GET_ITEM(values, i)) < 0 ||
            PyMember_SetOne(reinterpret_cast<char*>(value), typed_type, spelling) < 0) {
            return nullptr;
        }
    }
    return typed.release();
}

// Reads a Variant column: one discriminator per row that picks a member type, then for each member
// a dense column of only its own rows. The discriminators 1, 0, NULL, 1 go with one value x of
// member 0 and two values y, z of member 1, and the rows become y, x, None, z.
class VariantReader final : public Reader {
public:
    VariantReader(std::string type_name, std::vector<ReadChild> members, std::vector<Ref> spellings)
        : type_name_(std::move(type_name)), members_(std::move(members)), spellings_(std::move(spellings)) {}

    bool read_prefix(Source& source, const ReadOptions& options) const override {
        uint64_t mode;
        if (!take_u64(source, mode, type_name_, "the discriminators mode")) return false;
        if (mode != types::variant::basic_discriminators && mode != types::variant::compact_discriminators) {
            PyErr_Format(PyExc_ValueError, "unknown discriminators serialization mode %" PRIu64 " of %s", mode,
                         type_name_.c_str());
            return false;
        }
        // The reader itself is const, so the mode goes into the state of this read, where read()
        // looks it up. The members' prefixes follow the mode in the source.
        options.state->set_mode(this, mode);
        for (const ReadChild& member : members_) {
            if (!member.read_prefix(source, options)) return false;
        }
        return true;
    }

    PyObject* read(Source& source, Py_ssize_t rows, const ReadOptions& options) const override {
        // Where no mode was recorded the basic one is assumed, a plain byte per row.
        const uint64_t mode = options.state->mode(this, types::variant::basic_discriminators);
        // A copy, because the members' reads below reuse a stream's buffer while the
        // discriminators are still needed to put the rows in order.
        std::string discriminators;
        if (!read_discriminators(source, rows, mode, discriminators)) return nullptr;

        const std::size_t count = members_.size();
        std::vector<Py_ssize_t> counts(count, 0);
        for (std::size_t row = 0; row < discriminators.size(); ++row) {
            const auto number = static_cast<unsigned char>(discriminators[row]);
            if (number == types::variant::null_discriminator) continue;
            // Has to hold before the number indexes `counts`, and later `columns` and `next`, none
            // of which check bounds. NULL rows are skipped above, as no member stores a value for
            // them.
            if (number >= count) {
                PyErr_Format(PyExc_ValueError, "discriminator %u at row %zu is beyond the %zu types of %s", number, row,
                             count, type_name_.c_str());
                return nullptr;
            }
            ++counts[number];
        }
        std::vector<Ref> columns;
        columns.reserve(count);
        for (std::size_t number = 0; number < count; ++number) {
            // A member without rows has no data, so its reader is not called; the empty list keeps
            // `columns` aligned with the member numbers.
            Ref values = Ref::steal(counts[number] ? members_[number].read(source, counts[number], options) : PyList_New(0));
            // A spelling of None leaves that member's values bare even when typed values are asked
            // for.
            if (values && options.typed && counts[number] && spellings_[number].get() != Py_None) {
                values = Ref::steal(typed_values(values.get(), spellings_[number].get()));
            }
            if (!values) return nullptr;
            columns.push_back(std::move(values));
        }
        for (Ref& values : columns) {
            if (static_cast<std::size_t>(PyList_GET_SIZE(values.get())) == discriminators.size()) return values.release();  // one type holds every row
        }
        // Each row takes the next value of its type's column; the rows end where a column runs out.
        std::vector<Py_ssize_t> next(count, 0);
        const auto size = static_cast<Py_ssize_t>(discriminators.size());
        Ref all = Ref::steal(PyList_New(size));
        if (!all) return nullptr;
        for (Py_ssize_t row = 0; row < size; ++row) {
            const auto number = static_cast<unsigned char>(discriminators[static_cast<std::size_t>(row)]);
            PyObject* value = Py_None;
            if (number != types::variant::null_discriminator) {
                PyObject* column = columns[number].get();
                if (next[number] >= PyList_GET_SIZE(column)) {
                    // The rows left have no items yet, and go.
                    Py_SET_SIZE(all.get(), row);
                    break;
                }
                value = PyList_GET_ITEM(column, next[number]++);
            }
            PyList_SET_ITEM(all.get(), row, Py_NewRef(value));
        }
        return all.release();
    }

    bool native_only() const override {
        return std::all_of(members_.begin(), members_.end(), [](const ReadChild& member) { return member.native_only(); });
    }

private:

    // Fills `out` with one byte per row in either mode. In compact mode 5 rows may come as a
    // granule of 3 with format 1 and the single byte 1, then a granule of 2 with format 0 and the
    // bytes 0, 1; the result is 1, 1, 1, 0, 1.
    bool read_discriminators(Source& source, Py_ssize_t rows, uint64_t mode, std::string& out) const {
        const auto what = [&] { return text("the discriminators of %zd rows of %s", rows, type_name_.c_str()); };
        if (mode == types::variant::basic_discriminators) {
            const unsigned char* bytes = take_exact(source, static_cast<std::size_t>(rows), what);
            if (bytes) out.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(rows));
            return bytes != nullptr;
        }
        // Compact: granules of a row count, a format byte, and one discriminator per row or one for all.
        auto remaining = static_cast<uint64_t>(rows);
        while (remaining) {
            uint64_t granule;
            if (!take_varuint(source, granule)) return false;
            // A granule of zero would bring the loop no nearer to its end, and one beyond
            // `remaining` would wrap the unsigned subtraction that closes it.
            if (granule == 0 || granule > remaining) {
                PyErr_Format(PyExc_ValueError, "a granule of %" PRIu64 " discriminators of %s, where %" PRIu64 " rows remain",
                             granule, type_name_.c_str(), remaining);
                return false;
            }
            const unsigned char* format = take_exact(source, 1, [&] { return text("the granule format of %s", type_name_.c_str()); });
            if (!format) return false;
            if (*format == compact_granule) {
                const unsigned char* shared = take_exact(source, 1, what);
                if (!shared) return false;
                out.append(static_cast<std::size_t>(granule), static_cast<char>(*shared));
            } else if (*format == plain_granule) {
                const unsigned char* bytes = take_exact(source, static_cast<std::size_t>(granule), what);
                if (!bytes) return false;
                out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(granule));
            } else {
                PyErr_Format(PyExc_ValueError, "unknown discriminators granule format %u of %s", *format, type_name_.c_str());
                return false;
            }
            remaining -= granule;
        }
        return true;
    }


    static constexpr unsigned char plain_granule = 0, compact_granule = 1;

    std::string type_name_;
    std::vector<ReadChild> members_;
    // Parallel to members_: read() looks up both with the same number.
    std::vector<Ref> spellings_;
};

// --- Dynamic -------------------------------------------------------------------------------------

// A type in ClickHouse's binary encoding of types, as ClickHouse spells it. From memory the type is
// decoded where it stands, and the source stays there where it is refused; from a stream, a byte at a
// time, so that nothing after the type is taken.
Ref take_binary_type(Source& source) {
    std::string error;
    bool truncated = false;
    std::optional<std::string> name;
    if (source.in_memory()) {
        const unsigned char* pos = source.here();
        name = types::read_binary_type(pos, source.here() + source.left(), error, truncated);
        // `pos` runs ahead on its own, and the source follows by the distance between them only
        // once a name came out.
        if (name) source.advance(static_cast<std::size_t>(pos - source.here()));
    } else {
        std::string taken;
        // The type's length is not known beforehand, so the bytes so far are decoded from the
        // start again after each new one. A truncated result asks for one more byte; a name or any
        // other error ends the loop.
        while (true) {
            const auto* pos = reinterpret_cast<const unsigned char*>(taken.data());
            name = types::read_binary_type(pos, pos + taken.size(), error, truncated);
            if (name || !truncated) break;
            std::size_t left;
            const unsigned char* byte = source.take(1, left);
            if (!byte) {
                if (PyErr_Occurred()) return {};
                // The stream is at its end: `truncated` is still true, so the decoder's message
                // becomes an EOFError below.
                break;
            }
            taken.push_back(static_cast<char>(*byte));
        }
    }
    if (!name) {
        PyErr_SetString(truncated ? PyExc_EOFError : PyExc_ValueError, error.c_str());
        return {};
    }
    return Ref::steal(PyUnicode_FromStringAndSize(name->data(), static_cast<Py_ssize_t>(name->size())));
}

// Reads a Dynamic column, whose types are known only from its prefix. Python hooks turn the type
// names into readers, which are kept in the state of the read. read() then either hands the whole
// column to one Variant reader or, in the flattened form, picks the values by type index.
class DynamicReader final : public Reader {
public:
    DynamicReader(std::string type_name, DynamicReadHooks hooks) : type_name_(std::move(type_name)), hooks_(std::move(hooks)) {}

    bool read_prefix(Source& source, const ReadOptions& options) const override {
        uint64_t version, count;
        if (!take_u64(source, version, type_name_, "the serialization version")) return false;
        if (version == types::dynamic::version_1 || version == types::dynamic::version_2) {
            if (version == types::dynamic::version_1 && !take_varuint(source, count)) return false;  // the count again
            if (!take_varuint(source, count)) return false;
            // Bounds the loop in type_names, which runs `count` times.
            if (count > types::variant::max_types) {
                PyErr_Format(PyExc_ValueError, "%s claims %" PRIu64 " types, beyond the limit of %zu", type_name_.c_str(),
                             count, types::variant::max_types);
                return false;
            }
            Ref names = type_names(source, count, options);
            // The hook runs only with a complete list of names. It gives the reader for a Variant
            // of these types, and that reader's prefix comes next in the source.
            Ref variant = names ? Ref::steal(PyObject_CallOneArg(hooks_.variant_for.get(), names.get())) : Ref{};
            if (!variant) return false;
            ReadChild child = hooks_.adopt(variant.get());
            if (!child.read_prefix(source, options)) return false;
            // Not flattened: types[0] reads the whole column, so no spelling is kept beside it.
            DynamicTypes types{false, {}, {}};
            types.types.push_back(std::move(child));
            options.state->set_types(this, std::move(types));
            return true;
        }
        if (version != types::dynamic::flattened) {
            PyErr_Format(PyExc_ValueError, "unknown serialization version %" PRIu64 " of %s", version, type_name_.c_str());
            return false;
        }
        if (!take_varuint(source, count)) return false;
        if (count > types::dynamic::max_flattened_types) {
            PyErr_Format(PyExc_ValueError, "%s claims %" PRIu64 " types, beyond the limit of %" PRIu64, type_name_.c_str(),
                         count, types::dynamic::max_flattened_types);
            return false;
        }
        Ref names = type_names(source, count, options);
        Ref found = names ? Ref::steal(PyObject_CallOneArg(hooks_.types_for.get(), names.get())) : Ref{};
        // Made into a tuple so that the hook may give any iterable. `reader` and `spelling` below
        // are borrowed from its items, so it has to outlive the loop.
        Ref pairs = found ? Ref::steal(PySequence_Tuple(found.get())) : Ref{};
        if (!pairs) return false;
        DynamicTypes types{true, {}, {}};
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pairs.get()); ++i) {
            PyObject* reader;
            PyObject* spelling;
            if (!PyArg_ParseTuple(PyTuple_GET_ITEM(pairs.get(), i), "OU;a type is (reader, spelling)", &reader, &spelling)) {
                return false;
            }
            // The position in this list is the index that rows use in the data, so the hook has to
            // give the types in the order of their names.
            types.types.push_back(hooks_.adopt(reader));
            types.spellings.push_back(Ref::borrow(spelling));
        }
        // The types' prefixes come after the last type name, which is why they need a loop of
        // their own.
        for (const ReadChild& type : types.types) {
            if (!type.read_prefix(source, options)) return false;
        }
        // Stored last, so a prefix that fails on the way records no types for read() to find.
        options.state->set_types(this, std::move(types));
        return true;
    }

    PyObject* read(Source& source, Py_ssize_t rows, const ReadOptions& options) const override {
        // Null unless this reader's prefix was read with the same state, so read_prefix has to
        // come first, even for a column of zero rows.
        const DynamicTypes* types = options.state->types(this);
        if (!types) {
            PyErr_Format(PyExc_ValueError, "%s has no prefix", type_name_.c_str());
            return nullptr;
        }
        if (!types->flattened) return types->types[0].read(source, rows, options);
        return read_flattened(*types, source, rows, options);
    }

    // Its types are named by each column's prefix.
    bool native_only() const override { return false; }

private:
    // `count` type names, in a new list: as text, or in the binary encoding of types.
    Ref type_names(Source& source, uint64_t count, const ReadOptions& options) const {
        Ref names = Ref::steal(PyList_New(0));
        if (!names) return {};
        for (uint64_t i = 0; i < count; ++i) {
            Ref name = options.binary_types ? take_binary_type(source) : type_name(source);
            if (!name || PyList_Append(names.get(), name.get()) < 0) return {};
        }
        return names;
    }

    Ref type_name(Source& source) const {
        uint64_t size;
        if (!take_varuint(source, size)) return {};
        // Checked while the size is still unsigned and before any of its bytes are asked for.
        if (size > types::dynamic::max_type_name) {
            PyErr_Format(PyExc_ValueError, "a type name of %" PRIu64 " bytes in %s, beyond the limit of %" PRIu64, size,
                         type_name_.c_str(), types::dynamic::max_type_name);
            return {};
        }
        const unsigned char* bytes = take_exact(source, static_cast<std::size_t>(size), [&] {
            return text("a type name of %s", type_name_.c_str());
        });
        if (!bytes) return {};
        // The null error mode is strict, so bytes that are not UTF-8 raise UnicodeDecodeError.
        return Ref::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes), static_cast<Py_ssize_t>(size), nullptr));
    }

    // One index per row into the types, as wide as their number needs; the number itself for NULL.
    PyObject* read_flattened(const DynamicTypes& types, Source& source, Py_ssize_t rows, const ReadOptions& options) const {
        const std::size_t count = types.types.size();
        // The value `count` must fit too, as it marks NULL: 255 types still need 1 byte per index,
        // 256 need 2 and 65536 need 4. Testing `width` first keeps the shift below 64 bits.
        std::size_t width = 1;
        while (width < 8 && count >= uint64_t{1} << (8 * width)) width *= 2;
        const unsigned char* bytes = take_exact(source, width * static_cast<std::size_t>(rows), [&] {
            return text("the type indexes of %zd rows of %s", rows, type_name_.c_str());
        });
        if (!bytes) return nullptr;
        std::vector<uint64_t> indexes(static_cast<std::size_t>(rows));
        // One slot more than there are types: the last counts the NULL rows, so the loop below
        // needs no special case for them. No column is read for it.
        std::vector<Py_ssize_t> counts(count + 1, 0);
        for (std::size_t row = 0; row < indexes.size(); ++row) {
            uint64_t index = 0;
            for (std::size_t i = width; i-- > 0;) index = index << 8 | bytes[row * width + i];
            if (index > count) {
                PyErr_Format(PyExc_ValueError, "type index %" PRIu64 " at row %zu is beyond the %zu types of %s", index, row,
                             count, type_name_.c_str());
                return nullptr;
            }
            indexes[row] = index;
            ++counts[index];
        }
        std::vector<Ref> columns;
        for (std::size_t number = 0; number < count; ++number) {
            Ref values = Ref::steal(counts[number] ? types.types[number].read(source, counts[number], options) : PyList_New(0));
            if (values && options.typed && counts[number]) {
                values = Ref::steal(typed_values(values.get(), types.spellings[number].get()));
            }
            if (!values) return nullptr;
            // The rows below take exactly counts[number] values from this column without a bounds
            // check, so another length is refused here, where a Variant would end its rows early.
            if (PyList_GET_SIZE(values.get()) != counts[number]) {
                PyErr_Format(PyExc_ValueError, "the %U rows of %s read as %zd values, not %zd", types.spellings[number].get(),
                             type_name_.c_str(),
                             PyList_GET_SIZE(values.get()), counts[number]);
                return nullptr;
            }
            columns.push_back(std::move(values));
        }
        std::vector<Py_ssize_t> next(count, 0);
        Ref all = Ref::steal(PyList_New(rows));
        if (!all) return nullptr;
        for (std::size_t row = 0; row < indexes.size(); ++row) {
            const uint64_t index = indexes[row];
            // next[index] is the place of that type's next unused value. With 2 types, the indexes
            // 1, 2, 0, 1 give the first value of type 1, None, the first of type 0 and the second
            // of type 1.
            PyObject* value = index == count ? Py_None : PyList_GET_ITEM(columns[index].get(), next[index]++);
            PyList_SET_ITEM(all.get(), static_cast<Py_ssize_t>(row), Py_NewRef(value));
        }
        return all.release();
    }

    std::string type_name_;
    DynamicReadHooks hooks_;
};

}  // namespace

// --- Sources -------------------------------------------------------------------------------------

Source::Source(const unsigned char* data, std::size_t size, std::size_t position, std::function<Ref()> stream)
    : data_(data), size_(size), position_(position), make_stream_(std::move(stream)) {}

Source::Source(PyObject* stream) : stream_(Ref::borrow(stream)) {}

// Gives the next `size` bytes and moves past them, or null. Null with an exception means that the
// stream failed; null without one means that the source ended, and only then is `left` set, to the
// number of bytes there were. From memory the pointer goes into the block itself; from a stream it
// goes into taken_, which the next call overwrites.
const unsigned char* Source::take(std::size_t size, std::size_t& left) {
    if (data_) {
        // Written as a subtraction because position_ + size could overflow for a large `size`.
        if (size <= size_ - position_) {
            const unsigned char* bytes = data_ + position_;
            position_ += size;
            return bytes;
        }
        left = size_ - position_;
        position_ = size_;
        return nullptr;
    }
    taken_.clear();
    // read() may give less than it was asked for, so the loop goes on until there is enough. A
    // `size` of 200000 asks for 65536 bytes three times and then for 3392, if the requests are met
    // in full.
    while (taken_.size() < size) {
        const auto wanted = static_cast<Py_ssize_t>(std::min<std::size_t>(size - taken_.size(), piece));
        Ref bytes = Ref::steal(PyObject_CallMethod(stream_.get(), "read", "n", wanted));
        if (!bytes) return nullptr;
        if (!PyBytes_Check(bytes.get())) {
            PyErr_Format(PyExc_TypeError, "a stream's read() must give bytes, not %.200s", Py_TYPE(bytes.get())->tp_name);
            return nullptr;
        }
        // Empty bytes are how a Python stream reports its end.
        if (PyBytes_GET_SIZE(bytes.get()) == 0) break;
        taken_.append(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    }
    if (taken_.size() < size) {
        left = taken_.size();
        return nullptr;
    }
    return reinterpret_cast<const unsigned char*>(taken_.data());
}

// Gives a borrowed Python stream that stands where the source stands, or null with an exception.
// Over memory it is made at the first need and then kept, and it is moved on every call because
// take advances position_ without it. A caller that lets Python read from it must call
// follow_stream afterwards.
PyObject* Source::stream_here() {
    if (!data_) return stream_.get();
    if (!stream_) {
        stream_ = make_stream_();
        if (!stream_) return nullptr;
    }
    Ref at = Ref::steal(PyObject_CallMethod(stream_.get(), "seek", "n", static_cast<Py_ssize_t>(position_)));
    return at ? stream_.get() : nullptr;
}

// The counterpart of stream_here: takes over the position at which a Python reader left the
// stream. It gives true only when no exception is pending, so callers can return at once on false.
bool Source::follow_stream() {
    if (!data_) return !PyErr_Occurred();
    // The exception of the reader, if any, is kept while the position is asked.
    PyObject* raised = PyErr_GetRaisedException();
    Ref at = Ref::steal(PyObject_CallMethod(stream_.get(), "tell", nullptr));
    const Py_ssize_t position = at ? PyLong_AsSsize_t(at.get()) : -1;
    if (position < 0 || static_cast<std::size_t>(position) > size_) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "a column's reader went past the end of the buffer");
        // The reader's own exception takes precedence over whatever asking for the position
        // raised.
        if (raised) {
            PyErr_Clear();
            PyErr_SetRaisedException(raised);
        }
        return false;
    }
    // The position moves even where the reader raised, so the source stands where the reading
    // stopped.
    position_ = static_cast<std::size_t>(position);
    if (raised) PyErr_SetRaisedException(raised);
    return !raised;
}

// --- Children ------------------------------------------------------------------------------------

bool ReadChild::read_prefix(Source& source, const ReadOptions& options) const {
    // A native child works on the Source directly. Any other is a Python object, which gets a
    // stream and the options as a Python object, so a read without python_options cannot use it.
    if (native) return native->read_prefix(source, options);
    if (!options.python_options) {
        PyErr_SetString(PyExc_TypeError, "this read cannot hand options to a Python node");
        return false;
    }
    PyObject* stream = source.stream_here();
    Ref done = stream ? Ref::steal(PyObject_CallMethod(object.get(), "read_prefix", "OO", stream, options.python_options)) : Ref{};
    // follow_stream stands first so that it runs even where the call failed; it brings the
    // position along and keeps the exception.
    return source.follow_stream() && done;
}

// Gives a new reference to the child's list, or null with an exception. A Python reader's result
// is checked to be a list but not for its length, so containers cap their loops by the list's size
// or compare it with the count.
PyObject* ReadChild::read(Source& source, Py_ssize_t rows, const ReadOptions& options) const {
    if (native) return native->read(source, rows, options);
    if (!options.python_options) {
        PyErr_SetString(PyExc_TypeError, "this read cannot hand options to a Python node");
        return nullptr;
    }
    PyObject* stream = source.stream_here();
    Ref values = stream ? Ref::steal(PyObject_CallMethod(object.get(), "read", "OnO", stream, rows, options.python_options)) : Ref{};
    if (!source.follow_stream()) return nullptr;
    return checked_list(std::move(values));
}

std::unique_ptr<Reader> scalar_reader(ScalarType type, bool string, bool codec_nullable) {
    return std::make_unique<ScalarReader>(std::move(type), string, codec_nullable);
}

std::unique_ptr<Reader> array_reader(std::string type_name, ReadChild element) {
    return std::make_unique<ArrayReader>(std::move(type_name), std::move(element));
}

std::unique_ptr<Reader> map_reader(std::string type_name, ReadChild keys, ReadChild values) {
    return std::make_unique<MapReader>(std::move(type_name), std::move(keys), std::move(values));
}

std::unique_ptr<Reader> tuple_reader(std::string type_name, std::vector<ReadChild> elements, PyObject* row_type) {
    return std::make_unique<TupleReader>(std::move(type_name), std::move(elements), row_type);
}

std::unique_ptr<Reader> low_cardinality_reader(std::string type_name, ReadChild keys, bool nullable) {
    return std::make_unique<LowCardinalityReader>(std::move(type_name), std::move(keys), nullable);
}

std::unique_ptr<Reader> variant_reader(std::string type_name, std::vector<ReadChild> members, std::vector<Ref> spellings) {
    return std::make_unique<VariantReader>(std::move(type_name), std::move(members), std::move(spellings));
}

std::unique_ptr<Reader> dynamic_reader(std::string type_name, DynamicReadHooks hooks) {
    return std::make_unique<DynamicReader>(std::move(type_name), std::move(hooks));
}

// Checks that `typed` is a class that keeps `value` and `type` in slots, and stores what
// typed_values and the DType path use. A property or plain class attribute is refused, since
// PyMember_SetOne writes through the member definition that only a slot's descriptor has.
bool set_up_reading(PyObject* dtype_type, PyObject* typed) {
    PyMemberDef* slots[2];
    const char* const names[] = {"value", "type"};
    for (int i = 0; i < 2; ++i) {
        Ref slot = PyType_Check(typed) ? Ref::steal(PyObject_GetAttrString(typed, names[i])) : Ref{};
        if (!slot || !Py_IS_TYPE(slot.get(), &PyMemberDescr_Type)) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "typed values must keep their value and type in slots");
            return false;
        }
        slots[i] = reinterpret_cast<PyMemberDescrObject*>(slot.get())->d_member;  // the class keeps its descriptors
    }
    // Assigned only once both slots were found, so a failed call leaves the statics as they were.
    dtype_class = dtype_type;
    typed_class = reinterpret_cast<PyTypeObject*>(typed);
    typed_value = slots[0];
    typed_type = slots[1];
    return true;
}

}  // namespace bw::rows
