from types import CapsuleType
from typing import Final, Protocol

class _BinaryReader(Protocol):
    """What the readers need of a stream: read(size) giving bytes (exactly `size` of them, or fewer at
    the end). Binary files, io.BytesIO and sockets' makefile("rb") all qualify."""

    def read(self, size: int, /) -> bytes: ...

def read_length(fileobj: _BinaryReader) -> int: ...
def write_length(length: int) -> bytes: ...

# The native entry points, by name, for the extension modules that bind them at import.
__capi__: Final[dict[str, CapsuleType]]
