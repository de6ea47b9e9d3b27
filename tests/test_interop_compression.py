"""Compressed Native data against ClickHouse (chdb) and clickhouse-driver: the files ClickHouse writes
compressed are read, the ones brackwell writes are read by ClickHouse, MergeTree column files are
ClickHouse's compressed blocks of the columns' Native bodies, and the driver and brackwell each read
the other's compressed blocks. (Left out under AddressSanitizer, which refuses ClickHouse's library.)"""
import gc
import io
import itertools
import pathlib
import struct
import tracemalloc

import pytest

from clickhouse_fixture import chdb_session
from test_compression import iter_blocks, rows_of

pytest.importorskip("brackwell.common.checksum")
from brackwell import native  # noqa: E402
from brackwell.common.length import write_length  # noqa: E402
from brackwell.compression import CompressedReader, CompressedWriter, detect  # noqa: E402
from brackwell.native import read_blocks, write_blocks  # noqa: E402

COLUMNS = "a UInt64, b String, c Array(Nullable(Int32)), d LowCardinality(Nullable(String))"
QUERY = f"SELECT * FROM generateRandom('{COLUMNS}', 7, 10, 3) LIMIT 150000"  # three Native blocks
# What ClickHouse writes each ending as; bzip2 is missing from chdb's build, so brackwell's own
# bzip2 is only read back by Python's.
CLICKHOUSE_ENDINGS = ["gz", "xz", "zst", "lz4", "br"]
ALL_ENDINGS = [*CLICKHOUSE_ENDINGS, "bz2"]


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


def test_memory_stays_one_blocks(clickhouse, tmp_path):
    peaks = []
    for name in ("big.native", "big.native.zst"):
        path = tmp_path / name
        clickhouse.query(f"INSERT INTO FUNCTION file('{path}', 'Native', 'n UInt64') SELECT number FROM numbers(1000000)")
        gc.collect()
        tracemalloc.start()
        try:
            with native.open(path) as f:
                # The plain file read in pieces too: a file mapped into memory would hold none of its bytes.
                pieces = f if name.endswith(".zst") else iter(lambda: f.read(1 << 16), b"")
                assert sum(1 for _ in read_blocks(pieces)) > 10
            peaks.append(tracemalloc.get_traced_memory()[1])
        finally:
            tracemalloc.stop()
    # 8 MB of data, in blocks of 0.5 MB: decompressing it whole would take 8 MB more than reading it plain.
    assert peaks[1] < peaks[0] + (1 << 20)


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
