// Codec families for UUID, IPv4 and IPv6. Included only by codecs.cpp.
//
// Values are uuid.UUID and ipaddress.IPv4Address / IPv6Address. An IPv6 column also takes an
// IPv4Address, written as its IPv4-mapped address (::ffff:a.b.c.d), and reads every value as an
// IPv6Address, mapped ones included. A scoped IPv6 address (fe80::1%eth0) is refused: the column
// has no place for the scope.
#pragma once
#include "core/codecs/codec.h"

namespace {

bw::ImportedClass uuid_class{"uuid", "UUID"};
bw::ImportedClass safe_uuid_class{"uuid", "SafeUUID"};
bw::ImportedClass ipv4_class{"ipaddress", "IPv4Address"};
bw::ImportedClass ipv6_class{"ipaddress", "IPv6Address"};

// A non-negative int of up to 128 bits, read from its digits in place (cheaper than a byte array);
// false, with no exception set, for any other int.
bool u128_of(PyObject* number, unsigned __int128* out) {
    PyLongExport exported;
    if (PyLong_Export(number, &exported) < 0) {
        PyErr_Clear();
        return false;
    }
    if (!exported.digits) {
        *out = static_cast<uint64_t>(exported.value);
        return exported.value >= 0;
    }
    const PyLongLayout& layout = *PyLong_GetNativeLayout();
    bool fits = !exported.negative && layout.digit_size == sizeof(uint32_t) && layout.digits_order < 0;
    unsigned __int128 value = 0;
    for (Py_ssize_t i = exported.ndigits - 1; fits && i >= 0; --i) {
        fits = (value >> (128 - layout.bits_per_digit)) == 0;
        value = value << layout.bits_per_digit | static_cast<const uint32_t*>(exported.digits)[i];
    }
    PyLong_FreeExport(&exported);
    *out = value;
    return fits;
}

// A 128-bit int as 16 big-endian bytes (an address in network order, a UUID's bytes).
bool store_u128_big_endian(PyObject* number, unsigned char* out) {
    unsigned __int128 value;
    if (u128_of(number, &value)) {
        for (int i = 15; i >= 0; --i, value >>= 8) out[i] = static_cast<unsigned char>(value);
        return true;
    }
    const Py_ssize_t needed = PyLong_AsNativeBytes(
        number, out, 16, Py_ASNATIVEBYTES_BIG_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER | Py_ASNATIVEBYTES_REJECT_NEGATIVE);
    if (needed < 0) return false;
    if (needed > 16) {
        PyErr_SetString(PyExc_OverflowError, "int does not fit in 128 bits");
        return false;
    }
    return true;
}

// UUID: the UUID's 16 bytes as two halves, each in reverse order (ClickHouse stores two little-endian UInt64).
struct Uuid {
    static constexpr Py_ssize_t width = 16;
    static constexpr bool text = false;

    static void swap_halves(const unsigned char* from, unsigned char* to) {
        for (int i = 0; i < 8; ++i) {
            to[i] = from[7 - i];
            to[8 + i] = from[15 - i];
        }
    }

    template <typename Source>
    static PyObject* read(const CodecObject&, Source& source, const TypeParams&) {
        PyObject* cls = uuid_class.get();
        PyObject* safety = cls ? unknown_safety() : nullptr;
        if (!safety) return nullptr;
        const char* data = source.take(width);
        if (!data) return nullptr;
        unsigned char bytes[16];
        swap_halves(reinterpret_cast<const unsigned char*>(data), bytes);
        bw::Ref number = bw::Ref::steal(PyLong_FromUnsignedNativeBytes(bytes, 16, Py_ASNATIVEBYTES_BIG_ENDIAN));
        if (!number) return nullptr;
        // What uuid.UUID does for an int it knows to be in range: a bare instance and its two slots,
        // without the argument checks of UUID(int=...).
        auto* type = reinterpret_cast<PyTypeObject*>(cls);
        bw::Ref uuid = bw::Ref::steal(type->tp_alloc(type, 0));
        if (!uuid || PyObject_GenericSetAttr(uuid.get(), names.int_, number.get()) < 0 ||
            PyObject_GenericSetAttr(uuid.get(), names.is_safe, safety) < 0) {
            return nullptr;
        }
        return uuid.release();
    }

    static bool encode(const CodecObject& codec, PyObject* value, const TypeParams&, char* out) {
        PyObject* cls = uuid_class.get();
        if (!cls) return false;
        const int is_uuid = PyObject_IsInstance(value, cls);
        if (is_uuid <= 0) return is_uuid == 0 ? refuse_type(codec, "a UUID", value) : false;
        bw::Ref number = bw::Ref::steal(PyObject_GetAttr(value, names.int_));
        unsigned char bytes[16];
        if (!number || !store_u128_big_endian(number.get(), bytes)) return false;
        swap_halves(bytes, reinterpret_cast<unsigned char*>(out));
        return true;
    }

    static PyObject* write_default(const CodecObject&, const TypeParams&) { return zero_bytes(width); }

private:
    // uuid.SafeUUID.unknown, what a UUID made from bytes or an int says about how it was generated; borrowed.
    static PyObject* unknown_safety() {
        static bw::Published unknown;
        if (PyObject* kept = unknown.get()) return kept;
        PyObject* safety = safe_uuid_class.get();
        return safety ? unknown.publish(PyObject_GetAttrString(safety, "unknown")) : nullptr;
    }
};

// IPv4: UInt32, little-endian.
struct IPv4 {
    static constexpr Py_ssize_t width = 4;
    static constexpr bool text = false;

    template <typename Source>
    static PyObject* read(const CodecObject&, Source& source, const TypeParams&) {
        PyObject* cls = ipv4_class.get();
        if (!cls) return nullptr;
        const char* data = source.take(width);
        if (!data) return nullptr;
        bw::Ref number = bw::Ref::steal(PyLong_FromUnsignedLongLong(load_le(data, width)));
        return number ? PyObject_CallOneArg(cls, number.get()) : nullptr;
    }

    static bool encode(const CodecObject& codec, PyObject* value, const TypeParams&, char* out) {
        PyObject* cls = ipv4_class.get();
        if (!cls) return false;
        const int is_address = PyObject_IsInstance(value, cls);
        if (is_address <= 0) return is_address == 0 ? refuse_type(codec, "an IPv4Address", value) : false;
        bw::Ref number = bw::Ref::steal(PyNumber_Long(value));
        if (!number) return false;
        const unsigned long address = PyLong_AsUnsignedLong(number.get());
        if (address == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
        store_le(address, out, width);
        return true;
    }

    static PyObject* write_default(const CodecObject&, const TypeParams&) { return zero_bytes(width); }
};

// IPv6: 16 bytes in network order.
struct IPv6 {
    static constexpr Py_ssize_t width = 16;
    static constexpr bool text = false;

    template <typename Source>
    static PyObject* read(const CodecObject&, Source& source, const TypeParams&) {
        PyObject* cls = ipv6_class.get();
        if (!cls) return nullptr;
        const char* data = source.take(width);
        if (!data) return nullptr;
        bw::Ref number = bw::Ref::steal(
            PyLong_FromUnsignedNativeBytes(data, width, Py_ASNATIVEBYTES_BIG_ENDIAN));
        return number ? PyObject_CallOneArg(cls, number.get()) : nullptr;
    }

    static PyObject* write(const CodecObject& codec, PyObject* value, const TypeParams& params) {
        PyObject* v6 = ipv6_class.get();
        PyObject* v4 = v6 ? ipv4_class.get() : nullptr;
        if (!v4) return nullptr;
        const int is_v6 = PyObject_IsInstance(value, v6);
        const int is_v4 = is_v6 == 0 ? PyObject_IsInstance(value, v4) : 0;
        if (is_v6 < 0 || is_v4 < 0) return nullptr;
        if (!is_v6 && !is_v4) return refuse_type(codec, "an IPv6Address or an IPv4Address", value);
        if (is_v6) {
            bw::Ref scope = bw::Ref::steal(PyObject_GetAttr(value, names.scope_id));
            if (!scope) return nullptr;
            if (scope.get() != Py_None) return refuse_value(codec, params, value, "it has a scope");
        }
        bw::Ref number = bw::Ref::steal(PyNumber_Long(value));
        unsigned char out[16];
        if (!number || !store_u128_big_endian(number.get(), out)) return nullptr;
        // An IPv4 address fills the last four bytes; mapped, it gets ff ff in front (::ffff:a.b.c.d).
        if (is_v4) out[10] = out[11] = 0xff;
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out), width);
    }

    static PyObject* write_default(const CodecObject&, const TypeParams&) { return zero_bytes(width); }
};

}  // namespace
