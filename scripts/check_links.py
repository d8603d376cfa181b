"""Checks that every relative link of the Markdown files named (files, or
folders walked for *.md) points at a file or folder that exists, so links
out of the site (to the repository's files) are checked too; MkDocs checks
the anchors inside the site. Prints each broken link as FILE:LINE: TARGET
and exits 1 if there is any."""
import io
import os
import re
import sys

# [text](target) and [text](target "title"); images too. Code is left out.
LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
FENCE = re.compile(r"^\s*(```|~~~)")
INLINE_CODE = re.compile(r"`[^`]*`")
EXTERNAL = re.compile(r"^([a-z][a-z0-9+.-]*:|//|#)", re.IGNORECASE)


def markdown_files(operands):
    for operand in operands:
        if os.path.isdir(operand):
            for folder, dirs, files in os.walk(operand):
                dirs.sort()
                for name in sorted(files):
                    if name.endswith(".md"):
                        yield os.path.join(folder, name)
        else:
            yield operand


def links(path):
    in_fence = False
    with io.open(path, encoding="utf-8") as fh:
        for number, line in enumerate(fh, 1):
            if FENCE.match(line):
                in_fence = not in_fence
                continue
            if in_fence:
                continue
            for match in LINK.finditer(INLINE_CODE.sub("", line)):
                yield number, match.group(1)


def broken(path):
    for number, target in links(path):
        if EXTERNAL.match(target):
            continue
        where = target.split("#", 1)[0].split("?", 1)[0]
        if not os.path.exists(os.path.join(os.path.dirname(path), where)):
            yield number, target


def main(argv):
    if not argv:
        print("usage: check_links.py FILE_OR_FOLDER ...", file=sys.stderr)
        return 2
    count = 0
    for path in markdown_files(argv):
        for number, target in broken(path):
            print("%s:%d: %s does not exist" % (path, number, target))
            count += 1
    return 1 if count else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
