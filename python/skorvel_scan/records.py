"""The JSON line written for each document: the one place its text is made.

    {"name": "docs/a.txt", "entities": ["New York", "York"]}
    {"name": "-", "line": 3, "entities": ["Paris"]}
    {"name": "a.txt", "entities": ["Paris"], "spans": [{"start": 12, "end": 17,
     "text": "Paris", "entity": "Paris", "payload": {"id": "2988507"}}], "counts": {"Paris": 1}}
"""
import collections
import functools
import json
import math
from typing import Any, Dict, Iterable, Optional, Sequence

from .answers import Finder, answer_of
from .spans import Span

# Made once: json.dumps builds a new encoder at every call with options.
# allow_nan=False: NaN and the infinities are not JSON (see _json).
_UNESCAPED = json.JSONEncoder(ensure_ascii=False, allow_nan=False).encode


def _json(value: Any) -> str:
    """`value` as JSON text. A payload read from JSON Lines can hold NaN or
    an infinity (Python's json reads them), which JSON has no form for:
    they are written as null, so that every line stays JSON."""
    try:
        return _UNESCAPED(value)
    except ValueError:
        return _UNESCAPED(_finite(value))


def _finite(value: Any) -> Any:
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return collections.OrderedDict((k, _finite(v)) for k, v in value.items())
    if isinstance(value, (list, tuple)):
        return [_finite(v) for v in value]
    return value


@functools.lru_cache(maxsize=256)  # under --lines, one name for every line
def json_name(name: str) -> str:
    """A document name as a JSON string. Names that are not valid UTF-8
    (file names kept by Python as surrogate escapes) are written with \\u
    escapes, so that the line stays valid UTF-8; os.fsencode of the name
    json.loads gives back is the file name's bytes."""
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return json.dumps(name)
    return _UNESCAPED(name)


def json_record(name: str, found: Iterable[str], line: Optional[int] = None,
                spans: Optional[Sequence[Span]] = None,
                counts: Optional[Dict[str, int]] = None) -> str:
    """The JSON line (str, ending in a line feed) for the entities `found`
    in document `name`; `line` is the line number when every line is a
    document of its own. Entities are written sorted; `spans` (Spans, in
    text order) and `counts` ({entity: occurrences}, sorted by entity) are
    written when given."""
    entities = _UNESCAPED(sorted(found)) if found else "[]"
    extra = ""
    if spans is not None:
        extra += ', "spans": %s' % _json([s.to_json() for s in spans])
    if counts is not None:
        extra += ', "counts": %s' % _UNESCAPED(collections.OrderedDict(sorted(counts.items())))
    if line is None:
        return '{"name": %s, "entities": %s%s}\n' % (json_name(name), entities, extra)
    return '{"name": %s, "line": %d, "entities": %s%s}\n' % (json_name(name), line, entities, extra)


def record_of(finder: Finder, name: str, text: str, line: Optional[int] = None) -> str:
    """The JSON line for document `name` holding `text`, whatever finds its
    entities: a filter or a Search (see answers.answer_of), or an Annotator, which makes its own
    line through json_record."""
    record = getattr(finder, "record", None)
    if record is not None:
        line_of_record: str = record(name, text, line)
        return line_of_record
    return json_record(name, answer_of(finder)(text), line)
