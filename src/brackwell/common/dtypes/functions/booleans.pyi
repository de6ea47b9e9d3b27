from types import CapsuleType
from typing import Final

from brackwell.common.length import _BinaryReader

def read_bool(fileobj: _BinaryReader, strict: bool = False) -> bool: ...
def write_bool(value: object) -> bytes: ...

# The native entry points, by name, for the extension modules that bind them at import.
__capi__: Final[dict[str, CapsuleType]]
