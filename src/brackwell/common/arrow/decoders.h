// Column bodies of a Native block decoded into Arrow arrays. A type name is compiled once into a
// tree of nodes; each node reads its part of a body from the input and makes its ArrayData, sharing
// the input's bytes where Arrow lays them out alike and converting them in one pass where not.
// Every length and count is checked against the bytes left before anything is allocated for it.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "brackwell/common/arrow/arrays.h"
#include "core/types/type.h"

namespace bw::arrow {

// How String columns come out: utf8 views (into the input), plain utf8, binary views; and plain
// binary, which dictionaries take where the column's own values would be binary views.
enum class Strings { view, plain, bytes, plain_bytes };

// A body that is not what its type says: ValueError.
struct Malformed : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A body that runs past the bytes given: EOFError, so that a reader with more to come can retry.
struct Truncated : Malformed {
    using Malformed::Malformed;
};
// A Python error already set.
struct PythonError {};
// A type this module has no Arrow mapping for: NotImplementedError. Malformed type names are Malformed.
struct Unsupported : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Reader {
public:
    Reader(std::shared_ptr<Source> source, std::size_t offset)
        : source_(std::move(source)), data_(source_->data()), pos_(offset), end_(source_->size()) {}

    std::size_t left() const noexcept { return end_ - pos_; }
    std::size_t position() const noexcept { return pos_; }
    const std::shared_ptr<Source>& source() const noexcept { return source_; }

    // The next `count` items of `width` bytes, checked against what is left.
    const unsigned char* take(std::size_t count, std::size_t width, const char* what);
    uint64_t u64(const char* what);
    uint64_t varuint(const char* what);
    // A String value: its length prefix, checked against what is left, then its bytes.
    const unsigned char* string(std::size_t* size);
    void seek(std::size_t position) noexcept { pos_ = position; }

    // A cursor over String values (a length prefix, then the bytes) for the loops over a column's
    // values, kept in locals so that the stores of a loop cannot alias it; done() moves the reader.
    class StringCursor {
    public:
        explicit StringCursor(Reader& in) noexcept : in_(in), p_(in.data_ + in.pos_), end_(in.data_ + in.end_) {}
        const unsigned char* next(std::size_t* size) {
            if (p_ < end_ && *p_ < 0x80 && static_cast<std::size_t>(end_ - p_) > *p_) {
                *size = *p_;
                const unsigned char* value = p_ + 1;
                p_ = value + *size;
                return value;
            }
            in_.pos_ = static_cast<std::size_t>(p_ - in_.data_);
            const unsigned char* value = in_.string(size);
            p_ = in_.data_ + in_.pos_;
            return value;
        }
        void done() noexcept { in_.pos_ = static_cast<std::size_t>(p_ - in_.data_); }

    private:
        Reader& in_;
        const unsigned char* p_;
        const unsigned char* end_;
    };

    // What a node's prefix says about its bodies (a Variant's discriminators mode), for this read.
    std::unordered_map<const void*, uint64_t> states;

    const unsigned char* at(std::size_t position) const noexcept { return data_ + position; }
    const unsigned char* limit() const noexcept { return data_ + end_; }

private:
    std::shared_ptr<Source> source_;
    const unsigned char* data_;
    std::size_t pos_;
    std::size_t end_;
};

class Node {
public:
    virtual ~Node() = default;
    // The state prefix that comes before the bodies of the whole type tree, depth first.
    virtual void read_prefix(Reader&) const {}
    virtual std::shared_ptr<ArrayData> read(Reader& in, int64_t rows, Strings strings) const = 0;
    virtual std::shared_ptr<SchemaNode> schema(Strings strings) const = 0;
};

// The node tree of a type; Malformed or Unsupported when it has none.
std::shared_ptr<const Node> compile(const types::Type& type);
// The same for a type name, parsed (once per name) into its tree.
std::shared_ptr<const Node> compile(std::string_view type_name);

using types::max_elements;

}  // namespace bw::arrow
