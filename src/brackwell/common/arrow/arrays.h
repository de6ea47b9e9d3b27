// Arrow arrays and schemas as this module holds them before handing them out through the C data
// interface: an ArrayData tree owns (or shares) the buffers of a decoded column, a SchemaNode tree
// describes its type. Either can be exported any number of times; every exported struct holds its
// own reference to the tree, so the consumer may release them in any order and on any thread.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>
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

struct ArrayData {
    int64_t length = 0;
    int64_t null_count = 0;
    int64_t offset = 0;  // in elements, into every buffer
    std::vector<const void*> buffers;  // buffers[0] is the validity bitmap, or null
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
