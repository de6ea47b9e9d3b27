"""python -m benchmarks [--rows N] [--repeat R] [-k TEXT]... [--no-memory]: brackwell against its peers
and its floor, as tables of ratios measured side by side in this run. scripts/bench builds and runs it.
"""
import array
import collections
import io
import itertools
import os
import platform
import tempfile
import time
from dataclasses import dataclass, field

from benchmarks.cases import CASES, Case, block, column_bytes, column_write
from benchmarks.measure import Timing, interleaved, read_memory
from benchmarks.peers import ClickHouse, Driver
from benchmarks.report import log, parse_arguments, ratio_text, table
from brackwell.common.columns.column import Column

TARGET_SPEEDUP = 1.5  # brackwell against clickhouse-driver, reading and writing
TARGET_FLOOR = 1.2  # DType's own per-row overhead against the bare codec calls it makes
TARGET_MEMORY = 1.3  # peak memory of a column read against the objects it returns
TARGET_OBJECTS = 1.15  # a read that misses TARGET_SPEEDUP against the interpreter's own making of its objects




def column_write_row_by_row(type_name, values):
    column = Column("c", type_name)
    write = column.write
    for value in values:
        write(value)
    return column.clear()


def column_read(type_name, body, rows):
    return Column("c", type_name, io.BytesIO(body), rows).read()


def object_creation(type_name, body, rows, values):
    """The interpreter's own quickest way to build the objects that a read of the column returns, where it
    has one: what any reader must at least spend, whatever it does around it. None for other types.

    Numbers come from the column's bytes through memoryview's tolist, and an Array's rows are slices of its
    elements (the offsets, read the same way, made into slice objects); strings come from one text that
    str.split cuts, since the interpreter has no quicker way to make many of them."""
    codes = {"UInt64": "Q", "Float64": "d", "Int32": "i"}
    if type_name in codes:
        return lambda: memoryview(body).cast(codes[type_name]).tolist()
    if type_name == "String":
        text = "\n".join(column_read(type_name, body, rows))
        return lambda: text.split("\n")
    view = memoryview(body)

    def row_slices():
        ends = view[:8 * rows].cast("Q").tolist()
        return map(slice, [0, *ends], ends)

    elements = int.from_bytes(body[8 * rows - 8:8 * rows], "little") if rows else 0
    if type_name == "Array(UInt32)":
        return lambda: list(map(view[8 * rows:].cast("I").tolist().__getitem__, row_slices()))
    if type_name == "Array(Nullable(UInt32))":
        null_map = body[8 * rows:8 * rows + elements]

        def arrays():
            values = view[8 * rows + elements:].cast("I").tolist()
            nulls = itertools.compress(itertools.count(), null_map)
            collections.deque(map(values.__setitem__, nulls, itertools.repeat(None)), 0)
            return list(map(values.__getitem__, row_slices()))
        return arrays
    if type_name == "Tuple(UInt64, String)":
        text = "\n".join(second for _, second in column_read(type_name, body, rows))
        return lambda: list(zip(view[:8 * rows].cast("Q").tolist(), text.split("\n")))
    if type_name == "Map(String, UInt64)":
        text = "\n".join(key for value in column_read(type_name, body, rows) for key in value)
        values_at = len(body) - 8 * elements

        def maps():
            keys, values = text.split("\n"), view[values_at:].cast("Q").tolist()
            slices = list(row_slices())
            return list(map(dict, map(zip, map(keys.__getitem__, slices), map(values.__getitem__, slices))))
        return maps
    if type_name == "LowCardinality(String)":
        # After the version and the flags: the dictionary's size and strings, the index count, the indexes.
        width = 1 << (body[8] & 0xFF)
        key_count = int.from_bytes(body[16:24], "little")
        text = "\n".join(Column("k", "String", io.BytesIO(body[24:]), key_count).read())
        indexes = view[len(body) - width * rows:].cast("BHIQ"[width.bit_length() - 1])
        return lambda: list(map(text.split("\n").__getitem__, indexes.tolist()))
    if type_name in ("Variant(UInt64, String)", "Dynamic"):
        # The ints and the strings made as above, then put in row order by the interpreter's own loops.
        kinds = bytes(type(value) is int for value in values)
        ints = array.array("Q" if type_name.startswith("Variant") else "q", [v for v in values if type(v) is int])
        text = "\n".join(value for value in values if type(value) is str)

        def make():
            sources = [iter(text.split("\n")), iter(memoryview(ints).tolist())]
            return list(map(next, map(sources.__getitem__, kinds)))
        return make
    if type_name == "JSON":
        # The small objects' fields made as above, then each object by a dict display.
        ids = array.array("q", [value["id"] for value in values])
        names = "\n".join(value["name"] for value in values)
        scores = array.array("d", [value["score"] for value in values])
        return lambda: [{"id": id_, "name": name, "score": score} for id_, name, score in
                        zip(memoryview(ids).tolist(), names.split("\n"), memoryview(scores).tolist())]
    return None


@dataclass
class CaseResult:
    case: Case
    status: str = ""  # why brackwell was not measured, if it was not
    times: dict[str, Timing] = field(default_factory=dict)
    memory: dict[str, tuple[int, int]] = field(default_factory=dict)


ROW_BY_ROW_CHECK = 10_000  # rows a case that is not timed row by row checks that way


def brackwell_status(case, body, rows, driver):
    """Why brackwell cannot be measured on this case, or "" when it reads and writes it exactly: it writes
    back the driver's bytes, or where the values have other encodings too, bytes that it and the driver
    read as the same values. Writing row by row gives the same bytes as write_many."""
    try:
        Column("c", case.type_name)
    except Exception as error:  # the type is not there yet
        log(f"   brackwell: {type(error).__name__}: {error}")
        return "pending type"
    try:
        values = column_read(case.type_name, body, rows)
        written = column_write(case.type_name, values)
    except Exception as error:
        return f"fails: {type(error).__name__}: {error}"
    if case.same_bytes:
        same = written == column_bytes(case.type_name, body)
    else:
        own_body = written[len(column_bytes(case.type_name, b"")):]
        same = column_read(case.type_name, own_body, rows) == values == list(driver.read(case.type_name, own_body, rows))
    checked = rows if case.row_by_row else min(rows, ROW_BY_ROW_CHECK)
    if not same or column_write_row_by_row(case.type_name, values[:checked]) != column_write(case.type_name, values[:checked]):
        return "fails: writing what it read does not give the same column back"
    return ""


def run_case(case, rows, repeat, driver, clickhouse, native, workdir, measure_memory):
    log(f"-- {case.label}: making {rows:,} values")
    values = case.values(rows)
    if case.driver_reads:
        # The driver may change the list it writes (it does for Decimal), so each write gets a fresh copy.
        body = bytes(driver.write(case.type_name, list(values)))
        if len(driver.read(case.type_name, body, rows)) != rows:
            raise RuntimeError(f"{case.label}: the driver does not read back what it wrote")
    else:
        body = column_write(case.type_name, values)[len(column_bytes(case.type_name, b"")):]
    result = CaseResult(case, brackwell_status(case, body, rows, driver))
    path = os.path.join(workdir, "case.native")
    with open(path, "wb") as f:
        f.write(block(case.type_name, rows, body))
    file_bytes, table = None, None
    if clickhouse:
        file_bytes = clickhouse.rewrite(path)
        with open(path, "wb") as f:
            f.write(file_bytes)
        table = clickhouse.load(path)
    driver_values = []
    contestants = {}
    if case.driver_reads:
        contestants["driver read"] = lambda: driver.read(case.type_name, body, rows)
        contestants["driver write"] = lambda: driver.write(case.type_name, driver_values)
    setup = {"driver write": lambda: driver_values.__setitem__(slice(None), values)}
    if not result.status:
        ours = column_read(case.type_name, body, rows)
        contestants["brackwell read"] = lambda: column_read(case.type_name, body, rows)
        contestants["brackwell write"] = lambda: column_write(case.type_name, ours)
        if case.row_by_row:
            contestants["brackwell write row by row"] = lambda: column_write_row_by_row(case.type_name, ours)
        creation = object_creation(case.type_name, body, rows, ours)
        if creation:
            if creation() != ours:
                raise RuntimeError(f"{case.label}: the interpreter's own objects differ from brackwell's")
            contestants["object creation"] = creation
        if native:
            file_bytes = file_bytes or block(case.type_name, rows, body)
            if [v for b in native.read_blocks(io.BytesIO(file_bytes)) for v in b.columns[0]] != ours:
                raise RuntimeError(f"{case.label}: brackwell.native reads other rows than Column")
            contestants["native read"] = lambda: list(native.read_blocks(io.BytesIO(file_bytes)))
            contestants["native write"] = lambda: native.write_block(
                io.BytesIO(), native.Block(["c"], [case.type_name], [ours]))
    if clickhouse:
        contestants["chdb read"] = lambda: clickhouse.read(path)
        contestants["chdb write"] = lambda: clickhouse.write(table)
    log(f"   timing {', '.join(contestants)}")
    result.times = interleaved(contestants, repeat, setup)
    if table:
        clickhouse.drop(table)
    if measure_memory:
        log("   measuring memory")
        if case.driver_reads:
            result.memory["driver"] = read_memory(lambda: driver.read(case.type_name, body, rows))
        if not result.status:
            result.memory["brackwell"] = read_memory(lambda: column_read(case.type_name, body, rows))
    return result


def run_floor(rows, repeat):
    """DType over a codec that does no work, against the same codec calls made bare."""
    import bench_floor
    from brackwell.common.dtypes.objects.dtype import DType

    value, chunk = 10**12 + 7, bytes(8)
    codec = bench_floor.Constant("Int64", value, chunk)
    stream = io.BytesIO()
    parameters = (8, None, None, None, None)
    reader = DType(stream, codec, False, *parameters, rows)
    writer = DType(stream, codec, False, *parameters)
    values = [value] * rows
    codec_write = codec.write

    def python_loop():
        for item in values:
            codec_write(item)

    return interleaved(
        {
            "floor read": lambda: bench_floor.call_method(codec, "read", (stream, *parameters), rows),
            "DType.read": reader.read,
            "floor write": lambda: bench_floor.call_method(codec, "write", (value, *parameters), rows),
            "DType write entry": lambda: bench_floor.dtype_write(writer, value, rows),
            "python loop": python_loop,
            "ints": lambda: list(range(2**62, 2**62 + rows)),
        },
        repeat,
        setup={"DType write entry": writer.clear},
    )


# ---- output --------------------------------------------------------------------------------------

def rate(timing, rows):
    per_second = timing.per_second(rows)
    return f"{per_second / 1e6:.2f} M/s" if per_second >= 1e6 else f"{per_second / 1e3:.0f} k/s"




def verdict(met):
    return "yes" if met else "NO"




def report_columns(results, rows):
    lines = []
    for result in results:
        # Writing row by row (a Python loop calling Column.write) is context: the loop alone costs about
        # what the driver takes per row, so only write_many can be held to the target.
        for op, driver_op, target in (("read", "read", True), ("write", "write", True),
                                      ("write row by row", "write", False)):
            label = result.case.label if op == "read" else ""
            if not result.case.driver_reads:  # the driver has no such column: brackwell's rate alone
                ours = rate(result.times[f"brackwell {op}"], rows) if not result.status else result.status
                lines.append([label, op, ours, "-", "-", "-"])
                continue
            driver = result.times[f"driver {driver_op}"]
            if result.status:
                if target:
                    lines.append([label, op, "-", rate(driver, rows), result.status, ""])
                continue
            if f"brackwell {op}" not in result.times:
                lines.append(["", op, "-", rate(driver, rows), "not timed", "-"])
                continue
            ours = result.times[f"brackwell {op}"]
            speedup = ours.ratio_to(driver)
            lines.append([label, op, rate(ours, rows), rate(driver, rows), ratio_text(speedup),
                          verdict(speedup[0] >= TARGET_SPEEDUP) if target else "-"])
    table(f"Column over io.BytesIO, {rows:,} rows: brackwell against clickhouse-driver "
          f"(speed-up = driver's time / brackwell's, median [min-max] of the repetitions; target >= {TARGET_SPEEDUP}x; "
          f"write is Column.write_many, row by row is a loop of Column.write, as context)",
          ["case", "op", "brackwell", "driver", "speed-up", "met"], lines)


def report_creation(results, rows):
    lines = []
    for result in results:
        if "object creation" not in result.times:
            continue
        floor, ours = result.times["object creation"], result.times["brackwell read"]
        driver = result.times.get("driver read")
        to_floor = floor.ratio_to(ours)
        met = (driver is not None and ours.ratio_to(driver)[0] >= TARGET_SPEEDUP) or to_floor[0] <= TARGET_OBJECTS
        lines.append([result.case.label, rate(floor, rows), ratio_text(to_floor),
                      ratio_text(floor.ratio_to(driver)) if driver else "-", verdict(met)])
    if lines:
        table(f"Reading, {rows:,} rows, against the interpreter's own quickest making of the same objects "
              "(array tolist, str.split; rows by slicing, zip, dict): time / that time; the driver's is the most any "
              f"reader can be faster than the driver by (read target: >= {TARGET_SPEEDUP}x the driver, or <= "
              f"{TARGET_OBJECTS}x here)",
              ["case", "objects made", "brackwell read", "driver read", "met"], lines)


def report_files(results, rows, have_native, have_clickhouse):
    lines = []
    for result in results:
        for op in ("read", "write"):
            label = result.case.label if op == "read" else ""
            chdb = rate(result.times[f"chdb {op}"], rows) if have_clickhouse else "-"
            key = f"native {op}"
            if key not in result.times:
                why = result.status or ("pending module brackwell.native" if not have_native else "")
                lines.append([label, op, "-", why, "", chdb])
                continue
            ours = result.times[key]
            if not result.case.driver_reads:
                against_chdb = ratio_text(ours.ratio_to(result.times[f"chdb {op}"])) + " vs chdb" if have_clickhouse else "-"
                lines.append([label, op, rate(ours, rows), against_chdb, "-", chdb])
                continue
            speedup = ours.ratio_to(result.times[f"driver {op}"])
            lines.append([label, op, rate(ours, rows), ratio_text(speedup), verdict(speedup[0] >= TARGET_SPEEDUP), chdb])
    table(f"Native file, {rows:,} rows, through brackwell.native; the driver's column time as reference, "
          "ClickHouse (chdb) on the same file as context",
          ["case", "op", "brackwell.native", "speed-up vs driver", "met", "chdb"], lines)


def report_memory(results):
    lines = []
    for result in results:
        if not result.memory:
            continue
        driver_peak, driver_size = result.memory.get("driver", (0, 0))
        driver_text = f"{driver_peak / 2**20:.1f} MB for {driver_size / 2**20:.1f} MB" if driver_size else "-"
        if "brackwell" not in result.memory:
            lines.append([result.case.label, "-", "-", "-", "", driver_text])
            continue
        peak, size = result.memory["brackwell"]
        lines.append([result.case.label, f"{peak / 2**20:.1f} MB", f"{size / 2**20:.1f} MB", f"{peak / size:.2f}",
                      verdict(peak / size <= TARGET_MEMORY), driver_text])
    if lines:
        table(f"Peak memory of a Column read beyond its input, against the Python objects it returns "
              f"(target ratio <= {TARGET_MEMORY})",
              ["case", "peak", "objects", "ratio", "met", "driver: peak for objects"], lines)


def report_floor(times, rows):
    def ns(name):
        return times[name].median / rows * 1e9

    lines = []
    for op, floor, core in (("read", "floor read", "DType.read"), ("write", "floor write", "DType write entry")):
        overhead = times[core].excess_over(times[floor])
        lines.append([op, f"{ns(floor):.1f}", f"{ns(core):.1f}", f"{ns(core) - ns(floor):.1f}", ratio_text(overhead),
                      verdict(overhead[0] <= TARGET_FLOOR)])
    table(f"DType's own per-row overhead, {rows:,} rows: DType over a codec that does no work, against the same "
          f"number of bare codec calls from native code, the floor (ns per row; ratio = overhead / floor; "
          f"target <= {TARGET_FLOOR}x)",
          ["op", "floor", "DType", "overhead", "ratio", "met"], lines)
    print(f"(context, per row: a Python loop calling a native no-op, the least a write through Column costs, "
          f"takes {ns('python loop'):.1f} ns; making a list of 64-bit ints, list(range(...)), the least a read of "
          f"an integer column costs, takes {ns('ints'):.1f} ns)")


def main(argv=None):
    args = parse_arguments(argv, "python -m benchmarks", __doc__)

    driver = Driver()
    try:
        clickhouse = ClickHouse()
    except ImportError as error:
        log(f"chdb is not available ({error}); ClickHouse's times are left out")
        clickhouse = None
    try:
        import brackwell.native as native
    except ImportError:
        native = None
    print(f"brackwell benchmarks: Python {platform.python_version()} on {platform.machine()}, "
          f"{os.cpu_count()} CPUs; {args.repeat} repetitions; {time.strftime('%Y-%m-%d %H:%M')}")
    started = time.perf_counter()
    log("-- floor")
    floor = run_floor(args.rows, args.repeat)
    results = []
    with tempfile.TemporaryDirectory(prefix="brackwell-bench-") as workdir:
        for case in CASES:
            if not args.only or any(text in case.label for text in args.only):
                results.append(run_case(case, args.rows, args.repeat, driver, clickhouse, native, workdir,
                                        not args.no_memory))
    if clickhouse:
        clickhouse.close()
    report_floor(floor, args.rows)
    report_columns(results, args.rows)
    report_creation(results, args.rows)
    report_files(results, args.rows, native is not None, clickhouse is not None)
    report_memory(results)
    log(f"-- done in {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
