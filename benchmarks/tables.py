"""python -m benchmarks.tables [--rows N] [--repeat R] [-k TEXT]...: whole tables shaped like real ones,
brackwell against its peers side by side in one run. scripts/bench tables runs it.

Two tables that ClickHouse (chdb) makes once, each in ClickHouse's default blocks and in blocks of 8,192
rows: the ClickBench `hits` shape (105 columns: integers of several widths, 20 Strings, DateTime, Date)
and an events table (UUID, DateTime64(3) with a zone, LowCardinality, Enum8, Nullable, Decimal, IPv6,
Bool, Array(LowCardinality(String)), Map, Array(Tuple(...)), Date). Each is read to a pyarrow Table
(read_arrow, against clickhouse-connect's Rust decoder to Arrow and chdb's ArrowStream), read as rows
(read_blocks, against clickhouse-driver's block reader) and written back from Arrow data (write_arrow,
against chdb from ArrowStream). A last case times what a column costs between columns: blocks of 100
columns of a few rows each.
"""
import io
import os
import platform
import sys
import tempfile
import time
from dataclasses import dataclass, field

from benchmarks.measure import Timing, interleaved
from benchmarks.report import log, parse_arguments, ratio_text, table

TARGET_ARROW = 2.0  # read_arrow and write_arrow against the fastest peer
TARGET_ROWS = 1.5  # read_blocks against clickhouse-driver
TARGET_BETWEEN = 1e-6  # seconds a column costs between columns, in blocks of few rows


def _hash(k):
    return f"cityHash64(number, {k})"


def _text(k, longest):
    """A String column's values: a fifth of them empty, the others of 1 to `longest` characters."""
    return (f"if({_hash(k)} % 5 = 0, '', substring(repeat(hex({_hash(k)}), 4), 1, 1 + {_hash(k + 500)} % {longest}))")


def _hits_columns():
    columns = []
    for i in range(36):
        columns.append((f"small{i}", "Int16", f"toInt16({_hash(i)} % 65536 - 32768)" if i % 3 else f"toInt16({_hash(i)} % 3)"))
    for i in range(24):
        columns.append((f"int{i}", "Int32", f"toInt32({_hash(100 + i)} % 4294967296 - 2147483648)"))
    for i in range(13):
        columns.append((f"big{i}", "Int64", f"reinterpretAsInt64({_hash(200 + i)})"))
    for i in range(8):
        columns.append((f"flag{i}", "UInt8", f"toUInt8({_hash(300 + i)} % 2)"))
    for i in range(20):
        columns.append((f"text{i}", "String", _text(400 + i, 16 if i % 2 else 90)))
    for i in range(3):
        columns.append((f"time{i}", "DateTime", f"toDateTime(1372636800 + {_hash(600 + i)} % 31536000, 'UTC')"))
    columns.append(("day", "Date", f"toDate(15887 + {_hash(700)} % 365)"))
    return columns


_WORDS = "['click', 'view', 'purchase', 'signup', 'login', 'logout', 'search', 'share']"
_COUNTRIES = "['NL', 'DE', 'FR', 'US', 'GB', 'JP', 'BR', 'IN', 'ES', 'IT']"


def _events_columns():
    return [
        ("id", "UUID", f"reinterpretAsUUID(concat(reinterpretAsString({_hash(1)}), reinterpretAsString({_hash(2)})))"),
        ("ts", "DateTime64(3, 'Europe/Amsterdam')", "fromUnixTimestamp64Milli(toInt64(1700000000000 + number * 137), 'Europe/Amsterdam')"),
        ("user_id", "UInt64", f"{_hash(3)} % 1000000"),
        ("event", "LowCardinality(String)", f"{_WORDS}[1 + {_hash(4)} % 8]"),
        ("country", "LowCardinality(Nullable(String))", f"if({_hash(5)} % 10 = 0, NULL, {_COUNTRIES}[1 + {_hash(5)} % 10])"),
        ("level", "Enum8('debug' = 1, 'info' = 2, 'warn' = 3, 'error' = 4)", f"1 + {_hash(6)} % 4"),
        ("message", "String", _text(7, 120)),
        ("referrer", "Nullable(String)", f"if({_hash(8)} % 3 = 0, NULL, {_text(8, 60)})"),
        ("amount", "Decimal(18, 4)", f"toDecimal64({_hash(9)} % 100000000, 4) / 100"),
        ("score", "Float64", f"{_hash(10)} % 1000000 / 1000"),
        ("ip", "IPv6", f"toIPv6(concat('2001:db8::', hex(toUInt16({_hash(11)} % 65536))))"),
        ("ok", "Bool", f"{_hash(12)} % 4 != 0"),
        ("tags", "Array(LowCardinality(String))", f"arrayMap(i -> {_WORDS}[1 + cityHash64(number, i) % 8], range({_hash(13)} % 4))"),
        ("attrs", "Map(LowCardinality(String), String)",
         f"mapFromArrays(arrayMap(i -> concat('key', toString(i)), range({_hash(14)} % 4)), "
         f"arrayMap(i -> hex(cityHash64(number, i, 14)), range({_hash(14)} % 4)))"),
        ("spans", "Array(Tuple(UInt32, UInt16))",
         f"arrayMap(i -> (toUInt32(cityHash64(number, i) % 100000), toUInt16(i)), range({_hash(15)} % 5))"),
        ("retries", "Nullable(UInt32)", f"if({_hash(16)} % 2 = 0, NULL, toUInt32({_hash(16)} % 10))"),
        ("day", "Date", f"toDate(19000 + {_hash(17)} % 1000)"),
    ]


@dataclass(frozen=True)
class Case:
    label: str
    columns: list  # (name, type, expression of `number`)
    block_rows: int | None  # None: ClickHouse's default blocks


CASES = [
    Case("hits, default blocks", _hits_columns(), None),
    Case("hits, 8,192-row blocks", _hits_columns(), 8192),
    Case("events, default blocks", _events_columns(), None),
    Case("events, 8,192-row blocks", _events_columns(), 8192),
]

# The cost between columns: this many columns of Int16 in blocks of this many rows.
BETWEEN_COLUMNS, BETWEEN_ROWS, BETWEEN_BLOCKS = 100, 10, 200


@dataclass
class Result:
    label: str
    rows: int
    blocks: int
    size: int
    times: dict[str, dict[str, Timing]] = field(default_factory=dict)  # direction: contestant: times
    missing: dict[str, str] = field(default_factory=dict)


def block_count(data):
    from brackwell.native import read_arrow

    return sum(1 for _ in read_arrow(io.BytesIO(data)))


def make(clickhouse, case, rows):
    settings = "max_threads = 1, session_timezone = 'UTC'"
    if case.block_rows:
        settings += f", max_block_size = {case.block_rows}, preferred_block_size_bytes = 0"
    selects = ", ".join(f"CAST({expression} AS {type_name}) AS {name}" for name, type_name, expression in case.columns)
    return clickhouse.native(f"SELECT {selects} FROM numbers({rows}) SETTINGS {settings}")


class _Parts(list):
    """A file that keeps the bytes objects written to it, as a socket's send would take them."""

    def write(self, data):
        self.append(data)
        return len(data)


def contestants_of(data, paths, structure, peers, missing):
    """The read_arrow, read_blocks and write_arrow contestants of one table, each checked once."""
    import pyarrow as pa
    from brackwell.native import read_arrow, read_blocks, write_arrow

    clickhouse, connect, driver = peers
    source = pa.table(read_arrow(io.BytesIO(data), strings="plain"))  # what write_arrow starts from
    with open(paths["arrow"], "wb") as f, pa.ipc.new_stream(f, source.schema) as out:
        out.write_table(source)
    rows = source.num_rows
    arrow = {"brackwell read_arrow": lambda: pa.table(read_arrow(io.BytesIO(data)))}
    if connect:
        arrow["connect Arrow"] = lambda: connect.arrow_table(data)
    if clickhouse:
        arrow["chdb ArrowStream"] = lambda: clickhouse.native_to_arrow(paths["native"])
    blocks = {"brackwell read_blocks": lambda: [block.columns for block in read_blocks(io.BytesIO(data))]}
    if driver:
        blocks["driver blocks"] = lambda: driver.read_blocks(data)

    def brackwell_write():
        sink = _Parts()
        write_arrow(sink, source)
        return sink
    writes = {"brackwell write_arrow": brackwell_write}
    if clickhouse:
        writes["chdb Native"] = lambda: clickhouse.arrow_to_native(paths["arrow"], structure)

    def rows_of(value):
        if isinstance(value, bytes):  # chdb's ArrowStream
            return pa.ipc.open_stream(value).read_all().num_rows
        return value.num_rows

    checks = {
        "brackwell read_arrow": lambda value: value.num_rows == rows,
        "connect Arrow": lambda value: rows_of(value) == rows,
        "chdb ArrowStream": lambda value: rows_of(value) == rows,
        "brackwell read_blocks": lambda value: sum(len(columns[0]) for columns in value) == rows,
        "driver blocks": lambda value: value == rows,
        "brackwell write_arrow": lambda value: b"".join(value) == data,
        "chdb Native": lambda value: len(value) > 0,
    }
    groups = {}
    for direction, entries in (("read_arrow", arrow), ("read_blocks", blocks), ("write_arrow", writes)):
        kept = {}
        for name, run in entries.items():
            try:
                problem = "" if checks[name](run()) else "gives other rows or bytes than expected"
            except Exception as error:
                problem = f"fails: {type(error).__name__}: {str(error).splitlines()[0][:80] if str(error) else ''}"
            if problem:
                log(f"   {name}: {problem}")
                missing[name] = problem
            else:
                kept[name] = run
        groups[direction] = kept
    return groups


def run_case(case, rows, repeat, peers, workdir):
    clickhouse = peers[0]
    log(f"-- {case.label}: {rows:,} rows, {len(case.columns)} columns from ClickHouse")
    data = make(clickhouse, case, rows)
    paths = {kind: os.path.join(workdir, f"table.{kind}") for kind in ("native", "arrow")}
    with open(paths["native"], "wb") as f:
        f.write(data)
    structure = ", ".join(f"{name} {type_name}" for name, type_name, _ in case.columns)
    result = Result(case.label, rows, block_count(data), len(data))
    for direction, entries in contestants_of(data, paths, structure, peers, result.missing).items():
        log(f"   {direction}: {', '.join(entries)}")
        result.times[direction] = interleaved(entries, repeat)
    return result


def blocks_writer(blocks, data):
    """write_blocks of `blocks` into a socket-like file, checked to give `data`."""
    from brackwell.native import write_blocks

    def write():
        parts = _Parts()
        write_blocks(parts, blocks)
        return parts
    assert b"".join(write()) == data
    return write


def between_columns(repeat):
    """Seconds per column per block of read_arrow, read_blocks, write_arrow and write_blocks over blocks of
    few rows."""
    import pyarrow as pa
    from brackwell.native import Block, read_arrow, read_blocks, write_arrow, write_blocks

    names = [f"c{i}" for i in range(BETWEEN_COLUMNS)]
    block = Block(names, ["Int16"] * BETWEEN_COLUMNS, [list(range(BETWEEN_ROWS))] * BETWEEN_COLUMNS)
    sink = io.BytesIO()
    write_blocks(sink, [block] * BETWEEN_BLOCKS)
    data = sink.getvalue()
    source = pa.table(read_arrow(io.BytesIO(data)))
    batches = source.to_batches(max_chunksize=BETWEEN_ROWS)
    reader = lambda: pa.RecordBatchReader.from_batches(source.schema, batches)  # noqa: E731

    def write():
        parts = _Parts()
        write_arrow(parts, reader())
        return parts
    assert b"".join(write()) == data
    entries = {
        "read_arrow": lambda: pa.table(read_arrow(io.BytesIO(data))),
        "read_blocks": lambda: [b.columns for b in read_blocks(io.BytesIO(data))],
        "write_arrow": write,
        "write_blocks": blocks_writer([block] * BETWEEN_BLOCKS, data),
    }
    times = interleaved(entries, repeat)
    return {name: timing.median / (BETWEEN_COLUMNS * BETWEEN_BLOCKS) for name, timing in times.items()}


class _Peers:
    def __init__(self):
        import benchmarks.peers

        self.found = []
        self.absent = {}
        for class_name, names in (("ClickHouseArrow", ["chdb ArrowStream", "chdb Native"]), ("Connect", ["connect Arrow"]),
                                  ("Driver", ["driver blocks"])):
            try:
                self.found.append(getattr(benchmarks.peers, class_name)())
            except ImportError as error:
                log(f"{class_name} is not available ({error}); its cells are left out")
                self.found.append(None)
                self.absent.update({name: "not installed" for name in names})


READ_ARROW_PEERS = ["connect Arrow", "chdb ArrowStream"]
READ_BLOCKS_PEERS = ["driver blocks"]
WRITE_ARROW_PEERS = ["chdb Native"]


def report(results, between):
    for direction, ours, peers, target in (("read_arrow", "brackwell read_arrow", READ_ARROW_PEERS, TARGET_ARROW),
                                           ("read_blocks", "brackwell read_blocks", READ_BLOCKS_PEERS, TARGET_ROWS),
                                           ("write_arrow", "brackwell write_arrow", WRITE_ARROW_PEERS, TARGET_ARROW)):
        lines = []
        for result in results:
            times = result.times.get(direction, {})
            cells = []
            for name in [ours, *peers]:
                if name in times:
                    cells.append(f"{times[name].median * 1e3:.1f} ms")
                else:
                    cells.append("n/a" if name in result.missing else "-")
            present = [name for name in peers if name in times]
            if ours in times and present:
                best = min(present, key=lambda name: times[name].median)
                speedup = times[ours].ratio_to(times[best])
                verdict = [ratio_text(speedup) + f" vs {best}", "yes" if speedup[0] >= target else "NO"]
            else:
                verdict = ["-", "n/a"]
            lines.append([result.label, f"{result.blocks}", f"{result.size / 2**20:.0f} MB", *cells, *verdict])
        table(f"{direction}: median time of the whole table; the speed-up is per repetition, median [min-max] "
              f"(target: >= {target}x the fastest peer)",
              ["table", "blocks", "Native", ours, *peers, "speed-up over fastest peer", "met"], lines)
    if between:
        table(f"Between columns: {BETWEEN_BLOCKS} blocks of {BETWEEN_COLUMNS} Int16 columns of {BETWEEN_ROWS} rows, "
              f"median time per column per block (target: < {TARGET_BETWEEN * 1e6:.0f} us)",
              ["path", "per column", "met"],
              [[name, f"{seconds * 1e6:.2f} us", "yes" if seconds < TARGET_BETWEEN else "NO"] for name, seconds in between.items()])
    missing = sorted({(name, why) for result in results for name, why in result.missing.items()})
    if missing:
        print("\nCells without a time (n/a):")
        for name, why in missing:
            labels = [r.label for r in results if r.missing.get(name) == why]
            print(f"  {name}: {why} ({'all tables' if len(labels) == len(results) else ', '.join(labels)})")


def main(argv=None):
    args = parse_arguments(argv, "python -m benchmarks.tables", __doc__)
    rows = args.rows if args.rows != 1_000_000 else 300_000  # the tables' own default
    peers = _Peers()
    if not peers.found[0]:
        sys.exit("python -m benchmarks.tables: error: chdb is needed to make the tables")
    print(f"brackwell table benchmarks: Python {platform.python_version()} on {platform.machine()}, "
          f"{os.cpu_count()} CPUs; {rows:,} rows; {args.repeat} repetitions; {time.strftime('%Y-%m-%d %H:%M')}")
    print("Contestants: brackwell read_arrow = pyarrow.table(read_arrow(f)); connect Arrow = clickhouse-connect's "
          "_ch_core.ColBatch.decode_native, then pyarrow reading its C stream to a Table; chdb ArrowStream = one chdb "
          "query from the Native file (page cache) to ArrowStream bytes; brackwell read_blocks = every block's "
          "columns as lists; driver blocks = clickhouse-driver's BlockInputStream reading every block's columns; "
          "brackwell write_arrow = write_arrow(f, table) from brackwell's own pyarrow Table of the rows (plain "
          "strings), checked to give ClickHouse's bytes; chdb Native = one chdb query from that table's ArrowStream "
          "file, with the columns' types, to Native bytes.")
    started = time.perf_counter()
    results = []
    try:
        with tempfile.TemporaryDirectory(prefix="brackwell-tables-") as workdir:
            for case in CASES:
                if not args.only or any(text in case.label for text in args.only):
                    result = run_case(case, rows, args.repeat, peers.found, workdir)
                    result.missing.update(peers.absent)
                    results.append(result)
        between = between_columns(args.repeat) if not args.only or any("between" in text for text in args.only) else {}
    finally:
        if peers.found[0]:
            peers.found[0].close()
    report(results, between)
    log(f"-- done in {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
