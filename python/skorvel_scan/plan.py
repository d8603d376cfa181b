"""The command's documents cut into tasks, in output order."""
import io

from .tasks import Lines, Skipped, WholeDocuments, count_lines


def plan_tasks(docs, lines, task_bytes, stdin):
    """Tasks for the documents, in order. Whole files are grouped up to
    `task_bytes` and read by the workers. With `lines`, each input is read
    here in blocks of whole lines, so that every line's number is known
    when its task is sent, and a file that cannot be read is reported in
    its place. Standard input is read here, lazily."""
    group, group_size = [], 0
    for doc in docs:
        if doc.path is not None and not lines:
            group.append((doc.name, doc.path, None))
            group_size += doc.size
            if group_size >= task_bytes:
                yield WholeDocuments(group)
                group, group_size = [], 0
            continue
        if group:
            yield WholeDocuments(group)
            group, group_size = [], 0
        if lines:
            for task in _line_tasks(doc, task_bytes, stdin):
                yield task
        else:
            try:
                data = stdin.read()
            except OSError as exc:
                yield Skipped("%s: cannot read: %s, skipped" % (doc.name, exc.strerror or exc))
                continue
            yield WholeDocuments([(doc.name, None, data)])
    if group:
        yield WholeDocuments(group)


def _line_tasks(doc, task_bytes, stdin):
    try:
        stream = stdin if doc.path is None else io.open(doc.path, "rb")
    except OSError as exc:
        yield Skipped("%s: cannot read: %s, skipped" % (doc.name, exc.strerror or exc))
        return
    try:
        number = 1
        for data in _blocks_of_lines(stream, task_bytes):
            yield Lines(doc.name, data, number, number == 1)
            number += count_lines(data)
    except OSError as exc:
        yield Skipped("%s: cannot read: %s, skipped" % (doc.name, exc.strerror or exc))
    finally:
        if stream is not stdin:
            stream.close()


def _blocks_of_lines(stream, task_bytes):
    """Blocks of about `task_bytes` of `stream`, each ending at a line end
    (or at the end of the stream)."""
    while True:
        data = stream.read(task_bytes)
        if not data:
            return
        if not data.endswith(b"\n"):
            data += stream.readline()
        yield data
