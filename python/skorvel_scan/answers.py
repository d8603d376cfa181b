"""How a finder answers a text with the set a record lists: a Search by its
names, an Annotator by its entities, a Tagger by its keys, the filter (or
anything with its method) by find_all. Pools, tasks, pieces and the cluster
helpers all ask through this, so that each finder keeps its own verb."""
import warnings


def answer_of(finder):
    """The callable giving `finder`'s set for a text."""
    return getattr(finder, getattr(finder, "answer", "find_all"))


def deprecated(old, new):
    """A method `old` that warns and calls `new` (both names of methods)."""
    def alias(self, *args, **kwargs):
        warnings.warn("%s.%s is deprecated: use %s" % (type(self).__name__, old, new),
                      DeprecationWarning, stacklevel=2)
        return getattr(self, new)(*args, **kwargs)
    alias.__name__ = old
    alias.__doc__ = "Deprecated: %s." % new
    return alias
