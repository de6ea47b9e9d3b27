/*
 * Parses ClickHouse type names by recursive descent into shared immutable trees, and derives text
 * and bytes from those trees. The free parse asks a process-wide cache first and runs a Parser
 * only on a miss. Inside the Parser one cursor, pos_, moves through the text and steps back only
 * where a name must be read again as a type; an error fills ParseError and unwinds as Stop. The
 * functions after it walk finished trees: spellings decide the order of a Variant's members, and
 * that order in turn decides how their state prefixes are laid out.
 */
#include "core/types/type.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <unordered_map>

namespace bw::types {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_identifier_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_identifier_char(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Thrown inside the parser only: where it stopped and why.
struct Stop {};

// An object serves one parse: pos_ and depth_ are not reset, and text_ is a view that must outlive
// the call. The reading methods report errors by throwing Stop, which parse() turns into null.
class Parser {
public:
    Parser(std::string_view text, ParseError* error) : text_(text), error_(error) {}

    TypePtr parse() {
        try {
            skip_space();
            TypePtr type = type_expression();
            skip_space();
            // Leftover text is an error: in `UInt8)` the tree is complete after five characters,
            // and the ')' makes the parse fail.
            if (pos_ != text_.size()) fail("the end of the type name");
            return type;
        } catch (const Stop&) {
            return nullptr;
        }
    }

private:
    bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool at_if(bool (*test)(char)) const { return pos_ < text_.size() && test(text_[pos_]); }
    bool at_name() const { return at_if(is_identifier_start) || at('`') || at('"'); }

    void skip_space() {
        while (at_if(is_space)) ++pos_;
    }

    [[noreturn]] void fail(const char* expected) const {
        std::size_t position = 0;
        // pos_ counts bytes, the reported position characters, so UTF-8 continuation bytes
        // (10xxxxxx) are left out. After one two-byte character pos_ is 2 and position is 1.
        for (std::size_t i = 0; i < pos_; ++i) position += (static_cast<unsigned char>(text_[i]) & 0xc0) != 0x80;
        error_->expected = expected;
        error_->position = position;
        error_->at_end = pos_ == text_.size();
        throw Stop{};
    }

    std::string identifier() {
        if (!at_if(is_identifier_start)) fail("a type name");
        const std::size_t start = pos_;
        while (at_if(is_identifier_char)) ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }

    TypePtr type_expression() {
        // Nesting can only deepen through this method, so counting here bounds the recursion of
        // the whole parser. The throw leaves depth_ raised, but the parse is over by then.
        if (++depth_ > max_parse_depth) {
            error_->too_deep = true;
            throw Stop{};
        }
        auto type = std::make_shared<Type>();
        type->name = identifier();
        type->family = find_family(type->name);
        skip_space();
        if (at('(')) {
            ++pos_;
            skip_space();
            // Empty parentheses give the same empty args as no parentheses; the tree does not
            // record which was written.
            if (at(')')) {
                ++pos_;
            } else {
                for (;;) {
                    type->args.push_back(argument());
                    skip_space();
                    if (at(')')) {
                        ++pos_;
                        break;
                    }
                    if (!at(',')) fail("',' or ')'");
                    // A comma commits to one more argument, so `Tuple(UInt8, )` fails at the ')'
                    // with "a type parameter" expected.
                    ++pos_;
                    skip_space();
                }
            }
        }
        // One more than the tallest argument: UInt8 has height 1, Nullable(UInt8) 2,
        // Array(Nullable(UInt8)) 3.
        for (const Argument& arg : type->args) type->height = std::max(type->height, 1 + height(arg));
        --depth_;
        return type;
    }

    // A pair has no type of its own, so its two parts are searched. An argument without any type
    // counts as 0, which keeps DateTime64(3) at height 1.
    static int height(const Argument& arg) {
        int deepest = arg.type ? arg.type->height : 0;
        for (const Argument& part : arg.pair) deepest = std::max(deepest, height(part));
        return deepest;
    }

    Argument argument() {
        Argument left = element();
        skip_space();
        // Only one '=' is taken. In `a = b = c` the second is left for type_expression, which then
        // fails as it wants ',' or ')'.
        if (!at('=')) return left;
        ++pos_;
        skip_space();
        Argument pair{Argument::Kind::pair};
        pair.pair.push_back(std::move(left));
        pair.pair.push_back(element());
        return pair;
    }

    Argument element() {
        if (at('\'')) {
            Argument literal{Argument::Kind::string};
            literal.text = quoted('\'');
            return literal;
        }
        if (at('-') || at('+') || at_if(is_digit)) return number();
        if (!at_name()) fail("a type parameter");
        // A name followed by another name is a field name; otherwise it starts a type.
        const std::size_t start = pos_;
        bool plain = false;
        std::string name = path(&plain);
        skip_space();
        // Must come before the named element: `SKIP REGEXP 'x'` would otherwise be read as a field
        // SKIP of type REGEXP, and the literal after it would be an error.
        if (plain && skip_by_pattern(name)) return skip_pattern();
        // A dotted or quoted name cannot be a type's, so it is a field name even when no name
        // follows it.
        if (!plain || at_name()) return named_element(std::move(name));
        // type_expression reads the name itself, with any parentheses after it, so the cursor goes
        // back to the name's first character.
        pos_ = start;
        Argument type{Argument::Kind::type};
        type.type = type_expression();
        return type;
    }

    // A name, or a JSON path: names joined by dots, any of them quoted. `plain` says whether it was
    // one unquoted name, which may also be a type's.
    std::string path(bool* plain) {
        std::string joined;
        *plain = true;
        for (bool first = true;; first = false) {
            if (at('`') || at('"')) {
                *plain = false;
                joined += quoted(text_[pos_]);
            } else if (first) {
                joined += identifier();
            } else {
                // After a dot, a path's part may start with a digit (a.0).
                const std::size_t part_start = pos_;
                while (at_if(is_identifier_char)) ++pos_;
                if (pos_ == part_start) fail("a path after '.'");
                joined += text_.substr(part_start, pos_ - part_start);
            }
            if (!at('.')) break;
            ++pos_;
            joined += '.';
            *plain = false;
        }
        return joined;
    }

    // JSON's `SKIP REGEXP 'pattern'`: the only place a keyword stands before a literal.
    bool skip_by_pattern(const std::string& name) const {
        static constexpr std::string_view regexp = "REGEXP";
        // The caller has skipped the spaces after the name, so pos_ is where REGEXP would start.
        // compare clips to what is left of the text, so a short remainder simply does not match.
        if (name != "SKIP" || text_.compare(pos_, regexp.size(), regexp) != 0) return false;
        std::size_t after = pos_ + regexp.size();
        // Without a space and then a quote after it, REGEXP is an ordinary name: `SKIP REGEXP`
        // alone returns false here, with pos_ unmoved, and becomes a named element.
        if (after == text_.size() || !is_space(text_[after])) return false;
        while (after < text_.size() && is_space(text_[after])) ++after;
        return after < text_.size() && text_[after] == '\'';
    }

    Argument skip_pattern() {
        // skip_by_pattern has already seen the keyword, the spaces and the opening quote, so
        // nothing is tested again here.
        pos_ += std::string_view("REGEXP").size();
        skip_space();
        Argument skip{Argument::Kind::skip_regexp};
        skip.text = quoted('\'');
        return skip;
    }

    // A field name, then its type; or then a path, as JSON's SKIP takes.
    Argument named_element(std::string field) {
        skip_space();
        const std::size_t start = pos_;
        bool plain = false;
        if (at_name()) {
            // The second name is read as a path first, to learn whether it is plain. `SKIP a.b`
            // ends here as a path argument; `SKIP a` goes back and becomes a named element with a
            // type called a, which empty_prefix later leaves out by its SKIP.
            std::string skipped = path(&plain);
            if (!plain) {
                Argument skip{Argument::Kind::path};
                skip.text = std::move(field);
                skip.path = std::move(skipped);
                return skip;
            }
            pos_ = start;
        }
        Argument named{Argument::Kind::named};
        named.text = std::move(field);
        // When no name follows, as in a Tuple whose one argument is a quoted name, this fails with
        // "a type name" expected.
        named.type = type_expression();
        return named;
    }

    Argument number() {
        const std::size_t start = pos_;
        if (at('-') || at('+')) ++pos_;
        if (!at_if(is_digit)) fail("a digit");
        while (at_if(is_digit)) ++pos_;
        bool integer = true;
        if (at('.')) {
            integer = false;
            ++pos_;
            while (at_if(is_digit)) ++pos_;
        }
        // An exponent alone makes the number a float, so `1e3` is floating although it has no
        // point.
        if (at('e') || at('E')) {
            integer = false;
            ++pos_;
            if (at('-') || at('+')) ++pos_;
            if (!at_if(is_digit)) fail("an exponent");
            while (at_if(is_digit)) ++pos_;
        }
        std::string_view digits = text_.substr(start, pos_ - start);
        if (!integer) {
            Argument number{Argument::Kind::floating};
            number.text = std::string(digits);
            // from_chars accepts a leading '-' but not a '+', so a plus is stepped over here; text
            // keeps it as written.
            std::from_chars(digits.data() + (digits[0] == '+'), digits.data() + digits.size(), number.number);
            return number;
        }
        Argument number{Argument::Kind::integer};
        const bool negative = digits[0] == '-';
        if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
        // For digits that are all zeros the search gives npos, which min cuts to the whole length,
        // leaving nothing. So `-007` becomes "-7", while `000` and `-0` both become "0" without a
        // sign.
        digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
        if (digits.empty()) {
            number.text = "0";
        } else {
            number.text = (negative ? "-" : "") + std::string(digits);
        }
        const auto [end, failure] =
            std::from_chars(number.text.data(), number.text.data() + number.text.size(), number.value);
        // 9223372036854775807 fits; one more does not, and then value stays 0 while text still
        // holds every digit. Readers of value therefore have to test fits first.
        number.fits = failure == std::errc() && end == number.text.data() + number.text.size();
        return number;
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // A literal in `quote`s: a doubled quote stands for itself, and a backslash starts an escape
    // (\b \f \n \r \t \0 \a \v \e, \xHH for any byte, and \c for any other character c).
    std::string quoted(char quote) {
        // Callers have seen the opening quote, so it is passed without a test.
        ++pos_;
        std::string out;
        for (;;) {
            if (pos_ == text_.size()) fail("a closing quote");
            const char c = text_[pos_++];
            if (c == quote) {
                if (!at(quote)) break;
                ++pos_;
                out += quote;
            } else if (c != '\\') {
                out += c;
            } else if (pos_ == text_.size()) {
                fail("an escaped character");
            } else {
                const char escaped = text_[pos_++];
                switch (escaped) {
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case '0': out += '\0'; break;
                    case 'a': out += '\a'; break;
                    case 'v': out += '\v'; break;
                    case 'e': out += '\x1b'; break;
                    case 'x': {
                        // pos_ is already past the x, so the digits are at pos_ and pos_ + 1: \x41
                        // gives 4 * 16 + 1 = 65, the letter A. A digit cut off by the end of the
                        // text counts as -1 and fails like a wrong one.
                        const int high = pos_ < text_.size() ? hex_value(text_[pos_]) : -1;
                        const int low = pos_ + 1 < text_.size() ? hex_value(text_[pos_ + 1]) : -1;
                        if (high < 0 || low < 0) fail("two hexadecimal digits");
                        pos_ += 2;
                        out += static_cast<char>(high * 16 + low);
                        break;
                    }
                    // This also resolves an escaped backslash, quote or backtick, the escapes that
                    // quoted_literal and quoted_name write, so their output reads back as the same
                    // bytes.
                    default: out += escaped;
                }
            }
        }
        return out;
    }

    std::string_view text_;
    // Belongs to the caller and is written only when the parse stops.
    ParseError* error_;
    // A byte offset that never passes text_.size(); fail and skip_by_pattern index the text
    // relying on that.
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// Trees by name. Type names are few in any one program; one that meets ever new ones starts over.
class Cache {
public:
    TypePtr find(std::string_view text) {
        std::lock_guard lock(mutex_);
        const auto found = trees_.find(std::string(text));
        // The shared_ptr is copied under the lock, so the caller's tree stays alive even if
        // another thread empties the map right after.
        return found == trees_.end() ? nullptr : found->second;
    }

    void add(std::string_view text, const TypePtr& type) {
        std::lock_guard lock(mutex_);
        // Clearing drops only the cache's own references; trees still held elsewhere live on.
        if (trees_.size() >= max_trees) trees_.clear();
        // emplace leaves an existing entry in place, as when two threads miss on the same name and
        // both add it.
        trees_.emplace(std::string(text), type);
    }

private:
    static constexpr std::size_t max_trees = 4096;
    std::mutex mutex_;
    std::unordered_map<std::string, TypePtr> trees_;
};

Cache& cache() {
    // Built on the first call; the language guards that against two threads entering at once.
    static Cache instance;
    return instance;
}

// --- Spelling -------------------------------------------------------------------------------------

// A float as Python's repr gives it, for the few type names that hold one.
std::string float_text(double value) {
    char buffer[64];
    const auto [end, failure] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, failure == std::errc() ? end : buffer);
    // to_chars gives the shortest text that reads back as the same double, which for a whole
    // number may look like an integer. 3 becomes "3.0", while "1e+20", "inf" and "nan" each
    // contain one of these characters and stay as they are.
    if (text.find_first_of(".eina") == std::string::npos) text += ".0";
    return text;
}

bool is_string(const Argument& arg, std::string_view text) { return arg.kind == Argument::Kind::string && arg.text == text; }

std::string spell_argument(const Argument& arg) {
    using K = Argument::Kind;
    switch (arg.kind) {
        case K::integer: return arg.text;
        // Spelled from the value and not from text, so `1.50` comes out as 1.5.
        case K::floating: return float_text(arg.number);
        case K::string: return quoted_literal(arg.text);
        case K::type: return spell(*arg.type);
        case K::named: return quoted_name(arg.text) + " " + spell(*arg.type);
        case K::path:
            // A dot is not an identifier character, so quoted_name puts the whole joined path in
            // backticks.
            if (arg.text == "SKIP") return "SKIP " + quoted_name(arg.path);
            // After any other field name the two are written as string literals: `f a.b` becomes
            // 'f' = 'a.b'.
            return quoted_literal(arg.text) + " = " + quoted_literal(arg.path);
        case K::skip_regexp: return "SKIP REGEXP " + quoted_literal(arg.text);
        case K::pair: {
            const Argument& first = arg.pair[0];
            const Argument& second = arg.pair[1];
            // 'a' = T reads as a named element, x = y as a setting (max_types=3), 'x' = 1 as an enum case.
            if (first.kind == K::string && second.kind == K::type) return quoted_name(first.text) + " " + spell(*second.type);
            if (is_string(first, "SKIP") && second.kind == K::string) return "SKIP " + quoted_name(second.text);
            if (is_string(first, "SKIP REGEXP")) return "SKIP REGEXP " + spell_argument(second);
            // The parser reads a bare setting name as a type, which is how a setting is told from
            // an enum case here.
            return spell_argument(first) + (first.kind == K::type ? "=" : " = ") + spell_argument(second);
        }
    }
    return {};
}

}  // namespace

std::string quoted_name(const std::string& name) {
    // The empty name is tested first because it has no first character; it is written as two
    // backticks.
    const bool identifier = !name.empty() && is_identifier_start(name[0]) &&
                            std::all_of(name.begin(), name.end(), is_identifier_char);
    if (identifier) return name;
    std::string out = "`";
    for (char c : name) {
        if (c == '\\' || c == '`') out += '\\';
        out += c;
    }
    return out + '`';
}

std::string quoted_literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + '\'';
}

TypePtr parse(std::string_view text, ParseError* error) {
    // The key is the exact text, so `Array( UInt8 )` and `Array(UInt8)` have separate trees. On a
    // hit *error is left untouched; a failed parse is not cached, so its error is worked out anew
    // each time.
    if (TypePtr found = cache().find(text)) return found;
    TypePtr type = Parser(text, error).parse();
    if (type) cache().add(text, type);
    return type;
}

const Type& Type::stored() const {
    // Names without a family and families of other kinds are their own storage, and return before
    // the table is built.
    if (!family || family->kind != Kind::geo) return *this;
    // Built once, from names that always parse; kept for the life of the process.
    static const auto trees = [] {
        std::array<std::pair<const Family*, TypePtr>, 7> built;
        std::size_t i = 0;
        // The array has exactly as many places as there are names here; another name needs its
        // size raised as well, or built[i++] would write past the end.
        for (std::string_view name : {"Point", "Ring", "LineString", "MultiLineString", "Polygon", "MultiPolygon", "Geometry"}) {
            ParseError unused;
            const Family* geo = find_family(name);
            // Parsed without the cache, and owned by the static array, so the references returned
            // below stay valid when the cache is cleared.
            built[i++] = {geo, Parser(geo->stored, &unused).parse()};
        }
        return built;
    }();
    for (const auto& [geo, tree] : trees) {
        // Families are compared by address, which relies on find_family giving the same pointer
        // here as it gave the parser.
        if (geo == family) return *tree;
    }
    return *this;
}

std::string spell(const Type& type) {
    // Tuple alone keeps its parentheses when empty: `Tuple` and `Tuple()` are both spelled
    // Tuple(), while `String()` is spelled String.
    if (type.args.empty()) return type.name == "Tuple" ? "Tuple()" : type.name;
    std::string text = type.name + "(";
    for (std::size_t i = 0; i < type.args.size(); ++i) {
        if (i) text += ", ";
        text += spell_argument(type.args[i]);
    }
    return text + ")";
}

std::vector<VariantMember> variant_members(const Type& variant) {
    std::vector<VariantMember> members;
    // The pointers lead into the given tree, so they are good only while it is held. An argument
    // that is not a type is kept, with a null pointer.
    for (const Argument& arg : variant.args) members.push_back({spell_argument(arg), arg.is_type() ? arg.type.get() : nullptr});
    // Plain byte order of the spellings: UInt8, String, Array(UInt8) come out as Array(UInt8),
    // String, UInt8.
    std::stable_sort(members.begin(), members.end(),
                     [](const VariantMember& a, const VariantMember& b) { return a.spelling < b.spelling; });
    return members;
}

std::string variant_problem(const Type& variant) {
    if (variant.args.empty() || !std::all_of(variant.args.begin(), variant.args.end(), [](const Argument& arg) { return arg.is_type(); })) {
        return "Variant takes one or more types";
    }
    if (variant.args.size() > variant::max_types) return "Variant takes at most " + std::to_string(variant::max_types) + " types";
    for (const Argument& arg : variant.args) {
        // arg.type is not null here, since any argument of another kind was refused above. Only
        // the outermost name is tested, so Array(Nullable(UInt8)) passes.
        if (arg.type->is("Nullable") || arg.type->is("Variant") || arg.type->is("Dynamic")) {
            return spell(*arg.type) + " cannot be inside Variant";
        }
    }
    const std::vector<VariantMember> members = variant_members(variant);
    // Equal spellings are neighbours after the sort, so one pass finds a repeat wherever the two
    // stood, even if their spacing differed.
    for (std::size_t i = 1; i < members.size(); ++i) {
        if (members[i].spelling == members[i - 1].spelling) return "Variant has " + members[i].spelling + " twice";
    }
    return {};
}

bool dynamic_max_types(const Type& dynamic, long* out) {
    if (dynamic.args.empty()) {
        *out = dynamic::default_max_types;
        return true;
    }
    // On every false return *out is left as it was.
    if (dynamic.args.size() != 1 || dynamic.args[0].kind != Argument::Kind::pair) return false;
    const Argument& setting = dynamic.args[0].pair[0];
    const Argument& value = dynamic.args[0].pair[1];
    // The setting's name arrives as a type without arguments. The value may be 0 up to and
    // including variant::max_types; fits is needed because an integer too large for int64_t has
    // value 0, which would pass the range test.
    if (!setting.is_type() || !setting.type->is("max_types") || !setting.type->args.empty() ||
        value.kind != Argument::Kind::integer || !value.fits || value.value < 0 ||
        value.value >= static_cast<int64_t>(variant::max_types) + 1) {
        return false;
    }
    *out = static_cast<long>(value.value);
    return true;
}

namespace {

void put_u64(std::string& out, uint64_t value) {
    // Lowest byte first on any host: 1 becomes the byte 1 and then seven zero bytes.
    for (int i = 0; i < 8; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

}  // namespace

std::string empty_prefix(const Type& type) {
    // A geo type has the prefix of the type it is stored as, so the walk starts from that.
    const Type& stored = type.stored();
    std::string prefix;
    if (!stored.family) return prefix;
    switch (stored.family->kind) {
        case Kind::low_cardinality:
            // The type inside is not visited; this one number is the whole prefix.
            put_u64(prefix, low_cardinality::shared_dictionaries_with_additional_keys);
            return prefix;
        case Kind::variant:
            put_u64(prefix, variant::basic_discriminators);
            // Members add their prefixes in spelling order, not in the order they were written.
            for (const VariantMember& member : variant_members(stored)) {
                if (member.type) prefix += empty_prefix(*member.type);
            }
            return prefix;
        case Kind::dynamic:
            // No types: version 1, the count of them twice, and the prefix of Variant(SharedVariant).
            put_u64(prefix, dynamic::version_1);
            // The length must be given: built from the literal alone, the string would end at the
            // first zero and be empty.
            prefix += std::string("\0\0", 2);
            put_u64(prefix, variant::basic_discriminators);
            return prefix;
        case Kind::json:
            // No dynamic paths: version 1, the count of them twice, and the prefixes of the typed paths.
            put_u64(prefix, json::version_1);
            prefix += std::string("\0\0", 2);
            {
                // Typed paths in the order of their paths; `SKIP name` reads as a named element too.
                std::vector<const Argument*> typed;
                for (const Argument& arg : stored.args) {
                    if (arg.kind == Argument::Kind::named && arg.text != "SKIP") typed.push_back(&arg);
                }
                // Sorts pointers, so the shared tree's own arguments keep their order.
                std::stable_sort(typed.begin(), typed.end(), [](const Argument* a, const Argument* b) { return a->text < b->text; });
                for (const Argument* path : typed) prefix += empty_prefix(*path->type);
            }
            return prefix;
        case Kind::simple_aggregate:
            // Only the last argument counts, because the function's name before it is parsed as a
            // type too: in SimpleAggregateFunction(sum, UInt64) both sum and UInt64 are types.
            if (!stored.args.empty() && stored.args.back().is_type()) prefix = empty_prefix(*stored.args.back().type);
            return prefix;
        default:
            for (const Argument& arg : stored.args) {
                // Numbers, strings and pairs give null and add nothing; plain and named elements
                // add theirs in written order.
                if (const Type* inner = arg.element_type()) prefix += empty_prefix(*inner);
            }
            return prefix;
    }
}

}  // namespace bw::types
