import builtins
import copy
import hashlib
import pickle

import pytest

import brackwell.common.dtypes.objects.dtype as dtype_module
from brackwell.common.dtypes.objects.dtype import DType

STATE_ORDER = ("dtype", "enumcase", "fileobj", "is_float", "is_nullable", "length", "name", "nullable_buffer",
               "nullable_map", "pos", "precision", "scale", "total_rows", "tzinfo", "writable_buffer")
OBJECT_MEMBERS = tuple(name for name in STATE_ORDER if name not in ("is_float", "pos", "total_rows"))
CHECKSUM = 0xe913913
MEMBER_LIST = ", ".join(STATE_ORDER)
unpickle = dtype_module.__unpickle_DType


class Codec:
    def __init__(self, name):
        self.name = name

    def write(self, value, *params):
        return repr(value).encode()

    def __eq__(self, other):
        return type(other) is Codec and other.name == self.name


class Stream:
    """An in-memory byte stream that pickles under every protocol (io.BytesIO needs protocol 2)."""

    def __init__(self, data):
        self.data, self.position = data, 0

    def read(self, size):
        chunk = self.data[self.position:self.position + size]
        self.position += len(chunk)
        return chunk

    def __eq__(self, other):
        return type(other) is Stream and (other.data, other.position) == (self.data, self.position)


INITS = []  # one entry per Extended.__init__ call (a class counter would modify the type each time)


class Extended(DType):
    def __init__(self, *args, **kwargs):
        INITS.append(self)
        super().__init__(*args, **kwargs)


def members(obj):
    return [getattr(obj, name) for name in STATE_ORDER]


def built(cls=DType):
    obj = cls(Stream(b"\x00\x01body"), Codec("Float64"), True, 8, 2, 3, "UTC", {"a": 1}, 2)
    obj.fileobj.read(1)
    obj.write(1.5)
    obj.nullable_map.append(True)
    return obj


def allocated():
    obj = DType.__new__(DType)
    obj.is_float, obj.pos, obj.total_rows = -3, 2**64 - 1, 7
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
    inits = len(INITS)
    restored = duplicate(original)
    assert type(restored) is type(original) and restored is not original
    assert members(restored) == members(original)
    assert getattr(restored, "__dict__", None) == getattr(original, "__dict__", None)
    assert len(INITS) == inits


def test_shallow_copy_shares_and_deep_copy_copies():
    original = built()
    shallow, deep = copy.copy(original), copy.deepcopy(original)
    for name in ("fileobj", "dtype", "nullable_map", "nullable_buffer", "writable_buffer"):
        assert getattr(shallow, name) is getattr(original, name)
        assert getattr(deep, name) is not getattr(original, name)


def test_set_state_form_holds_the_objects_own_members():
    obj = built()
    reconstructor, arguments, state = obj.__reduce__()
    assert reconstructor is unpickle and arguments == (DType, CHECKSUM, None)
    assert type(state) is tuple and len(state) == 15
    for name, value in zip(STATE_ORDER, state):
        assert value is getattr(obj, name) or value == getattr(obj, name)
    assert state[7] is obj.nullable_buffer and state[3] == 1


def test_direct_form_when_every_object_member_is_none():
    assert allocated().__reduce__() == (
        unpickle, (DType, CHECKSUM, (None, None, None, -3, None, None, None, None, None, 2**64 - 1, None, None, 7,
                                     None, None)))


@pytest.mark.parametrize("member", OBJECT_MEMBERS)
def test_any_object_member_chooses_the_set_state_form(member):
    obj = DType.__new__(DType)
    setattr(obj, member, [] if member.endswith(("_map", "_buffer")) else "x")
    assert len(obj.__reduce__()) == 3


def test_subclass_state_carries_a_non_empty_instance_dict():
    obj = extended()
    state = obj.__reduce__()[2]
    assert len(state) == 16 and state[15] is obj.__dict__
    plain = Extended.__new__(Extended)
    assert len(plain.__reduce__()) == 2  # an empty __dict__ changes nothing
    plain.name = "x"
    assert len(plain.__reduce__()[2]) == 15


def test_reconstructor_is_looked_up_at_each_call(monkeypatch):
    obj = built()
    monkeypatch.setattr(dtype_module, "__unpickle_DType", len)
    assert obj.__reduce__()[0] is len
    monkeypatch.delattr(dtype_module, "__unpickle_DType")
    with pytest.raises(NameError, match="^name '__unpickle_DType' is not defined$"):
        obj.__reduce__()
    monkeypatch.setattr(builtins, "__unpickle_DType", max, raising=False)
    assert obj.__reduce__()[0] is max


def test_dict_lookup_errors_propagate():
    class Failing(DType):
        @property
        def __dict__(self):
            raise LookupError("no dict")

    with pytest.raises(LookupError, match="no dict"):
        Failing.__new__(Failing).__reduce__()


def test_checksums_follow_the_member_names():
    text = " ".join(STATE_ORDER).encode()
    expected = [int(hashlib.new(algorithm, text).hexdigest()[:7], 16) for algorithm in ("sha256", "sha1", "md5")]
    assert expected == [CHECKSUM, 0x9987a1, 0xa69888d]


@pytest.mark.parametrize("checksum", [CHECKSUM, 0x9987a1, 0xa69888d, float(0xa69888d) + 0.5])
def test_accepted_checksums(checksum):
    state = allocated().__reduce__()[1][2]
    assert members(unpickle(DType, checksum, state)) == members(allocated())


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((DType, 0, None), {}, pickle.PickleError,
     f"Incompatible checksums (0x0 vs (0xe913913, 0x9987a1, 0xa69888d) = ({MEMBER_LIST}))"),
    ((DType, 0x123, ()), {}, pickle.PickleError,
     f"Incompatible checksums (0x123 vs (0xe913913, 0x9987a1, 0xa69888d) = ({MEMBER_LIST}))"),
    ((DType, 2**40, None), {}, OverflowError, None),
    ((DType, "1", None), {}, TypeError, "an integer is required"),
    ((DType, CHECKSUM, []), {}, TypeError, "Argument '__state' has incorrect type (expected tuple, got list)"),
    ((int, CHECKSUM, None), {}, TypeError, None),
    ((5, CHECKSUM, None), {}, TypeError, None),
    ((), {}, TypeError, "__unpickle_DType() takes exactly 3 positional arguments (0 given)"),
    ((DType, CHECKSUM, None, 1), {}, TypeError, "__unpickle_DType() takes exactly 3 positional arguments (4 given)"),
    ((DType,), {"__checksum": CHECKSUM}, TypeError,
     "__unpickle_DType() takes exactly 3 positional arguments (2 given)"),
    ((DType, CHECKSUM, None), {"__type": DType}, TypeError,
     "__unpickle_DType() got multiple values for keyword argument '__type'"),
    ((DType, CHECKSUM, None), {"state": 1}, TypeError, "__unpickle_DType() got an unexpected keyword argument 'state'"),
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
    values.update(name="new", nullable_buffer=[b"n"], nullable_map=[1], writable_buffer=[b"w"], is_float=1, pos=2,
                  total_rows=3)
    values.update(changes)
    return tuple(values[name] for name in STATE_ORDER)


def test_set_state_assigns_every_member():
    obj = built()
    assert obj.__setstate__(fresh_state()) is None
    assert members(obj) == list(fresh_state())


@pytest.mark.parametrize("state, error, message, assigned", [
    (fresh_state()[:14], IndexError, "tuple index out of range", 14),
    (fresh_state(name=5), TypeError, "Expected str, got int", 6),
    (fresh_state(nullable_map=(1,)), TypeError, "Expected list, got tuple", 8),
    (fresh_state(is_float=40000), OverflowError, "value too large to convert to short", 3),
    (fresh_state(pos=-1), OverflowError, "can't convert negative value to unsigned PY_LONG_LONG", 9),
    (fresh_state(total_rows=2**64), OverflowError, None, 12),
])
def test_set_state_is_not_transactional(state, error, message, assigned):
    obj = built()
    before = members(obj)
    with pytest.raises(error) as excinfo:
        obj.__setstate__(state)
    if message:
        assert str(excinfo.value) == message
    assert members(obj) == list(state[:assigned]) + before[assigned:]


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
    before = members(obj)
    with pytest.raises(TypeError) as excinfo:
        call(obj)
    assert str(excinfo.value) == message
    assert members(obj) == before


@pytest.mark.parametrize("trailing", [None, {}])
def test_false_trailing_element_is_accepted_on_a_plain_object(trailing):
    obj = built()
    obj.__setstate__(fresh_state() + (trailing, "ignored"))
    assert obj.name == "new"


def test_trailing_dict_needs_an_instance_dict():
    obj = built()
    with pytest.raises(AttributeError):
        obj.__setstate__(fresh_state() + ({"extra": 1},))
    assert members(obj) == list(fresh_state())

    sub = Extended.__new__(Extended)
    sub.__setstate__(__state=fresh_state() + ({"extra": 1}, "ignored"))
    assert sub.extra == 1 and sub.name == "new"


def test_state_restores_types_by_conversion():
    obj = DType.__new__(DType)
    obj.__setstate__(fresh_state(is_float=True, pos=3.7, total_rows=False))
    assert (obj.is_float, obj.pos, obj.total_rows) == (1, 3, 0)


LEAK_CASES = {
    "checksum": lambda: unpickle(DType, 0, None),
    "state type": lambda: unpickle(DType, CHECKSUM, [1]),
    "half restored": lambda: unpickle(DType, CHECKSUM, fresh_state(pos=-1)),
    "short state": lambda: built().__setstate__(fresh_state()[:3]),
    "trailing dict": lambda: built().__setstate__(fresh_state() + ({"x": 1},)),
    "not a tuple": lambda: built().__setstate__([]),
    "reduce arguments": lambda: built().__reduce__(1),
    "unpickle arguments": lambda: unpickle(DType, CHECKSUM, None, __type=DType),
}


@pytest.mark.parametrize("operation", LEAK_CASES.values(), ids=LEAK_CASES.keys())
def test_error_paths_leak_nothing(assert_no_leaks, operation):
    assert_no_leaks(operation, Exception)


def test_round_trips_leak_nothing(assert_no_leaks):
    def round_trip():
        pickle.loads(pickle.dumps([built(), allocated(), extended()]))
        INITS.clear()

    assert_no_leaks(round_trip)
