"""Writes the fuzzer's seed inputs into the directory given: for every type the property tests
know, nested ones included, a block of a few generated rows, and the Variant and Dynamic blocks of
tests/test_variants.py, so that mutation starts from each column reader; each of those blocks again with
its type in ClickHouse's binary encoding of types, for the type decoder; and some of those blocks as
ClickHouse's compressed blocks (LZ4, ZSTD, none), whole, cut short and with a byte changed, so that
mutation starts from the decompressor too."""
import io
import pathlib
import sys
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from hypothesis.errors import NonInteractiveExampleWarning  # noqa: E402

from brackwell.common.columns.info import binary_type  # noqa: E402
from brackwell.common.length import read_length  # noqa: E402
from brackwell.compression import CompressedWriter, CompressionError  # noqa: E402
from brackwell.native import Block, write_block  # noqa: E402
from test_properties import COMPOSITE, TYPES, strategy_for  # noqa: E402
from test_variants import SEED_BLOCKS  # noqa: E402

warnings.simplefilter("ignore", NonInteractiveExampleWarning)  # drawing outside a test is the point here
directory = pathlib.Path(sys.argv[1])
directory.mkdir(parents=True, exist_ok=True)
for index, type_name in enumerate([*TYPES, *COMPOSITE]):
    rows = [(strategy_for(type_name).example(),) for _ in range(3)]
    out = io.BytesIO()
    write_block(out, Block.from_rows(["c"], [type_name], rows))
    (directory / f"seed-{index:03d}").write_bytes(out.getvalue())
for index, (type_name, rows) in enumerate(SEED_BLOCKS):
    out = io.BytesIO()
    write_block(out, Block(["c"], [type_name], [rows]))
    (directory / f"seed-variant-{index:03d}").write_bytes(out.getvalue())
# Blocks whose column types are in ClickHouse's binary encoding, as read_blocks(type_names="binary") reads
# them: the same blocks with each type name's text replaced by its encoding.
for seed in [*directory.glob("seed-[0-9][0-9][0-9]"), *directory.glob("seed-variant-[0-9][0-9][0-9]")]:
    stream = io.BytesIO(seed.read_bytes())
    read_length(stream), read_length(stream), stream.read(read_length(stream))  # one column: counts, name
    header = stream.tell()
    type_name = stream.read(read_length(stream)).decode()
    try:
        encoded = binary_type(type_name)
    except ValueError:  # a type without a binary encoding
        continue
    data = stream.getvalue()
    (directory / f"{seed.name}-binary").write_bytes(data[:header] + encoded + data[stream.tell():])
seeds = sorted(directory.glob("seed-*"))
for index, seed in enumerate(seeds[::max(1, len(seeds) // 12)]):
    for method in ("lz4", "zstd", "none"):
        out = io.BytesIO()
        try:
            compressed = CompressedWriter(out, method, block_size=64)  # blocks of 64 bytes: several per seed
        except CompressionError as error:  # LZ4 needs the lz4 package, which only the test peers bring
            print(f"make_seeds: no {method} seeds: {error}", file=sys.stderr)
            continue
        with compressed:
            compressed.write(seed.read_bytes())
        data = out.getvalue()
        changed = bytearray(data)
        changed[len(data) // 2] ^= 0x5A
        for form, variant in (("whole", data), ("cut", data[:len(data) * 2 // 3]), ("changed", bytes(changed))):
            (directory / f"seed-compressed-{method}-{form}-{index:03d}").write_bytes(variant)
