"""A gazetteer file's meta: the JSON the builder stores verbatim in the
file, which says how its keys were made and how its rows read."""
import json
from typing import Any, Dict

from ..case import CASES
from ..errors import ScanError
from ..normalise import Normaliser
from . import rows

KIND = "skorvel-gazetteer"
# A gazetteer file's first bytes.
MAGIC = b"SKVGZFL\n"


def make_meta(**fields: Any) -> bytes:
    """The meta bytes of a build: KIND, the rows' format and `fields`."""
    meta = dict(fields, kind=KIND, rows=rows.FORMAT)
    return json.dumps(meta, ensure_ascii=False, sort_keys=True).encode("utf-8")


def read_meta(data: bytes) -> Dict[str, Any]:
    """The meta of `data`, its fields a Tagger needs checked; ValueError
    saying what is wrong."""
    try:
        meta = json.loads(bytes(data).decode("utf-8"))
    except (ValueError, RecursionError) as exc:
        raise ValueError("its meta is not JSON: %s" % exc)
    if not isinstance(meta, dict) or meta.get("kind") != KIND:
        raise ValueError("its meta is not a build's of this program")
    if meta.get("rows") != rows.FORMAT:
        raise ValueError("its rows are of the form %r; this version reads %r"
                         % (meta.get("rows"), rows.FORMAT))
    name = meta.get("normalisation")
    try:
        canonical = isinstance(name, str) and Normaliser(name).name == name
    except ScanError:
        canonical = False
    if not canonical:
        raise ValueError("no normalisation is named %r" % (name,))
    if meta.get("case") not in CASES:
        raise ValueError("no case policy is named %r" % (meta.get("case"),))
    skipped = meta.get("skipped")
    if type(skipped) is not int or skipped < 0:
        raise ValueError("%r entities left out" % (skipped,))
    meta["columns"] = rows.columns_of(meta)
    return meta
