"""python -m benchmarks.columnar [--rows N] [--repeat R] [-k TEXT]... [--no-memory]: Native to Arrow and
Arrow to Native, brackwell against a memory copy of the same bytes, ClickHouse's own conversion (chdb)
and the columnar paths of the other Python clients, side by side in one run. scripts/bench columnar runs it.

Each case is one column of --rows rows that ClickHouse makes once, as one Native block. Reading starts
from those bytes in memory and ends with Arrow data (a pyarrow Table), NumPy arrays or a pandas frame;
writing starts from ClickHouse's own Arrow data for the rows (a pyarrow Table) and ends with Native bytes.
Cells a contestant cannot fill say why (a peer without that path, brackwell's functions not there yet).
"""
import io
import os
import platform
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

from benchmarks.measure import Timing, interleaved
from benchmarks.report import log, parse_arguments, ratio_text, table

TARGET_COPY = 2.0  # fixed-width columns against a memory copy of their bytes
TARGET_PEER = 2.0  # every case against the fastest peer


@dataclass(frozen=True)
class Case:
    label: str
    type_name: str
    select: str  # the column's values as an SQL expression of `number`
    fixed_width: bool = False


_HASH = "cityHash64(number)"
_SHORT = f"substring(hex({_HASH}), 1, 1 + number % 16)"

CASES = [
    Case("UInt64", "UInt64", _HASH, fixed_width=True),
    Case("Int32", "Int32", f"reinterpretAsInt32(toUInt32({_HASH} % 4294967296))", fixed_width=True),
    Case("Float64", "Float64", f"({_HASH} % 2000000000001) / 1000 - 1e9", fixed_width=True),
    Case("String (short)", "String", _SHORT),
    Case("String (100 bytes)", "String", f"substring(repeat(hex({_HASH}), 7), 1 + number % 7, 100)"),
    Case("Nullable(String), 30% null", "Nullable(String)", f"if(cityHash64(number, 1) % 10 < 3, NULL, {_SHORT})"),
    Case("LowCardinality(String)", "LowCardinality(String)",
         f"substring(hex(cityHash64({_HASH} % 1000)), 1, 1 + {_HASH} % 1000 % 16)"),
    Case("Array(UInt32)", "Array(UInt32)",
         "arrayMap(i -> toUInt32(cityHash64(number, i) % 4294967296), range(cityHash64(number, 2) % 11))"),
    Case("DateTime64(3)", "DateTime64(3)", f"fromUnixTimestamp64Milli(toInt64(946684800000 + {_HASH} % 1200000000000))",
         fixed_width=True),
    Case("Decimal(18, 4)", "Decimal(18, 4)",
         f"concat(toString(toInt64({_HASH} % 199999999999999) - 99999999999999), '.', "
         f"leftPad(toString(cityHash64(number, 3) % 10000), 4, '0'))", fixed_width=True),
]


def read_varint(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def block_shape(data):
    """(columns, rows, offset of the first column's body) of a Native block of one column."""
    columns, at = read_varint(data, 0)
    rows, at = read_varint(data, at)
    for _ in range(2):  # the column's name and type name
        length, at = read_varint(data, at)
        at += length
    return columns, rows, at


@dataclass
class Prepared:
    case: Case
    native: bytes  # the Native block ClickHouse writes
    arrow: object  # ClickHouse's Arrow data for the same rows (a pyarrow Table)
    native_path: str
    arrow_path: str
    body: bytes = b""  # the column's body alone, for clickhouse-driver's column readers


@dataclass
class Result:
    case: Case
    read: dict[str, Timing] = field(default_factory=dict)
    write: dict[str, Timing] = field(default_factory=dict)
    missing: dict[str, str] = field(default_factory=dict)  # contestant: why it has no time
    memory: tuple[int, int] | None = None  # brackwell's read: (peak bytes, Arrow buffer bytes)


class Contestants:
    """Everything that takes part, each as available: brackwell's Arrow functions, chdb, clickhouse-connect,
    clickhouse-driver with NumPy. What is missing is named in each case's results."""

    def __init__(self):
        import pyarrow

        self.pyarrow = pyarrow
        import brackwell.native as native

        self.read_arrow = getattr(native, "read_arrow", None)
        self.write_arrow = getattr(native, "write_arrow", None)
        self.absent = {}
        if not self.read_arrow:
            self.absent["brackwell read_arrow"] = "brackwell.native.read_arrow not built yet"
            self.absent["brackwell first batch"] = self.absent["brackwell read_arrow"]
        if not self.write_arrow:
            self.absent["brackwell write_arrow"] = "brackwell.native.write_arrow not built yet"
        self.clickhouse = self._peer("ClickHouseArrow", "chdb", ["chdb ArrowStream", "chdb decode", "chdb Native"])
        self.connect = self._peer("Connect", "clickhouse-connect",
                                  ["connect Arrow", "connect decode", "connect NumPy", "connect pandas",
                                   "connect insert pandas", "connect encode NumPy"])
        self.driver = self._peer("NumpyDriver", "clickhouse-driver", ["driver NumPy", "driver write NumPy"])

    def _peer(self, class_name, package, names):
        import benchmarks.peers

        try:
            return getattr(benchmarks.peers, class_name)()
        except ImportError as error:
            log(f"{package} is not available ({error}); its cells are left out")
            self.absent.update({name: f"{package} not installed" for name in names})
            return None

    def close(self):
        if self.clickhouse:
            self.clickhouse.close()


def prepare(case, rows, contestants, workdir):
    """The case's Native bytes and Arrow table, made by ClickHouse once."""
    pa = contestants.pyarrow
    select = (f"SELECT CAST({case.select} AS {case.type_name}) AS c FROM numbers({rows}) "
              f"SETTINGS max_block_size = {rows}, preferred_block_size_bytes = 0, session_timezone = 'UTC'")
    native = contestants.clickhouse.native(select)
    columns, block_rows, body_at = block_shape(native)
    if columns != 1 or block_rows != rows:
        raise RuntimeError(f"{case.label}: ClickHouse wrote a block of {block_rows} rows, not one of {rows}")
    native_path, arrow_path = (os.path.join(workdir, f"case.{ext}") for ext in ("native", "arrows"))
    with open(native_path, "wb") as f:
        f.write(native)
    arrow_bytes = contestants.clickhouse.native_to_arrow(native_path)
    with open(arrow_path, "wb") as f:
        f.write(arrow_bytes)
    arrow = pa.ipc.open_stream(arrow_bytes).read_all().combine_chunks()
    return Prepared(case, native, arrow, native_path, arrow_path, native[body_at:])


def copies(data):
    """The floor: a copy of the bytes into fresh memory, as any conversion that makes buffers pays for
    them; and, as context, the same copy into memory already faulted in, the bare memcpy."""
    target = bytearray(len(data))
    return {"copy": lambda: bytearray(data), "memcpy": lambda: target.__setitem__(slice(None), data)}


def read_contestants(prepared, contestants, result):
    pa, data = contestants.pyarrow, prepared.native
    entries = copies(data)
    if contestants.read_arrow:
        read_arrow = contestants.read_arrow
        entries["brackwell read_arrow"] = lambda: pa.table(read_arrow(io.BytesIO(data)))
        entries["brackwell first batch"] = lambda: pa.RecordBatchReader.from_stream(
            read_arrow(io.BytesIO(data))).read_next_batch()
    if contestants.clickhouse:
        clickhouse, path = contestants.clickhouse, prepared.native_path
        entries["chdb ArrowStream"] = lambda: clickhouse.native_to_arrow(path)
        entries["chdb decode"] = lambda: clickhouse.read(path)
    if contestants.connect:
        connect = contestants.connect
        entries["connect Arrow"] = lambda: connect.arrow_table(data)
        entries["connect decode"] = lambda: connect.decode(data)
        entries["connect NumPy"] = lambda: connect.numpy(data)
        entries["connect pandas"] = lambda: connect.pandas(data)
    if contestants.driver:
        driver, type_name, body, rows = contestants.driver, prepared.case.type_name, prepared.body, len(prepared.arrow)
        if driver.has_numpy(type_name):
            entries["driver NumPy"] = lambda: driver.read(type_name, body, rows)
        else:
            result.missing["driver NumPy"] = "no NumPy column for this type"
    return check(entries, result, lambda name, value: check_read(name, value, prepared, contestants))


class _Parts(list):
    """A file that keeps the bytes objects written to it, as a socket's send would take them, where a
    BytesIO would copy them once more."""

    def write(self, data):
        self.append(data)
        return len(data)


def write_contestants(prepared, contestants, result):
    data, table_, type_name = prepared.native, prepared.arrow, prepared.case.type_name
    entries = copies(data)
    if contestants.write_arrow:
        write_arrow = contestants.write_arrow

        def brackwell_write():
            sink = _Parts()
            write_arrow(sink, table_, types=[type_name])
            return sink
        entries["brackwell write_arrow"] = brackwell_write
    if contestants.clickhouse:
        clickhouse, path = contestants.clickhouse, prepared.arrow_path
        entries["chdb Native"] = lambda: clickhouse.arrow_to_native(path)
    if contestants.connect:
        connect = contestants.connect
        frame = table_.to_pandas()  # the frame an insert of the rows starts from
        entries["connect insert pandas"] = lambda: connect.insert_pandas(frame, [type_name])
        arrays = [table_.column(0).to_numpy()]
        entries["connect encode NumPy"] = lambda: connect.encode_numpy(["c"], [type_name], arrays, len(table_))
    if contestants.driver:
        driver = contestants.driver
        if driver.has_numpy(type_name):
            array = table_.column(0).to_numpy()
            entries["driver write NumPy"] = lambda: driver.write(type_name, array)
        else:
            result.missing["driver write NumPy"] = "no NumPy column for this type"
    return check(entries, result, lambda name, value: check_write(name, value, prepared))


def check(entries, result, verify):
    """The entries that run and give the case's values; the others are recorded as missing with why."""
    kept = {}
    for name, run in entries.items():
        try:
            problem = verify(name, run())
        except Exception as error:
            problem = f"fails: {type(error).__name__}: {str(error).splitlines()[0][:80] if str(error) else ''}"
        if problem:
            log(f"   {name}: {problem}")
            result.missing[name] = problem
        else:
            kept[name] = run
    return kept


def check_read(name, value, prepared, contestants):
    pa, expected = contestants.pyarrow, prepared.arrow.column(0)
    if name == "brackwell read_arrow":
        ours = value.column(0)
        if ours.type != expected.type:  # e.g. string views, a DateTime64 without ClickHouse's added zone
            try:
                ours = ours.cast(expected.type)
            except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
                return f"gives {ours.type}, which does not cast to ClickHouse's {expected.type}"
        if not ours.equals(expected):
            return "gives other values than ClickHouse's own ArrowStream"
    elif name == "brackwell first batch":
        if value.num_rows == 0:
            return "gives an empty first batch"
    elif name == "chdb ArrowStream":
        if pa.ipc.open_stream(value).read_all().num_rows != len(expected):
            return "gives another number of rows"
    elif name in ("connect Arrow", "connect NumPy", "connect pandas", "driver NumPy"):
        if len(value) != len(expected):
            return f"gives {len(value)} rows, not {len(expected)}"
    return ""


def check_write(name, value, prepared):
    if name == "brackwell write_arrow" and b"".join(value) != prepared.native:
        return "writes other bytes than ClickHouse"
    if name == "chdb Native" and not value:
        return "writes nothing"
    return ""


def measure_memory(prepared):
    """Peak memory of brackwell's read_arrow to a pyarrow Table, in a process of its own, beyond what the
    process held with its input read, against the size of the Arrow buffers the table holds."""
    script = (
        "import io, sys, pyarrow\n"
        "from brackwell.native import read_arrow\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "def rss(field):\n"
        "    with open('/proc/self/status') as f:\n"
        "        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))\n"
        "# A warm-up that faults in the libraries, kept alive: released, its buffers would be kept for the\n"
        "# next read and reused by the one measured.\n"
        "warm = pyarrow.table(read_arrow(io.BytesIO(data)))\n"
        "import gc; gc.collect()\n"
        "with open('/proc/self/clear_refs', 'w') as f: f.write('5')\n"
        "before = rss('VmRSS:')\n"
        "table = pyarrow.table(read_arrow(io.BytesIO(data)))\n"
        "print(rss('VmHWM:') - before, table.get_total_buffer_size())\n"
    )
    done = subprocess.run([sys.executable, "-c", script, prepared.native_path], capture_output=True, text=True)
    if done.returncode:
        log(f"   memory: {(done.stderr.strip().splitlines() or ['failed'])[-1]}")
        return None
    peak, size = map(int, done.stdout.split())
    return peak, size


def run_case(case, rows, repeat, contestants, workdir, memory):
    log(f"-- {case.label}: {rows:,} rows from ClickHouse")
    prepared = prepare(case, rows, contestants, workdir)
    result = Result(case, missing=dict(contestants.absent))
    readers = read_contestants(prepared, contestants, result)
    log(f"   reading: {', '.join(readers)}")
    result.read = interleaved(readers, repeat)
    writers = write_contestants(prepared, contestants, result)
    log(f"   writing: {', '.join(writers)}")
    result.write = interleaved(writers, repeat)
    if memory and contestants.read_arrow and "brackwell read_arrow" in result.read:
        result.memory = measure_memory(prepared)
    return result


# ---- output ------------------------------------------------------------------------------------------

READ_PEERS = ["chdb ArrowStream", "connect Arrow", "connect NumPy", "connect pandas", "driver NumPy"]
READ_CONTEXT = ["memcpy", "chdb decode", "connect decode"]
WRITE_PEERS = ["chdb Native", "connect insert pandas", "connect encode NumPy", "driver write NumPy"]


def cell(times, name, rows, missing):
    """A contestant's median time per row, and its multiple of the copy's time."""
    if name not in times:
        return "-" if name not in missing else "n/a"
    ns = times[name].median / rows * 1e9
    return f"{ns:.1f} ns {times['copy'].ratio_to(times[name])[0]:.1f}x"


def fastest(times, names):
    present = [name for name in names if name in times]
    return min(present, key=lambda name: times[name].median) if present else None


def verdicts(result, times, ours, peers):
    if ours not in times:
        return "-", "-", "n/a"
    best = fastest(times, peers)
    speedup = times[ours].ratio_to(times[best]) if best else None
    to_copy = times["copy"].ratio_to(times[ours])
    met = (speedup is None or speedup[0] >= TARGET_PEER) and (not result.case.fixed_width or to_copy[0] <= TARGET_COPY)
    return (ratio_text(speedup) + f" vs {best}" if best else "-"), ratio_text(to_copy), "yes" if met else "NO"


def report(results, rows):
    for direction, ours, extra, peers, context in (
            ("Native to Arrow", "brackwell read_arrow", ["brackwell first batch"], READ_PEERS, READ_CONTEXT),
            ("Arrow to Native", "brackwell write_arrow", [], WRITE_PEERS, ["memcpy"])):
        names = [ours, *extra, *peers, *context]
        lines = []
        for result in results:
            times = result.read if direction == "Native to Arrow" else result.write
            speedup, to_copy, met = verdicts(result, times, ours, peers)
            lines.append([result.case.label, cell(times, "copy", rows, {}),
                          *(cell(times, name, rows, result.missing) for name in names), to_copy, speedup, met])
        table(f"{direction}, {rows:,} rows: median ns per row and multiple of the copy's time; the verdict's "
              f"ratios are per repetition, median [min-max] (targets: fixed-width <= {TARGET_COPY}x the copy, "
              f"every case >= {TARGET_PEER}x faster than the fastest peer)",
              ["case", "copy", *names, "brackwell / copy", "speed-up over fastest peer", "met"], lines)
    missing = sorted({(name, why) for result in results for name, why in result.missing.items()})
    if missing:
        print("\nCells without a time (n/a):")
        for name, why in missing:
            labels = [r.case.label for r in results if r.missing.get(name) == why]
            print(f"  {name}: {why} ({'all cases' if len(labels) == len(results) else ', '.join(labels)})")
    lines = [[r.case.label, f"{r.memory[0] / 2**20:.1f} MB", f"{r.memory[1] / 2**20:.1f} MB",
              f"{r.memory[0] / r.memory[1]:.2f}", "yes" if r.memory[0] <= 1.2 * r.memory[1] else "NO"]
             for r in results if r.memory]
    if lines:
        table("Peak memory of read_arrow to a pyarrow Table beyond its input (in memory, as bytes), against the "
              "Arrow buffers the table holds, those it shares with the input included (target ratio <= 1.2)", ["case", "peak", "Arrow buffers", "ratio", "met"], lines)


def main(argv=None):
    args = parse_arguments(argv, "python -m benchmarks.columnar", __doc__)
    contestants = Contestants()
    if not contestants.clickhouse:
        sys.exit("python -m benchmarks.columnar: error: chdb is needed to make the cases' data")
    print(f"brackwell columnar benchmarks: Python {platform.python_version()} on {platform.machine()}, "
          f"{os.cpu_count()} CPUs; {args.repeat} repetitions; {time.strftime('%Y-%m-%d %H:%M')}")
    print("Contestants: copy = bytearray() of the Native block, memcpy = the same bytes copied into a buffer "
          "made once (context: the copy without faulting in fresh memory); brackwell read_arrow = pyarrow.table(read_arrow(f)), "
          "first batch = the stream's first record batch in pyarrow; chdb ArrowStream = one chdb query from the "
          "Native file (page cache) to ArrowStream bytes, chdb decode = the same query to the Null format (query "
          "and Native decoding alone, context); connect Arrow = _ch_core.ColBatch.decode_native, then pyarrow "
          "reading its C stream to a Table, connect decode = decode_native alone (context); connect NumPy / "
          "pandas = clickhouse-connect's query result paths on a response buffer (Rust codec); driver NumPy = "
          "clickhouse-driver's NumPy column reading the body. Writing starts from ClickHouse's own Arrow table "
          "of the rows: brackwell write_arrow(f, table, types=[type]) (range-checked copies of 2 MiB or more "
          "on two threads, the copy on one); chdb Native = one chdb query from the "
          "ArrowStream file to Native bytes; connect insert pandas = the insert path from the table's pandas "
          "frame; connect encode NumPy = _ch_core.encode_native_block from the table's NumPy array; driver write "
          "NumPy = clickhouse-driver's NumPy column.")
    started = time.perf_counter()
    results = []
    try:
        with tempfile.TemporaryDirectory(prefix="brackwell-columnar-") as workdir:
            for case in CASES:
                if not args.only or any(text in case.label for text in args.only):
                    results.append(run_case(case, args.rows, args.repeat, contestants, workdir, not args.no_memory))
    finally:
        contestants.close()
    report(results, args.rows)
    log(f"-- done in {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
