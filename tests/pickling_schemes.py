"""What the pickling tests need to know about each class that pickles by the same scheme (DType and
Column): its members in state order, its checksums, and objects to pickle whose every member is under
the test's control (picklable stand-ins for streams, codecs, ColumnInfo and DType)."""
import copy
import dataclasses
from collections.abc import Callable

import brackwell.common.columns.column as column_module
import brackwell.common.dtypes.objects.dtype as dtype_module
from brackwell.common.columns.column import Column
from brackwell.common.dtypes.objects.dtype import DType

# One entry per Extended.__init__ or Info.make_dtype call: loading a pickle must make neither call (a
# class counter would modify the type each time).
CONSTRUCTED = []


@dataclasses.dataclass(frozen=True)
class Scheme:
    cls: type
    module: object
    extended_cls: type
    state_order: tuple
    checksums: tuple  # of the member names, by sha256, sha1 and md5
    numbers: tuple  # the members that are not objects
    list_members: tuple  # object members that hold lists only
    text_member: str  # an object member that holds str only
    shared_members: tuple  # what a shallow copy shares with the original
    make: Callable  # (cls): an object of cls (the class or a subclass) with every member set
    built_numbers: dict  # what make gives (some of) the members of numbers
    allocated_numbers: dict  # the members of numbers of allocated(), where every object member is None
    fresh_values: dict  # the state that replaces the test members, where it is not "new <member>"
    partial_states: tuple  # failing __setstate__ calls: (changes, exception, message, members assigned first)
    describe: Callable = list  # (values): what members() compares (a row iterator by the rows it has left)
    uncomparable: tuple = ()  # members whose values do not compare by what they hold

    @property
    def name(self):
        return self.cls.__name__

    @property
    def reconstructor_name(self):
        return f"__unpickle_{self.name}"

    @property
    def unpickle(self):
        return getattr(self.module, self.reconstructor_name)

    @property
    def source(self):
        """The file name of the module's traceback entries."""
        return self.module.__name__.removeprefix("brackwell.").replace(".", "/")

    @property
    def object_members(self):
        return tuple(name for name in self.state_order if name not in self.numbers)

    def members(self, obj):
        return self.describe(self.values(obj))

    def built(self):
        return self.make(self.cls)

    def allocated(self):
        obj = self.cls.__new__(self.cls)
        for name, value in self.allocated_numbers.items():
            setattr(obj, name, value)
        return obj

    def extended(self):
        obj = self.make(self.extended_cls)
        obj.extra = ["attribute"]
        return obj

    def values(self, obj):
        return [getattr(obj, name) for name in self.state_order]

    def comparable(self):
        """built(), with None in the members that values() cannot compare."""
        obj = self.built()
        for name in self.uncomparable:
            setattr(obj, name, None)
        return obj

    def fresh_state(self, **changes):
        values = {name: f"new {name}" for name in self.object_members}
        values.update(self.fresh_values)
        values.update(changes)
        return tuple(values[name] for name in self.state_order)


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


class Codec:
    def __init__(self, name):
        self.name = name

    def write(self, value, *params):
        return repr(value).encode()

    def __eq__(self, other):
        return type(other) is Codec and other.name == self.name


class ExtendedDType(DType):
    def __init__(self, *args, **kwargs):
        CONSTRUCTED.append(self)
        super().__init__(*args, **kwargs)


def make_dtype(cls):
    obj = cls(Stream(b"\x00\x01body"), Codec("Float64"), True, 8, 2, 3, "UTC", {"a": 1}, 2)
    obj.fileobj.read(1)
    obj.write(1.5)
    obj.nullable_map.append(True)
    return obj


DTYPE = Scheme(
    cls=DType, module=dtype_module, extended_cls=ExtendedDType,
    state_order=("dtype", "enumcase", "fileobj", "is_float", "is_nullable", "length", "name", "nullable_buffer",
                 "nullable_map", "pos", "precision", "scale", "total_rows", "tzinfo", "writable_buffer"),
    checksums=(0xe913913, 0x9987a1, 0xa69888d),
    numbers=("is_float", "pos", "total_rows"),
    list_members=("nullable_buffer", "nullable_map", "writable_buffer"),
    text_member="name",
    shared_members=("fileobj", "dtype", "nullable_map", "nullable_buffer", "writable_buffer"),
    make=make_dtype,
    built_numbers={"is_float": 1},
    allocated_numbers={"is_float": -3, "pos": 2**64 - 1, "total_rows": 7},
    fresh_values=dict(name="new", nullable_buffer=[b"n"], nullable_map=[1], writable_buffer=[b"w"], is_float=1,
                      pos=2, total_rows=3),
    partial_states=(
        ({"name": 5}, TypeError, "Expected str, got int", 6),
        ({"nullable_map": (1,)}, TypeError, "Expected list, got tuple", 8),
        ({"is_float": 40000}, OverflowError, "value too large to convert to short", 3),
        ({"pos": -1}, OverflowError, "can't convert negative value to unsigned PY_LONG_LONG", 9),
        ({"total_rows": 2**64}, OverflowError, None, 12),
    ),
)


class Info:
    """Stands in for a ColumnInfo."""

    def __init__(self, header_length=4):
        self.header_length = header_length

    def make_dtype(self, **kwargs):
        CONSTRUCTED.append(kwargs)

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


class ExtendedColumn(Column):
    def __init__(self, *args, **kwargs):
        CONSTRUCTED.append(self)
        super().__init__(*args, **kwargs)


def make_column(cls):
    obj = cls.__new__(cls)
    obj.column, obj.fileobj, obj.info, obj.dtype = "c", Stream(b"rows"), Info(), Rows([1, None, "x"])
    obj.data = obj.dtype.read()
    obj.iter_data = iter(obj.data)
    next(obj.iter_data)
    obj.pos = 9
    return obj


def describe_column(values):
    """The members, with the row iterator replaced by the rows it has left."""
    values[5] = None if values[5] is None else list(copy.copy(values[5]))
    return values


COLUMN = Scheme(
    cls=Column, module=column_module, extended_cls=ExtendedColumn,
    state_order=("column", "data", "dtype", "fileobj", "info", "iter_data", "pos"),
    checksums=(0xd920ff0, 0x176d31f, 0xb5036a5),
    numbers=("pos",),
    list_members=(),
    text_member="column",
    shared_members=("info", "dtype", "data", "fileobj", "iter_data"),
    make=make_column,
    built_numbers={"pos": 9},
    allocated_numbers={"pos": 2**64 - 1},
    fresh_values=dict(pos=2),
    partial_states=(
        ({"column": b"c"}, TypeError, "Expected str, got bytes", 0),
        ({"column": type("Text", (str,), {})("c")}, TypeError, "Expected str, got Text", 0),
        ({"pos": -1}, OverflowError, "can't convert negative value to unsigned PY_LONG_LONG", 6),
        ({"pos": 2**64}, OverflowError, None, 6),
        ({"pos": "7"}, TypeError, "an integer is required", 6),
    ),
    describe=describe_column,
    uncomparable=("iter_data",),
)
