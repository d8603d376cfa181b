"""Find known entities in many documents: the skorvel-scan command and the
scanning core it is built on, for programs and clusters.

The package's files, one job each:

- entities: reading entity files, and the filter built from them;
- finders: what finds the entities of a scan (Search, or an Annotator);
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
"""
from .annotator import Annotator
from .batches import MIN_TASK_BYTES, TASK_BYTES, batches_by_size, file_batches, task_bytes_for
from .cli import main
from .cluster import (filter_from, find_in_files, find_in_files_packed, find_in_texts,
                      find_in_texts_packed, json_lines_of_files, load_filter, pack_found,
                      run_task, unpack_found)
from .decode import decode
from .documents import Document, iter_documents, list_documents
from .entities import (build_filter, longer_than, normalise_entity, read_entities,
                       unreachable_by_spacing)
from .errors import ScanError
from .finders import Search, build_search, load_finder
from .output import Output, write_in_order
from .pool import ScanPool, default_start_method, default_workers, scan_texts
from .normalise import Normaliser
from .records import json_name, json_record, record_of
from .sources import read_sources
from .spans import Span
from .tagger import Tagger
from .tasks import Result

__all__ = [
    "Annotator", "Document", "MIN_TASK_BYTES", "Normaliser", "Output", "Result", "ScanError",
    "ScanPool", "Search", "Span", "TASK_BYTES", "Tagger", "batches_by_size", "build_filter",
    "build_search", "decode", "default_start_method", "default_workers", "file_batches",
    "filter_from", "find_in_files", "find_in_files_packed", "find_in_texts", "find_in_texts_packed",
    "iter_documents", "json_lines_of_files", "json_name", "json_record", "list_documents",
    "load_filter", "load_finder", "longer_than", "main", "normalise_entity", "pack_found", "read_entities",
    "read_sources", "record_of", "run_task", "scan_texts", "task_bytes_for", "unpack_found",
    "unreachable_by_spacing", "write_in_order",
]
