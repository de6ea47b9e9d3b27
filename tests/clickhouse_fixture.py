"""Native files that ClickHouse wrote (tests/fixtures/NAME.native) and the values ClickHouse printed
for the same query (NAME.jsonl); tests/fixtures/make_clickhouse_fixtures.py makes both."""
import json
import pathlib
import struct
import sys
from dataclasses import dataclass
from typing import Any

import pytest

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"


@dataclass
class Fixture:
    path: pathlib.Path
    names: list[str]
    types: list[str]
    rows: list[tuple[Any, ...]]  # as brackwell should read them

    @property
    def native(self) -> bytes:
        return self.path.read_bytes()


def load(name: str) -> Fixture:
    text = (FIXTURES / f"{name}.jsonl").read_text(encoding="utf-8").splitlines()
    # Numbers stay text until their column type says what they are.
    names, types, *rows = (json.loads(line, parse_int=str, parse_float=str) for line in text)
    rows = [tuple(map(parse_value, types, row)) for row in rows]
    return Fixture(FIXTURES / f"{name}.native", names, types, rows)


def parse_value(type_name: str, text: Any) -> Any:
    """A value as ClickHouse printed it in JSON, as the Python value brackwell reads for that type."""
    if type_name.startswith("Nullable("):
        return None if text is None else parse_value(type_name[len("Nullable("):-1], text)
    if type_name.startswith(("Int", "UInt")):
        return int(text)
    if type_name == "Float64":
        return float(text)  # also "nan", "inf", "-inf" and "-0"
    if type_name == "Float32":
        return struct.unpack("<f", struct.pack("<f", float(text)))[0]
    if type_name == "String":
        return text
    raise ValueError(f"no parser for ClickHouse's text of {type_name}")


def canonical(rows: list[tuple[Any, ...]]) -> list[list[tuple[str, str]]]:
    """Rows in a form that compares values strictly: the same type and repr, so NaN equals NaN and
    0.0 differs from -0.0."""
    return [[(type(value).__name__, repr(value)) for value in row] for row in rows]


def chdb_session(*statements: str) -> Any:
    """A new chdb session that has run `statements` (SET ...). chdb does not load into CPython's debug
    build, where the test is skipped; anywhere else its absence fails the test, since scripts/test
    installs it and without it nothing is proven."""
    try:
        from chdb import session
    except ImportError as error:
        if hasattr(sys, "gettotalrefcount"):
            pytest.skip(f"chdb does not load into CPython's debug build here ({error})")
        pytest.fail(f"chdb is missing ({error}); scripts/test installs it, and without it nothing here is proven")
    engine = session.Session()
    for statement in statements:
        engine.query(statement)
    return engine


@pytest.fixture(scope="module", name="clickhouse")
def convert_clickhouse() -> Any:
    """The chdb session of the convert tests, which are skipped where chdb does not import (it loads
    only into the release interpreter): DateTime without a zone in UTC, as brackwell reads it, and JSON
    numbers as numbers, NaN and the infinities as strings."""
    try:
        from chdb import session
    except ImportError as error:
        pytest.skip(f"chdb is not importable here ({error}); it loads only into the release interpreter")
    with session.Session() as chdb:
        chdb.query("SET session_timezone = 'UTC'")
        chdb.query("SET output_format_json_quote_64bit_integers = 0, output_format_json_quote_denormals = 1")
        yield chdb
