"""Values finer than the standard library's: a datetime and a timedelta that keep nanoseconds.

ClickHouse's DateTime64(7..9) and Time64(7..9) count in ticks of 100, 10 or 1 nanoseconds, and
datetime and timedelta stop at the microsecond. Every value of such a column is read as a
`NanoDatetime` or a `NanoTimedelta`: the standard type, whose fields hold the time down to the
microsecond, plus the nanoseconds past it (0 to 999). Either is a drop-in datetime or timedelta:
it compares, hashes, adds and subtracts with the nanoseconds counted, equals the plain value when it
has none, pickles and copies, and prints all nine digits of the fraction:

    >>> NanoDatetime(2021, 10, 31, 1, 30, 0, 123456, nanosecond=789).isoformat()
    '2021-10-31T01:30:00.123456789'
    >>> str(NanoTimedelta(seconds=-1, nanoseconds=1))
    '-1 day, 23:59:59.000000001'

Writing takes them as well as plain datetimes and timedeltas, which have no nanoseconds. (A plain
datetime's own arithmetic stays plain: datetime + NanoTimedelta drops the nanoseconds, as a datetime
cannot hold them, either way round.)

Also here: the JSON form of any value brackwell reads (`json_value`), which `dump --json` prints and
Dynamic and JSON columns take as Arrow data, and ClickHouse's text of a Time value (`time_text`).
"""
import datetime
import math
import operator
from typing import Any, Self, SupportsIndex, overload

__all__ = ["NanoDatetime", "NanoTimedelta"]

_NS_PER_US = 1000


def _check_nanosecond(value: SupportsIndex) -> int:
    nanosecond = operator.index(value)
    if not 0 <= nanosecond <= 999:
        raise ValueError(f"nanosecond must be in 0..999, not {nanosecond}")
    return nanosecond


def _nanosecond_of(value: datetime.datetime | datetime.timedelta) -> int:
    return value._nanosecond if isinstance(value, (NanoDatetime, NanoTimedelta)) else 0


def _divide_to_even(numerator: int, denominator: int) -> int:
    """numerator / denominator rounded to the nearest int, halves to even, as timedelta rounds."""
    if denominator < 0:
        numerator, denominator = -numerator, -denominator
    quotient, remainder = divmod(numerator, denominator)
    if 2 * remainder > denominator or (2 * remainder == denominator and quotient % 2):
        quotient += 1
    return quotient


def _total_ns(delta: datetime.timedelta) -> int:
    return ((delta.days * 86_400 + delta.seconds) * 1_000_000 + delta.microseconds) * _NS_PER_US + _nanosecond_of(delta)


class NanoDatetime(datetime.datetime):
    """A datetime.datetime with `nanosecond` (0 to 999): the nanoseconds past its microsecond."""

    __slots__ = ("_nanosecond",)
    _nanosecond: int

    def __new__(cls, year: int, month: int, day: int, hour: int = 0, minute: int = 0, second: int = 0,
                microsecond: int = 0, tzinfo: datetime.tzinfo | None = None, *, fold: int = 0,
                nanosecond: SupportsIndex = 0) -> Self:
        self = super().__new__(cls, year, month, day, hour, minute, second, microsecond, tzinfo, fold=fold)
        self._nanosecond = _check_nanosecond(nanosecond)
        return self

    @classmethod
    def from_datetime(cls, value: datetime.datetime, nanosecond: SupportsIndex = 0) -> Self:
        """`value` with `nanosecond` nanoseconds past its microsecond."""
        return cls(value.year, value.month, value.day, value.hour, value.minute, value.second, value.microsecond,
                   value.tzinfo, fold=value.fold, nanosecond=nanosecond)

    @classmethod
    def fromisoformat(cls, date_string: str) -> Self:
        """As datetime.fromisoformat, with the fraction's digits down to the nanosecond."""
        plain = datetime.datetime.fromisoformat(date_string)
        # The first fraction is the time's: the date has none, the UTC offset comes after it.
        separators = [at for at in (date_string.find("."), date_string.find(",")) if at >= 0]
        digits = ""
        if separators:
            start = end = min(separators) + 1
            while end < len(date_string) and date_string[end].isdigit():
                end += 1
            digits = date_string[start:end]
        return cls.from_datetime(plain, int(digits[6:9].ljust(3, "0")))

    @property
    def nanosecond(self) -> int:
        return self._nanosecond

    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[Any, ...]:
        # The fields, not a datetime: protocols before 4 pickle a datetime without its fold.
        return (_rebuild_datetime, (self.year, self.month, self.day, self.hour, self.minute, self.second,
                                    self.microsecond, self.tzinfo, self.fold, self._nanosecond))

    def _plain(self) -> datetime.datetime:
        return datetime.datetime(self.year, self.month, self.day, self.hour, self.minute, self.second,
                                 self.microsecond, self.tzinfo, fold=self.fold)

    # Comparisons: the standard comparison of the microsecond values, then the nanoseconds.
    def _compare(self, other: object) -> int | None:
        if not isinstance(other, datetime.datetime):
            return None
        if datetime.datetime.__eq__(self, other) is True:
            return self._nanosecond - _nanosecond_of(other)
        return -1 if datetime.datetime.__lt__(self, other) else 1

    # A value against itself answers at once: writers ask `value != value` of every row (NaN is null).
    def __eq__(self, other: object) -> bool:
        if other is self:
            return True
        if not isinstance(other, datetime.datetime):
            return NotImplemented
        return datetime.datetime.__eq__(self, other) is True and self._nanosecond == _nanosecond_of(other)

    def __ne__(self, other: object) -> bool:
        if other is self:
            return False
        equal = self.__eq__(other)
        return equal if equal is NotImplemented else not equal

    def __lt__(self, other: datetime.date) -> bool:
        order = self._compare(other)
        return NotImplemented if order is None else order < 0

    def __le__(self, other: datetime.date) -> bool:
        order = self._compare(other)
        return NotImplemented if order is None else order <= 0

    def __gt__(self, other: datetime.date) -> bool:
        order = self._compare(other)
        return NotImplemented if order is None else order > 0

    def __ge__(self, other: datetime.date) -> bool:
        order = self._compare(other)
        return NotImplemented if order is None else order >= 0

    def __hash__(self) -> int:
        plain = datetime.datetime.__hash__(self)
        return hash((plain, self._nanosecond)) if self._nanosecond else plain

    # Arithmetic: whole microseconds by the standard type, the nanoseconds carried into them.
    def __add__(self, other: datetime.timedelta) -> Self:
        if not isinstance(other, datetime.timedelta):
            return NotImplemented
        carry, nanosecond = divmod(self._nanosecond + _nanosecond_of(other), _NS_PER_US)
        step = datetime.timedelta(other.days, other.seconds, other.microseconds + carry)
        return self.from_datetime(self._plain() + step, nanosecond)

    __radd__ = __add__

    @overload  # type: ignore[override]
    def __sub__(self, other: datetime.datetime) -> "NanoTimedelta": ...
    @overload
    def __sub__(self, other: datetime.timedelta) -> Self: ...
    def __sub__(self, other: Any) -> Any:
        if isinstance(other, datetime.timedelta):
            return self + NanoTimedelta._from_total(-_total_ns(other))
        if isinstance(other, datetime.datetime):
            other_plain = other._plain() if isinstance(other, NanoDatetime) else other
            delta = self._plain() - other_plain
            return NanoTimedelta._from_total(_total_ns(delta) + self._nanosecond - _nanosecond_of(other))
        return NotImplemented

    def __rsub__(self, other: datetime.datetime) -> "NanoTimedelta":
        if not isinstance(other, datetime.datetime):
            return NotImplemented
        return NanoTimedelta._from_total(-_total_ns(self - other))

    def replace(self, *args: Any, nanosecond: SupportsIndex | None = None, **kwargs: Any) -> Self:
        """datetime.replace, and `nanosecond`."""
        return self.from_datetime(self._plain().replace(*args, **kwargs),
                                  self._nanosecond if nanosecond is None else nanosecond)

    __replace__ = replace

    def astimezone(self, tz: datetime.tzinfo | None = None) -> Self:
        return self.from_datetime(self._plain().astimezone(tz), self._nanosecond)

    def isoformat(self, sep: str = "T", timespec: str = "auto") -> str:
        """As datetime.isoformat; "auto" (the default) and "nanoseconds" give all nine digits of the
        fraction, the other timespecs as datetime gives them."""
        if timespec not in ("auto", "nanoseconds"):
            return self._plain().isoformat(sep, timespec)
        text = self._plain().isoformat(sep, "microseconds")
        end = text.index(".") + 7
        return f"{text[:end]}{self._nanosecond:03d}{text[end:]}"

    def __str__(self) -> str:
        return self.isoformat(" ")

    def __repr__(self) -> str:
        fields = ", ".join(map(str, (self.year, self.month, self.day, self.hour, self.minute, self.second,
                                     self.microsecond)))
        zone = "" if self.tzinfo is None else f", tzinfo={self.tzinfo!r}"
        fold = ", fold=1" if self.fold else ""
        return f"{type(self).__module__}.{type(self).__qualname__}({fields}{zone}{fold}, nanosecond={self._nanosecond})"


def _rebuild_datetime(year: int, month: int, day: int, hour: int, minute: int, second: int, microsecond: int,
                      tzinfo: datetime.tzinfo | None, fold: int, nanosecond: int) -> NanoDatetime:
    return NanoDatetime(year, month, day, hour, minute, second, microsecond, tzinfo, fold=fold, nanosecond=nanosecond)


class NanoTimedelta(datetime.timedelta):
    """A datetime.timedelta with `nanoseconds` (0 to 999): the nanoseconds past its microseconds,
    which count toward the future as its microseconds do (-1 ns is -1 µs and 999 ns)."""

    __slots__ = ("_nanosecond",)
    _nanosecond: int

    def __new__(cls, days: float = 0, seconds: float = 0, microseconds: float = 0, milliseconds: float = 0,
                minutes: float = 0, hours: float = 0, weeks: float = 0, *, nanoseconds: SupportsIndex = 0) -> Self:
        carry, nanosecond = divmod(operator.index(nanoseconds), _NS_PER_US)
        plain = datetime.timedelta(days, seconds, microseconds, milliseconds, minutes, hours, weeks)
        plain += datetime.timedelta(microseconds=carry)
        self = super().__new__(cls, plain.days, plain.seconds, plain.microseconds)
        self._nanosecond = nanosecond
        return self

    @classmethod
    def _from_total(cls, nanoseconds: int) -> "NanoTimedelta":
        microseconds, nanosecond = divmod(nanoseconds, _NS_PER_US)
        return cls(microseconds=microseconds, nanoseconds=nanosecond)

    @property
    def nanoseconds(self) -> int:
        return self._nanosecond

    def total_nanoseconds(self) -> int:
        """The whole duration in nanoseconds, exactly."""
        return _total_ns(self)

    def total_seconds(self) -> float:
        return _total_ns(self) / 1_000_000_000

    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[Any, ...]:
        return (_rebuild_timedelta, (self.days, self.seconds, self.microseconds, self._nanosecond))

    def __eq__(self, other: object) -> bool:
        if other is self:
            return True
        if not isinstance(other, datetime.timedelta):
            return NotImplemented
        return _total_ns(self) == _total_ns(other)

    def __ne__(self, other: object) -> bool:
        if other is self:
            return False
        if not isinstance(other, datetime.timedelta):
            return NotImplemented
        return _total_ns(self) != _total_ns(other)

    def __lt__(self, other: datetime.timedelta) -> bool:
        if not isinstance(other, datetime.timedelta):
            return NotImplemented
        return _total_ns(self) < _total_ns(other)

    def __le__(self, other: datetime.timedelta) -> bool:
        if not isinstance(other, datetime.timedelta):
            return NotImplemented
        return _total_ns(self) <= _total_ns(other)

    def __gt__(self, other: datetime.timedelta) -> bool:
        if not isinstance(other, datetime.timedelta):
            return NotImplemented
        return _total_ns(self) > _total_ns(other)

    def __ge__(self, other: datetime.timedelta) -> bool:
        if not isinstance(other, datetime.timedelta):
            return NotImplemented
        return _total_ns(self) >= _total_ns(other)

    def __hash__(self) -> int:
        plain = datetime.timedelta.__hash__(self)
        return hash((plain, self._nanosecond)) if self._nanosecond else plain

    def __bool__(self) -> bool:
        return _total_ns(self) != 0

    # Arithmetic on the exact count of nanoseconds; what a timedelta would round, rounds half to even.
    def __add__(self, other: datetime.timedelta) -> "NanoTimedelta":
        if not isinstance(other, datetime.timedelta):
            return NotImplemented
        return self._from_total(_total_ns(self) + _total_ns(other))

    __radd__ = __add__

    def __sub__(self, other: datetime.timedelta) -> "NanoTimedelta":
        if not isinstance(other, datetime.timedelta):
            return NotImplemented
        return self._from_total(_total_ns(self) - _total_ns(other))

    def __rsub__(self, other: datetime.timedelta) -> "NanoTimedelta":
        if not isinstance(other, datetime.timedelta):
            return NotImplemented
        return self._from_total(_total_ns(other) - _total_ns(self))

    def __neg__(self) -> "NanoTimedelta":
        return self._from_total(-_total_ns(self))

    def __pos__(self) -> "NanoTimedelta":
        return self

    def __abs__(self) -> "NanoTimedelta":
        return self._from_total(abs(_total_ns(self)))

    def __mul__(self, other: float) -> "NanoTimedelta":
        if isinstance(other, int):
            return self._from_total(_total_ns(self) * other)
        if isinstance(other, float):
            numerator, denominator = other.as_integer_ratio()
            return self._from_total(_divide_to_even(_total_ns(self) * numerator, denominator))
        return NotImplemented

    __rmul__ = __mul__

    @overload
    def __truediv__(self, other: datetime.timedelta) -> float: ...
    @overload
    def __truediv__(self, other: float) -> "NanoTimedelta": ...
    def __truediv__(self, other: Any) -> Any:
        if isinstance(other, datetime.timedelta):
            return _total_ns(self) / _total_ns(other)
        if isinstance(other, (int, float)):
            numerator, denominator = other.as_integer_ratio()
            return self._from_total(_divide_to_even(_total_ns(self) * denominator, numerator))
        return NotImplemented

    def __rtruediv__(self, other: datetime.timedelta) -> float:
        if not isinstance(other, datetime.timedelta):
            return NotImplemented
        return _total_ns(other) / _total_ns(self)

    @overload
    def __floordiv__(self, other: datetime.timedelta) -> int: ...
    @overload
    def __floordiv__(self, other: int) -> "NanoTimedelta": ...
    def __floordiv__(self, other: Any) -> Any:
        if isinstance(other, datetime.timedelta):
            return _total_ns(self) // _total_ns(other)
        if isinstance(other, int):
            return self._from_total(_total_ns(self) // other)
        return NotImplemented

    def __rfloordiv__(self, other: datetime.timedelta) -> int:
        if not isinstance(other, datetime.timedelta):
            return NotImplemented
        return _total_ns(other) // _total_ns(self)

    def __mod__(self, other: datetime.timedelta) -> "NanoTimedelta":
        if not isinstance(other, datetime.timedelta):
            return NotImplemented
        return self._from_total(_total_ns(self) % _total_ns(other))

    def __rmod__(self, other: datetime.timedelta) -> "NanoTimedelta":
        if not isinstance(other, datetime.timedelta):
            return NotImplemented
        return self._from_total(_total_ns(other) % _total_ns(self))

    def __divmod__(self, other: datetime.timedelta) -> tuple[int, "NanoTimedelta"]:
        if not isinstance(other, datetime.timedelta):
            return NotImplemented
        quotient, remainder = divmod(_total_ns(self), _total_ns(other))
        return quotient, self._from_total(remainder)

    def __rdivmod__(self, other: datetime.timedelta) -> tuple[int, "NanoTimedelta"]:
        if not isinstance(other, datetime.timedelta):
            return NotImplemented
        quotient, remainder = divmod(_total_ns(other), _total_ns(self))
        return quotient, self._from_total(remainder)

    def __str__(self) -> str:
        text = str(datetime.timedelta(self.days, self.seconds, self.microseconds))
        if not self.microseconds:
            text += ".000000"
        return f"{text}{self._nanosecond:03d}"

    def __repr__(self) -> str:
        return (f"{type(self).__module__}.{type(self).__qualname__}(days={self.days}, seconds={self.seconds}, "
                f"microseconds={self.microseconds}, nanoseconds={self._nanosecond})")


def _rebuild_timedelta(days: int, seconds: int, microseconds: int, nanoseconds: int) -> NanoTimedelta:
    return NanoTimedelta(days, seconds, microseconds, nanoseconds=nanoseconds)


def json_value(value: Any) -> Any:
    """A value as `dump --json` shows it: JSON's own types where they fit, else text (see brackwell.__main__)."""
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, tuple) and hasattr(value, "_fields"):  # a named Tuple
        return {name: json_value(item) for name, item in zip(value._fields, value)}
    if isinstance(value, (list, tuple)):
        return [json_value(item) for item in value]
    if isinstance(value, dict):  # a JSON object
        return {key: json_value(item) for key, item in value.items()}
    if isinstance(value, float):
        return value if math.isfinite(value) else str(value)
    if isinstance(value, (bytes, bytearray)):
        return value.hex()
    if isinstance(value, datetime.timedelta):
        return time_text(value)
    return str(value)


def time_text(value: datetime.timedelta) -> str:
    """A Time value as ClickHouse prints it: [-]hours:MM:SS, and the fraction that is there, to the
    nanosecond (str() of a negative timedelta would say "-1 day, 23:59:59")."""
    text, fraction = time_parts(value)
    return f"{text}.{fraction:09d}".rstrip("0") if fraction else text


def time_parts(value: datetime.timedelta) -> tuple[str, int]:
    """A Time value's whole seconds as ClickHouse prints them ([-]hours:MM:SS), and its nanoseconds."""
    total = ((value.days * 86_400 + value.seconds) * 1_000_000 + value.microseconds) * 1000 + \
        getattr(value, "nanoseconds", 0)
    sign, total = ("-", -total) if total < 0 else ("", total)
    seconds, fraction = divmod(total, 1_000_000_000)
    minutes, second = divmod(seconds, 60)
    hours, minute = divmod(minutes, 60)
    return f"{sign}{hours:02d}:{minute:02d}:{second:02d}", fraction
