#include "brackwell/common/arrow/arrays.h"

#include <algorithm>
#include <atomic>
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

// An exported array tree in one allocation: the structs of its children and dictionaries, their child
// pointer lists and buffer pointer lists, and a reference to the root's data, which owns the whole
// tree. Every struct of the tree (the consumer's root among them) counts as one owner; a consumer may
// move any child out and release it on its own, and the allocation goes with the last of them.
class ExportedTree {
public:
    static void export_root(const std::shared_ptr<ArrayData>& data, ArrowArray* out) {
        Sizes sizes;
        sizes.add(*data);
        const std::size_t bytes = sizeof(ExportedTree) + (sizes.nodes - 1) * sizeof(ArrowArray) +
                                  sizes.children * sizeof(ArrowArray*) + sizes.buffers * sizeof(const void*);
        void* memory = ::operator new(bytes);  // throws std::bad_alloc
        auto* tree = new (memory) ExportedTree(data, sizes.nodes);
        Cursor cursor{reinterpret_cast<ArrowArray*>(tree + 1), nullptr, nullptr};
        cursor.pointers = reinterpret_cast<ArrowArray**>(cursor.nodes + (sizes.nodes - 1));
        cursor.buffers = static_cast<const void**>(static_cast<void*>(cursor.pointers + sizes.children));
        tree->fill(*data, out, cursor);
    }

private:
    struct Sizes {
        std::size_t nodes = 0, children = 0, buffers = 0;
        void add(const ArrayData& data) {
            ++nodes;
            children += data.children.size();
            buffers += data.buffers.size();
            for (const auto& child : data.children) add(*child);
            if (data.dictionary) add(*data.dictionary);
        }
    };
    struct Cursor {
        ArrowArray* nodes;  // the next free struct, for a child or a dictionary
        ArrowArray** pointers;
        const void** buffers;
    };

    ExportedTree(const std::shared_ptr<ArrayData>& data, std::size_t nodes) : data_(data), live_(nodes) {}

    void fill(const ArrayData& data, ArrowArray* out, Cursor& cursor) {
        *out = ArrowArray{};
        out->length = data.length;
        out->null_count = data.null_count;
        out->offset = data.offset;
        out->n_buffers = static_cast<int64_t>(data.buffers.size());
        out->buffers = cursor.buffers;
        cursor.buffers = std::copy(data.buffers.begin(), data.buffers.end(), cursor.buffers);
        out->n_children = static_cast<int64_t>(data.children.size());
        if (!data.children.empty()) {
            out->children = cursor.pointers;
            cursor.pointers += data.children.size();
            for (std::size_t i = 0; i < data.children.size(); ++i) {
                out->children[i] = cursor.nodes++;
                fill(*data.children[i], out->children[i], cursor);
            }
        }
        if (data.dictionary) {
            out->dictionary = cursor.nodes++;
            fill(*data.dictionary, out->dictionary, cursor);
        }
        out->private_data = this;
        out->release = release;
    }

    // Children and dictionaries the consumer has not moved out are released with their parent.
    static void release(ArrowArray* array) {
        if (!array || !array->release) return;
        for (int64_t i = 0; i < array->n_children; ++i) {
            if (array->children[i]->release) array->children[i]->release(array->children[i]);
        }
        if (array->dictionary && array->dictionary->release) array->dictionary->release(array->dictionary);
        auto* tree = static_cast<ExportedTree*>(array->private_data);
        array->release = nullptr;
        if (tree->live_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            tree->~ExportedTree();
            ::operator delete(tree);
        }
    }

    std::shared_ptr<ArrayData> data_;
    std::atomic<std::size_t> live_;
};

static_assert(sizeof(ExportedTree) % alignof(ArrowArray) == 0, "the structs follow the tree's header");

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
    ExportedTree::export_root(data, out);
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
