import io

import pytest

from brackwell.common import length
from brackwell.common.dtypes.functions import booleans, dictionaries

VARUINTS = [
    (0, b"\x00"),
    (1, b"\x01"),
    (127, b"\x7f"),
    (128, b"\x80\x01"),
    (300, b"\xac\x02"),
    (2**32, b"\x80\x80\x80\x80\x10"),
    (2**63, b"\x80" * 9 + b"\x01"),
    (2**64 - 1, b"\xff" * 9 + b"\x01"),
]


@pytest.mark.parametrize("value, encoded", VARUINTS)
def test_length_round_trip(value, encoded):
    assert length.write_length(value) == encoded
    stream = io.BytesIO(encoded + b"next")
    assert length.read_length(stream) == value
    assert stream.read() == b"next"


@pytest.mark.parametrize(
    "data, error, message",
    [
        (b"", EOFError, "unexpected end of stream reading a length prefix"),
        (b"\x80", EOFError, "unexpected end of stream reading a length prefix"),
        (b"\xff" * 9, EOFError, "unexpected end of stream reading a length prefix"),
        (b"\xff" * 9 + b"\x02", ValueError, "length prefix does not fit in 64 bits"),
        (b"\xff" * 9 + b"\x81\x00", ValueError, "length prefix is longer than 10 bytes"),
        (b"\x80" * 10 + b"\x00", ValueError, "length prefix is longer than 10 bytes"),
    ],
)
def test_read_length_rejects(data, error, message):
    with pytest.raises(error, match=message):
        length.read_length(io.BytesIO(data))


class ReturnsText:
    def read(self, size):
        return "x" * size


class ReturnsTooMuch:
    def read(self, size):
        return b"\x01" * (size + 1)


@pytest.mark.parametrize("read", [length.read_length, booleans.read_bool])
@pytest.mark.parametrize(
    "fileobj, error, message",
    [
        (ReturnsText(), TypeError, r"file object's read\(\) returned str, expected bytes"),
        (ReturnsTooMuch(), ValueError, r"file object's read\(1\) returned 2 bytes"),
    ],
)
def test_reading_checks_what_the_file_object_returns(read, fileobj, error, message):
    with pytest.raises(error, match=message):
        read(fileobj)


@pytest.mark.parametrize(
    "value, error, message",
    [
        (-1, OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
        (2**64, OverflowError, "int too big to convert"),
        ("3", TypeError, "an integer is required"),
    ],
)
def test_write_length_rejects(value, error, message):
    with pytest.raises(error, match=message):
        length.write_length(value)


@pytest.mark.parametrize(
    "data, strict, flag",
    [(b"\x00", False, False), (b"\x01", False, True), (b"\x02", False, True), (b"\x00", True, False), (b"\x01", True, True)],
)
def test_read_bool(data, strict, flag):
    stream = io.BytesIO(data + b"\x01")
    assert booleans.read_bool(stream, strict=strict) is flag
    assert stream.tell() == 1


def test_read_bool_strict_refuses_other_bytes():
    with pytest.raises(ValueError, match=r"invalid null flag byte 0x02 \(expected 0 or 1\)"):
        booleans.read_bool(io.BytesIO(b"\x02"), strict=True)


def test_read_bool_at_end_of_stream_raises_eof():
    with pytest.raises(EOFError, match="unexpected end of stream reading a null flag"):
        booleans.read_bool(io.BytesIO(b""))


@pytest.mark.parametrize("value, encoded", [(True, b"\x01"), (False, b"\x00"), (None, b"\x00"), (2, b"\x01"), ("", b"\x00")])
def test_write_bool(value, encoded):
    assert booleans.write_bool(value) == encoded


def test_write_bool_propagates_a_failing_truth_test():
    class Undecided:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError, match="no truth"):
        booleans.write_bool(Undecided())


NAN, OTHER_NAN = float("nan"), float("nan")


def indexes(*numbers):
    return b"".join(number.to_bytes(4, "little") for number in numbers)


@pytest.mark.parametrize("values, lookup, start, expected", [
    ([], {}, 0, (b"", {})),
    (["a", "b", "a", "c", "b"], {"b": 7}, 10, (indexes(10, 7, 10, 11, 7), {"a": 10, "c": 11})),
    ([None, "", None, 1.0, 1, True], {None: 0, "": 1}, 2, (indexes(0, 1, 0, 2, 2, 2), {1.0: 2})),
    ([NAN, OTHER_NAN, NAN], {}, 0, (indexes(0, 1, 0), {NAN: 0, OTHER_NAN: 1})),  # NaN objects, as dict keys
    (["x", "y"], {"x": 2**32 - 1}, 2**32 - 1, (indexes(2**32 - 1, 2**32 - 1), {"y": 2**32 - 1})),
])
def test_index_rows(values, lookup, start, expected):
    before = dict(lookup)
    assert dictionaries.index_rows(values, lookup, start) == expected
    assert lookup == before


class ChangesTheList:
    """A value whose hash empties the list being indexed."""

    def __init__(self, values):
        self.values = values

    def __hash__(self):
        self.values.clear()
        return 1


def changing_list():
    values = ["a"]
    values.append(ChangesTheList(values))
    values.append("b")
    return values


@pytest.mark.parametrize("arguments, error, message", [
    (((1, 2), {}, 0), TypeError, "takes a list and a dict, not tuple and dict"),
    (([1], [], 0), TypeError, "takes a list and a dict, not list and list"),
    (([1], {}, -1), OverflowError, "negative"),
    ((["a", ["unhashable"]], {}, 0), TypeError, "unhashable type: 'list'"),
    ((["a", "b"], {}, 2**32 - 1), OverflowError, "a dictionary holds at most 2\\*\\*32 values"),
    ((["a"], {"a": 2**32}, 0), OverflowError, "a dictionary holds at most 2\\*\\*32 values"),
    ((["a"], {"a": "0"}, 0), TypeError, "an integer is required"),
    ((changing_list(), {}, 0), RuntimeError, "changed size"),
])
def test_index_rows_refuses(arguments, error, message):
    with pytest.raises(error, match=message):
        dictionaries.index_rows(*arguments)


@pytest.mark.parametrize(
    "operation, exception",
    [
        (lambda: length.read_length(io.BytesIO(b"\xac\x02")), None),
        (lambda: length.read_length(io.BytesIO(b"\x80")), EOFError),
        (lambda: length.read_length(io.BytesIO(b"\xff" * 9 + b"\x02")), ValueError),
        (lambda: length.read_length(ReturnsText()), TypeError),
        (lambda: length.write_length(-1), OverflowError),
        (lambda: booleans.read_bool(io.BytesIO(b"")), EOFError),
        (lambda: booleans.read_bool(io.BytesIO(b"\x05"), strict=True), ValueError),
        (lambda: booleans.write_bool(True), None),
        (lambda: dictionaries.index_rows(["a", "b", "a", None], {"b": 0}, 1), None),
        (lambda: dictionaries.index_rows(["a", "b", ["c"]], {"b": 0}, 1), TypeError),
        (lambda: dictionaries.index_rows(("a",), {}, 0), TypeError),
        (lambda: dictionaries.index_rows(["a", "b"], {"b": 0}, 2**32), OverflowError),
        (lambda: dictionaries.index_rows(["a"], {"a": "0"}, 0), TypeError),
        (lambda: dictionaries.index_rows(changing_list(), {}, 0), RuntimeError),
    ],
)
def test_no_leaks(assert_no_leaks, operation, exception):
    assert_no_leaks(operation, exception)
