"""The Arrow C data and stream structs in ctypes (metadata and error messages as addresses, since
metadata holds NUL bytes), which tests/arrow_consumer.py reads; and Arrow data made with them, in
capsules of the Arrow PyCapsule interface, whose release callbacks count their calls: for the tests
that must run without pyarrow (the debug build's leak checks) and that watch what a consumer releases."""
import ctypes
import itertools
import struct


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


class ArrowArrayStream(ctypes.Structure):
    pass


SchemaRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
ArrayRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
GetSchema = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowSchema))
GetNext = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowArray))
GetLastError = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.POINTER(ArrowArrayStream))
StreamRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))

ArrowSchema._fields_ = [("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_void_p),
                        ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
                        ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
                        ("dictionary", ctypes.POINTER(ArrowSchema)), ("release", SchemaRelease),
                        ("private_data", ctypes.c_void_p)]
ArrowArray._fields_ = [("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
                       ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
                       ("buffers", ctypes.POINTER(ctypes.c_void_p)),
                       ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
                       ("dictionary", ctypes.POINTER(ArrowArray)), ("release", ArrayRelease),
                       ("private_data", ctypes.c_void_p)]
ArrowArrayStream._fields_ = [("get_schema", GetSchema), ("get_next", GetNext), ("get_last_error", GetLastError),
                             ("release", StreamRelease), ("private_data", ctypes.c_void_p)]

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class Int64Batches:
    """Record batches of one int64 column "c" (a None is a null), handed over as capsules. `released`
    counts the release calls of each kind; `keep` holds everything the structs point into."""

    format = b"l"

    def __init__(self, batches, fail_at=None):
        self.batches = batches
        self.fail_at = fail_at  # the get_next call that fails, if any
        self.released = {"schema": 0, "array": 0, "stream": 0}
        self.keep = []
        self.calls = 0
        self.delivered = 0  # arrays handed over by get_next

    def _schema_release(self, pointer):
        self.released["schema"] += 1
        pointer.contents.release = SchemaRelease()

    def _array_release(self, pointer):
        self.released["array"] += 1
        pointer.contents.release = ArrayRelease()

    def fill_schema(self, out):
        child = ArrowSchema(format=self.format, name=b"c", flags=2)
        children = (ctypes.POINTER(ArrowSchema) * 1)(ctypes.pointer(child))
        release = SchemaRelease(self._schema_release)
        self.keep += [child, children, release]
        out.format, out.name, out.metadata, out.flags = b"+s", b"", None, 0
        out.n_children, out.children, out.release = 1, children, release

    def value_buffers(self, values):
        return [(ctypes.c_int64 * max(1, len(values)))(*(v or 0 for v in values))]

    def fill_array(self, out, values):
        data = self.value_buffers(values)
        validity = (ctypes.c_uint8 * max(1, (len(values) + 7) // 8))()
        for i, v in enumerate(values):
            if v is not None:
                validity[i // 8] |= 1 << (i % 8)
        nulls = values.count(None)
        child_buffers = (ctypes.c_void_p * (1 + len(data)))(ctypes.addressof(validity) if nulls else None,
                                                            *map(ctypes.addressof, data))
        child = ArrowArray(length=len(values), null_count=nulls, n_buffers=1 + len(data), buffers=child_buffers)
        children = (ctypes.POINTER(ArrowArray) * 1)(ctypes.pointer(child))
        buffers = (ctypes.c_void_p * 1)(None)
        release = ArrayRelease(self._array_release)
        self.keep += [data, validity, child_buffers, child, children, buffers, release]
        out.length, out.null_count, out.offset, out.n_buffers, out.buffers = len(values), 0, 0, 1, buffers
        out.n_children, out.children, out.dictionary, out.release = 1, children, None, release

    def capsules(self):
        """(schema capsule, array capsule) of the first batch."""
        schema, array = ArrowSchema(), ArrowArray()
        self.fill_schema(schema)
        self.fill_array(array, self.batches[0])
        self.keep += [schema, array]
        return (_capsule_new(ctypes.addressof(schema), b"arrow_schema", None),
                _capsule_new(ctypes.addressof(array), b"arrow_array", None))

    def stream_capsule(self):
        def get_schema(_, out):
            self.fill_schema(out.contents)
            return 0

        def get_next(_, out):
            self.calls += 1
            if self.calls == self.fail_at:
                return 5  # EIO
            if self.calls > len(self.batches):
                out.contents.release = ArrayRelease()
                return 0
            self.fill_array(out.contents, self.batches[self.calls - 1])
            self.delivered += 1
            return 0

        def release(pointer):
            self.released["stream"] += 1
            pointer.contents.release = StreamRelease()

        message = ctypes.create_string_buffer(b"the disk is gone")  # outlives the call, as the interface asks
        stream = ArrowArrayStream(GetSchema(get_schema), GetNext(get_next),
                                  GetLastError(lambda _: ctypes.addressof(message)), StreamRelease(release))
        self.keep += [stream, message]
        return _capsule_new(ctypes.addressof(stream), b"arrow_array_stream", None)


class TextBatches(Int64Batches):
    """The same with a utf8 column (int32 offsets) of str values, its text in a buffer of exactly its
    size, so that AddressSanitizer sees any read past it."""

    format = b"u"

    def value_buffers(self, values):
        encoded = [(v or "").encode() for v in values]
        offsets = (ctypes.c_int32 * (len(values) + 1))(*itertools.accumulate(map(len, encoded), initial=0))
        text = b"".join(encoded)
        return [offsets, ctypes.create_string_buffer(text, max(1, len(text)))]


def native_int64(values, nullable):
    """The Native block of one Int64 or Nullable(Int64) column "c"."""
    type_name = b"Nullable(Int64)" if nullable else b"Int64"
    head = bytes([1, len(values), 1]) + b"c" + bytes([len(type_name)]) + type_name
    null_map = bytes(v is None for v in values) if nullable else b""
    return head + null_map + b"".join(struct.pack("<q", v or 0) for v in values)
