#include "core/rows/variants.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/types/families.h"

namespace bw::rows {
namespace {

namespace variant = types::variant;

// Set once by set_up_variants when the module loads; read-only afterwards.
ValueClasses classes{};

// Which families a plain value of a Python class goes to, most preferred first: what ClickHouse
// infers for such a literal, then the types that can hold it. The class is matched along its MRO.
constexpr std::string_view integer_families[] = {"Int64", "UInt64", "Int128", "UInt128", "Int256", "UInt256",
                                                 "Int32", "UInt32", "Int16", "UInt16", "Int8",   "UInt8"};

std::vector<std::string_view> preferences_of(PyObject* python_class) {
    const auto with_integers = [](std::vector<std::string_view> head, std::vector<std::string_view> tail) {
        head.insert(head.end(), std::begin(integer_families), std::end(integer_families));
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::pair<PyObject*, std::vector<std::string_view>> table[] = {
        {reinterpret_cast<PyObject*>(&PyBool_Type), with_integers({"Bool"}, {})},
        {reinterpret_cast<PyObject*>(&PyLong_Type), with_integers({}, {"Float64", "Float32", "BFloat16", "Decimal"})},
        {reinterpret_cast<PyObject*>(&PyFloat_Type), {"Float64", "Float32", "BFloat16", "Decimal"}},
        {reinterpret_cast<PyObject*>(&PyUnicode_Type), {"String", "FixedString", "Enum8", "Enum16"}},
        {reinterpret_cast<PyObject*>(&PyBytes_Type), {"String", "FixedString"}},
        {classes.decimal, {"Decimal", "Float64", "Float32"}},
        {classes.datetime, {"DateTime64", "DateTime"}},
        {classes.date, {"Date", "Date32"}},
        {classes.uuid, {"UUID"}},
        {classes.ipv4, {"IPv4"}},
        {classes.ipv6, {"IPv6"}},
        {reinterpret_cast<PyObject*>(&PyList_Type), {"Array", "Tuple"}},
        {reinterpret_cast<PyObject*>(&PyTuple_Type), {"Tuple", "Array"}},
        {reinterpret_cast<PyObject*>(&PyDict_Type), {"Map"}},
    };
    PyObject* mro = reinterpret_cast<PyTypeObject*>(python_class)->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        for (const auto& [base, families] : table) {
            if (PyTuple_GET_ITEM(mro, i) == base) return families;
        }
    }
    return {};
}

// How a value of one Python class is tested against a type that may take it.
struct Choice {
    enum class Test { always, range, encoding };
    std::size_t number;
    Test test;
    Ref low, high;  // range: the type's bounds
    int bits = 0;   // range: the type's width, and whether it is unsigned
    bool is_unsigned = false;
};

// The bounds of an integer family, when it is one.
bool integer_bounds(std::string_view family, Choice* choice) {
    if (std::find(std::begin(integer_families), std::end(integer_families), family) == std::end(integer_families)) {
        return false;
    }
    const bool is_unsigned = family.front() == 'U';
    const int bits = std::stoi(std::string(family.substr(is_unsigned ? 4 : 3)));
    choice->bits = bits;
    choice->is_unsigned = is_unsigned;
    Ref* low = &choice->low;
    Ref* high = &choice->high;
    Ref one = Ref::steal(PyLong_FromLong(1));
    Ref shift = Ref::steal(PyLong_FromLong(is_unsigned ? bits : bits - 1));
    Ref limit = one && shift ? Ref::steal(PyNumber_Lshift(one.get(), shift.get())) : Ref{};  // 2**bits or 2**(bits-1)
    if (!limit) return false;
    *high = Ref::steal(PyNumber_Subtract(limit.get(), one.get()));
    *low = is_unsigned ? Ref::steal(PyLong_FromLong(0)) : Ref::steal(PyNumber_Negative(limit.get()));
    return *high && *low;
}

// Whether an int above Int64's range is below 2**64.
bool fits_in_u64(PyObject* value) {
    PyLong_AsUnsignedLongLong(value);
    if (!PyErr_Occurred()) return true;
    PyErr_Clear();  // an OverflowError: it is not
    return false;
}

// 1 when the child encodes the value, 0 when it refuses it as a value of its type, -1 with an
// exception for any other failure.
int encodes(Child& child, PyObject* value) {
    if (child.encode(&value, 1)) return 1;
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
        PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

// One batch of rows per member, and the members' staged parts (null for a member without rows). The
// rows are borrowed: from the caller, which holds them throughout, or from `held`.
struct MemberBatches {
    std::vector<std::vector<PyObject*>> rows;
    std::vector<Ref> held;  // values made while choosing (a Typed value's own), alive until encoded
    std::vector<std::unique_ptr<Staged>> staged;

    void add(std::size_t number, PyObject* value) {
        if (rows.size() <= number) rows.resize(number + 1);
        rows[number].push_back(value);
    }
    bool encode(std::vector<Child*> const& children) {
        staged.resize(children.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].empty()) continue;
            staged[i] = encode_rows(*children[i], rows[i]);
            if (!staged[i]) return false;
        }
        held.clear();
        return true;
    }
    bool commit(std::vector<Child*> const& children) {
        for (std::size_t i = 0; i < staged.size(); ++i) {
            if (staged[i] && !children[i]->commit(*staged[i])) return false;
        }
        return true;
    }

private:
    static std::unique_ptr<Staged> encode_rows(Child& child, std::vector<PyObject*> const& values) {
        return child.encode(values.data(), static_cast<Py_ssize_t>(values.size()));
    }
};

bool bodies(std::vector<const Child*> const& children, PyObject* parts) {
    for (const Child* child : children) {
        if (!child->body(parts)) return false;
    }
    return true;
}

Py_ssize_t sizes(std::vector<const Child*> const& children) {
    Py_ssize_t total = 0;
    for (const Child* child : children) {
        const Py_ssize_t size = child->size();
        if (size < 0) return -1;
        total += size;
    }
    return total;
}

// --- Variant -------------------------------------------------------------------------------------

struct DiscriminatedBatch : Staged {
    std::string discriminators;
    MemberBatches members;
};

class VariantWriter final : public Writer {
public:
    VariantWriter(std::string type_name, std::vector<VariantMember> members, PyObject* normal_name)
        : type_name_(std::move(type_name)), members_(std::move(members)), normal_name_(Ref::borrow(normal_name)) {}

    bool start() {
        typed_numbers_ = Ref::steal(PyDict_New());
        return bool(typed_numbers_);
    }

    std::unique_ptr<Staged> encode(PyObject* const* values, Py_ssize_t count) override {
        auto batch = std::make_unique<DiscriminatedBatch>();
        batch->discriminators.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t row = 0; row < count; ++row) {
            unsigned number;
            Ref inner;
            if (!choose(values[row], &number, &inner)) return {};
            batch->discriminators.push_back(static_cast<char>(number));
            if (number == variant::null_discriminator) continue;
            batch->members.add(number, inner.get());
            if (inner.get() != values[row]) batch->members.held.push_back(std::move(inner));
        }
        if (!batch->members.encode(children())) return {};
        return batch;
    }
    bool commit(Staged& staged) override {
        auto& batch = static_cast<DiscriminatedBatch&>(staged);
        discriminators_ += batch.discriminators;
        return batch.members.commit(children());
    }
    Py_ssize_t size() const override {
        const Py_ssize_t members = sizes(const_children());
        return members < 0 ? -1 : static_cast<Py_ssize_t>(discriminators_.size()) + members;
    }
    bool body(PyObject* parts) const override {
        return append_bytes(parts, discriminators_) && bodies(const_children(), parts);
    }
    bool prefix(std::string& out) const override {
        append_u64(out, variant::basic_discriminators);
        for (const VariantMember& member : members_) {
            if (!member.writer.prefix(out)) return false;
        }
        return true;
    }
    bool fixed_prefix() const override {
        return std::all_of(members_.begin(), members_.end(), [](const VariantMember& member) { return member.writer.fixed_prefix(); });
    }

    bool choose(PyObject* value, unsigned* number, Ref* inner) {
        if (value == Py_None) {
            *number = variant::null_discriminator;
            return true;
        }
        if (reinterpret_cast<PyObject*>(Py_TYPE(value)) == classes.typed) return choose_typed(value, number, inner);
        const std::vector<Choice>* choices = choices_for(reinterpret_cast<PyObject*>(Py_TYPE(value)));
        if (!choices) return false;
        for (const Choice& choice : *choices) {
            const int fits = test(choice, value);
            if (fits < 0) return false;
            if (fits) {
                *number = static_cast<unsigned>(choice.number);
                *inner = Ref::borrow(value);
                return true;
            }
        }
        Ref holder = Ref::steal(PyType_GetName(Py_TYPE(value)));
        if (holder) {
            PyErr_Format(PyExc_TypeError,
                         "no type of %s takes a %U value %R; name one with brackwell.typed.Typed(value, type)",
                         type_name_.c_str(), holder.get(), value);
        }
        return false;
    }

private:
    std::vector<Child*> children() {
        std::vector<Child*> out;
        for (VariantMember& member : members_) out.push_back(&member.writer);
        return out;
    }
    std::vector<const Child*> const_children() const {
        std::vector<const Child*> out;
        for (const VariantMember& member : members_) out.push_back(&member.writer);
        return out;
    }

    bool choose_typed(PyObject* value, unsigned* number, Ref* inner) {
        Ref type = Ref::steal(PyObject_GetAttrString(value, "type"));
        if (!type) return false;
        PyObject* known = nullptr;
        const int found = PyDict_GetItemRef(typed_numbers_.get(), type.get(), &known);
        if (found < 0) return false;
        Ref index = Ref::steal(known);
        if (!found) {
            Ref name = Ref::steal(PyObject_CallOneArg(normal_name_.get(), type.get()));
            if (!name) return false;
            Py_ssize_t size;
            const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
            if (!text) return false;
            const std::string_view spelling(text, static_cast<std::size_t>(size));
            long position = -1;
            for (std::size_t i = 0; i < members_.size(); ++i) {
                if (members_[i].spelling == spelling) position = static_cast<long>(i);
            }
            index = Ref::steal(PyLong_FromLong(position));
            if (!index) return false;
            // Each name a program writes with is looked up once; a writer fed ever new names starts over.
            if (PyDict_GET_SIZE(typed_numbers_.get()) >= 1024) PyDict_Clear(typed_numbers_.get());
            if (PyDict_SetItem(typed_numbers_.get(), type.get(), index.get()) < 0) return false;
        }
        const long position = PyLong_AsLong(index.get());
        if (position < 0) {
            PyErr_Format(PyExc_TypeError, "%U is not one of the types of %s", type.get(), type_name_.c_str());
            return false;
        }
        *inner = Ref::steal(PyObject_GetAttrString(value, "value"));
        if (!*inner) return false;
        *number = inner->get() == Py_None ? variant::null_discriminator : static_cast<unsigned>(position);
        return true;
    }

    // The members a value of this class may be written as, in order, each with its test; made once
    // per class.
    const std::vector<Choice>* choices_for(PyObject* python_class) {
        if (python_class == last_class_) return last_choices_;
        auto found = choices_.find(python_class);
        if (found != choices_.end()) {
            last_class_ = python_class;
            return last_choices_ = &found->second.second;
        }
        std::vector<Choice> choices;
        std::vector<bool> chosen(members_.size());
        for (std::string_view family : preferences_of(python_class)) {
            for (std::size_t number = 0; number < members_.size(); ++number) {
                if (members_[number].family != family) continue;
                Choice choice{number, Choice::Test::encoding, {}, {}};
                if (python_class == reinterpret_cast<PyObject*>(&PyLong_Type) &&
                    integer_bounds(family, &choice)) {
                    choice.test = Choice::Test::range;
                } else if (PyErr_Occurred()) {
                    return nullptr;
                } else if ((family == "String" && (python_class == reinterpret_cast<PyObject*>(&PyUnicode_Type) ||
                                                   python_class == reinterpret_cast<PyObject*>(&PyBytes_Type))) ||
                           (family == "Float64" && (python_class == reinterpret_cast<PyObject*>(&PyLong_Type) ||
                                                    python_class == reinterpret_cast<PyObject*>(&PyFloat_Type)))) {
                    choice.test = Choice::Test::always;
                }
                choices.push_back(std::move(choice));
                chosen[number] = true;
            }
        }
        // Any other type may still take it, tried last.
        for (std::size_t number = 0; number < members_.size(); ++number) {
            if (!chosen[number]) choices.push_back({number, Choice::Test::encoding, {}, {}});
        }
        auto [entry, added] = choices_.emplace(python_class, std::pair{Ref::borrow(python_class), std::move(choices)});
        last_class_ = python_class;
        return last_choices_ = &entry->second.second;
    }

    int test(Choice const& choice, PyObject* value) {
        switch (choice.test) {
        case Choice::Test::always:
            return 1;
        case Choice::Test::range: {
            if (choice.bits <= 64) {
                int overflow;
                const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
                if (overflow < 0) return 0;
                if (overflow > 0) return choice.is_unsigned && choice.bits == 64 && fits_in_u64(value);
                if (choice.is_unsigned) return number >= 0 && (choice.bits == 64 || number < (1LL << choice.bits));
                const long long limit = choice.bits == 64 ? 0 : 1LL << (choice.bits - 1);
                return choice.bits == 64 || (number >= -limit && number < limit);
            }
            const int above = PyObject_RichCompareBool(value, choice.low.get(), Py_GE);
            if (above <= 0) return above;
            return PyObject_RichCompareBool(value, choice.high.get(), Py_LE);
        }
        case Choice::Test::encoding:
            return encodes(members_[choice.number].writer, value);
        }
        return 0;
    }

    std::string type_name_;
    std::vector<VariantMember> members_;
    Ref normal_name_;
    Ref typed_numbers_;  // a Typed value's type name: its discriminator, -1 for none
    std::unordered_map<PyObject*, std::pair<Ref, std::vector<Choice>>> choices_;  // by Python class, held
    PyObject* last_class_ = nullptr;  // the class looked up last, and its choices: rows often share one
    const std::vector<Choice>* last_choices_ = nullptr;
    std::string discriminators_;
};

// --- Dynamic -------------------------------------------------------------------------------------

// A Dynamic writer numbers its types in the order of their first rows, below max_types; its shared
// variant's rows take this number, and the body's discriminators are these numbers translated into
// the sorted order of the types' names.
constexpr unsigned shared_number = variant::max_types;

// The types of the plain values that need no asking, the commonest ones; a writer keeps each one's
// number once the column has it.
constexpr std::string_view plain_names[] = {"String", "Float64", "Bool", "Int64"};
constexpr std::size_t plain_kinds = std::size(plain_names);

struct DynamicBatch : Staged {
    std::vector<std::string> added;  // types new to the column, numbered after the ones it has
    std::vector<Child> writers;      // and their writers
    std::string numbers;
    MemberBatches members;           // by number
    int plain_numbers[plain_kinds];  // the numbers of the plain types, as the writer's, -1 for none yet
    Ref shared;                      // the shared variant's rows, as their bytes
    std::unique_ptr<Staged> shared_staged;
};

class DynamicWriter final : public Writer {
public:
    DynamicWriter(std::string type_name, long max_types, std::optional<JsonLimits> json, Child strings, DynamicHooks hooks)
        : type_name_(std::move(type_name)), max_types_(static_cast<std::size_t>(max_types)), json_(json),
          shared_(std::move(strings)), hooks_(std::move(hooks)) {}

    std::unique_ptr<Staged> encode(PyObject* const* values, Py_ssize_t count) override {
        auto batch = std::make_unique<DynamicBatch>();
        std::copy(std::begin(plain_numbers_), std::end(plain_numbers_), std::begin(batch->plain_numbers));
        batch->numbers.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t row = 0; row < count; ++row) {
            if (!add(*batch, values[row])) return {};
        }
        std::vector<Child*> children;
        for (Child& writer : writers_) children.push_back(&writer);
        for (Child& writer : batch->writers) children.push_back(&writer);
        if (!batch->members.encode(children)) return {};
        if (batch->shared) {
            batch->shared_staged = shared_.encode(batch->shared.get());
            if (!batch->shared_staged) return {};
        }
        return batch;
    }
    bool commit(Staged& staged) override {
        auto& batch = static_cast<DynamicBatch&>(staged);
        for (std::string& name : batch.added) {
            numbers_.emplace(name, names_.size());
            names_.push_back(std::move(name));
        }
        for (Child& writer : batch.writers) writers_.push_back(std::move(writer));
        std::copy(std::begin(batch.plain_numbers), std::end(batch.plain_numbers), std::begin(plain_numbers_));
        rows_ += batch.numbers;
        std::vector<Child*> children;
        for (Child& writer : writers_) children.push_back(&writer);
        return batch.members.commit(children) && (!batch.shared_staged || shared_.commit(*batch.shared_staged));
    }
    Py_ssize_t size() const override {
        std::vector<const Child*> children{&shared_};
        for (const Child& writer : writers_) children.push_back(&writer);
        const Py_ssize_t members = sizes(children);
        return members < 0 ? -1 : static_cast<Py_ssize_t>(rows_.size()) + members;
    }
    bool body(PyObject* parts) const override {
        const std::vector<std::size_t> order = sorted_numbers();
        unsigned char table[256];
        for (unsigned i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(i);
        std::vector<const Child*> children;
        for (std::size_t position = 0; position < order.size(); ++position) {
            const std::size_t number = order[position];
            table[number == names_.size() ? shared_number : number] = static_cast<unsigned char>(position);
            children.push_back(number == names_.size() ? &shared_ : &writers_[number]);
        }
        std::string discriminators(rows_);
        for (char& number : discriminators) number = static_cast<char>(table[static_cast<unsigned char>(number)]);
        return append_bytes(parts, discriminators) && bodies(children, parts);
    }
    bool prefix(std::string& out) const override {
        append_prefix_start(out, types::dynamic::version_1, names_.size());
        const std::vector<std::size_t> order = sorted_numbers();
        for (std::size_t number : order) {
            if (number != names_.size()) append_string(out, names_[number]);
        }
        append_u64(out, variant::basic_discriminators);
        for (std::size_t number : order) {
            if (number != names_.size() && !writers_[number].prefix(out)) return false;
        }
        return true;
    }
    bool fixed_prefix() const override { return false; }

private:
    // The numbers of the column's types, and its shared variant's as names_.size(), in the order of
    // their names: a Variant's discriminator order.
    std::vector<std::size_t> sorted_numbers() const {
        std::vector<std::size_t> order(names_.size() + 1);
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        const auto name = [this](std::size_t number) -> std::string_view {
            return number == names_.size() ? types::dynamic::shared_variant : std::string_view(names_[number]);
        };
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return name(a) < name(b); });
        return order;
    }

    // The plain value's index in plain_names, -1 for any other.
    static int plain_kind(PyObject* value) {
        PyTypeObject* kind = Py_TYPE(value);
        if (kind == &PyUnicode_Type || kind == &PyBytes_Type) return 0;
        if (kind == &PyFloat_Type) return 1;
        if (kind == &PyBool_Type) return 2;
        if (kind == &PyLong_Type) {
            int overflow;
            PyLong_AsLongLongAndOverflow(value, &overflow);
            if (!overflow) return 3;
        }
        return -1;
    }

    bool add(DynamicBatch& batch, PyObject* value) {
        const int plain = plain_kind(value);
        if (plain >= 0 && batch.plain_numbers[plain] >= 0) {
            batch.numbers.push_back(static_cast<char>(batch.plain_numbers[plain]));
            batch.members.add(static_cast<std::size_t>(batch.plain_numbers[plain]), value);
            return true;
        }
        if (value == Py_None) {
            batch.numbers.push_back(static_cast<char>(variant::null_discriminator));
            return true;
        }
        std::string name = plain >= 0 ? std::string(plain_names[plain]) : std::string();
        Ref inner = Ref::borrow(value);
        if (plain < 0 && !dynamic_type_of(value, type_name_, json_ ? &*json_ : nullptr, &name, &inner)) return false;
        const auto known = numbers_.find(name);
        const auto added = std::find(batch.added.begin(), batch.added.end(), name);
        if (plain < 0 && known == numbers_.end() && added == batch.added.end() && !check_written(name)) return false;
        if (inner.get() == Py_None) {
            batch.numbers.push_back(static_cast<char>(variant::null_discriminator));
            return true;
        }
        std::size_t number;
        if (known != numbers_.end()) {
            number = known->second;
        } else if (added != batch.added.end()) {
            number = names_.size() + static_cast<std::size_t>(added - batch.added.begin());
        } else if (names_.size() + batch.added.size() < max_types_) {
            Child writer;
            if (!writer_of(name, &writer)) return false;
            number = names_.size() + batch.added.size();
            batch.added.push_back(name);
            batch.writers.push_back(std::move(writer));
        } else {
            return add_shared(batch, name, inner.get());
        }
        if (plain >= 0) batch.plain_numbers[plain] = static_cast<int>(number);
        batch.numbers.push_back(static_cast<char>(number));
        batch.members.add(number, inner.get());
        if (inner.get() != value) batch.members.held.push_back(std::move(inner));
        return true;
    }

    // Whether a type new to the column is one the package writes, asked once per name: a Typed
    // value's type may be any, and its rows may go to the shared variant or be NULL.
    bool check_written(const std::string& name) {
        if (written_.count(name)) return true;
        if (!writer_of(name, nullptr)) return false;
        if (written_.size() >= 1024) written_.clear();  // a writer fed ever new names starts over
        written_.insert(name);
        return true;
    }

    // The writer of a type new to the column, into *writer unless it is null.
    bool writer_of(std::string_view name, Child* writer) {
        Ref text = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        Ref object = text ? Ref::steal(PyObject_CallOneArg(hooks_.writer_for.get(), text.get())) : Ref{};
        if (!object) return false;
        return !writer || hooks_.adopt(object.get(), writer);
    }

    bool add_shared(DynamicBatch& batch, std::string_view name, PyObject* value) {
        Ref text = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        Ref bytes = text ? Ref::steal(PyObject_CallFunctionObjArgs(hooks_.shared_value.get(), text.get(), value, nullptr)) : Ref{};
        if (!bytes) return false;
        if (!batch.shared) {
            batch.shared = Ref::steal(PyList_New(0));
            if (!batch.shared) return false;
        }
        batch.numbers.push_back(static_cast<char>(shared_number));
        return PyList_Append(batch.shared.get(), bytes.get()) == 0;
    }

    std::string type_name_;
    std::size_t max_types_;
    std::optional<JsonLimits> json_;
    Child shared_;
    DynamicHooks hooks_;
    std::vector<std::string> names_;  // the column's types, by number
    std::unordered_map<std::string, std::size_t> numbers_;
    std::unordered_set<std::string> written_;  // the types checked to be ones the package writes
    std::vector<Child> writers_;      // by number
    std::string rows_;                // per row, its type's number, shared_number, or NULL's discriminator
    int plain_numbers_[plain_kinds] = {-1, -1, -1, -1};
};

}  // namespace

std::unique_ptr<Writer> variant_writer(std::string type_name, std::vector<VariantMember> members, PyObject* normal_name) {
    auto writer = std::make_unique<VariantWriter>(std::move(type_name), std::move(members), normal_name);
    if (!writer->start()) return {};
    return writer;
}

bool choose_variant(Writer& writer, PyObject* value, unsigned* number, Ref* inner) {
    auto* variant_writer = dynamic_cast<VariantWriter*>(&writer);
    if (!variant_writer) {
        PyErr_SetString(PyExc_TypeError, "expected the writer of a Variant");
        return false;
    }
    return variant_writer->choose(value, number, inner);
}

std::unique_ptr<Writer> dynamic_writer(std::string type_name, long max_types, std::optional<JsonLimits> json,
                                       Child strings, DynamicHooks hooks) {
    return std::make_unique<DynamicWriter>(std::move(type_name), max_types, json, std::move(strings), std::move(hooks));
}

bool set_up_variants(ValueClasses value_classes) {
    classes = value_classes;
    return true;
}

}  // namespace bw::rows
