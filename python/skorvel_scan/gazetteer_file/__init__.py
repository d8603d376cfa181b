"""The gazetteer file: a native, immutable file holding all a Tagger needs,
opened by mapping it (nothing is read at open; pages are read as scans
touch them, shared by every process through the page cache), and built
from an entity file by streaming (build_file)."""
from .build import build_file
from .meta import MAGIC

__all__ = ["MAGIC", "build_file"]
