"""python -m benchmarks.rows [--rows N] [--repeat R] [-k TEXT]...: nested rows written one at a time through
Column.write, and Variant, Dynamic and JSON columns written whole, side by side in one run. scripts/bench
rows runs it.

One row through Column.write: each call is timed on its own, over fresh values of the cases' realistic
sizes, and set against the same calls writing a scalar row into a UInt32 column, in the same rounds; the
median of the calls is robust to a loaded machine, and the ratio to the scalar row more so. write_many
over a whole column is set against ClickHouse (chdb) writing the same rows as Native, and against the
ratio to chdb that brackwell had when these benchmarks were made (its target is five times that rate).
"""
import gc
import io
import os
import platform
import random
import statistics
import tempfile
import time
from dataclasses import dataclass, field

from benchmarks.cases import CASES, SEED, block, column_bytes, column_write
from benchmarks.measure import Timing, interleaved
from benchmarks.peers import ClickHouse
from benchmarks.report import log, parse_arguments, ratio_text, table
from brackwell.common.columns.column import Column
from brackwell.native import read_blocks

# One row through Column.write: the case's label in cases.py and the most microseconds a row may take.
ROW_TARGETS = {
    "Array(UInt32)": 2.0,
    "Map(String, UInt64)": 2.0,
    "Tuple(UInt64, String)": 2.0,
    "LowCardinality(String)": 2.0,
    "Variant(UInt64, String)": 5.0,
    "Dynamic (Int64, String)": 5.0,
    "JSON (small object)": 5.0,
}
ROW_CALLS = 20_000  # single-row calls per contestant per round, at most
SCALAR = "UInt32"

# write_many against chdb writing the same rows: chdb's time / brackwell's, medians, in the run kept as
# benchmarks/results/nested-rows.txt ("before"), of this many rows. The target is five times that speed,
# and holds only at that size: chdb's start of a query weighs on fewer rows.
WRITE_MANY_BEFORE_ROWS = 1_000_000
WRITE_MANY_BEFORE = {
    "Variant(UInt64, String)": 0.039,
    "Dynamic (Int64, String)": 0.046,
    "JSON (small object)": 0.022,
}
WRITE_MANY_TARGET = 5.0


def _scalar_values(rows, round_):
    rng = random.Random(f"{SEED} {SCALAR} {round_}")
    return [rng.getrandbits(32) for _ in range(rows)]


def _case_values(case, rows, round_):
    """Rows of a case made afresh for each round: no call writes an object an earlier call wrote."""
    return case.make_values(random.Random(f"{SEED} {case.label} {round_}"), rows)


def _timed_calls(write, values):
    """Nanoseconds of each call of write, one value per call."""
    clock = time.perf_counter_ns
    spent = []
    keep = spent.append
    for value in values:
        start = clock()
        write(value)
        keep(clock() - start)
    return spent


def _clock_cost(count):
    """Nanoseconds the clock itself adds to each timed call: an interval with nothing in it."""
    clock = time.perf_counter_ns
    spent = []
    keep = spent.append
    for _ in range(count):
        start = clock()
        keep(clock() - start)
    return statistics.median(spent)


@dataclass
class RowResult:
    label: str
    type_name: str
    target: float
    check: str = ""  # how the rows written one at a time were found to be right
    calls: list[int] = field(default_factory=list)  # every timed call's nanoseconds
    ratios: list[float] = field(default_factory=list)  # per round: median call / the scalar row's median call


def against_clickhouse(type_name, body, theirs, values):
    """What ClickHouse's Native block `theirs` of `values` shares with brackwell's column body: the same
    bytes, the same body (ClickHouse spells some types its own way, a Variant's members in its order), or
    the same rows as brackwell reads them (a dictionary's order is each writer's own choice). Raises when
    it holds other rows."""
    if theirs == block(type_name, len(values), body):
        return "ClickHouse's bytes"
    if theirs.endswith(body):
        return "ClickHouse's body"
    if [row for block_ in read_blocks(io.BytesIO(theirs)) for row in block_.columns[0]] != values:
        raise RuntimeError(f"{type_name}: ClickHouse's block holds other rows than brackwell's")
    return "ClickHouse's rows"


def check_rows(type_name, values, clickhouse, workdir):
    """How the column written one row at a time was found right: the same bytes as write_many, and then
    as close to ClickHouse's own block of those rows as `against_clickhouse` finds. Raises when it is not
    right."""
    column = Column("c", type_name)
    for value in values:
        column.write(value)
    ours = column.clear()
    if ours != column_write(type_name, values):
        raise RuntimeError(f"{type_name}: writing row by row gives other bytes than write_many")
    if not clickhouse:
        return "same bytes as write_many"
    body = ours[len(column_bytes(type_name, b"")):]
    path = os.path.join(workdir, "rows.native")
    with open(path, "wb") as f:
        f.write(block(type_name, len(values), body))
    return against_clickhouse(type_name, body, clickhouse.rewrite(path), values)


def run_rows(cases, calls, repeat, clickhouse, workdir):
    """Every case's single-row writes and the scalar row's, round after round, taking turns; the first
    round warms up. Returns the cases' results, the scalar row's median call and the clock's own cost."""
    results = {case.label: RowResult(case.label, case.type_name, ROW_TARGETS[case.label]) for case in cases}
    for case in cases:
        log(f"-- one row: checking {case.label}")
        results[case.label].check = check_rows(case.type_name, _case_values(case, calls, -1), clickhouse, workdir)
    types = {case.label: case.type_name for case in cases} | {SCALAR: SCALAR}
    scalar_calls, clock = [], []
    for round_ in range(repeat + 1):
        log(f"-- one row: round {round_ + 1} of {repeat + 1}")
        values = {case.label: _case_values(case, calls, round_) for case in cases}
        values[SCALAR] = _scalar_values(calls, round_)
        medians = {}
        for label in list(types) if round_ % 2 == 0 else reversed(types):
            column = Column("c", types[label])
            gc.collect()
            spent = _timed_calls(column.write, values[label])
            column.clear()
            medians[label] = statistics.median(spent)
            if round_:
                (scalar_calls if label == SCALAR else results[label].calls).extend(spent)
        if round_:
            clock.append(_clock_cost(calls))
            for label, result in results.items():
                result.ratios.append(medians[label] / medians[SCALAR])
    return list(results.values()), statistics.median(scalar_calls), statistics.median(clock)


@dataclass
class ManyResult:
    label: str
    check: str
    times: dict[str, Timing]


def run_write_many(case, rows, repeat, clickhouse, workdir):
    """write_many of a whole column against chdb writing the same rows as Native from a table in memory,
    the two blocks compared first."""
    log(f"-- write_many: {case.label}, making {rows:,} values")
    values = case.values(rows)
    body = column_write(case.type_name, values)[len(column_bytes(case.type_name, b"")):]
    ours = Column("c", case.type_name, io.BytesIO(body), rows).read()  # what a reader hands back to write
    path = os.path.join(workdir, "column.native")
    with open(path, "wb") as f:
        f.write(block(case.type_name, rows, body))
    loaded = clickhouse.load(path)
    try:
        written = column_write(case.type_name, ours)[len(column_bytes(case.type_name, b"")):]
        check = against_clickhouse(case.type_name, written, clickhouse.write(loaded), ours)
        log(f"   timing brackwell write_many, chdb Native ({check})")
        times = interleaved({"brackwell": lambda: column_write(case.type_name, ours),
                             "chdb": lambda: clickhouse.write(loaded)}, repeat)
    finally:
        clickhouse.drop(loaded)
    return ManyResult(case.label, check, times)


def report_rows(results, scalar, clock, calls, repeat):
    lines = []
    for result in results:
        net = (statistics.median(result.calls) - clock) / 1e3
        lines.append([result.label, result.check, f"{net:.2f} us",
                      ratio_text((statistics.median(result.ratios), min(result.ratios), max(result.ratios))),
                      f"<= {result.target:.0f} us", "yes" if net <= result.target else "NO"])
    table(f"One row through Column.write: the median of {repeat} rounds of {calls:,} single-row calls, each timed on "
          f"its own over a fresh value, less the clock's own {clock:.0f} ns; against a scalar row into {SCALAR} "
          f"({(scalar - clock) / 1e3:.2f} us) in the same rounds: the ratio of the calls' medians (the clock's cost in both) round by round, median "
          f"[min-max]",
          ["case", "checked against", "per row", "x scalar row", "target", "met"], lines)


def _rate(timing, rows):
    per_second = timing.per_second(rows)
    return f"{per_second / 1e6:.2f} M/s" if per_second >= 1e6 else f"{per_second / 1e3:.0f} k/s"


def report_write_many(results, rows):
    lines = []
    for result in results:
        ours, chdb = result.times["brackwell"], result.times["chdb"]
        to_chdb = ours.ratio_to(chdb)
        before = WRITE_MANY_BEFORE.get(result.label)
        if before and rows == WRITE_MANY_BEFORE_ROWS:
            target = f">= {WRITE_MANY_TARGET * before:.3f}x chdb"
            met = "yes" if to_chdb[0] >= WRITE_MANY_TARGET * before else "NO"
        else:
            target, met = "-", "-"
        lines.append([result.label, result.check, _rate(ours, rows), _rate(chdb, rows),
                      "{:.3f}x [{:.3f}-{:.3f}]".format(*to_chdb), target, met])
    table(f"write_many, {rows:,} rows: brackwell's speed as a multiple of chdb writing the same rows as Native, per "
          f"repetition, median [min-max] (target: {WRITE_MANY_TARGET:.0f}x the multiple of the run kept in "
          f"benchmarks/results/nested-rows.txt, at its {WRITE_MANY_BEFORE_ROWS:,} rows)",
          ["case", "checked against", "brackwell", "chdb", "x chdb", "target", "met"], lines)


def main(argv=None):
    args = parse_arguments(argv, "python -m benchmarks.rows", __doc__)
    chosen = [case for case in CASES if not args.only or any(text in case.label for text in args.only)]
    row_cases = [case for case in chosen if case.label in ROW_TARGETS]
    many_cases = [case for case in chosen if case.label in WRITE_MANY_BEFORE]
    calls = min(args.rows, ROW_CALLS)
    try:
        clickhouse = ClickHouse()
    except ImportError as error:
        log(f"chdb is not available ({error}); rows are checked against write_many only, write_many is not timed")
        clickhouse = None
    print(f"brackwell row benchmarks: Python {platform.python_version()} on {platform.machine()}, "
          f"{os.cpu_count()} CPUs; {args.repeat} repetitions; {time.strftime('%Y-%m-%d %H:%M')}")
    print("Contestants: one row = column.write(value) of a fresh value, each call timed alone (the values of "
          f"benchmarks/cases.py); scalar row = the same into a {SCALAR} column; brackwell write_many = "
          "Column.write_many over the rows brackwell reads back from its own column; chdb = one chdb query "
          "writing the same rows as Native from a Memory table.")
    started = time.perf_counter()
    try:
        with tempfile.TemporaryDirectory(prefix="brackwell-rows-") as workdir:
            if row_cases:
                report_rows(*run_rows(row_cases, calls, args.repeat, clickhouse, workdir), calls, args.repeat)
            if clickhouse and many_cases:
                report_write_many([run_write_many(case, args.rows, args.repeat, clickhouse, workdir)
                                   for case in many_cases], args.rows)
    finally:
        if clickhouse:
            clickhouse.close()
    log(f"-- done in {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
