"""Find known entities in many documents: the skorvel-scan command and the
scanning core it is built on, for programs and clusters.

The package's files, one job each:

- entities: reading entity files, and the filter built from them;
- finders: what finds the entities of a scan (Search, or an Annotator);
- answers: how a finder answers a text, each by its own verb;
- arguments: the options of what is found, shared by the command and tools;
- sources: entity files with payloads (TSV, CSV, JSON Lines);
- payloads: spellings and payloads by key, in memory or in SQLite;
- normalise: normalisation of entities and texts alike, with an offset map;
- spans: occurrences and the overlap policies;
- tagger: Tagger, a gazetteer with its normalisation and payloads;
- collector: the garbage collector paused while loading;
- annotator: what a record carries (spans, counts), for every path;
- spacy_component: the spaCy pipeline component (optional extra);
- decode: bytes to text (UTF-8, byte-order mark dropped), for every reader;
- records: the JSON line written for each document;
- documents: which documents command-line operands name (folders walked);
- batches: how work is cut into tasks of about a megabyte;
- tasks: what a worker does, each task giving one kind of Result;
- pool: ScanPool, worker processes that each get one pool's filter once;
- plan: the command's documents as tasks, in output order, as they are listed;
- pieces: a document larger than a task, cut into pieces scanned in parallel;
- output: writing to what an output path names, and whole lines to a descriptor;
- signals: SIGTERM and SIGHUP as an exception, and the end by SIGPIPE;
- streams: closed standard streams held by stand-ins;
- progress: the command's progress line and messages;
- cluster: task functions and result packing for Dask and Spark;
- clustertool: the command line of the Dask and Spark tools;
- cli: the command's arguments and its run (`python -m skorvel_scan`).

The public names are those of __all__ (docs/api.md); everything else is
imported from its own module (skorvel_scan.batches.batches_by_size).
"""
import importlib
import warnings
from typing import Any

from .cli import main
from .cluster import (find_in_files_packed, find_in_texts_packed, json_lines_of_files,
                      load_filter, unpack_found)
from .errors import ScanError
from .finders import Search, build_search
from .normalise import Normaliser
from .pool import ScanPool, scan_texts
from .sources import read_sources
from .spans import Span
from .tagger import Tagger

__all__ = [
    "Normaliser", "ScanError", "ScanPool", "Search", "Span", "Tagger", "build_search",
    "find_in_files_packed", "find_in_texts_packed", "json_lines_of_files", "load_filter",
    "main", "read_sources", "scan_texts", "unpack_found",
]

# Names this package once exported, by the module that has them now.
_MOVED = {
    "Annotator": "annotator", "MIN_TASK_BYTES": "batches", "TASK_BYTES": "batches",
    "batches_by_size": "batches", "file_batches": "batches", "task_bytes_for": "batches",
    "filter_from": "cluster", "find_in_files": "cluster", "find_in_texts": "cluster",
    "pack_found": "cluster", "run_task": "cluster", "decode": "decode",
    "Document": "documents", "iter_documents": "documents", "list_documents": "documents",
    "build_filter": "entities", "longer_than": "entities", "normalise_entity": "entities",
    "read_entities": "entities", "unreachable_by_spacing": "entities", "load_finder": "finders",
    "Output": "output", "write_in_order": "output", "default_start_method": "pool",
    "default_workers": "pool", "json_name": "records", "json_record": "records",
    "record_of": "records", "Result": "tasks",
}


def __getattr__(name: str) -> Any:
    # Python 3.7 and newer ask this for a name the package lacks.
    module = _MOVED.get(name)
    if module is None:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    warnings.warn("skorvel_scan.%s is deprecated: use skorvel_scan.%s.%s" % (name, module, name),
                  DeprecationWarning, stacklevel=2)
    return getattr(importlib.import_module("." + module, __name__), name)
