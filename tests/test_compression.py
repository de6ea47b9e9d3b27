"""Compressed Native data: whole files (gzip, bzip2, xz, zstd, LZ4 frames, Brotli) and ClickHouse's own
compressed blocks, read, written, cut short and damaged; against ClickHouse and clickhouse-driver in
test_interop_compression.py."""
import gc
import io
import os
import random
import re
import struct
import subprocess
import sys
import tracemalloc

import pytest
from hypothesis import given
from hypothesis import strategies as st

pytest.importorskip("brackwell.common.checksum")
from brackwell import native  # noqa: E402
from brackwell.common.checksum import cityhash128  # noqa: E402
from brackwell.compression import (  # noqa: E402
    CompressedReader, CompressedWriter, CompressionError, decompress_stream, detect)
from brackwell.native import Block, NativeFormatError, read_blocks, write_blocks  # noqa: E402

TYPES = ["UInt64", "String", "Array(Nullable(Int32))", "LowCardinality(Nullable(String))"]
ALL_ENDINGS = ["gz", "xz", "zst", "lz4", "br", "bz2"]
PACKAGES = {"lz4": "lz4.frame", "br": "brotli"}  # what the endings need beyond the standard library


@pytest.fixture(scope="module")
def plain():
    """Native data of three blocks (as brackwell writes them: ClickHouse's are in test_interop_compression.py)."""
    generator, out = random.Random(7), io.BytesIO()
    for _ in range(3):
        rows = [(generator.getrandbits(64), generator.randbytes(generator.randrange(12)).hex(),
                 [generator.choice([None, 1, -2]) for _ in range(generator.randrange(4))],
                 generator.choice(["x", "yy", None])) for _ in range(20000)]
        write_blocks(out, [Block.from_rows(list("abcd"), TYPES, rows)])
    return out.getvalue()


def rows_of(data):
    return [row for block in read_blocks(io.BytesIO(data)) for row in block.rows()]


def brackwell_writes(path, data, **options):
    with native.open(path, "wb", **options) as out:
        write_blocks(out, read_blocks(io.BytesIO(data)))


# ---- whole files -----------------------------------------------------------------------------------

def test_compression_is_chosen_by_name_or_argument(plain, tmp_path):
    named = tmp_path / "a.native.xz"
    brackwell_writes(named, plain, compression="gzip", level=1)  # the argument wins over the name
    assert detect(named.read_bytes()[:10]) == "gzip"
    unnamed = tmp_path / "b.native"
    brackwell_writes(unnamed, plain)
    uncompressed = io.BytesIO()
    write_blocks(uncompressed, read_blocks(io.BytesIO(plain)))
    assert unnamed.read_bytes() == uncompressed.getvalue()
    # A file the name calls compressed that is not is read as it is.
    misnamed = tmp_path / "c.native.gz"
    misnamed.write_bytes(plain)
    with native.open(misnamed) as f:
        assert isinstance(f, io.BufferedReader)  # the plain file itself, which read_arrow maps
        assert [row for block in read_blocks(f) for row in block.rows()] == rows_of(plain)
    with pytest.raises(ValueError, match="unknown compression 'rar'"):
        native.open(tmp_path / "d.native", "wb", compression="rar")


def test_native_data_that_starts_like_a_magic_number_is_not_taken_for_it():
    # 31 columns of 1035 rows begin 1f 8b 08, as gzip does; bzip2's "BZh" is 66 columns of 90 rows.
    for count, rows in ((31, 1035), (66, 90)):
        out = io.BytesIO()
        write_blocks(out, [Block([f"c{i}" for i in range(count)], ["UInt8"] * count, [[1] * rows] * count)])
        data = out.getvalue()
        assert detect(data[:10]) is None
        stream = decompress_stream(io.BytesIO(data))
        assert [block.row_count for block in read_blocks(stream)] == [rows]


def test_a_pipe_is_decompressed_as_it_arrives(plain):
    class Pipe(io.RawIOBase):  # hands over a few bytes at a time, and cannot seek
        def __init__(self, data):
            self.data = io.BytesIO(data)

        def readable(self):
            return True

        def readinto(self, buffer):
            return self.data.readinto(memoryview(buffer)[:1000])

    import gzip

    for data in (gzip.compress(plain), plain):
        assert rows_of(plain) == [row for block in read_blocks(decompress_stream(Pipe(data))) for row in block.rows()]


def cut(data):
    return data[:len(data) // 2]


def corrupt(data):
    middle = len(data) // 2
    return data[:middle] + bytes(b ^ 0x55 for b in data[middle:middle + 64]) + data[middle + 64:]


@pytest.mark.parametrize("ending", ALL_ENDINGS)
def test_truncated_or_corrupt_files_give_one_error(plain, tmp_path, ending):
    if ending in PACKAGES:
        pytest.importorskip(PACKAGES[ending])
    good = tmp_path / f"good.native.{ending}"
    brackwell_writes(good, plain)
    for damage, errors in ((cut, CompressionError), (corrupt, (CompressionError, NativeFormatError))):
        bad = tmp_path / f"bad.native.{ending}"
        bad.write_bytes(damage(good.read_bytes()))
        with pytest.raises(errors), native.open(bad) as f:
            for _ in read_blocks(f):
                pass
    truncated = tmp_path / f"cut.native.{ending}"
    truncated.write_bytes(cut(good.read_bytes()))
    name = {"gz": "gzip", "zst": "zstd", "br": "brotli"}.get(ending, ending)
    with pytest.raises(CompressionError, match=f"the {name} data ends early"), native.open(truncated) as f:
        for _ in native.read_arrow(f):  # the Arrow reader too (through a consumer, an OSError with this text)
            pass


def test_a_missing_package_is_named(tmp_path, monkeypatch):
    path = tmp_path / "x.native.lz4"
    monkeypatch.setitem(sys.modules, "lz4.frame", None)  # imports of it fail
    with pytest.raises(CompressionError, match="lz4 data need the lz4 package: pip install lz4"):
        native.open(path, "wb")
    assert not path.exists()


def brackwell_cli(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "brackwell", *map(str, args)], input=stdin, capture_output=True,
                          env=os.environ, timeout=120)


def test_command_line(plain, tmp_path):
    source = tmp_path / "in.native.zst"
    brackwell_writes(source, plain)
    expected = brackwell_cli("dump", "--json", "-", stdin=plain).stdout
    assert brackwell_cli("dump", "--json", source).stdout == expected
    assert brackwell_cli("dump", "--json", "-", stdin=source.read_bytes()).stdout == expected
    # convert: the input's compression told from its bytes, the output's from its name or --compression
    result = brackwell_cli("convert", source, tmp_path / "out.native.gz")
    assert result.returncode == 0, result.stderr
    assert detect((tmp_path / "out.native.gz").read_bytes()[:10]) == "gzip"
    result = brackwell_cli("convert", tmp_path / "out.native.gz", "-", "--to", "jsonl", "--compression", "xz")
    assert result.returncode == 0 and detect(result.stdout[:10]) == "xz"
    assert brackwell_cli("convert", tmp_path / "out.native.gz", tmp_path / "rows.jsonl").returncode == 0
    truncated = tmp_path / "cut.native.zst"
    truncated.write_bytes(cut(source.read_bytes()))
    for command in (["dump", truncated], ["convert", truncated, tmp_path / "x.native"]):
        result = brackwell_cli(*command)
        assert result.returncode == 1 and not (tmp_path / "x.native").exists()
        assert result.stderr.decode().count("\n") == 1 and "the zstd data ends early" in result.stderr.decode()


# ---- ClickHouse's compressed blocks ----------------------------------------------------------------

def test_checksum_is_clickhouses_cityhash():
    generator = random.Random(3)
    # every path of the hash: each length up to past two 128-byte rounds, then longer inputs, each in
    # a buffer of exactly its size, so that the sanitizers see a read past it
    inputs = [bytearray(generator.randbytes(size)) for size in [*range(300), 1000, 4096 + 7, 1 << 17]]
    hashes = [cityhash128(data) for data in inputs]
    assert cityhash128(bytearray(b"abc")) == cityhash128(memoryview(b"xabc")[1:]) == cityhash128(b"abc")
    with pytest.raises(TypeError):
        cityhash128("abc")
    cityhash = pytest.importorskip("clickhouse_cityhash.cityhash")
    for data, digest in zip(inputs, hashes):
        low_high = cityhash.CityHash128(bytes(data))  # the peer gives the low half in the high bits of its int
        assert digest == (low_high >> 64).to_bytes(8, "little") + (low_high & (2**64 - 1)).to_bytes(8, "little")


def test_checksum_does_not_leak(assert_no_leaks):
    assert_no_leaks(lambda: cityhash128(b"x" * 200))
    assert_no_leaks(lambda: cityhash128(b"x" * (1 << 16)), repeat=50)  # the path without the lock
    assert_no_leaks(lambda: cityhash128("text"), TypeError)
    assert_no_leaks(lambda: cityhash128(), TypeError)


def iter_blocks(data):
    """(method, compressed size, decompressed size, offset) of each block of a compressed stream."""
    offset = 0
    while offset < len(data):
        method, size, decompressed = struct.unpack_from("<BII", data, offset + 16)
        yield method, size, decompressed, offset
        offset += 16 + size


def framed(method="lz4", parts=(b"first block " * 50, b"second block " * 50)):
    out = io.BytesIO()
    writer = CompressedWriter(out, method)
    for part in parts:
        writer.write(part)
        writer.flush()  # a block each
    writer.close()
    return bytearray(out.getvalue())


def rechecked(data, at=0):
    """`data` with the checksum of its block at `at` made right again, so that the reader looks further."""
    size = struct.unpack_from("<I", data, at + 17)[0]
    data[at:at + 16] = cityhash128(data[at + 16:at + 16 + size])
    return data


def with_header(data, method=None, size=None, decompressed=None, at=0):
    old = struct.unpack_from("<BII", data, at + 16)
    struct.pack_into("<BII", data, at + 16, *(old[i] if new is None else new
                                              for i, new in enumerate((method, size, decompressed))))
    return rechecked(data, at)


def second(data):
    return 16 + struct.unpack_from("<I", data, 17)[0]


def flipped(data, at):
    data[at] ^= 0xFF
    return data


BAD_STREAMS = [
    (lambda d: flipped(d, second(d) + 30), "block 1, at byte {1}: the checksum does not match"),
    (lambda d: with_header(d, method=0x07), "block 0, at byte 0: unknown compression method byte 0x07"),
    (lambda d: with_header(d, method=0x92), "the Delta codec (method byte 0x92) is not supported"),
    (lambda d: with_header(d, size=3), "a compressed size of 3 bytes is impossible"),
    (lambda d: with_header(d, size=2**31), "a compressed size of 2147483648 bytes is impossible"),
    (lambda d: with_header(d, decompressed=2**29), "cannot hold the 536870912 bytes the block claims"),
    (lambda d: with_header(d, decompressed=601), "the lz4 data"),  # one byte more than it holds
    (lambda d: rechecked(flipped(d, 25)), "the lz4 data is corrupt"),  # its first token
    (lambda d: d[:second(d) + 10], "block 1, at byte {1}: the stream ends after 10 bytes of its 25-byte header"),
    (lambda d: d[:second(d) + 30], "the stream ends after 5 of the block's"),
]


@pytest.mark.parametrize("damage, message", BAD_STREAMS)
def test_damaged_blocks_are_refused_with_block_and_offset(damage, message):
    pytest.importorskip("lz4.block")
    good = framed()
    data = damage(bytearray(good))
    with pytest.raises(CompressionError, match=re.escape(message.format(0, second(good)))):
        CompressedReader(io.BytesIO(bytes(data))).read()


def test_other_methods_and_unchecked_blocks():
    for method in ("zstd", "none"):
        data = framed(method)
        assert CompressedReader(io.BytesIO(bytes(data))).read() == b"first block " * 50 + b"second block " * 50
    with pytest.raises(CompressionError, match="the zstd data is corrupt"):
        CompressedReader(io.BytesIO(bytes(rechecked(flipped(framed("zstd"), 27))))).read()
    with pytest.raises(CompressionError, match="600 bytes of none data cannot hold the 599 bytes"):
        CompressedReader(io.BytesIO(bytes(with_header(framed("none"), decompressed=599)))).read()
    # Without verification a block whose checksum is wrong is read, if its data is sound.
    wrong = flipped(framed("zstd"), 0)
    assert CompressedReader(io.BytesIO(bytes(wrong)), verify_checksums=False).read().startswith(b"first block")


def test_sizes_are_checked_before_anything_is_allocated():
    # A ZSTD block that claims 1 GiB of data in a stream of a few bytes.
    data = with_header(framed("zstd"), size=2**30, decompressed=2**30)[:40]
    gc.collect()
    tracemalloc.start()
    try:
        with pytest.raises(CompressionError, match="the stream ends after"):
            CompressedReader(io.BytesIO(bytes(data))).read()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20


def test_writer_blocks():
    pytest.importorskip("lz4.block")
    out = io.BytesIO()
    writer = CompressedWriter(out, "zstd", level=5, block_size=1000)
    for piece in (b"a" * 700, b"b" * 700, b"c" * 1100):
        writer.write(piece)
    assert [decompressed for _, _, decompressed, _ in iter_blocks(out.getvalue())] == [1000, 1000]
    writer.flush()  # ends the block begun
    writer.close()
    writer.close()
    assert [decompressed for _, _, decompressed, _ in iter_blocks(out.getvalue())] == [1000, 1000, 500]
    assert CompressedReader(io.BytesIO(out.getvalue())).read() == b"a" * 700 + b"b" * 700 + b"c" * 1100
    with pytest.raises(ValueError, match="closed"):
        writer.write(b"x")
    empty = io.BytesIO()
    CompressedWriter(empty).close()
    assert empty.getvalue() == b""
    for method, block_size in (("gzip", 10), ("lz4", 0)):
        with pytest.raises(ValueError):
            CompressedWriter(io.BytesIO(), method, block_size=block_size)


def test_native_blocks_round_trip_through_compressed_blocks(plain):
    for method in ("zstd", "none", "lz4"):
        if method == "lz4":
            pytest.importorskip("lz4.block")
        out = io.BytesIO()
        with CompressedWriter(out, method, block_size=1 << 16) as compressed:
            write_blocks(compressed, read_blocks(io.BytesIO(plain)))
        assert [row for block in read_blocks(CompressedReader(io.BytesIO(out.getvalue()))) for row in block.rows()] \
            == rows_of(plain)


SMALL = framed("none", (b"\x01\x02\x01c\x06UInt32" + bytes(8),)) + framed("zstd", (b"\x01\x01\x01d\x06String\x01x",))


@given(st.lists(st.tuples(st.integers(0, len(SMALL) - 1), st.integers(0, 255)), max_size=4), st.integers(0, len(SMALL)),
       st.booleans())
def test_mutated_compressed_streams_are_read_or_refused(changes, length, verify):
    data = bytearray(SMALL)
    for at, value in changes:
        data[at] = value
    stream = CompressedReader(io.BytesIO(bytes(data[:length])), verify_checksums=verify)
    try:
        for _ in read_blocks(stream):
            pass
    except (CompressionError, NativeFormatError):
        pass
