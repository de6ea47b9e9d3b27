// ClickHouse's binary encoding of types (output_format_native_encode_types_in_binary_format): a code
// byte per type, then what the type takes (a precision byte, a time zone, the element types, ...). It
// names the types of a block's columns when the setting is on, and the type of each value that
// Dynamic and JSON columns keep in their shared variants and shared data. Nothing here touches the
// interpreter.
#pragma once

#include <optional>
#include <string>

#include "core/types/type.h"

namespace bw::types {

// Reads one binary type from the bytes at pos (up to end) and moves pos past it. The type's name as
// ClickHouse spells it, or nullopt with the reason in `error` (pos then somewhere inside the type)
// for a type that is malformed, nested deeper than max_depth, or cut short. `truncated` says that
// the bytes ended inside the type: more bytes may complete it.
std::optional<std::string> read_binary_type(const unsigned char*& pos, const unsigned char* end, std::string& error,
                                            bool& truncated);
std::optional<std::string> read_binary_type(const unsigned char*& pos, const unsigned char* end, std::string& error);

// Appends the binary encoding of the type to out; false with the reason in `error` for a type that
// has none (an AggregateFunction, a malformed JSON, ...), out then holding part of it.
bool write_binary_type(const Type& type, std::string& out, std::string& error);

}  // namespace bw::types
