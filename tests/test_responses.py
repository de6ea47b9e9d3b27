"""Native data from ClickHouse's HTTP interface: the error that ClickHouse ends a response with when
its query fails after the response began (each form it writes), and responses read as they arrive
through requests, urllib3 and httpx from a local server that sends what ClickHouse sends."""
import contextlib
import http.server
import io
import pickle
import subprocess
import sys
import threading
import urllib.parse
import urllib.request
import zlib

import pytest

from brackwell.native import Block, ClickHouseError, NativeFormatError, read_arrow, read_blocks, write_block

# A message as ClickHouse (chdb) gives it for `SELECT throwIf(number = 3) FROM numbers(10)`.
MESSAGE = ("Code: 395. DB::Exception: Value passed to 'throwIf' function is non-zero: while executing "
           "'FUNCTION throwIf(equals(__table1.number, 3_UInt8) :: 0) -> throwIf(equals(__table1.number, 3_UInt8)) "
           "UInt8 : 1'. (FUNCTION_THROW_IF_VALUE_IS_NON_ZERO)")
TAG = "dngjzjnxkvlwkeua"  # servers make a random one of 16 letters a response


def trailer(form, message=MESSAGE, tag=TAG):
    """What ClickHouse appends to a response after the data it has sent, in each of its forms."""
    text = message.encode() + b"\n"
    if form == "plain":  # before 24.x
        return text
    if form == "marker":  # up to 25.10
        return b"__exception__\r\n" + text
    assert form == "tagged"  # 25.11 on: the size counts the message's newline
    return b"\r\n__exception__\r\n%s\r\n%s%d %s\r\n__exception__\r\n" % (tag.encode(), text, len(text), tag.encode())


def native_blocks():
    """Three blocks, as bytes each, and their rows."""
    rows = [[(n, f"row {n}", [n] * (n % 3)) for n in range(start, start + 4)] for start in (0, 4, 8)]
    parts = []
    for block_rows in rows:
        out = io.BytesIO()
        write_block(out, Block.from_rows(["n", "s", "a"], ["UInt64", "String", "Array(UInt8)"], block_rows))
        parts.append(out.getvalue())
    return parts, [row for block_rows in rows for row in block_rows]


class Pipe(io.RawIOBase):
    """A stream that hands over a few bytes a read, as a socket does."""

    def __init__(self, data, size=7):
        self._data, self._size = io.BytesIO(data), size

    def readable(self):
        return True

    def readinto(self, buffer):
        data = self._data.read(min(len(buffer), self._size))
        buffer[:len(data)] = data
        return len(data)


def pieces(data, size=5):
    return [data[at:at + size] for at in range(0, len(data), size)]


SOURCES = {"BytesIO": io.BytesIO, "pipe": Pipe, "iterable": pieces}


def read_rows(reader, source, **options):
    """The rows read before the reader stopped, and the exception it stopped with (None at the end)."""
    rows = []
    try:
        for block in reader(source, **options):
            rows += block.rows() if reader is read_blocks else arrow_rows(block)
    except Exception as error:
        return rows, error
    return rows, None


def arrow_rows(block):
    pyarrow = pytest.importorskip("pyarrow")
    batch = pyarrow.record_batch(block)
    return [tuple(row.values()) for row in batch.to_pylist()]


@pytest.mark.parametrize("reader", [read_blocks, read_arrow])
@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("form", ["plain", "marker", "tagged"])
@pytest.mark.parametrize("tag", [TAG, None])
def test_error_after_blocks_is_raised_after_them(reader, source, form, tag):
    blocks, rows = native_blocks()
    # Where a block would begin, every form is found; the tagged one also without the tag.
    read, error = read_rows(reader, SOURCES[source](b"".join(blocks) + trailer(form)), exception_tag=tag)
    assert read == rows
    assert type(error) is ClickHouseError
    assert (error.code, error.message, str(error)) == (395, MESSAGE, MESSAGE)


@pytest.mark.parametrize("reader", [read_blocks, read_arrow])
@pytest.mark.parametrize("source", SOURCES)
def test_tagged_error_inside_a_block_is_found_with_the_tag(reader, source):
    # A server that fails while it sends a block sends part of it, then the error.
    blocks, rows = native_blocks()
    body = blocks[0] + blocks[1] + blocks[2][:len(blocks[2]) // 2] + trailer("tagged")
    read, error = read_rows(reader, SOURCES[source](body), exception_tag=TAG)
    assert read == rows[:8]
    assert type(error) is ClickHouseError and error.message == MESSAGE
    read, error = read_rows(reader, SOURCES[source](body))
    assert read == rows[:8] and type(error) is NativeFormatError


@pytest.mark.parametrize("library", ["pandas", "polars"])
def test_libraries_that_take_the_whole_stream_raise_the_error(library):
    pytest.importorskip(library)
    blocks, _ = native_blocks()
    stream = read_arrow(Pipe(b"".join(blocks) + trailer("marker")))
    with pytest.raises(ClickHouseError) as raised:
        getattr(stream, f"to_{library}")()
    assert raised.value.message == MESSAGE


@pytest.mark.parametrize("message, code", [
    ("Code: 60, e.displayText() = DB::Exception: Table default.wtf doesn't exist (version 21.3.1.1)", 60),
    ("Code: 159. DB::Exception: Timeout exceeded: elapsed 0.72 seconds, maximum: 0.1. (TIMEOUT_EXCEEDED)\n"
     "(version 22.10.1.1)", 159),
    ("DB::Exception: a message without its code", None),  # only in the forms with a marker
])
@pytest.mark.parametrize("form", ["plain", "marker", "tagged"])
def test_messages_are_kept_as_the_server_wrote_them(message, code, form):
    blocks, rows = native_blocks()
    read, error = read_rows(read_blocks, Pipe(blocks[0] + trailer(form, message)), exception_tag=TAG)
    if code is None and form == "plain":
        assert type(error) is NativeFormatError  # text without its code is not taken for an error
    else:
        assert read == rows[:4] and type(error) is ClickHouseError and (error.code, error.message) == (code, message)
        copy = pickle.loads(pickle.dumps(error))
        assert (type(copy), copy.code, copy.message) == (ClickHouseError, code, message)


def test_a_tagged_block_is_read_to_its_end_however_it_arrives():
    # the message holds the closing line's text, and the body arrives a byte at a time
    blocks, rows = native_blocks()
    message = f"Code: 1. DB::Exception: 12 {TAG}\r\n__exception__ inside"
    read, error = read_rows(read_blocks, Pipe(blocks[0] + trailer("tagged", message), 1), exception_tag=TAG)
    assert read == rows[:4] and error.message == message


def test_data_that_only_looks_like_an_error_is_data():
    looks = [(0, "Code: 395. DB::Exception: in a value", [1]), (1, f"\r\n__exception__\r\n{'x' * 16}\r\n", [2])]
    out = io.BytesIO()
    write_block(out, Block.from_rows(["n", "s", "a"], ["UInt64", "String", "Array(UInt8)"], looks))
    data = out.getvalue()
    for tag in (None, TAG, "x" * 15):
        assert read_rows(read_blocks, Pipe(data + data), exception_tag=tag) == (looks + looks, None)
    # text that starts like an error where a block begins, but goes on as no error does, is malformed
    for garbage in (b"Code: 12 and more", b"Code: ", b"__exception__", b"\r\n__exception__\r\n" + TAG.encode()):
        read, error = read_rows(read_blocks, Pipe(data + garbage), exception_tag=None)
        assert read == looks and type(error) is NativeFormatError


class Failing:
    """An iterable of chunks that fails once they are given, as a connection closed early does."""

    def __init__(self, chunks, failure):
        self._chunks, self._failure = chunks, failure

    def __iter__(self):
        yield from self._chunks
        raise self._failure


@pytest.mark.parametrize("reader", [read_blocks, read_arrow])
def test_a_body_that_fails_to_read_raises_its_failure_unless_clickhouse_said_why(reader):
    blocks, rows = native_blocks()
    failure = ConnectionResetError("the peer closed the connection")
    # at a block's boundary and inside a block: the failure, never a clean end or a malformed block
    for body in (blocks[0], blocks[0] + blocks[1][:9]):
        read, error = read_rows(reader, Failing(pieces(body), failure))
        assert read == rows[:4] and error is failure
    read, error = read_rows(reader, Failing(pieces(blocks[0] + trailer("marker")), failure))
    assert read == rows[:4] and type(error) is ClickHouseError


def test_what_is_not_a_body_is_refused():
    with pytest.raises(TypeError, match="exception_tag must be str"):
        next(read_blocks(io.BytesIO(), exception_tag=b"tag"))
    with pytest.raises(TypeError, match="binary stream or an iterable of bytes, not int"):
        next(read_blocks(7))
    with pytest.raises(TypeError, match="an iterable of bytes, which gave str"):
        next(read_blocks(["text"]))
    with pytest.raises(TypeError, match="an iterable of bytes, which gave int"):
        list(read_arrow([b"\x01", 2]))


def run_cli(*args, stdin):
    return subprocess.run([sys.executable, "-m", "brackwell", *map(str, args)], input=stdin, capture_output=True,
                          timeout=120)


def cut_response():
    """A body whose server failed inside its second block."""
    blocks, _ = native_blocks()
    return blocks[0] + blocks[1][:10] + trailer("tagged")


def test_dump_prints_the_error_after_the_blocks():
    blocks, _ = native_blocks()
    expected = b"error: -: ClickHouse ended the data with an error: " + MESSAGE.encode() + b"\n"
    result = run_cli("dump", "-", "--exception-tag", TAG, stdin=cut_response())
    assert result.returncode == 1 and result.stderr.endswith(expected)
    assert result.stdout.startswith(b"block 0: 4 rows") and b"block 1" not in result.stdout
    result = run_cli("dump", "-", "--json", stdin=blocks[0] + trailer("plain"))
    assert result.returncode == 1 and result.stderr.endswith(expected) and result.stdout.count(b"\n") == 1


@pytest.mark.parametrize("ending", ["jsonl", "arrows"])  # through read_blocks, through read_arrow
def test_convert_fails_with_the_error_and_leaves_no_output(tmp_path, ending):
    if ending == "arrows":
        pytest.importorskip("pyarrow")
    out = tmp_path / f"out.{ending}"
    result = run_cli("convert", "-", out, "--from", "native", "--exception-tag", TAG, stdin=cut_response())
    assert result.returncode == 1, result.stderr
    assert result.stderr.endswith(b"ClickHouse ended the data with an error: " + MESSAGE.encode() + b"\n")
    assert not out.exists()


# --- over HTTP ----------------------------------------------------------------------------------


class ClickHouseLike(http.server.BaseHTTPRequestHandler):
    """Sends `server.blocks` as ClickHouse sends a query's result: chunked, each block flushed in a
    chunk of its own, compressed as the request's `encoding` says; then, as the request's `form` says,
    the end (`none`) or the error that ClickHouse appends when the query fails, after which it sends no
    last chunk and closes the connection (`cut` fails inside the third block)."""

    protocol_version = "HTTP/1.1"
    timeout = 30

    def do_GET(self):  # noqa: N802 (the name http.server calls)
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
        form, encoding = query["form"], query["encoding"]
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("X-ClickHouse-Exception-Tag", TAG)
        if encoding != "identity":
            self.send_header("Content-Encoding", encoding)
        self.end_headers()
        flush, finish = compressor(encoding)
        blocks = self.server.blocks
        sent = blocks if form != "cut" else blocks[:2] + [blocks[2][:len(blocks[2]) // 2]]
        for block in sent:
            self.chunk(flush(block))
        if form == "none":
            self.chunk(finish())
            self.wfile.write(b"0\r\n\r\n")
            return
        self.chunk(flush(trailer("tagged" if form == "cut" else form, self.server.message)))
        self.close_connection = True

    def chunk(self, data):
        if data:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()

    def log_message(self, *args):
        pass


def compressor(encoding):
    """(flush, finish) for the Content-Encoding: flush compresses and flushes what it is given, so that
    a client decodes it at once; finish ends the compressed stream, which a failing server never does."""
    if encoding == "gzip":
        gzip = zlib.compressobj(wbits=31)
        return (lambda data: gzip.compress(data) + gzip.flush(zlib.Z_SYNC_FLUSH)), gzip.flush
    if encoding == "zstd":
        from compression import zstd

        engine = zstd.ZstdCompressor()
        return (lambda data: engine.compress(data, engine.FLUSH_BLOCK)), engine.flush
    if encoding == "br":
        import brotli

        compressor = brotli.Compressor()
        return (lambda data: compressor.process(data) + compressor.flush()), compressor.finish
    return (lambda data: data), (lambda: b"")


@pytest.fixture(scope="module")
def server():
    """A server on 127.0.0.1 that sends what ClickHouse (chdb) wrote, in blocks, and the message it
    gives for a failing query. It is shut down after the tests, or after ten minutes if they hang."""
    try:
        from chdb import session
    except ImportError as error:
        pytest.skip(f"chdb is not importable here ({error}); it loads only into the release interpreter")
    with session.Session() as chdb:
        native = chdb.query("SELECT number AS n, toString(number) AS s, range(number % 4) AS a FROM numbers(30) "
                            "SETTINGS max_block_size = 10", "Native").bytes()
        with pytest.raises(Exception) as failed:
            chdb.query("SELECT throwIf(number = 3) FROM numbers(10)", "Native")
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ClickHouseLike)
    httpd.daemon_threads = True
    httpd.message = str(failed.value)
    assert httpd.message.startswith("Code: 395. DB::Exception: ")
    # each block's rows, and its bytes as brackwell writes them back: ClickHouse's, as checked below
    httpd.blocks, httpd.rows = [], []
    for block in read_blocks(io.BytesIO(native)):
        out = io.BytesIO()
        write_block(out, block)
        httpd.blocks.append(out.getvalue())
        httpd.rows.append(block.rows())
    assert b"".join(httpd.blocks) == native and len(httpd.blocks) == 3
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    stop = threading.Timer(600, httpd.shutdown)
    stop.daemon = True
    stop.start()
    yield httpd
    stop.cancel()
    httpd.shutdown()
    httpd.server_close()
    thread.join(10)


@contextlib.contextmanager
def requests_raw(url):
    requests = pytest.importorskip("requests")
    with requests.get(url, stream=True, timeout=30) as response:
        response.raw.decode_content = True  # urllib3 beneath decodes gzip and zstd
        yield response.raw, response.headers.get("X-ClickHouse-Exception-Tag")


@contextlib.contextmanager
def requests_response(url):
    requests = pytest.importorskip("requests")
    with requests.get(url, stream=True, timeout=30) as response:
        yield response, None  # the tag from its headers


@contextlib.contextmanager
def urllib3_response(url):
    urllib3 = pytest.importorskip("urllib3")
    with urllib3.PoolManager() as pool:
        response = pool.request("GET", url, preload_content=False, timeout=30)
        try:
            yield response, response.headers.get("X-ClickHouse-Exception-Tag")
        finally:
            response.release_conn()


@contextlib.contextmanager
def httpx_iter_bytes(url):
    httpx = pytest.importorskip("httpx")
    with httpx.stream("GET", url, timeout=30) as response:
        yield response.iter_bytes(), response.headers.get("X-ClickHouse-Exception-Tag")


@contextlib.contextmanager
def httpx_response(url):
    httpx = pytest.importorskip("httpx")
    with httpx.stream("GET", url, timeout=30) as response:
        yield response, None


@contextlib.contextmanager
def urlopen_response(url):
    with urllib.request.urlopen(url, timeout=30) as response:  # http.client's response
        yield response, None


CLIENTS = [requests_raw, requests_response, urllib3_response, httpx_iter_bytes, httpx_response, urlopen_response]


@pytest.mark.parametrize("library", ["requests", "httpx"])
@pytest.mark.parametrize("encoding", ["identity", "gzip"])
def test_responses_read_whole_are_read_from_what_they_hold(server, library, encoding):
    client = pytest.importorskip(library)
    response = client.get(f"http://127.0.0.1:{server.server_address[1]}/?form=none&encoding={encoding}", timeout=30)
    assert read_rows(read_blocks, response) == ([row for rows in server.rows for row in rows], None)


@pytest.mark.parametrize("reader", [read_blocks, read_arrow])
@pytest.mark.parametrize("client", CLIENTS, ids=lambda client: client.__name__)
@pytest.mark.parametrize("encoding", ["identity", "gzip", "zstd", "br"])
@pytest.mark.parametrize("form", ["none", "plain", "marker", "tagged", "cut"])
def test_responses_stream_and_end_with_their_error(server, reader, client, encoding, form):
    if encoding == "br":
        pytest.importorskip("brotli")
    if client is httpx_iter_bytes and encoding == "zstd":
        pytest.skip("httpx decodes zstd only with the zstandard package; read its response object instead")
    url = f"http://127.0.0.1:{server.server_address[1]}/?form={form}&encoding={encoding}"
    with client(url) as (body, tag):
        read, error = read_rows(reader, body, exception_tag=tag)
    whole_blocks = 2 if form == "cut" else 3
    assert read == [row for rows in server.rows[:whole_blocks] for row in rows]
    if form == "none":
        assert error is None
    else:
        assert type(error) is ClickHouseError and (error.code, error.message) == (395, server.message)
