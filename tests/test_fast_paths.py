"""The shortcuts taken for speed change nothing a caller can see.

DType and Column call the methods of the objects they are given once per row. They remember where a
method was found while nothing that could change the lookup has changed, keep a codec call's arguments
from row to row while no Python code but the codec's runs, and add small counts natively; each test
here changes what the shortcut relies on, at the worst moment, and expects what a plain lookup, a fresh
call and Python's own arithmetic give.
"""
import io
import struct

import pytest

from brackwell.common.columns.column import Column
from brackwell.common.dtypes.objects.dtype import DType

ROWS = 4
DATA = struct.pack(f"<{ROWS}i", 1, 2, 3, 4)


def int32(fileobj):
    return struct.unpack("<i", fileobj.read(4))[0]


def reader(codec, rows=ROWS):
    return DType(io.BytesIO(DATA), codec, False, 4, None, None, None, None, rows)


def slotted_codec_class():
    class Slotted:
        __slots__ = ()
        name = "Int32"

        def read(self, fileobj, *params):
            return int32(fileobj)

        def write(self, value, *params):
            return struct.pack("<i", value)

    return Slotted


def negated_read(self, fileobj, *params):
    return -int32(fileobj)


def replace_on_class(codec):
    type(codec).read = negated_read


def replace_on_base(codec):
    type(codec).__mro__[1].read = negated_read
    del type(codec).read


def change_class(codec):
    class Other:
        __slots__ = ()
        name = "Int32"
        read = negated_read

    codec.__class__ = Other


@pytest.mark.parametrize("change", [replace_on_class, replace_on_base, change_class])
def test_codec_method_changed_during_a_read_is_used_from_the_next_row(change):
    base = slotted_codec_class()

    class Codec(base):
        __slots__ = ()

        def read(self, fileobj, *params):
            change(self)
            return int32(fileobj)

    if change is replace_on_base:
        base.read = Codec.read
    assert reader(Codec()).read() == [1, -2, -3, -4]


def test_codec_methods_that_take_no_self_or_live_on_the_instance():
    class Static:
        name = "Int32"
        read = staticmethod(lambda fileobj, *params: int32(fileobj) * 10)

    class PerInstance:
        name = "Int32"

        def read(self, fileobj, *params):
            self.read = lambda fileobj, *params: int32(fileobj) * 100
            return int32(fileobj)

    assert reader(Static()).read() == [10, 20, 30, 40]
    assert reader(PerInstance()).read() == [1, 200, 300, 400]


def test_codec_write_method_changed_between_writes():
    codec_class = slotted_codec_class()
    writer = DType(None, codec_class(), False, 4, None, None, None, None)
    assert writer.write(1) == 4
    codec_class.write = lambda self, value, *params: b"x"
    assert writer.write(2) == 1
    assert writer.clear() == struct.pack("<i", 1) + b"x"


class Marker:
    """Logs its own release."""

    def __init__(self, log, label):
        self.log, self.label = log, label

    def __del__(self):
        self.log.append(f"release {self.label}")


def test_each_codec_call_gets_the_fields_of_its_time_and_replaced_ones_go_at_once():
    log = []

    class Replacing:
        name = "Int32"

        def read(self, fileobj, length, *params):
            log.append(f"read with {getattr(length, 'label', length)}")
            dtype.length = Marker(log, f"length {len(log)}")
            return int32(fileobj)

    dtype = reader(Replacing(), rows=3)
    assert dtype.read() == [1, 2, 3]
    assert log == ["read with 4", "read with length 1", "release length 1", "read with length 2",
                   "release length 2"]


def test_python_code_between_codec_calls_sees_no_extra_references():
    log = []

    class Nullable:
        def __bool__(self):
            log.append("truth test")
            dtype.scale = Marker(log, f"scale {len(log)}")
            log.append("truth test done")
            return False

    class Logging:
        name = "Int32"

        def read(self, fileobj, *params):
            log.append("read")
            return int32(fileobj)

    dtype = reader(Logging(), rows=2)
    dtype.is_nullable = Nullable()
    assert dtype.read() == [1, 2]
    # Each row tests the truth twice, before and after its value. The scale put in by one test is an
    # argument of the read that may follow it, and must go the moment the next test replaces it.
    releases = [index for index, entry in enumerate(log) if entry.startswith("release")]
    assert len(releases) == 3 and log.count("read") == 2
    assert all(log[index - 1] == "truth test" and log[index + 1] == "truth test done" for index in releases)


def column_over(dtype):
    column = Column("c", "UInt8")
    column.dtype = dtype
    return column


class Counting:
    def __init__(self, written):
        self.written = written

    def write(self, value):
        return self.written


class IntSub(int):
    pass


@pytest.mark.parametrize("written, pos, expected", [
    (0, 7, 7),
    (5, 7, 12),
    (True, 7, 8),
    (IntSub(5), 7, 12),
    (2**40, 7, 2**40 + 7),
    (2**64 - 8, 7, 2**64 - 1),
    (-7, 7, 0),
    (2.9, 7, 9),
])
def test_column_write_adds_what_its_dtype_reports_as_python_does(written, pos, expected):
    column = column_over(Counting(written))
    column.pos = pos
    assert column.write(None) == (expected - pos) % 2**64
    assert column.pos == expected


def test_column_write_finds_a_changed_dtype_write():
    class Slotted(DType):
        __slots__ = ()

    dtype = Slotted(None, slotted_codec_class()(), False, 4, None, None, None, None)
    column = column_over(dtype)
    column.pos = 1
    assert column.write(1) == 4
    Slotted.write = lambda self, value: 100
    assert column.write(2) == 100
    column.dtype = Counting(3)
    assert column.write(3) == 3


def test_shortcuts_do_not_leak(assert_no_leaks):
    codec_class = slotted_codec_class()
    log = []

    class Replacing(codec_class):
        __slots__ = ()

        def read(self, fileobj, length, *params):
            dtype.length = Marker(log, "length")
            return int32(fileobj)

    dtype = reader(Replacing())

    def read_replacing():
        dtype.fileobj.seek(0)
        dtype.read()
        log.clear()

    writer = DType(None, codec_class(), False, 4, None, None, None, None)
    column = column_over(writer)

    def write_and_clear():
        column.write(1)
        column.write(2)
        writer.clear()

    assert_no_leaks(read_replacing)
    assert_no_leaks(write_and_clear)


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("flags, values", [
    ([], []),
    ([b"\x00", b"\x01"], [b"ab", b"", b"cdef"]),
    ([b"\x00"], [bytearray(b"ab"), b"c"]),
    ([memoryview(b"xy")], [b"z"]),
    ([BytesSub(b"s")], [b"t"]),
    ("same list", [b"ab", b"c"]),
])
def test_clear_joins_the_buffers_as_extend_and_join_do(flags, values):
    writer = DType(None, slotted_codec_class()(), True, 4, None, None, None, None)
    writer.writable_buffer = values
    writer.nullable_buffer = values if flags == "same list" else flags
    expected = b"".join(writer.nullable_buffer + values)
    assert writer.clear() == expected
    assert writer.nullable_buffer == [] and writer.writable_buffer == [] and writer.writable_buffer is values
