from collections.abc import Iterable
from types import CapsuleType
from typing import Any, ClassVar, Protocol

from typing_extensions import disjoint_base

from brackwell.common.length import _BinaryReader

class _ValueCodec(Protocol):
    """A DType's `dtype`: reads and writes one value per call, handed the DType's type parameters
    (length, precision, scale, tzinfo, enumcase) each time. brackwell's own is Codec."""

    @property
    def name(self) -> str: ...
    def read(self, fileobj: Any, length: Any, precision: Any, scale: Any, tzinfo: Any, enumcase: Any, /) -> Any: ...
    def write(self, value: Any, length: Any, precision: Any, scale: Any, tzinfo: Any, enumcase: Any, /) -> bytes: ...

@disjoint_base
class DType:
    # The method table, for extension modules that call the operations natively.
    __vtable__: ClassVar[CapsuleType]
    # The fields as a constructed object holds them; one made by __new__ alone (as unpickling makes it
    # before __setstate__) holds None in each object field, and `del` stores None.
    fileobj: _BinaryReader | None
    dtype: _ValueCodec
    name: str
    is_float: int
    is_nullable: object
    length: int | None
    precision: Any
    scale: Any
    tzinfo: Any
    enumcase: Any
    total_rows: int
    nullable_map: list[Any]
    nullable_buffer: list[bytes]
    writable_buffer: list[bytes]
    pos: int
    def __init__(
        self,
        fileobj: _BinaryReader | None,
        dtype: _ValueCodec,
        is_nullable: object,
        length: int | None,
        precision: Any,
        scale: Any,
        tzinfo: Any,
        enumcase: Any,
        total_rows: int = 0,
    ) -> None: ...
    def skip(self) -> None: ...
    def read(self) -> list[Any]: ...
    def write(self, dtype_value: Any) -> int: ...
    def write_many(self, rows: Iterable[Any]) -> int: ...
    def tell(self) -> int: ...
    def clear(self) -> bytes: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...], /) -> None: ...

def __unpickle_DType[T: DType](type: type[T], checksum: int, state: tuple[Any, ...] | None, /) -> T: ...
