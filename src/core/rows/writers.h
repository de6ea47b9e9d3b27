// The row writers of nested columns: one writer per node of a column's type, each collecting the
// bodies of the rows written to its part of the column.
//
// Writing is encode-then-commit: `encode` turns a batch of values into bytes held apart (a Staged
// batch) without touching what the writer holds, and `commit` adds them. A column commits a batch
// only once every writer of its tree has encoded its part, so a failing row leaves nothing behind.
#pragma once
#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bw/ref.h"
#include "core/rows/scalars.h"

namespace bw::rows {

struct Staged {
    virtual ~Staged() = default;
};

class Writer {
public:
    virtual ~Writer() = default;
    // The values (borrowed, held by the caller throughout) encoded as a batch; null with an exception.
    virtual std::unique_ptr<Staged> encode(PyObject* const* values, Py_ssize_t count) = 0;
    // Adds an encoded batch; false with an exception.
    virtual bool commit(Staged& batch) = 0;
    // The bytes of the body so far; -1 with an exception.
    virtual Py_ssize_t size() const = 0;
    // Appends the parts of the body to `parts`, a list of bytes.
    virtual bool body(PyObject* parts) const = 0;
    // Appends the state prefix of what is written.
    virtual bool prefix(std::string& out) const = 0;
    // Whether the prefix is the same whatever the rows (a Dynamic column's lists the types they bring).
    virtual bool fixed_prefix() const = 0;
    // The type of a scalar column's rows, for a parent that encodes its rows into a ScalarBatch as it
    // meets them; null for any other column.
    virtual const ScalarType* scalar_type() const { return nullptr; }
};

// A sink over a std::string, for the codec table's encoders; its end trims the string to what was
// written.
class StringSink : public BrackwellByteSink {
public:
    explicit StringSink(std::string& out) noexcept;
    StringSink(const StringSink&) = delete;
    StringSink& operator=(const StringSink&) = delete;
    ~StringSink() { out_.resize(static_cast<std::size_t>(size)); }

private:
    static int grow(BrackwellByteSink* base, Py_ssize_t extra) noexcept;

    std::string& out_;
};

// The encoded rows of a scalar column: what a scalar writer's encode stages, and what its commit takes
// from any encoder.
struct ScalarBatch : Staged {
    std::string flags, data;
};

// A child writer: the Python object that owns it, and the writer itself.
struct Child {
    Ref object;
    Writer* native;

    std::unique_ptr<Staged> encode(PyObject* const* values, Py_ssize_t count) { return native->encode(values, count); }
    std::unique_ptr<Staged> encode(PyObject* values) {  // values: a list, held by the caller
        return encode(PySequence_Fast_ITEMS(values), PyList_GET_SIZE(values));
    }
    bool commit(Staged& batch) const { return native->commit(batch); }
    Py_ssize_t size() const { return native->size(); }
    bool body(PyObject* parts) const { return native->body(parts); }
    bool prefix(std::string& out) const { return native->prefix(out); }
    bool fixed_prefix() const { return native->fixed_prefix(); }
};

std::unique_ptr<Writer> scalar_writer(ScalarType type);
std::unique_ptr<Writer> array_writer(std::string type_name, Child element);
std::unique_ptr<Writer> map_writer(std::string type_name, Child keys, Child values);
std::unique_ptr<Writer> tuple_writer(std::string type_name, std::vector<Child> elements);
// `keys`: T without Nullable, which encodes the dictionary; `nullable`: whether T is Nullable;
// `default_value`: T's default, which every dictionary starts with (after NULL's placeholder).
std::unique_ptr<Writer> low_cardinality_writer(ScalarType keys, bool nullable, PyObject* default_value);

// A UInt64 in ClickHouse's little-endian layout, appended to `out`.
void append_u64(std::string& out, uint64_t value);
// A string as ClickHouse writes one: its length as a VarUInt, then its bytes.
void append_string(std::string& out, std::string_view text);
// How a Dynamic or JSON prefix starts: its version, then the number of types (or paths) it names
// twice, as their limit and as their count, which ClickHouse reads as a column of exactly that many.
void append_prefix_start(std::string& out, uint64_t version, std::size_t count);
// `data` appended to `parts` (a list) as one bytes object.
bool append_bytes(PyObject* parts, const std::string& data);
// `more` appended to `out`, the bytes taken without a copy while `out` is empty; `more` is left
// unspecified.
void take(std::string& out, std::string& more);

// The elements of a value written to an Array-like column appended to `out` (a list), and their
// count: any sequence but text, bytes and mappings, its elements as iterating it gives them.
bool append_elements(PyObject* value, const std::string& type_name, PyObject* out, uint64_t* count);

// The values of tuples of `width` elements as `width` columns (a list of lists): any sequence of
// that many values but text, bytes and mappings.
Ref split_tuples(const std::string& type_name, Py_ssize_t width, PyObject* const* values, Py_ssize_t count);

// The abstract base classes a value is tested against where it is not a list, tuple or dict; set
// once when the module loads, before any writer exists, and never changed.
struct Abstractions {
    PyObject* mapping;
    PyObject* sequence;
    PyObject* utc;
};
bool set_up(Abstractions abstractions);

}  // namespace bw::rows
