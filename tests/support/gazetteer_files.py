"""Gazetteer files made for tests: run files written as the builder writes
them (magic, then little-endian u32 lengths of each key and blob), and the
writer called on them."""
import struct

from skorvel_scanner import write_gazetteer_file

RUN_MAGIC = b"SKVRUN1\n"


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
