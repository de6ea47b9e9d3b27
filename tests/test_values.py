"""NanoDatetime and NanoTimedelta: the standard types to the microsecond, plus the nanoseconds past it."""
import copy
import datetime
import pickle
from zoneinfo import ZoneInfo

import pytest

from brackwell.values import NanoDatetime, NanoTimedelta

dt, td = datetime.datetime, datetime.timedelta
BERLIN = ZoneInfo("Europe/Berlin")
BASE = dt(2021, 10, 31, 2, 30, 0, 999999)
NANO = NanoDatetime.from_datetime(BASE, 1)


def test_fields():
    value = NanoDatetime(2021, 10, 31, 2, 30, 0, 999999, BERLIN, fold=1, nanosecond=999)
    assert (value.microsecond, value.nanosecond, value.tzinfo, value.fold) == (999999, 999, BERLIN, 1)
    assert isinstance(value, dt) and value.utcoffset() == td(hours=1)
    assert NanoTimedelta(seconds=1, nanoseconds=1).nanoseconds == 1
    # Nanoseconds beyond a microsecond carry into it, toward the past for negative counts.
    assert NanoTimedelta(nanoseconds=-1) == NanoTimedelta(microseconds=-1, nanoseconds=999)
    assert NanoTimedelta(hours=-1, nanoseconds=2500).total_nanoseconds() == -3600 * 10**9 + 2500


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: NanoDatetime(2000, 1, 1, nanosecond=1000), ValueError),
        (lambda: NanoDatetime(2000, 1, 1, nanosecond=-1), ValueError),
        (lambda: NanoDatetime(2000, 1, 1, nanosecond=1.0), TypeError),
        (lambda: NanoDatetime(2000, 1, 1, 25), ValueError),
        (lambda: NANO.replace(nanosecond=1000), ValueError),
        (lambda: NanoTimedelta(nanoseconds=1.5), TypeError),
        (lambda: NanoTimedelta(days=10**9), OverflowError),
        (lambda: NanoTimedelta(nanoseconds=1) / 0, ZeroDivisionError),
        (lambda: NanoTimedelta(nanoseconds=1) * float("inf"), OverflowError),
        (lambda: NanoTimedelta(nanoseconds=1) * "2", TypeError),
    ],
)
def test_refused_fields(make, error):
    with pytest.raises(error):
        make()


@pytest.mark.parametrize(
    "smaller, larger",
    [
        (BASE, NANO),
        (NANO, BASE + td(microseconds=1)),
        (NANO, NANO.replace(nanosecond=2)),
        # the same instant in two zones
        (NanoDatetime(2021, 10, 31, 2, 30, tzinfo=datetime.UTC, nanosecond=5),
         NanoDatetime(2021, 10, 31, 3, 30, tzinfo=BERLIN, nanosecond=6)),
        (td(0), NanoTimedelta(nanoseconds=1)),
        (NanoTimedelta(nanoseconds=-1), td(0)),
        (NanoTimedelta(microseconds=1, nanoseconds=1), NanoTimedelta(microseconds=1, nanoseconds=2)),
    ],
)
def test_order_counts_the_nanoseconds(smaller, larger):
    assert smaller < larger and smaller <= larger and larger > smaller and larger >= smaller
    assert smaller != larger and not smaller == larger
    assert sorted([larger, smaller]) == [smaller, larger]


@pytest.mark.parametrize(
    "nano, plain",
    [
        (NanoDatetime.from_datetime(BASE), BASE),
        (NanoDatetime(2021, 1, 1, tzinfo=BERLIN), dt(2020, 12, 31, 23, tzinfo=datetime.UTC)),
        (NanoTimedelta(hours=-3), td(hours=-3)),
        (NanoTimedelta(nanoseconds=3000), td(microseconds=3)),
    ],
)
def test_without_nanoseconds_equal_to_the_plain_value(nano, plain):
    assert nano == plain and plain == nano and hash(nano) == hash(plain)
    assert len({nano, plain}) == 1


def test_hash_tells_the_nanoseconds_apart():
    assert len({NANO.replace(nanosecond=n) for n in range(1000)}) == 1000
    assert len({NanoTimedelta(nanoseconds=n) for n in range(1000)}) == 1000


def test_mixed_naive_and_aware_compare_as_datetime_does():
    aware = NANO.replace(tzinfo=BERLIN)
    assert aware != NANO
    with pytest.raises(TypeError):
        aware < NANO


@pytest.mark.parametrize(
    "result, expected",
    [
        (NANO + NanoTimedelta(nanoseconds=999), NanoDatetime(2021, 10, 31, 2, 30, 1, 0, nanosecond=0)),
        (NanoTimedelta(nanoseconds=999) + NANO, NanoDatetime(2021, 10, 31, 2, 30, 1, 0, nanosecond=0)),
        (NANO + td(days=1), NanoDatetime(2021, 11, 1, 2, 30, 0, 999999, nanosecond=1)),
        (td(days=1) + NANO, NanoDatetime(2021, 11, 1, 2, 30, 0, 999999, nanosecond=1)),
        (NANO - NanoTimedelta(nanoseconds=2), NanoDatetime(2021, 10, 31, 2, 30, 0, 999998, nanosecond=999)),
        (NANO - BASE, NanoTimedelta(nanoseconds=1)),
        (BASE - NANO, NanoTimedelta(nanoseconds=-1)),
        (NANO - NANO.replace(nanosecond=0, microsecond=0), NanoTimedelta(nanoseconds=999999001)),
        (NanoTimedelta(nanoseconds=1) + td(seconds=1), NanoTimedelta(seconds=1, nanoseconds=1)),
        (td(seconds=1) - NanoTimedelta(nanoseconds=1), NanoTimedelta(nanoseconds=999999999)),
        (-NanoTimedelta(nanoseconds=1), NanoTimedelta(microseconds=-1, nanoseconds=999)),
        (abs(NanoTimedelta(nanoseconds=-5)), NanoTimedelta(nanoseconds=5)),
        (NanoTimedelta(nanoseconds=3) * 3, NanoTimedelta(nanoseconds=9)),
        (2.5 * NanoTimedelta(nanoseconds=3), NanoTimedelta(nanoseconds=8)),  # 7.5 to even
        (NanoTimedelta(nanoseconds=9) / 2, NanoTimedelta(nanoseconds=4)),  # 4.5 to even
        (NanoTimedelta(nanoseconds=9) / -2, NanoTimedelta(nanoseconds=-4)),
        (NanoTimedelta(nanoseconds=5) * -0.5, NanoTimedelta(nanoseconds=-2)),  # -2.5 to even
        (NanoTimedelta(nanoseconds=1) / 0.25, NanoTimedelta(nanoseconds=4)),
        (NanoTimedelta(nanoseconds=9) // 2, NanoTimedelta(nanoseconds=4)),
        (NanoTimedelta(nanoseconds=9) / NanoTimedelta(nanoseconds=2), 4.5),
        (td(microseconds=1) / NanoTimedelta(nanoseconds=8), 125.0),
        (td(microseconds=1) // NanoTimedelta(nanoseconds=3), 333),
        (NanoTimedelta(nanoseconds=1003) % td(microseconds=1), NanoTimedelta(nanoseconds=3)),
        (td(microseconds=1) % NanoTimedelta(nanoseconds=3), NanoTimedelta(nanoseconds=1)),
        (divmod(NanoTimedelta(nanoseconds=7), NanoTimedelta(nanoseconds=2)), (3, NanoTimedelta(nanoseconds=1))),
        (divmod(td(microseconds=1), NanoTimedelta(nanoseconds=300)), (3, NanoTimedelta(nanoseconds=100))),
        (NanoTimedelta(seconds=1, nanoseconds=500).total_seconds(), 1.0000005),
    ],
)
def test_arithmetic_keeps_the_nanoseconds(result, expected):
    assert result == expected and type(result) is type(expected)
    if isinstance(expected, (NanoDatetime, NanoTimedelta)):
        assert repr(result) == repr(expected)


def test_plain_datetimes_stay_plain():
    # A datetime cannot hold nanoseconds: its own arithmetic gives it to the microsecond.
    for result in [BASE + NanoTimedelta(nanoseconds=1001), NanoTimedelta(nanoseconds=1001) + BASE]:
        assert result == BASE + td(microseconds=1) and type(result) is dt


def test_replace_and_astimezone_keep_the_nanoseconds():
    assert NANO.replace(year=2000) == NanoDatetime(2000, 10, 31, 2, 30, 0, 999999, nanosecond=1)
    assert NANO.replace(nanosecond=7).nanosecond == 7
    moved = NANO.replace(hour=1, tzinfo=datetime.UTC).astimezone(BERLIN)
    assert (moved.hour, moved.fold, moved.nanosecond) == (2, 1, 1) and type(moved) is NanoDatetime


@pytest.mark.parametrize(
    "value, text",
    [
        (NANO, "2021-10-31 02:30:00.999999001"),
        (NanoDatetime(1900, 1, 1), "1900-01-01 00:00:00.000000000"),
        (NanoDatetime(2000, 1, 1, tzinfo=BERLIN, nanosecond=10), "2000-01-01 00:00:00.000000010+01:00"),
        (NanoTimedelta(nanoseconds=-1), "-1 day, 23:59:59.999999999"),
        (NanoTimedelta(hours=999), "41 days, 15:00:00.000000000"),
        (NanoTimedelta(microseconds=5, nanoseconds=6), "0:00:00.000005006"),
    ],
)
def test_text_shows_all_nine_digits(value, text):
    assert str(value) == text and f"{value}" == text
    if isinstance(value, dt):
        assert value.isoformat() == text.replace(" ", "T")
        assert value.isoformat(" ", "milliseconds") == text[:23] + text[29:]


@pytest.mark.parametrize(
    "text, value",
    [
        ("2021-10-31T02:30:00.999999001", NANO),
        ("2021-10-31 02:30:00,9999990", NanoDatetime.from_datetime(BASE)),
        ("2021-10-31T02:30:00.99999900199", NANO),  # digits past the nanosecond are dropped, as datetime drops them
        ("20211031T023000.12345678+01:00", NanoDatetime(2021, 10, 31, 2, 30, 0, 123456, datetime.timezone(td(hours=1)),
                                                        nanosecond=780)),
        ("2021-10-31T02:30:00+01:30", NanoDatetime(2021, 10, 31, 2, 30, tzinfo=datetime.timezone(td(hours=1.5)))),
        ("2021-10-31", NanoDatetime(2021, 10, 31)),
    ],
)
def test_fromisoformat_reads_the_nanoseconds(text, value):
    parsed = NanoDatetime.fromisoformat(text)
    assert type(parsed) is NanoDatetime and repr(parsed) == repr(value)
    assert NanoDatetime.fromisoformat(value.isoformat()) == value


@pytest.mark.parametrize(
    "value",
    [NANO, NanoDatetime(2021, 10, 31, 2, 30, tzinfo=BERLIN, fold=1, nanosecond=999), NanoTimedelta(nanoseconds=-1)],
)
@pytest.mark.parametrize(
    "duplicate",
    [copy.copy, copy.deepcopy, *[lambda v, p=p: pickle.loads(pickle.dumps(v, protocol=p)) for p in range(6)]],
)
def test_copy_and_pickle(value, duplicate):
    clone = duplicate(value)
    assert type(clone) is type(value) and repr(clone) == repr(value) and clone == value


def test_repr_evaluates_back():
    import brackwell.values

    for value in [NanoDatetime(2021, 10, 31, 2, 30, tzinfo=datetime.UTC, fold=1, nanosecond=5), NanoTimedelta(nanoseconds=-1)]:
        assert eval(repr(value), {"brackwell": brackwell, "datetime": datetime}) == value
