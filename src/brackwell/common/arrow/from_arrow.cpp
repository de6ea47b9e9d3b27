// Native blocks from Arrow data handed over through the Arrow PyCapsule interface: each record batch
// becomes one block. The pair (Arrow type, ClickHouse type) of each column is compiled once into a
// tree of encoders, which then writes every batch's column body in one pass per node.
//
// Encoders take a selection of elements: runs of (first, count) in the logical indexes of the Arrow
// array they were compiled for (its `offset` not yet applied). A nested column's body is columnar
// (all of an Array's offsets come before all its elements; a Tuple's elements are columns one after
// another), so a node hands its children one selection for the whole batch, never a run at a time.
#include <Python.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bw/args.h"
#include "bw/arrow_c.h"
#include "bw/byte_sink.h"
#include "bw/module.h"
#include "bw/ref.h"
#include "bw/varuint.h"
#include "core/types/python.h"

namespace {

using bw::Ref;
using int128 = __int128;
using Runs = std::vector<std::pair<int64_t, int64_t>>;  // (first element, count)

constexpr int128 int128_max = static_cast<int128>((static_cast<unsigned __int128>(1) << 127) - 1);
constexpr int128 int128_min = -int128_max - 1;

// --- Output --------------------------------------------------------------------------------------

// A sink in a std::string, for the pieces assembled before they go into a block (dictionaries).
class StringSink : public BrackwellByteSink {
public:
    StringSink() noexcept : BrackwellByteSink{nullptr, 0, 0, grow_string} {}
    StringSink(const StringSink&) = delete;
    StringSink& operator=(const StringSink&) = delete;
    std::string_view view() const noexcept { return {data, static_cast<std::size_t>(size)}; }
    void clear() noexcept { size = 0; }

private:
    static int grow_string(BrackwellByteSink* base, Py_ssize_t extra) noexcept {
        auto* sink = static_cast<StringSink*>(base);
        try {
            sink->storage_.resize(static_cast<std::size_t>(std::max(sink->size + extra, 2 * sink->capacity + 64)));
        } catch (const std::bad_alloc&) {
            return -1;  // reported as a MemoryError, with the lock
        }
        sink->data = sink->storage_.data();
        sink->capacity = static_cast<Py_ssize_t>(sink->storage_.size());
        return 0;
    }
    std::string storage_;
};

template <typename T>
bool put(BrackwellByteSink& out, T value) noexcept {
    return bw::append(out, reinterpret_cast<const char*>(&value), sizeof value);
}

bool put_varuint(BrackwellByteSink& out, uint64_t value) noexcept {
    char buffer[bw::max_varuint_bytes];
    return bw::append(out, buffer, bw::encode_varuint(value, buffer));
}

bool put_text(BrackwellByteSink& out, std::string_view text) noexcept {
    return put_varuint(out, text.size()) && bw::append(out, text.data(), static_cast<Py_ssize_t>(text.size()));
}

// --- Arrow input ---------------------------------------------------------------------------------

// Whether the array has a validity bitmap that may mark nulls: without one, every element is valid.
bool may_have_nulls(const ArrowArray* a) noexcept {
    return a->null_count != 0 && a->n_buffers > 0 && a->buffers[0];
}

bool is_valid(const ArrowArray* a, int64_t i) noexcept {
    if (!may_have_nulls(a)) return true;
    const auto* bits = static_cast<const uint8_t*>(a->buffers[0]);
    const int64_t bit = a->offset + i;
    return bits[bit >> 3] >> (bit & 7) & 1;
}

template <typename T>
const T* buffer(const ArrowArray* a, int index) noexcept {
    return static_cast<const T*>(a->buffers[index]);
}

// The key/value pairs of a schema's metadata: an int32 count, then each key and value as an int32
// length and bytes.
std::string metadata_value(const ArrowSchema* s, std::string_view key) {
    if (!s->metadata) return {};
    const char* p = s->metadata;
    int32_t count;
    std::memcpy(&count, p, 4);
    p += 4;
    for (int32_t i = 0; i < count; ++i) {
        int32_t size;
        std::memcpy(&size, p, 4);
        std::string_view k(p + 4, static_cast<std::size_t>(size));
        p += 4 + size;
        std::memcpy(&size, p, 4);
        std::string_view v(p + 4, static_cast<std::size_t>(size));
        p += 4 + size;
        if (k == key) return std::string(v);
    }
    return {};
}

bool starts_with(std::string_view text, std::string_view prefix) noexcept { return text.substr(0, prefix.size()) == prefix; }

// Ticks per second of a timestamp, duration or time unit letter ('s', 'm', 'u', 'n').
int64_t ticks_per_second(char unit) noexcept {
    switch (unit) {
    case 's': return 1;
    case 'm': return 1000;
    case 'u': return 1000000;
    default: return 1000000000;
    }
}

constexpr int64_t pow10(int exponent) noexcept {
    int64_t result = 1;
    while (exponent-- > 0) result *= 10;
    return result;
}

int128 pow10_wide(int exponent) noexcept {
    int128 result = 1;
    while (exponent-- > 0) result *= 10;
    return result;
}

// Strings of any of Arrow's string and binary layouts: plain (int32 offsets), large (int64 offsets),
// views, and fixed-size binary.
enum class TextLayout { plain, large, view, fixed };

bool text_layout(std::string_view format, TextLayout* layout, int32_t* width) noexcept {
    if (format == "u" || format == "z") *layout = TextLayout::plain;
    else if (format == "U" || format == "Z") *layout = TextLayout::large;
    else if (format == "vu" || format == "vz") *layout = TextLayout::view;
    else if (starts_with(format, "w:")) {
        *layout = TextLayout::fixed;
        *width = std::atoi(format.data() + 2);
    } else {
        return false;
    }
    return true;
}

template <TextLayout L>
std::string_view text_at(const ArrowArray* a, int64_t i, int32_t width) noexcept {
    const int64_t at = a->offset + i;
    if constexpr (L == TextLayout::plain) {
        const int32_t* offsets = buffer<int32_t>(a, 1);
        return {buffer<char>(a, 2) + offsets[at], static_cast<std::size_t>(offsets[at + 1] - offsets[at])};
    } else if constexpr (L == TextLayout::large) {
        const int64_t* offsets = buffer<int64_t>(a, 1);
        return {buffer<char>(a, 2) + offsets[at], static_cast<std::size_t>(offsets[at + 1] - offsets[at])};
    } else if constexpr (L == TextLayout::view) {
        const char* view = buffer<char>(a, 1) + 16 * at;
        int32_t size, index, start;
        std::memcpy(&size, view, 4);
        if (size <= 12) return {view + 4, static_cast<std::size_t>(size)};
        std::memcpy(&index, view + 8, 4);
        std::memcpy(&start, view + 12, 4);
        return {static_cast<const char*>(a->buffers[2 + index]) + start, static_cast<std::size_t>(size)};
    } else {
        return {buffer<char>(a, 1) + static_cast<int64_t>(width) * at, static_cast<std::size_t>(width)};
    }
}

std::string_view text_of(TextLayout layout, const ArrowArray* a, int64_t i, int32_t width) noexcept {
    switch (layout) {
    case TextLayout::plain: return text_at<TextLayout::plain>(a, i, width);
    case TextLayout::large: return text_at<TextLayout::large>(a, i, width);
    case TextLayout::view: return text_at<TextLayout::view>(a, i, width);
    default: return text_at<TextLayout::fixed>(a, i, width);
    }
}

// --- Encoders ------------------------------------------------------------------------------------

// Adds elements to a selection, extending its last run where they follow it.
void add_run(Runs& runs, int64_t start, int64_t size) {
    if (size == 0) return;
    if (!runs.empty() && runs.back().first + runs.back().second == start) runs.back().second += size;
    else runs.emplace_back(start, size);
}

// Why an encoder refused its data, kept as plain C++ so that a batch can be encoded without the
// interpreter lock and the error raised once the lock is back.
struct Error {
    enum class Kind : uint8_t {
        memory,    // nothing recorded: an allocation failed
        value,     // ValueError
        overflow,  // OverflowError
        type,      // TypeError
        python,    // an exception already raised in the interpreter, by a node that holds the lock
    };
    Kind kind = Kind::memory;
    std::string message;
    // A value whose repr() goes in front of the message, which only the interpreter spells: a float,
    // or text (decoded as UTF-8, its malformed bytes replaced).
    enum class Shown : uint8_t { none, number, text } shown = Shown::none;
    double number = 0;
    std::string text;

    // Raises the error in the interpreter (whose lock the caller holds).
    void raise() const {
        if (kind == Kind::python) return;
        if (kind == Kind::memory) {
            PyErr_NoMemory();
            return;
        }
        PyObject* type = kind == Kind::value ? PyExc_ValueError : kind == Kind::overflow ? PyExc_OverflowError : PyExc_TypeError;
        if (shown == Shown::none) {
            PyErr_Format(type, "%s", message.c_str());
            return;
        }
        Ref value = shown == Shown::number
                        ? Ref::steal(PyFloat_FromDouble(number))
                        : Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
        if (value) PyErr_Format(type, "%R%s", value.get(), message.c_str());
    }
};

// Where and why a refusal happened: the element of the failing node's array, mapped by each parent to
// its own element on the way up, so that the top reports the row.
struct Failure {
    int64_t element = -1;
    Error error;
};

std::string formatted(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    std::string text(static_cast<std::size_t>(std::max(size, 0)), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

class Encoder {
public:
    explicit Encoder(std::string type) : type_(std::move(type)) {}
    virtual ~Encoder() = default;
    const std::string& type() const noexcept { return type_; }

    // Nullable(T): a null element writes T's default value instead of being refused.
    bool nulls_allowed = false;

    // Everything written once per column of a block before any body (LowCardinality versions).
    virtual bool prefix(BrackwellByteSink&) { return true; }
    // About how many bytes the body of the selection takes.
    virtual int64_t size_hint(const ArrowArray*, const Runs& runs) { return 8 * count(runs); }
    virtual bool encode(const ArrowArray* a, const Runs& runs, BrackwellByteSink& out, Failure& failure) = 0;
    // T's default value, which a NULL row holds.
    virtual bool write_default(BrackwellByteSink& out, Failure& failure) = 0;
    virtual bool is_null(const ArrowArray* a, int64_t i) { return !is_valid(a, i); }
    // Whether is_null is the validity bitmap alone (no NaN, no dictionary values that are null).
    virtual bool nulls_are_validity() const { return true; }
    // Whether a null element is written rather than refused (as NULL, or an Array's empty array).
    virtual bool takes_null() const { return nulls_allowed; }
    // Whether encode calls into Python, and so needs the interpreter lock (JSON, written by the row
    // engine). The others touch no Python object and run without it.
    virtual bool needs_interpreter() const { return false; }

    static int64_t count(const Runs& runs) noexcept {
        int64_t total = 0;
        for (const auto& run : runs) total += run.second;
        return total;
    }

protected:
    // A null where the column has no room for one.
    bool refuse_null(Failure& failure, int64_t i) {
        return refuse(failure, i, Error::Kind::value, "NULL in a column of type %s, which is not Nullable", type_.c_str());
    }
    // The write_default of a type whose body is columnar (Variant, JSON): no single row of it can be
    // written on its own.
    bool no_default(Failure& failure) {
        return refuse(failure, -1, Error::Kind::type, "%s has no default value to write in place of a row", type_.c_str());
    }
    // An index that points outside its dictionary: the Arrow data is malformed.
    bool bad_index(const ArrowArray* a, Failure& failure, int64_t i, int64_t index) {
        return refuse(failure, i, Error::Kind::value, "dictionary index %lld is outside the Arrow dictionary of %lld values",
                      static_cast<long long>(index), static_cast<long long>(a->dictionary->length));
    }
    // `format` takes printf's conversions.
    [[gnu::format(printf, 5, 6)]] bool refuse(Failure& failure, int64_t i, Error::Kind kind, const char* format, ...) {
        failure.element = i;
        failure.error.kind = kind;
        va_list args;
        va_start(args, format);
        failure.error.message = formatted(format, args);
        va_end(args);
        return false;
    }

    std::string type_;
};

using EncoderPtr = std::unique_ptr<Encoder>;

// Integers stored in W bytes (1 to 32; two's complement, little-endian), from any Arrow value that is
// an integer count of something: integers, booleans, dates, times, timestamps, durations, decimals and
// floats that hold a whole number. Each is scaled (times `multiply`, then divided exactly by
// `divide`), checked against [low, high] and, for an enum, against its values.
struct IntegerRule {
    int128 low = int128_min, high = int128_max;
    int128 multiply = 1, divide = 1;
    std::vector<bool> members;  // the allowed values + 32768, for an enum; empty otherwise
    const char* unit = nullptr;  // what the numbers count, in messages ("days since 1970-01-01")
    bool nan_is_null = false;    // a float source's NaN is NULL in a Nullable column
};

enum class Source { i8, u8, i16, u16, i32, u32, i64, u64, f32, f64, boolean, decimal128, decimal256 };

template <Source S>
struct SourceTraits;
template <> struct SourceTraits<Source::i8> { using type = int8_t; };
template <> struct SourceTraits<Source::u8> { using type = uint8_t; };
template <> struct SourceTraits<Source::i16> { using type = int16_t; };
template <> struct SourceTraits<Source::u16> { using type = uint16_t; };
template <> struct SourceTraits<Source::i32> { using type = int32_t; };
template <> struct SourceTraits<Source::u32> { using type = uint32_t; };
template <> struct SourceTraits<Source::i64> { using type = int64_t; };
template <> struct SourceTraits<Source::u64> { using type = uint64_t; };
template <> struct SourceTraits<Source::f32> { using type = float; };
template <> struct SourceTraits<Source::f64> { using type = double; };

// The integer a value is checked and stored as on the way to a column of at most 8 bytes: a
// decimal128's low word.
template <Source S>
struct CheckedWord { using type = typename SourceTraits<S>::type; };
template <> struct CheckedWord<Source::decimal128> { using type = int64_t; };
// The bytes such a value takes in its Arrow buffer.
template <Source S>
constexpr int64_t checked_width = S == Source::decimal128 ? 16 : sizeof(typename CheckedWord<S>::type);

constexpr bool is_float(Source s) { return s == Source::f32 || s == Source::f64; }
constexpr bool is_plain_integer(Source s) { return s <= Source::u64; }

// The Arrow storage of a format string that holds integers, floats, booleans or decimals.
bool numeric_source(std::string_view format, Source* source) noexcept {
    if (format.empty()) return false;
    switch (format[0]) {
    case 'c': *source = Source::i8; return format.size() == 1;
    case 'C': *source = Source::u8; return format.size() == 1;
    case 's': *source = Source::i16; return format.size() == 1;
    case 'S': *source = Source::u16; return format.size() == 1;
    case 'i': *source = Source::i32; return format.size() == 1;
    case 'I': *source = Source::u32; return format.size() == 1;
    case 'l': *source = Source::i64; return format.size() == 1;
    case 'L': *source = Source::u64; return format.size() == 1;
    case 'f': *source = Source::f32; return format.size() == 1;
    case 'g': *source = Source::f64; return format.size() == 1;
    case 'b': *source = Source::boolean; return format.size() == 1;
    case 'd': {
        // d:P,S is 128 bits wide; d:P,S,N says N, and decimal32/64 are stored as the integers they are.
        const auto commas = std::count(format.begin(), format.end(), ',');
        const std::string_view bits = commas == 2 ? format.substr(format.rfind(',') + 1) : "128";
        if (bits == "32") *source = Source::i32;
        else if (bits == "64") *source = Source::i64;
        else if (bits == "128") *source = Source::decimal128;
        else if (bits == "256") *source = Source::decimal256;
        else return false;
        return commas == 1 || commas == 2;
    }
    case 't':
        // Dates, times, timestamps and durations: int32 (tdD, tts, ttm) or int64 (the rest).
        if (format == "tdD" || format == "tts" || format == "ttm") *source = Source::i32;
        else *source = Source::i64;
        return format.size() >= 3;
    default: return false;
    }
}

// Below this many bytes read, a run is not worth a second thread: starting one costs tens of
// microseconds, a run this long saves a hundred or more.
constexpr int64_t split_bytes = 1 << 21;

// `work(first, count)` over rows [0, rows), in two halves at once, the second on a thread of its own,
// when the run reads at least split_bytes and there is a second core: one core alone does not reach
// the memory's bandwidth, and a checked copy is bound by it (a decimal128 is 16 bytes read for 8
// written). `work` must not touch Python objects and must write only its own rows' output. Without a
// thread to be had, one pass. True when every row's work returned true.
template <typename Work>
bool in_two_halves(int64_t rows, int64_t bytes_read, const Work& work) noexcept {
    static const bool second_core = std::thread::hardware_concurrency() > 1;
    if (bytes_read < split_bytes || !second_core) return work(0, rows);
    const int64_t half = rows / 2;
    bool upper = false;
    std::thread helper;
    try {
        helper = std::thread([&] { upper = work(half, rows - half); });
    } catch (const std::exception&) {  // no thread to be had (a limit on threads, or on memory)
        return work(0, rows);
    }
    const bool lower = work(0, half);
    helper.join();
    return lower && upper;
}

template <int W>
void store(char* out, int128 value) noexcept {
    if constexpr (W <= 16) {
        std::memcpy(out, &value, W);  // little-endian: the low bytes
    } else {
        std::memcpy(out, &value, 16);
        std::memset(out + 16, value < 0 ? 0xff : 0, 16);
    }
}

template <int W, Source S>
class IntegerEncoder : public Encoder {
public:
    IntegerEncoder(std::string type, IntegerRule rule) : Encoder(std::move(type)), rule_(std::move(rule)) {
        unscaled_ = rule_.multiply == 1 && rule_.divide == 1 && rule_.members.empty();
        if constexpr (is_plain_integer(S)) {
            using T = typename SourceTraits<S>::type;
            // The source's bytes are the column's: no value can be refused or changed.
            verbatim_ = W == sizeof(T) && rule_.multiply == 1 && rule_.divide == 1 && rule_.members.empty() &&
                        rule_.low <= static_cast<int128>(std::numeric_limits<T>::min()) &&
                        rule_.high >= static_cast<int128>(std::numeric_limits<T>::max());
        }
    }

    int64_t size_hint(const ArrowArray*, const Runs& runs) override { return W * count(runs); }
    bool write_default(BrackwellByteSink& out, Failure&) override {
        char* p = bw::reserve(out, W);
        if (!p) return false;
        std::memset(p, 0, W);
        out.size += W;
        return true;
    }

    bool is_null(const ArrowArray* a, int64_t i) override {
        if constexpr (is_float(S)) {
            if (rule_.nan_is_null && std::isnan(buffer<typename SourceTraits<S>::type>(a, 1)[a->offset + i])) return true;
        }
        return !is_valid(a, i);
    }
    bool nulls_are_validity() const override { return !(is_float(S) && rule_.nan_is_null); }

    bool encode(const ArrowArray* a, const Runs& runs, BrackwellByteSink& out, Failure& failure) override {
        char* p = bw::reserve(out, W * count(runs));
        if (!p) return false;
        const bool any_null = may_have_nulls(a);
        for (const auto& [first, n] : runs) {
            if (verbatim_) {
                std::memcpy(p, static_cast<const char*>(a->buffers[1]) + W * (a->offset + first), static_cast<std::size_t>(W * n));
                if (any_null) {
                    for (int64_t i = first; i < first + n; ++i) {
                        if (is_valid(a, i)) continue;
                        if (!nulls_allowed) return refuse_null(failure, i);
                        std::memset(p + W * (i - first), 0, W);
                    }
                }
                p += W * n;
                continue;
            }
            if constexpr ((is_plain_integer(S) || S == Source::decimal128) && W <= 8) {
                if (unscaled_ && !any_null && in_two_halves(n, checked_width<S> * n, [&](int64_t from, int64_t rows) {
                        return copy_in_range(a, first + from, rows, p + W * from);
                    })) {
                    p += W * n;
                    continue;
                }
            }
            if constexpr (is_plain_integer(S) || S == Source::decimal128) {
                if (unscaled_ && !any_null) {
                    // Only the range to check; for the narrow columns, the second look that finds the
                    // value copy_in_range saw out of range.
                    for (int64_t i = 0; i < n; ++i) {
                        int128 v;
                        if constexpr (S == Source::decimal128) std::memcpy(&v, buffer<char>(a, 1) + 16 * (a->offset + first + i), 16);
                        else v = buffer<typename SourceTraits<S>::type>(a, 1)[a->offset + first + i];
                        if (v < rule_.low || v > rule_.high) [[unlikely]] return out_of_range(failure, first + i, v);
                        store<W>(p + W * i, v);
                    }
                    p += W * n;
                    continue;
                }
            }
            for (int64_t i = first; i < first + n; ++i, p += W) {
                // A NaN that is not NULL here is refused below, as no whole number.
                if ((any_null || is_float(S)) && is_null(a, i)) {
                    if (nulls_allowed) {
                        std::memset(p, 0, W);
                        continue;
                    }
                    if (!is_valid(a, i)) return refuse_null(failure, i);
                }
                int128 v;
                if (!value_at(a, i, &v, failure)) return false;
                store<W>(p, v);
            }
        }
        out.size = p - out.data;
        return true;
    }

private:
    // The run's values stored as the column's in one pass that loads, checks and stores each value,
    // gathering the verdict across the run instead of leaving at the first value out of range, so
    // that the compiler vectorises it. False, with nothing refused yet, when some value is out of
    // range. A decimal128 is checked on its low word, its high word having to be the low word's sign.
    bool copy_in_range(const ArrowArray* a, int64_t first, int64_t n, char* p) const noexcept {
        using T = typename CheckedWord<S>::type;
        using U = std::make_unsigned_t<T>;
        using Out = std::conditional_t<W == 1, int8_t, std::conditional_t<W == 2, int16_t, std::conditional_t<W == 4, int32_t, int64_t>>>;
        const int128 low = std::max<int128>(rule_.low, std::numeric_limits<T>::min());
        const int128 high = std::min<int128>(rule_.high, std::numeric_limits<T>::max());
        if (low > high) return false;
        // x = v - low (unsigned) is in range when x <= span, i.e. when span - x does not borrow: the
        // borrow is the top bit of the expression below, which needs no 64-bit compare (SSE2 has none).
        const U base = static_cast<U>(static_cast<T>(low));
        const U span = static_cast<U>(static_cast<U>(static_cast<T>(high)) - base);
        U borrows = 0;
        uint64_t wide = 0;  // nonzero once a decimal's high word is not its low word's sign
        const char* values = buffer<char>(a, 1) + checked_width<S> * (a->offset + first);
        for (int64_t i = 0; i < n; ++i) {
            T v;
            if constexpr (S == Source::decimal128) {
                uint64_t low_word, high_word;
                std::memcpy(&low_word, values + 16 * i, 8);
                std::memcpy(&high_word, values + 16 * i + 8, 8);
                v = static_cast<T>(low_word);
                wide |= high_word + (low_word >> 63);
            } else {
                std::memcpy(&v, values + sizeof(T) * i, sizeof(T));
            }
            const U x = static_cast<U>(static_cast<U>(v) - base);
            borrows |= (~span & x) | (~(span ^ x) & static_cast<U>(span - x));
            const Out o = static_cast<Out>(v);
            std::memcpy(p + W * i, &o, W);
        }
        return (borrows >> (8 * sizeof(U) - 1)) == 0 && wide == 0;
    }

    bool value_at(const ArrowArray* a, int64_t i, int128* result, Failure& failure) {
        const int64_t at = a->offset + i;
        int128 v;
        if constexpr (S == Source::boolean) {
            v = buffer<uint8_t>(a, 1)[at >> 3] >> (at & 7) & 1;
        } else if constexpr (S == Source::decimal128) {
            std::memcpy(&v, buffer<char>(a, 1) + 16 * at, 16);
        } else if constexpr (S == Source::decimal256) {
            const char* word = buffer<char>(a, 1) + 32 * at;
            std::memcpy(&v, word, 16);
            int128 upper;
            std::memcpy(&upper, word + 16, 16);
            if (upper != (v < 0 ? -1 : 0)) return out_of_range_wide(failure, i);
        } else if constexpr (is_float(S)) {
            const double f = buffer<typename SourceTraits<S>::type>(a, 1)[at];
            const double scaled = f * static_cast<double>(rule_.multiply) / static_cast<double>(rule_.divide);
            if (!std::isfinite(scaled) || scaled != std::trunc(scaled) || std::fabs(scaled) >= 0x1p126) {
                failure.error.shown = Error::Shown::number;
                failure.error.number = f;
                return refuse(failure, i, Error::Kind::value, " is not a whole number that %s can hold", type_.c_str());
            }
            return check(static_cast<int128>(scaled), result, failure, i);
        } else {
            v = buffer<typename SourceTraits<S>::type>(a, 1)[at];
        }
        if (rule_.multiply != 1) {
            const int128 limit = int128_max / rule_.multiply;
            if (v > limit || v < -limit) return out_of_range(failure, i, v);
            v *= rule_.multiply;
        }
        if (rule_.divide != 1) {
            if (v % rule_.divide != 0) {
                return refuse(failure, i, Error::Kind::value, "%s is finer than %s can hold", text(v).c_str(), type_.c_str());
            }
            v /= rule_.divide;
        }
        return check(v, result, failure, i);
    }

    bool check(int128 v, int128* result, Failure& failure, int64_t i) {
        if (v < rule_.low || v > rule_.high) return out_of_range(failure, i, v);
        if (!rule_.members.empty() && (v < -32768 || v > 32767 || !rule_.members[static_cast<std::size_t>(v + 32768)])) {
            return refuse(failure, i, Error::Kind::value, "%s is not a value of %s", text(v).c_str(), type_.c_str());
        }
        *result = v;
        return true;
    }

    static std::string text(int128 v) {
        if (v == 0) return "0";
        std::string digits;
        const bool negative = v < 0;
        auto magnitude = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
        while (magnitude) {
            digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
            magnitude /= 10;
        }
        return negative ? "-" + digits : digits;
    }

    bool out_of_range(Failure& failure, int64_t i, int128 v) {
        return refuse(failure, i, Error::Kind::overflow, "%s%s%s is out of range for %s", text(v).c_str(),
                      rule_.unit ? " " : "", rule_.unit ? rule_.unit : "", type_.c_str());
    }
    bool out_of_range_wide(Failure& failure, int64_t i) {
        return refuse(failure, i, Error::Kind::overflow, "a decimal beyond 128 bits is out of range for %s", type_.c_str());
    }

    IntegerRule rule_;
    bool unscaled_;
    bool verbatim_ = false;
};

template <int W>
EncoderPtr integer_encoder(std::string type, Source source, IntegerRule rule) {
    switch (source) {
    case Source::i8: return std::make_unique<IntegerEncoder<W, Source::i8>>(std::move(type), std::move(rule));
    case Source::u8: return std::make_unique<IntegerEncoder<W, Source::u8>>(std::move(type), std::move(rule));
    case Source::i16: return std::make_unique<IntegerEncoder<W, Source::i16>>(std::move(type), std::move(rule));
    case Source::u16: return std::make_unique<IntegerEncoder<W, Source::u16>>(std::move(type), std::move(rule));
    case Source::i32: return std::make_unique<IntegerEncoder<W, Source::i32>>(std::move(type), std::move(rule));
    case Source::u32: return std::make_unique<IntegerEncoder<W, Source::u32>>(std::move(type), std::move(rule));
    case Source::i64: return std::make_unique<IntegerEncoder<W, Source::i64>>(std::move(type), std::move(rule));
    case Source::u64: return std::make_unique<IntegerEncoder<W, Source::u64>>(std::move(type), std::move(rule));
    case Source::f32: return std::make_unique<IntegerEncoder<W, Source::f32>>(std::move(type), std::move(rule));
    case Source::f64: return std::make_unique<IntegerEncoder<W, Source::f64>>(std::move(type), std::move(rule));
    case Source::boolean: return std::make_unique<IntegerEncoder<W, Source::boolean>>(std::move(type), std::move(rule));
    case Source::decimal128: return std::make_unique<IntegerEncoder<W, Source::decimal128>>(std::move(type), std::move(rule));
    case Source::decimal256: return std::make_unique<IntegerEncoder<W, Source::decimal256>>(std::move(type), std::move(rule));
    }
    return nullptr;
}

EncoderPtr integer_encoder(int width, std::string type, Source source, IntegerRule rule) {
    switch (width) {
    case 1: return integer_encoder<1>(std::move(type), source, std::move(rule));
    case 2: return integer_encoder<2>(std::move(type), source, std::move(rule));
    case 4: return integer_encoder<4>(std::move(type), source, std::move(rule));
    case 8: return integer_encoder<8>(std::move(type), source, std::move(rule));
    case 16: return integer_encoder<16>(std::move(type), source, std::move(rule));
    default: return integer_encoder<32>(std::move(type), source, std::move(rule));
    }
}

// Float32 and Float64 from integers and floats. NaN is a value, or NULL in a Nullable column when
// the writer is asked to read it so.
template <typename Out, Source S>
class FloatEncoder : public Encoder {
public:
    using Encoder::Encoder;
    bool nan_is_null = false;

    int64_t size_hint(const ArrowArray*, const Runs& runs) override { return sizeof(Out) * count(runs); }
    bool write_default(BrackwellByteSink& out, Failure&) override { return put<Out>(out, 0); }
    bool is_null(const ArrowArray* a, int64_t i) override {
        if constexpr (is_float(S)) {
            if (nan_is_null && std::isnan(buffer<typename SourceTraits<S>::type>(a, 1)[a->offset + i])) return true;
        }
        return !is_valid(a, i);
    }
    bool nulls_are_validity() const override { return !(is_float(S) && nan_is_null); }

    bool encode(const ArrowArray* a, const Runs& runs, BrackwellByteSink& out, Failure& failure) override {
        char* p = bw::reserve(out, static_cast<Py_ssize_t>(sizeof(Out)) * count(runs));
        if (!p) return false;
        using T = typename SourceTraits<S>::type;
        const bool any_null = may_have_nulls(a);
        // NaN is NULL only where a NULL can be written; elsewhere it stays NaN.
        const bool check_nan = is_float(S) && nan_is_null && nulls_allowed;
        for (const auto& [first, n] : runs) {
            const T* values = buffer<T>(a, 1) + a->offset + first;
            if constexpr (std::is_same_v<T, Out>) {
                if (!any_null && !check_nan) {
                    std::memcpy(p, values, sizeof(Out) * static_cast<std::size_t>(n));
                    p += sizeof(Out) * n;
                    continue;
                }
            }
            for (int64_t i = 0; i < n; ++i, p += sizeof(Out)) {
                Out value = static_cast<Out>(values[i]);
                bool is_nan = false;
                if constexpr (is_float(S)) is_nan = check_nan && std::isnan(values[i]);
                if (is_nan || (any_null && !is_valid(a, first + i))) {
                    if (!nulls_allowed) return refuse_null(failure, first + i);
                    value = 0;
                }
                std::memcpy(p, &value, sizeof value);
            }
        }
        out.size = p - out.data;
        return true;
    }
};

template <typename Out>
EncoderPtr float_encoder(std::string type, Source source, bool nan_is_null) {
    auto make = [&]<Source S>() -> EncoderPtr {
        auto encoder = std::make_unique<FloatEncoder<Out, S>>(std::move(type));
        encoder->nan_is_null = nan_is_null;
        return encoder;
    };
    switch (source) {
    case Source::i8: return make.template operator()<Source::i8>();
    case Source::u8: return make.template operator()<Source::u8>();
    case Source::i16: return make.template operator()<Source::i16>();
    case Source::u16: return make.template operator()<Source::u16>();
    case Source::i32: return make.template operator()<Source::i32>();
    case Source::u32: return make.template operator()<Source::u32>();
    case Source::i64: return make.template operator()<Source::i64>();
    case Source::u64: return make.template operator()<Source::u64>();
    case Source::f32: return make.template operator()<Source::f32>();
    case Source::f64: return make.template operator()<Source::f64>();
    default: return nullptr;
    }
}

// BFloat16: the upper half of a Float32's bits. ClickHouse cuts the lower half off rather than rounding
// it (after rounding a Float64 or an integer to the nearest Float32; a Float16 is exact in one); a NaN
// whose payload lies only in the half cut off stays a NaN here, where cutting would make it infinite.
uint16_t bfloat16_bits(float value) noexcept {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    auto upper = static_cast<uint16_t>(bits >> 16);
    if (std::isnan(value) && (upper & 0x7f) == 0) upper |= 0x40;
    return upper;
}

float half_to_float(uint16_t half) noexcept {
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000) << 16;
    uint32_t exponent = half >> 10 & 0x1f, mantissa = half & 0x3ff, bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | mantissa << 13;
    } else if (exponent) {
        bits = sign | (exponent + 112) << 23 | mantissa << 13;
    } else if (!mantissa) {
        bits = sign;
    } else {  // subnormal: a normal Float32
        exponent = 113;
        while (!(mantissa & 0x400)) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | exponent << 23 | (mantissa & 0x3ff) << 13;
    }
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

// `Raw` is the Arrow array's value type; `half` says that it holds Float16 bits.
template <typename Raw, bool half = false>
class BFloat16Encoder : public Encoder {
public:
    BFloat16Encoder(std::string type, bool nan_is_null) : Encoder(std::move(type)), nan_is_null_(nan_is_null) {}

    int64_t size_hint(const ArrowArray*, const Runs& runs) override { return 2 * count(runs); }
    bool write_default(BrackwellByteSink& out, Failure&) override { return put<uint16_t>(out, 0); }
    bool is_null(const ArrowArray* a, int64_t i) override { return !is_valid(a, i) || (nan_is_null_ && std::isnan(value(a, i))); }
    bool nulls_are_validity() const override { return !nan_is_null_; }

    bool encode(const ArrowArray* a, const Runs& runs, BrackwellByteSink& out, Failure& failure) override {
        char* p = bw::reserve(out, 2 * count(runs));
        if (!p) return false;
        const bool any_null = may_have_nulls(a);
        const bool check_nan = nan_is_null_ && nulls_allowed;  // NaN is NULL only where a NULL can be written
        for (const auto& [first, n] : runs) {
            for (int64_t i = first; i < first + n; ++i, p += 2) {
                const float v = value(a, i);
                uint16_t bits = bfloat16_bits(v);
                if ((any_null && !is_valid(a, i)) || (check_nan && std::isnan(v))) {
                    if (!nulls_allowed) return refuse_null(failure, i);
                    bits = 0;
                }
                std::memcpy(p, &bits, 2);
            }
        }
        out.size = p - out.data;
        return true;
    }

private:
    static float value(const ArrowArray* a, int64_t i) noexcept {
        const Raw raw = buffer<Raw>(a, 1)[a->offset + i];
        if constexpr (half) return half_to_float(raw);
        else return static_cast<float>(raw);
    }

    bool nan_is_null_;
};

// Null when the Arrow type holds no numbers.
EncoderPtr bfloat16_encoder(const ArrowSchema* s, const std::string& text, bool nan_is_null) {
    const std::string_view format = s->format;
    if (format == "e") return std::make_unique<BFloat16Encoder<uint16_t, true>>(text, nan_is_null);
    Source source;
    if (!numeric_source(format, &source)) return nullptr;
    switch (source) {
    case Source::i8: return std::make_unique<BFloat16Encoder<int8_t>>(text, nan_is_null);
    case Source::u8: return std::make_unique<BFloat16Encoder<uint8_t>>(text, nan_is_null);
    case Source::i16: return std::make_unique<BFloat16Encoder<int16_t>>(text, nan_is_null);
    case Source::u16: return std::make_unique<BFloat16Encoder<uint16_t>>(text, nan_is_null);
    case Source::i32: return std::make_unique<BFloat16Encoder<int32_t>>(text, nan_is_null);
    case Source::u32: return std::make_unique<BFloat16Encoder<uint32_t>>(text, nan_is_null);
    case Source::i64: return std::make_unique<BFloat16Encoder<int64_t>>(text, nan_is_null);
    case Source::u64: return std::make_unique<BFloat16Encoder<uint64_t>>(text, nan_is_null);
    case Source::f32: return std::make_unique<BFloat16Encoder<float>>(text, nan_is_null);
    case Source::f64: return std::make_unique<BFloat16Encoder<double>>(text, nan_is_null);
    default: return nullptr;
    }
}

// String: each value as a VarUInt length and its bytes.
template <TextLayout L>
class StringEncoder : public Encoder {
public:
    StringEncoder(std::string type, int32_t width) : Encoder(std::move(type)), width_(width) {}

    int64_t size_hint(const ArrowArray* a, const Runs& runs) override {
        int64_t total = 0;
        for (const auto& run : runs) total += room(a, run);
        return total;
    }
    bool write_default(BrackwellByteSink& out, Failure&) override { return put<uint8_t>(out, 0); }

    bool encode(const ArrowArray* a, const Runs& runs, BrackwellByteSink& out, Failure& failure) override {
        const bool any_null = may_have_nulls(a);
        for (const auto& run : runs) {
            // Room for the whole run, so the loop below never has to ask for more.
            char* p = bw::reserve(out, room(a, run));
            if (!p) return false;
            const auto [first, n] = run;
            for (int64_t i = first; i < first + n; ++i) {
                if (any_null && !is_valid(a, i)) {
                    if (!nulls_allowed) return refuse_null(failure, i);
                    *p++ = 0;
                    continue;
                }
                const std::string_view text = text_at<L>(a, i, width_);
                if (text.size() < 0x80) [[likely]] {
                    *p++ = static_cast<char>(text.size());
                } else {
                    p += bw::encode_varuint(text.size(), p);
                }
                std::memcpy(p, text.data(), text.size());
                p += text.size();
            }
            out.size = p - out.data;
        }
        return true;
    }

private:
    // At least the bytes a run takes. With offsets, its text and a byte of length for each value, and
    // for the lengths of 128 bytes or more, which take up to 4 more, a 32nd of the text; views are
    // counted one by one.
    int64_t room(const ArrowArray* a, std::pair<int64_t, int64_t> run) const noexcept {
        const auto [first, n] = run;
        int64_t text = 0;
        if constexpr (L == TextLayout::plain || L == TextLayout::large) {
            using Offset = std::conditional_t<L == TextLayout::plain, int32_t, int64_t>;
            const Offset* offsets = buffer<Offset>(a, 1) + a->offset + first;
            text = static_cast<int64_t>(offsets[n] - offsets[0]);
            return text + n + text / 32;
        } else {
            int64_t total = 0;
            for (int64_t i = first; i < first + n; ++i) {
                const std::size_t size = text_at<L>(a, i, width_).size();
                total += static_cast<int64_t>(size) + bw::varuint_size(size);
            }
            return total;
        }
    }

    int32_t width_;
};

// FixedString(N) from any strings of at most N bytes, zero-padded; UUID and IPv6 from 16 bytes, and
// the 128- and 256-bit integers from their little-endian bytes.
class FixedEncoder : public Encoder {
public:
    enum class Order { as_is, uuid };
    FixedEncoder(std::string type, int32_t width, TextLayout layout, int32_t source_width, bool exact, Order order)
        : Encoder(std::move(type)), width_(width), layout_(layout), source_width_(source_width), exact_(exact), order_(order) {}

    int64_t size_hint(const ArrowArray*, const Runs& runs) override { return width_ * count(runs); }
    bool write_default(BrackwellByteSink& out, Failure&) override {
        char* p = bw::reserve(out, width_);
        if (!p) return false;
        std::memset(p, 0, static_cast<std::size_t>(width_));
        out.size += width_;
        return true;
    }

    bool encode(const ArrowArray* a, const Runs& runs, BrackwellByteSink& out, Failure& failure) override {
        char* p = bw::reserve(out, width_ * count(runs));
        if (!p) return false;
        const bool any_null = may_have_nulls(a);
        for (const auto& [first, n] : runs) {
            for (int64_t i = first; i < first + n; ++i, p += width_) {
                if (any_null && !is_valid(a, i)) {
                    if (!nulls_allowed) return refuse_null(failure, i);
                    std::memset(p, 0, static_cast<std::size_t>(width_));
                    continue;
                }
                const std::string_view text = text_of(layout_, a, i, source_width_);
                if (text.size() > static_cast<std::size_t>(width_) || (exact_ && text.size() != static_cast<std::size_t>(width_))) {
                    return refuse(failure, i, Error::Kind::value, "a value of %zd bytes does not fit %s, which holds %s%d",
                                  static_cast<Py_ssize_t>(text.size()), type_.c_str(), exact_ ? "exactly " : "at most ", width_);
                }
                if (order_ == Order::uuid) {
                    // ClickHouse keeps a UUID as two little-endian 64-bit halves, the high one first.
                    for (int b = 0; b < 8; ++b) {
                        p[b] = text[7 - b];
                        p[8 + b] = text[15 - b];
                    }
                    continue;
                }
                std::memcpy(p, text.data(), text.size());
                std::memset(p + text.size(), 0, static_cast<std::size_t>(width_) - text.size());
            }
        }
        out.size = p - out.data;
        return true;
    }

private:
    int32_t width_;
    TextLayout layout_;
    int32_t source_width_;
    bool exact_;
    Order order_;
};

// Enum8 and Enum16 from their case names.
class EnumFromTextEncoder : public Encoder {
public:
    EnumFromTextEncoder(std::string type, int width, TextLayout layout, int32_t source_width,
                        std::unordered_map<std::string, int16_t> cases)
        : Encoder(std::move(type)), width_(width), layout_(layout), source_width_(source_width), cases_(std::move(cases)) {}

    int64_t size_hint(const ArrowArray*, const Runs& runs) override { return width_ * count(runs); }
    bool write_default(BrackwellByteSink& out, Failure&) override {
        // An enum's default is its least value, which ClickHouse also writes for a null name.
        int16_t least = std::numeric_limits<int16_t>::max();
        for (const auto& entry : cases_) least = std::min(least, entry.second);
        return width_ == 1 ? put<int8_t>(out, static_cast<int8_t>(least)) : put<int16_t>(out, least);
    }

    bool encode(const ArrowArray* a, const Runs& runs, BrackwellByteSink& out, Failure& failure) override {
        const bool any_null = may_have_nulls(a);
        for (const auto& [first, n] : runs) {
            for (int64_t i = first; i < first + n; ++i) {
                if (any_null && !is_valid(a, i)) {
                    if (!nulls_allowed) return refuse_null(failure, i);
                    if (!write_default(out, failure)) return false;
                    continue;
                }
                const std::string_view text = text_of(layout_, a, i, source_width_);
                const auto found = cases_.find(std::string(text));
                if (found == cases_.end()) {
                    failure.error.shown = Error::Shown::text;
                    failure.error.text = std::string(text);
                    return refuse(failure, i, Error::Kind::value, " is not a case of %s", type_.c_str());
                }
                if (!(width_ == 1 ? put<int8_t>(out, static_cast<int8_t>(found->second)) : put<int16_t>(out, found->second))) return false;
            }
        }
        return true;
    }

private:
    int width_;
    TextLayout layout_;
    int32_t source_width_;
    std::unordered_map<std::string, int16_t> cases_;
};

// Nothing: the type of NULL alone; ClickHouse writes a '0' for each of its rows.
class NothingEncoder : public Encoder {
public:
    using Encoder::Encoder;
    bool write_default(BrackwellByteSink& out, Failure&) override { return put<char>(out, '0'); }
    bool is_null(const ArrowArray*, int64_t) override { return true; }
    bool nulls_are_validity() const override { return false; }
    bool encode(const ArrowArray*, const Runs& runs, BrackwellByteSink& out, Failure&) override {
        const int64_t n = count(runs);
        char* p = bw::reserve(out, n);
        if (!p) return false;
        std::memset(p, '0', static_cast<std::size_t>(n));
        out.size += n;
        return true;
    }
};

// Nullable(T): the null map (a byte per row, 1 for NULL), then T's body with its default value in
// the rows that are NULL.
class NullableEncoder : public Encoder {
public:
    NullableEncoder(std::string type, EncoderPtr inner) : Encoder(std::move(type)), inner_(std::move(inner)) {
        inner_->nulls_allowed = true;
    }
    bool prefix(BrackwellByteSink& out) override { return inner_->prefix(out); }
    int64_t size_hint(const ArrowArray* a, const Runs& runs) override { return count(runs) + inner_->size_hint(a, runs); }
    bool write_default(BrackwellByteSink& out, Failure& failure) override { return inner_->write_default(out, failure); }
    bool is_null(const ArrowArray* a, int64_t i) override { return inner_->is_null(a, i); }
    bool takes_null() const override { return true; }

    bool encode(const ArrowArray* a, const Runs& runs, BrackwellByteSink& out, Failure& failure) override {
        char* p = bw::reserve(out, count(runs));
        if (!p) return false;
        const bool any_null = may_have_nulls(a);
        for (const auto& [first, n] : runs) {
            if (inner_->nulls_are_validity()) {
                if (!any_null) {
                    std::memset(p, 0, static_cast<std::size_t>(n));
                } else {
                    const auto* bits = buffer<uint8_t>(a, 0);
                    for (int64_t bit = a->offset + first, i = 0; i < n; ++i, ++bit) p[i] = static_cast<char>(~bits[bit >> 3] >> (bit & 7) & 1);
                }
                p += n;
                continue;
            }
            for (int64_t i = first; i < first + n; ++i) *p++ = static_cast<char>(inner_->is_null(a, i));
        }
        out.size = p - out.data;
        return inner_->encode(a, runs, out, failure);
    }

private:
    EncoderPtr inner_;
};

// The values of a dictionary-encoded array, looked up one row at a time, for a column that is not
// LowCardinality.
template <typename Index>
class DictionaryEncoder : public Encoder {
public:
    DictionaryEncoder(std::string type, EncoderPtr values) : Encoder(std::move(type)), values_(std::move(values)) {}
    bool prefix(BrackwellByteSink& out) override { return values_->prefix(out); }
    bool write_default(BrackwellByteSink& out, Failure& failure) override { return values_->write_default(out, failure); }
    bool is_null(const ArrowArray* a, int64_t i) override {
        return !is_valid(a, i) || values_->is_null(a->dictionary, buffer<Index>(a, 1)[a->offset + i]);
    }
    bool nulls_are_validity() const override { return false; }

    bool encode(const ArrowArray* a, const Runs& runs, BrackwellByteSink& out, Failure& failure) override {
        values_->nulls_allowed = nulls_allowed;
        Runs one(1);
        for (const auto& [first, n] : runs) {
            for (int64_t i = first; i < first + n; ++i) {
                if (!is_valid(a, i)) {
                    if (!nulls_allowed) return refuse_null(failure, i);
                    if (!values_->write_default(out, failure)) return false;
                    continue;
                }
                const auto index = static_cast<int64_t>(buffer<Index>(a, 1)[a->offset + i]);
                if (index < 0 || index >= a->dictionary->length) return bad_index(a, failure, i, index);
                one[0] = {index, 1};
                if (!values_->encode(a->dictionary, one, out, failure)) {
                    failure.element = i;
                    return false;
                }
            }
        }
        return true;
    }

private:
    EncoderPtr values_;
};

// A key as the dictionaries' tables see it: its first 16 bytes (zeros past its end), which are all
// there is to compare of most keys without a call to memcmp, its size and all its bytes.
struct Key {
    uint64_t head[2];
    std::string_view bytes;
};

uint64_t load_word(const char* p) noexcept {
    uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

// The key of bytes that may end anywhere.
Key key_of(std::string_view bytes) noexcept {
    char head[16] = {};
    if (!bytes.empty()) std::memcpy(head, bytes.data(), std::min<std::size_t>(bytes.size(), 16));
    return {{load_word(head), load_word(head + 8)}, bytes};
}

// The same, for bytes followed by at least 16 readable bytes: two loads, masked to the key's size
// without a branch (sizes vary from row to row, which a branch would mispredict).
struct HeadMasks {
    uint64_t words[17][2];  // by size, 16 for any size from 16 up
    constexpr HeadMasks() : words() {
        for (std::size_t n = 0; n <= 16; ++n) {
            words[n][0] = n >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
            words[n][1] = n >= 16 ? ~uint64_t{0} : n <= 8 ? 0 : (uint64_t{1} << (8 * (n - 8))) - 1;
        }
    }
};
constexpr HeadMasks head_masks;

Key key_of_padded(std::string_view bytes) noexcept {
    const uint64_t* mask = head_masks.words[std::min<std::size_t>(bytes.size(), 16)];
    return {{load_word(bytes.data()) & mask[0], load_word(bytes.data() + 8) & mask[1]}, bytes};
}

uint64_t mix(uint64_t a, uint64_t b) noexcept {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// A hash of a key, quick for short ones: its head, then 16 bytes at a time of what follows.
uint64_t hash_key(const Key& key) noexcept {
    constexpr uint64_t k0 = 0x9e3779b97f4a7c15, k1 = 0xbf58476d1ce4e5b9, k2 = 0x94d049bb133111eb;
    uint64_t hash = mix(key.head[0] ^ k1, key.head[1] ^ key.bytes.size() * k0 ^ k2);
    for (std::size_t at = 16; at < key.bytes.size(); at += 16) {
        const Key part = key_of(key.bytes.substr(at));
        hash = mix(part.head[0] ^ hash, part.head[1] ^ k1);
    }
    return hash;
}

// The keys of a dictionary being built, told apart by their bytes, which the dictionary's own sink
// holds: an open-addressing table whose slots hold each key's head and point to the rest of its
// bytes, so that looking a value up copies and allocates nothing.
class KeyTable {
public:
    static constexpr uint32_t absent = std::numeric_limits<uint32_t>::max();

    bool reset() noexcept {
        slots_.clear();
        count_ = 0;
        return rebuild(64);
    }

    // The key of `key` (whose bytes are looked for among the dictionary's, now at `base`), or `absent`.
    uint32_t find(const char* base, const Key& key, uint64_t hash) const noexcept {
        return slots_[slot(base, key, hash)].key;
    }

    // Adds `key`, whose bytes are at base + offset and which is not there yet.
    bool add(const char* base, int64_t offset, const Key& key, uint64_t hash, uint32_t index) noexcept {
        if (2 * (count_ + 1) > slots_.size() && !rebuild(2 * slots_.size())) return false;
        slots_[slot(base, key, hash)] = {hash, {key.head[0], key.head[1]}, offset, static_cast<uint32_t>(key.bytes.size()), index};
        ++count_;
        return true;
    }

private:
    struct Slot {
        uint64_t hash;
        uint64_t head[2];
        int64_t offset;
        uint32_t size;
        uint32_t key;  // `absent` in an empty slot
    };

    // The slot that holds `key`, else the empty one where it would go.
    std::size_t slot(const char* base, const Key& key, uint64_t hash) const noexcept {
        const std::size_t mask = slots_.size() - 1;
        const std::size_t size = key.bytes.size();
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot& s = slots_[at];
            if (s.key == absent) return at;
            if (((s.hash ^ hash) | (s.head[0] ^ key.head[0]) | (s.head[1] ^ key.head[1]) | (s.size ^ size)) == 0 &&
                (size <= 16 || std::memcmp(base + s.offset + 16, key.bytes.data() + 16, size - 16) == 0)) {
                return at;
            }
        }
    }

    bool rebuild(std::size_t capacity) noexcept {
        std::vector<Slot> old;
        old.swap(slots_);
        try {
            slots_.assign(capacity, Slot{0, {0, 0}, 0, 0, absent});
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (const Slot& s : old) {
            if (s.key == absent) continue;
            std::size_t at = s.hash & (capacity - 1);
            while (slots_[at].key != absent) at = (at + 1) & (capacity - 1);
            slots_[at] = s;
        }
        return true;
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

// LowCardinality(T): per block, a dictionary of T's values (T without Nullable) that starts with T's
// default (after a placeholder for NULL, index 0, when T is Nullable), the other values in the order
// of their first row; then an index per row, as narrow as the dictionary's size allows. Values are
// told apart by the bytes they write, a String's by its text.
class LowCardinalityEncoder : public Encoder {
public:
    static constexpr uint64_t has_additional_keys = 1 << 9;
    static constexpr uint64_t need_update_dictionary = 1 << 10;

    // `keys` encodes the values of the rows' array, or of its Arrow dictionary when
    // `dictionary_index_width` (the width of the Arrow indexes) is not 0. `text`, for an array of
    // plain values only: the keys are String, and the values text of that layout.
    LowCardinalityEncoder(std::string type, EncoderPtr keys, bool nullable, int dictionary_index_width, bool signed_index,
                          std::optional<TextLayout> text)
        : Encoder(std::move(type)), keys_(std::move(keys)), nullable_(nullable), index_width_(dictionary_index_width),
          signed_index_(signed_index), text_(text) {}

    bool prefix(BrackwellByteSink& out) override { return put<uint64_t>(out, 1); }  // the dictionaries' version
    bool takes_null() const override { return nullable_; }
    // A byte a row: the indexes of a dictionary of fewer than 256 entries, and nothing for the entries.
    int64_t size_hint(const ArrowArray*, const Runs& runs) override { return count(runs) + 64; }
    bool write_default(BrackwellByteSink& out, Failure& failure) override { return keys_->write_default(out, failure); }

    bool encode(const ArrowArray* a, const Runs& runs, BrackwellByteSink& out, Failure& failure) override {
        const int64_t rows = count(runs);
        if (rows == 0) return true;
        StringSink dictionary;
        if (!start(dictionary, failure)) return false;
        if (index_width_) {
            switch (index_width_ * (signed_index_ ? -1 : 1)) {
            case -1: return from_dictionary<int8_t>(a, runs, rows, dictionary, out, failure);
            case 1: return from_dictionary<uint8_t>(a, runs, rows, dictionary, out, failure);
            case -2: return from_dictionary<int16_t>(a, runs, rows, dictionary, out, failure);
            case 2: return from_dictionary<uint16_t>(a, runs, rows, dictionary, out, failure);
            case -4: return from_dictionary<int32_t>(a, runs, rows, dictionary, out, failure);
            case 4: return from_dictionary<uint32_t>(a, runs, rows, dictionary, out, failure);
            case -8: return from_dictionary<int64_t>(a, runs, rows, dictionary, out, failure);
            default: return from_dictionary<uint64_t>(a, runs, rows, dictionary, out, failure);
            }
        }
        try {
            indexes_.resize(static_cast<std::size_t>(rows));
        } catch (const std::bad_alloc&) {
            return false;
        }
        bool collected;
        switch (text_.value_or(TextLayout::fixed)) {
        case TextLayout::plain: collected = collect_text<TextLayout::plain>(a, runs, dictionary, failure); break;
        case TextLayout::large: collected = collect_text<TextLayout::large>(a, runs, dictionary, failure); break;
        case TextLayout::view: collected = collect_text<TextLayout::view>(a, runs, dictionary, failure); break;
        default: collected = collect(a, runs, dictionary, failure); break;
        }
        int width;
        char* p;
        if (!collected || !(p = head(out, dictionary, rows, &width))) return false;
        switch (width) {
        case 1: narrow<uint8_t>(p, rows); break;
        case 2: narrow<uint16_t>(p, rows); break;
        default: narrow<uint32_t>(p, rows); break;
        }
        out.size += width * rows;
        return true;
    }

private:
    // The dictionary's first entries: the default, after the NULL placeholder when T is Nullable.
    bool start(StringSink& dictionary, Failure& failure) {
        if (!table_.reset()) return false;
        scratch_.clear();
        if (!keys_->write_default(scratch_, failure)) return false;
        key_count_ = nullable_ ? 2 : 1;
        for (uint32_t k = 0; k < key_count_; ++k) {
            if (!bw::append(dictionary, scratch_.data, scratch_.size)) return false;
        }
        // The default String is the empty text.
        const Key key = key_of(text_ ? std::string_view{} : scratch_.view());
        return table_.add(dictionary.data, dictionary.size - scratch_.size, key, hash_key(key), key_count_ - 1);
    }

    // The key of the value in `scratch_` (its bytes), added to the dictionary when it is new.
    bool key_of_scratch(StringSink& dictionary, uint32_t* key) {
        const Key bytes = key_of(scratch_.view());
        const uint64_t hash = hash_key(bytes);
        *key = table_.find(dictionary.data, bytes, hash);
        if (*key != KeyTable::absent) return true;
        *key = key_count_++;
        const int64_t offset = dictionary.size;
        return bw::append(dictionary, scratch_.data, scratch_.size) && table_.add(dictionary.data, offset, bytes, hash, *key);
    }

    bool encode_key(const ArrowArray* values, int64_t i, StringSink& dictionary, uint32_t* key, Failure& failure, int64_t row) {
        scratch_.clear();
        const Runs one{{i, 1}};
        if (!keys_->encode(values, one, scratch_, failure)) {
            failure.element = row;
            return false;
        }
        return key_of_scratch(dictionary, key);
    }

    // The rows' keys into indexes_, each value encoded to be told apart.
    bool collect(const ArrowArray* a, const Runs& runs, StringSink& dictionary, Failure& failure) {
        uint32_t* index = indexes_.data();
        for (const auto& [first, n] : runs) {
            for (int64_t i = first; i < first + n; ++i) {
                if (keys_->is_null(a, i)) {
                    if (!nullable_) return refuse_null(failure, i);
                    *index++ = 0;
                    continue;
                }
                if (!encode_key(a, i, dictionary, index++, failure, i)) return false;
            }
        }
        return true;
    }

    // The rows' keys into indexes_, from the text of each value as it stands in the array.
    template <TextLayout L>
    bool collect_text(const ArrowArray* a, const Runs& runs, StringSink& dictionary, Failure& failure) {
        const bool any_null = may_have_nulls(a);
        uint32_t* index = indexes_.data();
        for (const auto& [first, n] : runs) {
            for (int64_t i = first; i < first + n; ++i) {
                if (any_null && !is_valid(a, i)) {
                    if (!nullable_) return refuse_null(failure, i);
                    *index++ = 0;
                    continue;
                }
                const std::string_view text = text_at<L>(a, i, 0);
                const Key bytes = padded<L>(a, i, text) ? key_of_padded(text) : key_of(text);
                const uint64_t hash = hash_key(bytes);
                uint32_t key = table_.find(dictionary.data, bytes, hash);
                if (key == KeyTable::absent) [[unlikely]] {
                    key = key_count_++;
                    const int64_t offset = dictionary.size + bw::varuint_size(text.size());
                    if (!put_text(dictionary, text) || !table_.add(dictionary.data, offset, bytes, hash, key)) return false;
                }
                *index++ = key;
            }
        }
        return true;
    }

    // Whether 16 bytes can be read where the text of element i starts: in the array's text buffer
    // before its last element's end, or in its views (a short text is in its own view) before the last.
    template <TextLayout L>
    static bool padded(const ArrowArray* a, int64_t i, std::string_view text) noexcept {
        const int64_t last = a->offset + a->length;
        if constexpr (L == TextLayout::view) {
            return text.size() <= 12 && a->offset + i + 1 < last;
        } else {
            using Offset = std::conditional_t<L == TextLayout::plain, int32_t, int64_t>;
            return text.data() + 16 <= buffer<char>(a, 2) + buffer<Offset>(a, 1)[last];
        }
    }

    // From an Arrow dictionary: a first look at the rows finds the order in which its entries first
    // come (stopping once every entry has come, which for a dictionary of the rows' own values is
    // soon), giving each its key; then every row's index is mapped through them.
    template <typename Index>
    bool from_dictionary(const ArrowArray* a, const Runs& runs, int64_t rows, StringSink& dictionary, BrackwellByteSink& out,
                         Failure& failure) {
        const ArrowArray* values = a->dictionary;
        const auto entries = static_cast<uint64_t>(values->length);
        try {
            remap_.assign(entries + 1, KeyTable::absent);  // the last for the indexes outside the dictionary
        } catch (const std::bad_alloc&) {
            return false;
        }
        uint64_t unseen = entries;
        const Index* indexes = buffer<Index>(a, 1) + a->offset;
        for (const auto& [first, n] : runs) {
            for (int64_t i = first; i < first + n && unseen; ++i) {
                if (!is_valid(a, i)) {
                    if (!nullable_) return refuse_null(failure, i);
                    continue;
                }
                const auto k = static_cast<std::make_unsigned_t<Index>>(indexes[i]);
                if (k >= entries) return bad_index(a, failure, i, static_cast<int64_t>(indexes[i]));
                if (remap_[k] != KeyTable::absent) continue;
                --unseen;
                if (keys_->is_null(values, static_cast<int64_t>(k))) {
                    if (!nullable_) return refuse_null(failure, i);
                    remap_[k] = 0;
                    continue;
                }
                if (!encode_key(values, static_cast<int64_t>(k), dictionary, &remap_[k], failure, i)) return false;
            }
        }
        int width;
        char* p = head(out, dictionary, rows, &width);
        if (!p) return false;
        for (const auto& [first, n] : runs) {
            bool mapped;
            switch (width) {
            case 1: mapped = map_indexes<Index, uint8_t>(a, first, n, p, failure); break;
            case 2: mapped = map_indexes<Index, uint16_t>(a, first, n, p, failure); break;
            default: mapped = map_indexes<Index, uint32_t>(a, first, n, p, failure); break;
            }
            if (!mapped) return false;
            p += width * n;
        }
        out.size = p - out.data;
        return true;
    }

    // A run of rows' indexes through remap_, refusing NULL rows where T is not Nullable and indexes
    // outside the dictionary (which rows the first look did not reach may hold).
    template <typename Index, typename Out>
    bool map_indexes(const ArrowArray* a, int64_t first, int64_t n, char* p, Failure& failure) {
        const Index* indexes = buffer<Index>(a, 1) + a->offset + first;
        const auto entries = static_cast<uint64_t>(a->dictionary->length);
        const uint32_t* remap = remap_.data();
        if (may_have_nulls(a)) {
            for (int64_t i = 0; i < n; ++i) {
                Out key = 0;
                if (is_valid(a, first + i)) {
                    const auto k = static_cast<std::make_unsigned_t<Index>>(indexes[i]);
                    if (k >= entries) return bad_index(a, failure, first + i, static_cast<int64_t>(indexes[i]));
                    key = static_cast<Out>(remap[k]);
                } else if (!nullable_) {
                    return refuse_null(failure, first + i);
                }
                std::memcpy(p + sizeof(Out) * i, &key, sizeof(Out));
            }
            return true;
        }
        bool outside = false;
        for (int64_t i = 0; i < n; ++i) {
            const auto k = static_cast<std::make_unsigned_t<Index>>(indexes[i]);
            outside |= k >= entries;
            const Out key = static_cast<Out>(remap[k < entries ? k : entries]);
            std::memcpy(p + sizeof(Out) * i, &key, sizeof(Out));
        }
        if (outside) [[unlikely]] {
            for (int64_t i = 0;; ++i) {
                if (static_cast<std::make_unsigned_t<Index>>(indexes[i]) >= entries) {
                    return bad_index(a, failure, first + i, static_cast<int64_t>(indexes[i]));
                }
            }
        }
        return true;
    }

    // The dictionary and the count of rows, leaving room for the rows' indexes, as wide as the
    // dictionary's size needs (`width`), which is returned.
    char* head(BrackwellByteSink& out, const StringSink& dictionary, int64_t rows, int* width) {
        // ClickHouse widens the indexes once the dictionary has as many entries as their type has values.
        const int index_type = key_count_ < (1u << 8) ? 0 : key_count_ < (1u << 16) ? 1 : 2;
        if (!put<uint64_t>(out, static_cast<uint64_t>(index_type) | has_additional_keys | need_update_dictionary) ||
            !put<uint64_t>(out, key_count_) || !bw::append(out, dictionary.data, dictionary.size) ||
            !put<uint64_t>(out, static_cast<uint64_t>(rows))) {
            return nullptr;
        }
        *width = 1 << index_type;
        return bw::reserve(out, *width * rows);
    }

    template <typename Out>
    void narrow(char* p, int64_t rows) const noexcept {
        const uint32_t* index = indexes_.data();
        for (int64_t i = 0; i < rows; ++i) {
            const Out key = static_cast<Out>(index[i]);
            std::memcpy(p + sizeof(Out) * i, &key, sizeof(Out));
        }
    }

    EncoderPtr keys_;
    bool nullable_;
    int index_width_;  // the width of the Arrow dictionary's indexes, 0 for an array of plain values
    bool signed_index_;
    std::optional<TextLayout> text_;
    // A block's work, kept from one block to the next for their memory.
    KeyTable table_;
    StringSink scratch_;
    uint32_t key_count_ = 0;
    std::vector<uint32_t> indexes_;  // each row's key
    std::vector<uint32_t> remap_;    // each Arrow dictionary entry's key, `absent` until it comes
};

// Array(T) and Map(K, V) (an Array of (K, V) tuples): every row's end offset among all the
// elements of the block (UInt64), then the elements as one column. A null list is an empty Array.
class ArrayEncoder : public Encoder {
public:
    enum class Offsets { int32, int64, fixed };
    ArrayEncoder(std::string type, EncoderPtr elements, Offsets offsets, int32_t fixed_size)
        : Encoder(std::move(type)), elements_(std::move(elements)), offsets_(offsets), fixed_size_(fixed_size) {}

    bool prefix(BrackwellByteSink& out) override { return elements_->prefix(out); }
    bool write_default(BrackwellByteSink& out, Failure&) override { return put<uint64_t>(out, 0); }
    bool takes_null() const override { return true; }
    int64_t size_hint(const ArrowArray* a, const Runs& runs) override {
        Runs children;
        walk(a, runs, nullptr, children);
        return 8 * count(runs) + elements_->size_hint(a->children[0], children);
    }

    bool encode(const ArrowArray* a, const Runs& runs, BrackwellByteSink& out, Failure& failure) override {
        char* p = bw::reserve(out, 8 * count(runs));
        if (!p) return false;
        Runs children;
        walk(a, runs, p, children);
        out.size += 8 * count(runs);
        if (elements_->encode(a->children[0], children, out, failure)) return true;
        // The row whose elements hold the failing one.
        const int64_t element = std::exchange(failure.element, -1);
        for (const auto& [first, n] : runs) {
            for (int64_t i = first; i < first + n; ++i) {
                const auto [start, size] = range(a, i);
                if (element >= start && element < start + size) failure.element = i;
            }
        }
        return false;
    }

private:
    // The elements of row i: (first, count) in the child array; none for a null row.
    std::pair<int64_t, int64_t> range(const ArrowArray* a, int64_t i) const noexcept {
        if (!is_valid(a, i)) return {0, 0};
        const int64_t at = a->offset + i;
        switch (offsets_) {
        case Offsets::int32: return {buffer<int32_t>(a, 1)[at], buffer<int32_t>(a, 1)[at + 1] - buffer<int32_t>(a, 1)[at]};
        case Offsets::int64: return {buffer<int64_t>(a, 1)[at], buffer<int64_t>(a, 1)[at + 1] - buffer<int64_t>(a, 1)[at]};
        default: return {at * fixed_size_, fixed_size_};
        }
    }

    // Collects the runs of the rows' elements and, when `p` is given, writes each row's end offset there.
    void walk(const ArrowArray* a, const Runs& runs, char* p, Runs& children) const {
        const bool any_null = may_have_nulls(a);
        uint64_t end = 0;
        for (const auto& [first, n] : runs) {
            if (!any_null) {
                // Rows without nulls hold one run of elements, and their ends are the offsets moved.
                switch (offsets_) {
                case Offsets::int32: walk_offsets(buffer<int32_t>(a, 1) + a->offset + first, n, p, end, children); break;
                case Offsets::int64: walk_offsets(buffer<int64_t>(a, 1) + a->offset + first, n, p, end, children); break;
                case Offsets::fixed:
                    if (p) {
                        for (int64_t i = 1; i <= n; ++i, p += 8) {
                            const uint64_t row_end = end + static_cast<uint64_t>(i * fixed_size_);
                            std::memcpy(p, &row_end, 8);
                        }
                    }
                    add_run(children, (a->offset + first) * fixed_size_, n * fixed_size_);
                    end += static_cast<uint64_t>(n * fixed_size_);
                    break;
                }
                continue;
            }
            for (int64_t i = first; i < first + n; ++i) {
                const auto [start, size] = range(a, i);
                add_run(children, start, size);
                end += static_cast<uint64_t>(size);
                if (p) {
                    std::memcpy(p, &end, 8);
                    p += 8;
                }
            }
        }
    }

    template <typename Offset>
    static void walk_offsets(const Offset* offsets, int64_t n, char*& p, uint64_t& end, Runs& children) {
        const Offset start = offsets[0];
        if (p) {
            for (int64_t i = 1; i <= n; ++i, p += 8) {
                const uint64_t row_end = end + static_cast<uint64_t>(offsets[i] - start);
                std::memcpy(p, &row_end, 8);
            }
        }
        add_run(children, start, offsets[n] - start);
        end += static_cast<uint64_t>(offsets[n] - start);
    }

    EncoderPtr elements_;
    Offsets offsets_;
    int32_t fixed_size_;
};

// Tuple(...) from a struct: each element's column after the other. A Tuple has no NULL of its own:
// a null struct is NULL in each of its elements (as ClickHouse writes it), so every element must be
// able to hold one (Nullable, or an Array, empty for NULL); the elements' values under a null struct
// are not written.
class TupleEncoder : public Encoder {
public:
    TupleEncoder(std::string type, std::vector<EncoderPtr> elements, std::vector<int> fields, std::vector<bool> maskable)
        : Encoder(std::move(type)), elements_(std::move(elements)), fields_(std::move(fields)), maskable_(std::move(maskable)) {}

    bool prefix(BrackwellByteSink& out) override {
        for (auto& element : elements_) {
            if (!element->prefix(out)) return false;
        }
        return true;
    }
    bool write_default(BrackwellByteSink& out, Failure& failure) override {
        for (auto& element : elements_) {
            if (!element->write_default(out, failure)) return false;
        }
        return true;
    }
    bool takes_null() const override {
        for (std::size_t e = 0; e < elements_.size(); ++e) {
            if (!maskable_[e] || !elements_[e]->takes_null()) return false;
        }
        return true;
    }
    int64_t size_hint(const ArrowArray* a, const Runs& runs) override {
        const Runs shifted = shift(runs, a->offset);
        int64_t total = 0;
        for (std::size_t e = 0; e < elements_.size(); ++e) total += elements_[e]->size_hint(a->children[fields_[e]], shifted);
        return total;
    }

    bool encode(const ArrowArray* a, const Runs& runs, BrackwellByteSink& out, Failure& failure) override {
        const bool any_null = may_have_nulls(a);
        if (any_null && (nulls_allowed || !takes_null())) {
            for (const auto& [first, n] : runs) {
                for (int64_t i = first; i < first + n; ++i) {
                    if (!is_valid(a, i)) return refuse_null_struct(failure, i);
                }
            }
        }
        const Runs shifted = shift(runs, a->offset);
        Masked masked;
        for (std::size_t e = 0; e < elements_.size(); ++e) {
            const ArrowArray* child = a->children[fields_[e]];
            if (any_null && !masked.make(a, runs, child)) return false;
            if (!elements_[e]->encode(any_null ? &masked.array : child, shifted, out, failure)) {
                failure.element -= a->offset;
                return false;
            }
        }
        return true;
    }

private:
    // A child array whose validity is its own and the struct's together, for the rows selected.
    struct Masked {
        ArrowArray array{};
        std::vector<const void*> buffers;
        std::vector<uint8_t> validity;

        bool make(const ArrowArray* parent, const Runs& runs, const ArrowArray* child) {
            array = *child;
            array.release = nullptr;  // a view: the child's owner releases it
            if (child->n_buffers == 0) return true;  // Arrow's null type: NULL in every row already
            try {
                buffers.assign(child->buffers, child->buffers + child->n_buffers);
                validity.assign(static_cast<std::size_t>((child->offset + child->length + 7) / 8), 0);
            } catch (const std::bad_alloc&) {
                return false;
            }
            for (const auto& [first, n] : runs) {
                for (int64_t i = first; i < first + n; ++i) {
                    const int64_t at = parent->offset + i;  // the child's element of row i
                    if (!is_valid(parent, i) || !is_valid(child, at)) continue;
                    const int64_t bit = child->offset + at;
                    validity[static_cast<std::size_t>(bit >> 3)] |= static_cast<uint8_t>(1 << (bit & 7));
                }
            }
            buffers[0] = validity.data();
            array.buffers = buffers.data();
            array.null_count = -1;
            return true;
        }
    };

    bool refuse_null_struct(Failure& failure, int64_t i) {
        if (nulls_allowed) {
            // ClickHouse's elements under a NULL of Nullable(Tuple) vary with the elements' types, and
            // brackwell reads no such column to check them by.
            return refuse(failure, i, Error::Kind::value, "a null struct in Nullable(%s), which cannot be written from Arrow data yet",
                          type_.c_str());
        }
        for (std::size_t e = 0; e < elements_.size(); ++e) {
            if (maskable_[e] && elements_[e]->takes_null()) continue;
            return refuse(failure, i, Error::Kind::value,
                          "a null struct, which %s holds as NULL in every element, but its element %s %s", type_.c_str(),
                          elements_[e]->type().c_str(), maskable_[e] ? "cannot be NULL" : "comes from an Arrow union");
        }
        return refuse_null(failure, i);
    }

    static Runs shift(const Runs& runs, int64_t by) {
        Runs shifted(runs);
        for (auto& run : shifted) run.first += by;
        return shifted;
    }

    std::vector<EncoderPtr> elements_;
    std::vector<int> fields_;     // the struct child each element comes from
    std::vector<bool> maskable_;  // whether that child has a validity bitmap to merge the struct's into
};

// Variant(T1, ...), and Dynamic, which is a Variant of the types its prefix names and SharedVariant:
// after the prefix, a discriminator per row (the index of the row's type in ClickHouse's order of the
// types, sorted by name; 255 for NULL), then each type's column of its own rows, in that order. The
// rows come from an Arrow union, each child in one of the types (a child of Arrow's null type, or a
// null value, is NULL), or from a plain array, all in one type.
class VariantEncoder : public Encoder {
public:
    enum class Layout { plain, dense, sparse };
    struct Member {
        EncoderPtr encoder;     // none for a child that is NULL in every row
        int discriminator = -1;
    };

    // `prefix` is the column's whole prefix, which does not depend on the rows; `members` holds one
    // per union child (one for a plain array); `child_of` maps a union's type ids to its children.
    VariantEncoder(std::string type, std::string prefix, Layout layout, std::vector<Member> members, std::vector<int> child_of)
        : Encoder(std::move(type)), prefix_(std::move(prefix)), layout_(layout), members_(std::move(members)),
          child_of_(std::move(child_of)) {
        for (std::size_t m = 0; m < members_.size(); ++m) {
            if (members_[m].encoder) order_.push_back(static_cast<int>(m));
        }
        std::sort(order_.begin(), order_.end(), [this](int x, int y) { return members_[x].discriminator < members_[y].discriminator; });
    }

    bool prefix(BrackwellByteSink& out) override { return bw::append(out, prefix_.data(), static_cast<Py_ssize_t>(prefix_.size())); }
    bool takes_null() const override { return true; }
    bool nulls_are_validity() const override { return false; }
    bool write_default(BrackwellByteSink&, Failure& failure) override { return no_default(failure); }
    bool is_null(const ArrowArray* a, int64_t i) override {
        int member;
        int64_t element;
        if (!locate(a, i, &member, &element)) return false;  // refused by encode
        return !members_[member].encoder || members_[member].encoder->is_null(child(a, member), element);
    }

    bool encode(const ArrowArray* a, const Runs& runs, BrackwellByteSink& out, Failure& failure) override {
        const int64_t rows = count(runs);
        char* p = bw::reserve(out, rows);
        if (!p) return false;
        std::vector<Runs> selected(members_.size());
        for (const auto& [first, n] : runs) {
            for (int64_t i = first; i < first + n; ++i) {
                int member;
                int64_t element;
                if (!locate(a, i, &member, &element)) {
                    return refuse(failure, i, Error::Kind::value, "the union's type id %d names none of its children", type_id(a, i));
                }
                if (element < 0 || element >= child(a, member)->length) {
                    return refuse(failure, i, Error::Kind::value, "the union's offset %lld is outside its child of %lld values",
                                  static_cast<long long>(element), static_cast<long long>(child(a, member)->length));
                }
                const Member& m = members_[member];
                uint8_t discriminator = null_discriminator;
                if (m.encoder && !m.encoder->is_null(child(a, member), element)) {
                    discriminator = static_cast<uint8_t>(m.discriminator);
                    add_run(selected[member], element, 1);
                }
                *p++ = static_cast<char>(discriminator);
            }
        }
        out.size += rows;
        for (const int member : order_) {
            if (selected[member].empty()) continue;
            if (!members_[member].encoder->encode(child(a, member), selected[member], out, failure)) {
                failure.element = row_of(a, runs, member, failure.element);
                return false;
            }
        }
        return true;
    }

    static constexpr uint8_t null_discriminator = bw::types::variant::null_discriminator;

private:
    int type_id(const ArrowArray* a, int64_t i) const noexcept { return buffer<int8_t>(a, 0)[a->offset + i]; }

    const ArrowArray* child(const ArrowArray* a, int member) const noexcept {
        return layout_ == Layout::plain ? a : a->children[member];
    }

    // The member that row i is in, and its element in that member's array.
    bool locate(const ArrowArray* a, int64_t i, int* member, int64_t* element) const noexcept {
        if (layout_ == Layout::plain) {
            *member = 0;
            *element = i;
            return true;
        }
        const int id = type_id(a, i);
        if (id < 0 || static_cast<std::size_t>(id) >= child_of_.size() || child_of_[static_cast<std::size_t>(id)] < 0) return false;
        *member = child_of_[static_cast<std::size_t>(id)];
        *element = layout_ == Layout::dense ? buffer<int32_t>(a, 1)[a->offset + i] : a->offset + i;
        return true;
    }

    // The row whose value is the given element of a member.
    int64_t row_of(const ArrowArray* a, const Runs& runs, int member, int64_t element) const noexcept {
        for (const auto& [first, n] : runs) {
            for (int64_t i = first; i < first + n; ++i) {
                int m;
                int64_t e;
                if (locate(a, i, &m, &e) && m == member && e == element) return i;
            }
        }
        return -1;
    }

    std::string prefix_;
    Layout layout_;
    std::vector<Member> members_;
    std::vector<int> child_of_;
    std::vector<int> order_;  // the members that hold values, by discriminator
};

// JSON from text that holds a JSON object in each row, parsed by Python's json module and written by
// the package's row writer of JSON columns (brackwell.common.dtypes.variants), one value at a time.
// Its prefix names the paths the rows hold, so it is written with the body, by encode: JSON is written
// only as a column of its own.
class JsonEncoder : public Encoder {
public:
    JsonEncoder(std::string type, TextLayout layout, int32_t width, Ref loads, Ref node)
        : Encoder(std::move(type)), layout_(layout), width_(width), loads_(std::move(loads)), node_(std::move(node)) {}

    bool write_default(BrackwellByteSink&, Failure& failure) override { return no_default(failure); }
    bool needs_interpreter() const override { return true; }

    bool encode(const ArrowArray* a, const Runs& runs, BrackwellByteSink& out, Failure& failure) override {
        if (encode_rows(a, runs, out, failure)) return true;
        if (PyErr_Occurred()) failure.error.kind = Error::Kind::python;
        return false;
    }

private:
    bool encode_rows(const ArrowArray* a, const Runs& runs, BrackwellByteSink& out, Failure& failure) {
        Ref values = Ref::steal(PyList_New(0));
        if (!values) return false;
        for (const auto& [first, n] : runs) {
            for (int64_t i = first; i < first + n; ++i) {
                if (!is_valid(a, i)) return refuse_null(failure, i);
                const std::string_view text = text_of(layout_, a, i, width_);
                Ref bytes = Ref::steal(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
                if (!bytes) return false;
                Ref object = Ref::steal(PyObject_CallOneArg(loads_.get(), bytes.get()));
                if (!object) {
                    // The decoder's own error, as a ValueError (its type cannot be made from a message alone).
                    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
                    Ref error = Ref::steal(PyErr_GetRaisedException());
                    failure.element = i;
                    PyErr_Format(PyExc_ValueError, "not JSON text: %S", error.get());
                    return false;
                }
                if (!PyDict_Check(object.get())) {
                    failure.element = i;
                    PyErr_Format(PyExc_ValueError, "%.80R is not a JSON object", object.get());
                    return false;
                }
                if (PyList_Append(values.get(), object.get()) < 0) return false;
            }
        }
        Ref writer = Ref::steal(PyObject_CallMethod(node_.get(), "writer", nullptr));
        if (!writer) return false;
        Ref commit = Ref::steal(PyObject_CallMethod(writer.get(), "encode", "O", values.get()));
        if (!commit) return find_failing_row(values.get(), runs, failure);
        Ref done = Ref::steal(PyObject_CallNoArgs(commit.get()));
        Ref prefix = done ? Ref::steal(PyObject_CallMethod(writer.get(), "prefix", nullptr)) : Ref{};
        Ref body = prefix ? Ref::steal(PyObject_CallMethod(writer.get(), "body", nullptr)) : Ref{};
        if (!body || !append_bytes(out, prefix.get())) return false;
        Ref parts = Ref::steal(PySequence_Fast(body.get(), "a writer's body is a list of bytes"));
        if (!parts) return false;
        for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(parts.get()); ++k) {
            if (!append_bytes(out, PySequence_Fast_GET_ITEM(parts.get(), k))) return false;
        }
        return true;
    }

    static bool append_bytes(BrackwellByteSink& out, PyObject* bytes) {
        char* data;
        Py_ssize_t size;
        return PyBytes_AsStringAndSize(bytes, &data, &size) == 0 && bw::append(out, data, size);
    }

    // The writer refused the rows: the first row it refuses alone, with its error.
    bool find_failing_row(PyObject* values, const Runs& runs, Failure& failure) {
        PyObject* error = PyErr_GetRaisedException();
        int64_t k = 0;
        for (const auto& [first, n] : runs) {
            for (int64_t i = first; i < first + n; ++i, ++k) {
                Ref writer = Ref::steal(PyObject_CallMethod(node_.get(), "writer", nullptr));
                Ref one = Ref::steal(PyList_GetSlice(values, k, k + 1));
                if (!writer || !one) {
                    Py_DECREF(error);
                    return false;
                }
                Ref commit = Ref::steal(PyObject_CallMethod(writer.get(), "encode", "O", one.get()));
                if (!commit) {
                    Py_DECREF(error);
                    failure.element = i;
                    return false;
                }
            }
        }
        PyErr_SetRaisedException(error);
        return false;
    }

    TextLayout layout_;
    int32_t width_;
    Ref loads_;  // json.loads
    Ref node_;   // the column type's node in the row engine
};

// --- Compiling (Arrow type, ClickHouse type) into encoders ---------------------------------------

struct Options {
    bool nan_is_null = true;
};

using bw::types::Argument;
using bw::types::Type;
using bw::types::TypePtr;

// The tree of a type name; null with ValueError (or RecursionError) set when it does not parse.
TypePtr parse(const std::string& text) {
    Ref name = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    return name ? bw::types::parse(name.get()) : nullptr;
}

// The type's name as ClickHouse spells it, for messages.
std::string type_text(const Type& type) { return bw::types::spell(type); }

bool int_arg(const Type& type, std::size_t i, long long* out) {
    int64_t value;
    if (!type.int_arg(i, &value)) return false;
    *out = value;
    return true;
}

// A short description of an Arrow format string, for messages.
std::string arrow_name(const ArrowSchema* s) {
    std::string_view f = s->format;
    if (s->dictionary) return "dictionary of " + arrow_name(s->dictionary);
    static const std::pair<std::string_view, std::string_view> names[] = {
        {"n", "null"}, {"b", "bool"}, {"c", "int8"}, {"C", "uint8"}, {"s", "int16"}, {"S", "uint16"}, {"i", "int32"},
        {"I", "uint32"}, {"l", "int64"}, {"L", "uint64"}, {"e", "float16"}, {"f", "float32"}, {"g", "float64"},
        {"z", "binary"}, {"Z", "large_binary"}, {"u", "string"}, {"U", "large_string"}, {"vz", "binary_view"},
        {"vu", "string_view"}, {"tdD", "date32"}, {"tdm", "date64"}, {"+l", "list"}, {"+L", "large_list"},
        {"+s", "struct"}, {"+m", "map"}};
    for (const auto& [format, name] : names) {
        if (f == format) return std::string(name);
    }
    if (starts_with(f, "+ud:")) return "dense union";
    if (starts_with(f, "+us:")) return "sparse union";
    return "format '" + std::string(f) + "'";
}

EncoderPtr compile(const ArrowSchema* s, const Type& type, const Options& options);

EncoderPtr mismatch(const ArrowSchema* s, const std::string& type) {
    PyErr_Format(PyExc_TypeError, "cannot write Arrow %s as %s", arrow_name(s).c_str(), type.c_str());
    return nullptr;
}

// The rule for a date or time type from an Arrow temporal or integer source: the scale from the
// source's unit to the column's, and the column's range.
bool temporal_rule(std::string_view format, int64_t target_per_second, bool target_is_days, IntegerRule* rule) {
    // What one unit of the source is, in nanoseconds (0 for a plain integer, taken in the column's unit).
    int128 source_ns = 0;
    if (format == "tdD") source_ns = int128(86400) * 1000000000;
    else if (format == "tdm") source_ns = 1000000;
    else if (format.size() >= 3 && (starts_with(format, "ts") || starts_with(format, "tD") || starts_with(format, "tt")))
        source_ns = 1000000000 / ticks_per_second(format[2]);
    else if (starts_with(format, "t")) return false;
    if (source_ns == 0) return true;
    const int128 target_ns = target_is_days ? int128(86400) * 1000000000 : 1000000000 / target_per_second;
    if (source_ns >= target_ns) rule->multiply = source_ns / target_ns;
    else rule->divide = target_ns / source_ns;
    return true;
}

constexpr int64_t first_day_1900 = -25567;  // 1900-01-01, days since 1970-01-01
constexpr int64_t last_day_2299 = 120529;   // 2299-12-31

EncoderPtr compile_scalar(const ArrowSchema* s, const Type& type, const std::string& text, const Options& options) {
    const std::string& name = type.name;
    const std::string_view format = s->format;
    Source source = Source::i64;
    const bool numeric = numeric_source(format, &source);
    const bool temporal = !format.empty() && format[0] == 't';
    const bool decimal = numeric && format[0] == 'd';
    int decimal_scale = 0;
    if (decimal) decimal_scale = std::atoi(format.data() + format.find(',') + 1);

    struct Int { const char* name; int width; bool is_signed; };
    static const Int integers[] = {{"UInt8", 1, false}, {"UInt16", 2, false}, {"UInt32", 4, false}, {"UInt64", 8, false},
                                   {"Int8", 1, true}, {"Int16", 2, true}, {"Int32", 4, true}, {"Int64", 8, true},
                                   {"UInt128", 16, false}, {"Int128", 16, true}, {"UInt256", 32, false}, {"Int256", 32, true}};
    for (const Int& integer : integers) {
        if (name != integer.name) continue;
        TextLayout layout;
        int32_t width = 0;
        if (integer.width >= 16 && text_layout(format, &layout, &width) && layout == TextLayout::fixed && width == integer.width) {
            return std::make_unique<FixedEncoder>(text, integer.width, layout, width, true, FixedEncoder::Order::as_is);
        }
        if (!numeric || temporal || (decimal && decimal_scale != 0)) return mismatch(s, text);
        IntegerRule rule;
        rule.nan_is_null = options.nan_is_null;
        if (integer.width < 16) {
            const int bits = 8 * integer.width;
            rule.low = integer.is_signed ? -(int128(1) << (bits - 1)) : 0;
            rule.high = integer.is_signed ? (int128(1) << (bits - 1)) - 1 : (int128(1) << bits) - 1;
        } else if (!integer.is_signed) {
            rule.low = 0;
        }
        return integer_encoder(integer.width, text, source, std::move(rule));
    }
    if (name == "BFloat16") {
        EncoderPtr encoder = temporal || decimal ? nullptr : bfloat16_encoder(s, text, options.nan_is_null);
        return encoder ? std::move(encoder) : mismatch(s, text);
    }
    if (name == "Float32" || name == "Float64") {
        if (!numeric || temporal || decimal || source == Source::boolean) return mismatch(s, text);
        return name == "Float32" ? float_encoder<float>(text, source, options.nan_is_null)
                                 : float_encoder<double>(text, source, options.nan_is_null);
    }
    if (name == "Bool") {
        if (!numeric || temporal || decimal || is_float(source)) return mismatch(s, text);
        IntegerRule rule;
        rule.low = 0;
        rule.high = 1;
        return integer_encoder(1, text, source, std::move(rule));
    }
    if (name == "Date" || name == "Date32" || name == "DateTime" || name == "DateTime64" || name == "Time" ||
        name == "Time64" || starts_with(name, "Interval")) {
        if (!numeric || decimal || is_float(source) || source == Source::boolean) return mismatch(s, text);
        IntegerRule rule;
        int width = 8;
        if (starts_with(name, "Interval")) {
            if (temporal) return mismatch(s, text);  // a count of the interval's unit, not a duration
            return integer_encoder(8, text, source, std::move(rule));
        }
        if (name == "Date" || name == "Date32") {
            if (temporal && !starts_with(format, "td") && !starts_with(format, "ts")) return mismatch(s, text);
            if (!temporal_rule(format, 0, true, &rule)) return mismatch(s, text);
            width = name == "Date" ? 2 : 4;
            rule.low = name == "Date" ? 0 : first_day_1900;
            rule.high = name == "Date" ? 0xffff : last_day_2299;
            rule.unit = "(days since 1970-01-01)";
        } else if (name == "DateTime" || name == "DateTime64") {
            if (temporal && !starts_with(format, "td") && !starts_with(format, "ts")) return mismatch(s, text);
            long long precision = 0;
            if (name == "DateTime64" && (!int_arg(type, 0, &precision) || precision < 0 || precision > bw::types::max_datetime64_precision)) {
                PyErr_Format(PyExc_ValueError, "invalid ClickHouse type %s: DateTime64 needs a precision of 0 to 9", text.c_str());
                return nullptr;
            }
            const int64_t per_second = pow10(static_cast<int>(precision));
            if (!temporal_rule(format, per_second, false, &rule)) return mismatch(s, text);
            if (name == "DateTime") {
                width = 4;
                rule.low = 0;
                rule.high = 0xffffffffLL;
            } else {
                rule.low = int128(first_day_1900) * 86400 * per_second;
                rule.high = (int128(last_day_2299) + 1) * 86400 * per_second - 1;
            }
            rule.unit = name == "DateTime" ? "(seconds since the epoch)" : "(ticks since the epoch)";
        } else {
            if (temporal && !starts_with(format, "tD") && !starts_with(format, "tt")) return mismatch(s, text);
            long long precision = 0;
            if (name == "Time64" && (!int_arg(type, 0, &precision) || precision < 0 || precision > bw::types::max_time64_precision)) {
                PyErr_Format(PyExc_ValueError, "invalid ClickHouse type %s: Time64 needs a precision of 0 to 9", text.c_str());
                return nullptr;
            }
            const int64_t per_second = pow10(static_cast<int>(precision));
            if (!temporal_rule(format, per_second, false, &rule)) return mismatch(s, text);
            width = name == "Time" ? 4 : 8;
            rule.high = int128(1000) * 3600 * per_second - 1;  // 999:59:59 and what is finer
            rule.low = -rule.high;
        }
        return integer_encoder(width, text, source, std::move(rule));
    }
    if (starts_with(name, "Decimal")) {
        long long precision = 0, scale = 0;
        bool ok;
        if (name == "Decimal") {
            ok = int_arg(type, 0, &precision) && (type.arg_count() == 1 || int_arg(type, 1, &scale));
        } else {
            precision = name == "Decimal32" ? 9 : name == "Decimal64" ? 18 : name == "Decimal128" ? 38 : name == "Decimal256" ? 76 : 0;
            ok = precision && int_arg(type, 0, &scale);
        }
        if (!ok || precision < 1 || precision > bw::types::max_decimal_precision || scale < 0 || scale > precision) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "invalid ClickHouse type %s", text.c_str());
            return nullptr;
        }
        const int width = bw::types::decimal_width(static_cast<long>(precision));
        if (!numeric || temporal || source == Source::boolean) return mismatch(s, text);
        IntegerRule rule;
        const int from_scale = decimal ? decimal_scale : 0;
        if (is_float(source)) return mismatch(s, text);  // binary fractions are not decimals
        if (scale >= from_scale) rule.multiply = pow10_wide(static_cast<int>(scale - from_scale));
        else rule.divide = pow10_wide(static_cast<int>(from_scale - scale));
        if (precision < 38) {
            rule.high = pow10_wide(static_cast<int>(precision)) - 1;
            rule.low = -rule.high;
        }
        if (width == 32 && source == Source::decimal256 && scale == from_scale) {
            // Decimal256 of the same scale: the bytes as they are, past what 128 bits hold.
            return std::make_unique<FixedEncoder>(text, 32, TextLayout::fixed, 32, true, FixedEncoder::Order::as_is);
        }
        rule.unit = "(the decimal's digits)";
        return integer_encoder(width, text, source, std::move(rule));
    }
    if (name == "Enum8" || name == "Enum16") {
        std::unordered_map<std::string, int16_t> cases;
        IntegerRule rule;
        rule.members.assign(65536, false);
        for (const Argument& pair : type.args) {
            if (pair.kind != Argument::Kind::pair || pair.pair[0].kind != Argument::Kind::string ||
                pair.pair[1].kind != Argument::Kind::integer) {
                PyErr_Format(PyExc_ValueError, "invalid ClickHouse type %s: an enum's cases are 'name' = value", text.c_str());
                return nullptr;
            }
            const int64_t value = pair.pair[1].value;
            if (!pair.pair[1].fits || value < (name == "Enum8" ? INT8_MIN : INT16_MIN) || value > (name == "Enum8" ? INT8_MAX : INT16_MAX)) {
                PyErr_Format(PyExc_ValueError, "invalid ClickHouse type %s: a case value is out of range", text.c_str());
                return nullptr;
            }
            cases.emplace(pair.pair[0].text, static_cast<int16_t>(value));
            rule.members[static_cast<std::size_t>(value + 32768)] = true;
        }
        const int width = name == "Enum8" ? 1 : 2;
        TextLayout layout;
        int32_t source_width = 0;
        if (text_layout(format, &layout, &source_width)) {
            return std::make_unique<EnumFromTextEncoder>(text, width, layout, source_width, std::move(cases));
        }
        if (!numeric || temporal || decimal || is_float(source) || source == Source::boolean) return mismatch(s, text);
        return integer_encoder(width, text, source, std::move(rule));
    }
    if (name == "IPv4") {
        if (!numeric || temporal || decimal || is_float(source) || source == Source::boolean) return mismatch(s, text);
        IntegerRule rule;
        rule.low = 0;
        rule.high = 0xffffffffLL;
        return integer_encoder(4, text, source, std::move(rule));
    }
    TextLayout layout;
    int32_t source_width = 0;
    if (!text_layout(format, &layout, &source_width)) return mismatch(s, text);
    if (name == "String") {
        switch (layout) {
        case TextLayout::plain: return std::make_unique<StringEncoder<TextLayout::plain>>(text, 0);
        case TextLayout::large: return std::make_unique<StringEncoder<TextLayout::large>>(text, 0);
        case TextLayout::view: return std::make_unique<StringEncoder<TextLayout::view>>(text, 0);
        case TextLayout::fixed: return std::make_unique<StringEncoder<TextLayout::fixed>>(text, source_width);
        }
    }
    if (name == "FixedString") {
        long long width = 0;
        if (!int_arg(type, 0, &width) || width < 1 || width > bw::types::max_fixed_string_length) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "invalid ClickHouse type %s", text.c_str());
            return nullptr;
        }
        return std::make_unique<FixedEncoder>(text, static_cast<int32_t>(width), layout, source_width, false, FixedEncoder::Order::as_is);
    }
    if (name == "UUID" || name == "IPv6") {
        return std::make_unique<FixedEncoder>(text, 16, layout, source_width, true,
                                              name == "UUID" ? FixedEncoder::Order::uuid : FixedEncoder::Order::as_is);
    }
    return mismatch(s, text);
}

// A type's name as ClickHouse spells it and the prefix it writes before its bodies. False with an error
// set when the name does not parse.
bool member_type(const std::string& type, std::string* name, std::string* prefix) {
    const TypePtr tree = parse(type);
    if (!tree) return false;
    *name = bw::types::spell(*tree);
    *prefix = bw::types::empty_prefix(*tree);
    return true;
}

std::string without_nullable(const std::string& type) {
    return starts_with(type, "Nullable(") ? type.substr(9, type.size() - 10) : type;
}

// When an inferred type is Nullable: when the field may hold nulls and its data does; always (the
// elements of a struct that has null rows); or when the field may hold nulls, as ClickHouse infers
// the types of a Variant's or Dynamic's values (but not their top level, which cannot be Nullable).
enum class Nulls { by_data, always, by_flag };
std::string infer(const ArrowSchema* s, const ArrowArray* data, Nulls nulls);

// The ClickHouse type of the values of an Arrow union's child, or of a plain array, for a Variant or
// Dynamic column: the type in its field's metadata, else the one inferred from its Arrow type. Empty
// with TypeError set when there is none.
std::string member_source_type(const ArrowSchema* s) {
    std::string type = metadata_value(s, "clickhouse.type");
    if (!type.empty()) return without_nullable(type);
    ArrowSchema top = *s;  // a view of the field, as one that cannot be null
    top.flags &= ~ARROW_FLAG_NULLABLE;
    return infer(&top, nullptr, Nulls::by_flag);
}

// How the rows of a Variant or Dynamic column are laid out in the Arrow array: a union (its type ids
// mapped to children) or a plain array.
bool union_layout(const ArrowSchema* s, VariantEncoder::Layout* layout, std::vector<int>* child_of) {
    const std::string_view format = s->format;
    if (!starts_with(format, "+ud:") && !starts_with(format, "+us:")) {
        *layout = VariantEncoder::Layout::plain;
        return true;
    }
    *layout = format[2] == 'd' ? VariantEncoder::Layout::dense : VariantEncoder::Layout::sparse;
    child_of->assign(128, -1);
    std::size_t at = 4;
    for (int64_t k = 0; k < s->n_children; ++k) {
        const long id = std::strtol(format.data() + at, nullptr, 10);
        if (id < 0 || id > 127 || at >= format.size()) {
            PyErr_Format(PyExc_ValueError, "malformed Arrow union format '%s'", s->format);
            return false;
        }
        (*child_of)[static_cast<std::size_t>(id)] = static_cast<int>(k);
        const std::size_t comma = format.find(',', at);
        at = comma == std::string_view::npos ? format.size() : comma + 1;
    }
    return true;
}

// The Arrow arrays whose rows become the column's values: a union's children, or the array itself.
std::vector<const ArrowSchema*> member_sources(const ArrowSchema* s, VariantEncoder::Layout layout) {
    if (layout == VariantEncoder::Layout::plain) return {s};
    return std::vector<const ArrowSchema*>(s->children, s->children + s->n_children);
}

bool null_source(const ArrowSchema* source) noexcept { return std::string_view(source->format) == "n"; }

// The encoders of a Variant's (or Dynamic's) values: `types` in discriminator order, each source's
// values compiled as the type `type_of` finds for it there.
template <typename TypeOf>
EncoderPtr compile_variant(const ArrowSchema* s, const std::string& text, std::string prefix, const std::vector<std::string>& types,
                           VariantEncoder::Layout layout, std::vector<int> child_of, TypeOf type_of, const Options& options) {
    std::vector<VariantEncoder::Member> members;
    std::vector<bool> taken(types.size(), false);
    // NaN is a value of a Float type in a Variant, which holds its NULLs apart.
    Options member_options = options;
    member_options.nan_is_null = false;
    for (const ArrowSchema* source : member_sources(s, layout)) {
        VariantEncoder::Member member;
        if (!null_source(source)) {
            const int discriminator = type_of(source);
            if (discriminator < 0) return nullptr;
            if (taken[static_cast<std::size_t>(discriminator)]) {
                PyErr_Format(PyExc_TypeError, "two children of the Arrow union are %s in %s", types[static_cast<std::size_t>(discriminator)].c_str(),
                             text.c_str());
                return nullptr;
            }
            taken[static_cast<std::size_t>(discriminator)] = true;
            const TypePtr member_type = parse(types[static_cast<std::size_t>(discriminator)]);
            if (!member_type) return nullptr;
            member.encoder = compile(source, *member_type, member_options);
            if (!member.encoder) return nullptr;
            member.discriminator = discriminator;
        }
        members.push_back(std::move(member));
    }
    return std::make_unique<VariantEncoder>(text, std::move(prefix), layout, std::move(members), std::move(child_of));
}

// Variant(T1, ...) (and Geometry, the Variant of the geo types). A union's child goes to the type its
// name says (as brackwell's own Arrow data names them), else to the one its metadata or Arrow type says;
// a plain array's rows go to the type of its Arrow type.
// A type given as text, for the messages that quote it as Python does.
bool invalid_type(const std::string& text, const std::string& problem) {
    Ref quoted = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (quoted) PyErr_Format(PyExc_ValueError, "invalid ClickHouse type %R: %s", quoted.get(), problem.c_str());
    return false;
}

EncoderPtr compile_variant_type(const ArrowSchema* s, const Type& variant, const std::string& text, const Options& options) {
    const std::string problem = bw::types::variant_problem(variant);
    if (!problem.empty()) return invalid_type(text, problem), nullptr;
    std::vector<std::string> types;
    for (const bw::types::VariantMember& member : bw::types::variant_members(variant)) types.push_back(member.spelling);
    const std::string prefix = bw::types::empty_prefix(variant);
    VariantEncoder::Layout layout;
    std::vector<int> child_of;
    if (!union_layout(s, &layout, &child_of)) return nullptr;
    auto type_of = [&](const ArrowSchema* source) -> int {
        auto index_of = [&](const std::string& candidate) {
            const auto found = std::find(types.begin(), types.end(), candidate);
            return found == types.end() ? -1 : static_cast<int>(found - types.begin());
        };
        if (layout != VariantEncoder::Layout::plain && source->name && index_of(source->name) >= 0) return index_of(source->name);
        const std::string type = member_source_type(source);
        if (type.empty()) return -1;
        std::string spelled, unused;
        if (!member_type(type, &spelled, &unused)) PyErr_Clear();
        if (index_of(type) >= 0) return index_of(type);
        if (index_of(spelled) >= 0) return index_of(spelled);
        // Else the one type that the values can be written as (int32 as Int64, a list as an Array of
        // Nullable elements, ...).
        int fits = -1;
        for (std::size_t t = 0; t < types.size(); ++t) {
            const TypePtr candidate = parse(types[t]);
            if (candidate && compile(source, *candidate, options)) {
                if (fits >= 0) {
                    PyErr_Format(PyExc_TypeError, "Arrow %s could be %s or %s in %s: %s", arrow_name(source).c_str(), types[static_cast<std::size_t>(fits)].c_str(),
                                 types[t].c_str(), text.c_str(), layout == VariantEncoder::Layout::plain ? "give a union" : "name the union's child after its type");
                    return -1;
                }
                fits = static_cast<int>(t);
            }
            PyErr_Clear();
        }
        if (fits >= 0) return fits;
        if (layout == VariantEncoder::Layout::plain) {
            PyErr_Format(PyExc_TypeError, "cannot write Arrow %s as %s: its values are %s, which none of its types can hold",
                         arrow_name(source).c_str(), text.c_str(), type.c_str());
        } else {
            PyErr_Format(PyExc_TypeError, "the Arrow union's child '%s' (%s) is none of the types of %s, nor fits one", source->name ? source->name : "",
                         type.c_str(), text.c_str());
        }
        return -1;
    };
    return compile_variant(s, text, std::move(prefix), types, layout, std::move(child_of), type_of, options);
}

// Dynamic: the types of the values, fixed by the Arrow type (a union's children's, or the array's
// own), are the ones its prefix names (version 1: the count twice, then the names, sorted), followed by
// the prefix of the Variant of those types and SharedVariant, which holds no rows here.
EncoderPtr compile_dynamic(const ArrowSchema* s, const Type& dynamic, const std::string& text, const Options& options) {
    long max_types;
    if (!bw::types::dynamic_max_types(dynamic, &max_types)) {
        return invalid_type(text, "Dynamic takes max_types=N, N from 0 to " + std::to_string(bw::types::variant::max_types)), nullptr;
    }
    VariantEncoder::Layout layout;
    std::vector<int> child_of;
    if (!union_layout(s, &layout, &child_of)) return nullptr;
    std::vector<std::pair<std::string, std::string>> found;  // (name, prefix) of each source's type
    for (const ArrowSchema* source : member_sources(s, layout)) {
        if (null_source(source)) continue;
        const std::string type = member_source_type(source);
        std::string name, prefix;
        if (type.empty() || !member_type(type, &name, &prefix)) return nullptr;
        found.emplace_back(std::move(name), std::move(prefix));
    }
    static const std::string shared(bw::types::dynamic::shared_variant);
    std::vector<std::string> types{shared};
    for (const auto& entry : found) types.push_back(entry.first);
    std::sort(types.begin(), types.end());
    if (static_cast<long>(found.size()) > max_types) {
        PyErr_Format(PyExc_TypeError, "the Arrow data holds %zd types, more than the %ld of %s", found.size(), max_types, text.c_str());
        return nullptr;
    }
    StringSink prefix;
    if (!put<uint64_t>(prefix, bw::types::dynamic::version_1) || !put_varuint(prefix, found.size()) || !put_varuint(prefix, found.size())) return nullptr;
    for (const std::string& type : types) {
        if (type != shared && !put_text(prefix, type)) return nullptr;
    }
    if (!put<uint64_t>(prefix, bw::types::variant::basic_discriminators)) return nullptr;
    for (const std::string& type : types) {
        for (const auto& [name, member_prefix] : found) {
            if (name == type && !bw::append(prefix, member_prefix.data(), static_cast<Py_ssize_t>(member_prefix.size()))) return nullptr;
        }
    }
    std::size_t next = 0;
    auto type_of = [&](const ArrowSchema*) -> int {
        const std::string& name = found[next++].first;
        return static_cast<int>(std::find(types.begin(), types.end(), name) - types.begin());
    };
    return compile_variant(s, text, std::string(prefix.view()), types, layout, std::move(child_of), type_of, options);
}

EncoderPtr compile_dictionary_values(const ArrowSchema* s, const Type& type, const Options& options) {
    EncoderPtr values = compile(s->dictionary, type, options);
    if (!values) return nullptr;
    const std::string text = type_text(type);
    switch (s->format[0]) {
    case 'c': return std::make_unique<DictionaryEncoder<int8_t>>(text, std::move(values));
    case 'C': return std::make_unique<DictionaryEncoder<uint8_t>>(text, std::move(values));
    case 's': return std::make_unique<DictionaryEncoder<int16_t>>(text, std::move(values));
    case 'S': return std::make_unique<DictionaryEncoder<uint16_t>>(text, std::move(values));
    case 'i': return std::make_unique<DictionaryEncoder<int32_t>>(text, std::move(values));
    case 'I': return std::make_unique<DictionaryEncoder<uint32_t>>(text, std::move(values));
    case 'l': return std::make_unique<DictionaryEncoder<int64_t>>(text, std::move(values));
    default: return std::make_unique<DictionaryEncoder<uint64_t>>(text, std::move(values));
    }
}

EncoderPtr compile(const ArrowSchema* s, const Type& type, const Options& options) {
    const std::string& name = type.name;
    const std::string text = type_text(type);
    const std::string_view format = s->format;
    if (type.family && type.family->kind == bw::types::Kind::geo && name != "Geometry") return compile(s, type.stored(), options);
    const std::size_t argc = type.arg_count();
    if (name == "SimpleAggregateFunction" && argc >= 2 && type.type_arg(argc - 1)) {
        return compile(s, *type.type_arg(argc - 1), options);
    }
    if (name == "Nullable" && argc == 1 && type.type_arg(0)) {
        if (format == "n" && type.type_arg(0)->is("Nothing")) {
            return std::make_unique<NullableEncoder>(text, std::make_unique<NothingEncoder>("Nothing"));
        }
        EncoderPtr inner = compile(s, *type.type_arg(0), options);
        return inner ? std::make_unique<NullableEncoder>(text, std::move(inner)) : nullptr;
    }
    if (name == "LowCardinality" && argc == 1 && type.type_arg(0)) {
        const Type& inner = *type.type_arg(0);
        const bool nullable = inner.is("Nullable");
        if (nullable && !inner.type_arg(0)) return invalid_type(text, "Nullable takes exactly one type"), nullptr;
        const Type& keys_type = nullable ? *inner.type_arg(0) : inner;
        const ArrowSchema* values = s->dictionary ? s->dictionary : s;
        EncoderPtr keys = compile(values, keys_type, options);
        if (!keys) return nullptr;
        int index_width = 0;
        bool signed_index = false;
        if (s->dictionary) {
            switch (format[0]) {
            case 'c': case 'C': index_width = 1; break;
            case 's': case 'S': index_width = 2; break;
            case 'i': case 'I': index_width = 4; break;
            default: index_width = 8; break;
            }
            signed_index = format[0] >= 'a';
        }
        std::optional<TextLayout> text_layout_of_keys;
        TextLayout layout;
        int32_t width = 0;
        if (!s->dictionary && keys_type.is("String") && text_layout(format, &layout, &width) &&
            layout != TextLayout::fixed) {
            text_layout_of_keys = layout;
        }
        return std::make_unique<LowCardinalityEncoder>(text, std::move(keys), nullable, index_width, signed_index, text_layout_of_keys);
    }
    if (name == "Variant" || name == "Geometry") return compile_variant_type(s, type.stored(), text, options);
    if (name == "Dynamic") return compile_dynamic(s, type, text, options);
    if (s->dictionary) return compile_dictionary_values(s, type, options);
    if (name == "Array" || name == "Nested" || name == "Map") {
        ArrayEncoder::Offsets offsets;
        int32_t fixed_size = 0;
        if (format == "+l" || format == "+m") offsets = ArrayEncoder::Offsets::int32;
        else if (format == "+L") offsets = ArrayEncoder::Offsets::int64;
        else if (starts_with(format, "+w:")) {
            offsets = ArrayEncoder::Offsets::fixed;
            fixed_size = std::atoi(format.data() + 3);
        } else {
            return mismatch(s, text);
        }
        if (s->n_children != 1) return mismatch(s, text);
        const Type* elements_type;
        Type entries;
        if (name == "Array" && argc == 1 && type.type_arg(0)) {
            elements_type = type.type_arg(0);
        } else {
            // Nested(a T, ...) is an Array of Tuple(a T, ...), Map(K, V) of Tuple(K, V).
            if (name == "Map" && argc != 2) {
                PyErr_Format(PyExc_ValueError, "invalid ClickHouse type %s: Map takes a key type and a value type", text.c_str());
                return nullptr;
            }
            entries.name = "Tuple";
            entries.family = bw::types::find_family(entries.name);
            entries.args = type.args;
            elements_type = &entries;
        }
        EncoderPtr elements = compile(s->children[0], *elements_type, options);
        return elements ? std::make_unique<ArrayEncoder>(text, std::move(elements), offsets, fixed_size) : nullptr;
    }
    if (name == "Tuple") {
        if (format != "+s" || s->n_children != static_cast<int64_t>(argc)) {
            if (format == "+s") {
                PyErr_Format(PyExc_TypeError, "cannot write an Arrow struct of %lld fields as %s", static_cast<long long>(s->n_children), text.c_str());
                return nullptr;
            }
            return mismatch(s, text);
        }
        std::vector<EncoderPtr> elements;
        std::vector<int> fields;
        std::vector<bool> maskable;
        for (std::size_t i = 0; i < argc; ++i) {
            const Type* element_type = type.arg(i).element_type();
            if (!element_type) {
                PyErr_Format(PyExc_ValueError, "invalid ClickHouse type %s", text.c_str());
                return nullptr;
            }
            EncoderPtr element = compile(s->children[i], *element_type, options);
            if (!element) return nullptr;
            elements.push_back(std::move(element));
            fields.push_back(static_cast<int>(i));
            maskable.push_back(!starts_with(s->children[i]->format, "+u"));  // unions have no validity bitmap
        }
        return std::make_unique<TupleEncoder>(text, std::move(elements), std::move(fields), std::move(maskable));
    }
    if (name == "JSON") {
        PyErr_Format(PyExc_TypeError, "writing %s inside another type from Arrow data is not supported", text.c_str());
        return nullptr;
    }
    if (name == "AggregateFunction" || name == "Nothing") {
        PyErr_Format(PyExc_TypeError, "writing %s columns from Arrow data is not supported", text.c_str());
        return nullptr;
    }
    if (format == "n") {
        PyErr_Format(PyExc_TypeError, "cannot write an Arrow null column as %s: only as Nullable", text.c_str());
        return nullptr;
    }
    return compile_scalar(s, type, text, options);
}

// The package's row writer of a JSON column (brackwell.common.dtypes.composite's node of its type).
Ref json_row_writer(const std::string& type) {
    Ref composite = Ref::steal(PyImport_ImportModule("brackwell.common.dtypes.composite"));
    if (!composite) return {};
    return Ref::steal(PyObject_CallMethod(composite.get(), "compile_type", "s", type.c_str()));
}

// A column's encoder: JSON, whose prefix depends on its rows, only here, as a column of its own.
EncoderPtr compile_column(const ArrowSchema* s, const Type& type, const Options& options) {
    if (!type.is("JSON")) return compile(s, type, options);
    const std::string text = type_text(type);
    TextLayout layout;
    int32_t width = 0;
    if (!text_layout(s->format, &layout, &width)) return mismatch(s, text);
    Ref json = Ref::steal(PyImport_ImportModule("json"));
    Ref loads = json ? Ref::steal(PyObject_GetAttrString(json.get(), "loads")) : Ref{};
    Ref row_type = loads ? json_row_writer(text) : Ref{};
    if (!row_type) return nullptr;
    return std::make_unique<JsonEncoder>(text, layout, width, std::move(loads), std::move(row_type));
}

// --- Inferring the ClickHouse type of an Arrow field ---------------------------------------------

bool has_nulls(const ArrowArray* a) noexcept {
    if (!a || !may_have_nulls(a)) return false;
    if (a->null_count > 0) return true;
    for (int64_t i = 0; i < a->length; ++i) {
        if (!is_valid(a, i)) return true;
    }
    return false;
}

// The natural ClickHouse type of an Arrow field, Nullable as `nulls` says: for a column, when the
// field may hold nulls and its data (the first batch) does, or when it is in a struct that does (a
// null struct is NULL in each element); empty with TypeError set when there is none.
std::string infer(const ArrowSchema* s, const ArrowArray* data, Nulls nulls) {
    const std::string_view f = s->format;
    const bool may_be_null = s->flags & ARROW_FLAG_NULLABLE;
    const bool nullable = nulls == Nulls::always || (may_be_null && (nulls == Nulls::by_flag || has_nulls(data)));
    const Nulls inner = nulls == Nulls::by_flag ? nulls : Nulls::by_data;
    auto wrap = [&](std::string type) { return nullable ? "Nullable(" + type + ")" : type; };
    if (s->dictionary) {
        std::string values = infer(s->dictionary, data ? data->dictionary : nullptr, Nulls::by_data);
        if (values.empty()) return values;
        const bool wrapped = starts_with(values, "Nullable(");
        std::string plain = without_nullable(values);
        if (nullable || wrapped) return "LowCardinality(Nullable(" + plain + "))";
        return "LowCardinality(" + plain + ")";
    }
    static const std::pair<std::string_view, std::string_view> plain[] = {
        {"b", "Bool"}, {"c", "Int8"}, {"C", "UInt8"}, {"s", "Int16"}, {"S", "UInt16"}, {"i", "Int32"}, {"I", "UInt32"},
        {"l", "Int64"}, {"L", "UInt64"}, {"f", "Float32"}, {"g", "Float64"}, {"z", "String"}, {"Z", "String"},
        {"u", "String"}, {"U", "String"}, {"vz", "String"}, {"vu", "String"}, {"tdD", "Date32"}, {"tdm", "Date32"},
        {"tDs", "Time"}, {"tDm", "Time64(3)"}, {"tDu", "Time64(6)"}, {"tDn", "Time64(9)"}, {"tts", "Time"},
        {"ttm", "Time64(3)"}, {"ttu", "Time64(6)"}, {"ttn", "Time64(9)"}};
    for (const auto& [format, type] : plain) {
        if (f == format) return wrap(std::string(type));
    }
    if (f == "n") return "Nullable(Nothing)";
    if (starts_with(f, "w:")) {
        if (metadata_value(s, "ARROW:extension:name") == "arrow.uuid") return wrap("UUID");
        return wrap("FixedString(" + std::string(f.substr(2)) + ")");
    }
    if (starts_with(f, "d:")) {
        int precision = 0, scale = 0;
        std::sscanf(s->format, "d:%d,%d", &precision, &scale);
        return wrap("Decimal(" + std::to_string(precision) + ", " + std::to_string(scale) + ")");
    }
    if (starts_with(f, "ts") && f.size() >= 4) {
        std::string zone(f.substr(4));
        std::string zone_arg;
        if (!zone.empty()) zone_arg = "'" + zone + "'";
        if (f[2] == 's') return wrap(zone.empty() ? "DateTime" : "DateTime(" + zone_arg + ")");
        const char* precision = f[2] == 'm' ? "3" : f[2] == 'u' ? "6" : "9";
        return wrap("DateTime64(" + std::string(precision) + (zone.empty() ? "" : ", " + zone_arg) + ")");
    }
    if (f == "+l" || f == "+L" || starts_with(f, "+w:")) {
        std::string element = infer(s->children[0], data ? data->children[0] : nullptr, inner);
        return element.empty() ? element : "Array(" + element + ")";
    }
    if (f == "+m") {
        const ArrowSchema* entries = s->children[0];
        const ArrowArray* entry_data = data ? data->children[0] : nullptr;
        std::string key = infer(entries->children[0], entry_data ? entry_data->children[0] : nullptr, inner);
        std::string value = key.empty() ? key : infer(entries->children[1], entry_data ? entry_data->children[1] : nullptr, inner);
        return value.empty() ? value : "Map(" + key + ", " + value + ")";
    }
    if (f == "+s") {
        std::string type = "Tuple(";
        for (int64_t i = 0; i < s->n_children; ++i) {
            std::string element = infer(s->children[i], data ? data->children[i] : nullptr, nullable && nulls != Nulls::by_flag ? Nulls::always : inner);
            if (element.empty()) return element;
            const char* name = s->children[i]->name;
            if (i) type += ", ";
            if (name && *name) {
                // Element names as ClickHouse quotes them when they are not plain identifiers.
                std::string_view n(name);
                bool plain_name = !(n[0] >= '0' && n[0] <= '9');
                for (char c : n) plain_name = plain_name && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
                type += plain_name ? std::string(n) : "`" + std::string(n) + "`";
                type += ' ';
            }
            type += element;
        }
        return type + ")";
    }
    if (starts_with(f, "+ud:") || starts_with(f, "+us:")) {
        // A Variant of the children's types, spelled as ClickHouse does (sorted); a child of Arrow's
        // null type holds the NULLs.
        std::vector<std::string> types;
        for (int64_t i = 0; i < s->n_children; ++i) {
            if (null_source(s->children[i])) continue;
            std::string type = member_source_type(s->children[i]);
            if (type.empty()) return type;
            if (std::find(types.begin(), types.end(), type) != types.end()) {
                PyErr_Format(PyExc_TypeError, "no ClickHouse type for an Arrow union with two children of type %s: give the column's type",
                             type.c_str());
                return {};
            }
            types.push_back(std::move(type));
        }
        std::sort(types.begin(), types.end());
        std::string type = "Variant(";
        for (std::size_t i = 0; i < types.size(); ++i) type += (i ? ", " : "") + types[i];
        return type + ")";
    }
    PyErr_Format(PyExc_TypeError, "no ClickHouse type for Arrow %s: give the column's type", arrow_name(s).c_str());
    return {};
}

// --- Capsules and blocks -------------------------------------------------------------------------

// An Arrow struct moved out of its capsule: released here, on every path, once.
template <typename T>
class Owned {
public:
    Owned() noexcept { std::memset(&value_, 0, sizeof value_); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }
    T* get() noexcept { return &value_; }
    T* operator->() noexcept { return &value_; }
    void reset() noexcept {
        if (value_.release) {
            // A producer's release may run Python code, which must not see the error being raised.
            PyObject* pending = PyErr_GetRaisedException();
            value_.release(&value_);
            PyErr_SetRaisedException(pending);
        }
        std::memset(&value_, 0, sizeof value_);
    }
    // Takes the struct from a capsule of the Arrow PyCapsule interface, leaving it released there.
    bool take(PyObject* capsule, const char* name) noexcept {
        auto* source = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
        if (!source) return false;
        if (!source->release) {
            PyErr_Format(PyExc_ValueError, "the %s capsule has been consumed already", name);
            return false;
        }
        std::memcpy(&value_, source, sizeof value_);
        source->release = nullptr;
        return true;
    }

private:
    T value_;
};

struct Column {
    std::string name;
    std::string type;
    std::string header;  // name and type, as the block carries them
    EncoderPtr encoder;
    // A batch's prefix and body of a column whose encoder needs the interpreter, encoded before the
    // others; kept from one batch to the next for its memory.
    std::unique_ptr<StringSink> interpreted;
};

// A block's bytes object, filled without the interpreter lock, which is taken back only when the
// block outgrows the room reserved for it.
class BlockSink : public bw::BytesSink {
public:
    explicit BlockSink(Py_ssize_t expected) noexcept : bw::BytesSink(expected), grow_locked_(grow) { grow = grow_unlocked; }

    // From unlock to lock the thread runs without the interpreter lock.
    void unlock() noexcept { released_ = PyEval_SaveThread(); }
    void lock() noexcept { PyEval_RestoreThread(std::exchange(released_, nullptr)); }

private:
    static int grow_unlocked(BrackwellByteSink* base, Py_ssize_t extra) noexcept {
        auto* sink = static_cast<BlockSink*>(static_cast<bw::BytesSink*>(base));
        if (!sink->released_) return sink->grow_locked_(base, extra);
        PyEval_RestoreThread(sink->released_);
        const int result = sink->grow_locked_(base, extra);
        if (result < 0) PyErr_Clear();  // reported as the MemoryError of a refusal without an error
        sink->released_ = PyEval_SaveThread();
        return result;
    }

    int (*grow_locked_)(BrackwellByteSink*, Py_ssize_t);
    PyThreadState* released_ = nullptr;
};

class BlockWriter {
public:
    BlockWriter(PyObject* types, PyObject* write, Options options) : types_(types), write_(write), options_(options) {}

    // Compiles the columns once the first batch is at hand (inference looks at its nulls).
    bool start(ArrowSchema* schema, const ArrowArray* first) {
        if (std::string_view(schema->format) != "+s") {
            PyErr_Format(PyExc_TypeError, "Native blocks are written from Arrow record batches (structs), got Arrow %s",
                         arrow_name(schema).c_str());
            return false;
        }
        const int64_t n = schema->n_children;
        if (types_ != Py_None && !PyDict_Check(types_)) {
            Ref list = Ref::steal(PySequence_Fast(types_, "types must be a list of type names or a dict by column name"));
            if (!list) return false;
            if (PySequence_Fast_GET_SIZE(list.get()) != n) {
                PyErr_Format(PyExc_ValueError, "types gives %zd types for %lld columns", PySequence_Fast_GET_SIZE(list.get()),
                             static_cast<long long>(n));
                return false;
            }
            types_list_ = std::move(list);
        }
        std::vector<std::string> names;
        for (int64_t i = 0; i < n; ++i) names.emplace_back(schema->children[i]->name ? schema->children[i]->name : "");
        if (PyDict_Check(types_)) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(types_, &pos, &key, &value)) {
                const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
                if (!k || std::find(names.begin(), names.end(), k) == names.end()) {
                    PyErr_Format(PyExc_ValueError, "types names %R, which is not a column", key);
                    return false;
                }
            }
        }
        for (int64_t i = 0; i < n; ++i) {
            Column column;
            column.name = names[static_cast<std::size_t>(i)];
            if (!column_type(schema->children[i], first ? first->children[i] : nullptr, i, column)) return false;
            const TypePtr type = parse(column.type);
            if (!type) return note_column(column);
            column.encoder = compile_column(schema->children[i], *type, options_);
            if (!column.encoder) return note_column(column);
            if (column.encoder->needs_interpreter()) column.interpreted = std::make_unique<StringSink>();
            StringSink header;
            if (!put_text(header, column.name) || !put_text(header, column.type)) return PyErr_NoMemory(), false;
            column.header = std::string(header.view());
            columns_.push_back(std::move(column));
        }
        return true;
    }

    // Writes one batch as a block; a batch without rows writes nothing. The columns whose encoders
    // need the interpreter are encoded first, then the whole block without the interpreter lock.
    bool write(const ArrowArray* batch) {
        if (batch->length == 0) return true;
        if (batch->n_children != static_cast<int64_t>(columns_.size())) {
            PyErr_Format(PyExc_ValueError, "a record batch has %lld columns, its schema %zd",
                         static_cast<long long>(batch->n_children), columns_.size());
            return false;
        }
        const Runs all{{batch->offset, batch->length}};  // struct offsets apply to every child
        // The first column refused, in the columns' order, and why.
        std::size_t refused = columns_.size();
        Failure failure;
        Ref raised;  // the exception of a column encoded with the interpreter
        int64_t expected = 16;
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            Column& column = columns_[c];
            expected += static_cast<int64_t>(column.header.size()) + 8;
            if (!column.interpreted) {
                expected += column.encoder->size_hint(batch->children[c], all);
                continue;
            }
            column.interpreted->clear();
            if (!column.encoder->prefix(*column.interpreted) ||
                !column.encoder->encode(batch->children[c], all, *column.interpreted, failure)) {
                refused = c;
                if (failure.error.kind == Error::Kind::python) raised = Ref::steal(PyErr_GetRaisedException());
                break;
            }
            expected += column.interpreted->size;
        }
        BlockSink out(expected);
        if (!bw::reserve(out, expected)) return false;
        bool headed = true;  // false when the block's or a column's head could not be written
        out.unlock();
        try {
            headed = put_varuint(out, columns_.size()) && put_varuint(out, static_cast<uint64_t>(batch->length));
            for (std::size_t c = 0; headed && c < refused; ++c) {
                Column& column = columns_[c];
                if (!bw::append(out, column.header.data(), static_cast<Py_ssize_t>(column.header.size()))) {
                    headed = false;
                } else if (column.interpreted) {
                    headed = bw::append(out, column.interpreted->data, column.interpreted->size);
                } else if (!column.encoder->prefix(out)) {
                    headed = false;
                } else if (Failure refusal; !column.encoder->encode(batch->children[c], all, out, refusal)) {
                    refused = c;
                    failure = std::move(refusal);
                }
            }
        } catch (const std::bad_alloc&) {
            headed = false;
        }
        out.lock();
        if (!headed) return PyErr_NoMemory(), false;
        if (refused < columns_.size()) {
            if (raised && failure.error.kind == Error::Kind::python) PyErr_SetRaisedException(raised.release());
            else failure.error.raise();
            const Column& column = columns_[refused];
            if (failure.element >= 0) return note_row(column, rows_ + failure.element - batch->offset);
            return note_column(column);
        }
        Ref bytes = Ref::steal(out.finish());
        if (!bytes || !emit(bytes.get())) return false;
        rows_ += batch->length;
        ++blocks_;
        return true;
    }

    // Without a block written, one without rows, so that the columns and their types are there.
    bool finish() {
        if (blocks_) return true;
        StringSink out;
        if (!put_varuint(out, columns_.size()) || !put_varuint(out, 0)) return PyErr_NoMemory(), false;
        for (const Column& column : columns_) {
            if (!bw::append(out, column.header.data(), static_cast<Py_ssize_t>(column.header.size()))) return PyErr_NoMemory(), false;
        }
        Ref bytes = Ref::steal(PyBytes_FromStringAndSize(out.data ? out.data : "", out.size));
        return bytes && emit(bytes.get());
    }

    long long written() const noexcept { return written_; }

private:
    bool column_type(const ArrowSchema* field, const ArrowArray* data, int64_t index, Column& column) {
        PyObject* given = nullptr;
        Ref owned;
        if (types_list_) {
            given = PySequence_Fast_GET_ITEM(types_list_.get(), index);
        } else if (PyDict_Check(types_)) {
            if (PyDict_GetItemStringRef(types_, column.name.c_str(), &given) < 0) return false;
            owned = Ref::steal(given);
        }
        if (given && given != Py_None) {
            if (!PyUnicode_Check(given)) {
                PyErr_Format(PyExc_TypeError, "column %s: a type must be a str, got %.100s", quoted(column.name).c_str(),
                             Py_TYPE(given)->tp_name);
                return false;
            }
            column.type = PyUnicode_AsUTF8(given);
            return true;
        }
        column.type = metadata_value(field, "clickhouse.type");
        if (!column.type.empty()) return true;
        column.type = infer(field, data, Nulls::by_data);
        return !column.type.empty() || note_column(column);
    }

    static std::string quoted(const std::string& name) {
        Ref text = Ref::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
        Ref repr = text ? Ref::steal(PyObject_Repr(text.get())) : Ref{};
        if (!repr) {
            PyErr_Clear();
            return "'?'";
        }
        return PyUnicode_AsUTF8(repr.get());
    }

    // The exception raised, with the column (and the row) in front of its message.
    bool note(const Column& column, const std::string& where) {
        PyObject* error = PyErr_GetRaisedException();
        Ref message = Ref::steal(PyObject_Str(error));
        if (!message) {
            PyErr_SetRaisedException(error);
            return false;
        }
        const std::string type = column.type.empty() ? "" : " (" + column.type + ")";
        PyErr_Format(reinterpret_cast<PyObject*>(Py_TYPE(error)), "column %s%s%s: %U", quoted(column.name).c_str(),
                     type.c_str(), where.c_str(), message.get());
        Py_DECREF(error);
        return false;
    }
    bool note_column(const Column& column) { return note(column, ""); }
    bool note_row(const Column& column, int64_t row) { return note(column, ", row " + std::to_string(row)); }

    bool emit(PyObject* bytes) {
        Ref result = Ref::steal(PyObject_CallOneArg(write_, bytes));
        if (!result) return false;
        written_ += PyBytes_GET_SIZE(bytes);
        return true;
    }

    PyObject* types_;
    Ref types_list_;
    PyObject* write_;
    Options options_;
    std::vector<Column> columns_;
    int64_t rows_ = 0;
    int64_t blocks_ = 0;
    long long written_ = 0;
};

bool bind_options(PyObject* nan_as_null, Options* options) {
    const int truth = PyObject_IsTrue(nan_as_null);
    if (truth < 0) return false;
    options->nan_is_null = truth;
    return true;
}

// The stream's error in an OSError, as the Arrow C stream interface reports it.
bool stream_failed(ArrowArrayStream* stream, int code, const char* what) {
    const char* message = stream->get_last_error ? stream->get_last_error(stream) : nullptr;
    PyErr_Format(PyExc_OSError, "the Arrow stream failed to give its %s (error %d)%s%s", what, code, message ? ": " : "",
                 message ? message : "");
    return false;
}

PyObject* write_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[4];
    if (!bw::bind({"write_stream", {"stream", "types", "write", "nan_as_null"}, 4}, args, nargs, kwnames, values)) return nullptr;
    Options options;
    if (!bind_options(values[3], &options)) return nullptr;
    Owned<ArrowArrayStream> stream;
    if (!stream.take(values[0], bw::arrow::stream_capsule)) return nullptr;
    Owned<ArrowSchema> schema;
    if (int code = stream->get_schema(stream.get(), schema.get())) return stream_failed(stream.get(), code, "schema"), nullptr;
    BlockWriter writer(values[1], values[2], options);
    bool started = false;
    for (;;) {
        Owned<ArrowArray> batch;
        if (int code = stream->get_next(stream.get(), batch.get())) return stream_failed(stream.get(), code, "next batch"), nullptr;
        if (!batch->release) break;
        if (!started && !(started = writer.start(schema.get(), batch.get()))) return nullptr;
        if (!writer.write(batch.get())) return nullptr;
    }
    if (!started && !writer.start(schema.get(), nullptr)) return nullptr;
    if (!writer.finish()) return nullptr;
    return PyLong_FromLongLong(writer.written());
}

PyObject* write_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[5];
    if (!bw::bind({"write_array", {"schema", "array", "types", "write", "nan_as_null"}, 5}, args, nargs, kwnames, values)) return nullptr;
    Options options;
    if (!bind_options(values[4], &options)) return nullptr;
    Owned<ArrowSchema> schema;
    Owned<ArrowArray> array;
    if (!schema.take(values[0], bw::arrow::schema_capsule) || !array.take(values[1], bw::arrow::array_capsule)) return nullptr;
    BlockWriter writer(values[2], values[3], options);
    if (!writer.start(schema.get(), array.get()) || !writer.write(array.get()) || !writer.finish()) return nullptr;
    return PyLong_FromLongLong(writer.written());
}

PyMethodDef functions[] = {
    {"write_stream", bw::as_cfunction(write_stream), METH_FASTCALL | METH_KEYWORDS,
     "write_stream(stream, types, write, nan_as_null)\n--\n\n"
     "Encode each record batch of an 'arrow_array_stream' capsule as a Native block and pass its bytes to\n"
     "write(); return the number of bytes written. `types`: None, a list with a ClickHouse type name (or\n"
     "None) per column, or a dict of them by column name; a column without one takes the type in its\n"
     "field's 'clickhouse.type' metadata, else the one inferred from its Arrow type."},
    {"write_array", bw::as_cfunction(write_array), METH_FASTCALL | METH_KEYWORDS,
     "write_array(schema, array, types, write, nan_as_null)\n--\n\n"
     "As write_stream, for one record batch given as 'arrow_schema' and 'arrow_array' capsules."},
    {},
};

PyModuleDef_Slot slots[] = {
    {},
};

PyModuleDef definition = bw::module_def("from_arrow", "Native blocks from Arrow record batches.", functions, slots);

}  // namespace

PyMODINIT_FUNC PyInit_from_arrow() { return PyModuleDef_Init(&definition); }
