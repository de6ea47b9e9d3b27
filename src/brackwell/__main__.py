"""The command line: `python -m brackwell dump FILE` prints the blocks of a Native file, and
`python -m brackwell convert IN OUT` converts Native data to and from Arrow IPC, Parquet, CSV and JSON
Lines (brackwell.convert).

As a table by default: per block a title line, then the column names, the type names and one line per
row; NULL stands for a null, control characters in text are shown as Python escapes, and long cells
are cut to --width characters. With --json, JSON Lines: one object per block,
{"block": i, "rows": n, "columns": [{"name": ..., "type": ..., "values": [...]}, ...]}, where NaN
and infinities are the strings "nan", "inf" and "-inf", bytes are hex strings, and values that JSON
has no type for (decimals, dates, UUIDs, addresses) are their str(), times as ClickHouse prints them. Arrays and tuples are JSON arrays,
named tuples objects. A Map is shown as its (key, value) pairs in stored order, a list in a table and
an array of [key, value] arrays in JSON, since a Map may hold a key twice.
Problems with the input print one line to standard error and exit with status 1, as does an error
that ClickHouse ended an HTTP response with (after the blocks before it are printed or converted);
--exception-tag gives the tag of the response's X-ClickHouse-Exception-Tag header, with which the
error is found wherever it begins.
"""
import argparse
import contextlib
import datetime
import io
import json
import os
import sys
import unicodedata
from typing import Any, BinaryIO

from brackwell.compression import COMPRESSIONS, CompressionError, decompress_stream
from brackwell.compression import open as open_compressed
from brackwell.convert import FORMATS, ConvertError, run
from brackwell.native import Block, ClickHouseError, NativeFormatError, read_blocks
from brackwell.values import json_value, time_text

PROG = "python -m brackwell"
_EXCEPTION_TAG_HELP = ("for Native data from ClickHouse's HTTP interface: the response's X-ClickHouse-Exception-Tag "
                       "header, with which an error that ends the response is found wherever it begins (without it, "
                       "where a block would begin)")


def main(argv: list[str] | None = None) -> int:
    """Runs the command line on `argv` (sys.argv[1:] when None) and returns the exit status."""
    parser = argparse.ArgumentParser(prog=PROG, description="Look into ClickHouse Native data.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    compressions = ", ".join(f"{name} ({' '.join(endings)})" for name, endings in COMPRESSIONS.items())
    dump = commands.add_parser("dump", help="print the blocks of a Native file",
                               description="Print the blocks of a Native file as tables, or as JSON Lines. A "
                               "compressed file is decompressed as it is read, its compression told from its first "
                               f"bytes or, for Brotli, its name: {compressions}. Data from ClickHouse's HTTP "
                               "interface that ends with the server's error prints the blocks before it, then the "
                               "error.")
    dump.add_argument("file", metavar="FILE", help="the Native file, or - for standard input")
    dump.add_argument("--compression", choices=["none", *COMPRESSIONS],
                      help="the compression of FILE (default: told from its first bytes, else its name)")
    dump.add_argument("--json", action="store_true", help="print one JSON object per block, one per line")
    dump.add_argument("--width", type=int, default=40, metavar="N",
                      help="cut table cells to N characters (default 40, 0 for no limit)")
    dump.add_argument("--exception-tag", metavar="TAG", help=_EXCEPTION_TAG_HELP)
    formats = ", ".join(f"{name} ({what}: {' '.join(endings)})" for name, (what, endings, _) in FORMATS.items())
    convert = commands.add_parser(
        "convert", help="convert Native data to or from Arrow IPC, Parquet, CSV or JSON Lines",
        description="Convert Native data to or from another format, block by block. Formats: " + formats +
        ". Arrow IPC, Parquet and reading CSV need pyarrow. IN may be compressed (" + compressions + "), told "
        "from its first bytes or its name; OUT is compressed as its name's last ending or --compression says, e.g. "
        "out.native.zst.")
    convert.add_argument("input", metavar="IN", help="the file to read, or - for standard input")
    convert.add_argument("output", metavar="OUT", help="the file to write, or - for standard output")
    convert.add_argument("--from", dest="source_format", choices=FORMATS, help="the format of IN (default: its ending)")
    convert.add_argument("--to", dest="sink_format", choices=FORMATS, help="the format of OUT (default: its ending)")
    convert.add_argument("--compression", choices=["none", *COMPRESSIONS],
                         help="compress OUT so (default: as its name's ending says, e.g. .gz, .zst)")
    convert.add_argument("--schema", metavar="COLUMNS",
                         help="the columns' names and ClickHouse types, e.g. 'id UInt64, name String': for JSON "
                         "Lines, instead of inferring them; for CSV that names every column, each value read from "
                         "its text as ClickHouse writes it; for other input, the types of the columns named (the "
                         "others' follow from their Arrow types)")
    convert.add_argument("--exception-tag", metavar="TAG", help=_EXCEPTION_TAG_HELP)
    convert.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                         help="show a progress bar on standard error (default: when it is a terminal and IN is "
                         "over 64 MiB)")
    args = parser.parse_args(argv)
    if args.command == "convert":
        return _convert(args)
    if isinstance(sys.stdout, io.TextIOWrapper):  # not when a caller has put a StringIO there
        sys.stdout.reconfigure(errors="backslashreplace")
    try:
        with _open(args.file, args.compression) as stream:
            # A viewer shows what is there: String bytes that are not UTF-8 print as \xNN escapes.
            blocks = read_blocks(stream, string_errors="backslashreplace", maps="pairs",
                                 exception_tag=args.exception_tag)
            for index, block in enumerate(blocks):
                sys.stdout.write(json_line(index, block) if args.json else table(index, block, args.width))
            sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (`| head`): stop quietly, and keep the interpreter's final flush quiet too.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except (NativeFormatError, CompressionError) as error:
        return _fail(f"{args.file}: {error}")
    except ClickHouseError as error:
        return _fail(f"{args.file}: {_server_error(error)}")
    except OSError as error:
        return _fail(f"{args.file}: {error.strerror or error}")
    return 0


def _server_error(error: ClickHouseError) -> str:
    return "ClickHouse ended the data with an error: " + " ".join(error.message.split())


def _open(path: str, compression: str | None) -> contextlib.AbstractContextManager[BinaryIO]:
    if path == "-":
        return contextlib.nullcontext(decompress_stream(sys.stdin.buffer, compression))
    return open_compressed(path, "rb", compression=compression)


def _fail(message: str, command: str = "dump") -> int:
    print(f"{PROG} {command}: error: {message}", file=sys.stderr)
    return 1


def _convert(args: argparse.Namespace) -> int:
    where = f"{args.input} to {args.output}"
    try:
        run(args.input, args.output, source_format=args.source_format, sink_format=args.sink_format,
            schema=args.schema, progress=args.progress, compression=args.compression,
            exception_tag=args.exception_tag)
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except OSError as error:
        return _fail(f"{error.filename or where}: {error.strerror or error}", "convert")
    except (ConvertError, NativeFormatError, CompressionError) as error:
        return _fail(f"{where}: {error}", "convert")
    except ClickHouseError as error:
        return _fail(f"{where}: {_server_error(error)}", "convert")
    except (ValueError, TypeError, OverflowError, NotImplementedError) as error:
        # What a writer refuses (a value its column type cannot hold, an Arrow type the format has no
        # place for); the notes name the column and row.
        text = " ".join([str(error), *getattr(error, "__notes__", [])]).replace("\n", " ")
        return _fail(f"{where}: {type(error).__name__}: {text}", "convert")
    return 0


def table(index: int, block: Block, width: int) -> str:
    """Block number `index` as `dump` prints it: a title line and aligned columns, cells cut to
    `width` characters (0: uncut), followed by a blank line."""
    columns = []
    for name, type_name, values in zip(block.names, block.types, block.columns):
        cells = [_cut(_text(value), width) for value in values]
        numeric = all(isinstance(value, (int, float)) and not isinstance(value, bool)
                      for value in values if value is not None)
        size = max(map(_display_width, [name, type_name, *cells]))
        pad = _pad_left if numeric else _pad_right
        columns.append([pad(text, size) for text in [name, type_name, "-" * size, *cells]])
    lines = ["  ".join(line).rstrip() for line in zip(*columns)]
    rows = "row" if block.row_count == 1 else "rows"
    return "\n".join([f"block {index}: {block.row_count} {rows}", *lines]) + "\n\n"


def json_line(index: int, block: Block) -> str:
    """Block number `index` as `dump --json` prints it: one JSON object and a newline."""
    columns = [{"name": name, "type": type_name, "values": [json_value(value) for value in values]}
               for name, type_name, values in zip(block.names, block.types, block.columns)]
    return json.dumps({"block": index, "rows": block.row_count, "columns": columns}) + "\n"


def _text(value: Any) -> str:
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return "".join(char if char.isprintable() else repr(char)[1:-1] for char in value)
    if isinstance(value, (bytes, float)):
        return repr(value)
    if isinstance(value, datetime.timedelta):
        return time_text(value)
    if isinstance(value, list):
        return "[" + ", ".join(map(_nested_text, value)) + "]"
    if isinstance(value, tuple):
        names = getattr(value, "_fields", None)
        items = map(_nested_text, value) if names is None else (
            f"{name}={_nested_text(item)}" for name, item in zip(names, value))
        return "(" + ", ".join(items) + (",)" if len(value) == 1 and names is None else ")")
    if isinstance(value, dict):  # a JSON object
        return "{" + ", ".join(f"{_nested_text(key)}: {_nested_text(item)}" for key, item in value.items()) + "}"
    return str(value)


def _nested_text(value: Any) -> str:
    """A value inside an Array, Tuple or Map: text quoted, so that its commas cannot be misread."""
    if isinstance(value, str):
        return "'" + _text(value).replace("'", "\\'") + "'"
    return _text(value)


def _cut(text: str, width: int) -> str:
    if width <= 0 or _display_width(text) <= width:
        return text
    kept, used = [], 0
    for char in text:
        used += _char_width(char)
        if used > width - 1:
            break
        kept.append(char)
    return "".join(kept) + "…"


def _char_width(char: str) -> int:
    if unicodedata.combining(char):
        return 0
    return 2 if unicodedata.east_asian_width(char) in "WF" else 1


def _display_width(text: str) -> int:
    return sum(map(_char_width, text))


def _pad_left(text: str, size: int) -> str:
    return " " * (size - _display_width(text)) + text


def _pad_right(text: str, size: int) -> str:
    return text + " " * (size - _display_width(text))


if __name__ == "__main__":
    sys.exit(main())
