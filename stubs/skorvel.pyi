# Types of the skorvel extension module.
#
# The module is native code that carries no signatures of its own, so this
# file is all that type checkers and editors see. Methods that take exactly one
# argument take it by position only (the double-underscore names below, which
# every type checker understands, also those running on Python 3.6).
import logging as logging
from typing import Any, Generator, Iterable, Mapping, NoReturn, Optional, Set, Tuple, Union

from typing_extensions import TypedDict

# Type checkers older than PEP 800 lack disjoint_base and may ignore it.
from typing_extensions import disjoint_base  # type: ignore[attr-defined, unused-ignore]

class _State(TypedDict):
    # The bit array; a subclass's _bf_to_bytes may also return None.
    bf_bytes: Optional[bytes]
    size: int
    error_rate: float
    max_word_amount_per_entity: int
    use_in_memory_set: object
    in_memory_set: Set[bytes]

# The record is laid out in C: no class can derive from this and from another
# built-in type with its own layout (int, dict, ...) at once.
@disjoint_base
class SkorvelBloomFilter:
    # A size below 1000 becomes 1000 and a float one is truncated; the third
    # argument is stored as given and read by its truth value.
    def __init__(self, size: float, error_rate: float, use_in_memory_set: object = ...) -> None: ...

    # Each property holds whatever was last stored in it: None after `del`
    # and on an object never constructed. The types are those that
    # construction, add and unpickling store.
    @property
    def use_in_memory_set(self) -> object: ...
    @use_in_memory_set.setter
    def use_in_memory_set(self, value: object) -> None: ...
    @use_in_memory_set.deleter
    def use_in_memory_set(self) -> None: ...
    @property
    def in_memory_set(self) -> Set[bytes]: ...
    @in_memory_set.setter
    def in_memory_set(self, value: Set[bytes]) -> None: ...
    @in_memory_set.deleter
    def in_memory_set(self) -> None: ...
    @property
    def sliding_window_max_size(self) -> int: ...
    @sliding_window_max_size.setter
    def sliding_window_max_size(self, value: int) -> None: ...
    @sliding_window_max_size.deleter
    def sliding_window_max_size(self) -> None: ...

    def add(self, __item: str) -> None: ...
    def add_from_iterator(self, __iterator: Iterable[str]) -> None: ...
    # Prime it with next() or send(None), then send entities; it never
    # returns, it ends only by close(), throw() or an error.
    def add_from_coroutine(self) -> Generator[None, str, NoReturn]: ...
    # The entities found, title-cased.
    def find_all(self, __text: str) -> Set[str]: ...

    def _bf_to_bytes(self) -> bytes: ...
    def _set_state(
        self,
        bf_bytes: Optional[bytes],
        size: int,
        error_rate: float,
        max_word_amount_per_entity: int,
        use_in_memory_set: object,
        in_memory_set: Set[bytes],
    ) -> None: ...
    def __getstate__(self) -> _State: ...
    def __setstate__(self, __state: Union[Mapping[str, Any], Iterable[Tuple[str, Any]]]) -> None: ...
