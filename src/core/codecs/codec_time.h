// Codec families for dates and times: Date, Date32, DateTime, DateTime64, Time and Time64. Included
// only by codecs.cpp.
//
// Values are datetime.date, datetime.datetime and datetime.timedelta. The stored instants are UTC; a
// column's time zone (the `tzinfo` parameter) only says how to show them. A column with a zone reads
// aware datetimes in that zone, one without reads naive datetimes that mean UTC. Writing takes aware
// datetimes in any zone and naive ones as wall time in the column's zone, or as UTC when the column
// has none. A precision finer than the microsecond (7 to 9 digits) reads every value as the
// brackwell.values type that keeps the nanoseconds, NanoDatetime or NanoTimedelta.
// Nothing is rounded: a value finer or beyond what the type holds is refused.
#pragma once
#include "core/codecs/codec.h"
#include "core/types/families.h"

#include <atomic>
#include <cstdio>
#include <limits>
#include <type_traits>

namespace {

namespace calendar {

constexpr int64_t us_per_second = 1'000'000;
constexpr int64_t seconds_per_day = 86'400;
constexpr int64_t us_per_day = seconds_per_day * us_per_second;

template <typename Int>
constexpr Int floor_div(Int a, std::type_identity_t<Int> b) {
    return a / b - ((a % b != 0) && ((a % b < 0) != (b < 0)));
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and back (Howard Hinnant's
// algorithms, exact for every date Python can represent).
constexpr int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const int64_t era = floor_div(year, 400);
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

struct Civil {
    int year, month, day;
};

constexpr Civil civil_from_days(int64_t days) {
    days += 719468;
    const int64_t era = floor_div(days, 146097);
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    const auto day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    const auto month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    return {static_cast<int>(static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2)), month, day};
}

// The days datetime.date can represent.
constexpr int64_t first_python_day = days_from_civil(1, 1, 1);
constexpr int64_t last_python_day = days_from_civil(9999, 12, 31);

constexpr int64_t power_of_ten(int exponent) {
    int64_t result = 1;
    while (exponent-- > 0) result *= 10;
    return result;
}

// "YYYY-MM-DD" for a day number, or "YYYY-MM-DD hh:mm:ss[.fraction]" for `ticks` of 10^-digits
// seconds since the epoch: the ends of a type's range in messages.
struct Text {
    char text[48];
};

Text format_day(int64_t days) {
    const Civil date = civil_from_days(days);
    Text out;
    std::snprintf(out.text, sizeof out.text, "%04d-%02d-%02d", date.year, date.month, date.day);
    return out;
}

Text format_ticks(int64_t ticks, int digits) {
    const int64_t per_second = power_of_ten(digits);
    const int64_t seconds = floor_div(ticks, per_second);
    const int64_t fraction = ticks - seconds * per_second;
    const int64_t days = floor_div(seconds, seconds_per_day);
    const auto in_day = static_cast<int>(seconds - days * seconds_per_day);
    Text out = format_day(days);
    const std::size_t used = std::strlen(out.text);
    std::snprintf(out.text + used, sizeof out.text - used, " %02d:%02d:%02d", in_day / 3600, in_day / 60 % 60,
                  in_day % 60);
    if (digits) {
        const std::size_t end = std::strlen(out.text);
        std::snprintf(out.text + end, sizeof out.text - end, ".%0*lld", digits, static_cast<long long>(fraction));
    }
    return out;
}

}  // namespace calendar

// A value type of brackwell.values that keeps nanoseconds (NanoDatetime, NanoTimedelta), imported on
// first use, and where its instances keep them: the `_nanosecond` slot, found once through the
// class's member descriptor and then read and written in place, as the descriptor itself does (a
// setattr or getattr per value would cost more than making the value).
class NanoClass {
public:
    constexpr NanoClass(const char* name, PyTypeObject* PyDateTime_CAPI::* base)
        : class_("brackwell.values", name), base_(base) {}

    // The class, borrowed, or null with an exception. It is checked once to be what the codec makes
    // and reads: a subclass of its datetime type with an object slot of its own named _nanosecond.
    PyTypeObject* get() {
        PyObject* found = class_.get();
        if (!found || offset_.load(std::memory_order_acquire)) return reinterpret_cast<PyTypeObject*>(found);
        PyTypeObject* base = PyDateTimeAPI->*base_;
        auto* type = reinterpret_cast<PyTypeObject*>(found);
        if (!PyType_Check(found) || !PyType_IsSubtype(type, base)) {
            PyErr_Format(PyExc_TypeError, "brackwell.values holds %.200R where a subclass of %s belongs", found,
                         base->tp_name);
            return nullptr;
        }
        bw::Ref slot = bw::Ref::steal(PyObject_GetAttr(found, names.nanosecond_slot));
        if (!slot) return nullptr;
        const PyMemberDef* member = Py_IS_TYPE(slot.get(), &PyMemberDescr_Type)
                                        ? reinterpret_cast<PyMemberDescrObject*>(slot.get())->d_member
                                        : nullptr;
        if (!member || member->type != Py_T_OBJECT_EX || member->offset < base->tp_basicsize ||
            member->offset + static_cast<Py_ssize_t>(sizeof(PyObject*)) > type->tp_basicsize ||
            !PyType_IsSubtype(type, PyDescr_TYPE(slot.get()))) {
            PyErr_Format(PyExc_TypeError, "%.200s._nanosecond must be a slot of its own", type->tp_name);
            return nullptr;
        }
        offset_.store(member->offset, std::memory_order_release);  // the same in every thread that gets here
        return type;
    }

    // The slot of an instance of the class (or of a subclass), once get() has found it.
    PyObject*& slot(PyObject* value) const {
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(value) + offset_.load(std::memory_order_relaxed));
    }

private:
    bw::ImportedClass class_;
    PyTypeObject* PyDateTime_CAPI::* base_;
    std::atomic<Py_ssize_t> offset_{0};
};

NanoClass nano_datetime_class{"NanoDatetime", &PyDateTime_CAPI::DateTimeType};
NanoClass nano_timedelta_class{"NanoTimedelta", &PyDateTime_CAPI::DeltaType};

// `value`, a new instance of `nano` that get() has returned, given its nanoseconds past the microsecond.
PyObject* with_nanoseconds(bw::Ref value, const NanoClass& nano, int64_t nanoseconds) {
    PyObject* count = value ? PyLong_FromLongLong(nanoseconds) : nullptr;
    if (!count) return nullptr;
    Py_XSETREF(nano.slot(value.get()), count);
    return value.release();
}

// The nanoseconds past the microsecond that `value` carries when it is of the type `nano` (0 for
// any other value), or -1 with an exception.
int64_t nanoseconds_of(PyObject* value, NanoClass& nano) {
    PyTypeObject* type = nano.get();
    if (!type) return -1;
    if (!PyObject_TypeCheck(value, type)) return 0;
    PyObject* count = nano.slot(value);
    if (!count) {
        PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '_nanosecond'", Py_TYPE(value)->tp_name);
        return -1;
    }
    const long nanoseconds = PyLong_Check(count) ? PyLong_AsLong(count) : -1;
    if (nanoseconds >= 0 && nanoseconds <= 999) return nanoseconds;
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "%.200s holds %R nanoseconds past its microsecond, expected 0 to 999",
                     Py_TYPE(value)->tp_name, count);
    }
    return -1;
}

// Nanoseconds as ticks of 10^-precision seconds, if they are a whole number of ticks.
bool ticks_from_ns(__int128 ns, int precision, __int128* out) {
    const int64_t ns_per_tick = calendar::power_of_ten(9 - precision);
    if (ns % ns_per_tick) return false;
    *out = ns / ns_per_tick;
    return true;
}

// What a value finer than its type's precision is refused with.
Refused refuse_finer(const CodecObject& codec, const TypeParams& params, PyObject* value, int precision) {
    return precision ? refuse_value(codec, params, value, "it holds %d fractional digits of a second", precision)
                     : refuse_value(codec, params, value, "it holds whole seconds");
}

// A datetime for `us` microseconds since the epoch, which must lie within datetime's range: naive
// (meaning UTC) when `tz` is None, of the datetime subclass `type` if given, else aware in `tz`.
PyObject* datetime_from_us(int64_t us, PyObject* tz, PyTypeObject* type = nullptr) {
    using namespace calendar;
    const int64_t days = floor_div(us, us_per_day);
    const int64_t in_day = us - days * us_per_day;
    const Civil date = civil_from_days(days);
    const auto second = static_cast<int>(in_day / us_per_second);
    const auto micro = static_cast<int>(in_day % us_per_second);
    if (tz == Py_None) {
        return PyDateTimeAPI->DateTime_FromDateAndTime(date.year, date.month, date.day, second / 3600, second / 60 % 60,
                                                      second % 60, micro, Py_None,
                                                      type ? type : PyDateTimeAPI->DateTimeType);
    }
    bw::Ref utc = bw::Ref::steal(PyDateTimeAPI->DateTime_FromDateAndTime(date.year, date.month, date.day, second / 3600,
                                                                        second / 60 % 60, second % 60, micro, tz,
                                                                        PyDateTimeAPI->DateTimeType));
    if (!utc) return nullptr;
    return call_method(names.fromutc, tz, utc.get());
}

// datetime_from_us, `ns` nanoseconds later, as a NanoDatetime.
PyObject* nano_datetime_from_ns(int64_t us, int64_t ns, PyObject* tz) {
    PyTypeObject* type = nano_datetime_class.get();
    if (!type) return nullptr;
    if (tz == Py_None) return with_nanoseconds(bw::Ref::steal(datetime_from_us(us, tz, type)), nano_datetime_class, ns);
    // The zone's fromutc is given a plain datetime: with a NanoDatetime it would run the arithmetic of
    // brackwell.values.
    bw::Ref plain = bw::Ref::steal(datetime_from_us(us, tz));
    if (!plain) return nullptr;
    PyObject* dt = plain.get();
    return with_nanoseconds(
        bw::Ref::steal(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
            PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt), PyDateTime_DATE_GET_HOUR(dt),
            PyDateTime_DATE_GET_MINUTE(dt), PyDateTime_DATE_GET_SECOND(dt), PyDateTime_DATE_GET_MICROSECOND(dt),
            PyDateTime_DATE_GET_TZINFO(dt), PyDateTime_DATE_GET_FOLD(dt), type)),
        nano_datetime_class, ns);
}

bool in_python_range(int64_t us) {
    using namespace calendar;
    return us >= first_python_day * us_per_day && us < (last_python_day + 1) * us_per_day;
}

// Microseconds since the epoch of a datetime: an aware one at its own UTC offset, a naive one as
// wall time in `tz`, or as UTC when `tz` is None.
bool us_from_datetime(PyObject* dt, PyObject* tz, int64_t* out) {
    using namespace calendar;
    bw::Ref offset = bw::Ref::borrow(Py_None);
    if (PyDateTime_DATE_GET_TZINFO(dt) != Py_None) offset = bw::Ref::steal(call_method(names.utcoffset, dt));
    if (offset && offset.get() == Py_None && tz != Py_None) offset = bw::Ref::steal(call_method(names.utcoffset, tz, dt));
    if (!offset) return false;
    const int64_t days = days_from_civil(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt));
    const int64_t seconds = PyDateTime_DATE_GET_HOUR(dt) * 3600 + PyDateTime_DATE_GET_MINUTE(dt) * 60 +
                            PyDateTime_DATE_GET_SECOND(dt);
    int64_t us = (days * seconds_per_day + seconds) * us_per_second + PyDateTime_DATE_GET_MICROSECOND(dt);
    if (offset.get() != Py_None) {
        if (!PyDelta_Check(offset.get())) {
            PyErr_Format(PyExc_TypeError, "tzinfo.utcoffset() returned %.200s, expected timedelta",
                         Py_TYPE(offset.get())->tp_name);
            return false;
        }
        // datetime checks this range only when it calls utcoffset() itself; a far larger offset
        // would overflow the arithmetic below.
        const int offset_days = PyDateTime_DELTA_GET_DAYS(offset.get());
        if (offset_days < -1 || offset_days > 0 ||
            (offset_days == -1 && PyDateTime_DELTA_GET_SECONDS(offset.get()) == 0 &&
             PyDateTime_DELTA_GET_MICROSECONDS(offset.get()) == 0)) {
            PyErr_Format(PyExc_ValueError,
                         "offset must be a timedelta strictly between -timedelta(hours=24) and "
                         "timedelta(hours=24), not %R.",
                         offset.get());
            return false;
        }
        us -= (PyDateTime_DELTA_GET_DAYS(offset.get()) * seconds_per_day + PyDateTime_DELTA_GET_SECONDS(offset.get())) *
                  us_per_second +
              PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
    }
    *out = us;
    return true;
}

// The `tzinfo` parameter: None or a datetime.tzinfo. Returns it borrowed, or null with TypeError.
PyObject* zone_param(const CodecObject& codec, const TypeParams& params) {
    PyObject* tz = none_if_null(params.tzinfo);
    if (tz == Py_None || PyTZInfo_Check(tz)) return tz;
    PyErr_Format(PyExc_TypeError, "%s codec needs its tzinfo as a datetime.tzinfo or None, got %.200R",
                 codec.kind->name, tz);
    return nullptr;
}

bw::LoadedClass zone_info_class{"_zoneinfo", "ZoneInfo"};

// Whether reading a time in the `tzinfo` zone runs nothing but the standard library's C code: no zone,
// a datetime.timezone or a zoneinfo.ZoneInfo, exactly (both types are immutable and their instances
// have no attributes of their own). Any other zone's fromutc, Python code perhaps, is called while
// the stream is read value by value.
bool converts_without_python(const TypeParams& params) {
    PyObject* tz = none_if_null(params.tzinfo);
    if (tz == Py_None || Py_IS_TYPE(tz, Py_TYPE(PyDateTime_TimeZone_UTC))) return true;
    PyObject* zone_info = zone_info_class.get();
    return zone_info && Py_IS_TYPE(tz, reinterpret_cast<PyTypeObject*>(zone_info));
}

// Date (UInt16) and Date32 (Int32): days since 1970-01-01, within ClickHouse's range for the type.
template <bool Wide>
struct DateFamily {
    static constexpr Py_ssize_t width = Wide ? 4 : 2;
    static constexpr bool text = false;
    static constexpr int64_t first_day = Wide ? calendar::days_from_civil(1900, 1, 1) : 0;
    static constexpr int64_t last_day = Wide ? calendar::days_from_civil(2299, 12, 31) : 0xffff;

    template <typename Source>
    static PyObject* read(const CodecObject& codec, Source& source, const TypeParams&) {
        const char* data = source.take(width);
        if (!data) return nullptr;
        const uint64_t raw = load_le(data, width);
        const int64_t days = Wide ? static_cast<int32_t>(raw) : static_cast<int64_t>(raw);
        if (days < calendar::first_python_day || days > calendar::last_python_day) {
            PyErr_Format(PyExc_ValueError, "%s value %lld (days since 1970-01-01) is outside the range of datetime.date",
                         codec.kind->name, static_cast<long long>(days));
            return nullptr;
        }
        const calendar::Civil date = calendar::civil_from_days(days);
        return PyDate_FromDate(date.year, date.month, date.day);
    }

    static PyObject* write(const CodecObject& codec, PyObject* value, const TypeParams& params) {
        // A datetime is a date too, but writing one would drop its time of day.
        if (!PyDate_Check(value) || PyDateTime_Check(value)) return refuse_type(codec, "a date", value);
        const int64_t days =
            calendar::days_from_civil(PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value));
        if (days < first_day || days > last_day) {
            return refuse_value(codec, params, value, "it holds %s to %s", calendar::format_day(first_day).text,
                                calendar::format_day(last_day).text);
        }
        char out[width];
        store_le(static_cast<uint64_t>(days), out, width);
        return PyBytes_FromStringAndSize(out, width);
    }

    static PyObject* write_default(const CodecObject&, const TypeParams&) { return zero_bytes(width); }
};

// DateTime(['zone']): UInt32 seconds since the epoch.
struct DateTime {
    static constexpr Py_ssize_t width = 4;
    static constexpr bool text = false;

    static bool reads_alike_from_memory(const CodecObject&, const TypeParams& params) {
        return converts_without_python(params);
    }

    template <typename Source>
    static PyObject* read(const CodecObject& codec, Source& source, const TypeParams& params) {
        PyObject* tz = zone_param(codec, params);
        if (!tz) return nullptr;
        const char* data = source.take(width);
        if (!data) return nullptr;
        const auto seconds = static_cast<int64_t>(load_le(data, width));
        return datetime_from_us(seconds * calendar::us_per_second, tz);
    }

    static PyObject* write(const CodecObject& codec, PyObject* value, const TypeParams& params) {
        PyObject* tz = zone_param(codec, params);
        if (!tz) return nullptr;
        if (!PyDateTime_Check(value)) return refuse_type(codec, "a datetime", value);
        int64_t us;
        if (!us_from_datetime(value, tz, &us)) return nullptr;
        if (us % calendar::us_per_second) return refuse_value(codec, params, value, "it holds whole seconds");
        const int64_t seconds = us / calendar::us_per_second;
        constexpr int64_t last = std::numeric_limits<uint32_t>::max();
        if (seconds < 0 || seconds > last) {
            return refuse_value(codec, params, value, "it holds %s to %s UTC", calendar::format_ticks(0, 0).text,
                                calendar::format_ticks(last, 0).text);
        }
        char out[width];
        store_le(static_cast<uint64_t>(seconds), out, width);
        return PyBytes_FromStringAndSize(out, width);
    }

    static PyObject* write_default(const CodecObject& codec, const TypeParams& params) {
        return zone_param(codec, params) ? zero_bytes(width) : nullptr;
    }

    static PyObject* describe(const CodecObject& codec, const TypeParams& params) {
        PyObject* tz = none_if_null(params.tzinfo);
        if (tz == Py_None) return Py_NewRef(codec.name);
        return PyUnicode_FromFormat("%U('%S')", codec.name, tz);
    }
};

// DateTime64(precision[, 'zone']): Int64 ticks of 10^-precision seconds since the epoch, within
// ClickHouse's range for the type (1900-01-01 to 2299-12-31, and what an Int64 holds).
struct DateTime64 {
    static constexpr Py_ssize_t width = 8;
    static constexpr bool text = false;

    static bool reads_alike_from_memory(const CodecObject&, const TypeParams& params) {
        return converts_without_python(params);
    }

    static bool precision_of(const CodecObject& codec, const TypeParams& params, int* out) {
        long precision;
        if (!int_param(codec, params.precision, "precision", 0, bw::types::max_datetime64_precision, &precision)) return false;
        *out = static_cast<int>(precision);
        return true;
    }

    template <typename Source>
    static PyObject* read(const CodecObject& codec, Source& source, const TypeParams& params) {
        int precision;
        PyObject* tz = zone_param(codec, params);
        if (!tz || !precision_of(codec, params, &precision)) return nullptr;
        const char* data = source.take(width);
        if (!data) return nullptr;
        const auto ticks = static_cast<int64_t>(load_le(data, width));
        const __int128 ns = static_cast<__int128>(ticks) * calendar::power_of_ten(9 - precision);
        const __int128 us = calendar::floor_div<__int128>(ns, 1000);
        if (us < std::numeric_limits<int64_t>::min() || us > std::numeric_limits<int64_t>::max() ||
            !in_python_range(static_cast<int64_t>(us))) {
            bw::Ref type = bw::Ref::steal(describe(codec, params));
            if (type) {
                PyErr_Format(PyExc_ValueError, "%U value %lld is outside the range of datetime.datetime", type.get(),
                             static_cast<long long>(ticks));
            }
            return nullptr;
        }
        if (precision <= 6) return datetime_from_us(static_cast<int64_t>(us), tz);
        return nano_datetime_from_ns(static_cast<int64_t>(us), static_cast<int64_t>(ns - us * 1000), tz);
    }

    static PyObject* write(const CodecObject& codec, PyObject* value, const TypeParams& params) {
        int precision;
        PyObject* tz = zone_param(codec, params);
        if (!tz || !precision_of(codec, params, &precision)) return nullptr;
        if (!PyDateTime_Check(value)) return refuse_type(codec, "a datetime", value);
        int64_t us;
        if (!us_from_datetime(value, tz, &us)) return nullptr;
        const int64_t ns = nanoseconds_of(value, nano_datetime_class);
        if (ns < 0) return nullptr;
        __int128 ticks;
        if (!ticks_from_ns(static_cast<__int128>(us) * 1000 + ns, precision, &ticks)) {
            return refuse_finer(codec, params, value, precision);
        }
        const __int128 per_second = calendar::power_of_ten(precision);
        const __int128 first = calendar::days_from_civil(1900, 1, 1) * calendar::seconds_per_day * per_second;
        const __int128 last = std::min<__int128>(
            calendar::days_from_civil(2300, 1, 1) * calendar::seconds_per_day * per_second - 1,
            std::numeric_limits<int64_t>::max());
        if (ticks < first || ticks > last) {
            return refuse_value(codec, params, value, "it holds %s to %s UTC",
                                calendar::format_ticks(static_cast<int64_t>(first), precision).text,
                                calendar::format_ticks(static_cast<int64_t>(last), precision).text);
        }
        char out[width];
        store_le(static_cast<uint64_t>(static_cast<int64_t>(ticks)), out, width);
        return PyBytes_FromStringAndSize(out, width);
    }

    static PyObject* write_default(const CodecObject& codec, const TypeParams& params) {
        int precision;
        return zone_param(codec, params) && precision_of(codec, params, &precision) ? zero_bytes(width) : nullptr;
    }

    static PyObject* describe(const CodecObject& codec, const TypeParams& params) {
        PyObject* precision = none_if_null(params.precision);
        PyObject* tz = none_if_null(params.tzinfo);
        if (tz == Py_None) return PyUnicode_FromFormat("%U(%S)", codec.name, precision);
        return PyUnicode_FromFormat("%U(%S, '%S')", codec.name, precision, tz);
    }
};

// Time: Int32 seconds; Time64(precision): Int64 ticks of 10^-precision seconds. A time of day or a
// duration, negative or beyond a day, within ClickHouse's range of -999:59:59 to 999:59:59 (and the
// precision's fraction); any stored value a timedelta holds is read.
template <bool Wide>
struct TimeFamily {
    static constexpr Py_ssize_t width = Wide ? 8 : 4;
    static constexpr bool text = false;
    static constexpr int64_t hours = 1000;  // the first whole hour past the range

    static bool precision_of(const CodecObject& codec, const TypeParams& params, int* out) {
        long precision = 0;
        if (Wide && !int_param(codec, params.precision, "precision", 0, bw::types::max_time64_precision, &precision)) {
            return false;
        }
        *out = static_cast<int>(precision);
        return true;
    }

    template <typename Source>
    static PyObject* read(const CodecObject& codec, Source& source, const TypeParams& params) {
        int precision;
        if (!precision_of(codec, params, &precision)) return nullptr;
        const char* data = source.take(width);
        if (!data) return nullptr;
        const uint64_t raw = load_le(data, width);
        const int64_t ticks = Wide ? static_cast<int64_t>(raw) : static_cast<int32_t>(raw);
        const __int128 ns = static_cast<__int128>(ticks) * calendar::power_of_ten(9 - precision);
        const __int128 us = calendar::floor_div<__int128>(ns, 1000);
        const __int128 days = calendar::floor_div<__int128>(us, calendar::us_per_day);
        // timedelta's own limit, in days either way
        if (days < -999999999 || days > 999999999) {
            bw::Ref type = bw::Ref::steal(describe(codec, params));
            if (type) {
                PyErr_Format(PyExc_ValueError, "%U value %lld is outside the range of datetime.timedelta", type.get(),
                             static_cast<long long>(ticks));
            }
            return nullptr;
        }
        const auto in_day = static_cast<int64_t>(us - days * calendar::us_per_day);
        const int seconds = static_cast<int>(in_day / calendar::us_per_second);
        const int micro = static_cast<int>(in_day % calendar::us_per_second);
        if (precision <= 6) return PyDelta_FromDSU(static_cast<int>(days), seconds, micro);
        PyTypeObject* type = nano_timedelta_class.get();
        if (!type) return nullptr;
        return with_nanoseconds(
            bw::Ref::steal(PyDateTimeAPI->Delta_FromDelta(static_cast<int>(days), seconds, micro, 1, type)),
            nano_timedelta_class, static_cast<int64_t>(ns - us * 1000));
    }

    static PyObject* write(const CodecObject& codec, PyObject* value, const TypeParams& params) {
        int precision;
        if (!precision_of(codec, params, &precision)) return nullptr;
        if (!PyDelta_Check(value)) return refuse_type(codec, "a timedelta", value);
        const int64_t extra_ns = nanoseconds_of(value, nano_timedelta_class);
        if (extra_ns < 0) return nullptr;
        const __int128 us = (static_cast<__int128>(PyDateTime_DELTA_GET_DAYS(value)) * calendar::seconds_per_day +
                             PyDateTime_DELTA_GET_SECONDS(value)) *
                                calendar::us_per_second +
                            PyDateTime_DELTA_GET_MICROSECONDS(value);
        __int128 ticks;
        if (!ticks_from_ns(us * 1000 + extra_ns, precision, &ticks)) return refuse_finer(codec, params, value, precision);
        const __int128 last = hours * 3600 * calendar::power_of_ten(precision) - 1;
        if (ticks < -last || ticks > last) {
            const int64_t per_second = calendar::power_of_ten(precision);
            const auto whole = static_cast<long long>(last / per_second);
            const auto fraction = static_cast<long long>(last % per_second);
            char end[48];
            std::snprintf(end, sizeof end, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
            if (precision) {
                const std::size_t used = std::strlen(end);
                std::snprintf(end + used, sizeof end - used, ".%0*lld", precision, fraction);
            }
            return refuse_value(codec, params, value, "it holds -%s to %s", end, end);
        }
        char out[width];
        store_le(static_cast<uint64_t>(static_cast<int64_t>(ticks)), out, width);
        return PyBytes_FromStringAndSize(out, width);
    }

    static PyObject* write_default(const CodecObject& codec, const TypeParams& params) {
        int precision;
        return precision_of(codec, params, &precision) ? zero_bytes(width) : nullptr;
    }

    static PyObject* describe(const CodecObject& codec, const TypeParams& params) {
        if (!Wide) return Py_NewRef(codec.name);
        return PyUnicode_FromFormat("%U(%S)", codec.name, none_if_null(params.precision));
    }
};

}  // namespace
