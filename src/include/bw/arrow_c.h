// The Arrow C data and C stream interfaces: the structs through which Arrow arrays, their schemas
// and streams of them pass between libraries in one process, laid out as Arrow's format
// documentation fixes them (a stable ABI). The guards are the ones that documentation names, so a
// translation unit that also sees another copy of these definitions gets one of them.
#pragma once

#include <cstdint>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
    const char* format;    // the type, as a format string ("l" int64, "u" utf8, "+l" list, ...)
    const char* name;      // the field's name; may be null
    const char* metadata;  // key/value pairs, binary-encoded; may be null
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;  // the dictionary's value type, for a dictionary-encoded field
    void (*release)(struct ArrowSchema*);  // null once released
    void* private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;  // -1 where not computed
    int64_t offset;      // in elements, into every buffer
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;  // buffers[0] is the validity bitmap, null when no element is null
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);  // null once released
    void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
    // Each returns 0 or an errno value; after an error only get_last_error and release may be called.
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);  // out->release null at the end
    const char* (*get_last_error)(struct ArrowArrayStream*);
    void (*release)(struct ArrowArrayStream*);  // null once released
    void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

}  // extern "C"

namespace bw::arrow {

// The names the Arrow PyCapsule interface gives the capsules that carry these structs.
inline constexpr const char schema_capsule[] = "arrow_schema";
inline constexpr const char array_capsule[] = "arrow_array";
inline constexpr const char stream_capsule[] = "arrow_array_stream";

}  // namespace bw::arrow
