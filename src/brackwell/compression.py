"""Compressed Native data, in the two ways ClickHouse compresses it.

Whole files and streams: gzip, bzip2, xz, zstd, LZ4 frames and Brotli, as ClickHouse writes them with
`INTO OUTFILE 'x.native.zst'`, `COMPRESSION '...'` or `file()` / `s3()` with such an ending. `open`
reads them as a stream, telling the compression from the first bytes (Brotli, which has no magic
number, from the name), and writes them:

    from brackwell.compression import open
    from brackwell.native import read_blocks

    with open("data.native.zst") as f:
        for block in read_blocks(f):
            ...

ClickHouse's own compressed blocks, in which Native data travels over its TCP protocol, over HTTP with
`compress=1` (responses) and `decompress=1` (inserts), and in the column files of MergeTree parts:
each block is a CityHash128 checksum (16 bytes) of the rest, a method byte, the block's compressed size
(UInt32, the 9 header bytes included), its decompressed size (UInt32) and the compressed data.
`CompressedReader` reads such a stream as the bytes it holds, `CompressedWriter` writes one.
"""
import builtins
import importlib
import io
import lzma
import os
import struct
import zlib
from collections.abc import Buffer, Callable
from compression import zstd
from typing import Any, BinaryIO, Literal, cast

from brackwell.common.checksum import cityhash128

__all__ = ["COMPRESSIONS", "CompressedReader", "CompressedWriter", "CompressionError", "compress_stream",
           "compression_of", "decompress_stream", "detect", "open"]


class CompressionError(ValueError):
    """Compressed data that cannot be decompressed: corrupt, cut short, or of a kind not supported."""


# ---- whole files and streams ---------------------------------------------------------------------

# compression: the file name endings that name it, as ClickHouse's
COMPRESSIONS: dict[str, tuple[str, ...]] = {
    "gzip": (".gz", ".gzip"),
    "bz2": (".bz2",),
    "xz": (".xz", ".lzma"),
    "zstd": (".zst", ".zstd"),
    "lz4": (".lz4",),
    "brotli": (".br",),
}
# ClickHouse's other names for them, as its COMPRESSION clause takes them
_ALIASES = {"gz": "gzip", "lzma": "xz", "zst": "zstd", "br": "brotli", "bzip2": "bz2"}
# The first bytes a reader looks at: enough for every magic number and what follows it.
_HEAD = 10
# A stream is decompressed in pieces of at most this many bytes, whatever a read asks for.
_PIECE = 1 << 16


def detect(head: bytes) -> str | None:
    """The compression that the first bytes of a file show (at least 10 of them, where the file has
    them), or None. A Native stream begins with its column and row counts, which could spell a short
    magic number: gzip's is checked with its whole fixed header, bzip2's with its first block's magic,
    so that no Native file a user could write is taken for one of them."""
    if head[:3] == b"\x1f\x8b\x08" and len(head) >= 10 and not head[3] & 0xE0 and head[8] in (0, 2, 4) \
            and (head[9] <= 13 or head[9] == 255):
        return "gzip"
    if head[:3] == b"BZh" and head[3:4].isdigit() and head[3] != 0x30 and len(head) >= 10 \
            and head[4:10] in (b"\x31\x41\x59\x26\x53\x59", b"\x17\x72\x45\x38\x50\x90"):
        return "bz2"
    if head[:6] == b"\xfd7zXZ\x00":
        return "xz"
    if head[:4] == b"\x28\xb5\x2f\xfd":
        return "zstd"
    if head[:4] == b"\x04\x22\x4d\x18" and len(head) > 4 and head[4] >> 6 == 1:  # frame format version 01
        return "lz4"
    return None


def compression_of(name: str) -> str | None:
    """The compression that a file name's ending names, or None."""
    lower = name.lower()
    return next((compression for compression, endings in COMPRESSIONS.items() if lower.endswith(endings)), None)


def _named(compression: str) -> str | None:
    """A compression's canonical name (None for "none"); ValueError for one that is not known."""
    name = _ALIASES.get(compression.lower(), compression.lower())
    if name == "none":
        return None
    if name not in COMPRESSIONS:
        raise ValueError(f"unknown compression {compression!r}; known: none, {', '.join(COMPRESSIONS)}")
    return name


# compression: (the package that (de)compresses it, its module), where the standard library does not
_PACKAGES = {"lz4": ("lz4", "lz4.frame"), "brotli": ("brotli", "brotli")}


def _module(compression: str) -> Any:
    """The package's module that (de)compresses `compression` (None for the standard library's)."""
    if compression not in _PACKAGES:
        return None
    package, module = _PACKAGES[compression]
    return _import(module, package, f"{compression} data")


def _lz4_block() -> Any:
    return _import("lz4.block", "lz4", "ClickHouse's LZ4 compressed blocks")


def _import(module: str, package: str, what: str) -> Any:
    try:
        return importlib.import_module(module)
    except ImportError:
        raise CompressionError(f"{what} need the {package} package: pip install {package}") from None


def open(path: str | os.PathLike[str], mode: Literal["rb", "wb"] = "rb", *, compression: str | None = None,
         level: int | None = None) -> BinaryIO:
    """Opens a file of Native data (or of any other bytes) that may be compressed, as a binary stream.

    Reading ("rb"), the compression is told from the file's first bytes (gzip, bzip2, xz, zstd, LZ4
    frames), else from its name's ending (Brotli, which has no magic number: .br); data that shows
    none is read as it is. Writing ("wb"), it is the one the name's ending names (.gz, .bz2, .xz,
    .zst, .lz4, .br), none for other names. `compression` names it instead ("gzip", "bz2", "xz",
    "zstd", "lz4", "brotli", or "none" to read or write the bytes as they are), and `level` sets the
    compression level of the writer (each library's own default otherwise).

    The data is decompressed as it is read, in pieces, so reading takes the memory of what the reader
    holds (a block, for read_blocks), not of the file. Closing the stream closes the file. A regular
    file that is not compressed is returned as builtins.open gives it, which read_arrow maps into
    memory. Corrupt or truncated compressed data raises CompressionError as it is read; so does a
    compression whose package is missing (LZ4 frames need lz4, Brotli brotli), naming it.
    """
    if mode not in ("rb", "wb"):
        raise ValueError(f"mode must be 'rb' or 'wb', not {mode!r}")
    name = os.fspath(path)
    if mode == "wb":
        chosen = compression_of(str(name)) if compression is None else _named(compression)
        if chosen:
            _module(chosen)  # a missing package is reported before the file is made
        sink = builtins.open(path, "wb")
        try:
            return compress_stream(sink, chosen or "none", level=level, close=True)
        except BaseException:
            sink.close()
            raise
    source = builtins.open(path, "rb")
    try:
        return decompress_stream(source, compression, name=str(name), close=True)
    except BaseException:
        source.close()
        raise


def decompress_stream(fileobj: BinaryIO, compression: str | None = None, *, name: str | None = None,
                      close: bool = False) -> BinaryIO:
    """`fileobj` (a readable binary stream: a file, a pipe, a socket's file, an HTTP response's raw
    stream) decompressed as it is read, its compression told from its first bytes (Brotli from a
    `name` ending in .br), or given as `compression` ("none" for none). A stream that shows no
    compression is returned as it stands when it can seek back over the bytes looked at, and otherwise
    with them put back in front. `close`: whether closing the result closes `fileobj`."""
    chosen = _named(compression) if compression is not None else None
    head = b""
    if compression is None:
        seekable = _seekable(fileobj)
        start = fileobj.tell() if seekable else 0
        head = _read_up_to(fileobj, _HEAD)
        # The name counts only for Brotli, which shows nothing: a file named .gz that is not gzip is read as it is.
        chosen = detect(head) or ("brotli" if name and compression_of(name) == "brotli" else None)
        if seekable:
            fileobj.seek(start)
            head = b""
        if chosen is None:
            return cast(BinaryIO, _Prefixed(head, fileobj)) if head else fileobj
    if chosen is None:
        return fileobj
    source = _Prefixed(head, fileobj) if head else fileobj
    return cast(BinaryIO, _Decompressing(source, chosen, fileobj if close else None))


def compress_stream(fileobj: BinaryIO, compression: str, *, level: int | None = None, close: bool = False) -> BinaryIO:
    """A writable binary stream that compresses what is written to it into `fileobj` ("none": `fileobj`
    itself). Closing it ends the compressed data (and closes `fileobj` when `close`); until then the
    data is incomplete."""
    chosen = _named(compression)
    if chosen is None:
        return fileobj
    return cast(BinaryIO, _Compressing(fileobj, chosen, level, close))


def _seekable(fileobj: BinaryIO) -> bool:
    try:
        return bool(fileobj.seekable())
    except (AttributeError, OSError, ValueError):
        return False


def _read_up_to(fileobj: BinaryIO, size: int) -> bytes:
    """Up to `size` bytes, fewer only where the stream ends (a pipe may hand over fewer at a time)."""
    pieces, got = [], 0
    while got < size:
        piece = fileobj.read(size - got)
        if not piece:
            break
        pieces.append(piece)
        got += len(piece)
    return b"".join(pieces)


class _Prefixed(io.RawIOBase):
    """A stream whose first bytes were read to look at them, with them put back in front."""

    def __init__(self, head: bytes, fileobj: BinaryIO) -> None:
        self._head, self._fileobj = memoryview(head), fileobj

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Buffer) -> int:
        out = memoryview(buffer).cast("B")
        if self._head:
            size = min(len(out), len(self._head))
            out[:size], self._head = self._head[:size], self._head[size:]
            return size
        read = getattr(self._fileobj, "read1", None) or self._fileobj.read
        data = read(len(out))
        out[:len(data)] = data
        return len(data)


def _describe(error: BaseException) -> str:
    return str(error) or type(error).__name__


class _Decompressing(io.BufferedIOBase):
    """A compressed stream as the bytes it holds, with what the decompressors raise for corrupt or
    truncated data turned into CompressionError; errors of the stream itself (an OSError with an
    errno) pass as they are."""

    _inner: Any = None  # (until made: closing an object whose making failed closes nothing)
    _owned: BinaryIO | None = None

    def __init__(self, source: Any, compression: str, owned: BinaryIO | None) -> None:
        self._compression = compression
        module = _module(compression)
        self._owned = owned
        if compression == "brotli":
            self._inner = _BrotliReader(source, module)
        elif compression == "lz4":
            self._inner = module.LZ4FrameFile(source, "rb")
        else:
            openers: dict[str, Callable[..., Any]] = {"gzip": _gzip_reader, "bz2": _bz2_reader, "xz": lzma.LZMAFile,
                                                      "zstd": zstd.ZstdFile}
            self._inner = openers[compression](source)

    def readable(self) -> bool:
        return True

    def _guarded(self, read: Callable[[int], bytes], size: int) -> bytes:
        try:
            return read(size)
        except EOFError:
            raise CompressionError(f"the {self._compression} data ends early: the file is cut short") from None
        except OSError as error:
            if error.errno is not None:
                raise
            raise CompressionError(f"the {self._compression} data is corrupt: {_describe(error)}") from None
        except (ValueError, RuntimeError, zlib.error, lzma.LZMAError, zstd.ZstdError) as error:
            if isinstance(error, CompressionError):
                raise
            raise CompressionError(f"the {self._compression} data is corrupt: {_describe(error)}") from None

    def read(self, size: int | None = -1) -> bytes:
        return self._guarded(self._inner.read, -1 if size is None else size)

    def read1(self, size: int = -1) -> bytes:
        return self._guarded(self._inner.read1, _PIECE if size < 0 else min(size, _PIECE))

    def close(self) -> None:
        if self.closed:
            return
        try:
            if self._inner is not None:
                self._inner.close()
        finally:
            if self._owned is not None:
                self._owned.close()
            super().close()


def _gzip_reader(source: Any) -> Any:
    import gzip

    return gzip.GzipFile(fileobj=source, mode="rb")


def _bz2_reader(source: Any) -> Any:
    import bz2

    return bz2.BZ2File(source, "rb")


class _BrotliReader(io.BufferedIOBase):
    """Brotli has no file object of its own: its streaming decompressor, fed a piece at a time, with
    its output limited to what a read asks for."""

    def __init__(self, source: Any, brotli: Any) -> None:
        self._source, self._brotli, self._decompressor = source, brotli, brotli.Decompressor()
        self._pending = b""  # output not yet handed over
        self._source_ended = False

    def readable(self) -> bool:
        return True

    def read1(self, size: int = -1) -> bytes:
        size = _PIECE if size < 0 else size
        while not self._pending:
            if self._decompressor.is_finished():
                return b""
            data = b""
            if not self._source_ended and self._decompressor.can_accept_more_data():
                data = self._source.read(_PIECE)
                self._source_ended = not data
            try:
                # (the limit is a hint: a call may give somewhat more)
                self._pending = self._decompressor.process(data, output_buffer_limit=_PIECE)
            except self._brotli.error as error:
                raise ValueError(str(error)) from None
            if not self._pending and self._source_ended and not self._decompressor.is_finished():
                raise EOFError("the Brotli data ends early")
        piece, self._pending = self._pending[:size], self._pending[size:]
        return piece

    def read(self, size: int | None = -1) -> bytes:
        pieces, wanted = [], -1 if size is None else size
        while wanted != 0 and (piece := self.read1(wanted if wanted > 0 else _PIECE)):
            pieces.append(piece)
            wanted = wanted - len(piece) if wanted > 0 else wanted
        return b"".join(pieces)


class _Compressing(io.BufferedIOBase):
    """A stream that compresses what is written into another; closing it writes the end."""

    _inner: Any = None  # (until made, and once closed)

    def __init__(self, sink: BinaryIO, compression: str, level: int | None, close: bool) -> None:
        self._sink, self._close_sink = sink, close
        module = _module(compression)
        if compression == "brotli":
            self._inner = _BrotliWriter(sink, module, level)
        elif compression == "lz4":
            self._inner = module.LZ4FrameFile(sink, "wb", **({} if level is None else {"compression_level": level}))
        elif compression == "gzip":
            import gzip

            self._inner = gzip.GzipFile(fileobj=sink, mode="wb", filename="", mtime=0,
                                        **({} if level is None else {"compresslevel": level}))
        elif compression == "bz2":
            import bz2

            self._inner = bz2.BZ2File(sink, "wb", **({} if level is None else {"compresslevel": level}))
        elif compression == "xz":
            self._inner = lzma.LZMAFile(sink, "wb", preset=level)
        else:
            self._inner = zstd.ZstdFile(sink, "wb", level=level)

    def writable(self) -> bool:
        return True

    def write(self, data: Buffer) -> int:
        written: int = self._inner.write(data)
        return written

    def flush(self) -> None:
        if self._inner is not None:
            self._inner.flush()
            self._sink.flush()

    def close(self) -> None:
        if self.closed or self._inner is None:
            return
        inner, self._inner = self._inner, None
        try:
            inner.close()
            self._sink.flush()
        finally:
            if self._close_sink:
                self._sink.close()
            super().close()


class _BrotliWriter:
    def __init__(self, sink: BinaryIO, brotli: Any, level: int | None) -> None:
        self._sink = sink
        self._compressor = brotli.Compressor(**({} if level is None else {"quality": level}))

    def write(self, data: Buffer) -> int:
        self._sink.write(self._compressor.process(bytes(data)))
        return len(memoryview(data))

    def flush(self) -> None:
        self._sink.write(self._compressor.flush())

    def close(self) -> None:
        self._sink.write(self._compressor.finish())


# ---- ClickHouse's compressed blocks --------------------------------------------------------------

# method: its byte in the block header
METHODS = {"none": 0x02, "lz4": 0x82, "zstd": 0x90}
_METHOD_NAMES = {byte: name for name, byte in METHODS.items()}
# Methods ClickHouse may write that brackwell does not decompress, named in the error.
_OTHER_METHODS = {0x91: "Multiple", 0x92: "Delta", 0x93: "T64", 0x94: "DoubleDelta", 0x95: "Gorilla",
                  0x96: "AES_128_GCM_SIV", 0x97: "AES_256_GCM_SIV", 0x98: "FPC", 0x99: "DeflateQpl",
                  0x9B: "GCD", 0x9C: "ZSTD_QPL"}
_CHECKSUM = 16
_HEADER = struct.Struct("<BII")  # method, compressed size (this header included), decompressed size
# ClickHouse's own limit on either size of a block; larger claims are garbage, refused unread.
MAX_BLOCK_SIZE = 1 << 30
# An LZ4 block cannot decompress to more than this many times its size (a match's length grows by at
# most 255 a byte).
_LZ4_MAX_RATIO = 256


class CompressedReader(io.BufferedIOBase):
    """The bytes that a stream of ClickHouse's compressed blocks holds, decompressed a block at a time
    as they are read: what a MergeTree column file (.bin), an HTTP response with `compress=1` or the
    data of ClickHouse's TCP protocol carries. Methods: none, LZ4 and ZSTD.

        response = requests.post(url, params={"query": "SELECT ... FORMAT Native", "compress": 1}, stream=True)
        for block in read_blocks(CompressedReader(response.raw)):
            ...

    Each block's checksum is verified (`verify_checksums=False` skips that, as ClickHouse's
    http_native_compression_disable_checksumming_on_decompress does), and its sizes are checked
    before anything is allocated for them: a block claims at most 1 GiB, and no more decompressed
    bytes than its method can make of its compressed ones. A block that fails either, or that is
    cut short, raises CompressionError naming the block (counted from 0) and the byte offset of its
    start in the compressed stream. Memory held: one block, compressed and decompressed.
    """

    def __init__(self, fileobj: BinaryIO, *, verify_checksums: bool = True) -> None:
        self._fileobj, self._verify = fileobj, verify_checksums
        self._data = memoryview(b"")  # what is left of the last block decompressed
        self._block = 0  # the number of the next block
        self._offset = 0  # where the next block starts in the compressed stream
        self._ended = False

    def readable(self) -> bool:
        return True

    def read1(self, size: int = -1) -> bytes:
        if not self._data and not self._next_block():
            return b""
        size = len(self._data) if size < 0 else size
        piece, self._data = self._data[:size], self._data[size:]
        return piece.tobytes()

    def read(self, size: int | None = -1) -> bytes:
        pieces, wanted = [], -1 if size is None else size
        while wanted != 0 and (piece := self.read1(wanted)):
            pieces.append(piece)
            wanted = wanted - len(piece) if wanted > 0 else wanted
        return b"".join(pieces)

    def _fail(self, problem: str) -> CompressionError:
        return CompressionError(f"compressed block {self._block}, at byte {self._offset}: {problem}")

    def _next_block(self) -> bool:
        """Decompresses the next block with data; False where the stream ends between blocks."""
        while not self._ended:
            head = _read_up_to(self._fileobj, _CHECKSUM + _HEADER.size)
            if not head:
                self._ended = True
                return False
            if len(head) < _CHECKSUM + _HEADER.size:
                raise self._fail(f"the stream ends after {len(head)} bytes of its 25-byte header")
            method, compressed_size, size = _HEADER.unpack_from(head, _CHECKSUM)
            name = self._method_name(method)
            if not _HEADER.size <= compressed_size <= MAX_BLOCK_SIZE:
                raise self._fail(f"a compressed size of {compressed_size} bytes is impossible "
                                 f"(at least {_HEADER.size}, at most {MAX_BLOCK_SIZE})")
            payload_size = compressed_size - _HEADER.size
            bound = {"none": payload_size, "lz4": _LZ4_MAX_RATIO * payload_size, "zstd": MAX_BLOCK_SIZE}[name]
            if size > bound or (name == "none" and size != payload_size):
                raise self._fail(f"{payload_size} bytes of {name} data cannot hold the {size} bytes the block claims")
            frame = bytearray(head[_CHECKSUM:])
            while len(frame) < compressed_size:
                # in pieces no larger than what has arrived: the size is a claim until the bytes are there
                piece = self._fileobj.read(min(compressed_size - len(frame), max(_PIECE, len(frame))))
                if not piece:
                    raise self._fail(f"the stream ends after {len(frame) - _HEADER.size} of the block's "
                                     f"{payload_size} bytes of data")
                frame += piece
            if self._verify and (computed := cityhash128(frame)) != head[:_CHECKSUM]:
                raise self._fail(f"the checksum does not match (stored {head[:_CHECKSUM].hex()}, "
                                 f"computed {computed.hex()}): the block is corrupt")
            self._data = memoryview(self._decompress(name, memoryview(frame)[_HEADER.size:], size))
            self._block += 1
            self._offset += _CHECKSUM + compressed_size
            if self._data:
                return True
        return False

    def _method_name(self, method: int) -> str:
        name = _METHOD_NAMES.get(method)
        if name is None:
            other = _OTHER_METHODS.get(method)
            raise self._fail(f"the {other} codec (method byte 0x{method:02x}) is not supported" if other else
                             f"unknown compression method byte 0x{method:02x}")
        return name

    def _decompress(self, name: str, payload: memoryview, size: int) -> bytes | memoryview:
        if name == "none":
            return payload
        try:
            if name == "lz4":
                lz4_block = _lz4_block()
                try:
                    data: bytes = lz4_block.decompress(payload, uncompressed_size=size)
                except lz4_block.LZ4BlockError as error:
                    raise ValueError(_describe(error)) from None
            else:
                decompressor = zstd.ZstdDecompressor()
                data = decompressor.decompress(payload, max_length=size + 1)
                if not decompressor.eof and len(data) <= size:
                    raise ValueError("the frame ends early")
        except (ValueError, zstd.ZstdError) as error:
            raise self._fail(f"the {name} data is corrupt: {_describe(error)}") from None
        if len(data) != size:
            raise self._fail(f"the {name} data decompresses to {len(data)} bytes, not the {size} the block claims")
        return data


class CompressedWriter(io.BufferedIOBase):
    """Writes ClickHouse's compressed blocks into `fileobj`: what HTTP with `decompress=1` takes, as
    CompressedReader reads. Written bytes are gathered into blocks of `block_size` bytes (ClickHouse's
    max_compress_block_size, 1 MiB, by default), each compressed with `method` ("lz4", "zstd" or
    "none") at `level` (ZSTD's; 1 by default, as ClickHouse's); `flush()` ends the current block
    early (for a protocol that wants a Native block in blocks of its own) and `close()` writes the
    last one. Closing does not close `fileobj`.

        with CompressedWriter(body, "zstd") as compressed:
            write_block(compressed, block)
    """

    def __init__(self, fileobj: BinaryIO, method: Literal["lz4", "zstd", "none"] = "lz4", *,
                 level: int | None = None, block_size: int = 1 << 20) -> None:
        self._fileobj, self._pending = fileobj, bytearray()  # (first: a failed __init__ still closes)
        if method not in METHODS:
            raise ValueError(f"method must be one of {', '.join(map(repr, METHODS))}, not {method!r}")
        if not 1 <= block_size <= MAX_BLOCK_SIZE:
            raise ValueError(f"block_size must be 1 to {MAX_BLOCK_SIZE}, not {block_size}")
        if method == "lz4":
            _lz4_block()  # a missing package is reported now, not at the first block
        self._method, self._block_size = method, block_size
        self._level = 1 if level is None else level

    def writable(self) -> bool:
        return True

    def write(self, data: Buffer) -> int:
        if self.closed:
            raise ValueError("write to a closed CompressedWriter")
        view = memoryview(data).cast("B")
        self._pending += view
        if len(self._pending) >= self._block_size:
            whole = len(self._pending) - len(self._pending) % self._block_size
            for start in range(0, whole, self._block_size):
                self._fileobj.write(self._frame(memoryview(self._pending)[start:start + self._block_size]))
            del self._pending[:whole]
        return len(view)

    def flush(self) -> None:
        if self.closed:
            return
        if self._pending:
            self._fileobj.write(self._frame(self._pending))
            self._pending.clear()
        flush = getattr(self._fileobj, "flush", None)
        if flush is not None and not getattr(self._fileobj, "closed", False):  # (a writer finalized after it)
            flush()

    def close(self) -> None:
        if not self.closed:
            try:
                self.flush()
            finally:
                super().close()

    def _frame(self, data: Buffer) -> bytes:
        if self._method == "lz4":
            payload: Buffer = _lz4_block().compress(data, store_size=False)
        elif self._method == "zstd":
            payload = zstd.compress(data, self._level)
        else:
            payload = data
        size = len(memoryview(data))
        frame = _HEADER.pack(METHODS[self._method], _HEADER.size + len(memoryview(payload)), size) + bytes(payload)
        return cityhash128(frame) + frame
