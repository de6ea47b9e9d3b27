"""Values that carry their ClickHouse type, for the columns whose rows each have a type of their own."""
from typing import Any

__all__ = ["Typed"]


class Typed:
    """Typed(value, type): `value` as a value of the ClickHouse type `type` (a type name, e.g. "Int64").

    A Variant or Dynamic column writes a plain Python value as the type it infers for it (an int as
    Int64, or the first integer variant it fits; a str as String; see the README), and a Typed value as
    exactly its type: Typed(1, "UInt8"), Typed("2024-01-01", "String"). Reading with typed values
    (read_blocks(f, variants="typed")) gives every Variant and Dynamic row as a Typed of the type it
    was stored as, so that writing those rows back keeps each row's type. NULL rows are None.
    """

    __slots__ = ("value", "type")

    value: Any
    type: str

    def __init__(self, value: Any, type: str) -> None:
        if not isinstance(type, str):
            raise TypeError(f"a Typed value's type is a ClickHouse type name, not {type.__class__.__name__}")
        object.__setattr__(self, "value", value)
        object.__setattr__(self, "type", type)

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError("Typed values cannot be changed")

    def __repr__(self) -> str:
        return f"Typed({self.value!r}, {self.type!r})"

    def __eq__(self, other: object) -> bool:
        if other.__class__ is not Typed:
            return NotImplemented
        return self.type == other.type and self.value == other.value

    def __hash__(self) -> int:
        return hash((self.type, self.value))

    def __reduce__(self) -> tuple[Any, ...]:
        return (Typed, (self.value, self.type))
