from collections.abc import Callable, Mapping, Sequence
from types import CapsuleType
from typing import Any

_Types = Sequence[str | None] | Mapping[str, str | None] | None

def write_stream(stream: CapsuleType, types: _Types, write: Callable[[bytes], Any], nan_as_null: bool) -> int: ...
def write_array(schema: CapsuleType, array: CapsuleType, types: _Types, write: Callable[[bytes], Any],
                nan_as_null: bool) -> int: ...
