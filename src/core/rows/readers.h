// The row readers of nested columns: one reader per node of a column's type, each making the values of
// its part of the column from the bytes of its body. Readers hold no state of a read and are shared by
// every read of their type; what a read takes its bytes from is a Source, over memory (a block's buffer,
// an io.BytesIO's bytes) or over a stream read as far as the bytes arrive.
//
// A child that is not one of these readers (JSON, a Dynamic column's shared variant) is driven
// through Python calls, read_prefix(stream, options) and read(stream, rows, options), on a stream
// standing where the read is. What a prefix says for the rest of a read (a Variant's discriminators
// mode, the types a Dynamic column holds) is kept in the read's ReadState, by reader; a read driven
// from Python keeps its ReadState in the options it hands every call.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bw/ref.h"
#include "core/rows/writers.h"

namespace bw::rows {

class Reader;
class ReadState;

// How a read makes its values, beyond what the type says.
struct ReadOptions {
    PyObject* strings;         // None for String's default codec, else (options, codec, nullable codec)
    bool map_pairs;            // Maps as lists of (key, value) tuples rather than dicts
    bool typed;                // Variant and Dynamic values as Typed(value, type)
    bool binary_types;         // type names inside bodies in ClickHouse's binary encoding of types
    ReadState* state;          // the read's own
    PyObject* python_options;  // what Python children are handed; null where the reader has none
};

// Where a read takes its bytes from. Over memory, codecs that decline to decode from memory and Python
// children read from a stream over the same bytes, which the source positions and then follows.
class Source {
public:
    // The `size` bytes at `data`, read from `position`; `stream` makes a stream over them whose
    // positions are those of `data`, when one is needed (it is made at most once).
    Source(const unsigned char* data, std::size_t size, std::size_t position, std::function<Ref()> stream);
    // A binary stream, read as far as the reads ask.
    explicit Source(PyObject* stream);

    // The next `size` bytes, or null where fewer are left: every byte left is then taken and `left`
    // says how many there were; null with an exception where the stream's read failed.
    const unsigned char* take(std::size_t size, std::size_t& left);

    bool in_memory() const { return data_ != nullptr; }
    const unsigned char* here() const { return data_ + position_; }
    std::size_t left() const { return size_ - position_; }
    void advance(std::size_t size) { position_ += size; }
    std::size_t position() const { return position_; }

    // The stream, standing where the source is; null with an exception.
    PyObject* stream_here();
    // Takes up the position that a reader of the stream left it at.
    bool follow_stream();

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0, position_ = 0;
    std::function<Ref()> make_stream_;
    Ref stream_;
    std::string taken_;  // a stream's bytes, as last taken
};

class Reader {
public:
    virtual ~Reader() = default;
    // Checks the state prefixes of the node's part of the column; false with an exception.
    virtual bool read_prefix(Source& source, const ReadOptions& options) const = 0;
    // The values of `rows` rows, as a new list; null with an exception.
    virtual PyObject* read(Source& source, Py_ssize_t rows, const ReadOptions& options) const = 0;
    // Whether no Python child is met anywhere beneath.
    virtual bool native_only() const = 0;
};

// A child reader: the Python object, and its native reader when it is one of these.
struct ReadChild {
    Ref object;
    const Reader* native;

    bool read_prefix(Source& source, const ReadOptions& options) const;
    PyObject* read(Source& source, Py_ssize_t rows, const ReadOptions& options) const;  // always a list
    bool native_only() const { return native && native->native_only(); }
};

// The types a Dynamic column's prefix named: the Variant its rows are stored in (with the shared
// variant), or, flattened, each type with its spelling.
struct DynamicTypes {
    bool flattened;
    std::vector<ReadChild> types;  // the Variant alone, unless flattened
    std::vector<Ref> spellings;    // flattened: each type's name, which typed values carry
};

// What the prefixes of one read said, for the bodies that follow: owned by the read, and kept by
// reader, as one reader serves every read of its type.
class ReadState {
public:
    void set_mode(const Reader* reader, uint64_t mode) { modes_[reader] = mode; }
    // The mode a reader's prefix gave, or `otherwise` where the read met no prefix of it.
    uint64_t mode(const Reader* reader, uint64_t otherwise) const {
        const auto found = modes_.find(reader);
        return found == modes_.end() ? otherwise : found->second;
    }
    void set_types(const Reader* reader, DynamicTypes types) { types_[reader] = std::move(types); }
    // The types a reader's prefix named; null where the read met no prefix of it.
    const DynamicTypes* types(const Reader* reader) const {
        const auto found = types_.find(reader);
        return found == types_.end() ? nullptr : &found->second;
    }

private:
    std::unordered_map<const Reader*, uint64_t> modes_;       // a Variant's discriminators mode
    std::unordered_map<const Reader*, DynamicTypes> types_;   // a Dynamic column's types
};

// `string`: the codec is String's, which the read's string options replace; `codec_nullable`: that
// codec's own `nullable`.
std::unique_ptr<Reader> scalar_reader(ScalarType type, bool string, bool codec_nullable);
std::unique_ptr<Reader> array_reader(std::string type_name, ReadChild element);
std::unique_ptr<Reader> map_reader(std::string type_name, ReadChild keys, ReadChild values);
// `row_type`: the tuple subclass (a namedtuple) rows are made as, or null for plain tuples.
std::unique_ptr<Reader> tuple_reader(std::string type_name, std::vector<ReadChild> elements, PyObject* row_type);
// `keys`: T without Nullable, which the dictionary is read as; `nullable`: whether T is Nullable.
std::unique_ptr<Reader> low_cardinality_reader(std::string type_name, ReadChild keys, bool nullable);
// `members`: the readers of its types in discriminator order; `spellings`: each type's name, which
// the read's typed values carry, or None for a member whose values come typed already (a Dynamic
// column's shared variant).
std::unique_ptr<Reader> variant_reader(std::string type_name, std::vector<ReadChild> members, std::vector<Ref> spellings);

// What a Dynamic reader asks of Python: the Variant reader of the types a prefix names, in a list
// (it refuses a type named twice); for a flattened prefix, a list of (reader, spelling), one per
// type; and a reader object as a child.
struct DynamicReadHooks {
    Ref variant_for;
    Ref types_for;
    std::function<ReadChild(PyObject*)> adopt;
};

std::unique_ptr<Reader> dynamic_reader(std::string type_name, DynamicReadHooks hooks);

// The DType class, which reads a scalar column from a stream where the codec table declines to read it
// from memory, and the class of typed values; set once when a module that reads loads, and never changed.
bool set_up_reading(PyObject* dtype_type, PyObject* typed);

}  // namespace bw::rows
