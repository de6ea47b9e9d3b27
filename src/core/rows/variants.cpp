#include "core/rows/variants.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "bw/int_bytes.h"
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

// An integer family's width and signedness, read from its name; false for any other family.
struct IntegerShape {
    int bits = 0;
    bool is_unsigned = false;
};

bool integer_shape(std::string_view family, IntegerShape* shape) {
    if (std::find(std::begin(integer_families), std::end(integer_families), family) == std::end(integer_families)) {
        return false;
    }
    shape->is_unsigned = family.front() == 'U';
    shape->bits = std::stoi(std::string(family.substr(shape->is_unsigned ? 4 : 3)));
    return true;
}

// How a value of one Python class is tested against a type that may take it.
struct Choice {
    enum class Test { always, range, encoding };
    std::size_t number;
    Test test;
    IntegerShape shape;  // range: the type's width
    Ref low, high;       // range wider than 64 bits: the type's bounds
};

// A range choice for an integer family, with the bounds of one wider than 64 bits; false when the
// family is no integer's (or with an exception).
bool integer_choice(std::string_view family, Choice* choice) {
    if (!integer_shape(family, &choice->shape)) return false;
    choice->test = Choice::Test::range;
    const auto [bits, is_unsigned] = choice->shape;
    if (bits <= 64) return true;
    Ref one = Ref::steal(PyLong_FromLong(1));
    Ref shift = Ref::steal(PyLong_FromLong(is_unsigned ? bits : bits - 1));
    Ref limit = one && shift ? Ref::steal(PyNumber_Lshift(one.get(), shift.get())) : Ref{};  // 2**bits or 2**(bits-1)
    if (!limit) return false;
    choice->high = Ref::steal(PyNumber_Subtract(limit.get(), one.get()));
    choice->low = is_unsigned ? Ref::steal(PyLong_FromLong(0)) : Ref::steal(PyNumber_Negative(limit.get()));
    return choice->high && choice->low;
}

// Whether the exception set is a value's refusal by a type (as opposed to a failure of any other kind).
bool is_refusal() {
    return PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
           PyErr_ExceptionMatches(PyExc_OverflowError);
}

// 1 when the child encodes the value, 0 when it refuses it as a value of its type, -1 with an
// exception for any other failure.
int encodes(Child& child, PyObject* value) {
    if (child.encode(&value, 1)) return 1;
    if (!is_refusal()) return -1;
    PyErr_Clear();
    return 0;
}

// A scalar member's rows in one batch, encoded as they come into the batch its writer commits: a
// value is looked at once, when it is chosen. Only for a type that is not Nullable (no member is),
// as the quick ways below write no null flags.
class ScalarRows {
public:
    explicit ScalarRows(const ScalarType& type) : type_(type), params_(type.params()) {
        flags_.emplace(batch_.flags);
        data_.emplace(batch_.data);
    }

    // Any value, encoded as the member's writer encodes its rows; false with an exception.
    bool add(PyObject* value) {
        WholeRows whole;
        return type_.encode_rows([&] { return RowSpan{&value, 1}; }, *flags_, *data_, whole);
    }
    // An exact str, bytes, int or float, which only the codec looks at (none of them is NaN to a type
    // other than the floats); false with an exception.
    bool add_plain(PyObject* value) {
        return type_.table->write_into(type_.codec.get(), value, &params_, &*data_) == 0;
    }
    // An exact int, for an integer type of `shape`: 1 when it holds the value (and has it), 0 when
    // not, -1 with an exception.
    int add_small_int(PyObject* value, IntegerShape shape) {
        const Py_ssize_t width = shape.bits / 8;
        char* out = bw::reserve(*data_, width);
        if (!out) return -1;
        if (!bw::store_small_int(value, out, width, !shape.is_unsigned)) return 0;
        data_->size += width;
        return 1;
    }
    // 1 when the type takes the value (and has it), 0 when it refuses it as a value of its type, -1
    // with an exception for any other failure.
    int try_add(PyObject* value) {
        const Py_ssize_t flag_bytes = flags_->size, value_bytes = data_->size;
        if (add(value)) return 1;
        if (!is_refusal()) return -1;
        PyErr_Clear();
        flags_->size = flag_bytes;
        data_->size = value_bytes;
        return 0;
    }
    // The rows, for the member's writer to commit; nothing is added afterwards.
    ScalarBatch& finish() {
        flags_.reset();
        data_.reset();
        return batch_;
    }

private:
    const ScalarType& type_;
    const BrackwellTypeParams params_;
    ScalarBatch batch_;
    std::optional<StringSink> flags_, data_;  // over batch_ until finish()
};

// One batch's rows per member, by number. A scalar member's are encoded as they come (ScalarRows);
// any other's are gathered and encoded together at the end, borrowed from the caller, which holds
// them throughout, or held here.
class MemberBatches {
public:
    // The member's ScalarRows, when it is a scalar type's; null for any other.
    ScalarRows* scalar(std::size_t number, const Child& child) { return open(number, child).scalar.get(); }

    // A value of the member's: encoded now by a scalar member, else gathered, with `owner`, where the
    // value was made while choosing (a Typed value's own), kept alive until it is encoded. False with
    // an exception.
    bool add(std::size_t number, const Child& child, PyObject* value, Ref owner = {}) {
        Member& member = open(number, child);
        if (member.scalar) return member.scalar->add(value);
        member.rows.push_back(value);
        if (owner) held_.push_back(std::move(owner));
        return true;
    }

    bool encode(std::vector<Child*> const& children) {
        for (std::size_t i = 0; i < members_.size(); ++i) {
            Member& member = members_[i];
            if (member.rows.empty()) continue;
            member.staged = children[i]->encode(member.rows.data(), static_cast<Py_ssize_t>(member.rows.size()));
            if (!member.staged) return false;
        }
        held_.clear();
        return true;
    }
    bool commit(std::vector<Child*> const& children) {
        for (std::size_t i = 0; i < members_.size(); ++i) {
            Member& member = members_[i];
            if (member.scalar && !children[i]->commit(member.scalar->finish())) return false;
            if (member.staged && !children[i]->commit(*member.staged)) return false;
        }
        return true;
    }

private:
    struct Member {
        bool opened = false;
        std::unique_ptr<ScalarRows> scalar;
        std::vector<PyObject*> rows;
        std::unique_ptr<Staged> staged;
    };

    Member& open(std::size_t number, const Child& child) {
        if (members_.size() <= number) members_.resize(number + 1);
        Member& member = members_[number];
        if (!member.opened) {
            member.opened = true;
            const ScalarType* type = child.native->scalar_type();
            if (type && !type->nullable) member.scalar = std::make_unique<ScalarRows>(*type);
        }
        return member;
    }

    std::vector<Member> members_;
    std::vector<Ref> held_;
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

// The values' objects lie anywhere in memory, and looking at each is most of the work of a row:
// the one some rows ahead is fetched while this one is written.
inline void prefetch_ahead(PyObject* const* values, Py_ssize_t row, Py_ssize_t count) {
    constexpr Py_ssize_t distance = 8;
    if (row + distance < count) __builtin_prefetch(values[row + distance]);
}

// --- Variant -------------------------------------------------------------------------------------

struct DiscriminatedBatch : Staged {
    std::string discriminators;
    MemberBatches members;
};

class VariantWriter final : public Writer {
public:
    VariantWriter(std::string type_name, std::vector<VariantMember> members)
        : type_name_(std::move(type_name)), members_(std::move(members)) {}

    bool start() {
        typed_numbers_ = Ref::steal(PyDict_New());
        return bool(typed_numbers_);
    }

    std::unique_ptr<Staged> encode(PyObject* const* values, Py_ssize_t count) override {
        auto batch = std::make_unique<DiscriminatedBatch>();
        batch->discriminators.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t row = 0; row < count; ++row) {
            prefetch_ahead(values, row, count);
            unsigned number;
            if (!choose(values[row], &number, nullptr, &batch->members)) return {};
            batch->discriminators.push_back(static_cast<char>(number));
        }
        if (!batch->members.encode(children())) return {};
        return batch;
    }
    bool commit(Staged& staged) override {
        auto& batch = static_cast<DiscriminatedBatch&>(staged);
        take(discriminators_, batch.discriminators);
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

    // The discriminator a value is written with and, unless `inner` is null, the value its type's
    // column takes. With `rows`, the value is also added to its member's rows there: a scalar member
    // encodes it while it is tested.
    bool choose(PyObject* value, unsigned* number, Ref* inner, MemberBatches* rows = nullptr) {
        if (value == Py_None) {
            *number = variant::null_discriminator;
            return true;
        }
        if (reinterpret_cast<PyObject*>(Py_TYPE(value)) == classes.typed) {
            Ref own;
            if (!choose_typed(value, number, &own)) return false;
            if (rows && *number != variant::null_discriminator &&
                !rows->add(*number, members_[*number].writer, own.get(), Ref::borrow(own.get()))) {
                return false;
            }
            if (inner) *inner = std::move(own);
            return true;
        }
        const std::vector<Choice>* choices = choices_for(reinterpret_cast<PyObject*>(Py_TYPE(value)));
        if (!choices) return false;
        for (const Choice& choice : *choices) {
            bool added = false;
            const int fits = test(choice, value, rows, &added);
            if (fits < 0) return false;
            if (fits) {
                *number = static_cast<unsigned>(choice.number);
                if (inner) *inner = Ref::borrow(value);
                return !rows || added || rows->add(choice.number, members_[choice.number].writer, value);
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
            std::string spelling;
            if (!normal_name(type.get(), &spelling)) return false;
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
        for (const auto& [known, choices] : recent_) {
            if (known == python_class) return choices;
        }
        auto found = choices_.find(python_class);
        if (found == choices_.end()) {
            std::vector<Choice> choices;
            if (!make_choices(python_class, &choices)) return nullptr;
            found = choices_.emplace(python_class, std::pair{Ref::borrow(python_class), std::move(choices)}).first;
        }
        recent_[next_recent_] = {python_class, &found->second.second};
        next_recent_ = (next_recent_ + 1) % std::size(recent_);
        return &found->second.second;
    }

    bool make_choices(PyObject* python_class, std::vector<Choice>* choices) {
        std::vector<bool> chosen(members_.size());
        for (std::string_view family : preferences_of(python_class)) {
            for (std::size_t number = 0; number < members_.size(); ++number) {
                if (members_[number].family != family) continue;
                Choice choice{number, Choice::Test::encoding, {}, {}, {}};
                if (python_class == reinterpret_cast<PyObject*>(&PyLong_Type) && integer_choice(family, &choice)) {
                    // tested by its range
                } else if (PyErr_Occurred()) {
                    return false;
                } else if ((family == "String" && (python_class == reinterpret_cast<PyObject*>(&PyUnicode_Type) ||
                                                   python_class == reinterpret_cast<PyObject*>(&PyBytes_Type))) ||
                           (family == "Float64" && (python_class == reinterpret_cast<PyObject*>(&PyLong_Type) ||
                                                    python_class == reinterpret_cast<PyObject*>(&PyFloat_Type)))) {
                    choice.test = Choice::Test::always;
                }
                choices->push_back(std::move(choice));
                chosen[number] = true;
            }
        }
        // Any other type may still take it, tried last.
        for (std::size_t number = 0; number < members_.size(); ++number) {
            if (!chosen[number]) choices->push_back({number, Choice::Test::encoding, {}, {}, {}});
        }
        return true;
    }

    // 1 when the choice's type takes the value, 0 when not, -1 with an exception. With `rows`, a
    // scalar member that takes it has it in its rows then (*added).
    int test(Choice const& choice, PyObject* value, MemberBatches* rows, bool* added) {
        ScalarRows* scalar = rows ? rows->scalar(choice.number, members_[choice.number].writer) : nullptr;
        int fits;
        switch (choice.test) {
        case Choice::Test::always:
            if (!scalar) return 1;
            *added = true;
            return scalar->add_plain(value) ? 1 : -1;
        case Choice::Test::range:
            if (choice.shape.bits <= 64) {
                if (scalar) {
                    fits = scalar->add_small_int(value, choice.shape);
                    *added = fits > 0;
                    return fits;
                }
                char unused[8];
                return bw::store_small_int(value, unused, choice.shape.bits / 8, !choice.shape.is_unsigned);
            }
            fits = PyObject_RichCompareBool(value, choice.low.get(), Py_GE);
            return fits <= 0 ? fits : PyObject_RichCompareBool(value, choice.high.get(), Py_LE);
        case Choice::Test::encoding:
            if (!scalar) return encodes(members_[choice.number].writer, value);
            fits = scalar->try_add(value);
            *added = fits > 0;
            return fits;
        }
        return 0;
    }

    std::string type_name_;
    std::vector<VariantMember> members_;
    Ref typed_numbers_;  // a Typed value's type name: its discriminator, -1 for none
    std::unordered_map<PyObject*, std::pair<Ref, std::vector<Choice>>> choices_;  // by Python class, held
    // The classes looked up last, and their choices: rows mostly come in a few classes.
    std::pair<PyObject*, const std::vector<Choice>*> recent_[4] = {};
    std::size_t next_recent_ = 0;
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
constexpr int int64_kind = 3;

// The index in plain_names of the type a value of this class is, if it is plain; -1 for any other.
// An int is Int64's only when it fits.
int plain_class(PyTypeObject* kind) {
    if (kind == &PyUnicode_Type || kind == &PyBytes_Type) return 0;
    if (kind == &PyFloat_Type) return 1;
    if (kind == &PyBool_Type) return 2;
    return kind == &PyLong_Type ? int64_kind : -1;
}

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
            prefetch_ahead(values, row, count);
            const int added = add_known_plain(*batch, values[row]);
            if (added < 0 || (!added && !add(*batch, values[row]))) return {};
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
        take(rows_, batch.numbers);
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
        const int plain = plain_class(Py_TYPE(value));
        if (plain != int64_kind) return plain;
        int overflow;
        PyLong_AsLongLongAndOverflow(value, &overflow);
        return overflow ? -1 : plain;
    }

    // The writer of the type the column or the batch numbers so.
    const Child& member(const DynamicBatch& batch, std::size_t number) const {
        return number < writers_.size() ? writers_[number] : batch.writers[number - writers_.size()];
    }

    // A plain value of a type the column or the batch has already, encoded into that type's rows
    // as its class is looked at: 1 when it is, 0 when the value takes the way of any other (add),
    // -1 with an exception.
    int add_known_plain(DynamicBatch& batch, PyObject* value) {
        const int plain = plain_class(Py_TYPE(value));
        if (plain < 0 || batch.plain_numbers[plain] < 0) return 0;
        const auto number = static_cast<std::size_t>(batch.plain_numbers[plain]);
        ScalarRows* rows = batch.members.scalar(number, member(batch, number));
        if (!rows) return 0;
        static const IntegerShape int64 = [] {
            IntegerShape shape;
            integer_shape(plain_names[int64_kind], &shape);
            return shape;
        }();
        const int added = plain == int64_kind ? rows->add_small_int(value, int64) : rows->add_plain(value) ? 1 : -1;
        if (added > 0) batch.numbers.push_back(static_cast<char>(number));
        return added;
    }

    bool add(DynamicBatch& batch, PyObject* value) {
        const int plain = plain_kind(value);
        if (plain >= 0 && batch.plain_numbers[plain] >= 0) {
            const auto number = static_cast<std::size_t>(batch.plain_numbers[plain]);
            batch.numbers.push_back(static_cast<char>(number));
            return batch.members.add(number, member(batch, number), value);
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
        PyObject* item = inner.get();
        return batch.members.add(number, member(batch, number), item, item != value ? std::move(inner) : Ref{});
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

std::unique_ptr<Writer> variant_writer(std::string type_name, std::vector<VariantMember> members) {
    auto writer = std::make_unique<VariantWriter>(std::move(type_name), std::move(members));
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
