"""Other CPython interpreters installed on this machine, for the tests that
cross versions: pyenv's versions first, then ``pythonX.Y`` on PATH."""
import glob
import os
import re
import shutil

from tests.support.processes import run

_ROOTS = []


def pyenv_roots():
    """Where pyenv may keep its versions: $PYENV_ROOT, what `pyenv root`
    says, then ~/.pyenv; each once, in that order."""
    if not _ROOTS:
        found = [os.environ.get("PYENV_ROOT", "")]
        if shutil.which("pyenv"):
            proc = run(["pyenv", "root"], timeout=60, outside=True)
            if proc.returncode == 0:
                found.append(proc.stdout.strip())
        found.append(os.path.expanduser("~/.pyenv"))
        for root in found:
            if root and root not in _ROOTS:
                _ROOTS.append(root)
    return list(_ROOTS)


def _release(path):
    """The version numbers in .../versions/<version>/bin/python, to sort by."""
    return [int(n) for n in re.findall(r"\d+", path.split(os.sep)[-3])]


def installed_python(version):
    """The newest installed CPython ``version`` ("3.6"): a path, or None."""
    for root in pyenv_roots():
        found = glob.glob(os.path.join(root, "versions", version + ".*", "bin", "python"))
        if found:
            return max(found, key=_release)
    return shutil.which("python" + version)
