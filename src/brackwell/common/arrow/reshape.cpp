/*
 * Rewrites an Arrow array tree together with its schema tree, so that a node's layout and its
 * format string change in step. reshape() works bottom up: children are reshaped first, then a
 * dense union is spread over them, and a node with nothing changed below it comes back as the same
 * pointers. View columns go through plain_strings(). Spreading a union means turning its type ids
 * and offsets into one list of row positions per child, which take() then gathers, recursing
 * through nested layouts. New arrays that still point into an old one's buffers hold it as their
 * base.
 */
#include "brackwell/common/arrow/reshape.h"

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "brackwell/common/arrow/decoders.h"

namespace bw::arrow {

namespace {

// Rows picked out of an array by position: -1 picks a NULL.
using Picks = std::vector<int32_t>;

// `index` counts values of T, not bytes: load<uint32_t>(view, 3) reads bytes 12 to 15. Copying
// with memcpy puts no alignment demand on `p`.
template <typename T>
T load(const void* p, std::size_t index) noexcept {
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(p) + index * sizeof(T), sizeof value);
    return value;
}

// Arrow bitmaps run from the lowest bit up: index 10 is bit 2 of byte 1.
bool bit(const void* bits, int64_t index) noexcept {
    return (static_cast<const unsigned char*>(bits)[index / 8] >> (index % 8)) & 1;
}

// The width of a value of a fixed-width format (dictionary indexes included); 0 for the others.
std::size_t fixed_width(const std::string& f) {
    if (f.size() == 1) {
        switch (f[0]) {
        case 'c': case 'C': return 1;
        case 's': case 'S': case 'e': return 2;
        case 'i': case 'I': case 'f': return 4;
        case 'l': case 'L': case 'g': return 8;
        default: return 0;
        }
    }
    if (f == "tdD" || f == "tts" || f == "ttm") return 4;
    if (f == "tdm" || f == "ttu" || f == "ttn" || f.starts_with("ts") || f.starts_with("tD")) return 8;
    if (f.starts_with("w:")) return std::stoul(f.substr(2));
    if (f.starts_with("d:")) {
        // A decimal with one comma has the default 128 bits: "d:38,10" gives 16. A second comma
        // brings the width in bits: "d:9,2,32" gives 32 / 8 = 4.
        const std::size_t last = f.rfind(',');
        return f.find(',') == last ? 16 : std::stoul(f.substr(last + 1)) / 8;
    }
    return 0;
}

std::shared_ptr<ArrayData> new_array(int64_t length) {
    auto data = std::make_shared<ArrayData>();
    data->length = length;
    return data;
}

// Whether row `index` (offset applied) of `a` holds a value, for the layouts with a validity bitmap.
bool present(const ArrayData& a, int64_t index) noexcept {
    return a.buffers.empty() || !a.buffers[0] || bit(a.buffers[0], index);
}

// Totals are summed in int64 by the callers and narrowed here, so a sum past the int32 range is
// caught before it can wrap: 2147483647 passes, 2147483648 throws.
int32_t checked_size(int64_t total, const char* what) {
    if (total > std::numeric_limits<int32_t>::max()) {
        throw Unsupported(std::string("the ") + what + " of this column hold more than 2 GiB, past what int32 "
                          "offsets reach; read them as views");
    }
    return static_cast<int32_t>(total);
}

std::shared_ptr<ArrayData> take(const std::shared_ptr<ArrayData>& a, const SchemaNode& schema, const Picks& picks);

// The validity bitmap of the picked rows: a row is present when picked and present in `a`.
void take_validity(const ArrayData& a, const Picks& at, ArrayData& out) {
    const auto rows = static_cast<std::size_t>(out.length);
    auto* bits = out.allocate((rows + 7) / 8);
    for (std::size_t i = 0; i < rows; ++i) {
        if (at[i] >= 0 && present(a, at[i])) {
            // Bits are only ever set, so this relies on the allocation starting out zeroed; a NULL
            // row is one left alone.
            bits[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
        } else {
            ++out.null_count;
        }
    }
    // Without NULLs the bitmap is left out; present() reads a null pointer as every row being
    // there.
    out.buffers.push_back(out.null_count ? bits : nullptr);
}

// The spans of the picked rows of a layout with int32 offsets (strings, lists), NULLs empty; the
// offsets of the taken rows go to `offsets`.
std::vector<std::pair<int32_t, int32_t>> spans_of(const Picks& at, const ArrayData& a, int32_t* offsets) {
    // Holds present rows only, so it can be shorter than `at`, while `offsets` gets at.size() + 1
    // entries. Picks {2, -1, 0} of rows 3 and 1 long give two spans and the offsets 0, 3, 3, 4.
    std::vector<std::pair<int32_t, int32_t>> spans;
    int64_t total = 0;
    offsets[0] = 0;
    for (std::size_t i = 0; i < at.size(); ++i) {
        if (at[i] >= 0 && present(a, at[i])) {
            spans.emplace_back(load<int32_t>(a.buffers[1], at[i]), load<int32_t>(a.buffers[1], at[i] + 1));
            total += spans.back().second - spans.back().first;
        }
        offsets[i + 1] = checked_size(total, "values");
    }
    return spans;
}

// Gathers the picked rows into a new array that starts at row 0. Picks count from the array's own
// offset, may repeat or skip rows, and are applied again to the children of nested layouts.
std::shared_ptr<ArrayData> take(const std::shared_ptr<ArrayData>& a, const SchemaNode& schema, const Picks& picks) {
    const std::string& f = schema.format;
    const auto rows = static_cast<int64_t>(picks.size());
    auto out = new_array(rows);
    // The null type has no buffers, so it must leave before anything below reads them.
    if (f == "n") {
        out->null_count = rows;
        return out;
    }
    // A copy, because the caller hands the same picks to sibling arrays whose offsets may differ.
    // With offset 5 a pick of 2 becomes 7, while -1 has to stay -1.
    Picks at(picks);
    for (int32_t& p : at) {
        if (p >= 0) p += static_cast<int32_t>(a->offset);
    }
    if (f.starts_with("+us:")) {
        // Type ids are the children's positions, as this module makes them; a NULL goes to the child of
        // Arrow's null type that holds a Variant's NULLs.
        const auto null_child = static_cast<int8_t>(schema.children.size() - 1);
        auto* ids = out->allocate<int8_t>(static_cast<std::size_t>(rows));
        for (int64_t i = 0; i < rows; ++i) ids[i] = at[i] >= 0 ? load<int8_t>(a->buffers[0], at[i]) : null_child;
        out->buffers.push_back(ids);
        // The children get `at`, not `picks`: a child's row is the parent's row with the parent's
        // offset added, and the child then adds its own. Unions return here because they have no
        // validity bitmap to take.
        for (std::size_t c = 0; c < schema.children.size(); ++c) out->children.push_back(take(a->children[c], *schema.children[c], at));
        return out;
    }
    take_validity(*a, at, *out);
    const auto size = static_cast<std::size_t>(rows);
    if (const std::size_t width = fixed_width(f)) {
        auto* values = out->allocate(size * width);
        for (std::size_t i = 0; i < size; ++i) {
            if (at[i] >= 0) std::memcpy(values + i * width, static_cast<const unsigned char*>(a->buffers[1]) + at[i] * width, width);
        }
        out->buffers.push_back(values);
        // For a dictionary-encoded column the values just copied are indexes, which stay right as
        // long as the dictionary is shared unchanged.
        out->dictionary = a->dictionary;
    } else if (f == "b") {
        auto* values = out->allocate((size + 7) / 8);
        for (std::size_t i = 0; i < size; ++i) {
            if (at[i] >= 0 && bit(a->buffers[1], at[i])) values[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
        }
        out->buffers.push_back(values);
    } else if (f == "u" || f == "z") {
        auto* offsets = out->allocate<int32_t>((size + 1) * 4);
        const auto spans = spans_of(at, *a, offsets);
        // spans_of() must have run by now: the last offset it writes is the number of bytes
        // needed.
        auto* bytes = out->allocate(static_cast<std::size_t>(offsets[size]));
        unsigned char* to = bytes;
        for (const auto& [begin, end] : spans) {
            std::memcpy(to, static_cast<const unsigned char*>(a->buffers[2]) + begin, static_cast<std::size_t>(end - begin));
            to += end - begin;
        }
        out->buffers.push_back(offsets);
        out->buffers.push_back(bytes);
    } else if (f == "vu" || f == "vz") {
        // The views are copied; the bytes they point at stay where they are, in `a`'s buffers.
        auto* views = out->allocate(size * 16);
        for (std::size_t i = 0; i < size; ++i) {
            if (at[i] >= 0) std::memcpy(views + i * 16, static_cast<const unsigned char*>(a->buffers[1]) + at[i] * 16, 16);
        }
        out->buffers.push_back(views);
        // A long view names its bytes by buffer number, counted from the third buffer on, so these
        // keep their order. The base keeps them alive.
        out->buffers.append(a->buffers.begin() + 2, a->buffers.end());
        out->base = a;
    } else if (f == "+l" || f == "+m") {
        auto* offsets = out->allocate<int32_t>((size + 1) * 4);
        const auto spans = spans_of(at, *a, offsets);
        // The lists' elements as positions in the child: a span from 3 to 6 adds 3, 4 and 5. The
        // child is then taken by the same rules, its own offset included.
        Picks elements;
        elements.reserve(static_cast<std::size_t>(offsets[size]));
        for (const auto& [begin, end] : spans) {
            for (int32_t e = begin; e < end; ++e) elements.push_back(e);
        }
        out->buffers.push_back(offsets);
        out->children.push_back(take(a->children[0], *schema.children[0], elements));
    } else if (f == "+s") {
        for (std::size_t c = 0; c < schema.children.size(); ++c) out->children.push_back(take(a->children[c], *schema.children[c], at));
    } else {
        // Dense unions nested in a union do not end up here, since reshape() has already spread
        // them when it takes the outer one's children.
        throw Unsupported("an Arrow array of format " + f + " cannot be rearranged");
    }
    return out;
}

// Views as the plain layout: int32 offsets, the bytes copied after them.
std::shared_ptr<ArrayData> plain_strings(const std::shared_ptr<ArrayData>& a) {
    // Counts the rows before the offset too: the validity bitmap is shared as it is, so the new
    // array must keep the same offset.
    const auto rows = static_cast<std::size_t>(a->offset + a->length);
    const auto* views = static_cast<const unsigned char*>(a->buffers[1]);
    auto view_bytes = [&](std::size_t row, int32_t size) {
        const unsigned char* view = views + row * 16;
        // Up to 12 bytes sit in the view itself, after its int32 size. A longer value gives its
        // buffer's number in bytes 8 to 11 and its start there in bytes 12 to 15.
        if (size <= 12) return view + 4;
        return static_cast<const unsigned char*>(a->buffers[2 + load<uint32_t>(view, 2)]) + load<uint32_t>(view, 3);
    };
    auto out = new_array(a->length);
    out->offset = a->offset;
    out->null_count = a->null_count;
    auto* offsets = out->allocate<int32_t>((rows + 1) * 4, false);
    int64_t total = 0;
    offsets[0] = 0;
    for (std::size_t row = 0; row < rows; ++row) {
        // A view is four int32 wide and begins with its size. Rows before the offset add nothing:
        // offset 2 followed by sizes 3 and 14 gives the offsets 0, 0, 0, 3, 17.
        if (row >= static_cast<std::size_t>(a->offset)) total += load<int32_t>(views, row * 4);
        offsets[row + 1] = checked_size(total, "strings");
    }
    auto* bytes = out->allocate(static_cast<std::size_t>(total), false);
    for (std::size_t row = static_cast<std::size_t>(a->offset); row < rows; ++row) {
        const int32_t size = offsets[row + 1] - offsets[row];
        std::memcpy(bytes + offsets[row], view_bytes(row, size), static_cast<std::size_t>(size));
    }
    out->buffers = {a->buffers[0], offsets, bytes};
    out->base = a;  // the validity bitmap
    return out;
}

// A dense union, its children already reshaped, as a sparse union or as a struct of its children:
// each child spread to a row per row of the union, NULL where the row holds another child's value.
// This module's unions give a Variant's NULL rows to a last child of Arrow's null type; a struct
// leaves it out and is NULL in those rows.
Shaped spread_union(const std::shared_ptr<ArrayData>& a, const SchemaNode& schema, const std::vector<Shaped>& children,
                    Unions unions) {
    const auto rows = static_cast<std::size_t>(a->length);
    const std::size_t null_child = children.size() - 1;
    auto out = new_array(a->length);
    auto node = std::make_shared<SchemaNode>(schema);
    node->children.clear();
    // Each row fills a slot in one child's list and stays -1 in the others. Type ids 0, 1, 0 with
    // offsets 0, 0, 1 give {0, -1, 1} for the first child and {-1, 0, -1} for the second.
    std::vector<Picks> picks(children.size(), Picks(rows, -1));
    for (std::size_t row = 0; row < rows; ++row) {
        const std::size_t at = static_cast<std::size_t>(a->offset) + row;
        picks[static_cast<std::size_t>(load<int8_t>(a->buffers[0], at))][row] = load<int32_t>(a->buffers[1], at);
    }
    if (unions == Unions::sparse) {
        node->format = "+us:" + schema.format.substr(4);
        auto* ids = out->allocate<int8_t>(rows, false);
        // The picks were read from the union's offset on, so the ids are copied from there too and
        // the result starts at row 0.
        std::memcpy(ids, static_cast<const int8_t*>(a->buffers[0]) + a->offset, rows);
        out->buffers.push_back(ids);
    } else {
        node->format = "+s";
        auto* bits = out->allocate(rows / 8 + 1);
        for (std::size_t row = 0; row < rows; ++row) {
            if (picks[null_child][row] < 0) {
                bits[row / 8] |= static_cast<unsigned char>(1u << (row % 8));
            } else {
                ++out->null_count;
            }
        }
        out->buffers.push_back(out->null_count ? bits : nullptr);
    }
    for (std::size_t c = 0; c < children.size(); ++c) {
        if (c == null_child && unions == Unions::structs) break;
        out->children.push_back(take(children[c].data, *children[c].schema, picks[c]));
        node->children.push_back(children[c].schema);
    }
    return {out, node};
}

}  // namespace

// Whether something changed is told by pointer identity, here and in the caller of the whole: an
// unchanged subtree must come back as the very same ArrayData.
Shaped reshape(const std::shared_ptr<ArrayData>& data, const std::shared_ptr<const SchemaNode>& schema, Form form) {
    const std::string& f = schema->format;
    if (form.plain_strings && (f == "vu" || f == "vz")) {
        auto node = std::make_shared<SchemaNode>(*schema);
        node->format = f.substr(1);
        return {plain_strings(data), node};
    }
    bool changed = false;
    std::vector<Shaped> children;
    for (std::size_t i = 0; i < schema->children.size(); ++i) {
        children.push_back(reshape(data->children[i], schema->children[i], form));
        changed |= children.back().data != data->children[i];
    }
    // Tested before `changed`, since a dense union is rebuilt here even when its children came
    // back as they were.
    if (f.starts_with("+ud:") && form.unions != Unions::dense) return spread_union(data, *schema, children, form.unions);
    Shaped dictionary;
    if (schema->dictionary) {
        dictionary = reshape(data->dictionary, schema->dictionary, form);
        changed |= dictionary.data != data->dictionary;
    }
    if (!changed) return {data, schema};
    auto out = new_array(data->length);
    out->offset = data->offset;
    out->null_count = data->null_count;
    out->buffers = data->buffers;
    // The copied buffer pointers still point into the old array's memory, so the new node has to
    // hold it.
    out->base = data;
    auto node = std::make_shared<SchemaNode>(*schema);
    node->children.clear();
    for (auto& child : children) {
        out->children.push_back(std::move(child.data));
        node->children.push_back(std::move(child.schema));
    }
    out->dictionary = std::move(dictionary.data);
    node->dictionary = std::move(dictionary.schema);
    return {out, node};
}

}  // namespace bw::arrow
