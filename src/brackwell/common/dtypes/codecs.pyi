from typing import Any, Final, Self, final

from brackwell.common.length import _BinaryReader

# The type family names a Codec can be made for ("Decimal", not "Decimal(9, 2)"); ColumnInfo maps
# every type name it accepts to one of them.
type_names: Final[frozenset[str]]

@final
class Codec:
    def __new__(cls, name: str, nullable: bool = False, errors: str = "strict", as_bytes: bool = False) -> Self: ...
    @property
    def name(self) -> str: ...
    @property
    def nullable(self) -> bool: ...
    @property
    def errors(self) -> str | None: ...
    @property
    def as_bytes(self) -> bool: ...
    @property
    def length(self) -> int | None: ...
    # The type parameters are whatever ColumnInfo worked out for the column's type (a scale, a time
    # zone, enum cases, ...); a DType passes them on unchanged.
    def read(
        self,
        fileobj: _BinaryReader,
        length: int | None = None,
        precision: Any = None,
        scale: Any = None,
        tzinfo: Any = None,
        enumcase: Any = None,
    ) -> Any: ...
    def write(
        self,
        value: Any,
        length: int | None = None,
        precision: Any = None,
        scale: Any = None,
        tzinfo: Any = None,
        enumcase: Any = None,
    ) -> bytes: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...
