"""Compressed Native data: whole files (gzip, bzip2, xz, zstd, LZ4 frames, Brotli) as ClickHouse writes
and reads them, and ClickHouse's own compressed blocks, against MergeTree column files that ClickHouse
wrote and against clickhouse-driver's compression."""
import gc
import io
import itertools
import os
import pathlib
import random
import re
import struct
import subprocess
import sys
import tracemalloc

import pytest
from hypothesis import given
from hypothesis import strategies as st

from clickhouse_fixture import chdb_session

pytest.importorskip("brackwell.common.checksum")
from brackwell import native  # noqa: E402
from brackwell.common.checksum import cityhash128  # noqa: E402
from brackwell.common.length import write_length  # noqa: E402
from brackwell.compression import (  # noqa: E402
    CompressedReader, CompressedWriter, CompressionError, compress_stream, decompress_stream, detect)
from brackwell.native import Block, NativeFormatError, read_blocks, write_blocks  # noqa: E402

COLUMNS = "a UInt64, b String, c Array(Nullable(Int32)), d LowCardinality(Nullable(String))"
QUERY = f"SELECT * FROM generateRandom('{COLUMNS}', 7, 10, 3) LIMIT 150000"  # three Native blocks
# What ClickHouse writes each ending as; bzip2 is missing from chdb's build, so brackwell's own
# bzip2 is only read back by Python's.
CLICKHOUSE_ENDINGS = ["gz", "xz", "zst", "lz4", "br"]
ALL_ENDINGS = [*CLICKHOUSE_ENDINGS, "bz2"]


def rows_of(data):
    return [row for block in read_blocks(io.BytesIO(data)) for row in block.rows()]


@pytest.fixture(scope="module")
def clickhouse():
    return chdb_session("SET max_threads = 1")


@pytest.fixture(scope="module")
def plain(clickhouse):
    """The Native bytes of QUERY as ClickHouse writes them, uncompressed."""
    return clickhouse.query(QUERY, "Native").bytes()


def clickhouse_writes(clickhouse, path):
    clickhouse.query(f"INSERT INTO FUNCTION file('{path}', 'Native', '{COLUMNS}') {QUERY}")


def brackwell_writes(path, data, **options):
    with native.open(path, "wb", **options) as out:
        write_blocks(out, read_blocks(io.BytesIO(data)))


# ---- whole files -----------------------------------------------------------------------------------

@pytest.mark.parametrize("ending", CLICKHOUSE_ENDINGS)
def test_reads_what_clickhouse_compresses(clickhouse, plain, tmp_path, ending):
    path = tmp_path / f"data.native.{ending}"
    clickhouse_writes(clickhouse, path)
    expected = rows_of(plain)
    with native.open(path) as f:
        assert [row for block in read_blocks(f) for row in block.rows()] == expected
    with native.open(path) as f:
        assert native.read_arrow(f).to_pandas().equals(native.read_arrow(io.BytesIO(plain)).to_pandas())
    # The first bytes tell the compression whatever the name; Brotli has no magic number.
    if ending != "br":
        bare = path.rename(tmp_path / "data.native")
        with native.open(bare) as f:
            assert [row for block in read_blocks(f) for row in block.rows()] == expected


def test_reads_clickhouse_compression_clause(clickhouse, plain, tmp_path):
    path = tmp_path / "out.native"  # a name that says nothing of the compression
    clickhouse.query(f"{QUERY} INTO OUTFILE '{path}' COMPRESSION 'zstd' FORMAT Native")
    assert path.read_bytes()[:4] == b"\x28\xb5\x2f\xfd"
    with native.open(path) as f:
        assert [row for block in read_blocks(f) for row in block.rows()] == rows_of(plain)


@pytest.mark.parametrize("ending", ALL_ENDINGS)
def test_clickhouse_reads_what_brackwell_compresses(clickhouse, plain, tmp_path, ending):
    path = tmp_path / f"out.native.{ending}"
    brackwell_writes(path, plain)
    assert detect(path.read_bytes()[:10]) == (None if ending == "br" else
                                               {"gz": "gzip", "zst": "zstd"}.get(ending, ending))
    if ending == "bz2":
        import bz2

        assert rows_of(bz2.decompress(path.read_bytes())) == rows_of(plain)
        return
    back = clickhouse.query(f"SELECT * FROM file('{path}', 'Native')", "Native").bytes()
    assert rows_of(back) == rows_of(plain)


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


def test_memory_stays_one_blocks(clickhouse, tmp_path):
    peaks = []
    for name in ("big.native", "big.native.zst"):
        path = tmp_path / name
        clickhouse.query(f"INSERT INTO FUNCTION file('{path}', 'Native', 'n UInt64') SELECT number FROM numbers(1000000)")
        gc.collect()
        tracemalloc.start()
        try:
            with native.open(path) as f:
                assert sum(1 for _ in read_blocks(f)) > 10
            peaks.append(tracemalloc.get_traced_memory()[1])
        finally:
            tracemalloc.stop()
    # 8 MB of data, in blocks of 0.5 MB: decompressing it whole would take 8 MB more than reading it plain.
    assert peaks[1] < peaks[0] + (1 << 20)


def cut(data):
    return data[:len(data) // 2]


def corrupt(data):
    middle = len(data) // 2
    return data[:middle] + bytes(b ^ 0x55 for b in data[middle:middle + 64]) + data[middle + 64:]


@pytest.mark.parametrize("ending", ALL_ENDINGS)
def test_truncated_or_corrupt_files_give_one_error(plain, tmp_path, ending):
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
    cityhash = pytest.importorskip("clickhouse_cityhash.cityhash")
    generator = random.Random(3)
    # every path of the hash: each length up to past two 128-byte rounds, then longer inputs
    for size in [*range(300), 1000, 4096 + 7, 1 << 17]:
        data = generator.randbytes(size)
        # the peer gives the low half in the high bits of its int
        low_high = cityhash.CityHash128(data)
        assert cityhash128(data) == (low_high >> 64).to_bytes(8, "little") + (low_high & (2**64 - 1)).to_bytes(8, "little")
    assert cityhash128(bytearray(b"abc")) == cityhash128(memoryview(b"xabc")[1:]) == cityhash128(b"abc")
    with pytest.raises(TypeError):
        cityhash128("abc")


def test_checksum_does_not_leak(assert_no_leaks):
    assert_no_leaks(lambda: cityhash128(b"x" * 200))
    assert_no_leaks(lambda: cityhash128(b"x" * (1 << 16)), repeat=50)  # the path without the lock
    assert_no_leaks(lambda: cityhash128("text"), TypeError)
    assert_no_leaks(lambda: cityhash128(), TypeError)


def test_mergetree_column_files_are_native_bodies(clickhouse):
    engine = clickhouse
    engine.query("CREATE DATABASE IF NOT EXISTS db")
    engine.query("CREATE TABLE db.t (a UInt64 CODEC(LZ4), b String CODEC(ZSTD(3)), c Nullable(Int32) CODEC(NONE), "
                 "e Array(UInt32) CODEC(LZ4)) ENGINE = MergeTree ORDER BY tuple() SETTINGS min_bytes_for_wide_part = 0, "
                 "string_serialization_version = 'single_stream', ratio_of_defaults_for_sparse_serialization = 1")
    engine.query("INSERT INTO db.t SELECT * FROM generateRandom('a UInt64, b String, c Nullable(Int32), e Array(UInt32)',"
                 " 1, 10, 3) LIMIT 100000")
    part = pathlib.Path(engine.query("SELECT path FROM system.parts WHERE database = 'db' AND table = 't' AND active",
                                     "TSV").bytes().decode().strip())

    def column_file(name):
        with open(part / name, "rb") as f:
            reader = CompressedReader(f)
            data = reader.read()
            assert reader.read() == b""
        return data

    for column, type_name, files in (("a", "UInt64", ["a.bin"]), ("b", "String", ["b.bin"]),
                                     ("c", "Nullable(Int32)", ["c.null.bin", "c.bin"]),
                                     ("e", "Array(UInt32)", ["e.size0.bin", "e.bin"])):
        query = f"SELECT {column} FROM db.t SETTINGS max_threads = 1, max_block_size = 1000000, " \
                "preferred_block_size_bytes = 10000000000"
        data = engine.query(query, "Native").bytes()
        header = b"".join([write_length(1), write_length(100000), write_length(1), column.encode(),
                           write_length(len(type_name)), type_name.encode()])
        assert data.startswith(header)
        contents = [column_file(name) for name in files]
        if column == "e":  # a part keeps each array's size, Native the running total
            sizes = struct.unpack(f"<{len(contents[0]) // 8}Q", contents[0])
            contents[0] = struct.pack(f"<{len(sizes)}Q", *itertools.accumulate(sizes))
        assert b"".join(contents) == data[len(header):]
    assert len(list(iter_blocks((part / "a.bin").read_bytes()))) > 5  # granules of 64 KiB: several blocks


def iter_blocks(data):
    """(method, compressed size, decompressed size, offset) of each block of a compressed stream."""
    offset = 0
    while offset < len(data):
        method, size, decompressed = struct.unpack_from("<BII", data, offset + 16)
        yield method, size, decompressed, offset
        offset += 16 + size


@pytest.fixture(scope="module")
def driver_compression():
    compression = pytest.importorskip("clickhouse_driver.compression")
    return compression


def driver_codec(compression, method):
    """The driver's compressor class, by name, and its decompressor class, by method byte."""
    try:
        return compression.get_compressor_cls(method), compression.get_decompressor_cls(METHOD_BYTES[method])
    except Exception as error:  # the driver imports its compression's package only here
        pytest.skip(f"clickhouse-driver's {method} compression needs a package that is missing: {error!r}")


METHOD_BYTES = {"lz4": 0x82, "zstd": 0x90}


@pytest.mark.parametrize("method", ["lz4", "zstd"])
def test_driver_reads_what_brackwell_writes_and_back(driver_compression, plain, method):
    from clickhouse_cityhash.cityhash import CityHash128

    compressor_cls, decompressor_cls = driver_codec(driver_compression, method)
    out = io.BytesIO()
    with CompressedWriter(out, method, block_size=100_000) as writer:
        writer.write(plain)
    methods = [method_byte for method_byte, *_ in iter_blocks(out.getvalue())]
    assert len(methods) > 1 and set(methods) == {METHOD_BYTES[method]}
    # The driver's decompressor reads a block's sizes and data after the caller has read its checksum
    # (as the peer's CityHash128 gives it: the low half in the high bits) and method byte, and checks
    # the checksum; the size of "the extra header" it is told of is the method byte's.
    stream, pieces = io.BytesIO(out.getvalue()), []
    while checksum := stream.read(16):
        low_high = int.from_bytes(checksum[:8], "little") << 64 | int.from_bytes(checksum[8:], "little")
        pieces.append(decompressor_cls(stream).get_decompressed_data(stream.read(1)[0], low_high, 1))
    assert b"".join(pieces) == plain
    # The driver's compressor gives a block's sizes and data; its caller puts the method byte and the
    # checksum in front.
    framed = io.BytesIO()
    for start in range(0, len(plain), 300_000):
        compressor = compressor_cls()
        compressor.write(plain[start:start + 300_000])
        body = bytes([compressor.method_byte]) + compressor.get_compressed_data(1)
        low_high = CityHash128(body)
        framed.write((low_high >> 64).to_bytes(8, "little") + (low_high & (2**64 - 1)).to_bytes(8, "little") + body)
    assert rows_of(CompressedReader(io.BytesIO(framed.getvalue())).read()) == rows_of(plain)
    assert [row for block in read_blocks(CompressedReader(io.BytesIO(framed.getvalue()))) for row in block.rows()] \
        == rows_of(plain)


def framed(method="lz4", parts=(b"first block " * 50, b"second block " * 50)):
    out = io.BytesIO()
    writer = CompressedWriter(out, method)
    for part in parts:
        writer.write(part)
        writer.flush()  # a block each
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
    wrong = flipped(framed(), 0)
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
    for method in ("lz4", "zstd", "none"):
        out = io.BytesIO()
        with CompressedWriter(out, method, block_size=1 << 16) as compressed:
            write_blocks(compressed, read_blocks(io.BytesIO(plain)))
        assert [row for block in read_blocks(CompressedReader(io.BytesIO(out.getvalue()))) for row in block.rows()] \
            == rows_of(plain)


SMALL = framed("lz4", (b"\x01\x02\x01c\x06UInt32" + bytes(8),)) + framed("zstd", (b"\x01\x01\x01d\x06String\x01x",))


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
