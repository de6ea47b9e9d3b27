// Codec families for numbers: integers of 1 to 32 bytes, IEEE floats, bfloat16 and Bool.
// Included only by codecs.cpp.
#pragma once
#include "core/codecs/codec.h"

#include <bit>
#include <cfloat>
#include <cmath>

namespace {

// Little-endian two's complement integers of `Bytes` bytes.
template <int Bytes, bool Signed>
struct Integer {
    static constexpr Py_ssize_t width = Bytes;
    static constexpr bool text = false;

    static bool writes_without_code(const CodecObject&, PyObject* value, const TypeParams&) {
        return PyLong_CheckExact(value) || PyBool_Check(value) || value == Py_None;
    }

    template <typename Source>
    static PyObject* read(const CodecObject&, Source& source, const TypeParams&) {
        const char* data = source.take(width);
        if (!data) return nullptr;
        const char* p = data;
        if constexpr (Bytes <= 8) {
            const uint64_t raw = load_le(p, Bytes);
            if constexpr (Signed) {
                constexpr int spare_bits = 64 - 8 * Bytes;
                return PyLong_FromLongLong(static_cast<int64_t>(raw << spare_bits) >> spare_bits);
            } else {
                return PyLong_FromUnsignedLongLong(raw);
            }
        } else if constexpr (Signed) {
            return PyLong_FromNativeBytes(p, Bytes, Py_ASNATIVEBYTES_LITTLE_ENDIAN);
        } else {
            return PyLong_FromUnsignedNativeBytes(p, Bytes, Py_ASNATIVEBYTES_LITTLE_ENDIAN);
        }
    }

    static bool encode(const CodecObject& codec, PyObject* value, const TypeParams& params, char* out) {
        // An exact int is its own index; one that fits is stored here, without the call.
        if (PyLong_CheckExact(value)) {
            if constexpr (Bytes <= 8) {
                if (store_small_int(value, out, Bytes, Signed)) return true;
            }
            return store_int(codec, params, value, out, Bytes, Signed);
        }
        // __index__ admits int-like objects (bool, numpy integers) but never a float to truncate.
        if (!PyIndex_Check(value)) return refuse_type(codec, "an int", value);
        bw::Ref number = bw::Ref::steal(PyNumber_Index(value));
        return number && store_int(codec, params, number.get(), out, Bytes, Signed);
    }

    static PyObject* write_default(const CodecObject&, const TypeParams&) { return zero_bytes(width); }
};

// Exact floats and ints (and None, the default value) are encoded without running any code of theirs.
bool number_writes_without_code(const CodecObject&, PyObject* value, const TypeParams&) {
    return PyFloat_CheckExact(value) || PyLong_CheckExact(value) || PyBool_Check(value) || value == Py_None;
}

// A float, an int or anything with __float__ or __index__, as a double.
bool float_value(const CodecObject& codec, PyObject* value, double* out) {
    if (PyFloat_Check(value)) {
        *out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    if (PyLong_Check(value)) {
        const double number = PyLong_AsDouble(value);
        if (number == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
            PyErr_Clear();
            PyErr_Format(PyExc_OverflowError, "int too large for %s", codec.kind->name);
            return false;
        }
        *out = number;
        return true;
    }
    if (PyNumberMethods* methods = Py_TYPE(value)->tp_as_number; methods && (methods->nb_float || methods->nb_index)) {
        const double number = PyFloat_AsDouble(value);
        if (number == -1.0 && PyErr_Occurred()) return false;
        *out = number;
        return true;
    }
    refuse_type(codec, "a float or an int", value);
    return false;
}

// Rounds to single precision as IEEE 754 does (to nearest, ties to even). C++ leaves the conversion
// of a finite double beyond the float range undefined, so that range is rounded here: up to half a
// unit past the largest float it gives the largest float, from there on infinity.
float to_float32(double value) noexcept {
    constexpr double halfway_to_overflow = 0x1.ffffffp127;
    if (std::fabs(value) > FLT_MAX) {
        const bool overflows = std::fabs(value) >= halfway_to_overflow;
        return static_cast<float>(std::copysign(overflows ? HUGE_VAL : FLT_MAX, value));
    }
    return static_cast<float>(value);
}

// IEEE 754 binary32 and binary64, little-endian.
template <typename F>
struct Float {
    using Bits = std::conditional_t<sizeof(F) == 4, uint32_t, uint64_t>;
    static constexpr Py_ssize_t width = sizeof(F);
    static constexpr bool text = false;
    static constexpr auto writes_without_code = number_writes_without_code;

    template <typename Source>
    static PyObject* read(const CodecObject&, Source& source, const TypeParams&) {
        const char* data = source.take(width);
        if (!data) return nullptr;
        return PyFloat_FromDouble(std::bit_cast<F>(static_cast<Bits>(load_le(data, width))));
    }

    static bool encode(const CodecObject& codec, PyObject* value, const TypeParams&, char* out) {
        double number;
        if (!float_value(codec, value, &number)) return false;
        F native;
        if constexpr (sizeof(F) == 4) native = to_float32(number);
        else native = number;
        store_le(std::bit_cast<Bits>(native), out, width);
        return true;
    }

    static PyObject* write_default(const CodecObject&, const TypeParams&) { return zero_bytes(width); }
};

// bfloat16, the upper half of a binary32, rounded to nearest with ties to even. The rounding looks
// at the double itself: a double just past a tie can round to binary32 exactly onto the tie, and
// rounding that once more would go the wrong way.
uint16_t to_bfloat16(double value) noexcept {
    const float single = to_float32(value);
    const uint32_t bits = std::bit_cast<uint32_t>(single);
    auto upper = static_cast<uint16_t>(bits >> 16);
    if (std::isnan(single)) return static_cast<uint16_t>(upper | 0x0040);  // a quiet NaN, whatever the payload
    const uint32_t dropped = bits & 0xffff;
    bool round_up = dropped > 0x8000;
    if (dropped == 0x8000) {
        round_up = static_cast<double>(single) == value ? (upper & 1) : std::fabs(value) > std::fabs(single);
    }
    return static_cast<uint16_t>(upper + round_up);  // a carry into the exponent is the next binade
}

struct BFloat16 {
    static constexpr Py_ssize_t width = 2;
    static constexpr bool text = false;
    static constexpr auto writes_without_code = number_writes_without_code;

    template <typename Source>
    static PyObject* read(const CodecObject&, Source& source, const TypeParams&) {
        const char* data = source.take(width);
        if (!data) return nullptr;
        const auto bits = static_cast<uint32_t>(load_le(data, width)) << 16;
        return PyFloat_FromDouble(std::bit_cast<float>(bits));
    }

    static bool encode(const CodecObject& codec, PyObject* value, const TypeParams&, char* out) {
        double number;
        if (!float_value(codec, value, &number)) return false;
        store_le(to_bfloat16(number), out, width);
        return true;
    }

    static PyObject* write_default(const CodecObject&, const TypeParams&) { return zero_bytes(width); }
};

// One byte, 0 or 1. Any other byte in a stream reads as True, as ClickHouse shows it.
struct Bool {
    static constexpr Py_ssize_t width = 1;
    static constexpr bool text = false;
    static constexpr auto writes_without_code = number_writes_without_code;

    template <typename Source>
    static PyObject* read(const CodecObject&, Source& source, const TypeParams&) {
        const char* data = source.take(width);
        if (!data) return nullptr;
        return PyBool_FromLong(data[0] != 0);
    }

    static bool encode(const CodecObject& codec, PyObject* value, const TypeParams& params, char* out) {
        if (!PyIndex_Check(value)) return refuse_type(codec, "a bool", value);
        bw::Ref number = bw::Ref::steal(PyNumber_Index(value));
        if (!number) return false;
        int overflow;
        const long flag = PyLong_AsLongAndOverflow(number.get(), &overflow);
        if (overflow || (flag != 0 && flag != 1)) return refuse_value(codec, params, value, "it holds False and True");
        out[0] = static_cast<char>(flag);
        return true;
    }

    static PyObject* write_default(const CodecObject&, const TypeParams&) { return zero_bytes(width); }
};

}  // namespace
