"""Printing: progress to standard error, tables of results to standard output; the benchmarks' options."""
import argparse
import sys


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def ratio_text(ratio):
    median, low, high = ratio
    return f"{median:5.2f}x [{low:.2f}-{high:.2f}]"


def table(title, header, rows):
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    print(f"\n{title}")
    for line in [header, ["-" * w for w in widths], *rows]:
        print("  ".join(str(cell).ljust(w) for cell, w in zip(line, widths)).rstrip())


def parse_arguments(argv, prog, description):
    """The options every benchmark command takes."""
    parser = argparse.ArgumentParser(prog=prog, description=description,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=7, help="timed repetitions per contestant (default 7)")
    parser.add_argument("-k", dest="only", action="append",
                        help="run only the cases whose label contains this text (repeat for several)")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory measurements")
    return parser.parse_args(argv)
