"""The plain-Python answers find_all is checked and timed against, and the
simple uses of flashtext and pyahocorasick of the generated-corpus tables."""
from common import DELIM_RUN_B, DELIM_RUN_S


def text_words(text):
    words = DELIM_RUN_B.split(text.lower().encode("utf-8"))
    if words and not words[-1]:
        words.pop()
    if words and not words[0]:
        del words[0]
    return words


def windows(words, n):
    """Runs of 1 to n words tested in a text of these words."""
    w = len(words)
    return sum(min(n, w - i) for i in range(w))


def plain_loop(text, keys, n):
    """What a user writes: split at the four delimiters, grow each run, test a set."""
    words = text_words(text)
    found = set()
    count = len(words)
    for i in range(count):
        cand = words[i]
        if cand in keys:
            found.add(cand.decode("utf-8").title())
        for j in range(i + 1, min(i + n, count)):
            cand = cand + b" " + words[j]
            if cand in keys:
                found.add(cand.decode("utf-8").title())
    return found


def plain_setops(text, keys, n):
    """The same result with the loops in C: one set intersection per run width."""
    words = text_words(text)
    hits = set()
    for width in range(1, n + 1):
        if width == 1:
            hits |= keys.intersection(words)
        else:
            runs = zip(*[words[k:] for k in range(width)])
            hits |= keys.intersection(map(b" ".join, runs))
    return {h.decode("utf-8").title() for h in hits}


def build_flashtext(key_strs):
    from flashtext import KeywordProcessor
    kp = KeywordProcessor(case_sensitive=False)
    for k in key_strs:
        kp.add_keyword(k)
    return kp


def flashtext_find(kp, text):
    return {k.title() for k in kp.extract_keywords(text)}


def build_aho(key_strs):
    import ahocorasick
    a = ahocorasick.Automaton()
    for k in key_strs:
        a.add_word(k, k)
    a.make_automaton()
    return a


def aho_find(a, text):
    """Matches kept only where they start and end at word boundaries.

    Runs of delimiters become one space first, so a match may span any run of
    delimiters between two words, as find_all's candidates do."""
    t = DELIM_RUN_S.sub(" ", text.lower())
    last = len(t) - 1
    found = set()
    for end, key in a.iter(t):
        start = end - len(key) + 1
        if (start == 0 or t[start - 1] == " ") and (end == last or t[end + 1] == " "):
            found.add(key.title())
    return found
