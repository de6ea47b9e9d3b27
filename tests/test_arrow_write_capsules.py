"""write_arrow's handling of the Arrow structs themselves, with capsules made by ctypes (no pyarrow, so
this runs under the debug build's leak checks and AddressSanitizer too): every struct taken is
released once, on every path, errors included."""
import io
import struct

import pytest

from arrow_ctypes import Int64Batches, TextBatches, native_int64
from brackwell.native import read_blocks, write_arrow


class StreamOf:
    """Hands over the capsule of a ctypes-made stream, as a library's table would."""

    def __init__(self, batches):
        self.batches = batches

    def __arrow_c_stream__(self, requested_schema=None):
        return self.batches.stream_capsule()


class ArrayOf:
    def __init__(self, batches):
        self.batches = batches

    def __arrow_c_array__(self, requested_schema=None):
        return self.batches.capsules()


def test_stream_blocks_and_releases():
    batches = Int64Batches([[1, None, 3], [4]])
    out = io.BytesIO()
    assert write_arrow(out, StreamOf(batches)) == len(out.getvalue())
    assert out.getvalue() == native_int64([1, None, 3], True) + native_int64([4], True)
    assert batches.released == {"schema": 1, "array": 2, "stream": 1}


def test_array_capsules_are_one_block():
    batches = Int64Batches([[7, 8]])
    out = io.BytesIO()
    write_arrow(out, ArrayOf(batches))
    assert out.getvalue() == native_int64([7, 8], False)
    assert batches.released == {"schema": 1, "array": 1, "stream": 0}


def test_low_cardinality_text_read_no_further_than_its_buffer():
    # Texts of each size up to 40, the shortest last: a key's first 16 bytes are read at once only
    # where the buffer goes on that far.
    values = [("abcdefghij" * 4)[:n] for n in range(40, -1, -1)] * 2 + [None, "x"]
    out = io.BytesIO()
    write_arrow(out, StreamOf(TextBatches([values, values[::-1]])), ["LowCardinality(Nullable(String))"])
    assert [[row[0] for row in block.rows()] for block in read_blocks(io.BytesIO(out.getvalue()))] == [values, values[::-1]]


def test_checked_runs_of_megabytes_read_no_further_than_their_buffer():
    # Long enough to be copied and range-checked in two halves at once, each half ending where its
    # values do, the second at the end of a buffer of exactly the values' size.
    values = [i % 2**32 - 2**31 for i in range(400_001)]
    batches = Int64Batches([values])
    out = io.BytesIO()
    write_arrow(out, StreamOf(batches), ["Int32"])
    assert out.getvalue()[-4 * len(values):] == struct.pack(f"<{len(values)}i", *values)
    assert batches.released == {"schema": 1, "array": 1, "stream": 1}
    values[-1] = 2**31
    with pytest.raises(OverflowError, match="row 400000: 2147483648 is out of range for Int32"):
        write_arrow(io.BytesIO(), StreamOf(Int64Batches([values])), ["Int32"])


def failing_write(data):
    raise OSError("full")


# (batches, types, get_next call that fails, file object, error, message)
FAILURES = [
    ([[1], [300]], ["UInt8"], None, io.BytesIO(), OverflowError, "row 1: 300 is out of range for UInt8"),
    ([[1]], ["Nope"], None, io.BytesIO(), TypeError, "cannot write Arrow int64 as Nope"),
    ([[1]], ["Array("], None, io.BytesIO(), ValueError, "invalid ClickHouse type"),
    ([[None]], ["Int64"], None, io.BytesIO(), ValueError, "NULL in a column of type Int64"),
    ([[1], [2]], None, 2, io.BytesIO(), OSError, "the disk is gone"),
    ([[1]], None, None, type("Full", (), {"write": staticmethod(failing_write)})(), OSError, "full"),
]


@pytest.mark.parametrize("values, types, fail_at, fileobj, error, message", FAILURES, ids=[f[5] for f in FAILURES])
def test_every_struct_released_on_errors(values, types, fail_at, fileobj, error, message):
    batches = Int64Batches(values, fail_at)
    with pytest.raises(error, match=message):
        write_arrow(fileobj, StreamOf(batches), types)
    assert batches.released == {"schema": 1, "array": batches.delivered, "stream": 1}


def test_a_consumed_capsule_is_refused():
    batches = Int64Batches([[1]])
    capsule = batches.stream_capsule()
    from brackwell.common.arrow.from_arrow import write_stream
    write_stream(capsule, None, io.BytesIO().write, True)
    with pytest.raises(ValueError, match="consumed already"):
        write_stream(capsule, None, io.BytesIO().write, True)
    with pytest.raises(ValueError, match="PyCapsule_GetPointer called with incorrect name"):
        write_stream(batches.capsules()[0], None, io.BytesIO().write, True)
    assert batches.released["stream"] == 1


@pytest.mark.parametrize("values, types, fail_at, error", [
    ([[1, None], [2]], None, None, None),
    ([[1], [300]], ["UInt8"], None, OverflowError),
    ([[1]], ["Nope"], None, TypeError),
    ([[1], [2]], None, 2, OSError),
    # Variant and Dynamic take their types from the type tree; a Variant tries each type it may be.
    ([[1, None], [2]], ["Variant(Int64, String)"], None, None),
    ([[1, None], [2]], ["Variant(Int64, LowCardinality(String), Array(Dynamic))"], None, None),
    ([[1]], ["Variant(Int64, Nullable(String))"], None, ValueError),
    ([[1]], ["Dynamic(max_types=255)"], None, ValueError),
    ([[1, None], [2]], ["Dynamic"], None, None),
    ([[1], [300]], ["Variant(UInt8, String)"], None, OverflowError),
    ([[1]], ["Variant(Int32, UInt8)"], None, TypeError),
    ([[1]], ["Variant(String, UUID)"], None, TypeError),
    ([[1, None], [2]], ["Nullable(BFloat16)"], None, None),
    ([[5, 7, 5], [7, 9]], ["LowCardinality(Int64)"], None, None),
    ([[5, None, 5]], ["LowCardinality(Nullable(Int64))"], None, None),
    ([[5], [7, None]], ["LowCardinality(Int64)"], None, ValueError),
])
def test_no_leaks(assert_no_leaks, values, types, fail_at, error):
    def run():
        write_arrow(io.BytesIO(), StreamOf(Int64Batches(values, fail_at)), types)

    assert_no_leaks(run, error, repeat=100)


# JSON goes through Python's json module and the package's JSON writer, row by row.
@pytest.mark.parametrize("values, types, error", [
    ([['{"a": 1}', '{"b": {"c": [1, 2]}}'], ['{}']], ["JSON"], None),
    ([['{"a": 1}', '{"a": ']], ["JSON"], ValueError),
    ([['{"a": 1}', '[1]']], ["JSON"], ValueError),
    ([['{"a": 1}', None]], ["JSON"], ValueError),
    ([['{"a": 1}', '{"a": "x"}']], ["JSON(a UInt8)"], TypeError),
])
def test_json_leaks_nothing(assert_no_leaks, values, types, error):
    def run():
        write_arrow(io.BytesIO(), StreamOf(TextBatches(values)), types)

    assert_no_leaks(run, error, repeat=100)


def test_json_from_ctypes_text():
    batches = TextBatches([['{"a": 1}', '{"b": "x"}']])
    out = io.BytesIO()
    write_arrow(out, StreamOf(batches), ["JSON"])
    [block] = read_blocks(io.BytesIO(out.getvalue()))
    assert block.rows() == [({"a": 1},), ({"b": "x"},)]
    assert batches.released == {"schema": 1, "array": 1, "stream": 1}


def test_a_refused_text_is_shown_as_its_repr():
    # Spelled once the batch is encoded: a case name as Python shows it, malformed bytes replaced.
    with pytest.raises(ValueError, match=r"column 'c' \(Enum8\('a' = 1\)\), row 2: 'z\\n' is not a case of Enum8"):
        write_arrow(io.BytesIO(), StreamOf(TextBatches([["a", "a", "z\n"]])), ["Enum8('a' = 1)"])
