"""write_many: many rows in one call, with the outcome of a loop of `write`.

A DType whose codec is the package's own Codec encodes the rows of a call into one chunk per buffer;
anything it cannot see through (a Python codec, a subclass's `write`, a missing buffer, a nullability
that is neither a bool nor None) takes the rows one by one through `write`. Either way the
bytes, counts and errors are those of the loop, and the rows before a failing one are kept. Column
takes all the rows first, counts its header once and hands them to its DType in one call.
"""
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

from brackwell.common.columns.column import Column
from brackwell.common.dtypes.codecs import Codec
from brackwell.common.dtypes.objects.dtype import DType
from test_fast_paths import BAD_VALUES, CASES, ByName
from test_properties import TYPES, strategy_for

NAN = float("nan")


def outcome(operation):
    """What `operation` returned, or the type and message of what it raised."""
    try:
        return operation()
    except Exception as error:
        return type(error), str(error)


def loop(target, rows):
    """What a caller writes without write_many."""
    return sum(target.write(row) for row in rows)


def bulk(target, rows):
    return target.write_many(rows)


def generator(rows):
    yield from rows


def failing_after(rows):
    yield from rows
    raise LookupError("rows ran out")


def dtype_state(dtype):
    """pos, total_rows and tell() of a DType, then the body that its clear() hands out."""
    return dtype.pos, dtype.total_rows, dtype.tell(), dtype.clear()


def int8_dtype(cls=DType):
    return cls(None, Codec("Int8", nullable=True), True, 1, None, None, None, None)


def by_name(dtype):
    dtype.dtype = ByName(dtype.dtype)
    return dtype


# ---- the same bytes as a loop ------------------------------------------------------------------------

WRITE_CASES = CASES + [
    ("Nullable(Int32)", [NAN, 1, None, NAN]),  # NaN is written as None ...
    ("Nullable(Float64)", [NAN, None, -0.0]),  # ... but in a Float column as NaN
    ("Nullable(String)", []),
]


@pytest.mark.parametrize("form", [list, tuple, iter, generator])
@pytest.mark.parametrize("type_name, values", WRITE_CASES, ids=[case[0] for case in WRITE_CASES])
def test_dtype_write_many_writes_what_a_loop_of_write_writes(type_name, values, form):
    outcomes = []
    for write_rows in (loop, bulk):
        dtype = Column("c", type_name).dtype
        loop(dtype, values[-1:])  # rows written before stay in front
        added = write_rows(dtype, form(values))
        outcomes.append((added, *dtype_state(dtype)))
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("type_name", TYPES)
@given(data=st.data())
def test_any_rows_column_write_many_as_a_loop_of_write(type_name, data):
    rows = data.draw(st.lists(strategy_for(type_name), max_size=12), label="rows")
    if data.draw(st.booleans(), label="with a bad row"):
        rows.insert(data.draw(st.integers(0, len(rows))), data.draw(st.sampled_from([*BAD_VALUES, None])))
    outcomes = []
    for write_rows in (loop, bulk):
        column = Column("c", type_name)
        result = outcome(lambda: write_rows(column, rows))
        outcomes.append((result, column.dtype.pos, column.dtype.total_rows, column.tell(), column.clear()))
    assert outcomes[0] == outcomes[1]


class Hinting:
    """Iterates over `rows` while its length hint claims `hint` of them."""

    def __init__(self, rows, hint):
        self.rows, self.hint = iter(rows), hint

    def __iter__(self):
        return self

    def __next__(self):
        return next(self.rows)

    def __length_hint__(self):
        return self.hint


@pytest.mark.parametrize("hint", [0, 1, sys.maxsize])
def test_a_length_hint_is_only_a_hint(hint):
    rows = ["a", None, "bc"]
    dtype, reference = Column("c", "Nullable(String)").dtype, Column("c", "Nullable(String)").dtype
    assert dtype.write_many(Hinting(rows, hint)) == loop(reference, rows)
    assert dtype_state(dtype) == dtype_state(reference)


# ---- a failing row -----------------------------------------------------------------------------------

FAILING = [
    # type, rows, index of the row that fails
    ("Int8", [1, -2, 300, 4], 2),
    ("UInt8", [-1, 1], 0),
    ("UInt32", [1, 2, "3"], 2),
    ("String", ["a", None, "b"], 1),
    ("Int32", [1, NAN], 1),  # NaN is None in a column that is not Float
    ("Enum8('a' = 1, 'b' = 2)", ["a", 2, "zz"], 2),
    ("FixedString(2)", [b"ab", "\xe9", b"abc"], 2),
    ("String", ["\xe9", "\ud800"], 1),
    ("Nullable(Int8)", [None, 1, 300, None], 2),  # the failing row's flag is not kept either
    ("Nullable(String)", [None, "a", "\ud800"], 2),
]
TARGETS = {
    "DType": lambda type_name: Column("c", type_name).dtype,
    "DType, Python codec": lambda type_name: by_name(Column("c", type_name).dtype),
    "Column": lambda type_name: Column("c", type_name),
}


@pytest.mark.parametrize("make", TARGETS.values(), ids=TARGETS)
@pytest.mark.parametrize("type_name, rows, failing", FAILING)
def test_failing_row_raises_as_write_and_keeps_the_rows_before(make, type_name, rows, failing):
    error, message = outcome(lambda: make(type_name).write(rows[failing]))
    target, reference = make(type_name), make(type_name)
    with pytest.raises(error) as caught:
        target.write_many(rows)
    assert str(caught.value) == message
    loop(reference, rows[:failing])
    dtype, reference_dtype = (target.dtype, reference.dtype) if isinstance(target, Column) else (target, reference)
    assert (dtype.pos, dtype.total_rows) == (reference_dtype.pos, failing)
    assert target.clear() == reference.clear()


def test_column_pos_after_a_failing_row_counts_the_rows_before():
    # A loop leaves pos at the header plus the rows written before the failing one, which is what
    # tell() says too; a caller that goes on writing after the error relies on that.
    outcomes = []
    for write_rows in (loop, bulk):
        column = Column("c", "Int8")
        with pytest.raises(OverflowError):
            write_rows(column, [1, 2, 300])
        outcomes.append((column.pos, column.tell()))
    assert outcomes[0] == outcomes[1] == (column.info.header_length + 2,) * 2


@pytest.mark.parametrize("prepare", [lambda dtype: dtype, by_name], ids=["Codec", "Python codec"])
def test_iterator_failure_writes_nothing(prepare):
    # The rows are all taken before any is written, as Column.write_many takes them.
    dtype, reference = prepare(int8_dtype()), prepare(int8_dtype())
    with pytest.raises(LookupError, match="rows ran out"):
        dtype.write_many(failing_after([1, None]))
    assert dtype_state(dtype) == dtype_state(reference)


def test_column_takes_all_rows_before_writing_any():
    column = Column("c", "Nullable(Int8)")
    with pytest.raises(LookupError, match="rows ran out"):
        column.write_many(failing_after([1, None]))
    assert (column.pos, column.dtype.total_rows, column.clear()) == (0, 0, column.info.header)


@pytest.mark.parametrize("target", [int8_dtype, lambda: Column("c", "Int8")], ids=["DType", "Column"])
def test_rows_that_are_not_iterable(target):
    target = target()
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        target.write_many(5)
    dtype = target.dtype if isinstance(target, Column) else target
    assert (target.pos, dtype.total_rows, dtype.writable_buffer) == (0, 0, [])


@pytest.mark.parametrize("target", [int8_dtype, lambda: Column("c", "Int8")], ids=["DType", "Column"])
@pytest.mark.parametrize("call, message", [
    (lambda target: target.write_many(), "write_many() takes exactly 1 positional argument (0 given)"),
    (lambda target: target.write_many([], []), "write_many() takes exactly 1 positional argument (2 given)"),
    (lambda target: target.write_many([], rows=[]), "write_many() got multiple values for keyword argument 'rows'"),
    (lambda target: target.write_many(data=[]), "write_many() got an unexpected keyword argument 'data'"),
])
def test_argument_errors(target, call, message):
    target = target()
    assert outcome(lambda: call(target)) == (TypeError, message)
    assert target.write_many(rows=(1, 2)) == target.tell() == target.pos


# ---- chunks ------------------------------------------------------------------------------------------

def grouped(chunks):
    """The first chunk, then all others as one: what one write and one write_many leave."""
    return chunks[:1] + [b"".join(chunks[1:])] if chunks else []


@pytest.mark.parametrize("is_nullable", [True, False, None])
def test_codec_rows_go_into_one_chunk_per_buffer(is_nullable):
    buffers = []
    for write_rows in (loop, bulk):
        dtype = Column("c", "Nullable(String)").dtype
        dtype.is_nullable = is_nullable
        dtype.write("first")
        write_rows(dtype, ["a", None, "", "xyz"])
        buffers.append((dtype.nullable_buffer, dtype.writable_buffer))
    (flags, values), bulk_buffers = buffers
    assert bulk_buffers == (grouped(flags), grouped(values))
    assert len(values) == 5 and len(flags) == (5 if is_nullable else 0)


def test_no_rows_add_no_chunk_and_failing_rows_none_of_theirs():
    dtype = int8_dtype()
    assert dtype.write_many([]) == dtype.write_many(iter(())) == 0
    with pytest.raises(OverflowError):
        dtype.write_many([300, 1])
    assert (dtype.nullable_buffer, dtype.writable_buffer, dtype.pos, dtype.total_rows) == ([], [], 0, 0)
    with pytest.raises(OverflowError):
        dtype.write_many([1, None, 300])
    assert (dtype.nullable_buffer, dtype.writable_buffer) == ([b"\x00\x01"], [b"\x01\x00"])


class Recording(DType):
    """Records the rows its own `write` is given, then writes them as DType does."""

    def write(self, dtype_value):
        self.seen.append(dtype_value)
        return super().write(dtype_value)


def recording():
    dtype = int8_dtype(Recording)
    dtype.seen = []
    return dtype


def nullable_as_int():
    dtype = int8_dtype()
    dtype.is_nullable = 1
    return dtype


@pytest.mark.parametrize("make", [lambda: by_name(int8_dtype()), recording, nullable_as_int],
                         ids=["Python codec", "subclass write", "is_nullable 1"])
def test_other_writers_take_the_rows_one_by_one(make):
    rows = [1, None, NAN, -5]
    dtype, reference = make(), int8_dtype()
    added = dtype.write_many(generator(rows))
    assert added == loop(reference, rows)
    assert (dtype.nullable_buffer, dtype.writable_buffer) == (reference.nullable_buffer, reference.writable_buffer)
    assert len(dtype.writable_buffer) == len(rows)
    assert dtype_state(dtype) == dtype_state(reference)
    if isinstance(dtype, Recording):
        assert dtype.seen == rows


@pytest.mark.parametrize("field", ["nullable_buffer", "writable_buffer"])
def test_missing_buffer_fails_as_write(field):
    outcomes = []
    for write_rows in (loop, bulk):
        dtype = int8_dtype()
        setattr(dtype, field, None)
        result = outcome(lambda: write_rows(dtype, [1, 2]))
        outcomes.append((result, dtype.pos, dtype.total_rows, dtype.nullable_buffer, dtype.writable_buffer))
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][0] == (AttributeError, "'NoneType' object has no attribute 'append'")


def test_subclass_write_counts_are_what_write_many_returns():
    class Tallying(DType):
        def write(self, dtype_value):
            seen.append(dtype_value)
            return 3

    seen = []
    dtype = int8_dtype(Tallying)
    assert dtype.write_many((1, None, 2)) == 9
    assert seen == [1, None, 2] and (dtype.pos, dtype.total_rows, dtype.writable_buffer) == (0, 0, [])


# ---- Column ------------------------------------------------------------------------------------------

class Info:
    """A column description with a 4-byte header that counts the lookups of its length."""

    header = b"HEAD"

    def __init__(self):
        self.lookups = 0

    @property
    def header_length(self):
        self.lookups += 1
        return 4


class BulkDType:
    """Takes the rows in one call and reports two bytes a row."""

    def __init__(self):
        self.calls = []

    def write_many(self, rows):
        self.calls.append(rows)
        return 2 * len(rows)

    def write(self, data):
        raise AssertionError("the rows must go to write_many")


class RowDType:
    """Has no write_many: it is given the rows one by one and reports two bytes a row."""

    def __init__(self):
        self.rows = []

    def write(self, data):
        self.rows.append(data)
        return 2


def column_over(dtype, pos=0):
    column = Column("c", "Int8")
    column.info, column.dtype, column.pos = Info(), dtype, pos
    return column


@pytest.mark.parametrize("form", [list, tuple, generator])
def test_column_counts_its_header_once_and_hands_the_rows_over_in_one_call(form):
    rows = form([1, None, 3])
    dtype = BulkDType()
    column = column_over(dtype)
    assert column.write_many(rows) == 4 + 6 and column.pos == 10
    assert column.write_many(form([4])) == 2 and column.pos == 12
    assert column.info.lookups == 1
    first, second = dtype.calls
    assert list(first) == [1, None, 3] and list(second) == [4]
    if form is generator:
        assert type(first) is list
    else:
        assert first is rows


@pytest.mark.parametrize("rows, pos, added", [
    ([], 0, 0),
    ((), 0, 0),
    (generator([]), 0, 0),
    ([1, 2], 10, 4),  # the header was counted before
])
def test_column_header_not_counted_again_or_without_rows(rows, pos, added):
    dtype = BulkDType()
    column = column_over(dtype, pos)
    assert column.write_many(rows) == added and column.pos == pos + added
    assert column.info.lookups == 0 and len(dtype.calls) == (1 if added else 0)


def test_column_writes_row_by_row_to_a_dtype_without_write_many():
    dtype = RowDType()
    column = column_over(dtype)
    assert column.write_many(generator([1, None, 3])) == 4 + 6 and column.pos == 10
    assert dtype.rows == [1, None, 3] and column.info.lookups == 1


def test_column_subclass_write_runs_once_per_row():
    class Logged(Column):
        def write(self, data):
            seen.append(data)
            return 5

    seen = []
    column = Logged("c", "Int8")
    assert column.write_many((1, None, 3)) == 15 and seen == [1, None, 3]
    assert (column.pos, column.dtype.total_rows) == (0, 0)


# ---- Python code run in the middle of a call ---------------------------------------------------------

def once(action):
    pending = [action]
    return lambda: pending and pending.pop()()


class ComparingHook(int):
    """An int whose `!=` test (the NaN check of a column that is not Float) runs `action` once."""

    def __new__(cls, value, action):
        self = super().__new__(cls, value)
        self.action = once(action)
        return self

    def __ne__(self, other):
        self.action()
        return False


class IndexHook:
    """An int-like whose conversion by the codec runs `action` once."""

    def __init__(self, value, action):
        self.value, self.action = value, once(action)

    def __index__(self):
        self.action()
        return self.value


def hook_in_comparison(action):
    return [1, None, ComparingHook(2, action), 3]


def hook_in_conversion(action):
    return [1, None, IndexHook(2, action), 3]


def hook_in_iterator(action):
    yield 1
    yield None
    action()
    yield 2
    yield 3


HOOKS = [hook_in_comparison, hook_in_conversion, hook_in_iterator]


def reinitialise(dtype):
    dtype.__init__(None, Codec("String"), False, None, None, None, None, None)


ACTIONS = {
    "clear": lambda dtype: dtype.clear(),
    "nested write": lambda dtype: dtype.write(7),
    "nested write_many": lambda dtype: dtype.write_many([7, None, 8]),
    "new buffers": lambda dtype: (setattr(dtype, "nullable_buffer", []), setattr(dtype, "writable_buffer", [])),
    "codec replaced": lambda dtype: setattr(dtype, "dtype", Codec("String")),
    "parameters replaced": lambda dtype: setattr(dtype, "length", object()),
    "no longer nullable": lambda dtype: setattr(dtype, "is_nullable", False),
    "now a Float column": lambda dtype: setattr(dtype, "is_float", 1),
    "reinitialised": reinitialise,
}


@pytest.mark.parametrize("hook", HOOKS)
@pytest.mark.parametrize("action", ACTIONS.values(), ids=ACTIONS)
def test_rows_code_that_changes_the_dtype(hook, action):
    dtype = int8_dtype()
    ran = []
    result = outcome(lambda: dtype.write_many(hook(lambda: ran.append(action(dtype)))))
    # A codec replaced in the middle may refuse the Int8 rows that follow, if it is used for them.
    assert ran and (type(result) is int or result[0] is TypeError)
    chunks = dtype.nullable_buffer + dtype.writable_buffer
    assert all(type(chunk) is bytes for chunk in chunks)
    assert dtype.pos == sum(map(len, chunks)) == len(dtype.clear())


@pytest.mark.parametrize("hook", HOOKS)
@pytest.mark.parametrize("field, kept", [("nullable_buffer", [b"\x05"]), ("writable_buffer", [b"\x00"])])
def test_rows_code_that_takes_a_buffer_away_drops_the_rows(hook, field, kept):
    dtype = int8_dtype()
    dtype.write(5)
    before = dtype.pos, dtype.total_rows
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'append'"):
        dtype.write_many(hook(lambda: setattr(dtype, field, None)))
    assert (dtype.pos, dtype.total_rows) == before
    assert [buffer for buffer in (dtype.nullable_buffer, dtype.writable_buffer) if buffer is not None] == [kept]


def test_rows_code_that_replaces_the_column_dtype():
    column = Column("c", "Nullable(Int8)")
    first = column.dtype
    column.write_many(hook_in_comparison(lambda: setattr(column, "dtype", Column("d", "Nullable(Int8)").dtype)))
    second = column.dtype
    assert first.total_rows + second.total_rows == 4
    assert column.pos == column.info.header_length + first.pos + second.pos


def grow(rows):
    rows.extend([4, None])


def shrink(rows):
    del rows[-1]


@pytest.mark.parametrize("target", [int8_dtype, lambda: Column("c", "Nullable(Int8)")], ids=["DType", "Column"])
@pytest.mark.parametrize("change", [grow, shrink, list.clear])
def test_rows_list_changed_while_it_is_written(target, change):
    # The rows are those the list's own iterator gives, as in a loop over it.
    outcomes = []
    for write_rows in (loop, bulk):
        rows = [1, None]
        rows += [ComparingHook(2, lambda: change(rows)), 3]
        written = target()
        added = write_rows(written, rows)
        outcomes.append((added, written.pos, written.tell(), written.clear()))
    assert outcomes[0] == outcomes[1]


# ---- leaks -------------------------------------------------------------------------------------------

def column_with(dtype):
    column = Column("c", "Int8")
    column.dtype = dtype
    return column


def buffer_taken_away():
    dtype = int8_dtype()
    dtype.write_many(hook_in_comparison(lambda: setattr(dtype, "writable_buffer", None)))


def cleared_mid_way():
    dtype = int8_dtype()
    dtype.write_many(hook_in_iterator(dtype.clear))


LEAK_CASES = {
    "DType": (lambda: int8_dtype().write_many([1, None, NAN, 3]), None),
    "DType strings": (lambda: Column("c", "Nullable(String)").dtype.write_many(generator(["a", None, NAN, "b"])),
                      None),
    "DType row by row": (lambda: by_name(int8_dtype()).write_many([1, None, NAN, 3]), None),
    "DType subclass": (lambda: recording().write_many((1, None)), None),
    "Column": (lambda: Column("c", "Nullable(String)").write_many(generator(["a", None, "bc"])), None),
    "Column row by row": (lambda: column_with(RowDType()).write_many([1, None]), None),
    "DType failing row": (lambda: int8_dtype().write_many([1, None, 300]), OverflowError),
    "DType failing row by row": (lambda: by_name(int8_dtype()).write_many([1, None, 300]), OverflowError),
    "Column failing row": (lambda: Column("c", "String").write_many(["a", "\ud800"]), UnicodeEncodeError),
    "DType failing iterator": (lambda: int8_dtype().write_many(failing_after([1, None])), LookupError),
    "Column failing iterator": (lambda: Column("c", "Int8").write_many(failing_after([1])), LookupError),
    "DType not iterable": (lambda: int8_dtype().write_many(5), TypeError),
    "Column not iterable": (lambda: Column("c", "Int8").write_many(5), TypeError),
    "DType arguments": (lambda: int8_dtype().write_many([], rows=[]), TypeError),
    "Column arguments": (lambda: Column("c", "Int8").write_many(), TypeError),
    "buffer taken away": (buffer_taken_away, AttributeError),
    "cleared mid-way": (cleared_mid_way, None),
}


@pytest.mark.parametrize("operation, exception", LEAK_CASES.values(), ids=LEAK_CASES)
def test_write_many_leaks_nothing(assert_no_leaks, operation, exception):
    assert_no_leaks(operation, exception)
