"""Printing: progress to standard error, tables of results to standard output."""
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
