"""The JSON line written for each document: the one place its text is made.

    {"name": "docs/a.txt", "entities": ["New York", "York"]}
    {"name": "-", "line": 3, "entities": ["Paris"]}
"""
import functools
import json

# Made once: json.dumps builds a new encoder at every call with options.
_UNESCAPED = json.JSONEncoder(ensure_ascii=False).encode


@functools.lru_cache(maxsize=256)  # under --lines, one name for every line
def json_name(name):
    """A document name as a JSON string. Names that are not valid UTF-8
    (file names kept by Python as surrogate escapes) are written with \\u
    escapes, so that the line stays valid UTF-8; os.fsencode of the name
    json.loads gives back is the file name's bytes."""
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return json.dumps(name)
    return _UNESCAPED(name)


def json_record(name, found, line=None):
    """The JSON line (str, ending in a line feed) for the entities `found`
    in document `name`; `line` is the line number when every line is a
    document of its own. Entities are written sorted."""
    entities = _UNESCAPED(sorted(found)) if found else "[]"
    if line is None:
        return '{"name": %s, "entities": %s}\n' % (json_name(name), entities)
    return '{"name": %s, "line": %d, "entities": %s}\n' % (json_name(name), line, entities)
