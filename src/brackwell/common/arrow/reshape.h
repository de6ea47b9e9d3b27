// Arrays rewritten into the forms that consumers without some of Arrow's layouts take: string and
// binary views as plain utf8 and binary (pandas cannot take views inside lists), and Variant's dense
// unions as sparse unions (DuckDB) or as structs of their types with one value per row (polars and
// pandas, which hold no unions). Buffers that do not change are shared with the original.
#pragma once
#include <memory>

#include "brackwell/common/arrow/arrays.h"

namespace bw::arrow {

enum class Unions { dense, sparse, structs };

struct Form {
    bool plain_strings = false;
    Unions unions = Unions::dense;
};

struct Shaped {
    std::shared_ptr<ArrayData> data;
    std::shared_ptr<const SchemaNode> schema;
};

// `data` of the type `schema` in `form`: the same objects where nothing in the tree changes.
// Unsupported (decoders.h) for plain strings of more than 2 GiB in one array.
Shaped reshape(const std::shared_ptr<ArrayData>& data, const std::shared_ptr<const SchemaNode>& schema, Form form);

}  // namespace bw::arrow
