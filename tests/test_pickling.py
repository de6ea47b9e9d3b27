"""The pickling scheme DType and Column share: reduction forms, the reconstructor, restoring state and
copying, each test run for both classes."""
import builtins
import copy
import hashlib
import pickle
import traceback

import pytest

from pickling_schemes import COLUMN, CONSTRUCTED, DTYPE

SCHEMES = [DTYPE, COLUMN]
OTHER_CHECKSUM = {DTYPE.name: COLUMN.checksums[0], COLUMN.name: DTYPE.checksums[0]}


@pytest.fixture(params=SCHEMES, ids=[scheme.name for scheme in SCHEMES])
def scheme(request):
    return request.param


def per_scheme(cases):
    """Parameters (scheme, *case) for every scheme and every case it lists."""
    return [pytest.param(scheme, *case, id=f"{scheme.name}-{number}")
            for scheme in SCHEMES for number, case in enumerate(cases(scheme))]


COPIES = {f"protocol {p}": (lambda p: lambda obj: pickle.loads(pickle.dumps(obj, protocol=p)))(p)
          for p in range(pickle.HIGHEST_PROTOCOL + 1)}
COPIES["copy"] = copy.copy
COPIES["deepcopy"] = copy.deepcopy


@pytest.mark.parametrize("make", ["built", "allocated", "extended"])
@pytest.mark.parametrize("duplicate", COPIES.values(), ids=COPIES.keys())
def test_round_trip(scheme, make, duplicate):
    original = getattr(scheme, make)()
    constructed = len(CONSTRUCTED)
    restored = duplicate(original)
    assert type(restored) is type(original) and restored is not original
    assert scheme.members(restored) == scheme.members(original)
    assert getattr(restored, "__dict__", None) == getattr(original, "__dict__", None)
    assert len(CONSTRUCTED) == constructed


def test_shallow_copy_shares_and_deep_copy_copies(scheme):
    original = scheme.built()
    shallow, deep = copy.copy(original), copy.deepcopy(original)
    for name in scheme.shared_members:
        assert getattr(shallow, name) is getattr(original, name)
        assert getattr(deep, name) is not getattr(original, name)


def test_set_state_form_holds_the_objects_own_members(scheme):
    obj = scheme.built()
    reconstructor, arguments, state = obj.__reduce__()
    assert reconstructor is scheme.unpickle and arguments == (scheme.cls, scheme.checksums[0], None)
    assert type(state) is tuple and len(state) == len(scheme.state_order)
    for name, value in zip(scheme.state_order, state):
        if name in scheme.numbers:
            assert value == getattr(obj, name) == scheme.built_numbers.get(name, value)
        else:
            assert value is getattr(obj, name)


def test_direct_form_when_every_object_member_is_none(scheme):
    state = tuple(scheme.allocated_numbers.get(name) for name in scheme.state_order)
    assert scheme.allocated().__reduce__() == (scheme.unpickle, (scheme.cls, scheme.checksums[0], state))


@pytest.mark.parametrize("scheme, member", [pytest.param(scheme, member, id=f"{scheme.name}-{member}")
                                             for scheme in SCHEMES for member in scheme.object_members])
def test_any_object_member_chooses_the_set_state_form(scheme, member):
    obj = scheme.cls.__new__(scheme.cls)
    setattr(obj, member, [] if member in scheme.list_members else "x")
    assert len(obj.__reduce__()) == 3


def test_subclass_state_carries_a_non_empty_instance_dict(scheme):
    obj = scheme.extended()
    state = obj.__reduce__()[2]
    assert len(state) == len(scheme.state_order) + 1 and state[-1] is obj.__dict__
    plain = scheme.extended_cls.__new__(scheme.extended_cls)
    assert len(plain.__reduce__()) == 2  # an empty __dict__ changes nothing
    setattr(plain, scheme.text_member, "x")
    assert len(plain.__reduce__()[2]) == len(scheme.state_order)


def test_pickling_methods_and_reconstructor_are_bound(scheme):
    assert scheme.cls.__dict__["__reduce__"].__qualname__ == f"{scheme.name}.__reduce__"
    assert scheme.cls.__dict__["__setstate__"].__qualname__ == f"{scheme.name}.__setstate__"
    unpickle = scheme.unpickle
    assert (unpickle.__name__, unpickle.__qualname__, unpickle.__module__, unpickle.__doc__) == (
        scheme.reconstructor_name, scheme.reconstructor_name, scheme.module.__name__, None)


def test_reconstructor_is_looked_up_at_each_call(scheme, monkeypatch):
    obj, name = scheme.built(), scheme.reconstructor_name
    monkeypatch.setattr(scheme.module, name, len)
    assert obj.__reduce__()[0] is len
    monkeypatch.delattr(scheme.module, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        obj.__reduce__()
    monkeypatch.setattr(builtins, name, max, raising=False)
    assert obj.__reduce__()[0] is max


def test_dict_lookup_errors_propagate(scheme):
    def fail(self):
        raise LookupError("no dict")

    failing = type("Failing", (scheme.cls,), {"__dict__": property(fail)})
    with pytest.raises(LookupError, match="no dict"):
        failing.__new__(failing).__reduce__()


def test_checksums_follow_the_member_names(scheme):
    text = " ".join(scheme.state_order).encode()
    expected = [int(hashlib.new(algorithm, text).hexdigest()[:7], 16) for algorithm in ("sha256", "sha1", "md5")]
    assert expected == list(scheme.checksums)


@pytest.mark.parametrize("which", range(4), ids=["sha256", "sha1", "md5", "md5 as a float"])
def test_accepted_checksums(scheme, which):
    checksum = (*scheme.checksums, float(scheme.checksums[2]) + 0.5)[which]
    state = scheme.allocated().__reduce__()[1][2]
    assert scheme.members(scheme.unpickle(scheme.cls, checksum, state)) == scheme.members(scheme.allocated())


CLS, CHECKSUM, OTHER = object(), object(), object()  # stand for the scheme's class and checksums in the cases


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((CLS, 0, None), {}, pickle.PickleError, "Incompatible checksums (0x0 vs {checksums} = ({members}))"),
    ((CLS, 0x123, ()), {}, pickle.PickleError, "Incompatible checksums (0x123 vs {checksums} = ({members}))"),
    ((CLS, OTHER, ()), {}, pickle.PickleError, "Incompatible checksums ({other} vs {checksums} = ({members}))"),
    ((CLS, 2**40, None), {}, OverflowError, None),
    ((CLS, "1", None), {}, TypeError, "an integer is required"),
    ((CLS, CHECKSUM, []), {}, TypeError, "Argument '__state' has incorrect type (expected tuple, got list)"),
    ((int, CHECKSUM, None), {}, TypeError, None),
    ((5, CHECKSUM, None), {}, TypeError, None),
    ((), {}, TypeError, "{reconstructor}() takes exactly 3 positional arguments (0 given)"),
    ((CLS, CHECKSUM, None, 1), {}, TypeError, "{reconstructor}() takes exactly 3 positional arguments (4 given)"),
    ((CLS,), {"__checksum": CHECKSUM}, TypeError, "{reconstructor}() takes exactly 3 positional arguments (2 given)"),
    ((CLS, CHECKSUM, None), {"__type": CLS}, TypeError,
     "{reconstructor}() got multiple values for keyword argument '__type'"),
    ((CLS, CHECKSUM, None), {"state": 1}, TypeError, "{reconstructor}() got an unexpected keyword argument 'state'"),
    ((CLS, CHECKSUM), {"state": 1}, TypeError, "{reconstructor}() got an unexpected keyword argument 'state'"),
])
def test_reconstructor_errors(scheme, args, kwargs, error, message):
    meaning = {CLS: scheme.cls, CHECKSUM: scheme.checksums[0], OTHER: OTHER_CHECKSUM[scheme.name]}
    args = [meaning[value] if type(value) is object else value for value in args]
    kwargs = {key: meaning[value] if type(value) is object else value for key, value in kwargs.items()}
    with pytest.raises(error) as excinfo:
        scheme.unpickle(*args, **kwargs)
    if message:
        assert str(excinfo.value) == message.format(
            checksums=f"({', '.join(map(hex, scheme.checksums))})", members=", ".join(scheme.state_order),
            other=hex(OTHER_CHECKSUM[scheme.name]), reconstructor=scheme.reconstructor_name)


def test_reconstructor_by_keyword_and_for_a_subclass(scheme):
    state = scheme.extended().__reduce__()[2]
    restored = scheme.unpickle(__type=scheme.extended_cls, __checksum=scheme.checksums[0], __state=state)
    assert type(restored) is scheme.extended_cls and restored.extra == ["attribute"]


def test_set_state_assigns_every_member(scheme):
    obj = scheme.built()
    assert obj.__setstate__(scheme.fresh_state()) is None
    assert scheme.values(obj) == list(scheme.fresh_state())


@pytest.mark.parametrize("scheme, state, error, message, assigned", per_scheme(lambda scheme: [
    (scheme.fresh_state()[:-1], IndexError, "tuple index out of range", len(scheme.state_order) - 1),
    *((scheme.fresh_state(**changes), error, message, assigned)
      for changes, error, message, assigned in scheme.partial_states),
]))
def test_set_state_is_not_transactional(scheme, state, error, message, assigned):
    obj = scheme.comparable()
    before = scheme.values(obj)
    with pytest.raises(error) as excinfo:
        obj.__setstate__(state)
    if message:
        assert str(excinfo.value) == message
    assert scheme.values(obj) == list(state[:assigned]) + before[assigned:]


class TupleSub(tuple):
    pass


@pytest.mark.parametrize("call, message", [
    (lambda o, s: o.__setstate__(None), "cannot pass None into a C function argument that is declared 'not None'"),
    (lambda o, s: o.__setstate__(list(s.fresh_state())), "Expected tuple, got list"),
    (lambda o, s: o.__setstate__(TupleSub(s.fresh_state())), "Expected tuple, got TupleSub"),
    (lambda o, s: o.__setstate__(), "__setstate__() takes exactly 1 positional argument (0 given)"),
    (lambda o, s: o.__setstate__((), ()), "__setstate__() takes exactly 1 positional argument (2 given)"),
    (lambda o, s: o.__setstate__(state=()), "__setstate__() got an unexpected keyword argument 'state'"),
    (lambda o, s: o.__reduce__(1), "__reduce__() takes exactly 0 positional arguments (1 given)"),
    (lambda o, s: o.__reduce__(protocol=2), "__reduce__() got an unexpected keyword argument 'protocol'"),
])
def test_argument_errors_assign_nothing(scheme, call, message):
    obj = scheme.comparable()
    before = scheme.values(obj)
    with pytest.raises(TypeError) as excinfo:
        call(obj, scheme)
    assert str(excinfo.value) == message
    assert scheme.values(obj) == before


@pytest.mark.parametrize("trailing", [None, {}])
def test_false_trailing_element_is_accepted_on_a_plain_object(scheme, trailing):
    obj = scheme.built()
    obj.__setstate__(scheme.fresh_state() + (trailing, "ignored"))
    assert getattr(obj, scheme.text_member) == scheme.fresh_state()[scheme.state_order.index(scheme.text_member)]


def test_trailing_dict_needs_an_instance_dict(scheme):
    obj = scheme.built()
    with pytest.raises(AttributeError):
        obj.__setstate__(scheme.fresh_state() + ({"extra": 1},))
    assert scheme.values(obj) == list(scheme.fresh_state())

    sub = scheme.extended_cls.__new__(scheme.extended_cls)
    sub.__setstate__(__state=scheme.fresh_state() + ({"extra": 1}, "ignored"))
    assert sub.extra == 1
    assert getattr(sub, scheme.text_member) == scheme.fresh_state()[scheme.state_order.index(scheme.text_member)]


@pytest.mark.parametrize("operation, entry", [
    (lambda s: s.built().__setstate__(None), "{cls}.__setstate__"),
    (lambda s: s.built().__reduce__(1), "{cls}.__reduce__"),
    (lambda s: s.unpickle(s.cls, 0, None), "__unpickle_{cls}"),
])
def test_traceback_entries(scheme, operation, entry):
    with pytest.raises(Exception) as failure:
        operation(scheme)
    native = [(frame.name, frame.filename) for frame in traceback.extract_tb(failure.value.__traceback__)
              if frame.filename == scheme.source]
    assert native == [(f"{scheme.module.__name__}.{entry.format(cls=scheme.name)}", scheme.source)]


LEAK_CASES = {
    "checksum": lambda s: s.unpickle(s.cls, 0, None),
    "state type": lambda s: s.unpickle(s.cls, s.checksums[0], [1]),
    "half restored": lambda s: s.unpickle(s.cls, s.checksums[0], s.fresh_state(pos=-1)),
    "short state": lambda s: s.built().__setstate__(s.fresh_state()[:3]),
    "trailing dict": lambda s: s.built().__setstate__(s.fresh_state() + ({"x": 1},)),
    "not a tuple": lambda s: s.built().__setstate__([]),
    "reduce arguments": lambda s: s.built().__reduce__(1),
    "unpickle arguments": lambda s: s.unpickle(s.cls, s.checksums[0], None, __type=s.cls),
}


@pytest.mark.parametrize("operation", LEAK_CASES.values(), ids=LEAK_CASES.keys())
def test_error_paths_leak_nothing(assert_no_leaks, scheme, operation):
    assert_no_leaks(lambda: operation(scheme), Exception)


def test_round_trips_leak_nothing(assert_no_leaks, scheme):
    def round_trip():
        pickle.loads(pickle.dumps([scheme.built(), scheme.allocated(), scheme.extended()]))
        CONSTRUCTED.clear()

    assert_no_leaks(round_trip)
