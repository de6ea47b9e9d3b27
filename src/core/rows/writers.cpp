/*
 * Turns batches of Python values into the bytes of ClickHouse columns, and holds those bytes until
 * the column is written out. Container writers flatten their rows into Python lists, one per
 * child, and hand these down until scalar types encode them through growable string sinks. The
 * staged results mirror the tree, so each commit passes a child's batch back to the child that
 * encoded it. Bodies and prefixes are then gathered by the same walk, in the order ClickHouse
 * reads them. The module-wide classes and the datetime API must be set up before a value is
 * encoded, since the type tests and dictionary keys rely on them.
 */
#include "core/rows/writers.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <datetime.h>

#include "core/rows/dictionary.h"
#include "core/types/families.h"
#include "core/wire/varuint.h"

namespace bw::rows {
namespace {

// Set once by set_up when the module loads; read-only afterwards.
Abstractions abstract{};

// The returned text may lie inside the string `holder` owns, so `holder` must outlive its use. A
// failed lookup gives "?" and clears its exception, as the callers are about to raise one of their
// own.
const char* type_name_of(PyObject* value, Ref& holder) {
    holder = Ref::steal(PyType_GetName(Py_TYPE(value)));
    const char* name = holder ? PyUnicode_AsUTF8(holder.get()) : nullptr;
    if (!name) PyErr_Clear();
    return name ? name : "?";
}

// 1, 0, or -1 with an exception. An abstract class may run Python code to answer, so the test can
// fail and is kept for values that the exact type checks don't settle.
int is_instance(PyObject* value, PyObject* type) noexcept { return PyObject_IsInstance(value, type); }

// Text, bytes and mappings are no rows of elements, though some of them are sequences. 1 when
// `value` may be taken as a sequence of elements, 0 when not, -1 with an exception.
int holds_elements(PyObject* value) noexcept {
    // These come first because str, bytes and bytearray all pass as abstract sequences and would
    // be split into characters or numbers.
    if (PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value)) return 0;
    const int mapping = is_instance(value, abstract.mapping);
    if (mapping != 0) return mapping < 0 ? -1 : 0;
    return is_instance(value, abstract.sequence);
}

// The end offset of each row, after the rows committed so far, appended to the column's offsets.
void add_ends(std::vector<uint64_t>& offsets, const std::vector<uint64_t>& lengths) {
    // Offsets are running totals over the whole column, not per batch: with offsets 2, 5 held,
    // lengths 3, 0 add 8, 8. An empty row repeats the offset before it.
    uint64_t end = offsets.empty() ? 0 : offsets.back();
    for (uint64_t length : lengths) offsets.push_back(end += length);
}

bool append_offsets(PyObject* parts, const std::vector<uint64_t>& offsets) {
    std::string bytes;
    bytes.reserve(8 * offsets.size());
    for (uint64_t offset : offsets) append_u64(bytes, offset);
    return append_bytes(parts, bytes);
}

// --- Scalars -------------------------------------------------------------------------------------

class ScalarWriter final : public Writer {
public:
    explicit ScalarWriter(ScalarType type) : type_(std::move(type)) {}

    std::unique_ptr<Staged> encode(PyObject* const* values, Py_ssize_t count) override {
        auto batch = std::make_unique<ScalarBatch>();
        // On failure the half-filled batch is dropped here, and the writer's own bytes have not
        // been touched.
        if (!type_.encode(values, count, batch->flags, batch->data)) return {};
        return batch;
    }
    bool commit(Staged& staged) override {
        auto& batch = static_cast<ScalarBatch&>(staged);
        take(flags_, batch.flags);
        take(data_, batch.data);
        return true;
    }
    Py_ssize_t size() const override { return static_cast<Py_ssize_t>(flags_.size() + data_.size()); }
    bool body(PyObject* parts) const override {
        // The null map goes out as a part of its own before the values, and only for a Nullable
        // type.
        return (!type_.nullable || append_bytes(parts, flags_)) && append_bytes(parts, data_);
    }
    bool prefix(std::string&) const override { return true; }
    bool fixed_prefix() const override { return true; }
    // Lets a parent fill a ScalarBatch itself and pass it to commit, which casts whatever it is
    // given to that type.
    const ScalarType* scalar_type() const override { return &type_; }

private:
    ScalarType type_;
    std::string flags_, data_;  // Nullable: the null map of all rows, then their values
};

// --- Arrays and maps -----------------------------------------------------------------------------

struct ArrayBatch : Staged {
    std::vector<uint64_t> lengths;
    std::vector<std::unique_ptr<Staged>> children;
};

// Encodes the elements of all rows as one batch of the child. Rows [1, 2], [], [3] stage lengths
// 2, 0, 1 and hand the child 1, 2, 3; commit on an empty column turns the lengths into offsets 2,
// 2, 3.
class ArrayWriter final : public Writer {
public:
    ArrayWriter(std::string type_name, Child element) : type_name_(std::move(type_name)), element_(std::move(element)) {}

    std::unique_ptr<Staged> encode(PyObject* const* values, Py_ssize_t count) override {
        auto batch = std::make_unique<ArrayBatch>();
        batch->lengths.resize(static_cast<std::size_t>(count));
        // The list owns the elements while the child encodes them, because a child only borrows
        // its values. Elements made while iterating a row may have no other owner.
        Ref elements = Ref::steal(PyList_New(0));
        if (!elements) return {};
        for (Py_ssize_t row = 0; row < count; ++row) {
            if (!append_elements(values[row], type_name_, elements.get(), &batch->lengths[row])) return {};
        }
        auto inner = element_.encode(elements.get());
        if (!inner) return {};
        batch->children.push_back(std::move(inner));
        return batch;
    }
    bool commit(Staged& staged) override {
        auto& batch = static_cast<ArrayBatch&>(staged);
        // The child goes first: if it fails, no offsets are added that would count elements it
        // doesn't hold.
        if (!element_.commit(*batch.children[0])) return false;
        add_ends(offsets_, batch.lengths);
        return true;
    }
    Py_ssize_t size() const override {
        const Py_ssize_t inner = element_.size();
        // Eight bytes for the UInt64 offset of each row, plus the elements. A child's -1 is passed
        // on rather than added in.
        return inner < 0 ? -1 : static_cast<Py_ssize_t>(8 * offsets_.size()) + inner;
    }
    bool body(PyObject* parts) const override { return append_offsets(parts, offsets_) && element_.body(parts); }
    // An array has no state of its own to announce, so its prefix is just its element's.
    bool prefix(std::string& out) const override { return element_.prefix(out); }
    bool fixed_prefix() const override { return element_.fixed_prefix(); }

private:
    std::string type_name_;
    Child element_;
    std::vector<uint64_t> offsets_;
};

// The (key, value) pairs of one Map row appended to `keys` and `values`: a mapping's items, or any
// sequence of pairs.
bool append_pairs(PyObject* value, const std::string& type_name, PyObject* keys, PyObject* values, uint64_t* count) {
    // Only an exact dict is read directly. A subclass may override items(), so it takes the
    // mapping path below. Appending to the lists runs none of the value's code, so the dict can't
    // change during the walk.
    if (PyDict_CheckExact(value)) {
        Py_ssize_t position = 0;
        PyObject *key, *item;
        while (PyDict_Next(value, &position, &key, &item)) {
            if (PyList_Append(keys, key) < 0 || PyList_Append(values, item) < 0) return false;
        }
        *count = static_cast<uint64_t>(PyDict_GET_SIZE(value));
        return true;
    }
    const int mapping = is_instance(value, abstract.mapping);
    if (mapping < 0) return false;
    Ref pairs = Ref::steal(PyList_New(0));
    if (!pairs) return false;
    if (mapping) {
        pairs = Ref::steal(PyMapping_Items(value));
        if (!pairs) return false;
    } else if (!append_elements(value, type_name, pairs.get(), count)) {
        return false;
    }
    const Py_ssize_t size = PyList_GET_SIZE(pairs.get());
    // Pairs from a sequence are all checked before the first one is split.
    for (Py_ssize_t i = 0; !mapping && i < size; ++i) {
        PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
        // Only tuples and lists count as pairs, so a two-letter string is refused rather than
        // split into a key and a value. A subclass whose len() raises gives -1, which also lands
        // here; its exception is cleared in favour of the TypeError.
        if (!(PyTuple_Check(pair) || PyList_Check(pair)) || PySequence_Size(pair) != 2) {
            PyErr_Clear();
            Ref holder;
            PyErr_Format(PyExc_TypeError, "expected a dict or (key, value) pairs for %s, got an item of type %s",
                         type_name.c_str(), type_name_of(pair, holder));
            return false;
        }
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
        Ref key = Ref::steal(PySequence_GetItem(pair, 0));
        // The second item is fetched only if the first was, so that no Python call is made with an
        // exception pending. An empty `item` then stands for either failure.
        Ref item = key ? Ref::steal(PySequence_GetItem(pair, 1)) : Ref{};
        if (!item || PyList_Append(keys, key.get()) < 0 || PyList_Append(values, item.get()) < 0) return false;
    }
    *count = static_cast<uint64_t>(size);
    return true;
}

// Stored like an array whose elements are split over two columns: one set of offsets serves both
// keys and values. Rows {a: 1, b: 2} and {c: 3} give keys a, b, c, values 1, 2, 3 and offsets 2,
// 3.
class MapWriter final : public Writer {
public:
    MapWriter(std::string type_name, Child keys, Child values)
        : type_name_(std::move(type_name)), keys_(std::move(keys)), values_(std::move(values)) {}

    std::unique_ptr<Staged> encode(PyObject* const* rows, Py_ssize_t count) override {
        auto batch = std::make_unique<ArrayBatch>();
        batch->lengths.resize(static_cast<std::size_t>(count));
        Ref keys = Ref::steal(PyList_New(0));
        Ref values = Ref::steal(PyList_New(0));
        if (!keys || !values) return {};
        for (Py_ssize_t row = 0; row < count; ++row) {
            if (!append_pairs(rows[row], type_name_, keys.get(), values.get(), &batch->lengths[row])) return {};
        }
        // The order matters: commit takes batch 0 as the keys' and batch 1 as the values'.
        for (auto [child, column] : {std::pair{&keys_, keys.get()}, std::pair{&values_, values.get()}}) {
            auto inner = child->encode(column);
            if (!inner) return {};
            batch->children.push_back(std::move(inner));
        }
        return batch;
    }
    bool commit(Staged& staged) override {
        auto& batch = static_cast<ArrayBatch&>(staged);
        // Both children must have taken their batch before the shared offsets grow.
        if (!keys_.commit(*batch.children[0]) || !values_.commit(*batch.children[1])) return false;
        add_ends(offsets_, batch.lengths);
        return true;
    }
    Py_ssize_t size() const override {
        const Py_ssize_t keys = keys_.size();
        const Py_ssize_t values = keys < 0 ? -1 : values_.size();
        return values < 0 ? -1 : static_cast<Py_ssize_t>(8 * offsets_.size()) + keys + values;
    }
    bool body(PyObject* parts) const override {
        return append_offsets(parts, offsets_) && keys_.body(parts) && values_.body(parts);
    }
    bool prefix(std::string& out) const override { return keys_.prefix(out) && values_.prefix(out); }
    bool fixed_prefix() const override { return keys_.fixed_prefix() && values_.fixed_prefix(); }

private:
    std::string type_name_;
    Child keys_, values_;
    std::vector<uint64_t> offsets_;
};

// --- Tuples --------------------------------------------------------------------------------------

struct TupleBatch : Staged {
    std::vector<std::unique_ptr<Staged>> children;
    Py_ssize_t rows = 0;
};

// Transposes rows into one column per element and keeps no bytes of its own, except for the tuple
// without elements, whose rows no child can count.
class TupleWriter final : public Writer {
public:
    TupleWriter(std::string type_name, std::vector<Child> elements)
        : type_name_(std::move(type_name)), elements_(std::move(elements)) {}

    std::unique_ptr<Staged> encode(PyObject* const* values, Py_ssize_t count) override {
        // Run even when there are no elements, so that each row is still checked to be an empty
        // sequence.
        Ref columns = split_tuples(type_name_, static_cast<Py_ssize_t>(elements_.size()), values, count);
        if (!columns) return {};
        auto batch = std::make_unique<TupleBatch>();
        batch->rows = count;
        for (std::size_t i = 0; i < elements_.size(); ++i) {
            auto inner = elements_[i].encode(PyList_GET_ITEM(columns.get(), static_cast<Py_ssize_t>(i)));
            if (!inner) return {};
            batch->children.push_back(std::move(inner));
        }
        return batch;
    }
    bool commit(Staged& staged) override {
        auto& batch = static_cast<TupleBatch&>(staged);
        for (std::size_t i = 0; i < elements_.size(); ++i) {
            if (!elements_[i].commit(*batch.children[i])) return false;
        }
        // With elements the children carry the row count, and the placeholders stay at 0.
        if (elements_.empty()) placeholders_ += batch.rows;
        return true;
    }
    Py_ssize_t size() const override {
        // One byte per placeholder, matching what body writes after the elements.
        Py_ssize_t total = placeholders_;
        for (const Child& element : elements_) {
            const Py_ssize_t size = element.size();
            if (size < 0) return -1;
            total += size;
        }
        return total;
    }
    bool body(PyObject* parts) const override {
        for (const Child& element : elements_) {
            if (!element.body(parts)) return false;
        }
        // An empty tuple has no elements to count its rows by: ClickHouse stores a byte per row for
        // it, the digit '0'.
        return append_bytes(parts, std::string(static_cast<std::size_t>(placeholders_), '0'));
    }
    bool prefix(std::string& out) const override {
        for (const Child& element : elements_) {
            if (!element.prefix(out)) return false;
        }
        return true;
    }
    bool fixed_prefix() const override {
        return std::all_of(elements_.begin(), elements_.end(), [](const Child& element) { return element.fixed_prefix(); });
    }

private:
    std::string type_name_;
    std::vector<Child> elements_;
    Py_ssize_t placeholders_ = 0;
};

// --- LowCardinality ------------------------------------------------------------------------------

// What a dictionary knows a value by: values that are equal and write the same bytes share an entry.
// Equality alone would merge 0.0 with -0.0; keep apart a str and its UTF-8 bytes; and merge the two
// instants an hour apart that a zone shows alike when its clocks go back (aware datetimes compare by
// wall time, fold aside), which their instant in UTC keeps apart.
Ref dictionary_key(PyObject* value) {
    // The hex form tells the signs of zero apart, "0x0.0p+0" from "-0x0.0p+0", and gives all NaNs
    // the key "nan", though NaN is not equal to itself. Packing it with the float type keeps it
    // from matching a str of the same text.
    if (PyFloat_CheckExact(value)) {
        Ref hex = Ref::steal(PyObject_CallMethod(value, "hex", nullptr));
        return hex ? Ref::steal(PyTuple_Pack(2, reinterpret_cast<PyObject*>(&PyFloat_Type), hex.get())) : Ref{};
    }
    if (PyBytes_Check(value)) {
        return Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value), "surrogateescape"));
    }
    // A bytearray can't be hashed, so it needs the decoded text as its key in any case.
    if (PyByteArray_Check(value)) {
        return Ref::steal(PyUnicode_DecodeUTF8(PyByteArray_AS_STRING(value), PyByteArray_GET_SIZE(value), "surrogateescape"));
    }
    if (PyDateTime_Check(value)) {
        Ref zone = Ref::steal(PyObject_GetAttrString(value, "tzinfo"));
        if (!zone) return {};
        // Only aware datetimes are converted. A naive one has no zone to convert from and is its
        // own key.
        if (zone.get() != Py_None) return Ref::steal(PyObject_CallMethod(value, "astimezone", "O", abstract.utc));
    }
    // The value is its own key and must be hashable. None comes through here too, and finds the
    // entry start made for NULL.
    return Ref::borrow(value);
}

// The indexes already number the whole dictionary, counted on from key_count_ as encode saw it. A
// batch must therefore be committed before the next one is encoded, or both would give the same
// indexes to different keys.
struct DictionaryBatch : Staged {
    Ref added;  // key: index, for the keys this batch adds
    std::string keys;
    std::vector<uint32_t> indexes;
};

// Keeps one dictionary for all rows of the column. A value is encoded once, when its key first
// appears, and each row holds only an index; the width of the indexes is settled in body, when the
// number of entries is known.
class LowCardinalityWriter final : public Writer {
public:
    LowCardinalityWriter(ScalarType keys, bool nullable) : keys_(std::move(keys)), nullable_(nullable) {}

    // Must succeed before the first encode. A Nullable column starts with NULL at 0 and the
    // default at 1, any other with the default at 0.
    bool start(PyObject* default_value) {
        // NULL's placeholder and the default value, which every dictionary starts with.
        PyObject* fixed[] = {default_value, default_value};
        key_count_ = nullable_ ? 2 : 1;
        std::string unused;
        // Encodes the default once or twice. In a Nullable column the first copy only fills the
        // slot of index 0, which stands for NULL.
        if (!keys_.encode(fixed, static_cast<Py_ssize_t>(key_count_), unused, key_bytes_)) return false;
        lookup_ = Ref::steal(PyDict_New());
        Ref key = lookup_ ? dictionary_key(default_value) : Ref{};
        // The default is always the last of the starting entries: index 1 if Nullable, otherwise
        // 0.
        Ref index = key ? Ref::steal(PyLong_FromUnsignedLongLong(key_count_ - 1)) : Ref{};
        if (!index || PyDict_SetItem(lookup_.get(), key.get(), index.get()) < 0) return false;
        if (!nullable_) return true;
        Ref null_index = Ref::steal(PyLong_FromLong(0));
        return null_index && PyDict_SetItem(lookup_.get(), Py_None, null_index.get()) == 0;
    }

    // On a fresh Nullable column, rows None, "a", "a", "b" (neither being the default) give
    // indexes 0, 2, 2, 3 and encode only "a" and "b". New keys stay in the batch's own dict, so a
    // failure leaves `lookup_` as it was.
    std::unique_ptr<Staged> encode(PyObject* const* values, Py_ssize_t count) override {
        auto batch = std::make_unique<DictionaryBatch>();
        batch->added = Ref::steal(PyDict_New());
        Ref fresh = Ref::steal(PyList_New(0));  // a value for each new key, in the order of their first rows
        if (!batch->added || !fresh) return {};
        batch->indexes.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t row = 0; row < count; ++row) {
            Ref key = dictionary_key(values[row]);
            if (!key) return {};
            uint64_t index;
            bool is_new;
            if (!dictionary_index(key.get(), lookup_.get(), batch->added.get(), key_count_, index, is_new) ||
                (is_new && PyList_Append(fresh.get(), values[row]) < 0)) {
                return {};
            }
            batch->indexes.push_back(static_cast<uint32_t>(index));
        }
        std::string unused;
        // Only the new values are encoded, in index order, so their bytes can simply follow those
        // of the entries already held.
        if (!keys_.encode(PySequence_Fast_ITEMS(fresh.get()), PyList_GET_SIZE(fresh.get()), unused, batch->keys)) return {};
        return batch;
    }
    bool commit(Staged& staged) override {
        auto& batch = static_cast<DictionaryBatch&>(staged);
        // This step can fail with an exception, so it comes before the count, the key bytes and
        // the indexes change.
        if (PyDict_Update(lookup_.get(), batch.added.get()) < 0) return false;
        key_count_ += static_cast<uint64_t>(PyDict_GET_SIZE(batch.added.get()));
        key_bytes_ += batch.keys;
        indexes_.insert(indexes_.end(), batch.indexes.begin(), batch.indexes.end());
        return true;
    }
    Py_ssize_t size() const override {
        // Without rows the body is empty, even though the dictionary already holds its starting
        // entries.
        if (indexes_.empty()) return 0;
        // 24 bytes for three UInt64 values: the flags with the index type, the number of keys and
        // the number of rows. Index types 0, 1 and 2 take 1, 2 and 4 bytes a row.
        return static_cast<Py_ssize_t>(24 + key_bytes_.size() + indexes_.size() * (std::size_t{1} << index_type()));
    }
    bool body(PyObject* parts) const override {
        if (indexes_.empty()) return true;
        namespace lc = types::low_cardinality;
        const unsigned type = index_type();
        const std::size_t width = std::size_t{1} << type;
        std::string head;
        append_u64(head, type | lc::has_additional_keys | lc::need_update_dictionary);
        append_u64(head, key_count_);
        std::string tail;
        append_u64(tail, indexes_.size());
        tail.reserve(8 + width * indexes_.size());
        for (uint32_t index : indexes_) {
            // Lowest byte first: index 300 at width 2 is written as 0x2C, 0x01.
            for (std::size_t byte = 0; byte < width; ++byte) tail.push_back(static_cast<char>(index >> (8 * byte)));
        }
        return append_bytes(parts, head) && append_bytes(parts, key_bytes_) && append_bytes(parts, tail);
    }
    bool prefix(std::string& out) const override {
        append_u64(out, types::low_cardinality::shared_dictionaries_with_additional_keys);
        return true;
    }
    bool fixed_prefix() const override { return true; }

private:
    // ClickHouse widens the indexes once the dictionary holds as many entries as their type has
    // values: 256 entries take UInt16 indexes, though 255 is the largest index.
    unsigned index_type() const { return key_count_ < (1u << 8) ? 0 : key_count_ < (1u << 16) ? 1 : 2; }

    ScalarType keys_;
    bool nullable_;
    Ref lookup_;  // dictionary key: index, of every entry so far; NULL's is 0
    // Includes the starting entries, so it is 1 or 2 before any row is written.
    uint64_t key_count_ = 0;
    // The encoded entries in index order.
    std::string key_bytes_;
    std::vector<uint32_t> indexes_;
};

}  // namespace

// Starts with size and capacity both at the string's length: bytes already there are kept, and
// there is no spare room until grow makes some.
StringSink::StringSink(std::string& out) noexcept
    : BrackwellByteSink{out.data(), static_cast<Py_ssize_t>(out.size()), static_cast<Py_ssize_t>(out.size()), grow}, out_(out) {}

// Called through a plain function pointer, so running out of memory is turned into a MemoryError
// and -1 rather than thrown.
int StringSink::grow(BrackwellByteSink* base, Py_ssize_t extra) noexcept {
    auto* sink = static_cast<StringSink*>(base);
    try {
        const std::size_t wanted = static_cast<std::size_t>(sink->size) + static_cast<std::size_t>(extra);
        // Resized, not reserved, because encoders write straight into the buffer and may only
        // touch bytes within the string's size. At least doubling keeps repeated growth cheap:
        // with 10 of 16 bytes used and 4 more wanted, it becomes 32.
        sink->out_.resize(std::max(wanted, 2 * sink->out_.size()));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    // The resize may have moved the buffer, so the old pointer must not be used again.
    sink->data = sink->out_.data();
    sink->capacity = static_cast<Py_ssize_t>(sink->out_.size());
    return 0;
}

void take(std::string& out, std::string& more) {
    if (out.empty()) {
        out.swap(more);  // a column's first batch: its bytes as they are
    } else {
        out += more;
    }
}

// The elements of a value written to an Array-like column, appended to `out`: any sequence but text,
// bytes and mappings, its elements as iterating it gives them.
bool append_elements(PyObject* value, const std::string& type_name, PyObject* out, uint64_t* count) {
    // Exact lists and tuples can be read in place. A subclass may iterate differently from what it
    // stores, so it goes through iteration below.
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
        PyObject* const* items = PySequence_Fast_ITEMS(value);
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (PyList_Append(out, items[i]) < 0) return false;
        }
        *count = static_cast<uint64_t>(size);
        return true;
    }
    // Subclasses of list and tuple are sequences without asking the abstract classes.
    const int usable = PyList_Check(value) || PyTuple_Check(value) ? 1 : holds_elements(value);
    if (usable < 0) return false;
    if (!usable) {
        Ref holder;
        PyErr_Format(PyExc_TypeError, "expected a list for %s, got %s", type_name.c_str(), type_name_of(value, holder));
        return false;
    }
    // Iterates the value once into a tuple, so the count is that of the elements really appended,
    // whatever its len() says.
    Ref items = Ref::steal(PySequence_Tuple(value));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        // On failure `out` keeps what was appended so far. The array and map writers then drop the
        // whole list.
        if (PyList_Append(out, PyTuple_GET_ITEM(items.get(), i)) < 0) return false;
    }
    *count = static_cast<uint64_t>(PyTuple_GET_SIZE(items.get()));
    return true;
}

void append_u64(std::string& out, uint64_t value) {
    char bytes[8];
    // Shifting gives the same layout whatever the machine's byte order: 258 becomes 2, 1 and six
    // zero bytes.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    out.append(bytes, 8);
}

void append_string(std::string& out, std::string_view text) {
    char varuint[max_varuint_bytes];
    // The length counts bytes, not characters.
    out.append(varuint, static_cast<std::size_t>(encode_varuint(text.size(), varuint)));
    out.append(text);
}

void append_prefix_start(std::string& out, uint64_t version, std::size_t count) {
    append_u64(out, version);
    char varuint[max_varuint_bytes];
    // Encoded once and appended twice. For a count of 3 the whole start is ten bytes: the
    // version's eight, then 3 and 3.
    const auto size = static_cast<std::size_t>(encode_varuint(count, varuint));
    out.append(varuint, size);
    out.append(varuint, size);
}

bool append_bytes(PyObject* parts, const std::string& data) {
    // Copies the bytes, so the writer can go on growing its string after the parts are handed out.
    // Empty data still adds an empty part.
    Ref chunk = Ref::steal(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
    return chunk && PyList_Append(parts, chunk.get()) == 0;
}

bool ScalarType::encode(PyObject* const* values, Py_ssize_t count, std::string& flags, std::string& data) const {
    // The sinks trim both strings when they go out of scope, on failure too, so the strings have
    // their true length only once this returns.
    StringSink flag_sink(flags), data_sink(data);
    WholeRows whole;
    return encode_rows([=] { return RowSpan{values, count}; }, flag_sink, data_sink, whole);
}

// Rows (1, "a"), (2, "b") become columns [1, 2] and ["a", "b"]. A row of the wrong type or width
// fails the whole call, and the columns built so far are dropped.
Ref split_tuples(const std::string& type_name, Py_ssize_t width, PyObject* const* values, Py_ssize_t count) {
    Ref columns = Ref::steal(PyList_New(width));
    if (!columns) return {};
    for (Py_ssize_t i = 0; i < width; ++i) {
        PyObject* column = PyList_New(0);
        if (!column) return {};
        // The outer list takes over the reference, so the column must not be released here.
        PyList_SET_ITEM(columns.get(), i, column);
    }
    for (Py_ssize_t row = 0; row < count; ++row) {
        PyObject* value = values[row];
        Ref items;
        // An exact list or tuple of the wrong length also takes the slower path, which raises the
        // error about its width.
        if ((PyTuple_CheckExact(value) || PyList_CheckExact(value)) && PySequence_Fast_GET_SIZE(value) == width) {
            items = Ref::borrow(value);
        } else {
            const int usable = holds_elements(value);
            if (usable < 0) return {};
            Ref holder;
            if (!usable) {
                PyErr_Format(PyExc_TypeError, "expected a tuple for %s, got %s", type_name.c_str(), type_name_of(value, holder));
                return {};
            }
            // Its values as taken, whatever its len() says, so that the columns line up.
            items = Ref::steal(PySequence_Tuple(value));
            if (!items) return {};
            if (PyTuple_GET_SIZE(items.get()) != width) {
                PyErr_Format(PyExc_ValueError, "expected a tuple of %zd values for %s, got %zd", width, type_name.c_str(),
                             PyTuple_GET_SIZE(items.get()));
                return {};
            }
        }
        for (Py_ssize_t i = 0; i < width; ++i) {
            // `items` is a list or a tuple by now, both of which allow direct access, and its
            // width has been checked.
            if (PyList_Append(PyList_GET_ITEM(columns.get(), i), PySequence_Fast_ITEMS(items.get())[i]) < 0) return {};
        }
    }
    return columns;
}

std::unique_ptr<Writer> scalar_writer(ScalarType type) { return std::make_unique<ScalarWriter>(std::move(type)); }

std::unique_ptr<Writer> array_writer(std::string type_name, Child element) {
    return std::make_unique<ArrayWriter>(std::move(type_name), std::move(element));
}

std::unique_ptr<Writer> map_writer(std::string type_name, Child keys, Child values) {
    return std::make_unique<MapWriter>(std::move(type_name), std::move(keys), std::move(values));
}

std::unique_ptr<Writer> tuple_writer(std::string type_name, std::vector<Child> elements) {
    return std::make_unique<TupleWriter>(std::move(type_name), std::move(elements));
}

std::unique_ptr<Writer> low_cardinality_writer(ScalarType keys, bool nullable, PyObject* default_value) {
    auto writer = std::make_unique<LowCardinalityWriter>(std::move(keys), nullable);
    // Null with an exception when the default can't be encoded, so no writer without its starting
    // entries gets out.
    if (!writer->start(default_value)) return {};
    return writer;
}

bool set_up(Abstractions abstractions) {
    // Fills the datetime API pointer that PyDateTime_Check reads. The pointer belongs to this
    // source file, so an import elsewhere would not do.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) return false;
    // Copies bare pointers without taking references: the caller must keep the objects alive as
    // long as writers are used.
    abstract = abstractions;
    return true;
}

}  // namespace bw::rows
