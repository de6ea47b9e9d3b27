"""Native data as ClickHouse's HTTP interface sends it (`SELECT ... FORMAT Native`): the error that
ends a response whose query failed after the response began, and the stream that the readers take
a body through.

Once ClickHouse has sent the status (200) and the first blocks, a failing query can only say so in
the body, which it ends with the error (and, with chunked transfer, without the last chunk, so that
HTTP clients see a broken response). Servers from 25.11 send a random tag in the header
X-ClickHouse-Exception-Tag and end the body with

    \\r\\n__exception__\\r\\n<tag>\\r\\n<message>\\n<size> <tag>\\r\\n__exception__\\r\\n

where <size> counts the message's bytes and its newline (the whole at most 16 KiB). Older servers
write `__exception__\\r\\n<message>\\n`, and older ones still the message alone. A message reads
`Code: 395. DB::Exception: ...` (`Code: 60, e.displayText() = DB::Exception: ...` before 21.x).

The readers look for these where a block would begin and the bytes are not a block, or where the
stream ends (`error_at_block_start`). A block that the server was still sending when it failed is cut
off before the error, which only the tag then finds: a ResponseStream given the tag ends the data at
the tag's marker wherever it falls, and keeps the error for the reader to raise once the blocks
before it have been read.
"""
import re
import zlib
from collections.abc import Callable, Iterable, Iterator
from typing import Any

__all__ = ["ClickHouseError", "ResponseStream", "error_at_block_start"]

_MARKER = b"__exception__"
# ClickHouse's tagged error takes at most 16 KiB. The older forms have no limit, but they end the
# body: text that goes on past this many bytes is not one of them.
_MAX_ERROR_BYTES = 1 << 20
_CODE = re.compile(r"Code: (\d+)[.,] ")
_ERROR_STARTS = (_MARKER + b"\r\n", b"Code: ")
# The body is taken from an iterable, a decompressor or the tag's scan at least this much at a time.
_PIECE = 1 << 16


class ClickHouseError(Exception):
    """An error that ClickHouse reported at the end of a response it had begun: `code` is ClickHouse's
    error code (395 for FUNCTION_THROW_IF_VALUE_IS_NON_ZERO; None when the message names none) and
    `message` the message as the server wrote it, e.g. "Code: 395. DB::Exception: ...". The blocks
    before it were read and delivered."""

    def __init__(self, code: int | None, message: str) -> None:
        super().__init__(message)
        self.code, self.message = code, message

    def __reduce__(self) -> tuple[Any, ...]:
        return type(self), (self.code, self.message)


def _error(message: bytes) -> ClickHouseError:
    text = message.decode("utf-8", "replace").rstrip("\r\n")
    code = _CODE.match(text)
    return ClickHouseError(int(code.group(1)) if code else None, text)


def _closing(tag: bytes) -> bytes:
    return b" " + tag + b"\r\n" + _MARKER + b"\r\n"


def _tagged_error(block: bytes, tag: bytes) -> ClickHouseError:
    """The error of a tagged block, from what follows `<tag>\\r\\n` to its end, or to where the stream
    ended when it was cut short."""
    closing = block.rfind(_closing(tag))
    if closing < 0:
        return _error(block)
    size_start = block.rfind(b"\n", 0, closing) + 1
    size = block[size_start:closing]
    # The size counts the message's newline, which is the line break before the size.
    return _error(block[:size_start] if size.isdigit() and int(size) == size_start else block[:closing])


def _parse(data: bytes) -> ClickHouseError | None:
    """The error whose text `data` is, all of it to the stream's end; None when it is none."""
    text = data.lstrip(b"\r\n")
    marked = text.startswith(_ERROR_STARTS[0])
    if marked:
        text = text[len(_ERROR_STARTS[0]):]
        tag, newline, rest = text.partition(b"\r\n")
        if newline and tag and rest.endswith(_closing(tag)):
            return _tagged_error(rest, tag)
    # A message starts with its code, or after the marker ends at least with ClickHouse's newline.
    if _CODE.match(text[:32].decode("latin-1")) or marked and text.endswith(b"\n"):
        return _error(text)
    return None


def _may_begin_error(data: bytes) -> bool:
    """Whether the bytes where a block would begin may be the start of an error's text."""
    text = data.lstrip(b"\r\n")
    return bool(text) and any(text[:len(start)] == start[:len(text)] for start in _ERROR_STARTS)


def error_at_block_start(stream: "ResponseStream | None", held: Callable[[], Any],
                         more: Callable[[], bool]) -> BaseException | None:
    """What a reader raises where a block would begin and the bytes there are not a block, or where
    the stream ends: the error that ClickHouse ended the response with, else what reading the stream
    raised, else None.

    `stream` is the ResponseStream the reader reads through (None for data held whole); `held()` gives
    the bytes held from where the block would begin, and `more()` reads more of the stream after them
    and says whether there was any. They are read on to the stream's end only when their start may be
    an error's.
    """
    if stream is not None and stream.error is not None:
        return stream.error
    data = held()
    if _may_begin_error(bytes(data[:64])):
        while len(data) <= _MAX_ERROR_BYTES and more():
            data = held()
        if len(data) <= _MAX_ERROR_BYTES and (error := _parse(bytes(data))) is not None:
            return error
    return None if stream is None else stream.failure


class _Decoder:
    """The decompressor of a body's Content-Encoding, fed the body's pieces in turn. Each call gives at
    most `limit` bytes and keeps the rest of its input, so that a small piece that expands enormously
    takes no more memory than the reader asks for. Concatenated streams (gzip members, zstd frames)
    are read one after another."""

    def __init__(self, encoding: str) -> None:
        self.encoding = encoding
        self._zlib = encoding in ("gzip", "x-gzip", "deflate")
        self._brotli = encoding == "br"
        if self._zlib:
            self._new: Callable[[], Any] = lambda: zlib.decompressobj(zlib.MAX_WBITS | 32)  # gzip or zlib
        elif encoding == "zstd":
            from compression import zstd

            self._new = zstd.ZstdDecompressor
        elif self._brotli:
            try:
                import brotli  # type: ignore[import-not-found, import-untyped, unused-ignore]
            except ImportError as error:
                raise ImportError("a response in Brotli (Content-Encoding br) needs brotli: "
                                  "pip install brotli") from error
            self._new = brotli.Decompressor
        else:
            raise NotImplementedError(f"brackwell does not decode the Content-Encoding {encoding!r}: ask for gzip, "
                                      f"zstd or br (Accept-Encoding), or have the HTTP client decode it")
        self._engine: Any = self._new()
        self._input = b""  # input that zlib has not taken yet (zstd and brotli keep their own)

    @property
    def has_output(self) -> bool:
        """Whether the input taken so far may give more output without more input."""
        if self._brotli:
            return not self._engine.can_accept_more_data()
        if self._engine.eof:
            return bool(self._engine.unused_data or self._input)
        return bool(self._input) if self._zlib else not self._engine.needs_input

    @property
    def finished(self) -> bool:
        if self._brotli:
            return bool(self._engine.is_finished())
        return bool(self._engine.eof) and not self.has_output

    def decode(self, data: bytes, limit: int) -> bytes:
        output: bytes
        if self._brotli:
            output = self._engine.process(data, output_buffer_limit=limit)
            return output
        if self._engine.eof and (data or self.has_output):  # another gzip member or zstd frame
            data, self._input = self._engine.unused_data + self._input + data, b""
            self._engine = self._new()
        if self._zlib:
            output = self._engine.decompress(self._input + data, limit)
            self._input = self._engine.unconsumed_tail
            return output
        output = self._engine.decompress(data, limit)
        return output


class ResponseStream:
    """A binary stream (read, read1, tell) over a response's body, for the readers.

    `body` is a binary stream (a file, a pipe, urllib3's response or requests' `response.raw`), an
    iterable of byte chunks (httpx's `response.iter_bytes()`), or a response object of requests, httpx,
    urllib3 or http.client, whose body is decoded by its Content-Encoding (gzip, deflate, zstd, br) unless
    the library decodes it itself, and whose X-ClickHouse-Exception-Tag is the tag unless one is given.

    With an `exception_tag`, the data ends where the tag's error block begins, and `error` holds the
    ClickHouseError it reports. Whatever reading the body raises (a connection closed early: ClickHouse
    ends a response with an error that way) ends the data there too, and is kept in `failure`, for the
    reader to raise unless the data ends with an error of ClickHouse's own; so does a compressed body
    that ends before its compressed stream does.
    """

    def __init__(self, body: Any, exception_tag: str | None = None) -> None:
        if exception_tag is not None and not isinstance(exception_tag, str):
            raise TypeError(f"exception_tag must be str, not {type(exception_tag).__name__}")
        self.error: ClickHouseError | None = None
        self.failure: BaseException | None = None
        self._decoder: _Decoder | None = None
        headers: Any = getattr(body, "headers", None)
        if hasattr(headers, "get") and any(hasattr(body, name) for name in ("iter_raw", "raw", "read")):
            if exception_tag is None:
                exception_tag = headers.get("X-ClickHouse-Exception-Tag")
            body, decoded = self._response_body(body)
            encodings = [name.strip().lower() for name in (headers.get("Content-Encoding") or "").split(",")]
            encodings = [name for name in encodings if name not in ("", "identity")]
            if len(encodings) > 1 and not decoded:
                raise NotImplementedError(f"brackwell decodes one Content-Encoding, not {', '.join(encodings)}")
            if encodings and not decoded:
                self._decoder = _Decoder(encodings[0])
        self._pull: Callable[[int], Any]
        if hasattr(body, "read"):
            self._pull = getattr(body, "read1", None) or body.read
            self._what = ", its read() gave"
            try:
                self._start = int(body.tell())
            except (AttributeError, OSError, ValueError, TypeError):  # a pipe, a socket, a response
                self._start = 0
        elif isinstance(body, (str, bytes, bytearray, memoryview)) or not isinstance(body, Iterable):
            raise TypeError(f"Native blocks are read from a binary stream or an iterable of bytes, "
                            f"not {type(body).__name__}")
        else:
            chunks: Iterator[Any] = iter(body)
            self._pull = lambda size: next(chunks, b"")
            self._what = " or an iterable of bytes, which gave"
            self._start = 0
        self._given = 0
        self._ready = b""  # bytes of data not yet handed out, from `_at` on
        self._at = 0
        self._held = b""  # bytes that may begin the tag's marker, held back until that is known
        self._ended = False
        self._marker = None if exception_tag is None else b"\r\n" + _MARKER + b"\r\n" + exception_tag.encode() + b"\r\n"

    @staticmethod
    def _response_body(response: Any) -> tuple[Any, bool]:
        """The body of a response object, and whether the library decodes its Content-Encoding."""
        # A response read whole already (not streamed) holds its body, decoded.
        if getattr(response, "is_stream_consumed", False) or getattr(response, "_content_consumed", False):
            return [response.content], True  # httpx, requests
        if hasattr(response, "iter_raw"):  # httpx: the bytes as they came
            return response.iter_raw(), False
        raw = getattr(response, "raw", None)
        if raw is not None and hasattr(raw, "read"):  # requests: urllib3's response beneath
            return raw, bool(getattr(raw, "decode_content", False))
        return response, bool(getattr(response, "decode_content", False))  # urllib3 decodes when asked

    def readable(self) -> bool:
        return True

    def tell(self) -> int:
        return self._start + self._given

    def read1(self, size: int = -1) -> bytes:
        """The bytes of the next piece the body gives, up to `size`; b"" at its end."""
        while self._at == len(self._ready) and not self._ended:
            self._fill(size if size > 0 else _PIECE)
        end = len(self._ready) if size < 0 else min(len(self._ready), self._at + size)
        data = self._ready if self._at == 0 and end == len(self._ready) else self._ready[self._at:end]
        self._at = end
        self._given += len(data)
        return data

    def read(self, size: int = -1) -> bytes:
        """`size` bytes (all, when negative), fewer only where the data ends."""
        parts = []
        while size != 0 and (data := self.read1(size if size > 0 else _PIECE)):
            parts.append(data)
            size -= len(data) if size > 0 else 0
        return b"".join(parts)

    def _raw_piece(self, size: int) -> bytes:
        """The next piece of the body as it came, b"" at its end or once reading it failed."""
        if self.failure is not None:
            return b""
        try:
            data = self._pull(size)
        except Exception as error:
            self.failure = error
            return b""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"Native blocks are read from a binary stream{self._what} {type(data).__name__}")
        return bytes(data)

    def _piece(self, size: int) -> bytes:
        """The next piece of the body, decoded; b"" at its end."""
        decoder = self._decoder
        if decoder is None:
            return self._raw_piece(size)
        while True:
            if decoder.has_output:
                data = decoder.decode(b"", max(size, _PIECE))
            else:
                raw = self._raw_piece(_PIECE)
                if not raw:
                    if self.failure is None and not decoder.finished:
                        self.failure = EOFError(f"the response's {decoder.encoding} data ends before its end")
                    return b""
                data = decoder.decode(raw, max(size, _PIECE))
            if data:
                return data

    def _fill(self, size: int) -> None:
        data = self._piece(max(size, _PIECE) if self._marker else size)
        if not data:
            self._ended = True
            self._ready, self._at, self._held = self._held, 0, b""
            return
        if self._marker is None:
            self._ready, self._at = data, 0
            return
        data = self._held + data
        found = data.find(self._marker)
        if found >= 0:
            self._ended = True
            self._ready, self._at, self._held = data[:found], 0, b""
            self._read_error(data[found + len(self._marker):])
            return
        keep = len(self._marker) - 1
        self._ready, self._at, self._held = data[:-keep], 0, data[-keep:]

    def _read_error(self, start: bytes) -> None:
        """Reads the tagged error block on from `start` (what follows the marker) to its end, or to the
        body's, and keeps the error it reports."""
        assert self._marker is not None
        tag = self._marker[len(_MARKER) + 4:-2]
        closing = _closing(tag)
        block = start
        while closing not in block[-len(closing) - _PIECE:] and len(block) <= _MAX_ERROR_BYTES:
            data = self._piece(_PIECE)
            if not data:
                break
            block += data
        self.error = _tagged_error(block[:_MAX_ERROR_BYTES], tag)
