"""What a nested column remembers between writes: LowCardinality dictionaries, and rows written but
not yet cleared, which pickling and copying carry along."""
import copy
import io
import pickle

import pytest

pytest.importorskip("brackwell.common.columns.info")
from brackwell.common.columns.column import Column  # noqa: E402
from brackwell.native import read_blocks  # noqa: E402


def dictionary(type_name, rows):
    """The dictionary entries a LowCardinality column of `rows` is written with, and its indexes."""
    column = Column("c", type_name)
    column.write_many(rows)
    body = column.clear()
    count = int.from_bytes(body[len(column.info.header) + 16:len(column.info.header) + 24], "little")
    return count, body[-len(rows):]


@pytest.mark.parametrize("type_name, rows, count, indexes", [
    # Equal values that write different bytes keep apart; the same bytes share an entry.
    ("LowCardinality(Float64)", [0.0, -0.0, 0.0], 2, [0, 1, 0]),
    ("LowCardinality(String)", ["a", b"a", bytearray(b"a"), ""], 2, [1, 1, 1, 0]),
    ("LowCardinality(Nullable(String))", [None, "", "x", None], 3, [0, 1, 2, 0]),
])
def test_dictionary_entries_are_told_apart_by_their_bytes(type_name, rows, count, indexes):
    assert dictionary(type_name, rows) == (count, bytes(indexes))


WRITTEN = [
    ("Map(LowCardinality(String), Array(Nullable(String)))", [{"a": ["x", None]}, [("b", []), ("b", [b"\xff"])]],
     [{"a": []}]),
    ("Array(LowCardinality(Nullable(Float64)))", [[-0.0, None], []], [[0.0]]),
    ("Tuple(a UInt8, b LowCardinality(String))", [(1, "x")], [(2, "x")]),
]


@pytest.mark.parametrize("type_name, before, after", WRITTEN)
@pytest.mark.parametrize("clone", [lambda column: pickle.loads(pickle.dumps(column)), copy.deepcopy])
def test_a_copy_goes_on_writing_where_the_original_stood(type_name, before, after, clone):
    original = Column("c", type_name)
    original.write_many(before)
    duplicate = clone(original)
    assert (duplicate.tell(), duplicate.total_rows) == (original.tell(), original.total_rows)
    for column in (original, duplicate):
        column.write_many(after)
    body = original.clear()
    assert duplicate.clear() == body
    block = b"\x01" + bytes([len(before) + len(after)]) + body
    assert len(next(read_blocks(io.BytesIO(block), maps="pairs", strings="bytes")).columns[0]) == len(before) + len(after)
