"""python -m benchmarks.events_profile make PATH [ROWS] | read PATH: a fixed workload for instruction
counts (callgrind). `make` writes the events table of benchmarks.tables, in blocks of 8,192 rows, as
ClickHouse (chdb) writes it; `read` reads that file once into a pyarrow Table with read_arrow."""
import io
import sys


def make(path, rows):
    from benchmarks.peers import ClickHouseArrow
    from benchmarks.tables import _events_columns, make as make_native

    class Case:
        columns = _events_columns()
        block_rows = 8192

    clickhouse = ClickHouseArrow()
    try:
        data = make_native(clickhouse, Case, rows)
    finally:
        clickhouse.close()
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    import pyarrow as pa
    from brackwell.native import read_arrow

    with open(path, "rb") as f:
        data = f.read()
    return pa.table(read_arrow(io.BytesIO(data)))


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] not in ("make", "read"):
        sys.exit("usage: python -m benchmarks.events_profile make PATH [ROWS] | read PATH")
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 100_000)
    else:
        print(read(sys.argv[2]).num_rows)
