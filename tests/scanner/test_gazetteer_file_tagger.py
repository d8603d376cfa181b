"""Tagger.open: a Tagger over a gazetteer file answers as Tagger.from_sources
over the entity file it was built from (or its parts, merged), pickles as
its path, cannot change, and names its file for rows that are damaged (each
in a child process: the file is read by new native code)."""
import pytest

from tests.support.processes import assert_program_ok


@pytest.mark.parametrize("group, said", [
    ("agreement", "agreed on 15 builds"),
    ("places", "agreed on"),
    ("pickled", "pickled in"),
    ("merged", "merged 2 ways"),
    ("damaged_rows", "refused the damaged rows"),
])
def test_an_opened_file_answers_as_its_entity_file(group, said):
    assert said in assert_program_ok("tests.child.gazetteer_files", group)
