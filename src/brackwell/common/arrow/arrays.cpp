#include "brackwell/common/arrow/arrays.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace bw::arrow {

bool python_usable() noexcept {
    return Py_IsInitialized() && !Py_IsFinalizing();
}

std::shared_ptr<Source> Source::from(PyObject* obj) {
    std::shared_ptr<Source> source(new Source());
    if (PyObject_GetBuffer(obj, &source->view_, PyBUF_SIMPLE) < 0) {
        source->view_.obj = nullptr;  // nothing to release
        return nullptr;
    }
    return source;
}

Source::~Source() {
    if (!view_.obj) return;
    // Past finalization the buffer's owner is gone with the interpreter; its memory stays.
    if (!python_usable()) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    PyBuffer_Release(&view_);
    PyGILState_Release(gil);
}

namespace {

// Released buffers kept for the next allocations, oldest first. Smaller ones are left to malloc, which
// keeps them in its heap anyway; the bound is what an idle process holds at most. The lock is only
// ever tried: a thread that finds it taken allocates or frees as if nothing were kept, so no thread
// waits here, and neither does a child forked while another thread held it.
class Kept {
public:
    static constexpr std::size_t smallest = std::size_t{1} << 20;
    static constexpr std::size_t bound = std::size_t{64} << 20;

    // Room for every buffer the bound allows and the one just given: keeping one never allocates.
    Kept() { buffers_.reserve(bound / smallest + 1); }

    // A kept buffer of at least `size` bytes and not much more, or null.
    void* take(std::size_t size, std::size_t* capacity) noexcept {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock) return nullptr;
        auto best = buffers_.end();
        for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
            if (it->capacity >= size && it->capacity - size <= size / 4 &&
                (best == buffers_.end() || it->capacity < best->capacity)) {
                best = it;
            }
        }
        if (best == buffers_.end()) return nullptr;
        void* data = best->data;
        *capacity = best->capacity;
        total_ -= best->capacity;
        buffers_.erase(best);
        ASAN_UNPOISON_MEMORY_REGION(data, *capacity);
        return data;
    }

    // Keeps a released buffer of at most `bound` bytes, freeing the oldest ones beyond the bound, or
    // frees it at once when another thread holds the lock.
    void give(void* data, std::size_t capacity) noexcept {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock) {
            std::free(data);
            return;
        }
        ASAN_POISON_MEMORY_REGION(data, capacity);
        buffers_.push_back({data, capacity});
        total_ += capacity;
        while (total_ > bound) {
            ASAN_UNPOISON_MEMORY_REGION(buffers_.front().data, buffers_.front().capacity);
            std::free(buffers_.front().data);
            total_ -= buffers_.front().capacity;
            buffers_.erase(buffers_.begin());
        }
    }

private:
    struct Buffer {
        void* data;
        std::size_t capacity;
    };
    std::mutex mutex_;
    std::vector<Buffer> buffers_;
    std::size_t total_ = 0;
};

// Never destroyed: arrays may be released by other threads while the process exits.
Kept& kept() {
    static Kept* instance = new Kept();
    return *instance;
}

}  // namespace

Allocation::Allocation(std::size_t size, bool zeroed) {
    const std::size_t padded = std::max<std::size_t>((size + 63) / 64 * 64, 64);
    data_ = padded >= Kept::smallest ? kept().take(padded, &capacity_) : nullptr;
    if (!data_) {
        data_ = std::aligned_alloc(64, padded);
        if (!data_) throw std::bad_alloc();
        capacity_ = padded;
    }
    const std::size_t from = zeroed ? 0 : size;
    std::memset(static_cast<char*>(data_) + from, 0, padded - from);
}

Allocation::~Allocation() {
    if (capacity_ >= Kept::smallest && capacity_ <= Kept::bound) {
        kept().give(data_, capacity_);
    } else {
        std::free(data_);
    }
}

namespace {

// Arrow's binary encoding of metadata: a count, then each key and value as a length and its bytes.
std::string encode_metadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
    if (pairs.empty()) return {};
    std::string out;
    auto put_int = [&out](std::size_t value) {
        const auto v = static_cast<int32_t>(value);
        out.append(reinterpret_cast<const char*>(&v), sizeof v);
    };
    put_int(pairs.size());
    for (const auto& [key, value] : pairs) {
        put_int(key.size());
        out += key;
        put_int(value.size());
        out += value;
    }
    return out;
}

// What an exported ArrowArray owns: a reference to its data, the buffer pointer list, and its
// children's structs (each of which owns its own share in turn).
struct ExportedArray {
    std::shared_ptr<ArrayData> data;
    std::vector<const void*> buffers;
    std::vector<ArrowArray> children;
    std::vector<ArrowArray*> child_pointers;
    ArrowArray dictionary{};

    // Children the consumer has not moved out are released with their parent.
    ~ExportedArray() {
        for (ArrowArray& child : children) {
            if (child.release) child.release(&child);
        }
        if (dictionary.release) dictionary.release(&dictionary);
    }
};

void release_array(ArrowArray* array) {
    if (!array || !array->release) return;
    delete static_cast<ExportedArray*>(array->private_data);
    array->release = nullptr;
}

struct ExportedSchema {
    std::shared_ptr<const SchemaNode> node;
    std::string metadata;
    std::vector<ArrowSchema> children;
    std::vector<ArrowSchema*> child_pointers;
    ArrowSchema dictionary{};

    ~ExportedSchema() {
        for (ArrowSchema& child : children) {
            if (child.release) child.release(&child);
        }
        if (dictionary.release) dictionary.release(&dictionary);
    }
};

void release_schema(ArrowSchema* schema) {
    if (!schema || !schema->release) return;
    delete static_cast<ExportedSchema*>(schema->private_data);
    schema->release = nullptr;
}

}  // namespace

void export_array(const std::shared_ptr<ArrayData>& data, ArrowArray* out) {
    auto exported = std::make_unique<ExportedArray>();
    exported->data = data;
    exported->buffers = data->buffers;
    exported->children.resize(data->children.size());
    exported->child_pointers.reserve(data->children.size());
    *out = ArrowArray{};
    for (std::size_t i = 0; i < data->children.size(); ++i) {
        export_array(data->children[i], &exported->children[i]);
        exported->child_pointers.push_back(&exported->children[i]);
    }
    if (data->dictionary) export_array(data->dictionary, &exported->dictionary);
    out->length = data->length;
    out->null_count = data->null_count;
    out->offset = data->offset;
    out->n_buffers = static_cast<int64_t>(exported->buffers.size());
    out->n_children = static_cast<int64_t>(exported->child_pointers.size());
    out->buffers = exported->buffers.data();
    out->children = exported->child_pointers.empty() ? nullptr : exported->child_pointers.data();
    out->dictionary = data->dictionary ? &exported->dictionary : nullptr;
    out->private_data = exported.release();
    out->release = release_array;
}

void export_schema(const std::shared_ptr<const SchemaNode>& node, ArrowSchema* out) {
    auto exported = std::make_unique<ExportedSchema>();
    exported->node = node;
    exported->metadata = encode_metadata(node->metadata);
    exported->children.resize(node->children.size());
    exported->child_pointers.reserve(node->children.size());
    *out = ArrowSchema{};
    for (std::size_t i = 0; i < node->children.size(); ++i) {
        export_schema(node->children[i], &exported->children[i]);
        exported->child_pointers.push_back(&exported->children[i]);
    }
    if (node->dictionary) export_schema(node->dictionary, &exported->dictionary);
    out->format = node->format.c_str();
    out->name = node->name.c_str();
    out->metadata = exported->metadata.empty() ? nullptr : exported->metadata.data();
    out->flags = node->flags;
    out->n_children = static_cast<int64_t>(exported->child_pointers.size());
    out->children = exported->child_pointers.empty() ? nullptr : exported->child_pointers.data();
    out->dictionary = node->dictionary ? &exported->dictionary : nullptr;
    out->private_data = exported.release();
    out->release = release_schema;
}

}  // namespace bw::arrow
