// The row writers of the columns whose rows each have a type of their own: Variant, and Dynamic (a
// Variant of the types its rows bring, named in its prefix). They hold their members' writers as
// Children and follow the same encode-then-commit steps as the writers of writers.h.
#pragma once
#include <Python.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bw/ref.h"
#include "core/rows/inference.h"
#include "core/rows/writers.h"

namespace bw::rows {

// One type of a Variant, in discriminator order.
struct VariantMember {
    Child writer;
    std::string spelling;  // as ClickHouse spells it, which a Typed value's type is compared with
    std::string family;    // what a plain value's Python type is matched by: a scalar's codec name, "Array", ...
};

std::unique_ptr<Writer> variant_writer(std::string type_name, std::vector<VariantMember> members);

// The discriminator a Variant writer writes a value with (255 for NULL) and, in *inner, the value its
// type's column takes. false with an exception set: a value no type takes, or `writer` is no Variant's.
bool choose_variant(Writer& writer, PyObject* value, unsigned* number, Ref* inner);

// What a Dynamic writer asks of Python: the writer of a type (which also checks that a Typed
// value's type is one the package writes), and the bytes of a row of its shared variant.
struct DynamicHooks {
    Ref writer_for;    // type name -> its writer
    Ref shared_value;  // (type name, value) -> the value's binary type, then the value in RowBinary
    std::function<bool(PyObject*, Child*)> adopt;  // a writer object as a Child
};

// Dynamic(max_types=N), spelled `type_name`: `strings` writes the String column of its shared
// variant; `json` the limits of the JSON column whose path it is, if it is one.
std::unique_ptr<Writer> dynamic_writer(std::string type_name, long max_types, std::optional<JsonLimits> json,
                                       Child strings, DynamicHooks hooks);

// The classes a plain value is matched by; set once when the module loads, before any writer exists,
// and never changed.
bool set_up_variants(ValueClasses classes);

}  // namespace bw::rows
