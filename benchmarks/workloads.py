"""The gazetteers and texts the peers are timed on, by kind.

- "synthetic": corpus.make_corpus, `size` made-up entities, 5 MB of text;
- "gazetteer": corpus.gazetteer, `size` place-name-like entities, 5 MB of prose;
- "real": a list of realdata.LISTS (`names`) against Debian's English package
  descriptions, all of them or every k-th one (`docs`).

The generated ones are kept in benchmarks/out (a 10M gazetteer takes minutes
to make), so that restarts and build-only children do not make them again."""
import collections
import os
import pickle

from common import OUT

TEXT_BYTES = 5000000
Workload = collections.namedtuple("Workload", "entities keys text docs window sample")


def _generated(kind, size, with_text):
    import corpus
    path = os.path.join(OUT, "corpus-%s-%d-%s.pickle" % (kind, size, "text" if with_text else "keys"))
    if os.path.exists(path):
        with open(path, "rb") as f:
            return pickle.load(f)
    if kind == "gazetteer":
        names, keys = corpus.gazetteer(n_names=size)
        text = corpus.prose_text(TEXT_BYTES, names) if with_text else ""
        made = names, keys, text, max(len(k.split(b" ")) for k in keys)
    else:
        c = corpus.make_corpus(n_entities=size, text_bytes=TEXT_BYTES if with_text else 0)
        made = c.entities, c.keys, c.text, c.max_words
    with open(path + ".tmp", "wb") as f:
        pickle.dump(made, f, protocol=4)
    os.replace(path + ".tmp", path)
    return made


def sampled_documents(every):
    """Debian's descriptions, every `every`-th one (1: all)."""
    import realdata
    docs, _ = realdata.debian_descriptions()
    return docs[::max(1, every)]


def _real(names, every, with_text):
    import realdata
    entities = realdata.names(names)
    keys = [e.lower().encode("utf-8") for e in entities]
    docs = sampled_documents(every) if with_text else []
    return entities, keys, "\n".join(docs), docs, realdata.window_of(entities)


def workload(recipe, with_text=True):
    """The Workload of a recipe {"kind", "size"} or {"kind": "real", "names", "every"}."""
    if recipe["kind"] == "real":
        entities, keys, text, docs, window = _real(recipe["names"], recipe.get("every", 1), with_text)
    else:
        entities, keys, text, window = _generated(recipe["kind"], recipe["size"], with_text)
        docs = [d for d in text.split("\n\n") if d.strip()]
    return Workload(entities, keys, text, docs, window, text[:len(text) // 10])


def label(recipe):
    if recipe["kind"] == "real":
        return "%s names" % recipe["names"]
    return "%s %s" % (recipe["kind"], "{:,}".format(recipe["size"]))
