"""How a finder answers a text with the set a record lists: a Search by its
names, an Annotator by its entities, a Tagger by its keys, the filter (or
anything with its method) by find_all. Pools, tasks, pieces and the cluster
helpers all ask through this, so that each finder keeps its own verb."""
import warnings
from typing import Any, Callable, Set

# What a scan asks: the filter, a Search, an Annotator, a Tagger, or a
# stand-in with one of their methods; told apart by answer_of alone.
Finder = Any


def answer_of(finder: Finder) -> Callable[[str], Set[str]]:
    """The callable giving `finder`'s set for a text."""
    answer: Callable[[str], Set[str]] = getattr(finder, getattr(finder, "answer", "find_all"))
    return answer


def deprecated(old: str, new: str) -> Callable[..., Any]:
    """A method `old` that warns and calls `new` (both names of methods)."""
    def alias(self: Any, *args: Any, **kwargs: Any) -> Any:
        warnings.warn("%s.%s is deprecated: use %s" % (type(self).__name__, old, new),
                      DeprecationWarning, stacklevel=2)
        return getattr(self, new)(*args, **kwargs)
    alias.__name__ = old
    alias.__doc__ = "Deprecated: %s." % new
    return alias
