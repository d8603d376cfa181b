"""The package's reading helpers as programs call them: a compressed
stream whose reading fails says so (an OSError, not damaged data), a task
of lines whose file went away reports it, line counts at their boundaries,
build_filter's progress, a payload store gone since its tagger was saved,
an entity file format nobody knows, and a folder walked on its own."""
import bz2
import errno
import gzip
import io
import lzma
import os

import pytest

from skorvel_scan.entities import build_filter
from skorvel_scan.compression import Damaged, decompressed, open_text_stream
from skorvel_scan.documents import walk_folder
from skorvel_scan.errors import ScanError
from skorvel_scan.progress import Progress
from skorvel_scan.sources import read_sources
from skorvel_scan.tagger import Tagger
from skorvel_scan.tasks import Lines, LinesOfFile, count_lines, split_lines

TEXT = b"paris\nnew york\n" * 20000
PACKED = {"gzip": gzip.compress, "bzip2": bz2.compress, "xz": lzma.compress,
          "plain": lambda data: data}


class FailingAfter(io.RawIOBase):
    """A stream of `data` whose reading fails with EIO once `good` bytes
    have been read."""

    def __init__(self, data, good):
        io.RawIOBase.__init__(self)
        self._data, self._good, self._at = data, good, 0

    def readable(self):
        return True

    def readinto(self, buffer):
        if self._at >= self._good:
            raise OSError(errno.EIO, "Input/output error")
        count = min(len(buffer), self._good - self._at)
        buffer[:count] = self._data[self._at:self._at + count]
        self._at += count
        return count


def read_all(stream, how):
    if how == "read":
        return stream.read()
    if how == "blocks":
        return b"".join(iter(lambda: stream.read(1000), b""))
    return b"".join(iter(stream.readline, b""))


@pytest.mark.parametrize("fmt", sorted(PACKED))
@pytest.mark.parametrize("how", ["read", "blocks", "lines"])
def test_a_stream_that_fails_mid_way_raises_its_own_error(fmt, how):
    data = PACKED[fmt](TEXT)
    stream = open_text_stream(io.BufferedReader(FailingAfter(data, len(data) // 2), 64))
    with pytest.raises(OSError) as caught:
        read_all(stream, how)
    assert caught.value.errno == errno.EIO and not isinstance(caught.value, Damaged)


@pytest.mark.parametrize("fmt", sorted(PACKED))
@pytest.mark.parametrize("how", ["read", "blocks", "lines"])
def test_a_whole_stream_reads_as_its_text(fmt, how):
    data = PACKED[fmt](TEXT)
    assert read_all(open_text_stream(io.BytesIO(data)), how) == TEXT
    assert decompressed(data) == TEXT


@pytest.mark.parametrize("data", [b"", b"a", b"a\n", b"\n", b"ab\ncd", b"ab\ncd\n", b"\n\n",
                                  b"a\n\nb"])
def test_line_counts_at_their_ends(data):
    assert count_lines(data) == len(split_lines(data))
    assert split_lines(data) == data.splitlines()


class Finder(object):
    def find_all(self, text):
        return {"Paris"} if "paris" in text else set()


def test_a_task_of_lines_whose_file_went_away_reports_it(tmp_path):
    path = tmp_path / "doc.txt"
    path.write_bytes(b"one\nparis\nthree\n")
    task = LinesOfFile("doc.txt", str(path), 4, 12, 2)
    read = task.run(Finder())
    assert read == Lines("doc.txt", b"paris\nthree\n", 2, False).run(Finder())
    assert read.count == 2 and read.problems == []
    path.unlink()
    gone = task.run(Finder())
    assert (gone.output, gone.count, gone.size) == (b"", 0, 0)
    assert gone.problems == ["doc.txt: cannot read: No such file or directory, skipped"]


@pytest.mark.parametrize("shown", [False, True])
def test_build_filter_holds_every_entity_and_shows_its_progress(shown):
    entities = ["entity %d" % i for i in range(40000)]
    stream = io.StringIO()
    bloom = build_filter(entities, 0.01, True, Progress(True, stream) if shown else None)
    assert bloom.find_all("a entity 0 and entity 39999 b") == {"Entity 0", "Entity 39999"}
    assert bloom.find_all("entity 40000") == set()
    said = stream.getvalue()
    if shown:
        # The first count drawn, then the line cleared.
        assert said.startswith("\rloading entities: 16.4 thousand of 40.0")
        assert said.endswith("\r") and said.rsplit("\r", 2)[-2].strip() == ""
    else:
        assert said == ""


def test_a_store_gone_since_its_tagger_was_saved_is_named(tmp_path):
    path = str(tmp_path / "p.sqlite")
    # A temporary left by a build that was stopped is replaced.
    with open(path + ".tmp", "wb") as fh:
        fh.write(b"half a store")
    saved = Tagger.from_sources([("Paris", {"id": 1})], store=path).to_bytes()
    assert sorted(os.listdir(str(tmp_path))) == ["p.sqlite"]
    assert [s.payload for s in Tagger.from_bytes(saved).spans("to Paris")] == [{"id": 1}]
    os.remove(path)
    with pytest.raises(ScanError, match="^%s: cannot open the payload store" % path):
        Tagger.from_bytes(saved).spans("to Paris")


def test_an_unknown_entity_file_format_is_refused_by_name(tmp_path):
    path = tmp_path / "e.xml"
    path.write_text("<name>Paris</name>\n")
    with pytest.raises(ScanError, match="^unknown entity file format 'xml' \\(choose from lines, "):
        read_sources(str(path), fmt="xml")


def test_a_folder_walked_alone_gives_its_documents(tmp_path):
    (tmp_path / "b").mkdir()
    for name in ("b/2.txt", "a.txt", ".hidden"):
        (tmp_path / name).write_text("paris")
    reported = []
    docs = list(walk_folder(str(tmp_path), reported.append))
    assert [os.path.relpath(d.path, str(tmp_path)) for d in docs] == ["a.txt", os.path.join("b", "2.txt")]
    assert [d.size for d in docs] == [5, 5] and reported == []
