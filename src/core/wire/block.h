// The framing of a Native block, shared by every block reader: the column count and row count, then
// per column its name and type name (each a VarUInt byte count and UTF-8 text) ahead of its body.
// Each count and length is checked against its limit before anything is taken for it, and every
// failure says where it happened, so that readers of rows and of Arrow report a block alike.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/types/families.h"

namespace bw::wire {

// What a block's header may claim, far above anything ClickHouse writes, so that garbage is reported
// as such instead of being taken at its word. Rows are limited as every column's elements are.
inline constexpr uint64_t max_columns = uint64_t{1} << 20;
inline constexpr uint64_t max_rows = static_cast<uint64_t>(types::max_elements);
inline constexpr uint64_t max_name_bytes = uint64_t{1} << 20;
inline constexpr uint64_t max_type_bytes = uint64_t{1} << 24;  // type names carry enum cases, which may be many

// Why a block cannot be read and where.
struct BlockFailure {
    std::string problem;
    std::optional<std::size_t> offset;  // in the buffer; the block's start when not given
    bool truncated = false;             // the bytes end inside the block: more input may complete it
    bool caused = false;                // the Python exception set is what went wrong
};

// The interpreter lock, taken for a scope whether or not this thread holds it already: readers that
// let it go while they decode take it back only where Python is needed.
class Gil {
public:
    Gil() noexcept : state_(PyGILState_Ensure()) {}
    ~Gil() { PyGILState_Release(state_); }
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;

private:
    PyGILState_STATE state_;
};

// How a length prefix that is not one is reported: "not a valid length prefix" (Arrow's reader), or
// what is wrong with it (the rows reader, whose messages name it).
enum class PrefixErrors { plain, detailed };

// Reads a block's framing from `size` bytes at `data`, from `pos` on. Runs with or without the
// interpreter lock: it takes the lock only to check names beyond ASCII. Throws BlockFailure.
class Framing {
public:
    Framing(const unsigned char* data, std::size_t size, std::size_t pos, long long base, PrefixErrors prefixes) noexcept
        : data_(data), size_(size), pos_(pos), base_(base), prefixes_(prefixes) {}

    // The column count and the row count; false where the bytes end cleanly, before a block.
    bool counts();
    // The name of the next column (the `index`th), then its type name, as text in the buffer.
    std::string_view name(uint64_t index);
    std::string_view type_name();
    // The type name in ClickHouse's binary encoding of types instead, spelled as text.
    std::string binary_type_name();
    // Where a column's body ends: the framing carries on from there.
    void skip_to(std::size_t pos) noexcept { pos_ = pos; }
    // The column's body is done: a failure from here on is the next column's.
    void column_done() noexcept { named_ = false; }

    // A body that cannot be read, starting at `at`: its problem names the rows, type and offset.
    BlockFailure body_failure(std::string_view type, std::size_t at, std::string_view detail, bool caused,
                              bool truncated = false) const;
    // The column a failure is in, a new reference: None before the first, its index until its name
    // is read, then its name.
    PyObject* where() const;

    std::size_t pos() const noexcept { return pos_; }
    const unsigned char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    uint64_t column_count = 0;
    uint64_t rows = 0;

private:
    uint64_t varuint(std::string_view what);
    std::string_view text(std::string_view what, std::string_view length, uint64_t limit);

    const unsigned char* data_;
    std::size_t size_;
    std::size_t pos_;
    long long base_;
    PrefixErrors prefixes_;
    long long column_ = -1;
    bool named_ = false;
    std::string_view name_;
};

// The text of the Python exception set, which stays set.
std::string raised_text();

// Sets `error_type(problem, column, offset, truncated)` as the exception raised for a failure (the
// exception set as its cause, where the failure was caused by one); `start` is the offset of a
// failure that gives none. Always returns null.
PyObject* raise_block_error(PyObject* error_type, const BlockFailure& failure, const Framing& framing, std::size_t start);

}  // namespace bw::wire
