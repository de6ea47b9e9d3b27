/*
 * Turns a binary type into its spelled name, and a Type tree into its binary form.
 * read_binary_type runs a Reader, whose type() takes one code byte and calls itself for the
 * element types. write_binary_type runs a Writer, whose type() walks the tree and appends codes
 * and arguments in the order the Reader takes them. Both sides share the code constants and the
 * two name tables, so a changed layout must change in both. The first problem stores a message and
 * throws Stop, which the public functions turn into nullopt or false; neither the moved position
 * nor the appended bytes are rolled back.
 */
#include "core/types/binary.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/wire/varuint.h"

namespace bw::types {

namespace {

// The codes of the types that take arguments.
namespace code {
// A zone gives DateTime a separate code: without one it is 0x11 in plain_types and nothing follows
// the code byte. DateTime64 takes a precision either way, so both its codes are listed here.
constexpr unsigned char datetime_with_zone = 0x12;
constexpr unsigned char datetime64 = 0x13;
constexpr unsigned char datetime64_with_zone = 0x14;
constexpr unsigned char fixed_string = 0x16;
constexpr unsigned char enum8 = 0x17;
constexpr unsigned char enum16 = 0x18;
constexpr unsigned char decimal32 = 0x19;  // 0x1A, 0x1B, 0x1C: Decimal64, Decimal128, Decimal256
// The four decimal codes must stay consecutive: the Reader matches decimal32 + 1 and + 2, and the
// Writer adds 0 to 3 to decimal32.
constexpr unsigned char decimal256 = 0x1C;
constexpr unsigned char array = 0x1E;
constexpr unsigned char tuple = 0x1F;
constexpr unsigned char named_tuple = 0x20;
constexpr unsigned char interval = 0x22;
constexpr unsigned char nullable = 0x23;
constexpr unsigned char low_cardinality = 0x26;
constexpr unsigned char map = 0x27;
constexpr unsigned char variant = 0x2A;
constexpr unsigned char dynamic = 0x2B;
constexpr unsigned char custom = 0x2C;  // a type by its name: the geo types
constexpr unsigned char nested = 0x2F;
constexpr unsigned char json = 0x30;
constexpr unsigned char time64 = 0x34;
}  // namespace code

// The types without arguments, each a code of its own.
constexpr std::pair<unsigned char, std::string_view> plain_types[] = {
    {0x00, "Nothing"}, {0x01, "UInt8"},   {0x02, "UInt16"},  {0x03, "UInt32"},   {0x04, "UInt64"},
    {0x05, "UInt128"}, {0x06, "UInt256"}, {0x07, "Int8"},    {0x08, "Int16"},    {0x09, "Int32"},
    {0x0A, "Int64"},   {0x0B, "Int128"},  {0x0C, "Int256"},  {0x0D, "Float32"},  {0x0E, "Float64"},
    {0x0F, "Date"},    {0x10, "Date32"},  {0x11, "DateTime"}, {0x15, "String"},  {0x1D, "UUID"},
    {0x28, "IPv4"},    {0x29, "IPv6"},    {0x2D, "Bool"},    {0x31, "BFloat16"}, {0x32, "Time"},
};

// An Interval's kind byte is its unit's place in this list.
constexpr std::string_view interval_types[] = {
    "IntervalNanosecond", "IntervalMicrosecond", "IntervalMillisecond", "IntervalSecond",
    "IntervalMinute",     "IntervalHour",        "IntervalDay",         "IntervalWeek",
    "IntervalMonth",      "IntervalQuarter",     "IntervalYear",
};

// Names, paths, zones and enum cases longer than this are damage, not types.
constexpr uint64_t max_name_bytes = 1 << 16;

// A binary Variant may also be a Dynamic column's, which holds its shared variant beside its types.
constexpr uint64_t max_binary_variant_types = variant::max_types + 1;

// Thrown inside the reader and the writer only: the message is already in `error`.
struct Stop {};

// Decodes each sequence to its code point, because the lead and continuation bits alone do not
// rule out every invalid form. Empty text passes.
bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        uint32_t point;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // No overlong check is needed for two bytes: the smallest lead, 0xC2, already gives 2
            // << 6 = 0x80, the first point that needs two.
            length = 2, point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, point = lead & 0x07;
        } else {
            // 0x80 to 0xBF are continuation bytes without a lead, 0xC0 and 0xC1 could only begin
            // overlong forms, and 0xF5 and up would lie beyond 0x10FFFF.
            return false;
        }
        // Checked before the loop below, which reads length - 1 bytes past the lead.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits. E2 82 AC goes 0x2, then 0x82, then 0x20AC, the
            // euro sign.
            point = point << 6 | (next & 0x3F);
        }
        // Overlong forms, surrogates and points beyond Unicode's.
        if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10FFFF)) ||
            (point >= 0xD800 && point <= 0xDFFF)) {
            // For example E0 80 80 decodes to 0, which one byte can hold, and ED A0 80 decodes to
            // 0xD800, a surrogate.
            return false;
        }
        i += length;
    }
    return true;
}

// An empty list gives empty text, so a Tuple without elements is spelled Tuple().
std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += ", ";
        text += part;
    }
    return text;
}

// Spells the types as it reads them, as ClickHouse spells the same types.
class Reader {
public:
    // pos is taken by reference and is the caller's own cursor, so every byte consumed here moves
    // it, also when the read fails later.
    Reader(const unsigned char*& pos, const unsigned char* end, std::string& error, bool& truncated)
        : pos_(pos), end_(end), error_(error), truncated_(truncated) {}

    // Reads one whole type, its arguments included, and returns its spelling. depth counts from 1
    // for the outermost type, and each element type is read with depth + 1.
    std::string type(int depth) {
        // Checked before any byte is taken, so a long run of Array codes stops at level 201
        // instead of recursing for as long as the input lasts.
        if (depth > max_depth) fail("a binary type nested more than " + std::to_string(max_depth) + " deep");
        const unsigned char type_code = byte("a byte of a binary type");
        for (const auto& [plain, name] : plain_types) {
            if (plain == type_code) return std::string(name);
        }
        switch (type_code) {
            case code::datetime_with_zone: return "DateTime(" + quoted_literal(name("a name in a binary type")) + ")";
            case code::datetime64: return "DateTime64(" + std::to_string(byte("a byte of a binary type")) + ")";
            case code::datetime64_with_zone: {
                // Read into a local first: C++ does not fix the order in which the operands of +
                // are evaluated, and the precision byte must be consumed before the zone.
                const unsigned precision = byte("a byte of a binary type");
                return "DateTime64(" + std::to_string(precision) + ", " + quoted_literal(name("a name in a binary type")) + ")";
            }
            case code::time64: return "Time64(" + std::to_string(byte("a byte of a binary type")) + ")";
            // The length is a varuint and not a single byte, since a FixedString can be longer
            // than 255.
            case code::fixed_string: return "FixedString(" + std::to_string(length()) + ")";
            case code::enum8:
            case code::enum16: return enumeration(type_code == code::enum8 ? 1 : 2);
            case code::interval: {
                const unsigned kind = byte("a byte of a binary type");
                // The list has 11 units, so kinds 0 to 10 are valid: 3 is IntervalSecond, 11
                // fails.
                if (kind >= std::size(interval_types)) fail("unknown binary Interval kind " + std::to_string(kind));
                return std::string(interval_types[kind]);
            }
            case code::decimal32:
            case code::decimal32 + 1:
            case code::decimal32 + 2:
            case code::decimal256: {
                // All four codes are spelled Decimal(P, S): the precision byte is what names the
                // type, and the code's width does not appear in the text. Bytes 1A 12 04 read as
                // Decimal(18, 4).
                const unsigned precision = byte("a byte of a binary type");
                return "Decimal(" + std::to_string(precision) + ", " + std::to_string(byte("a byte of a binary type")) + ")";
            }
            case code::array: return "Array(" + type(depth + 1) + ")";
            case code::nullable: return "Nullable(" + type(depth + 1) + ")";
            case code::low_cardinality: return "LowCardinality(" + type(depth + 1) + ")";
            case code::map: {
                // The key goes into a local so that it is read before the value, whatever order
                // the compiler picks for the operands below.
                std::string key = type(depth + 1);
                return "Map(" + key + ", " + type(depth + 1) + ")";
            }
            case code::tuple:
            case code::variant: {
                const uint64_t count = length();
                // Only a Variant has a limit on its count, 255. A Tuple's count needs none to end
                // the loop: each element takes at least one byte, so too high a count runs into
                // the end of the stream, and the vector grows only with the bytes read.
                if (type_code == code::variant && count > max_binary_variant_types) {
                    fail("a binary Variant type claims " + std::to_string(count) + " types");
                }
                std::vector<std::string> types;
                for (uint64_t i = 0; i < count; ++i) types.push_back(type(depth + 1));
                return (type_code == code::tuple ? "Tuple(" : "Variant(") + join(types) + ")";
            }
            case code::named_tuple:
            case code::nested: {
                const uint64_t count = length();
                std::vector<std::string> elements;
                for (uint64_t i = 0; i < count; ++i) {
                    // The name comes before its type in the bytes, so it is read in a statement of
                    // its own.
                    std::string field = quoted_name(name("a name in a binary type"));
                    elements.push_back(field + " " + type(depth + 1));
                }
                return (type_code == code::named_tuple ? "Tuple(" : "Nested(") + join(elements) + ")";
            }
            case code::dynamic: {
                const unsigned max_types = byte("a byte of a binary type");
                // The default of 32 is left out of the spelling, so byte 0x20 gives plain Dynamic
                // and 0x10 gives Dynamic(max_types=16).
                if (max_types == dynamic::default_max_types) return "Dynamic";
                return "Dynamic(max_types=" + std::to_string(max_types) + ")";
            }
            // The name is already the whole spelling, such as Point, so it is neither quoted nor
            // looked up.
            case code::custom: return name("a name in a binary type");
            case code::json: return json_type(depth);
            default: break;
        }
        static constexpr char hex[] = "0123456789abcdef";
        // Two hex digits, high half first: 0x2E, which has no entry above, is reported as 0x2e.
        // fail() does not return, so the function needs no return here.
        fail(std::string("unknown binary type code 0x") + hex[type_code >> 4] + hex[type_code & 0xF]);
    }

private:
    // Leaves by exception so that no level of the recursion has to check a result. Since it never
    // returns, code after a call can rely on the condition it tested.
    [[noreturn]] void fail(std::string message) {
        error_ = std::move(message);
        throw Stop{};
    }

    // For input that ends too early, as opposed to input that is wrong: it sets truncated_ before
    // failing, so the caller can tell that more bytes may help. pos_ must still stand before the
    // missing item, because the message counts the bytes left from there.
    [[noreturn]] void cut_short(const char* what, std::size_t size) {
        truncated_ = true;
        fail(std::string("expected ") + what + " of " + std::to_string(size) + " bytes, the stream ends after " +
             std::to_string(end_ - pos_));
    }

    unsigned char byte(const char* what) {
        if (pos_ == end_) cut_short(what, 1);
        return *pos_++;
    }

    // Reads a varuint byte by byte. It serves as the length of a name, the size of a FixedString
    // and the count of elements, and sets no limit on the value itself; callers that need one test
    // the result.
    uint64_t length() {
        uint64_t value = 0;
        const char* problem = nullptr;
        for (int i = 0;; ++i) {
            if (pos_ == end_) {
                // Set here and not through cut_short, because a varuint's size is not known before
                // its last byte and the message cannot name it.
                truncated_ = true;
                fail("expected a length prefix in a binary type, the stream ends inside it");
            }
            if (!varuint_continues(i, *pos_++, &value, &problem)) break;
        }
        // A problem is reported only after the loop, when the byte that caused it has been
        // consumed.
        if (problem) fail(problem);
        return value;
    }

    std::string name(const char* what) {
        const uint64_t size = length();
        // The limit comes before the check for missing bytes, so an absurd size is reported as
        // damage and not as a stream that might still be completed.
        if (size > max_name_bytes) {
            fail("a name of " + std::to_string(size) + " bytes in a binary type, beyond the limit of " +
                 std::to_string(max_name_bytes));
        }
        // Compared as unsigned 64-bit values, without computing pos_ + size, which could point
        // past the buffer.
        if (size > static_cast<uint64_t>(end_ - pos_)) cut_short(what, size);
        std::string text(reinterpret_cast<const char*>(pos_), size);
        pos_ += size;
        if (!is_utf8(text)) fail(std::string(what) + " is not UTF-8 text");
        return text;
    }

    // Reads the cases of an Enum8 (width 1) or Enum16 (width 2). Each is a name followed by its
    // value in width bytes, low byte first.
    std::string enumeration(int width) {
        const uint64_t count = length();
        std::vector<std::string> cases;
        for (uint64_t i = 0; i < count; ++i) {
            std::string case_name = quoted_literal(name("a name in a binary type"));
            if (end_ - pos_ < width) cut_short("an enum value", width);
            // The casts restore the sign: FE FF joins to 0xFFFE and becomes -2, while 2C 01
            // becomes 300. The second byte is touched only for width 2.
            const int value = width == 1 ? static_cast<int8_t>(pos_[0]) : static_cast<int16_t>(pos_[0] | pos_[1] << 8);
            pos_ += width;
            cases.push_back(case_name + " = " + std::to_string(value));
        }
        return (width == 1 ? "Enum8(" : "Enum16(") + join(cases) + ")";
    }

    // Reads a version byte, the limit of dynamic paths as a varuint, the limit of dynamic types as
    // a byte, the typed paths, the skipped paths and the skipped patterns. depth is that of the
    // JSON itself.
    std::string json_type(int depth) {
        const unsigned version = byte("a byte of a binary type");
        // Another version may lay out the rest differently, so nothing after this byte is read.
        if (version != 0) fail("unknown binary JSON type version " + std::to_string(version));
        const uint64_t max_paths = length();
        const unsigned max_types = byte("a byte of a binary type");
        std::vector<std::string> parts;
        // Limits at their defaults are not spelled: 32 types and 1024 paths with nothing else give
        // plain JSON, while 16 types give JSON(max_dynamic_types=16).
        if (max_types != dynamic::default_max_types) parts.push_back("max_dynamic_types=" + std::to_string(max_types));
        if (max_paths != json::default_max_dynamic_paths) parts.push_back("max_dynamic_paths=" + std::to_string(max_paths));
        for (uint64_t i = 0, count = length(); i < count; ++i) {
            std::string path = quoted_name(name("a name in a binary type"));
            parts.push_back(path + " " + type(depth + 1));
        }
        // ClickHouse spells its SKIPs sorted, each once.
        std::set<std::string> skipped, patterns;
        // The count is read once, in the loop's initializer, and so before the first path. The
        // patterns follow with a count of their own.
        for (uint64_t i = 0, count = length(); i < count; ++i) skipped.insert(name("a name in a binary type"));
        for (uint64_t i = 0, count = length(); i < count; ++i) patterns.insert(name("a name in a binary type"));
        for (const std::string& path : skipped) parts.push_back("SKIP " + quoted_name(path));
        for (const std::string& pattern : patterns) parts.push_back("SKIP REGEXP " + quoted_literal(pattern));
        return parts.empty() ? "JSON" : "JSON(" + join(parts) + ")";
    }

    // A reference to the caller's pointer, not a copy: advancing it is how the caller learns where
    // the type ended.
    const unsigned char*& pos_;
    const unsigned char* end_;
    std::string& error_;
    bool& truncated_;
};

// Appends the encoding of a Type tree to a string, checking each node as it reaches it. A refusal
// deep in the tree therefore comes after the outer codes were written. It does not count depth
// itself; write_binary_type tests the height beforehand.
class Writer {
public:
    Writer(std::string& out, std::string& error) : out_(out), error_(error) {}

    void type(const Type& type) {
        const std::size_t args = type.arg_count();
        // Types without arguments are looked up by name first. Those in neither table, such as
        // Point, JSON or Dynamic, go on to the switch below, as does a DateTime that has a zone.
        if (args == 0) {
            for (const auto& [plain, name] : plain_types) {
                if (type.name == name) return put(plain);
            }
            for (std::size_t kind = 0; kind < std::size(interval_types); ++kind) {
                if (type.name == interval_types[kind]) {
                    put(code::interval);
                    return put(static_cast<unsigned char>(kind));
                }
            }
        }
        // Must come before the switch, which reads the family's kind.
        if (!type.family) refuse(type);
        switch (type.family->kind) {
            case Kind::geo:
                if (args) refuse(type);
                put(code::custom);
                return name(type.name);
            case Kind::nullable: return wrapper(code::nullable, type);
            case Kind::array: return wrapper(code::array, type);
            case Kind::low_cardinality: return wrapper(code::low_cardinality, type);
            case Kind::map:
                if (args != 2 || !type.type_arg(0) || !type.type_arg(1)) refuse(type);
                put(code::map);
                // Written with this-> because the parameter type hides the method of the same
                // name.
                this->type(*type.type_arg(0));
                return this->type(*type.type_arg(1));
            case Kind::tuple:
            case Kind::nested: return elements(type);
            case Kind::variant: return variant(type);
            case Kind::dynamic: {
                long max_types;
                if (!dynamic_max_types(type, &max_types)) refuse(type);
                put(code::dynamic);
                return put(static_cast<unsigned char>(max_types));
            }
            case Kind::json: return json_type(type);
            case Kind::value: return value(type);
            default: refuse(type);
        }
    }

private:
    // Names the type at which the walk stopped, which may be an element deep inside the one the
    // caller passed.
    [[noreturn]] void refuse(const Type& type) {
        error_ = "no binary encoding for the type " + spell(type);
        throw Stop{};
    }

    void put(unsigned char byte) { out_ += static_cast<char>(byte); }

    void length(uint64_t value) {
        char buffer[max_varuint_bytes];
        out_.append(buffer, static_cast<std::size_t>(encode_varuint(value, buffer)));
    }

    void name(const std::string& text) {
        length(text.size());
        out_ += text;
    }

    // args[i] as an integer from 0 to `most`.
    int64_t small_int(const Type& type, std::size_t i, int64_t most) {
        // Set by int_arg and looked at only when that call succeeds, which the order of the tests
        // below ensures.
        int64_t value;
        if (!type.int_arg(i, &value) || value < 0 || value > most) refuse(type);
        return value;
    }

    const std::string& string_arg(const Type& type, std::size_t i) {
        if (i >= type.arg_count() || type.arg(i).kind != Argument::Kind::string) refuse(type);
        return type.arg(i).text;
    }

    // Nullable, Array and LowCardinality share this form: the code, then the one type they wrap.
    void wrapper(unsigned char wrapper_code, const Type& type) {
        if (type.arg_count() != 1 || !type.type_arg(0)) refuse(type);
        put(wrapper_code);
        this->type(*type.type_arg(0));
    }

    void value(const Type& type) {
        const std::size_t args = type.arg_count();
        if (type.is("DateTime") && args == 1) {
            put(code::datetime_with_zone);
            return name(string_arg(type, 0));
        }
        if (type.is("DateTime64") && (args == 1 || args == 2)) {
            // Checked before the code is written. The limit of 9 also makes the cast to a byte
            // lossless.
            const auto precision = static_cast<unsigned char>(small_int(type, 0, max_datetime64_precision));
            put(args == 1 ? code::datetime64 : code::datetime64_with_zone);
            put(precision);
            if (args == 2) name(string_arg(type, 1));
            return;
        }
        if (type.is("Time64") && args == 1) {
            put(code::time64);
            return put(static_cast<unsigned char>(small_int(type, 0, max_time64_precision)));
        }
        if (type.is("FixedString") && args == 1) {
            put(code::fixed_string);
            return length(static_cast<uint64_t>(small_int(type, 0, max_fixed_string_length)));
        }
        if ((type.is("Enum8") || type.is("Enum16")) && args) return enumeration(type);
        if (type.name.starts_with("Decimal")) return decimal(type);
        refuse(type);
    }

    void enumeration(const Type& type) {
        const bool narrow = type.is("Enum8");
        // Values must fit the width that is written: 200 is refused for Enum8, where its byte
        // would read back as -56.
        const int64_t lowest = narrow ? INT8_MIN : INT16_MIN;
        const int64_t highest = narrow ? INT8_MAX : INT16_MAX;
        put(narrow ? code::enum8 : code::enum16);
        length(type.arg_count());
        for (const Argument& arg : type.args) {
            if (arg.kind != Argument::Kind::pair || arg.pair[0].kind != Argument::Kind::string ||
                arg.pair[1].kind != Argument::Kind::integer || !arg.pair[1].fits || arg.pair[1].value < lowest ||
                arg.pair[1].value > highest) {
                refuse(type);
            }
            name(arg.pair[0].text);
            // Through uint16_t a negative value keeps its two's complement bits: -2 becomes 0xFFFE
            // and is written FE FF, or FE alone for Enum8.
            const auto value = static_cast<uint16_t>(arg.pair[1].value);
            put(static_cast<unsigned char>(value & 0xFF));
            if (!narrow) put(static_cast<unsigned char>(value >> 8));
        }
    }

    // Decimal(P, S), Decimal(P), or DecimalN(S) with N's most digits, by the width that holds P digits.
    void decimal(const Type& type) {
        int64_t precision, scale = 0;
        if (type.is("Decimal")) {
            if (type.arg_count() != 1 && type.arg_count() != 2) refuse(type);
            precision = small_int(type, 0, max_decimal_precision);
            // The scale may not exceed the precision just read, so Decimal(5, 6) is refused.
            if (type.arg_count() == 2) scale = small_int(type, 1, precision);
        } else {
            if (type.arg_count() != 1 || !type.family->width) refuse(type);
            static constexpr int64_t most_digits[] = {9, 18, 38, 76};  // Decimal32 to Decimal256
            precision = 0;
            for (int64_t digits : most_digits) {
                // Finds the precision a DecimalN stands for from its family's width: Decimal64 is
                // 8 bytes wide, which matches 18 digits.
                if (decimal_width(digits) == static_cast<int>(type.family->width)) precision = digits;
            }
            scale = small_int(type, 0, precision);
        }
        // Turns away Decimal(0), which small_int lets through because its range starts at 0.
        if (precision < 1) refuse(type);
        const int width = decimal_width(precision);
        // Decimal(20, 4) needs 16 bytes, so its code is 0x19 + 2 = 0x1B, followed by 14 04.
        // Decimal64(4) becomes 1A 12 04, the same bytes as Decimal(18, 4).
        put(static_cast<unsigned char>(code::decimal32 + (width == 4 ? 0 : width == 8 ? 1 : width == 16 ? 2 : 3)));
        put(static_cast<unsigned char>(precision));
        put(static_cast<unsigned char>(scale));
    }

    // A Tuple of types, or a Tuple or Nested of named elements.
    void elements(const Type& type) {
        // The count is tested because all_of holds for an empty list: without it Tuple() would be
        // written as a named tuple. Empty, it counts as plain and gets the tuple code with count
        // 0.
        const bool named = type.arg_count() &&
                           std::all_of(type.args.begin(), type.args.end(),
                                       [](const Argument& arg) { return arg.kind == Argument::Kind::named; });
        const bool plain = std::all_of(type.args.begin(), type.args.end(), [](const Argument& arg) { return arg.is_type(); });
        const bool nested = type.family->kind == Kind::nested;
        // Refuses a mix of named and unnamed elements, and a Nested whose elements are not all
        // named, an empty one included.
        if (!named && (nested || !plain)) refuse(type);
        put(named ? (nested ? code::nested : code::named_tuple) : code::tuple);
        length(type.arg_count());
        for (const Argument& arg : type.args) {
            if (named) name(arg.text);
            this->type(*arg.type);
        }
    }

    void variant(const Type& type) {
        if (!variant_problem(type).empty()) refuse(type);
        // The count and the order written are those of variant_members, not those of type.args.
        const std::vector<VariantMember> members = variant_members(type);
        put(code::variant);
        length(members.size());
        for (const VariantMember& member : members) this->type(*member.type);
    }

    // Typed paths sorted by path, then the SKIPs of paths and of patterns, sorted, each once.
    void json_type(const Type& type) {
        int64_t max_paths = json::default_max_dynamic_paths;
        int64_t max_types = dynamic::default_max_types;
        std::vector<std::pair<std::string, const Type*>> typed;
        std::set<std::string> skipped, patterns;
        for (const Argument& arg : type.args) {
            using K = Argument::Kind;
            // The branches run from special to general: `SKIP a` may arrive as an element named
            // SKIP with the type a, and would become a typed path called SKIP if the test for
            // named elements came first.
            if (arg.kind == K::path && arg.text == "SKIP") {
                skipped.insert(arg.path);
            } else if (arg.kind == K::named && arg.text == "SKIP" && arg.type->args.empty()) {
                skipped.insert(arg.type->name);  // `SKIP a`: a plain name reads as a type
            } else if (arg.kind == K::skip_regexp) {
                patterns.insert(arg.text);
            } else if (arg.kind == K::named) {
                typed.emplace_back(arg.text, arg.type.get());
            } else if (arg.kind == K::pair && arg.pair[0].is_type() && arg.pair[0].type->args.empty() &&
                       arg.pair[1].kind == K::integer && arg.pair[1].fits && arg.pair[1].value >= 0 &&
                       (arg.pair[0].type->is("max_dynamic_paths") || arg.pair[0].type->is("max_dynamic_types"))) {
                (arg.pair[0].type->is("max_dynamic_paths") ? max_paths : max_types) = arg.pair[1].value;
            } else {
                refuse(type);
            }
        }
        // Sorting puts equal paths side by side, which adjacent_find below relies on to detect a
        // path typed twice.
        std::sort(typed.begin(), typed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const auto twice = std::adjacent_find(typed.begin(), typed.end(),
                                              [](const auto& a, const auto& b) { return a.first == b.first; });
        // The limit of 254 dynamic types also keeps the value within the single byte written for
        // it.
        if (twice != typed.end() || max_types > static_cast<int64_t>(variant::max_types)) refuse(type);
        put(code::json);
        put(0);  // the version of this encoding
        // The limit of paths is a varuint and comes before the limit of types, a byte, as
        // Reader::json_type takes them.
        length(static_cast<uint64_t>(max_paths));
        put(static_cast<unsigned char>(max_types));
        length(typed.size());
        for (const auto& [path, path_type] : typed) {
            name(path);
            this->type(*path_type);
        }
        length(skipped.size());
        for (const std::string& path : skipped) name(path);
        length(patterns.size());
        for (const std::string& pattern : patterns) name(pattern);
    }

    std::string& out_;
    std::string& error_;
};

}  // namespace

// Starts the Reader at depth 1. Only Stop is caught, so an exception such as std::bad_alloc
// reaches the caller. error is written only on failure and keeps its old content otherwise.
std::optional<std::string> read_binary_type(const unsigned char*& pos, const unsigned char* end, std::string& error,
                                            bool& truncated) {
    truncated = false;
    try {
        return Reader(pos, end, error, truncated).type(1);
    } catch (const Stop&) {
        return std::nullopt;
    }
}

std::optional<std::string> read_binary_type(const unsigned char*& pos, const unsigned char* end, std::string& error) {
    // Needs no initial value: the overload called below sets it before anything else.
    bool truncated;
    return read_binary_type(pos, end, error, truncated);
}

// Appends after whatever out already holds. A caller that wants to go on using out after false
// must cut it back to its earlier length itself.
bool write_binary_type(const Type& type, std::string& out, std::string& error) {
    if (type.height > max_depth) {
        error = "a type nested more than " + std::to_string(max_depth) + " deep";  // which no reader takes
        return false;
    }
    try {
        Writer(out, error).type(type);
        return true;
    } catch (const Stop&) {
        return false;
    }
}

}  // namespace bw::types
