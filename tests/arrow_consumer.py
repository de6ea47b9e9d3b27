"""A minimal consumer of the Arrow C data and stream interfaces, in ctypes: it reads the structs that
brackwell's capsules carry and calls their release callbacks, so that lifetime and leak tests run
without pyarrow (which the debug interpreter cannot load) and under AddressSanitizer."""
import ctypes
import struct

from arrow_ctypes import ArrowArray, ArrowArrayStream, ArrowSchema


_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def take(capsule, kind):
    """Moves the struct out of a capsule into one of ours, as a consumer does: the capsule's copy is
    left released (its release pointer null), so only ours must be released."""
    name = {ArrowSchema: b"arrow_schema", ArrowArray: b"arrow_array", ArrowArrayStream: b"arrow_array_stream"}[kind]
    source = kind.from_address(_get_pointer(capsule, name))
    moved = kind()
    ctypes.memmove(ctypes.addressof(moved), ctypes.addressof(source), ctypes.sizeof(kind))
    source.release = type(source.release)()  # null: moved
    return moved


def release(struct_):
    struct_.release(ctypes.byref(struct_))


def is_released(struct_):
    return not struct_.release


def buffer_address(array, index):
    return array.buffers[index] or 0


def buffer_bytes(array, index, size):
    return ctypes.string_at(array.buffers[index], size)


def child(struct_, index):
    return struct_.children[index].contents


def metadata(schema):
    """The schema's metadata as a dict of bytes."""
    if not schema.metadata:
        return {}
    read = lambda offset, size: ctypes.string_at(schema.metadata + offset, size)  # noqa: E731
    count, = struct.unpack("<i", read(0, 4))
    offset, pairs = 4, {}
    for _ in range(count):
        key_size, = struct.unpack("<i", read(offset, 4))
        key = read(offset + 4, key_size)
        offset += 4 + key_size
        value_size, = struct.unpack("<i", read(offset, 4))
        pairs[key] = read(offset + 4, value_size)
        offset += 4 + value_size
    return pairs


def read_stream(capsule):
    """(schema, [arrays]) of a stream capsule, the stream released; every array left to the caller."""
    stream = take(capsule, ArrowArrayStream)
    schema = ArrowSchema()
    assert stream.get_schema(ctypes.byref(stream), ctypes.byref(schema)) == 0
    arrays = []
    while True:
        array = ArrowArray()
        status = stream.get_next(ctypes.byref(stream), ctypes.byref(array))
        if status:
            error = ctypes.string_at(stream.get_last_error(ctypes.byref(stream)))
            for struct_ in [*arrays, schema, stream]:
                release(struct_)
            raise OSError(status, error.decode())
        if is_released(array):
            break
        arrays.append(array)
    release(stream)
    return schema, arrays
