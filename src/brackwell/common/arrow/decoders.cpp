#include "brackwell/common/arrow/decoders.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "bw/ref.h"
#include "bw/varuint.h"

namespace bw::arrow {

namespace {

std::string describe(const char* what, std::size_t count, std::size_t width, std::size_t left) {
    return "expected " + std::string(what) + " (" + std::to_string(count) + " x " + std::to_string(width) +
           " bytes), only " + std::to_string(left) + " bytes are left";
}

template <typename T>
T load(const unsigned char* p) noexcept {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

template <typename T>
void store(unsigned char* p, T value) noexcept {
    std::memcpy(p, &value, sizeof value);
}

}  // namespace

const unsigned char* Reader::take(std::size_t count, std::size_t width, const char* what) {
    if (width && count > (width == 1 ? left() : left() / width)) throw Truncated(describe(what, count, width, left()));
    const unsigned char* p = data_ + pos_;
    pos_ += count * width;
    return p;
}

uint64_t Reader::u64(const char* what) {
    return load<uint64_t>(take(1, 8, what));
}

const unsigned char* Reader::string(std::size_t* size) {
    const uint64_t length = varuint("a string's length");
    const unsigned char* value = take(length, 1, "a string's bytes");
    *size = length;
    return value;
}

uint64_t Reader::varuint(const char* what) {
    const char* next = reinterpret_cast<const char*>(data_ + pos_);
    const char* end = reinterpret_cast<const char*>(data_ + end_);
    uint64_t value;
    if (!decode_varuint(&next, end, &value)) {
        // Either the bytes end inside it or it is longer than a length prefix can be.
        if (left() < static_cast<std::size_t>(max_varuint_bytes)) throw Truncated("expected " + std::string(what));
        throw Malformed("invalid length prefix of " + std::string(what));
    }
    pos_ = static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(next) - data_);
    return value;
}

namespace {

std::shared_ptr<SchemaNode> leaf(std::string format) {
    auto node = std::make_shared<SchemaNode>();
    node->format = std::move(format);
    return node;
}

std::shared_ptr<ArrayData> new_array(int64_t rows, std::size_t buffer_count) {
    auto data = std::make_shared<ArrayData>();
    data->length = rows;
    data->buffers.assign(buffer_count, nullptr);
    return data;
}

// A validity bitmap (bit set: a value) from ClickHouse's null map (byte set: NULL); the null count.
int64_t bitmap_from_null_map(const unsigned char* null_map, int64_t rows, unsigned char* bits) {
    int64_t nulls = 0;
    int64_t row = 0;
#ifdef __SSE2__
    // Sixteen rows at a time: one comparison gives their bits, and a sum of the NULL bytes their count.
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    __m128i counts = zero;
    for (; row + 16 <= rows; row += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(null_map + row));
        const __m128i is_value = _mm_cmpeq_epi8(bytes, zero);
        store<uint16_t>(bits + row / 8, static_cast<uint16_t>(_mm_movemask_epi8(is_value)));
        counts = _mm_add_epi64(counts, _mm_sad_epu8(_mm_andnot_si128(is_value, one), zero));
    }
    nulls = _mm_cvtsi128_si64(counts) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(counts, counts));
#endif
    for (; row + 8 <= rows; row += 8) {
        unsigned byte = 0;
        for (int bit = 0; bit < 8; ++bit) byte |= static_cast<unsigned>(null_map[row + bit] == 0) << bit;
        bits[row / 8] = static_cast<unsigned char>(byte);
        nulls += 8 - __builtin_popcount(byte);
    }
    for (; row < rows; ++row) {
        if (null_map[row] == 0) {
            bits[row / 8] |= static_cast<unsigned char>(1u << (row % 8));
        } else {
            ++nulls;
        }
    }
    return nulls;
}

// --- Fixed-width values ------------------------------------------------------------------------

// Values whose bytes are already what Arrow holds: the array points into the input.
class Shared final : public Node {
public:
    Shared(std::size_t width, std::string format) : width_(width), format_(std::move(format)) {}

    std::shared_ptr<ArrayData> read(Reader& in, int64_t rows, Strings) const override {
        const unsigned char* values = in.take(static_cast<std::size_t>(rows), width_, "the values");
        auto data = new_array(rows, 2);
        data->buffers[1] = values;
        data->shared = in.source();
        return data;
    }

    std::shared_ptr<SchemaNode> schema(Strings) const override { return leaf(format_); }

private:
    std::size_t width_;
    std::string format_;
};

// Values converted one by one into another width or representation, in one pass.
template <typename In, typename Out, typename Convert>
class Converted final : public Node {
public:
    Converted(std::string format, Convert convert) : format_(std::move(format)), convert_(convert) {}

    std::shared_ptr<ArrayData> read(Reader& in, int64_t rows, Strings) const override {
        const unsigned char* values = in.take(static_cast<std::size_t>(rows), sizeof(In), "the values");
        auto data = new_array(rows, 2);
        auto* out = data->allocate(static_cast<std::size_t>(rows) * sizeof(Out), false);
        for (int64_t row = 0; row < rows; ++row) {
            store<Out>(out + row * sizeof(Out), convert_(load<In>(values + row * sizeof(In))));
        }
        data->buffers[1] = out;
        return data;
    }

    std::shared_ptr<SchemaNode> schema(Strings) const override { return leaf(format_); }

private:
    std::string format_;
    Convert convert_;
};

template <typename In, typename Out, typename Convert>
std::shared_ptr<const Node> converted(std::string format, Convert convert) {
    return std::make_shared<Converted<In, Out, Convert>>(std::move(format), convert);
}

class Bool final : public Node {
public:
    std::shared_ptr<ArrayData> read(Reader& in, int64_t rows, Strings) const override {
        const unsigned char* bytes = in.take(static_cast<std::size_t>(rows), 1, "the values");
        auto data = new_array(rows, 2);
        auto* bits = data->allocate((static_cast<std::size_t>(rows) + 7) / 8);
        int64_t row = 0;
        for (; row + 8 <= rows; row += 8) {
            unsigned byte = 0;
            for (int bit = 0; bit < 8; ++bit) byte |= static_cast<unsigned>(bytes[row + bit] != 0) << bit;
            bits[row / 8] = static_cast<unsigned char>(byte);
        }
        for (; row < rows; ++row) {
            if (bytes[row]) bits[row / 8] |= static_cast<unsigned char>(1u << (row % 8));
        }
        data->buffers[1] = bits;
        return data;
    }
    std::shared_ptr<SchemaNode> schema(Strings) const override { return leaf("b"); }
};

// UUID: two little-endian UInt64 halves, high first; Arrow's uuid holds the 16 bytes in RFC order.
class Uuid final : public Node {
public:
    std::shared_ptr<ArrayData> read(Reader& in, int64_t rows, Strings) const override {
        const unsigned char* values = in.take(static_cast<std::size_t>(rows), 16, "the values");
        auto data = new_array(rows, 2);
        auto* out = data->allocate(static_cast<std::size_t>(rows) * 16, false);
        for (int64_t row = 0; row < rows; ++row) {
            store<uint64_t>(out + row * 16, __builtin_bswap64(load<uint64_t>(values + row * 16)));
            store<uint64_t>(out + row * 16 + 8, __builtin_bswap64(load<uint64_t>(values + row * 16 + 8)));
        }
        data->buffers[1] = out;
        return data;
    }
    std::shared_ptr<SchemaNode> schema(Strings) const override {
        auto node = leaf("w:16");
        node->metadata = {{"ARROW:extension:name", "arrow.uuid"}, {"ARROW:extension:metadata", ""}};
        return node;
    }
};

// Nothing: one placeholder byte a row, every row NULL.
class Nothing final : public Node {
public:
    std::shared_ptr<ArrayData> read(Reader& in, int64_t rows, Strings) const override {
        in.take(static_cast<std::size_t>(rows), 1, "the placeholder bytes");
        auto data = new_array(rows, 0);
        data->null_count = rows;
        return data;
    }
    std::shared_ptr<SchemaNode> schema(Strings) const override { return leaf("n"); }
};

// --- Strings -----------------------------------------------------------------------------------

// A view is made from the 16 bytes that start at the last byte of a value's length prefix, moved up
// by 3 bytes so that the value's bytes start at the view's fifth, and masked: for 0 to 12 bytes all
// of the value, for a longer one its first four. The length and, for a longer value, where it lies
// are ORed in. There is an entry for every length a one-byte prefix gives, so that the rows read
// fast pick theirs by the length alone; longer values take the last.
struct alignas(32) ViewMask {
    unsigned char bytes[16];
    uint64_t placement;  // all ones where the view says where the value lies, else nothing
};
constexpr std::size_t view_mask_count = 0x80;
constexpr auto view_masks = [] {
    std::array<ViewMask, view_mask_count> masks{};
    for (std::size_t size = 0; size < view_mask_count; ++size) {
        for (std::size_t i = 0; i < (size <= 12 ? size : 4); ++i) masks[size].bytes[4 + i] = 0xff;
        masks[size].placement = size <= 12 ? 0 : ~uint64_t{0};
    }
    return masks;
}();

const ViewMask& view_mask(std::size_t size) noexcept { return view_masks[std::min(size, view_mask_count - 1)]; }

void store_view(unsigned char* to, const unsigned char* at_prefix, const ViewMask& mask, uint64_t size,
                uint64_t placed) noexcept {
    placed &= mask.placement;
#ifdef __SSE2__
    const __m128i moved = _mm_slli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at_prefix)), 3);
    const __m128i view = _mm_and_si128(moved, _mm_load_si128(reinterpret_cast<const __m128i*>(mask.bytes)));
    _mm_store_si128(reinterpret_cast<__m128i*>(to),
                    _mm_or_si128(view, _mm_set_epi64x(static_cast<int64_t>(placed), static_cast<int64_t>(size))));
#else
    const uint64_t low = load<uint64_t>(at_prefix);
    const uint64_t high = load<uint64_t>(at_prefix + 8);
    store<uint64_t>(to, ((low << 24) & load<uint64_t>(mask.bytes)) | size);
    store<uint64_t>(to + 8, (((high << 24) | (low >> 40)) & load<uint64_t>(mask.bytes + 8)) | placed);
#endif
}

// The bytes ORed together, in each byte of the word: its high bits say whether any byte is not ASCII.
uint64_t or_of_bytes(const unsigned char* p, std::size_t size) noexcept {
    uint64_t a = 0, b = 0, c = 0, d = 0;
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        a |= load<uint64_t>(p + i);
        b |= load<uint64_t>(p + i + 8);
        c |= load<uint64_t>(p + i + 16);
        d |= load<uint64_t>(p + i + 24);
    }
    for (; i < size; ++i) a |= p[i];
    return a | b | c | d;
}

// Runs `stretch(row, end_row, p)`, which reads the values of rows [row, end_row) from `p` and gives
// where they end, over all rows a stretch at a time: short enough that its bytes are still in the
// cache when they are ORed into `seen` (for text). Gives where the last row ends.
template <typename Stretch>
const unsigned char* in_stretches(int64_t rows, const unsigned char* p, bool text, uint64_t& seen, Stretch&& stretch) {
    for (int64_t row = 0; row < rows;) {
        const int64_t end_row = std::min<int64_t>(rows, row + 1024);
        const unsigned char* from = p;
        p = stretch(row, end_row, p);
        if (text) seen |= or_of_bytes(from, static_cast<std::size_t>(p - from));
        row = end_row;
    }
    return p;
}

bool valid_utf8(const unsigned char* p, std::size_t size) noexcept {
    std::size_t i = 0;
    while (i < size) {
        if (i + 8 <= size && (load<uint64_t>(p + i) & 0x8080808080808080ull) == 0) {
            i += 8;
            continue;
        }
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        uint32_t code;
        if ((c & 0xe0) == 0xc0) {
            extra = 1;
            code = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            code = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        if (extra >= size - i) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) return false;
            code = (code << 6) | (p[i + k] & 0x3f);
        }
        static constexpr uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (code < least[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

class String final : public Node {
public:
    std::shared_ptr<ArrayData> read(Reader& in, int64_t rows, Strings strings) const override {
        // Every value takes at least its one-byte length prefix.
        if (static_cast<std::size_t>(rows) > in.left()) {
            throw Truncated(describe("the values", static_cast<std::size_t>(rows), 1, in.left()));
        }
        switch (strings) {
        case Strings::view: return views(in, rows, true);
        case Strings::plain: return plain(in, rows, true);
        case Strings::bytes: return views(in, rows, false);
        case Strings::plain_bytes: break;
        }
        return plain(in, rows, false);
    }

    std::shared_ptr<SchemaNode> schema(Strings strings) const override {
        static constexpr const char* formats[] = {"vu", "u", "vz", "z"};
        return leaf(formats[static_cast<int>(strings)]);
    }

private:
    // The plain layout: int32 offsets, the bytes copied after them.
    static std::shared_ptr<ArrayData> plain(Reader& in, int64_t rows, bool text) {
        auto data = new_array(rows, 3);
        auto* offsets = data->allocate<int32_t>((static_cast<std::size_t>(rows) + 1) * 4, false);
        const std::size_t start = in.position();
        const unsigned char* const base = in.at(0);
        int64_t total = 0;
        offsets[0] = 0;
        uint64_t seen = 0;
        auto offsets_of = [&](int64_t row, int64_t end_row, const unsigned char* p) {
            in.seek(static_cast<std::size_t>(p - base));
            Reader::StringCursor values(in);
            for (; row < end_row; ++row) {
                std::size_t size;
                values.next(&size);
                total += static_cast<int64_t>(size);
                if (total > std::numeric_limits<int32_t>::max()) {
                    throw Unsupported("the strings of this column hold more than 2 GiB, past what int32 offsets of "
                                      "the plain layout reach; read them as views (strings=\"view\")");
                }
                offsets[row + 1] = static_cast<int32_t>(total);
            }
            values.done();
            return in.at(in.position());
        };
        const unsigned char* body_end = in_stretches(rows, base + start, text, seen, offsets_of);
        in.seek(static_cast<std::size_t>(body_end - base));
        if (seen & 0x8080808080808080ull) check_utf8(in, start, rows);
        // Room for a whole last piece of 16 bytes past the end, cleared after the copy.
        auto* bytes = data->allocate(static_cast<std::size_t>(total) + 16, false);
        const unsigned char* limit = in.limit();
        auto copy = [&](int64_t row, const unsigned char* value) {
            const auto size = static_cast<std::size_t>(offsets[row + 1] - offsets[row]);
            unsigned char* to = bytes + offsets[row];
            if (value + size + 16 <= limit) {
                for (std::size_t k = 0; k < size; k += 16) std::memcpy(to + k, value + k, 16);
            } else {
                std::memcpy(to, value, size);
            }
        };
        const unsigned char* body = base + start;
        if (body_end - body == total + rows) {
            // Every length prefix is one byte: each value lies where the offsets say, past one more
            // byte a row, and is copied without reading the prefixes again.
            for (int64_t row = 0; row < rows; ++row) copy(row, body + row + 1 + offsets[row]);
        } else {
            Reader again(in.source(), start);
            Reader::StringCursor values(again);
            for (int64_t row = 0; row < rows; ++row) {
                std::size_t size;
                copy(row, values.next(&size));
            }
        }
        std::memset(bytes + total, 0, 16);
        data->buffers[1] = offsets;
        data->buffers[2] = bytes;
        return data;
    }

    // Text columns hold UTF-8: seen at once (length prefixes below 128 are ASCII too), and checked
    // value by value only where other bytes turn up, to name the first bad row.
    static void check_utf8(const Reader& in, std::size_t start, int64_t rows) {
        Reader again(in.source(), start);
        Reader::StringCursor values(again);
        for (int64_t row = 0; row < rows; ++row) {
            std::size_t length;
            const unsigned char* value = values.next(&length);
            if (!valid_utf8(value, length)) not_utf8(row);
        }
    }

    [[noreturn]] static void not_utf8(int64_t row) {
        throw Malformed("the String value of row " + std::to_string(row) +
                        " is not UTF-8 text; read the column as bytes (strings=\"bytes\")");
    }

    // Views: 16 bytes a value, the value itself when it has at most 12 bytes, else its length, first
    // four bytes, and where it lies in one of the variadic buffers, which are windows of the input.
    static std::shared_ptr<ArrayData> views(Reader& in, int64_t rows, bool text) {
        auto data = new_array(rows, 2);
        auto* out = data->allocate(static_cast<std::size_t>(rows) * 16, false);
        const std::size_t start = in.position();
        const unsigned char* const base_of_input = in.at(0);
        const unsigned char* const end = in.limit();
        const unsigned char* const body = base_of_input + start;
        Windows windows(out);
        // The window and its number are locals, which the stores of views cannot alias.
        const unsigned char* window = body;
        uint32_t window_number = 0;
        uintptr_t fast_limit = fast_rows_limit(body, end, window);
        unsigned char spare[16] = {};  // a value's first bytes where fewer than 16 follow it in the input
        uint64_t seen = 0;
        auto views_of = [&](int64_t row, int64_t end_row, const unsigned char* p) {
            // Where a value at `v` lies, its window's number and its offset into it above, is
            // (v << 32) + base: one shift and one add a row.
            auto placement_base = [&] {
                return uint64_t{window_number} - (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window)) << 32);
            };
            uint64_t base = placement_base();
            uintptr_t limit = fast_limit;
            unsigned char* to = out + row * 16;
            unsigned char* const to_end = out + end_row * 16;
            for (; to != to_end; to += 16) {
                if (reinterpret_cast<uintptr_t>(p) <= limit && *p < 0x80) [[likely]] {
                    // Read fast: the length is the prefix's one byte and picks the mask itself.
                    const std::size_t size = *p;
                    const uint64_t placed = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p + 1)) << 32) + base;
                    store_view(to, p, view_masks[size], size, placed);
                    p += size + 1;
                    continue;
                }
                const int64_t at_row = (to - out) / 16;
                in.seek(static_cast<std::size_t>(p - base_of_input));
                std::size_t size;
                const unsigned char* value = in.string(&size);
                if (size > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) too_long(at_row, size);
                if (static_cast<uint64_t>(value - window) + size > std::numeric_limits<int32_t>::max()) {
                    window_number = windows.close(window, at_row);
                    window = value;
                    base = placement_base();
                }
                limit = fast_limit = fast_rows_limit(value + size, end, window);
                // Bytes past the value's, left from earlier rows, are masked off.
                std::memcpy(spare + 1, value, std::min<std::size_t>(size, 15));
                const uint64_t placed = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value)) << 32) + base;
                store_view(to, spare, view_mask(size), size, placed);
                p = value + size;
            }
            return p;
        };
        const unsigned char* body_end = in_stretches(rows, body, text, seen, views_of);
        in.seek(static_cast<std::size_t>(body_end - base_of_input));
        // Length prefixes below 128 are ASCII too: only other bytes need the value-by-value check.
        if (seen & 0x8080808080808080ull) check_utf8(in, start, rows);
        windows.close(window, rows);
        data->buffers[1] = out;
        windows.add_to(in.source(), *data);
        return data;
    }

    // Up to where rows are read without checks (0: from nowhere): up to there, any value of a one-byte
    // length (and the 16 bytes a view is made from) lies in the input and ends in the window.
    static uintptr_t fast_rows_limit(const unsigned char* p, const unsigned char* end, const unsigned char* window) {
        constexpr std::size_t reach = 1 + 0x7f;
        constexpr std::size_t window_reach = std::numeric_limits<int32_t>::max() - (1 + 0x7f);
        const auto left = static_cast<std::size_t>(end - p);
        const auto into_window = static_cast<std::size_t>(p - window);
        if (left < reach || into_window > window_reach) return 0;
        return reinterpret_cast<uintptr_t>(p) + std::min(left - reach, window_reach - into_window);
    }

    [[noreturn]] static void too_long(int64_t row, std::size_t size) {
        throw Unsupported("the String value of row " + std::to_string(row) + " holds " + std::to_string(size) +
                          " bytes, more than the 2 GiB an Arrow string can");
    }

    // The variadic buffers of views: windows of the input, each less than 2 GiB long so that an offset
    // into it is an int32. The first starts at the body, the next at the first value that would end
    // 2 GiB or more past the start of the one before; a window that no view points into is left out.
    class Windows {
    public:
        explicit Windows(const unsigned char* views) noexcept : views_(views) {}

        // Ends the window of the rows from the last one closed up to `end_row`, at the end of the last
        // value placed in it; the number of windows kept so far.
        uint32_t close(const unsigned char* window, int64_t end_row) {
            for (int64_t row = end_row - 1; row >= first_row_; --row) {
                const auto size = load<uint32_t>(views_ + row * 16);
                if (size > 12) {
                    starts_.push_back(window);
                    sizes_.push_back(int64_t{load<uint32_t>(views_ + row * 16 + 12)} + size);
                    break;
                }
            }
            first_row_ = end_row;
            return static_cast<uint32_t>(starts_.size());
        }

        // The windows and their sizes, as the array's last buffers.
        void add_to(const std::shared_ptr<Source>& source, ArrayData& data) const {
            if (!starts_.empty()) data.shared = source;
            for (const unsigned char* w : starts_) data.buffers.push_back(w);
            auto* sizes = data.allocate<int64_t>(sizes_.size() * 8);
            std::copy(sizes_.begin(), sizes_.end(), sizes);
            data.buffers.push_back(sizes);
        }

    private:
        const unsigned char* views_;
        int64_t first_row_ = 0;
        std::vector<const unsigned char*> starts_;
        std::vector<int64_t> sizes_;
    };
};

// --- Enums -------------------------------------------------------------------------------------

// Enum8 / Enum16: a dictionary of the case names, in the type's order; each value becomes the index
// of its case.
template <typename Value>
class Enum final : public Node {
public:
    explicit Enum(std::vector<std::pair<std::string, int64_t>> cases) {
        index_of_.assign(std::size_t{1} << (8 * sizeof(Value)), -1);
        auto names = std::make_shared<ArrayData>();
        names->length = static_cast<int64_t>(cases.size());
        names->buffers.assign(3, nullptr);
        std::size_t total = 0;
        for (const auto& c : cases) total += c.first.size();
        auto* offsets = names->allocate<int32_t>((cases.size() + 1) * 4);
        auto* bytes = names->allocate(total);
        std::size_t at = 0;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            std::memcpy(bytes + at, cases[i].first.data(), cases[i].first.size());
            at += cases[i].first.size();
            offsets[i + 1] = static_cast<int32_t>(at);
            index_of_[static_cast<std::size_t>(static_cast<std::make_unsigned_t<Value>>(cases[i].second))] =
                static_cast<int32_t>(i);
        }
        names->buffers[1] = offsets;
        names->buffers[2] = bytes;
        names_ = std::move(names);
    }

    std::shared_ptr<ArrayData> read(Reader& in, int64_t rows, Strings) const override {
        const unsigned char* values = in.take(static_cast<std::size_t>(rows), sizeof(Value), "the values");
        auto data = new_array(rows, 2);
        auto* out = data->allocate<Value>(static_cast<std::size_t>(rows) * sizeof(Value), false);
        for (int64_t row = 0; row < rows; ++row) {
            const auto value = load<std::make_unsigned_t<Value>>(values + row * sizeof(Value));
            const int32_t index = index_of_[value];
            if (index < 0) {
                throw Malformed("row " + std::to_string(row) + " holds " +
                                std::to_string(static_cast<Value>(value)) + ", which is none of the enum's values");
            }
            out[row] = static_cast<Value>(index);
        }
        data->buffers[1] = out;
        data->dictionary = names_;
        return data;
    }

    std::shared_ptr<SchemaNode> schema(Strings) const override {
        auto node = leaf(sizeof(Value) == 1 ? "c" : "s");
        node->dictionary = leaf("u");
        return node;
    }

private:
    std::vector<int32_t> index_of_;
    std::shared_ptr<ArrayData> names_;
};

// --- Nullable, LowCardinality --------------------------------------------------------------------

class Nullable final : public Node {
public:
    explicit Nullable(std::shared_ptr<const Node> inner, bool nothing) : inner_(std::move(inner)), nothing_(nothing) {}

    void read_prefix(Reader& in) const override { inner_->read_prefix(in); }

    std::shared_ptr<ArrayData> read(Reader& in, int64_t rows, Strings strings) const override {
        const unsigned char* null_map = in.take(static_cast<std::size_t>(rows), 1, "the null map");
        auto data = inner_->read(in, rows, strings);
        if (nothing_) return data;  // Arrow's null type is all NULL and has no bitmap
        auto* bits = data->allocate((static_cast<std::size_t>(rows) + 7) / 8);
        data->null_count = bitmap_from_null_map(null_map, rows, bits);
        data->buffers[0] = data->null_count ? bits : nullptr;
        return data;
    }

    std::shared_ptr<SchemaNode> schema(Strings strings) const override { return inner_->schema(strings); }

private:
    std::shared_ptr<const Node> inner_;
    bool nothing_;
};

// LowCardinality(T): per body a dictionary of T's values (stored as T without Nullable), then an
// index into it per row, of the width the dictionary's size needs. Arrow gets a dictionary array
// with int32 indexes, the one index type every stream of blocks can keep (the width varies from block
// to block); for Nullable(T), index 0 stands for NULL.
class LowCardinality final : public Node {
public:
    LowCardinality(std::shared_ptr<const Node> keys, bool nullable) : keys_(std::move(keys)), nullable_(nullable) {}

    void read_prefix(Reader& in) const override {
        const uint64_t version = in.u64("the dictionary version");
        if (version != 1) throw Malformed("unknown dictionary serialization version " + std::to_string(version));
    }

    std::shared_ptr<ArrayData> read(Reader& in, int64_t rows, Strings strings) const override {
        if (rows == 0) {
            auto data = new_array(0, 2);
            data->dictionary = keys_->read(in, 0, dictionary_strings(strings));
            return data;
        }
        constexpr uint64_t type_mask = 0xff, need_global = 1 << 8, has_additional = 1 << 9, need_update = 1 << 10;
        const uint64_t flags = in.u64("the dictionary flags");
        const uint64_t index_type = flags & type_mask;
        if (index_type > 3 || (flags & ~(type_mask | need_global | has_additional | need_update))) {
            throw Malformed("unknown dictionary flags " + std::to_string(flags));
        }
        if ((flags & need_global) || !(flags & has_additional)) {
            throw Malformed("the column refers to a shared dictionary, which Native blocks do not carry");
        }
        const uint64_t key_count = in.u64("the dictionary size");
        if (key_count > static_cast<uint64_t>(max_elements)) {
            throw Malformed("the dictionary claims " + std::to_string(key_count) + " entries, beyond the limit");
        }
        auto keys = keys_->read(in, static_cast<int64_t>(key_count), dictionary_strings(strings));
        const uint64_t index_count = in.u64("the index count");
        if (index_count != static_cast<uint64_t>(rows)) {
            throw Malformed(std::to_string(index_count) + " indexes for " + std::to_string(rows) + " rows");
        }
        const std::size_t width = std::size_t{1} << index_type;
        const unsigned char* indexes = in.take(static_cast<std::size_t>(rows), width, "the indexes");
        auto data = new_array(rows, 2);
        uint64_t largest = 0;
        if (nullable_) {
            // Entry 0 is NULL's placeholder, the default value again: the dictionary starts after it
            // (consumers such as pandas want its entries unique), and every index is one less.
            auto* out = data->allocate<int32_t>(static_cast<std::size_t>(rows) * 4, false);
            auto* bits = data->allocate((static_cast<std::size_t>(rows) + 7) / 8);
            switch (width) {
            case 1: data->null_count = nullable_indexes<uint8_t>(indexes, rows, out, bits, largest); break;
            case 2: data->null_count = nullable_indexes<uint16_t>(indexes, rows, out, bits, largest); break;
            case 4: data->null_count = nullable_indexes<uint32_t>(indexes, rows, out, bits, largest); break;
            default: data->null_count = nullable_indexes<uint64_t>(indexes, rows, out, bits, largest); break;
            }
            data->buffers[0] = data->null_count ? bits : nullptr;
            data->buffers[1] = out;
        } else if (width == 4) {
            // Already int32 when within the dictionary's size, which is below 2**31.
            for (int64_t row = 0; row < rows; ++row) largest = std::max<uint64_t>(largest, load<uint32_t>(indexes + row * 4));
            data->buffers[1] = indexes;
            data->shared = in.source();
        } else {
            auto* out = data->allocate<int32_t>(static_cast<std::size_t>(rows) * 4, false);
            switch (width) {
            case 1: widen<uint8_t>(indexes, rows, out, largest); break;
            case 2: widen<uint16_t>(indexes, rows, out, largest); break;
            default: widen<uint64_t>(indexes, rows, out, largest); break;
            }
            data->buffers[1] = out;
        }
        if (largest >= key_count) {
            throw Malformed("an index " + std::to_string(largest) + " is beyond the dictionary's " +
                            std::to_string(key_count) + " entries");
        }
        if (nullable_) {
            keys->offset = 1;
            keys->length -= 1;
        }
        data->dictionary = std::move(keys);
        return data;
    }

    std::shared_ptr<SchemaNode> schema(Strings strings) const override {
        auto node = leaf("i");
        node->dictionary = keys_->schema(dictionary_strings(strings));
        return node;
    }

private:
    // A dictionary's strings are plain: consumers (pyarrow's kernels among them) do not all take
    // dictionaries of views, and a dictionary is small next to its column.
    static Strings dictionary_strings(Strings strings) {
        return strings == Strings::bytes || strings == Strings::plain_bytes ? Strings::plain_bytes : Strings::plain;
    }

    // Indexes one less, with a validity bitmap where they are 0 (NULL); the NULL count.
    template <typename Index>
    static int64_t nullable_indexes(const unsigned char* in, int64_t rows, int32_t* out, unsigned char* bits,
                                    uint64_t& largest) {
        Index top = 0;
        int64_t nulls = 0;
        for (int64_t row = 0; row < rows; ++row) {
            const Index value = load<Index>(in + row * sizeof(Index));
            top = std::max(top, value);
            const bool valid = value != 0;
            out[row] = valid ? static_cast<int32_t>(value - 1) : 0;
            bits[row / 8] |= static_cast<unsigned char>(valid << (row % 8));
            nulls += !valid;
        }
        largest = top;
        return nulls;
    }

    template <typename Index>
    static void widen(const unsigned char* in, int64_t rows, int32_t* out, uint64_t& largest) {
        Index top = 0;
        for (int64_t row = 0; row < rows; ++row) {
            const Index value = load<Index>(in + row * sizeof(Index));
            top = std::max(top, value);
            out[row] = static_cast<int32_t>(value);
        }
        largest = top;
    }

    std::shared_ptr<const Node> keys_;
    bool nullable_;
};

// --- Nested types --------------------------------------------------------------------------------

// Array(T): the end offset of each row's elements (UInt64), then all elements as one column.
class List final : public Node {
public:
    explicit List(std::shared_ptr<const Node> element, std::string format = "+l", std::string item = "item")
        : element_(std::move(element)), format_(std::move(format)), item_(std::move(item)) {}

    void read_prefix(Reader& in) const override { element_->read_prefix(in); }

    std::shared_ptr<ArrayData> read(Reader& in, int64_t rows, Strings strings) const override {
        const unsigned char* ends = in.take(static_cast<std::size_t>(rows), 8, "the array offsets");
        auto data = new_array(rows, 2);
        auto* offsets = data->allocate<int32_t>((static_cast<std::size_t>(rows) + 1) * 4, false);
        offsets[0] = 0;
        uint64_t previous = 0;
        for (int64_t row = 0; row < rows; ++row) {
            const uint64_t end = load<uint64_t>(ends + row * 8);
            if (end < previous || end > static_cast<uint64_t>(max_elements)) {
                throw Malformed("the array offset of row " + std::to_string(row) + " is " + std::to_string(end) +
                                ", after " + std::to_string(previous));
            }
            offsets[row + 1] = static_cast<int32_t>(end);
            previous = end;
        }
        data->buffers[1] = offsets;
        data->children.push_back(element_->read(in, static_cast<int64_t>(previous), strings));
        return data;
    }

    std::shared_ptr<SchemaNode> schema(Strings strings) const override {
        auto node = leaf(format_);
        auto child = element_->schema(strings);
        child->name = item_;
        if (format_ == "+m") child->flags = 0;  // a map's entries are never NULL
        node->children.push_back(std::move(child));
        return node;
    }

private:
    std::shared_ptr<const Node> element_;
    std::string format_;
    std::string item_;
};

// Tuple: the bodies of its elements one after another, as a struct of them.
class Struct final : public Node {
public:
    Struct(std::vector<std::shared_ptr<const Node>> fields, std::vector<std::string> names, bool map_entries = false)
        : fields_(std::move(fields)), names_(std::move(names)), map_entries_(map_entries) {}

    void read_prefix(Reader& in) const override {
        for (const auto& field : fields_) field->read_prefix(in);
    }

    std::shared_ptr<ArrayData> read(Reader& in, int64_t rows, Strings strings) const override {
        auto data = new_array(rows, 1);
        for (const auto& field : fields_) data->children.push_back(field->read(in, rows, strings));
        return data;
    }

    std::shared_ptr<SchemaNode> schema(Strings strings) const override {
        auto node = leaf("+s");
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            auto child = fields_[i]->schema(strings);
            child->name = names_[i];
            if (map_entries_ && i == 0) child->flags = 0;  // a map's keys are never NULL
            node->children.push_back(std::move(child));
        }
        return node;
    }

private:
    std::vector<std::shared_ptr<const Node>> fields_;
    std::vector<std::string> names_;
    bool map_entries_;
};

// Variant(T1, ...): the prefix names the discriminators' serialization (basic: a byte per row, 255 for
// NULL; compact: granules, each a count, a format byte and one or `count` discriminators), the body
// holds the discriminators, then each type's rows as a column of their own, types in the order of
// their names. Arrow gets a dense union: a child per type, type ids the discriminators, and the NULL
// rows in a last child of Arrow's null type, as ClickHouse's own Arrow output has them.
class Variant final : public Node {
public:
    Variant(std::vector<std::shared_ptr<const Node>> types, std::vector<std::string> names)
        : types_(std::move(types)), names_(std::move(names)) {}

    void read_prefix(Reader& in) const override {
        const uint64_t mode = in.u64("the discriminators' serialization mode");
        if (mode > types::variant::compact_discriminators) throw Malformed("unknown discriminators serialization mode " + std::to_string(mode));
        in.states[this] = mode;
        for (const auto& type : types_) type->read_prefix(in);
    }

    std::shared_ptr<ArrayData> read(Reader& in, int64_t rows, Strings strings) const override {
        const std::size_t count = types_.size();
        auto data = new_array(rows, 2);  // a union has no validity bitmap
        auto* ids = data->allocate<int8_t>(static_cast<std::size_t>(rows), false);
        auto* offsets = data->allocate<int32_t>(static_cast<std::size_t>(rows) * 4, false);
        const unsigned char* discriminators = read_discriminators(in, rows, data.get());
        std::vector<int32_t> counts(count + 1, 0);
        for (int64_t row = 0; row < rows; ++row) {
            const unsigned d = discriminators[row];
            if (d >= count && d != null_discriminator) {
                throw Malformed("row " + std::to_string(row) + " has the discriminator " + std::to_string(d) +
                                " of a Variant of " + std::to_string(count) + " types");
            }
            const std::size_t child = d == null_discriminator ? count : d;
            ids[row] = static_cast<int8_t>(child);
            offsets[row] = counts[child]++;
        }
        for (std::size_t i = 0; i < count; ++i) data->children.push_back(types_[i]->read(in, counts[i], strings));
        auto nulls = new_array(counts[count], 0);
        nulls->null_count = counts[count];
        data->children.push_back(std::move(nulls));
        data->buffers[0] = ids;
        data->buffers[1] = offsets;
        return data;
    }

    std::shared_ptr<SchemaNode> schema(Strings strings) const override {
        std::string format = "+ud:";
        for (std::size_t i = 0; i <= types_.size(); ++i) format += (i ? "," : "") + std::to_string(i);
        auto node = leaf(std::move(format));
        for (std::size_t i = 0; i < types_.size(); ++i) {
            auto child = types_[i]->schema(strings);
            child->name = names_[i];
            node->children.push_back(std::move(child));
        }
        auto nulls = leaf("n");
        nulls->name = "NULL";
        node->children.push_back(std::move(nulls));
        return node;
    }

private:
    static constexpr unsigned null_discriminator = types::variant::null_discriminator;

    const unsigned char* read_discriminators(Reader& in, int64_t rows, ArrayData* data) const {
        const auto state = in.states.find(this);
        if (state == in.states.end() || state->second == types::variant::basic_discriminators) return in.take(static_cast<std::size_t>(rows), 1, "the discriminators");
        // Each granule takes at least two bytes: its count and its format.
        if (static_cast<std::size_t>(rows) > in.left()) throw Truncated(describe("the discriminators", static_cast<std::size_t>(rows), 1, in.left()));
        auto* out = data->allocate(static_cast<std::size_t>(rows), false);
        int64_t done = 0;
        while (done < rows) {
            const uint64_t granule = in.varuint("a granule's size");
            if (granule == 0 || granule > static_cast<uint64_t>(rows - done)) {
                throw Malformed("a granule of " + std::to_string(granule) + " discriminators, where " +
                                std::to_string(rows - done) + " rows remain");
            }
            const unsigned format = *in.take(1, 1, "a granule's format");
            if (format == 1) {
                std::memset(out + done, *in.take(1, 1, "the discriminator"), granule);
            } else if (format == 0) {
                std::memcpy(out + done, in.take(granule, 1, "the discriminators"), granule);
            } else {
                throw Malformed("unknown discriminators granule format " + std::to_string(format));
            }
            done += static_cast<int64_t>(granule);
        }
        return out;
    }

    std::vector<std::shared_ptr<const Node>> types_;
    std::vector<std::string> names_;
};

// --- Compiling a type ---------------------------------------------------------------------------

using types::Argument;
using types::Type;

int64_t int_arg(const Type& type, std::size_t index) {
    if (index >= type.arg_count() || type.arg(index).kind != Argument::Kind::integer) {
        throw Malformed(type.name + " needs a number as argument " + std::to_string(index + 1));
    }
    int64_t value;
    if (!type.int_arg(index, &value)) throw Malformed(type.name + ": argument " + std::to_string(index + 1) + " is out of range");
    return value;
}

std::string zone_arg(const Type& type, std::size_t index) {
    if (type.arg_count() <= index) return {};
    if (type.arg(index).kind != Argument::Kind::string) {
        throw Malformed(type.name + " needs a time zone name as argument " + std::to_string(index + 1));
    }
    return type.arg(index).text;
}

constexpr int64_t powers_of_ten[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// Ticks of 10**-precision seconds as Arrow's unit: s, ms, us and ns as they are, other precisions
// scaled up to the next of those.
std::shared_ptr<const Node> ticks(const Type& type, int64_t precision, const std::string& prefix,
                                  const std::string& suffix) {
    if (precision < 0 || precision > types::max_datetime64_precision) {
        throw Malformed(type.name + " takes a precision of 0 to 9 digits");
    }
    static constexpr char units[] = {'s', 'm', 'u', 'n'};
    const int64_t unit = (precision + 2) / 3;
    const std::string format = prefix + units[unit] + suffix;
    const int64_t factor = powers_of_ten[unit * 3 - precision];
    if (factor == 1) return std::make_shared<Shared>(8, format);
    // Wrapping, not undefined, for values no valid column holds.
    return converted<int64_t, int64_t>(format, [factor](int64_t v) {
        return static_cast<int64_t>(static_cast<uint64_t>(v) * static_cast<uint64_t>(factor));
    });
}

std::shared_ptr<const Node> decimal(const Type& type, int64_t precision, int64_t scale) {
    if (precision < 1 || precision > types::max_decimal_precision || scale < 0 || scale > precision) {
        throw Malformed(type.name + ": precision must be 1 to 76 and scale 0 to the precision");
    }
    const std::string digits = std::to_string(precision) + "," + std::to_string(scale);
    // Arrow's decimals of 32, 64, 128 and 256 bits are ClickHouse's four widths, byte for byte.
    const int width = types::decimal_width(precision);
    if (width == 4) return std::make_shared<Shared>(4, "d:" + digits + ",32");
    if (width == 8) return std::make_shared<Shared>(8, "d:" + digits + ",64");
    if (width == 16) return std::make_shared<Shared>(16, "d:" + digits);
    return std::make_shared<Shared>(32, "d:" + digits + ",256");
}

// The type of a Tuple's or Nested's element, as the type itself or named.
const Type& element(const Argument& arg) {
    if (!arg.element_type()) throw Malformed("expected a type or a named element");
    return *arg.element_type();
}

const Type& type_argument(const Type& type, std::size_t index) {
    const Type* arg = type.type_arg(index);
    if (!arg) throw Malformed("expected a type");
    return *arg;
}

std::shared_ptr<const Node> compile_type(const Type& type) {
    const std::string& n = type.name;
    const std::size_t argc = type.arg_count();
    if (argc == 0) {
        if (type.family && !type.family->arrow.empty()) {
            return std::make_shared<Shared>(type.family->width, std::string(type.family->arrow));
        }
        if (n == "String") return std::make_shared<String>();
        if (n == "Bool") return std::make_shared<Bool>();
        if (n == "UUID") return std::make_shared<Uuid>();
        if (n == "Nothing") return std::make_shared<Nothing>();
        if (n == "Date") return converted<uint16_t, int32_t>("tdD", [](uint16_t v) { return int32_t{v}; });
        if (n == "BFloat16") {
            return converted<uint16_t, uint32_t>("f", [](uint16_t v) { return static_cast<uint32_t>(v) << 16; });
        }
        if (n == "Time") return converted<int32_t, int64_t>("tDs", [](int32_t v) { return int64_t{v}; });
        if (type.family && type.family->kind == types::Kind::geo) return compile_type(type.stored());
    }
    if (n == "DateTime") {
        const std::string zone = zone_arg(type, 0);
        return converted<uint32_t, int64_t>("tss:" + zone, [](uint32_t v) { return int64_t{v}; });
    }
    if (n == "DateTime64") return ticks(type, int_arg(type, 0), "ts", ":" + zone_arg(type, 1));
    if (n == "Time64") return ticks(type, int_arg(type, 0), "tD", "");
    if (n == "FixedString") {
        const int64_t width = int_arg(type, 0);
        if (width < 1 || width > types::max_fixed_string_length) throw Malformed("FixedString takes a width of 1 byte or more");
        return std::make_shared<Shared>(static_cast<std::size_t>(width), "w:" + std::to_string(width));
    }
    if (n == "Decimal") return decimal(type, int_arg(type, 0), argc > 1 ? int_arg(type, 1) : 0);
    static constexpr std::pair<const char*, int64_t> decimal_widths[] = {
        {"Decimal32", 9}, {"Decimal64", 18}, {"Decimal128", 38}, {"Decimal256", 76}};
    for (const auto& [family, precision] : decimal_widths) {
        if (n == family) return decimal(type, precision, int_arg(type, 0));
    }
    if (n == "Enum8" || n == "Enum16") {
        std::vector<std::pair<std::string, int64_t>> cases;
        const int64_t low = n == "Enum8" ? INT8_MIN : INT16_MIN, high = n == "Enum8" ? INT8_MAX : INT16_MAX;
        for (const Argument& arg : type.args) {
            if (arg.kind != Argument::Kind::pair || arg.pair[0].kind != Argument::Kind::string ||
                arg.pair[1].kind != Argument::Kind::integer) {
                throw Malformed(n + " takes cases 'name' = value");
            }
            const Argument& value = arg.pair[1];
            if (!value.fits || value.value < low || value.value > high) throw Malformed(n + " has a case value out of its range");
            cases.emplace_back(arg.pair[0].text, value.value);
        }
        if (n == "Enum8") return std::make_shared<Enum<int8_t>>(std::move(cases));
        return std::make_shared<Enum<int16_t>>(std::move(cases));
    }
    if (n == "Nullable" && argc == 1) {
        const Type& inner = type_argument(type, 0);
        return std::make_shared<Nullable>(compile_type(inner), inner.is("Nothing"));
    }
    if (n == "LowCardinality" && argc == 1) {
        const Type& inner = type_argument(type, 0);
        const bool nullable = inner.is("Nullable") && inner.arg_count() == 1;
        return std::make_shared<LowCardinality>(compile_type(nullable ? type_argument(inner, 0) : inner), nullable);
    }
    if (n == "SimpleAggregateFunction" && argc >= 2) return compile_type(type_argument(type, argc - 1));
    if (n == "Array" && argc == 1) return std::make_shared<List>(compile_type(type_argument(type, 0)));
    if ((n == "Tuple" || n == "Nested") && argc >= 1) {
        std::vector<std::shared_ptr<const Node>> fields;
        std::vector<std::string> names;
        for (std::size_t i = 0; i < argc; ++i) {
            const Argument& arg = type.arg(i);
            fields.push_back(compile_type(element(arg)));
            names.push_back(arg.kind == Argument::Kind::named ? arg.text : std::to_string(i + 1));
        }
        auto tuple = std::make_shared<Struct>(std::move(fields), std::move(names));
        if (n == "Tuple") return tuple;
        return std::make_shared<List>(std::move(tuple));
    }
    if (n == "Map" && argc == 2) {
        std::vector<std::shared_ptr<const Node>> fields{compile_type(type_argument(type, 0)),
                                                        compile_type(type_argument(type, 1))};
        auto entries = std::make_shared<Struct>(std::move(fields), std::vector<std::string>{"key", "value"}, true);
        return std::make_shared<List>(std::move(entries), "+m", "entries");
    }
    if (n == "Variant" && argc >= 1) {
        // Arrow's union type ids reach 127; one of them goes to NULL.
        if (argc > 127) throw Unsupported("a Variant of more than 127 types has no Arrow union type");
        std::vector<std::shared_ptr<const Node>> members;
        std::vector<std::string> names;
        for (const types::VariantMember& member : types::variant_members(type)) {
            if (!member.type) throw Malformed("expected a type");
            members.push_back(compile_type(*member.type));
            names.push_back(member.spelling);
        }
        return std::make_shared<Variant>(std::move(members), std::move(names));
    }
    if (n == "Dynamic" || n == "JSON") {
        throw Unsupported(n + " columns are read by the row reader and given as JSON text, not decoded here");
    }
    if (n == "Object") {
        throw Unsupported(n + " columns are not read as Arrow yet");
    }
    if (n == "AggregateFunction") throw Malformed("AggregateFunction states cannot be read");
    throw Unsupported("no Arrow mapping for the ClickHouse type " + n);
}

}  // namespace

std::shared_ptr<const Node> compile(const types::Type& type) {
    if (type.height > types::max_depth) throw Malformed("the type nests too deep");
    return compile_type(type);
}

std::shared_ptr<const Node> compile(std::string_view type_name) {
    types::ParseError error;
    const types::TypePtr type = types::parse(type_name, &error);
    if (!type) throw Malformed(error.too_deep ? "the type nests too deep" : "invalid ClickHouse type " + std::string(type_name));
    return compile(*type);
}

}  // namespace bw::arrow
