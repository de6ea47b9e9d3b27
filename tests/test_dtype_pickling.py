"""Pickling of DType beyond the scheme it shares with Column (test_pickling.py): its integer members."""
from pickling_schemes import DTYPE


def test_state_restores_types_by_conversion():
    obj = DTYPE.cls.__new__(DTYPE.cls)
    obj.__setstate__(DTYPE.fresh_state(is_float=True, pos=3.7, total_rows=False))
    assert (obj.is_float, obj.pos, obj.total_rows) == (1, 3, 0)
