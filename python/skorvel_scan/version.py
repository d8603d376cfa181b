"""The package's version and what --version reports of the native parts."""
import ctypes
from typing import Optional

import skorvel_scanner

from .tagger import VERSION as TAGGER_FORMAT

# The project's version (pyproject.toml's, checked by a test): a build run
# from the tree has no installed metadata to read it from.
__version__ = "0.1.0"


def libbloom_version() -> Optional[str]:
    """The version libbloom reports of itself (bloom_version(), looked up
    through the scanner module that links it), or None when it cannot say."""
    try:
        function = ctypes.CDLL(skorvel_scanner.__file__).bloom_version
    except (OSError, AttributeError):
        return None
    function.restype = ctypes.c_char_p
    function.argtypes = []
    value: Optional[bytes] = function()
    return value.decode("ascii", "replace") if value else None


def version_text(prog: str) -> str:
    """--version's lines."""
    return ("%s %s\nsaved forms read and written: tagger %d, gazetteer %d\nlibbloom %s\n"
            % (prog, __version__, TAGGER_FORMAT, skorvel_scanner.FORMAT_VERSION,
               libbloom_version() or "(version not known)"))
