"""Gazetteer files made for tests: run files written as the builder writes
them (magic, then little-endian u32 lengths of each key and blob), and the
writer called on them; run files read back (`read_run`), and a stand-in
for the writer that merges a build's runs in plain Python (`StandInWriter`)."""
import struct

from skorvel_scanner import write_gazetteer_file

RUN_MAGIC = b"SKVRUN1\n"
_LENGTH = struct.Struct("<I")


def write_run(path, entries, sort=True):
    """A run file of (key, blob) pairs, sorted by key bytes unless told not to."""
    encoded = [(k.encode("utf-8") if isinstance(k, str) else k, b) for k, b in entries]
    if sort:
        encoded.sort(key=lambda e: e[0])
    with open(str(path), "wb") as f:
        f.write(RUN_MAGIC)
        for key, blob in encoded:
            f.write(struct.pack("<I", len(key)) + key + struct.pack("<I", len(blob)) + blob)
    return str(path)


def build(folder, name, keys, meta=b"{}", error_rate=0.001, threads=1, blob=None):
    """The gazetteer file `name` in `folder` of `keys` (each once), each key's
    blob blob(key) (by default its UTF-8 bytes); its path."""
    blob = blob or (lambda k: k.encode("utf-8"))
    run = write_run(folder / (name + ".run"), [(k, blob(k)) for k in set(keys)])
    path = str(folder / name)
    write_gazetteer_file(path, [run], meta, error_rate, threads)
    return path


def read_run(path):
    """The (key bytes, blob) entries of the run file `path`, checked to be
    sorted by key and whole."""
    with open(path, "rb") as fh:
        data = fh.read()
    assert data[:len(RUN_MAGIC)] == RUN_MAGIC, path
    at, entries = len(RUN_MAGIC), []
    while at < len(data):
        fields = []
        for _ in range(2):
            (size,) = _LENGTH.unpack_from(data, at)
            at += _LENGTH.size
            fields.append(data[at:at + size])
            at += size
            assert at <= len(data), "%s: cut short" % path
        assert fields[0], "%s: an empty key" % path
        entries.append(tuple(fields))
    keys = [key for key, _ in entries]
    assert keys == sorted(keys), "%s: not sorted" % path
    return entries


class StandInWriter(object):
    """write_gazetteer_file's part a build's tests see: the runs merged
    into `blobs` (key -> the blobs joined, in input order), `meta` and the
    runs read; the file it writes holds a few bytes."""

    def __init__(self):
        self.blobs, self.meta, self.runs = {}, None, []

    def __call__(self, path, inputs, meta, error_rate, threads=1):
        self.blobs, self.meta = {}, meta
        self.runs = [read_run(run) for run in inputs]
        for entries in self.runs:
            for key, blob in entries:
                key = key.decode("utf-8")
                self.blobs[key] = self.blobs.get(key, b"") + blob
        with open(path, "wb") as fh:
            fh.write(b"stand-in")
        return {"keys": len(self.blobs), "prefixes": 0, "bytes": 8, "window": 0}
