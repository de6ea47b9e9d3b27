// A ClickHouse type name as one immutable tree, parsed once and shared by every part of the package
// that needs to know about a type: the column descriptions, the Arrow decoders and encoders, and
// parse_type's Python view of it. Nothing here touches the interpreter, so a tree may be built and
// walked without holding it.
//
//   type      := identifier [ "(" [ argument { "," argument } ] ")" ]
//   argument  := element [ "=" element ]                        ('a' = 1, max_types = 10)
//   element   := string | number | type | field-name type      (a UInt8 in Tuple(a UInt8))
//              | field-name path                                (SKIP a.b in JSON)
//              | "SKIP" "REGEXP" string                         (in JSON)
//   field-name, path := name { "." name }, any name quoted      (`a b`.c)
//
// with whitespace between any two tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/families.h"

namespace bw::types {

struct Type;
using TypePtr = std::shared_ptr<const Type>;

// One argument of a type, in the shape the grammar gives it.
struct Argument {
    enum class Kind {
        integer,      // text: the digits, normalised (no '+', no leading zeros); value when it fits
        floating,     // text: as written; number: its value
        string,       // text: the literal's bytes, escapes resolved (not necessarily UTF-8)
        type,         // type
        pair,         // `x = y`: pair[0], pair[1]
        named,        // a named element: text the field name, type its type
        path,         // a name followed by a dotted or quoted path (JSON's SKIP a.b): text, path
        skip_regexp,  // JSON's SKIP REGEXP 'pattern': text the pattern's bytes
    };

    explicit Argument(Kind of) : kind(of) {}

    Kind kind;
    std::string text;
    std::string path;
    int64_t value = 0;
    bool fits = false;  // an integer that fits in int64_t
    double number = 0;
    TypePtr type;
    std::vector<Argument> pair;

    bool is_type() const noexcept { return kind == Kind::type; }
    // The type of a plain or named element (Tuple(a UInt8, String)); null for any other argument.
    const Type* element_type() const noexcept {
        return kind == Kind::type || kind == Kind::named ? type.get() : nullptr;
    }
};

struct Type {
    std::string name;
    const Family* family = nullptr;  // null for a name no family has
    std::vector<Argument> args;
    int height = 1;  // levels of types, this one included

    std::size_t arg_count() const noexcept { return args.size(); }
    const Argument& arg(std::size_t i) const noexcept { return args[i]; }
    bool is(std::string_view family_name) const noexcept { return name == family_name; }
    // args[i] as a type, or null when it is none.
    const Type* type_arg(std::size_t i) const noexcept {
        return i < args.size() && args[i].kind == Argument::Kind::type ? args[i].type.get() : nullptr;
    }
    // args[i] as an int64_t, when it is an integer that fits.
    bool int_arg(std::size_t i, int64_t* out) const noexcept {
        if (i >= args.size() || args[i].kind != Argument::Kind::integer || !args[i].fits) return false;
        *out = args[i].value;
        return true;
    }
    // The geo types' storage (Point is Tuple(Float64, Float64), ...), and Geometry's Variant of them:
    // the type as it is stored, or this one for any other.
    const Type& stored() const;
};

// Why a type name did not parse.
struct ParseError {
    std::string expected;      // what the parser expected where it stopped (empty when too deep)
    std::size_t position = 0;  // where, counted in characters
    bool at_end = false;
    bool too_deep = false;  // nested deeper than max_parse_depth
};

// The tree of a type name, or null with *error saying why. Trees are cached by name: the same name
// gives the same tree, in any thread.
TypePtr parse(std::string_view text, ParseError* error);

// ClickHouse's spelling of a type (Tuple(a UInt8, `b c` String), Tuple(), DateTime64(3, 'UTC')), by
// which it orders a Variant's types. The order of a Variant's own types, an enum's cases and a JSON
// type's arguments is kept as written, as the package writes type names.
std::string spell(const Type& type);

// A field name or path as ClickHouse writes it in a type: as it is when it is a plain identifier of
// ASCII letters, digits and '_', else in backticks.
std::string quoted_name(const std::string& name);
// A string literal in single quotes (an enum's case, a time zone), its quotes and backslashes escaped.
std::string quoted_literal(const std::string& text);

// A Variant's types in ClickHouse's order (by their spelling), with their spellings.
struct VariantMember {
    std::string spelling;
    const Type* type;
};
std::vector<VariantMember> variant_members(const Type& variant);

// What is wrong with a Variant's arguments ("Variant takes one or more types", "Nullable(UInt8) cannot be
// inside Variant", ...); empty when nothing is.
std::string variant_problem(const Type& variant);

// Dynamic(max_types=N)'s N, or the default for Dynamic; false when its arguments are anything else.
bool dynamic_max_types(const Type& dynamic, long* out);

// The state prefix written before the bodies of a column of this type when its rows need none of
// their own: LowCardinality's dictionary version, a Variant's basic discriminators, an empty
// Dynamic's and JSON's, and those of the types inside them, depth first.
std::string empty_prefix(const Type& type);

}  // namespace bw::types
