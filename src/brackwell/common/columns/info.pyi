from collections.abc import Buffer
from types import CapsuleType
from typing import Any, ClassVar, Final, TypeAlias, final

from brackwell.common.dtypes.codecs import Codec
from brackwell.common.dtypes.composite import CompositeDType
from brackwell.common.dtypes.objects.dtype import DType
from brackwell.common.length import _BinaryReader

# parse_type's result: a type is (name, arguments); an argument is a number, a string literal, a
# type, a pair `x = y` as (x, y), a named element (field name, type), a JSON SKIP of a path
# (field name, path) or ("SKIP REGEXP", pattern).
_ParsedType: TypeAlias = tuple[str, tuple[_TypeArgument, ...]]
_TypeArgument: TypeAlias = int | float | str | _ParsedType | tuple[_TypeArgument, _TypeArgument]

def parse_type(dtype: str) -> _ParsedType: ...
def spell_type(dtype: str) -> str: ...

# ClickHouse's binary encoding of types: (the type's name, the offset after it), and a name encoded.
def read_binary_type(buffer: Buffer, offset: int = 0) -> tuple[str, int]: ...
def binary_type(dtype: str) -> bytes: ...

# The format's constants: the deepest type accepted, the most rows or elements a column holds, the
# state prefixes' versions and flags of LowCardinality, Variant, Dynamic and JSON.
MAX_TYPE_DEPTH: Final[int]
MAX_ELEMENTS: Final[int]
LOW_CARDINALITY_VERSION: Final[int]
LOW_CARDINALITY_INDEX_TYPE_MASK: Final[int]
LOW_CARDINALITY_NEED_GLOBAL_DICTIONARY: Final[int]
LOW_CARDINALITY_HAS_ADDITIONAL_KEYS: Final[int]
LOW_CARDINALITY_NEED_UPDATE_DICTIONARY: Final[int]
NULL_DISCRIMINATOR: Final[int]
MAX_VARIANT_TYPES: Final[int]
BASIC_DISCRIMINATORS: Final[int]
COMPACT_DISCRIMINATORS: Final[int]
DYNAMIC_V1: Final[int]
DYNAMIC_V2: Final[int]
DYNAMIC_FLATTENED: Final[int]
DEFAULT_MAX_TYPES: Final[int]
MAX_TYPE_NAME: Final[int]
SHARED_VARIANT: Final[str]
JSON_V1: Final[int]
JSON_STRING: Final[int]
JSON_V2: Final[int]
JSON_FLATTENED: Final[int]
DEFAULT_MAX_DYNAMIC_PATHS: Final[int]

@final
class ColumnInfo:
    # The method table, for extension modules that call the operations natively.
    __vtable__: ClassVar[CapsuleType]
    def __init__(self, total_rows: int, column: str | None, dtype: str | None) -> None: ...
    @property
    def column(self) -> str | None: ...
    @property
    def dtype(self) -> str | None: ...
    @property
    def total_rows(self) -> int: ...
    @property
    def header(self) -> bytes: ...
    @property
    def header_length(self) -> int: ...
    # The fields below are None while the description has no type name.
    @property
    def codec(self) -> Codec | None: ...
    @property
    def is_nullable(self) -> bool | None: ...
    @property
    def length(self) -> int | None: ...
    @property
    def precision(self) -> Any: ...
    @property
    def scale(self) -> Any: ...
    @property
    def tzinfo(self) -> Any: ...
    @property
    def enumcase(self) -> Any: ...
    @property
    def inner_dtype(self) -> str | None: ...
    # A CompositeDType for nested types (Array, Tuple, Map, Nested, LowCardinality, geo types).
    def make_dtype(self, fileobj: _BinaryReader | None) -> DType | CompositeDType: ...
