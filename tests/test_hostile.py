"""Misbehaving callers: file objects, value codecs and overrides that raise, return the wrong thing or
change the object they are called on, and reference cycles through the collected fields.

Every case must end in an exception of the documented type or in a defined state. The tests run
in-process, so a crash fails the whole run.
"""
import datetime
import gc
import io
import types
import weakref

import pytest

from brackwell.common.columns.column import Column
from brackwell.common.dtypes.codecs import Codec
from brackwell.common.dtypes.functions.booleans import read_bool
from brackwell.common.dtypes.objects.dtype import DType
from brackwell.common.length import read_length


def once(action):
    """A callable that runs `action` on its first call only."""
    pending = [action]
    return lambda: pending and pending.pop()()


class Int8Codec:
    """One signed byte per value. `hook` runs at the start of every read and write call."""

    name = "Int8"

    def __init__(self):
        self.hook = lambda: None

    def read(self, fileobj, *params):
        self.hook()
        return int.from_bytes(fileobj.read(1), "little", signed=True)

    def write(self, value, *params):
        self.hook()
        return b"\x00" if value is None else value.to_bytes(1, "little", signed=True)


class Stream:
    """A file object whose read(n) gives whatever `answer(n)` returns."""

    def __init__(self, answer):
        self.answer = answer

    def read(self, size):
        return self.answer(size)


class HookedStream(io.BytesIO):
    """A byte stream that runs `hook` before every read."""

    def __init__(self, data):
        super().__init__(data)
        self.hook = lambda: None

    def read(self, size=-1):
        self.hook()
        return super().read(size)


class Unbooleable:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def stream_failure(size):
    raise LookupError("stream failed")


def int8_dtype(fileobj=None, nullable=True, rows=0, length=1):
    return DType(fileobj, Int8Codec(), nullable, length, None, None, None, None, rows)


def write_state(obj):
    """The writing side as plain values: both buffers (copied), pos and total_rows."""
    def copy(buffer):
        return None if buffer is None else list(buffer)

    return copy(obj.nullable_buffer), copy(obj.writable_buffer), obj.pos, obj.total_rows


def outcome(operation):
    """What `operation` returned, or the type of the exception it raised."""
    try:
        return operation()
    except Exception as error:
        return type(error)


# ---- file objects ------------------------------------------------------------------------------------

BAD_FILES = {
    "short read": (Stream(lambda size: b""), EOFError),
    "long read": (Stream(lambda size: b"\x01" * (size + 1)), ValueError),
    "str read": (Stream(lambda size: "\x01" * size), TypeError),
    "bytearray read": (Stream(bytearray), TypeError),
    "None read": (Stream(lambda size: None), TypeError),
    "failing read": (Stream(stream_failure), LookupError),
    "no read method": (object(), AttributeError),
    "read not callable": (types.SimpleNamespace(read=b"\x00"), TypeError),
}

# Everything that reads null flags, length prefixes or values needs exactly the bytes it asked for.
EXACT_READERS = {
    "read_bool": read_bool,
    "read_length": read_length,
    "Int32 codec": Codec("Int32").read,
    "String codec": Codec("String").read,
    "DType.read, null map": lambda fileobj: int8_dtype(fileobj, rows=2).read(),
    "DType.skip, length prefixes": lambda fileobj: int8_dtype(fileobj, nullable=False, rows=2, length=None).skip(),
}


@pytest.mark.parametrize("fileobj, error", BAD_FILES.values(), ids=BAD_FILES)
@pytest.mark.parametrize("reader", EXACT_READERS.values(), ids=EXACT_READERS)
def test_bad_file_objects_raise(reader, fileobj, error):
    with pytest.raises(error):
        reader(fileobj)


@pytest.mark.parametrize("answer", [lambda size: b"", lambda size: b"x" * (size + 9), lambda size: None, str])
def test_skip_of_fixed_width_values_ignores_what_read_returns(answer):
    sizes = []
    obj = int8_dtype(Stream(lambda size: sizes.append(size) or answer(size)), rows=3, length=4)
    assert obj.skip() is None
    assert sizes == [3, 12]


class Failing:
    """A value whose every conversion fails."""

    def __index__(self):
        raise LookupError("no index")

    def __float__(self):
        raise LookupError("no float")

    def __buffer__(self, flags):
        raise LookupError("no buffer")


@pytest.mark.parametrize("name", ["Int64", "UInt8", "Float32", "String"])
def test_codecs_propagate_failing_conversions(name):
    with pytest.raises(LookupError):
        Codec(name).write(Failing())


class FarZone(datetime.tzinfo):
    """A zone whose offset is a day or more, which datetime itself would never hand out."""

    def utcoffset(self, when):
        return datetime.timedelta(days=-999_999_999)


class FarDateTime(datetime.datetime):
    def utcoffset(self):
        return datetime.timedelta(days=1)


@pytest.mark.parametrize("value, zone", [(datetime.datetime(2020, 1, 1), FarZone()),
                                         (FarDateTime(2020, 1, 1, tzinfo=datetime.UTC), None)])
@pytest.mark.parametrize("name, precision", [("DateTime", None), ("DateTime64", 3)])
def test_time_codecs_refuse_offsets_of_a_day_or_more(name, precision, value, zone):
    with pytest.raises(ValueError, match="strictly between"):
        Codec(name).write(value, None, precision, None, zone, None)


# ---- a DType changed from inside its own calls -------------------------------------------------------

COLUMN_BODY = b"\x00\x00\x07\x08" + bytes(8)  # two null flags, two values, then zeros


def reinitialise_plain(obj):
    obj.__init__(obj.fileobj, Int8Codec(), False, 1, None, None, None, None, 2)


# Hooks run inside the first call of the codec's read, before it reads its value.
@pytest.mark.parametrize("hook, result", [
    (lambda obj: setattr(obj, "nullable_map", None), TypeError),
    (lambda obj: obj.nullable_map.clear(), IndexError),
    (lambda obj: setattr(obj, "is_nullable", Unbooleable()), ZeroDivisionError),
    (lambda obj: setattr(obj, "dtype", None), AttributeError),
    (lambda obj: setattr(obj, "fileobj", Stream(stream_failure)), LookupError),
    (lambda obj: obj.fileobj.close(), ValueError),
    (reinitialise_plain, [7, 8]),   # the new fields apply from the next truth test on
    (lambda obj: obj.read(), [0, 0]),  # the nested read takes both values
])
def test_codec_read_that_changes_the_object(hook, result):
    obj = int8_dtype(io.BytesIO(COLUMN_BODY), rows=2)
    obj.dtype.hook = once(lambda: hook(obj))
    assert outcome(obj.read) == result


# Hooks run inside the first read of a null flag.
@pytest.mark.parametrize("hook, result", [
    (lambda obj: setattr(obj, "nullable_map", None), AttributeError),
    (lambda obj: setattr(obj, "nullable_map", [True, True]), [None, None]),  # later flags go to the new map
    (reinitialise_plain, [7, 8]),
    (lambda obj: setattr(obj, "total_rows", 2**40), [7, 8]),  # the row count was taken before
])
def test_flag_read_that_changes_the_object(hook, result):
    stream = HookedStream(COLUMN_BODY)
    obj = int8_dtype(stream, rows=2)
    stream.hook = once(lambda: hook(obj))
    assert outcome(obj.read) == result


class BufferDroppingValue:
    """A value whose `!=` test takes the flag buffer away from the DType it is written to."""

    def __init__(self, obj):
        self.obj = obj

    def __ne__(self, other):
        self.obj.nullable_buffer = None
        return False


# Hooks run inside the first call of the codec's write, for write(5) on a nullable column: the flag
# chunk b"\x00" is in nullable_buffer by then, the value chunk b"\x05" follows.
@pytest.mark.parametrize("hook, result, state", [
    # The flag stays in the buffer that was replaced: pos counts 2 bytes, the buffers hold 1.
    (lambda obj: setattr(obj, "nullable_buffer", []), 2, ([], [b"\x05"], 2, 1)),
    (lambda obj: setattr(obj, "writable_buffer", None), AttributeError, ([], None, 0, 0)),
    (lambda obj: obj.clear(), 1, ([], [b"\x05"], 1, 1)),
    (lambda obj: obj.__init__(None, obj.dtype, True, 1, None, None, None, None), 1, ([], [b"\x05"], 1, 1)),
    (lambda obj: obj.write(6), 4, ([b"\x00", b"\x00"], [b"\x06", b"\x05"], 4, 2)),
    (lambda obj: setattr(obj, "writable_buffer", obj.nullable_buffer), 2,
     ([b"\x00", b"\x05"], [b"\x00", b"\x05"], 2, 1)),
])
def test_codec_write_that_changes_the_object(hook, result, state):
    obj = int8_dtype()
    obj.dtype.hook = once(lambda: hook(obj))
    assert outcome(lambda: obj.write(5)) == result
    assert write_state(obj) == state


# The codec changes the object, then fails: the row's flag is taken back wherever it still is.
@pytest.mark.parametrize("change, state", [
    (lambda obj: setattr(obj, "nullable_buffer", [b"kept"]), ([b"kept"], [], 0, 0)),
    (lambda obj: obj.clear(), ([], [], 0, 0)),  # the flag already left with the body
])
def test_failed_write_takes_back_its_flag(change, state):
    obj = int8_dtype()
    first_buffer = obj.nullable_buffer

    def change_then_fail():
        change(obj)
        raise LookupError("codec failed")

    obj.dtype.hook = once(change_then_fail)
    with pytest.raises(LookupError):
        obj.write(5)
    assert first_buffer == [] and write_state(obj) == state


def test_value_comparison_that_changes_the_object():
    obj = int8_dtype()
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'append'"):
        obj.write(BufferDroppingValue(obj))
    assert write_state(obj) == (None, [], 0, 0)


class ReenteringChunk:
    """A bytes-like chunk whose buffer export runs `hook` once."""

    def __init__(self, hook):
        self.hook = once(hook)

    def __buffer__(self, flags):
        self.hook()
        return memoryview(b"?")


# The chunk's export runs in the middle of the join: the nested call changes the list being joined.
@pytest.mark.parametrize("hook, sizes", [
    (lambda obj: obj.clear(), (0, 0, 0, 0)),  # the nested clear hands out and empties everything
    (lambda obj: obj.write(1), (4, 3, 4, 2)),  # the outer clear fails before it empties anything
])
def test_clear_that_reenters_through_a_chunk(hook, sizes):
    obj = int8_dtype()
    obj.write(0)
    obj.writable_buffer.append(ReenteringChunk(lambda: hook(obj)))
    with pytest.raises(RuntimeError, match="changed size"):
        obj.clear()
    assert (len(obj.nullable_buffer), len(obj.writable_buffer), obj.pos, obj.total_rows) == sizes


# ---- overrides reached through the method table -------------------------------------------------------

@pytest.fixture(scope="module")
def table():
    from test_dtype import method_table
    return method_table()


def failing(*args):
    raise LookupError("override failed")


@pytest.mark.parametrize("slot, args", [("skip", ()), ("read", ()), ("write", (1,)), ("tell", ()), ("clear", ())])
def test_failing_overrides_propagate_through_the_table(table, slot, args):
    obj = type("Failing", (DType,), {slot: failing})(None, Int8Codec(), True, 1, None, None, None, None)
    with pytest.raises(LookupError, match="override failed"):
        getattr(table, slot)(obj, *args, 0)
    assert write_state(obj) == ([], [], 0, 0)


def test_override_that_reenters_the_table_hits_the_recursion_limit(table):
    class Reentering(DType):
        def tell(self):
            return table.tell(self, 0)

    with pytest.raises(RecursionError):
        table.tell(Reentering(None, Int8Codec(), True, 1, None, None, None, None), 0)


# ---- a Column changed from inside its own calls -------------------------------------------------------

class FakeDType:
    """Answers a Column's calls; `hook` runs at the start of each."""

    total_rows = 3

    def __init__(self, rows=(1, 2)):
        self.rows = list(rows)
        self.hook = lambda: None

    def read(self):
        self.hook()
        return self.rows

    def skip(self):
        self.hook()

    def write(self, value):
        self.hook()
        return 4

    def tell(self):
        self.hook()
        return 4

    def clear(self):
        self.hook()
        return b"body"


def make_column(cls=Column, dtype=None, **fields):
    column = cls.__new__(cls)
    column.info = types.SimpleNamespace(header=b"head", header_length=10)
    column.dtype = FakeDType() if dtype is None else dtype
    for name, value in fields.items():
        setattr(column, name, value)
    return column


def test_dtype_read_that_reinitialises_the_column():
    column = make_column()
    old_info, rows = column.info, column.dtype.rows
    column.dtype.hook = lambda: column.__init__("c", "UInt8")
    assert column.read() is rows  # stored after the constructor reset data
    assert column.data is rows and column.info is not old_info and column.pos == 0


def test_dtype_write_that_reinitialises_the_column():
    column = make_column()
    column.dtype.hook = lambda: column.__init__("c", "UInt8")
    assert column.write("row") == 4  # the header length counted before was reset with pos
    assert column.pos == 4


@pytest.mark.parametrize("change, seen, error", [
    (lambda column: column.data.clear(), [1], None),
    (lambda column: setattr(column, "data", None), [1, 2, 3], None),   # the iterator keeps the list
    (lambda column: setattr(column, "iter_data", iter([9])), [1, 9], None),
    (lambda column: column.__init__("c", "UInt8"), [1], TypeError),    # iter_data is None again
    (lambda column: setattr(column, "iter_data", column.data), [1], TypeError),  # a list is no iterator
])
def test_column_changed_while_iterating(change, seen, error):
    column = make_column(data=[1, 2, 3])
    rows = []
    change_once = once(lambda: change(column))

    def loop():
        for row in column:
            rows.append(row)
            change_once()

    assert outcome(loop) is error
    assert rows == seen


@pytest.mark.parametrize("read, error", [
    (failing, LookupError),
    (lambda self: setattr(self, "data", 5) or [1], TypeError),  # data becomes something not iterable
])
def test_hostile_read_overrides_under_iteration(read, error):
    column = make_column(type("Overriding", (Column,), {"read": read}))
    with pytest.raises(error):
        iter(column)


# ---- calls that come back to the same object without running Python code -----------------------------

@pytest.mark.parametrize("call", [Column.read, Column.skip, lambda c: c.write(1), Column.tell, Column.clear])
def test_column_that_is_its_own_dtype_hits_the_recursion_limit(call):
    column = make_column()
    column.dtype = column
    with pytest.raises(RecursionError):
        call(column)


class ReadingWithoutPython(Column):
    read = list  # an override that runs no Python frame


@pytest.mark.parametrize("cls, own_field, call", [
    (Column, "dtype", lambda column: column.total_rows),
    (Column, "iter_data", next),
    (ReadingWithoutPython, "data", iter),
])
def test_column_protocols_that_come_back_to_the_column_hit_the_recursion_limit(cls, own_field, call):
    column = make_column(cls)
    setattr(column, own_field, column)
    with pytest.raises(RecursionError):
        call(column)


def column_reading_itself():
    column = make_column()
    column.dtype = column
    column.read()


def column_counting_its_own_rows():
    column = make_column()
    column.dtype = column
    return column.total_rows


RECURSION_LEAK_CASES = {"method": column_reading_itself, "property": column_counting_its_own_rows}


@pytest.mark.parametrize("operation", RECURSION_LEAK_CASES.values(), ids=RECURSION_LEAK_CASES)
def test_recursion_errors_leak_nothing(assert_no_leaks, operation):
    # Each call fails thousands of levels deep, so a leak on the way back shows at once; a leak of one
    # reference per call still needs more calls than the fixture's slack.
    assert_no_leaks(operation, RecursionError, repeat=15)


# ---- cycles through collected fields -----------------------------------------------------------------

class Marker:
    """Lives inside a cycle; a finaliser on it shows that the cycle was freed."""


def freed_only_by_the_collector(build):
    """build(marker) ties `marker` into a cycle and keeps no other reference to the cycle. True when
    the cycle survives reference counting and the collector then frees it."""
    marker = Marker()
    freed = []
    weakref.finalize(marker, freed.append, "freed")
    enabled = gc.isenabled()
    gc.disable()
    try:
        build(marker)
        del marker
        survived = not freed
        gc.collect()
    finally:
        if enabled:
            gc.enable()
    return survived and freed == ["freed"]


class WithFinaliser(DType):
    def __del__(self):
        self.finalised = True


def dtype_holding(marker, cls=DType):
    obj = cls.__new__(cls)
    obj.precision = marker
    return obj


def own_fileobj(marker):
    obj = dtype_holding(marker)
    obj.fileobj = obj


def codec_pointing_back(marker):
    obj = int8_dtype()
    obj.scale = marker
    obj.dtype.owner = obj


def own_buffer(marker):
    obj = int8_dtype()
    obj.tzinfo = marker
    obj.writable_buffer.append(obj)


def own_instance_dict(marker):
    obj = dtype_holding(marker, type("WithDict", (DType,), {}))
    obj.me = obj


def finaliser_in_cycle(marker):
    obj = dtype_holding(marker, WithFinaliser)
    obj.fileobj = obj


def column_in_own_data(marker):
    column = make_column(fileobj=marker)
    column.data = [column]


def column_as_own_data(marker):
    column = make_column(fileobj=marker)
    column.data = column


def column_in_own_iterator(marker):
    column = make_column(fileobj=marker)
    column.iter_data = iter([column])


def column_and_dtype(marker):
    column = make_column(fileobj=marker)
    column.dtype = int8_dtype(column)  # the DType reads from the Column that holds it


CYCLES = {f.__name__: f for f in (own_fileobj, codec_pointing_back, own_buffer, own_instance_dict,
                                   finaliser_in_cycle, column_in_own_data, column_as_own_data,
                                   column_in_own_iterator, column_and_dtype)}


@pytest.mark.parametrize("build", CYCLES.values(), ids=CYCLES)
def test_cycles_are_freed_by_the_collector(build):
    assert freed_only_by_the_collector(build)


# ---- long chains, and methods given a foreign object ---------------------------------------------------

def dtype_around(inner):
    obj = DType.__new__(DType)
    obj.fileobj = inner
    return obj


def column_around(inner):
    column = Column.__new__(Column)
    column.data = [inner]
    return column


@pytest.mark.parametrize("wrap", [dtype_around, column_around])
def test_long_chains_are_released_without_exhausting_the_stack(wrap):
    marker = Marker()
    freed = []
    weakref.finalize(marker, freed.append, "freed")
    chain = marker
    for _ in range(200_000):
        chain = wrap(chain)
    del marker, chain
    assert freed == ["freed"]


@pytest.mark.parametrize("call", [
    lambda: DType.read(make_column()),
    lambda: Column.read(int8_dtype()),
    lambda: DType.__dict__["write"](None, 1),
    lambda: DType.tell(),
])
def test_methods_refuse_objects_of_another_type(call):
    with pytest.raises(TypeError):
        call()


# ---- leaks on these paths ------------------------------------------------------------------------------

def bad_flag_read():
    int8_dtype(BAD_FILES["long read"][0], rows=2).read()


def write_losing_its_buffer():
    obj = int8_dtype()
    obj.dtype.hook = lambda: setattr(obj, "writable_buffer", None)
    obj.write(5)


def write_clearing_then_failing():
    obj = int8_dtype()

    def clear_then_fail():
        obj.clear()
        raise LookupError("codec failed")

    obj.dtype.hook = clear_then_fail
    obj.write(5)


def clear_reentered():
    obj = int8_dtype()
    obj.write(0)
    obj.writable_buffer.append(ReenteringChunk(lambda: obj.write(1)))
    obj.clear()


def iteration_losing_its_iterator():
    column = make_column(data=[1, 2])
    for _ in column:
        column.iter_data = None


def cycle_through_fileobj():
    obj = int8_dtype()
    obj.fileobj = obj


def cycle_through_data():
    column = make_column()
    column.data = [column]


LEAK_CASES = {
    "read_bool short": (lambda: read_bool(BAD_FILES["short read"][0]), EOFError),
    "read_length str": (lambda: read_length(BAD_FILES["str read"][0]), TypeError),
    "read_length too long": (lambda: read_length(io.BytesIO(b"\xff" * 10)), ValueError),
    "DType flag read": (bad_flag_read, ValueError),
    "codec value read": (lambda: Codec("String").read(Stream(lambda size: b"\x05" if size == 1 else b"ab")), EOFError),
    "codec conversion": (lambda: Codec("Float64").write(Failing()), LookupError),
    "DType skip": (lambda: int8_dtype(Stream(stream_failure), rows=1, length=None).skip(), LookupError),
    "write losing its buffer": (write_losing_its_buffer, AttributeError),
    "write failing after a clear": (write_clearing_then_failing, LookupError),
    "clear reentered": (clear_reentered, RuntimeError),
    "iteration without iterator": (iteration_losing_its_iterator, TypeError),
    "DType cycle": (cycle_through_fileobj, None),
    "Column cycle": (cycle_through_data, None),
}


@pytest.mark.parametrize("operation, error", LEAK_CASES.values(), ids=LEAK_CASES)
def test_no_leaks(assert_no_leaks, operation, error):
    assert_no_leaks(operation, error)


@pytest.mark.parametrize(
    "replacement, message",
    [
        ("5", "brackwell.values holds 5 where a subclass of datetime.datetime belongs"),
        ("type('NanoDatetime', (), {'__slots__': ('_nanosecond',)})", "where a subclass of datetime.datetime belongs"),
        ("type('NanoDatetime', (datetime.datetime,), {'_nanosecond': property(lambda self: 0)})",
         "NanoDatetime._nanosecond must be a slot of its own"),
    ],
)
def test_a_replaced_nanosecond_class_is_refused(run_python, replacement, message):
    # The codec makes and reads instances of the class in place: it checks the class once, at first use.
    run_python(f"""
        import datetime, io
        import brackwell.values
        from brackwell.common.dtypes.codecs import Codec
        brackwell.values.NanoDatetime = {replacement}
        for attempt in range(2):
            try:
                Codec("DateTime64").read(io.BytesIO(bytes(8)), precision=9)
            except TypeError as error:
                assert {message!r} in str(error), error
            else:
                raise AssertionError("read with a replaced class")
    """)
