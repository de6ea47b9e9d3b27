from collections.abc import Callable
from typing import Any

from brackwell.common.arrow.to_arrow import BlockError as BlockError

def read_block(buffer: bytes, offset: int, base: int, strings: tuple[dict[str, Any], Any, Any] | None, map_pairs: bool,
               typed: bool, binary_types: Callable[[bytes, int], tuple[str, int]] | None,
               ) -> tuple[list[str], list[str], list[list[Any]], int] | None: ...
def encode_block(names: list[str], types: list[str], columns: list[list[Any]], rows: int) -> list[bytes]: ...
