"""Pickling of Column beyond the scheme it shares with DType (test_pickling.py): a restored column goes
on working, holds itself, keeps its dtype unchecked, and round trips with the real ColumnInfo and DType."""
import copy
import io
import pickle

import pytest

pytest.importorskip("brackwell.common.columns.info")
from brackwell.common.columns.column import Column  # noqa: E402
from pickling_schemes import COLUMN  # noqa: E402


def test_restored_column_goes_on_working():
    restored = pickle.loads(pickle.dumps(COLUMN.built()))
    assert [next(restored), next(restored)] == [None, "x"]
    assert restored.read() is restored.data
    assert restored.write("row") == 1 and restored.pos == 10 and restored.dtype.written == ["row"]


def column_in_its_own_rows():
    obj = COLUMN.built()
    obj.data.append(obj)
    return obj


def test_column_in_its_own_rows():
    original = column_in_its_own_rows()
    for restored in (pickle.loads(pickle.dumps(original)), copy.deepcopy(original)):
        assert restored.data[-1] is restored


def test_column_in_its_own_rows_leaks_nothing(assert_no_leaks):
    assert_no_leaks(lambda: pickle.loads(pickle.dumps(column_in_its_own_rows())))


def test_set_state_does_not_check_info_or_dtype():
    obj = COLUMN.built()
    assert obj.__setstate__(COLUMN.fresh_state(info=1, dtype=2)) is None
    assert COLUMN.values(obj) == list(COLUMN.fresh_state(info=1, dtype=2))
    with pytest.raises(AttributeError, match="^'int' object has no attribute 'write'$"):
        obj.write(1)  # only using the dtype shows it is not one


@pytest.mark.parametrize("pos, restored", [(3.7, 3), (True, 1), (2**64 - 1, 2**64 - 1)])
def test_pos_is_restored_by_conversion(pos, restored):
    obj = Column.__new__(Column)
    obj.__setstate__(COLUMN.fresh_state(pos=pos))
    assert obj.pos == restored


# Through the real ColumnInfo and DType: a column over an io.BytesIO (which pickles from protocol 2 on)
# goes on writing and reading where it stood.

REAL_ROWS = [("Nullable(String)", [None, "x", ""]), ("UInt32", [0, 7, 2**32 - 1]), ("Float64", [0.5, -1e300])]
REAL_COPIES = {f"protocol {p}": (lambda p: lambda obj: pickle.loads(pickle.dumps(obj, protocol=p)))(p)
               for p in range(2, pickle.HIGHEST_PROTOCOL + 1)}
REAL_COPIES["deepcopy"] = copy.deepcopy


@pytest.mark.parametrize("type_name, rows", REAL_ROWS, ids=[name for name, _ in REAL_ROWS])
@pytest.mark.parametrize("duplicate", REAL_COPIES.values(), ids=REAL_COPIES.keys())
def test_real_column_goes_on_writing_and_reading(type_name, rows, duplicate):
    dtype_module = pytest.importorskip("brackwell.common.dtypes.objects.dtype")
    whole = Column("c", type_name, io.BytesIO())
    for row in rows:
        whole.write(row)
    expected = whole.clear()

    writer = Column("c", type_name, io.BytesIO())
    writer.write(rows[0])
    restored = duplicate(writer)
    assert type(restored.info) is type(writer.info) and restored.info.header == writer.info.header
    assert type(restored.dtype) is dtype_module.DType and restored.dtype.fileobj is restored.fileobj
    for row in rows[1:]:
        restored.write(row)
    assert restored.pos == restored.tell() and restored.total_rows == len(rows)
    assert restored.clear() == expected
    assert writer.total_rows == 1  # the original is untouched

    stream = io.BytesIO(expected + b"next")
    stream.seek(writer.info.header_length)
    reader = Column("c", type_name, stream, len(rows))
    restored = duplicate(reader)
    assert list(restored) == rows and restored.fileobj.read() == b"next"
    assert stream.tell() == writer.info.header_length
    again = duplicate(restored)
    assert again.data == rows and list(again) == rows
