"""Pickling and copying of Column: reduction forms, the reconstructor, restoring state.

Columns are made by __new__ and given picklable stand-ins for their ColumnInfo, DType and stream, so
that every member is under the test's control.
"""
import builtins
import copy
import hashlib
import io
import pickle
import traceback

import pytest

pytest.importorskip("brackwell.common.columns.info")
import brackwell.common.columns.column as column_module  # noqa: E402
from brackwell.common.columns.column import Column  # noqa: E402

STATE_ORDER = ("column", "data", "dtype", "fileobj", "info", "iter_data", "pos")
OBJECT_MEMBERS = STATE_ORDER[:-1]
CHECKSUM = 0xd920ff0
MEMBER_LIST = ", ".join(STATE_ORDER)
unpickle = column_module.__unpickle_Column

MAKE_DTYPE_CALLS = []  # a make_dtype call while loading would mean the column was built anew


class Info:
    def __init__(self, header_length=4):
        self.header_length = header_length

    def make_dtype(self, **kwargs):
        MAKE_DTYPE_CALLS.append(kwargs)

    def __eq__(self, other):
        return type(other) is Info and other.header_length == self.header_length


class Rows:
    """Stands in for a DType: reads fixed rows, counts one byte per written row."""

    def __init__(self, rows):
        self.rows, self.written = rows, []

    def read(self):
        return list(self.rows)

    def write(self, value):
        self.written.append(value)
        return 1

    def __eq__(self, other):
        return type(other) is Rows and (other.rows, other.written) == (self.rows, self.written)


class Stream:
    """An in-memory byte stream that pickles under every protocol (io.BytesIO needs protocol 2)."""

    def __init__(self, data):
        self.data, self.position = data, 0

    def __eq__(self, other):
        return type(other) is Stream and (other.data, other.position) == (self.data, self.position)


INITS = []  # one entry per Extended.__init__ call (a class counter would modify the type each time)


class Extended(Column):
    def __init__(self, *args, **kwargs):
        INITS.append(self)
        super().__init__(*args, **kwargs)


def members(obj):
    """The members, with the row iterator replaced by the rows it has left."""
    values = [getattr(obj, name) for name in STATE_ORDER]
    values[5] = None if obj.iter_data is None else list(copy.copy(obj.iter_data))
    return values


def built(cls=Column):
    obj = cls.__new__(cls)
    obj.column, obj.fileobj, obj.info, obj.dtype = "c", Stream(b"rows"), Info(), Rows([1, None, "x"])
    obj.data = obj.dtype.read()
    obj.iter_data = iter(obj.data)
    next(obj.iter_data)
    obj.pos = 9
    return obj


def allocated():
    obj = Column.__new__(Column)
    obj.pos = 2**64 - 1
    return obj


def extended():
    obj = built(Extended)
    obj.extra = ["attribute"]
    return obj


COPIES = {f"protocol {p}": (lambda p: lambda obj: pickle.loads(pickle.dumps(obj, protocol=p)))(p)
          for p in range(pickle.HIGHEST_PROTOCOL + 1)}
COPIES["copy"] = copy.copy
COPIES["deepcopy"] = copy.deepcopy


@pytest.mark.parametrize("make", [built, allocated, extended], ids=["built", "allocated", "subclass"])
@pytest.mark.parametrize("duplicate", COPIES.values(), ids=COPIES.keys())
def test_round_trip(make, duplicate):
    original = make()
    inits, made = len(INITS), len(MAKE_DTYPE_CALLS)
    restored = duplicate(original)
    assert type(restored) is type(original) and restored is not original
    assert getattr(restored, "__dict__", None) == getattr(original, "__dict__", None)
    assert members(restored) == members(original)
    assert (len(INITS), len(MAKE_DTYPE_CALLS)) == (inits, made)


def test_restored_column_goes_on_working():
    restored = pickle.loads(pickle.dumps(built()))
    assert [next(restored), next(restored)] == [None, "x"]
    assert restored.read() is restored.data
    assert restored.write("row") == 1 and restored.pos == 10 and restored.dtype.written == ["row"]


def test_column_in_its_own_rows():
    original = built()
    original.data.append(original)
    for restored in (pickle.loads(pickle.dumps(original)), copy.deepcopy(original)):
        assert restored.data[-1] is restored


def test_shallow_copy_shares_and_deep_copy_copies():
    original = built()
    shallow, deep = copy.copy(original), copy.deepcopy(original)
    for name in ("info", "dtype", "data", "fileobj", "iter_data"):
        assert getattr(shallow, name) is getattr(original, name)
        assert getattr(deep, name) is not getattr(original, name)


def test_set_state_form_holds_the_objects_own_members():
    obj = built()
    reconstructor, arguments, state = obj.__reduce__()
    assert reconstructor is unpickle and arguments == (Column, CHECKSUM, None)
    assert type(state) is tuple and len(state) == 7
    assert all(value is getattr(obj, name) for name, value in zip(OBJECT_MEMBERS, state))
    assert state[6] == 9


def test_direct_form_when_every_object_member_is_none():
    assert allocated().__reduce__() == (unpickle, (Column, CHECKSUM, (None,) * 6 + (2**64 - 1,)))


@pytest.mark.parametrize("member", OBJECT_MEMBERS)
def test_any_object_member_chooses_the_set_state_form(member):
    obj = Column.__new__(Column)
    setattr(obj, member, "x")
    assert len(obj.__reduce__()) == 3


def test_subclass_state_carries_a_non_empty_instance_dict():
    obj = extended()
    state = obj.__reduce__()[2]
    assert len(state) == 8 and state[7] is obj.__dict__
    plain = Extended.__new__(Extended)
    assert len(plain.__reduce__()) == 2  # an empty __dict__ changes nothing
    plain.column = "x"
    assert len(plain.__reduce__()[2]) == 7


def test_pickling_methods_and_reconstructor_are_bound():
    assert Column.__dict__["__reduce__"].__qualname__ == "Column.__reduce__"
    assert Column.__dict__["__setstate__"].__qualname__ == "Column.__setstate__"
    assert (unpickle.__name__, unpickle.__qualname__, unpickle.__module__, unpickle.__doc__) == (
        "__unpickle_Column", "__unpickle_Column", "brackwell.common.columns.column", None)


def test_reconstructor_is_looked_up_at_each_call(monkeypatch):
    obj = built()
    monkeypatch.setattr(column_module, "__unpickle_Column", len)
    assert obj.__reduce__()[0] is len
    monkeypatch.delattr(column_module, "__unpickle_Column")
    with pytest.raises(NameError, match="^name '__unpickle_Column' is not defined$"):
        obj.__reduce__()
    monkeypatch.setattr(builtins, "__unpickle_Column", max, raising=False)
    assert obj.__reduce__()[0] is max


def test_dict_lookup_errors_propagate():
    class Failing(Column):
        @property
        def __dict__(self):
            raise LookupError("no dict")

    with pytest.raises(LookupError, match="no dict"):
        Failing.__new__(Failing).__reduce__()


def test_checksums_follow_the_member_names():
    text = " ".join(STATE_ORDER).encode()
    expected = [int(hashlib.new(algorithm, text).hexdigest()[:7], 16) for algorithm in ("sha256", "sha1", "md5")]
    assert expected == [CHECKSUM, 0x176d31f, 0xb5036a5]


@pytest.mark.parametrize("checksum", [CHECKSUM, 0x176d31f, 0xb5036a5, float(0xb5036a5) + 0.5])
def test_accepted_checksums(checksum):
    restored = unpickle(Column, checksum, (None,) * 6 + (5,))
    assert members(restored) == [None] * 6 + [5]


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((Column, 0, None), {}, pickle.PickleError,
     f"Incompatible checksums (0x0 vs (0xd920ff0, 0x176d31f, 0xb5036a5) = ({MEMBER_LIST}))"),
    ((Column, 0xe913913, ()), {}, pickle.PickleError,  # DType's checksum
     f"Incompatible checksums (0xe913913 vs (0xd920ff0, 0x176d31f, 0xb5036a5) = ({MEMBER_LIST}))"),
    ((Column, 2**40, None), {}, OverflowError, None),
    ((Column, "1", None), {}, TypeError, "an integer is required"),
    ((Column, CHECKSUM, []), {}, TypeError, "Argument '__state' has incorrect type (expected tuple, got list)"),
    ((int, CHECKSUM, None), {}, TypeError, None),
    ((5, CHECKSUM, None), {}, TypeError, None),
    ((), {}, TypeError, "__unpickle_Column() takes exactly 3 positional arguments (0 given)"),
    ((Column, CHECKSUM, None, 1), {}, TypeError, "__unpickle_Column() takes exactly 3 positional arguments (4 given)"),
    ((Column,), {"__checksum": CHECKSUM}, TypeError,
     "__unpickle_Column() takes exactly 3 positional arguments (2 given)"),
    ((Column, CHECKSUM, None), {"__type": Column}, TypeError,
     "__unpickle_Column() got multiple values for keyword argument '__type'"),
    ((Column, CHECKSUM), {"state": 1}, TypeError, "__unpickle_Column() got an unexpected keyword argument 'state'"),
])
def test_reconstructor_errors(args, kwargs, error, message):
    with pytest.raises(error) as excinfo:
        unpickle(*args, **kwargs)
    if message:
        assert str(excinfo.value) == message


def test_reconstructor_by_keyword_and_for_a_subclass():
    state = extended().__reduce__()[2]
    restored = unpickle(__type=Extended, __checksum=CHECKSUM, __state=state)
    assert type(restored) is Extended and restored.extra == ["attribute"]


def fresh_state(**changes):
    values = {name: f"new {name}" for name in OBJECT_MEMBERS}
    values.update(pos=2)
    values.update(changes)
    return tuple(values[name] for name in STATE_ORDER)


def test_set_state_assigns_every_member_without_checking_info_or_dtype():
    obj = built()
    assert obj.__setstate__(fresh_state(info=1, dtype=2)) is None
    assert [getattr(obj, name) for name in STATE_ORDER] == list(fresh_state(info=1, dtype=2))
    with pytest.raises(AttributeError, match="^'int' object has no attribute 'write'$"):
        obj.write(1)  # only using the dtype shows it is not one


@pytest.mark.parametrize("state, error, message, assigned", [
    (fresh_state()[:6], IndexError, "tuple index out of range", 6),
    (fresh_state(column=b"c"), TypeError, "Expected str, got bytes", 0),
    (fresh_state(column=type("Text", (str,), {})("c")), TypeError, "Expected str, got Text", 0),
    (fresh_state(pos=-1), OverflowError, "can't convert negative value to unsigned PY_LONG_LONG", 6),
    (fresh_state(pos=2**64), OverflowError, None, 6),
    (fresh_state(pos="7"), TypeError, "an integer is required", 6),
])
def test_set_state_is_not_transactional(state, error, message, assigned):
    obj = built()
    obj.iter_data = None  # comparable as it is
    before = [getattr(obj, name) for name in STATE_ORDER]
    with pytest.raises(error) as excinfo:
        obj.__setstate__(state)
    if message:
        assert str(excinfo.value) == message
    assert [getattr(obj, name) for name in STATE_ORDER] == list(state[:assigned]) + before[assigned:]


class TupleSub(tuple):
    pass


@pytest.mark.parametrize("call, message", [
    (lambda o: o.__setstate__(None), "cannot pass None into a C function argument that is declared 'not None'"),
    (lambda o: o.__setstate__(list(fresh_state())), "Expected tuple, got list"),
    (lambda o: o.__setstate__(TupleSub(fresh_state())), "Expected tuple, got TupleSub"),
    (lambda o: o.__setstate__(), "__setstate__() takes exactly 1 positional argument (0 given)"),
    (lambda o: o.__setstate__((), ()), "__setstate__() takes exactly 1 positional argument (2 given)"),
    (lambda o: o.__setstate__(state=()), "__setstate__() got an unexpected keyword argument 'state'"),
    (lambda o: o.__reduce__(1), "__reduce__() takes exactly 0 positional arguments (1 given)"),
    (lambda o: o.__reduce__(protocol=2), "__reduce__() got an unexpected keyword argument 'protocol'"),
])
def test_argument_errors_assign_nothing(call, message):
    obj = built()
    obj.iter_data = None
    before = [getattr(obj, name) for name in STATE_ORDER]
    with pytest.raises(TypeError) as excinfo:
        call(obj)
    assert str(excinfo.value) == message
    assert [getattr(obj, name) for name in STATE_ORDER] == before


@pytest.mark.parametrize("trailing", [None, {}])
def test_false_trailing_element_is_accepted_on_a_plain_object(trailing):
    obj = built()
    obj.__setstate__(fresh_state() + (trailing, "ignored"))
    assert obj.column == "new column"


def test_trailing_dict_needs_an_instance_dict():
    obj = built()
    with pytest.raises(AttributeError):
        obj.__setstate__(fresh_state() + ({"extra": 1},))
    assert [getattr(obj, name) for name in STATE_ORDER] == list(fresh_state())

    sub = Extended.__new__(Extended)
    sub.__setstate__(__state=fresh_state() + ({"extra": 1}, "ignored"))
    assert sub.extra == 1 and sub.column == "new column"


@pytest.mark.parametrize("pos, restored", [(3.7, 3), (True, 1), (2**64 - 1, 2**64 - 1)])
def test_pos_is_restored_by_conversion(pos, restored):
    obj = Column.__new__(Column)
    obj.__setstate__(fresh_state(pos=pos))
    assert obj.pos == restored


@pytest.mark.parametrize("operation, entry", [
    (lambda: built().__setstate__(None), "Column.__setstate__"),
    (lambda: built().__reduce__(1), "Column.__reduce__"),
    (lambda: unpickle(Column, 0, None), "__unpickle_Column"),
])
def test_traceback_entries(operation, entry):
    with pytest.raises(Exception) as failure:
        operation()
    native = [(frame.name, frame.filename) for frame in traceback.extract_tb(failure.value.__traceback__)
              if frame.filename == "common/columns/column"]
    assert native == [(f"brackwell.common.columns.column.{entry}", "common/columns/column")]


# Through the real ColumnInfo and DType: a column over an io.BytesIO (which pickles from protocol 2 on)
# goes on writing and reading where it stood.

REAL_ROWS = [("Nullable(String)", [None, "x", ""]), ("UInt32", [0, 7, 2**32 - 1]), ("Float64", [0.5, -1e300])]
REAL_COPIES = {f"protocol {p}": COPIES[f"protocol {p}"] for p in range(2, pickle.HIGHEST_PROTOCOL + 1)}
REAL_COPIES["deepcopy"] = copy.deepcopy


@pytest.mark.parametrize("type_name, rows", REAL_ROWS, ids=[name for name, _ in REAL_ROWS])
@pytest.mark.parametrize("duplicate", REAL_COPIES.values(), ids=REAL_COPIES.keys())
def test_real_column_goes_on_writing_and_reading(type_name, rows, duplicate):
    dtype_module = pytest.importorskip("brackwell.common.dtypes.objects.dtype")
    whole = Column("c", type_name, io.BytesIO())
    for row in rows:
        whole.write(row)
    expected = whole.clear()

    writer = Column("c", type_name, io.BytesIO())
    writer.write(rows[0])
    restored = duplicate(writer)
    assert type(restored.info) is type(writer.info) and restored.info.header == writer.info.header
    assert type(restored.dtype) is dtype_module.DType and restored.dtype.fileobj is restored.fileobj
    for row in rows[1:]:
        restored.write(row)
    assert restored.pos == restored.tell() and restored.total_rows == len(rows)
    assert restored.clear() == expected
    assert writer.total_rows == 1  # the original is untouched

    stream = io.BytesIO(expected + b"next")
    stream.seek(writer.info.header_length)
    reader = Column("c", type_name, stream, len(rows))
    restored = duplicate(reader)
    assert list(restored) == rows and restored.fileobj.read() == b"next"
    assert stream.tell() == writer.info.header_length
    again = duplicate(restored)
    assert again.data == rows and list(again) == rows


LEAK_CASES = {
    "checksum": lambda: unpickle(Column, 0, None),
    "state type": lambda: unpickle(Column, CHECKSUM, [1]),
    "half restored": lambda: unpickle(Column, CHECKSUM, fresh_state(pos=-1)),
    "short state": lambda: built().__setstate__(fresh_state()[:3]),
    "trailing dict": lambda: built().__setstate__(fresh_state() + ({"x": 1},)),
    "not a tuple": lambda: built().__setstate__([]),
    "reduce arguments": lambda: built().__reduce__(1),
    "unpickle arguments": lambda: unpickle(Column, CHECKSUM, None, __type=Column),
}


@pytest.mark.parametrize("operation", LEAK_CASES.values(), ids=LEAK_CASES.keys())
def test_error_paths_leak_nothing(assert_no_leaks, operation):
    assert_no_leaks(operation, Exception)


def test_round_trips_leak_nothing(assert_no_leaks):
    def round_trip():
        selfish = built()
        selfish.data.append(selfish)
        pickle.loads(pickle.dumps([built(), allocated(), extended(), selfish]))
        INITS.clear()

    assert_no_leaks(round_trip)
