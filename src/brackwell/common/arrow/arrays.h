// Arrow arrays and schemas as this module holds them before handing them out through the C data
// interface: an ArrayData tree owns (or shares) the buffers of a decoded column, a SchemaNode tree
// describes its type. Either can be exported any number of times; every exported struct holds its
// own reference to the tree, so the consumer may release them in any order and on any thread.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "bw/arrow_c.h"

namespace bw::arrow {

// The caller's input bytes, held through the buffer protocol for as long as any array shares them.
// The last owner to let go releases the view, taking the GIL for it from whatever thread it is on.
class Source {
public:
    // Takes a buffer of `obj`; null with a Python exception set when it has none.
    static std::shared_ptr<Source> from(PyObject* obj);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    const unsigned char* data() const noexcept { return static_cast<const unsigned char*>(view_.buf); }
    std::size_t size() const noexcept { return static_cast<std::size_t>(view_.len); }

private:
    Source() = default;
    Py_buffer view_{};
};

// Memory this module allocates for a buffer: 64-byte aligned as Arrow recommends, zero-padded to a
// multiple of 64 bytes, released with the array that owns it. Zeroed throughout unless the caller
// writes every byte itself. Large buffers are kept for reuse when released (a few, up to a bound):
// fresh memory from the system faults in page by page as it is first written, which takes longer
// than decoding the values that fill it.
class Allocation {
public:
    Allocation(std::size_t size, bool zeroed);  // throws std::bad_alloc
    ~Allocation();
    Allocation(const Allocation&) = delete;
    Allocation& operator=(const Allocation&) = delete;
    void* data() const noexcept { return data_; }

private:
    void* data_;
    std::size_t capacity_;
};

// The buffer pointers of an array. Nearly every array has at most three, which are held inline: a
// block of many columns of few rows would otherwise spend more time allocating these lists than
// reading its values. Views' variadic buffers go to the heap past that.
class BufferList {
public:
    BufferList() = default;
    BufferList(std::initializer_list<const void*> items) { replace(items.begin(), items.end()); }
    BufferList& operator=(std::initializer_list<const void*> items) {
        replace(items.begin(), items.end());
        return *this;
    }

    void assign(std::size_t count, const void* value) {
        clear();
        for (std::size_t i = 0; i < count; ++i) push_back(value);
    }
    void append(const void* const* first, const void* const* last) {
        for (; first != last; ++first) push_back(*first);
    }
    void push_back(const void* value) {
        if (size_ < inline_capacity) {
            inline_[size_++] = value;
            return;
        }
        if (heap_.empty()) heap_.assign(inline_, inline_ + inline_capacity);
        heap_.push_back(value);
        ++size_;
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const void*& operator[](std::size_t i) noexcept { return data()[i]; }
    const void* operator[](std::size_t i) const noexcept { return data()[i]; }
    const void** begin() noexcept { return data(); }
    const void** end() noexcept { return data() + size_; }
    const void* const* begin() const noexcept { return data(); }
    const void* const* end() const noexcept { return data() + size_; }

private:
    static constexpr std::size_t inline_capacity = 3;

    // Once there are more than fit inline, the heap holds them all.
    const void** data() noexcept { return heap_.empty() ? inline_ : heap_.data(); }
    const void* const* data() const noexcept { return heap_.empty() ? inline_ : heap_.data(); }
    void replace(const void* const* first, const void* const* last) {
        clear();
        for (; first != last; ++first) push_back(*first);
    }
    void clear() noexcept {
        size_ = 0;
        heap_.clear();
    }

    const void* inline_[inline_capacity] = {};
    std::vector<const void*> heap_;
    std::size_t size_ = 0;
};

struct ArrayData {
    int64_t length = 0;
    int64_t null_count = 0;
    int64_t offset = 0;  // in elements, into every buffer
    BufferList buffers;  // buffers[0] is the validity bitmap, or null
    std::vector<std::shared_ptr<ArrayData>> children;
    std::shared_ptr<ArrayData> dictionary;
    std::vector<std::unique_ptr<Allocation>> owned;  // what buffers point to that is ours
    std::shared_ptr<Source> shared;                  // the input, when a buffer points into it
    std::shared_ptr<const ArrayData> base;           // an array whose buffers this one points into

    // A new buffer of `size` bytes that this array owns; zeroed unless the caller fills it all.
    template <typename T = unsigned char>
    T* allocate(std::size_t size, bool zeroed = true) {
        owned.push_back(std::make_unique<Allocation>(size, zeroed));
        return static_cast<T*>(owned.back()->data());
    }
};

struct SchemaNode {
    std::string format;
    std::string name;
    std::vector<std::pair<std::string, std::string>> metadata;
    int64_t flags = ARROW_FLAG_NULLABLE;
    std::vector<std::shared_ptr<const SchemaNode>> children;
    std::shared_ptr<const SchemaNode> dictionary;
};

void export_array(const std::shared_ptr<ArrayData>& data, ArrowArray* out);
void export_schema(const std::shared_ptr<const SchemaNode>& node, ArrowSchema* out);

// Whether the interpreter can still take Python references back: not once it is finalizing.
bool python_usable() noexcept;

}  // namespace bw::arrow
