// The codec family for Decimal(P, S). Included only by codecs.cpp.
//
// A value is stored as value × 10^S, a signed integer of 4, 8, 16 or 32 bytes as P needs. Values are
// decimal.Decimal, converted exactly both ways: writing refuses a value with more digits before the
// point than P − S, or more after it than S (ClickHouse would cut them off), rather than rounding.
#pragma once
#include "core/codecs/codec.h"
#include "core/types/families.h"

#include <cctype>


namespace {

// Converts between decimal.Decimal objects and fixed-width scaled integers, with a quick route for
// widths up to 8 bytes and a Python big-int route for the rest. Each call first derives a Shape
// from its type parameters, and that shape sets the byte count and the digit limits. Reading
// builds a text with an exponent and lets the Decimal class parse it. Writing tries the text of an
// exact Decimal first; if that declines without an exception, exact integer arithmetic decides and
// words the refusal. Powers of ten and the class itself are shared between calls.
bw::ImportedClass decimal_class{"decimal", "Decimal"};

struct Decimal {
    static constexpr Py_ssize_t width = width_from_parameters;
    static constexpr bool text = false;
    // Also sizes the table in ten_to_the, so shape_of must refuse a larger precision before any
    // lookup there.
    static constexpr long max_precision = bw::types::max_decimal_precision;

    struct Shape {
        long precision;
        long scale;
        Py_ssize_t width;
    };

    // Precision is checked first because it is the upper bound for the scale: (5, 5) passes and
    // (5, 6) is refused. On failure an exception is set and *out is left untouched.
    static bool shape_of(const CodecObject& codec, const TypeParams& params, Shape* out) {
        long precision, scale;
        if (!int_param(codec, params.precision, "precision", 1, max_precision, &precision) ||
            !int_param(codec, params.scale, "scale", 0, precision, &scale)) {
            return false;
        }
        *out = {precision, scale, bw::types::decimal_width(precision)};
        return true;
    }

    // Source is anything with a take(size) that returns the bytes or null with an exception set,
    // so one body serves both file objects and memory. The class and the shape are settled before
    // take, so bad parameters consume no input.
    template <typename Source>
    static PyObject* read(const CodecObject& codec, Source& source, const TypeParams& params) {
        Shape shape;
        PyObject* cls = decimal_class.get();
        if (!cls || !shape_of(codec, params, &shape)) return nullptr;
        const char* data = source.take(shape.width);
        if (!data) return nullptr;
        const char* p = data;
        // Decimal("<digits>E-<scale>") is exact and keeps the scale's trailing zeros, as ClickHouse shows them.
        bw::Ref text;
        if (shape.width <= 8) {
            const uint64_t raw = load_le(p, shape.width);
            // The 4-byte case must pass through int32_t to carry the sign: bytes 9C FF FF FF load
            // as 4294967196 and become -100, which at scale 2 reads as Decimal("-1.00"). A direct
            // cast to int64_t would keep the large positive number.
            const int64_t unscaled = shape.width == 4 ? static_cast<int32_t>(raw) : static_cast<int64_t>(raw);
            text = scientific_text(unscaled, shape.scale);
        } else {
            bw::Ref unscaled = bw::Ref::steal(PyLong_FromNativeBytes(p, shape.width, Py_ASNATIVEBYTES_LITTLE_ENDIAN));
            if (unscaled) text = bw::Ref::steal(PyUnicode_FromFormat("%SE-%ld", unscaled.get(), shape.scale));
        }
        if (!text) return nullptr;
        return PyObject_CallOneArg(cls, text.get());
    }

    // Accepts a Decimal, a subclass of it, or anything with __index__, so True in a Decimal(9, 2)
    // is stored as 100. A float has no __index__ and gets the TypeError.
    static PyObject* write(const CodecObject& codec, PyObject* value, const TypeParams& params) {
        Shape shape;
        PyObject* cls = decimal_class.get();
        if (!cls || !shape_of(codec, params, &shape)) return nullptr;
        const int is_decimal = PyObject_IsInstance(value, cls);
        if (is_decimal < 0) return nullptr;
        // Only the exact class takes the text route, since a subclass may override __str__. The
        // width test keeps the result within an int64_t and the precision within the powers table
        // of unscaled_from_text.
        if (is_decimal && shape.width <= 8 && Py_IS_TYPE(value, reinterpret_cast<PyTypeObject*>(cls))) {
            int64_t fits;
            if (unscaled_from_text(value, shape, &fits)) {
                char out[8];
                store_le(static_cast<uint64_t>(fits), out, static_cast<std::size_t>(shape.width));
                return PyBytes_FromStringAndSize(out, shape.width);
            }
            // A plain false means "undecided" and falls through to the exact route; a pending
            // exception means str() failed and must not be overwritten.
            if (PyErr_Occurred()) return nullptr;
        }
        bw::Ref unscaled;
        if (is_decimal) {
            unscaled = unscaled_decimal(codec, params, value, shape);
        } else if (PyIndex_Check(value)) {
            unscaled = unscaled_int(codec, params, value, shape);
        } else {
            return refuse_type(codec, "a Decimal or an int", value);
        }
        // Room for the widest shape, 32 bytes. The unscaled value is already below 10^precision,
        // which fits the chosen width: for 4 bytes, 999999999 is under 2^31.
        char out[32];
        if (!unscaled || !store_int(codec, params, unscaled.get(), out, shape.width, true)) return nullptr;
        return PyBytes_FromStringAndSize(out, shape.width);
    }

    // Zero is all zero bytes whatever the scale, so the shape is needed only for its width.
    static PyObject* write_default(const CodecObject& codec, const TypeParams& params) {
        Shape shape;
        return shape_of(codec, params, &shape) ? zero_bytes(shape.width) : nullptr;
    }

    // Does not validate the parameters, so a message can still be built when one is absent; it
    // then shows as None.
    static PyObject* describe(const CodecObject& codec, const TypeParams& params) {
        return PyUnicode_FromFormat("%U(%S, %S)", codec.name, none_if_null(params.precision),
                                    none_if_null(params.scale));
    }

private:
    // "<unscaled>E-<scale>", as "%lldE-%ld" formats it.
    static bw::Ref scientific_text(int64_t unscaled, long scale) {
        // Filled from the end backwards, so the parts are put in reverse order: scale, "E-",
        // digits, sign. The longest int64_t takes 20 characters with its sign, which leaves ample
        // room for the exponent.
        char text[48];
        char* end = text + sizeof text;
        char* p = end;
        const auto put_digits = [&p](uint64_t number) {
            do *--p = static_cast<char>('0' + number % 10);
            while (number /= 10);
        };
        put_digits(static_cast<uint64_t>(scale));
        *--p = '-';
        *--p = 'E';
        // Negating after the cast to unsigned also works for the smallest int64_t, whose magnitude
        // has no positive int64_t counterpart. The do-while in put_digits still writes one digit
        // for 0.
        put_digits(unscaled < 0 ? 0 - static_cast<uint64_t>(unscaled) : static_cast<uint64_t>(unscaled));
        if (unscaled < 0) *--p = '-';
        return bw::Ref::steal(PyUnicode_FromStringAndSize(p, end - p));
    }

    // The unscaled value of an exact Decimal that the column holds as it is, taken from its text
    // (str() of a Decimal is C code): what unscaled_decimal gives for it, without the method calls
    // and the big-int arithmetic. False, with no exception set unless str() failed, for a value that
    // is not finite, has more than 19 significant digits, or does not fit; unscaled_decimal then
    // decides, with its errors.
    static bool unscaled_from_text(PyObject* value, const Shape& shape, int64_t* out) {
        bw::Ref text = bw::Ref::steal(PyObject_Str(value));
        Py_ssize_t size;
        const char* p = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
        if (!p) return false;
        const char* const end = p + size;
        const bool negative = p < end && *p == '-';
        p += negative;
        uint64_t coefficient = 0;
        int significant = 0;
        long fraction_digits = 0;
        bool digits = false, point = false;
        for (; p < end && (std::isdigit(static_cast<unsigned char>(*p)) || (*p == '.' && !point)); ++p) {
            if (*p == '.') {
                point = true;
                continue;
            }
            digits = true;
            // Counted before leading zeros are skipped, because they still move the point: 0.05
            // gives coefficient 5 with two fraction digits.
            fraction_digits += point;
            if (coefficient == 0 && *p == '0') continue;
            // Nineteen digits stay below 10^19, which fits in 64 bits; a twentieth might not.
            // Trailing zeros count here, leading ones do not.
            if (++significant > 19) return false;
            coefficient = coefficient * 10 + static_cast<uint64_t>(*p - '0');
        }
        long exponent = 0;
        // Both letters can occur, as the decimal context's capitals setting chooses between them.
        if (p < end && (*p == 'E' || *p == 'e')) {
            ++p;
            const bool exponent_negative = p < end && *p == '-';
            p += p < end && (*p == '-' || *p == '+');
            if (p == end) return false;
            for (; p < end && std::isdigit(static_cast<unsigned char>(*p)); ++p) {
                exponent = exponent * 10 + (*p - '0');
                // Stops the sum long before it could overflow; exponents this large are left to
                // unscaled_decimal.
                if (exponent > 1000) return false;
            }
            if (exponent_negative) exponent = -exponent;
        }
        if (!digits || p != end) return false;  // Infinity, NaN, sNaN
        // Zero fits at any exponent, so it leaves before the shift is range-checked. A negative
        // zero loses its sign, as the stored integer has none.
        if (coefficient == 0) {
            *out = 0;
            return true;
        }
        // value = coefficient * 10^shift / 10^scale, unscaled = coefficient * 10^shift
        const long shift = exponent - fraction_digits + shape.scale;
        static constexpr uint64_t powers[] = {1ULL,
                                              10ULL,
                                              100ULL,
                                              1000ULL,
                                              10000ULL,
                                              100000ULL,
                                              1000000ULL,
                                              10000000ULL,
                                              100000000ULL,
                                              1000000000ULL,
                                              10000000000ULL,
                                              100000000000ULL,
                                              1000000000000ULL,
                                              10000000000000ULL,
                                              100000000000000ULL,
                                              1000000000000000ULL,
                                              10000000000000000ULL,
                                              100000000000000000ULL,
                                              1000000000000000000ULL,
                                              10000000000000000000ULL};
        uint64_t unscaled;
        if (shift >= 0) {
            // Compares by division so that the multiplication below cannot overflow: with shift 2
            // the largest coefficient let through is 9999999999999999. The shift test comes first
            // and keeps the table index in range.
            if (shift > 18 || coefficient > (powers[18] - 1) / powers[shift]) return false;
            unscaled = coefficient * powers[shift];
        } else {
            // A remainder means nonzero digits beyond the scale. At scale 2, 1.2300 has shift -2
            // and 12300 / 100 = 123 is exact, while 1.234 leaves 4 and is declined.
            if (-shift > 19 || coefficient % powers[-shift] != 0) return false;
            unscaled = coefficient / powers[-shift];
        }
        // One bound covers the digits before the point too, since the scale is already applied:
        // for Decimal(5, 2), 999.99 gives 99999 and passes, 1000 gives 100000 and does not.
        if (unscaled >= powers[shape.precision]) return false;
        *out = negative ? -static_cast<int64_t>(unscaled) : static_cast<int64_t>(unscaled);
        return true;
    }

    // 10^exponent for 0 ≤ exponent ≤ max_precision, made once; borrowed.
    static PyObject* ten_to_the(long exponent) {
        // One slot more than max_precision, because both 10^0 and 10^max_precision are asked for.
        static bw::Published powers[max_precision + 1];
        if (PyObject* kept = powers[exponent].get()) return kept;
        bw::Ref ten = bw::Ref::steal(PyLong_FromLong(10));
        bw::Ref power = ten ? bw::Ref::steal(PyLong_FromLong(exponent)) : bw::Ref{};
        return power ? powers[exponent].publish(PyNumber_Power(ten.get(), power.get(), Py_None)) : nullptr;
    }

    static PyObject* too_many_before_point(const CodecObject& codec, const TypeParams& params, PyObject* value,
                                           const Shape& shape) {
        return refuse_value(codec, params, value, "more than %ld digits before the point",
                            shape.precision - shape.scale);
    }

    static PyObject* too_many_after_point(const CodecObject& codec, const TypeParams& params, PyObject* value,
                                          const Shape& shape) {
        return refuse_value(codec, params, value, "more than %ld digits after the point", shape.scale);
    }

    // Scales first, then compares the magnitude with 10^precision: in Decimal(9, 2), 9999999
    // becomes 999999900 and fits, while 10000000 reaches 10^9 and is refused. An int has no
    // fraction, so only digits before the point can be too many. An empty result means an
    // exception is set.
    static bw::Ref unscaled_int(const CodecObject& codec, const TypeParams& params, PyObject* value, const Shape& shape) {
        bw::Ref number = bw::Ref::steal(PyNumber_Index(value));
        PyObject* scale = ten_to_the(shape.scale);
        PyObject* limit = ten_to_the(shape.precision);
        if (!number || !scale || !limit) return {};
        bw::Ref unscaled = bw::Ref::steal(PyNumber_Multiply(number.get(), scale));
        bw::Ref magnitude = unscaled ? bw::Ref::steal(PyNumber_Absolute(unscaled.get())) : bw::Ref{};
        if (!magnitude) return {};
        const int fits = PyObject_RichCompareBool(magnitude.get(), limit, Py_LT);
        if (fits < 0) return {};
        if (!fits) too_many_before_point(codec, params, value, shape);
        return fits ? std::move(unscaled) : bw::Ref{};
    }

    // Tests run from cheap to costly, and an empty result means an exception is set. Infinities
    // and NaNs go first, as they have no integer ratio.
    static bw::Ref unscaled_decimal(const CodecObject& codec, const TypeParams& params, PyObject* value,
                                    const Shape& shape) {
        bw::Ref finite = bw::Ref::steal(call_method(names.is_finite, value));
        if (!finite) return {};
        if (finite.get() != Py_True) {
            refuse_value(codec, params, value, "it is not a finite number");
            return {};
        }
        const int nonzero = PyObject_IsTrue(value);
        // Zero must leave before the adjusted exponent is looked at: 0E+500 reports 500 and would
        // be refused as too large.
        if (nonzero <= 0) return nonzero < 0 ? bw::Ref{} : bw::Ref::steal(PyLong_FromLong(0));
        // The exponent of the leading digit settles most values, and refuses a far-off exponent before
        // as_integer_ratio would build a power of ten that large.
        bw::Ref adjusted = bw::Ref::steal(call_method(names.adjusted, value));
        if (!adjusted) return {};
        const long long leading = PyLong_AsLongLong(adjusted.get());
        // -1 is also a genuine answer, for instance for 0.5, so only a pending exception marks
        // failure.
        if (leading == -1 && PyErr_Occurred()) return {};
        // For Decimal(5, 2) the leading digit's exponent may run from -2 to 2: 999 has 2 and
        // passes, 1000 has 3 and is refused, and 0.001 has -3 and fails the next test.
        if (leading >= shape.precision - shape.scale) {
            too_many_before_point(codec, params, value, shape);
            return {};
        }
        if (leading < -shape.scale) {
            too_many_after_point(codec, params, value, shape);
            return {};
        }
        bw::Ref ratio = bw::Ref::steal(call_method(names.as_integer_ratio, value));
        if (!ratio) return {};
        // The unchecked tuple macros below rely on this, and a subclass may return something else.
        if (!PyTuple_Check(ratio.get()) || PyTuple_GET_SIZE(ratio.get()) != 2) {
            PyErr_SetString(PyExc_TypeError, "Decimal.as_integer_ratio() did not return a pair");
            return {};
        }
        PyObject* scale = ten_to_the(shape.scale);
        if (!scale) return {};
        // 1.25 is 5/4, so at scale 2 divmod(500, 4) gives 125 with no rest. 1.255 is 251/200, and
        // divmod(25100, 200) leaves 100, so it is refused instead of rounded.
        bw::Ref scaled = bw::Ref::steal(PyNumber_Multiply(PyTuple_GET_ITEM(ratio.get(), 0), scale));
        bw::Ref quotient_and_rest =
            scaled ? bw::Ref::steal(PyNumber_Divmod(scaled.get(), PyTuple_GET_ITEM(ratio.get(), 1))) : bw::Ref{};
        if (!quotient_and_rest) return {};
        const int rest = PyObject_IsTrue(PyTuple_GET_ITEM(quotient_and_rest.get(), 1));
        if (rest < 0) return {};
        if (rest) {
            too_many_after_point(codec, params, value, shape);
            return {};
        }
        return bw::Ref::borrow(PyTuple_GET_ITEM(quotient_and_rest.get(), 0));
    }
};

}  // namespace
