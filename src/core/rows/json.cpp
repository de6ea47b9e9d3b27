/*
 * Turns Python dicts and Mappings into the native layout of a JSON column, one batch at a time.
 * Encoding flattens every row to dotted paths, then hands the values out in turn: to the typed
 * paths, to the skip test, to the dynamic columns and, once those have run out, to the shared
 * data. The result waits in a staged batch, and only committing it moves the writer's own path
 * numbers, offsets and row count forward. Prefix and body then write the committed columns, both
 * in the same sorted order of dynamic paths.
 */
#include "core/rows/json.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/types/families.h"

namespace bw::rows {
namespace {

// One value of a row at its path: a null value is one taken out (by a typed path or a SKIP); `column`
// is its dynamic path's number, once the batch has given it one (no_column for the shared data).
constexpr std::size_t no_column = static_cast<std::size_t>(-1);
struct PathValue {
    std::string path;
    Ref value;
    std::size_t column = no_column;
};
// A row's values, in the order the row gives them.
using FlatRow = std::vector<PathValue>;

// Whether an item is walked into as an object: a dict, or a Mapping that is none of the plain types.
int is_object(PyObject* item, PyObject* mapping) {
    // The exact checks settle the common types without a Python-level isinstance call. A dict
    // subclass falls through to the Mapping test, and -1 from there means an exception is set.
    if (PyDict_CheckExact(item)) return 1;
    if (PyUnicode_CheckExact(item) || PyLong_CheckExact(item) || PyFloat_CheckExact(item) || PyBool_Check(item) ||
        PyBytes_CheckExact(item) || PyList_CheckExact(item) || PyTuple_CheckExact(item) || item == Py_None) {
        return 0;
    }
    return PyObject_IsInstance(item, mapping);
}

class JsonFlattener {
public:
    JsonFlattener(const std::string& type_name, PyObject* mapping) : type_name_(type_name), mapping_(mapping) {}

    // A dict's values by path, nested objects walked into: {"a": {"b": 1}} gives a.b = 1; NULLs left out.
    bool flatten(PyObject* value, FlatRow* row) {
        // A dict subclass counts as a dict here, but walk reads it through its own items(), as it
        // does any other Mapping.
        const int object = PyDict_Check(value) ? 1 : PyObject_IsInstance(value, mapping_);
        if (object < 0) return false;
        if (!object) {
            Ref name = Ref::steal(PyType_GetName(Py_TYPE(value)));
            if (name) PyErr_Format(PyExc_TypeError, "expected a dict for %s, got %U", type_name_.c_str(), name.get());
            return false;
        }
        // One flattener serves all rows of a batch, so the flag is cleared per row. Among nested
        // dicts a path can come up twice only if some key has a dot in it, so other rows are
        // spared the merge.
        dotted_ = false;
        if (!walk(value, "", row)) return false;
        if (dotted_) merge_repeated(row);
        return true;
    }

private:
    bool walk(PyObject* value, const std::string& prefix, FlatRow* row) {
        // A dict that contains itself ends in RecursionError here instead of exhausting the C
        // stack. The result is kept in a local so that the leave call runs on failure too.
        if (Py_EnterRecursiveCall(" while flattening a JSON value")) return false;
        const bool ok = PyDict_CheckExact(value) ? walk_dict(value, prefix, row) : walk_mapping(value, prefix, row);
        Py_LeaveRecursiveCall();
        return ok;
    }

    // A dict's items as it holds them, without copying them out.
    bool walk_dict(PyObject* value, const std::string& prefix, FlatRow* row) {
        Py_ssize_t position = 0;
        PyObject* key;
        PyObject* item;
        while (PyDict_Next(value, &position, &key, &item)) {
            if (!add(key, Ref::borrow(item), prefix, row)) return false;
        }
        return true;
    }

    bool walk_mapping(PyObject* value, const std::string& prefix, FlatRow* row) {
        Ref items = Ref::steal(PyMapping_Items(value));
        if (!items) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            // A Mapping's items() may be Python code returning anything, so the shape is checked
            // before the unchecked tuple macros below; a real dict needs no such test.
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
                PyErr_Format(PyExc_TypeError, "the items of a %s value are (key, value) pairs", type_name_.c_str());
                return false;
            }
            if (!add(PyTuple_GET_ITEM(pair, 0), Ref::borrow(PyTuple_GET_ITEM(pair, 1)), prefix, row)) return false;
        }
        return true;
    }

    // `item` is held: testing whether it is an object may run code that drops its container's hold.
    bool add(PyObject* key, Ref item, const std::string& prefix, FlatRow* row) {
        if (!PyUnicode_Check(key)) {
            Ref name = Ref::steal(PyType_GetName(Py_TYPE(key)));
            if (name) PyErr_Format(PyExc_TypeError, "the keys of a %s value are str, not %U", type_name_.c_str(), name.get());
            return false;
        }
        Py_ssize_t size;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        // Fails with an exception set for a str that has no UTF-8 form, such as one with a lone
        // surrogate. The size is carried along, so a key may hold null characters.
        if (!text) return false;
        dotted_ = dotted_ || std::memchr(text, '.', static_cast<std::size_t>(size));
        std::string path;
        path.reserve(prefix.size() + static_cast<std::size_t>(size));
        path.append(prefix).append(text, static_cast<std::size_t>(size));
        const int object = is_object(item.get(), mapping_);
        if (object < 0) return false;
        // The nested prefix ends in the dot, so its keys are simply appended: "a." and "b" give
        // "a.b". An empty nested object adds no entry at all.
        if (object) return walk(item.get(), path + ".", row);
        // None is dropped before any merging, so {"a.b": 1, "a": {"b": None}} keeps a.b = 1.
        if (item.get() != Py_None) row->push_back({std::move(path), std::move(item)});
        return true;
    }

    // A path given twice (by a dotted key and by nesting) keeps its first place and its last value.
    static void merge_repeated(FlatRow* row) {
        // The keys are views into the row's own strings, which is why the loop copies each path
        // into merged and moves only the value. For {"a.b": 1, "c": 2, "a": {"b": 3}} the third
        // entry finds place 0, and the row becomes a.b = 3, c = 2.
        std::unordered_map<std::string_view, std::size_t> first;
        FlatRow merged;
        for (PathValue& entry : *row) {
            auto [at, added] = first.emplace(entry.path, merged.size());
            if (added) {
                merged.push_back({entry.path, std::move(entry.value)});
            } else {
                merged[at->second].value = std::move(entry.value);
            }
        }
        *row = std::move(merged);
    }

    const std::string& type_name_;
    PyObject* mapping_;
    bool dotted_ = false;
};

// Set once by set_up_json when the module loads.
PyObject* mapping_class = nullptr;

// The outcome of one encode, held apart from the writer until commit. Path numbers and offsets in
// it continue from the writer's state at encoding time, so it has to be committed before another
// batch is encoded.
struct JsonBatch : Staged {
    std::vector<std::unique_ptr<Staged>> typed;
    std::vector<std::string> new_paths;  // dynamic paths new to the column, in the order of their first rows
    std::vector<Child> new_writers;
    std::vector<std::unique_ptr<Staged>> paths;  // the committed dynamic paths', then the new ones'
    // Running totals over the whole column, not counts within the batch, so commit can append them
    // unchanged.
    std::vector<uint64_t> offsets;
    std::string shared_paths, shared_values;
    Py_ssize_t rows = 0;
};

class JsonWriter final : public Writer {
public:
    JsonWriter(std::string type_name, std::vector<TypedPath> typed, long max_paths, JsonHooks hooks)
        : type_name_(std::move(type_name)), typed_(std::move(typed)), max_paths_(static_cast<std::size_t>(max_paths)),
          hooks_(std::move(hooks)) {}

    std::unique_ptr<Staged> encode(PyObject* const* values, Py_ssize_t count) override {
        auto batch = std::make_unique<JsonBatch>();
        batch->rows = count;
        // The flattened rows own the values for the rest of the call; the columns built from them
        // hold bare pointers.
        std::vector<FlatRow> rows(static_cast<std::size_t>(count));
        JsonFlattener flattener(type_name_, mapping_class);
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (!flattener.flatten(values[i], &rows[static_cast<std::size_t>(i)])) return {};
        }
        // The order matters: typed paths take their values first, so those are not put to the skip
        // test, and both steps finish before paths are numbered, so a value taken out uses up no
        // dynamic column.
        if (!encode_typed(rows, *batch) || !skip(rows)) return {};
        if (!number_paths(rows, *batch) || !encode_paths(rows, *batch) || !encode_shared(rows, *batch)) return {};
        return batch;
    }

    bool commit(Staged& staged) override {
        auto& batch = static_cast<JsonBatch&>(staged);
        for (std::size_t i = 0; i < typed_.size(); ++i) {
            if (!typed_[i].writer.commit(*batch.typed[i])) return false;
        }
        // New columns must join dynamic_ before the staged paths are committed below, since those
        // are matched to columns by number. The index copies the path first because the next line
        // moves it away.
        for (std::size_t i = 0; i < batch.new_paths.size(); ++i) {
            index_.emplace(batch.new_paths[i], dynamic_.size());
            dynamic_.push_back({std::move(batch.new_paths[i]), std::move(batch.new_writers[i])});
        }
        if (!batch.new_paths.empty()) {
            order_.resize(dynamic_.size());
            for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
            std::sort(order_.begin(), order_.end(), [this](std::size_t a, std::size_t b) { return dynamic_[a].path < dynamic_[b].path; });
        }
        // There is one staged part for every dynamic column, including those without a value in
        // this batch, which keeps all columns at the same number of rows.
        for (std::size_t i = 0; i < batch.paths.size(); ++i) {
            if (!dynamic_[i].writer.commit(*batch.paths[i])) return false;
        }
        offsets_.insert(offsets_.end(), batch.offsets.begin(), batch.offsets.end());
        shared_paths_ += batch.shared_paths;
        shared_values_ += batch.shared_values;
        rows_ += batch.rows;
        return true;
    }

    Py_ssize_t size() const override {
        // Counts what body writes, at 8 bytes an offset; the prefix is not included. A negative
        // size from a child is passed on as -1.
        Py_ssize_t total = static_cast<Py_ssize_t>(8 * offsets_.size() + shared_paths_.size() + shared_values_.size());
        for (const TypedPath& typed : typed_) {
            const Py_ssize_t size = typed.writer.size();
            if (size < 0) return -1;
            total += size;
        }
        for (const DynamicPath& dynamic : dynamic_) {
            const Py_ssize_t size = dynamic.writer.size();
            if (size < 0) return -1;
            total += size;
        }
        return total;
    }

    bool body(PyObject* parts) const override {
        for (const TypedPath& typed : typed_) {
            if (!typed.writer.body(parts)) return false;
        }
        // Has to follow the same order as the names in the prefix, as the columns carry no path of
        // their own here.
        for (std::size_t number : order_) {
            if (!dynamic_[number].writer.body(parts)) return false;
        }
        std::string offsets;
        for (uint64_t offset : offsets_) append_u64(offsets, offset);
        return append_bytes(parts, offsets) && append_bytes(parts, shared_paths_) && append_bytes(parts, shared_values_);
    }

    bool prefix(std::string& out) const override {
        // The count must equal the number of names that follow it. The children's prefixes come
        // after all names, typed paths first, just as in body.
        append_prefix_start(out, types::json::version_1, dynamic_.size());
        for (std::size_t number : order_) append_string(out, dynamic_[number].path);
        for (const TypedPath& typed : typed_) {
            if (!typed.writer.prefix(out)) return false;
        }
        for (std::size_t number : order_) {
            if (!dynamic_[number].writer.prefix(out)) return false;
        }
        return true;
    }

    // The prefix lists the dynamic paths, so it changes as batches bring new ones.
    bool fixed_prefix() const override { return false; }

private:
    struct DynamicPath {
        std::string path;
        Child writer;
    };

    // Each value's dynamic path: the column's, or one new to it while there is room, numbered after
    // the column's in the order of their first rows.
    bool number_paths(std::vector<FlatRow>& rows, JsonBatch& batch) {
        std::unordered_map<std::string_view, std::size_t> new_index;  // the rows outlive it
        for (FlatRow& row : rows) {
            for (PathValue& entry : row) {
                // A null value went to a typed path or was skipped, so it must not claim a number.
                if (!entry.value) continue;
                if (auto known = index_.find(entry.path); known != index_.end()) {
                    entry.column = known->second;
                } else if (auto added = new_index.find(entry.path); added != new_index.end()) {
                    entry.column = added->second;
                } else if (dynamic_.size() + batch.new_paths.size() < max_paths_) {
                    // Reached only while there is room. With a limit of 2 and one path committed,
                    // a batch bringing b and then c gives b number 1, while c keeps no_column and
                    // goes to the shared data. Columns are not given up again, so c stays there in
                    // later batches too.
                    Ref object = Ref::steal(PyObject_CallNoArgs(hooks_.path_writer.get()));
                    Child writer;
                    if (!object || !hooks_.adopt(object.get(), &writer)) return false;
                    // Taken before the path is added to the batch, so it equals the index the path
                    // gets in dynamic_ at commit.
                    entry.column = dynamic_.size() + batch.new_paths.size();
                    new_index.emplace(entry.path, entry.column);
                    batch.new_paths.push_back(entry.path);
                    batch.new_writers.push_back(std::move(writer));
                }
            }
        }
        return true;
    }

    bool encode_typed(std::vector<FlatRow>& rows, JsonBatch& batch) {
        // Reused for each typed path; every slot is set again in the loop, first to the default.
        // As None was dropped while flattening, a None at a typed path is written as the default
        // too.
        std::vector<PyObject*> column(rows.size());
        for (TypedPath& typed : typed_) {
            std::vector<Ref> held;  // the values taken out of the rows, alive until encoded
            for (std::size_t r = 0; r < rows.size(); ++r) {
                column[r] = typed.default_value.get();
                for (PathValue& entry : rows[r]) {
                    if (entry.value && entry.path == typed.path) {
                        column[r] = entry.value.get();
                        // Moving the reference out does two things: it keeps the pointer in column
                        // valid, and it leaves a null in the row, by which the later steps know to
                        // pass over the entry.
                        held.push_back(std::move(entry.value));
                        break;
                    }
                }
            }
            batch.typed.push_back(encode_column(typed.writer, column));
            if (!batch.typed.back()) return false;
        }
        return true;
    }

    bool skip(std::vector<FlatRow>& rows) {
        if (!hooks_.skips) return true;
        for (FlatRow& row : rows) {
            for (PathValue& entry : row) {
                if (!entry.value) continue;
                Ref text = Ref::steal(PyUnicode_FromStringAndSize(entry.path.data(), static_cast<Py_ssize_t>(entry.path.size())));
                Ref skipped = text ? Ref::steal(PyObject_CallOneArg(hooks_.skips.get(), text.get())) : Ref{};
                // A failure in any of the three calls ends up as -1 with its exception set.
                const int is_skipped = skipped ? PyObject_IsTrue(skipped.get()) : -1;
                if (is_skipped < 0) return false;
                if (is_skipped) entry.value = Ref{};
            }
        }
        return true;
    }

    bool encode_paths(const std::vector<FlatRow>& rows, JsonBatch& batch) {
        const std::size_t known = dynamic_.size();
        // Rows written before a path had a column hold NULL in it.
        std::vector<std::vector<PyObject*>> columns(known + batch.new_paths.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            // A known column gets the batch's rows only, a new one also a NULL for each row
            // already committed. With 5 rows committed and 3 in the batch, that is 3 values
            // against 8.
            columns[i].assign((i < known ? 0 : static_cast<std::size_t>(rows_)) + rows.size(), Py_None);
        }
        for (std::size_t r = 0; r < rows.size(); ++r) {
            for (const PathValue& entry : rows[r]) {
                if (!entry.value || entry.column == no_column) continue;
                // In a new column the batch's rows start after the filled-in ones: with 5 rows
                // committed, row 1 of the batch lands at index 6.
                columns[entry.column][entry.column < known ? r : static_cast<std::size_t>(rows_) + r] = entry.value.get();
            }
        }
        for (std::size_t i = 0; i < columns.size(); ++i) {
            Child& writer = i < known ? dynamic_[i].writer : batch.new_writers[i - known];
            batch.paths.push_back(encode_column(writer, columns[i]));
            if (!batch.paths.back()) return false;
        }
        return true;
    }

    bool encode_shared(const std::vector<FlatRow>& rows, JsonBatch& batch) {
        // Continues from the last committed offset, so the first batch starts at 0.
        uint64_t offset = offsets_.empty() ? 0 : offsets_.back();
        std::vector<const PathValue*> shared;
        for (const FlatRow& row : rows) {
            shared.clear();
            for (const PathValue& entry : row) {
                if (entry.value && entry.column == no_column) shared.push_back(&entry);
            }
            // Pairs are written sorted by path within each row, whatever order the row gave them
            // in. The pointers stay good because the rows are not changed here.
            std::sort(shared.begin(), shared.end(), [](const PathValue* a, const PathValue* b) { return a->path < b->path; });
            for (const PathValue* entry : shared) {
                Ref bytes = Ref::steal(PyObject_CallOneArg(hooks_.shared_value.get(), entry->value.get()));
                if (!bytes) return false;
                char* data;
                Py_ssize_t size;
                // The data pointer belongs to the bytes object, which is held until the value has
                // been appended.
                if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
                append_string(batch.shared_paths, entry->path);
                append_string(batch.shared_values, std::string_view(data, static_cast<std::size_t>(size)));
                ++offset;
            }
            // Pushed for every row, even one without shared values, which repeats the previous
            // offset. After a last offset of 4, rows with 2, 0 and 1 shared values give 6, 6 and
            // 7.
            batch.offsets.push_back(offset);
        }
        return true;
    }

    static std::unique_ptr<Staged> encode_column(Child& writer, std::vector<PyObject*> const& values) {
        return writer.encode(values.data(), static_cast<Py_ssize_t>(values.size()));
    }

    std::string type_name_;
    std::vector<TypedPath> typed_;
    std::size_t max_paths_;
    JsonHooks hooks_;
    std::vector<DynamicPath> dynamic_;  // in the order the rows brought them
    std::unordered_map<std::string, std::size_t> index_;  // a dynamic path's number in dynamic_
    std::vector<std::size_t> order_;    // dynamic_'s numbers sorted by path: the order of the prefix and body
    std::vector<uint64_t> offsets_;     // per row, the end of its shared data
    // Grow in step: the nth path belongs to the nth value, and offsets_ divides both into rows.
    std::string shared_paths_, shared_values_;
    // Committed rows only; encode_paths uses it to fill up a column that starts late.
    Py_ssize_t rows_ = 0;
};

}  // namespace

std::unique_ptr<Writer> json_writer(std::string type_name, std::vector<TypedPath> typed, long max_paths, JsonHooks hooks) {
    return std::make_unique<JsonWriter>(std::move(type_name), std::move(typed), max_paths, std::move(hooks));
}

bool set_up_json(PyObject* mapping) {
    // Stored without taking a reference, so the caller has to keep the class alive for as long as
    // writers are used.
    mapping_class = mapping;
    return true;
}

}  // namespace bw::rows
