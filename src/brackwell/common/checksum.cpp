// The checksum of ClickHouse's compressed blocks: CityHash128 as released in version 1.0.2, which
// ClickHouse keeps to this day (later releases changed the short-input and the tail mixing, and give
// other values). It runs over every byte of compressed data read or written, hence in C++.
#include <Python.h>

#include <cstdint>
#include <utility>

#include "bw/args.h"
#include "bw/module.h"

namespace {

using u64 = uint64_t;
using Pair = std::pair<u64, u64>;  // (low, high) halves of a 128-bit value

constexpr u64 k0 = 0xc3a5c85c97cb3127ULL;
constexpr u64 k1 = 0xb492b66fbe98f273ULL;
constexpr u64 k2 = 0x9ae16a3b2f90404fULL;
constexpr u64 k3 = 0xc949d7c7509e6557ULL;
constexpr u64 kMul = 0x9ddfea08eb382d69ULL;

// The hash reads its input as little-endian words, whatever the machine's order.
u64 fetch64(const unsigned char* p) {
    u64 value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

u64 fetch32(const unsigned char* p) {
    return u64{p[0]} | u64{p[1]} << 8 | u64{p[2]} << 16 | u64{p[3]} << 24;
}

u64 rotate(u64 value, int shift) {
    return shift == 0 ? value : (value >> shift) | (value << (64 - shift));
}

u64 shift_mix(u64 value) { return value ^ (value >> 47); }

// Murmur-inspired mixing of 128 bits down to 64.
u64 hash16(u64 low, u64 high) {
    u64 a = (low ^ high) * kMul;
    a ^= a >> 47;
    u64 b = (high ^ a) * kMul;
    b ^= b >> 47;
    return b * kMul;
}

u64 hash_up_to_16(const unsigned char* s, size_t len) {
    if (len > 8) {
        const u64 a = fetch64(s);
        const u64 b = fetch64(s + len - 8);
        // len is 9 to 16 here, so the rotation is never by 0 or 64
        return hash16(a, rotate(b + len, static_cast<int>(len))) ^ b;
    }
    if (len >= 4) {
        const u64 a = fetch32(s);
        return hash16(len + (a << 3), fetch32(s + len - 4));
    }
    if (len > 0) {
        const uint32_t y = uint32_t{s[0]} + (uint32_t{s[len >> 1]} << 8);
        const uint32_t z = static_cast<uint32_t>(len) + (uint32_t{s[len - 1]} << 2);
        return shift_mix(y * k2 ^ z * k3) * k2;
    }
    return k2;
}

// Sixteen bytes of state from 32 bytes of input and two seeds.
Pair weak_hash32(const unsigned char* s, u64 a, u64 b) {
    const u64 w = fetch64(s), x = fetch64(s + 8), y = fetch64(s + 16), z = fetch64(s + 24);
    a += w;
    b = rotate(b + a + z, 21);
    const u64 c = a;
    a += x;
    a += y;
    b += rotate(a, 44);
    return {a + z, b + c};
}

// Inputs shorter than 128 bytes (after the seed's 16).
Pair city_murmur(const unsigned char* s, size_t len, Pair seed) {
    u64 a = seed.first, b = seed.second, c, d;
    if (len <= 16) {
        a = shift_mix(a * k1) * k1;
        c = b * k1 + hash_up_to_16(s, len);
        d = shift_mix(a + (len >= 8 ? fetch64(s) : c));
    } else {
        c = hash16(fetch64(s + len - 8) + k1, a);
        d = hash16(b + len, c + fetch64(s + len - 16));
        a += d;
        for (size_t left = len - 16;; left -= 16, s += 16) {
            a ^= shift_mix(fetch64(s) * k1) * k1;
            a *= k1;
            b ^= a;
            c ^= shift_mix(fetch64(s + 8) * k1) * k1;
            c *= k1;
            d ^= c;
            if (left <= 16) break;
        }
    }
    a = hash16(a, c);
    b = hash16(d, b);
    return {a ^ b, hash16(b, a)};
}

Pair city_hash128_with_seed(const unsigned char* s, size_t len, Pair seed) {
    if (len < 128) return city_murmur(s, len, seed);
    u64 x = seed.first, y = seed.second, z = len * k1;
    Pair v, w;
    v.first = rotate(y ^ k1, 49) * k1 + fetch64(s);
    v.second = rotate(v.first, 42) * k1 + fetch64(s + 8);
    w.first = rotate(y + z, 35) * k1 + x;
    w.second = rotate(x + fetch64(s + 88), 53) * k1;
    // 128 bytes a round, as two steps of 64
    do {
        for (int step = 0; step < 2; ++step) {
            x = rotate(x + y + v.first + fetch64(s + 16), 37) * k1;
            y = rotate(y + v.second + fetch64(s + 48), 42) * k1;
            x ^= w.second;
            y ^= v.first;
            z = rotate(z ^ w.first, 33);
            v = weak_hash32(s, v.second * k1, x + w.first);
            w = weak_hash32(s + 32, z + w.second, y);
            std::swap(z, x);
            s += 64;
        }
        len -= 128;
    } while (len >= 128);
    y += rotate(w.first, 37) * k0 + z;
    x += rotate(v.first + z, 49) * k0;
    // The last 0 to 127 bytes, in up to four pieces of 32 taken from the end.
    for (size_t done = 0; done < len;) {
        done += 32;
        y = rotate(y - x, 42) * k0 + v.second;
        w.first += fetch64(s + len - done + 16);
        x = rotate(x, 49) * k0 + w.first;
        w.first += v.first;
        v = weak_hash32(s + len - done, v.first, v.second);
    }
    x = hash16(x, v.first);
    y = hash16(y, w.first);
    return {hash16(x + v.second, w.second) + y, hash16(x + w.second, y + v.second)};
}

Pair city_hash128(const unsigned char* s, size_t len) {
    if (len >= 16) return city_hash128_with_seed(s + 16, len - 16, {fetch64(s) ^ k3, fetch64(s + 8)});
    if (len >= 8) return city_hash128_with_seed(nullptr, 0, {fetch64(s) ^ (len * k0), fetch64(s + len - 8) ^ k1});
    return city_hash128_with_seed(s, len, {k0, k1});
}

// Inputs at least this long are hashed with the interpreter lock released.
constexpr Py_ssize_t kReleaseLockFrom = 1 << 16;

PyObject* py_cityhash128(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[1];
    if (!bw::bind({"cityhash128", {"data"}, 1}, args, nargs, kwnames, values)) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(values[0], &view, PyBUF_SIMPLE) < 0) return nullptr;
    const auto* data = static_cast<const unsigned char*>(view.buf);
    const auto size = static_cast<size_t>(view.len);
    Pair hash;
    if (view.len >= kReleaseLockFrom) {
        Py_BEGIN_ALLOW_THREADS
        hash = city_hash128(data, size);
        Py_END_ALLOW_THREADS
    } else {
        hash = city_hash128(data, size);
    }
    PyBuffer_Release(&view);
    // As ClickHouse stores it: the low half, then the high half, each little-endian.
    unsigned char out[16];
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<unsigned char>(hash.first >> (8 * i));
        out[8 + i] = static_cast<unsigned char>(hash.second >> (8 * i));
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out), sizeof out);
}

PyMethodDef functions[] = {
    {"cityhash128", bw::as_cfunction(py_cityhash128), METH_FASTCALL | METH_KEYWORDS,
     "cityhash128(data)\n--\n\n"
     "The CityHash128 (version 1.0.2) of a bytes-like object, as the 16 bytes that begin each of\n"
     "ClickHouse's compressed blocks: the low 64 bits, then the high 64 bits, each little-endian."},
    {},
};

PyModuleDef_Slot slots[] = {
    {},
};

PyModuleDef definition = bw::module_def("checksum", "The checksum of ClickHouse's compressed blocks.", functions, slots);

}  // namespace

PyMODINIT_FUNC PyInit_checksum() { return PyModuleDef_Init(&definition); }
