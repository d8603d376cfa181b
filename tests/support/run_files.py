"""Run files, the sorted pieces of a gazetteer file's build, read back in
plain Python: `read_run` gives a run's entries, and `merged` what the
native writer makes of a build's runs (a key's blobs joined in input
order), as a stand-in writer for the build's own tests."""
import struct

MAGIC = b"SKVRUN1\n"
_LENGTH = struct.Struct("<I")


def read_run(path):
    """The (key bytes, blob) entries of the run file `path`, checked to be
    sorted by key and whole."""
    with open(path, "rb") as fh:
        data = fh.read()
    assert data[:len(MAGIC)] == MAGIC, path
    at, entries = len(MAGIC), []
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
