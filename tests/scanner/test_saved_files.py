"""Gazetteer.save and Gazetteer.load on paths that cannot take or give a
saved form: the error is the system's, naming the path, and nothing that
loads is made of a partial file."""
import errno
import os

import pytest

from skorvel_scanner import Gazetteer

NAMES = ["Paris", "New York", "S\u00e3o Paulo"]


@pytest.fixture
def gazetteer():
    return Gazetteer.from_entities(NAMES, 0.001, True)


def full_device(folder):
    """A character device that takes no byte (the kernel's full), or None
    where none can be made."""
    path = str(folder / "full")
    try:
        os.mknod(path, 0o600 | 0o020000, os.makedev(1, 7))
    except OSError:
        return None
    return path


def test_saving_where_nothing_can_be_written_names_the_path(tmp_path, gazetteer):
    cases = [(str(tmp_path / "no" / "g.bin"), errno.ENOENT), (str(tmp_path), errno.EISDIR)]
    full = full_device(tmp_path)
    if full is not None:
        cases.append((full, errno.ENOSPC))  # a disk that fills up
    for path, code in cases:
        with pytest.raises(OSError) as caught:
            gazetteer.save(path)
        assert (caught.value.errno, caught.value.filename) == (code, path), path


def test_loading_what_is_not_a_saved_file_names_the_path(tmp_path, gazetteer):
    for path, code in [(str(tmp_path / "missing.bin"), errno.ENOENT), (str(tmp_path), errno.EISDIR)]:
        with pytest.raises(OSError) as caught:
            Gazetteer.load(path)
        assert (caught.value.errno, caught.value.filename) == (code, path), path


@pytest.mark.parametrize("path, error", [(3, TypeError), (None, TypeError), ("a\0b", ValueError),
                                         (b"a\0b", ValueError)])
def test_a_path_that_is_no_path_is_refused(gazetteer, path, error):
    with pytest.raises(error):
        gazetteer.save(path)
    with pytest.raises(error):
        Gazetteer.load(path)


def test_a_path_like_and_bytes_path_save_and_load(tmp_path, gazetteer):
    text = "from new york to paris"
    for path in (tmp_path / "g.bin", os.fsencode(str(tmp_path / "h.bin"))):
        gazetteer.save(path)
        assert Gazetteer.load(path).scan(text) == gazetteer.scan(text) == {"New York", "Paris"}
