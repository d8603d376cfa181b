"""Deterministic benchmark corpus: made-up entities and text, no downloads.

Everything comes from one seeded ``random.Random``, so the same seed gives the
same entities and text on every run (``Corpus.digest`` shows it).

- Entity words and filler words come from two disjoint made-up vocabularies;
  a few entity words carry non-ASCII letters.
- Entities have 1 to 4 words, distinct keys, mixed case in the source and
  sometimes surrounding whitespace (as when read from a file).
- The text mixes filler words (Zipf-like), stray entity words, numbers and
  entity occurrences, with punctuation attached to some words and the four
  delimiters (space, tab, LF, CR) in single runs and longer runs between them.
"""
import hashlib
import itertools
import random

DELIMS = (" ", "\t", "\n", "\r")

_ONSETS = ("b", "br", "d", "dr", "f", "fl", "g", "gr", "h", "j", "k", "kr", "l",
           "m", "n", "p", "pr", "r", "s", "sk", "st", "t", "tr", "v", "w", "z",
           "sh", "ch", "th", "y")
_VOWELS = ("a", "e", "i", "o", "u", "ai", "ou", "ea", "ie", "y")
_CODAS = ("", "", "", "n", "r", "s", "l", "k", "m", "nd", "st", "rk", "x")
_ACCENTS = {"a": "\u00e5", "e": "\u00e9", "o": "\u00f6", "u": "\u00fc", "n": "\u00f1"}
_PUNCT_AFTER = (",", ",", ",", ".", ".", ";", ":", "!", "?", ")", "'s", '"')
_PUNCT_BEFORE = ("(", '"', "'")
# Between two tokens: mostly one space, sometimes other delimiters or runs.
_GAPS = (" ",) * 85 + ("  ",) * 3 + ("\t",) * 3 + ("\n",) * 5 + ("\r\n",) * 2 + ("\n\n",) + (" \t",)
# Between the words of an entity occurrence: almost always one space.
_INNER_GAPS = (" ",) * 95 + ("\t", "\n", "  ", "\r\n", " \n")


def _syllable(rng):
    return rng.choice(_ONSETS) + rng.choice(_VOWELS) + rng.choice(_CODAS)


def _vocabulary(rng, count, syllables, taken, accented_share=0.0):
    words = []
    while len(words) < count:
        w = "".join(_syllable(rng) for _ in range(rng.choice(syllables)))
        if accented_share and rng.random() < accented_share:
            i = rng.randrange(len(w))
            if w[i] in _ACCENTS:
                w = w[:i] + _ACCENTS[w[i]] + w[i + 1:]
        if len(w) < 2 or w in taken:
            continue
        taken.add(w)
        words.append(w)
    return words


def _zipf_cum(count, s):
    return list(itertools.accumulate(1.0 / (r + 8) ** s for r in range(count)))


def _case_word(rng, w, style):
    if style == "title":
        return w[:1].upper() + w[1:]
    if style == "upper":
        return w.upper()
    if style == "lower":
        return w
    # "mixed": capitals in odd places, e.g. McDrakon, drAKon
    chars = [c.upper() if rng.random() < 0.3 else c for c in w]
    return "".join(chars)


def _pick_style(rng, weights):
    r = rng.random()
    for style, p in weights:
        if r < p:
            return style
        r -= p
    return weights[-1][0]


_ENTITY_STYLES = (("title", 0.70), ("upper", 0.10), ("lower", 0.10), ("mixed", 0.10))
_OCCURRENCE_STYLES = (("title", 0.60), ("lower", 0.20), ("upper", 0.10), ("mixed", 0.10))
_FILLER_STYLES = (("lower", 0.85), ("title", 0.10), ("upper", 0.05))


class Corpus(object):
    def __init__(self, seed, entities, keys, entity_words, filler_words, text):
        self.seed = seed
        self.entities = entities          # source spelling, as passed to add
        self.keys = keys                  # their entity keys, in the same order
        self.entity_words = entity_words
        self.filler_words = filler_words
        self.text = text
        self.max_words = max(len(k.split(b" ")) for k in keys)

    @property
    def digest(self):
        h = hashlib.sha256()
        for e in self.entities:
            h.update(e.encode("utf-8") + b"\0")
        h.update(self.text.encode("utf-8"))
        return h.hexdigest()[:16]


def make_corpus(seed=20240611, n_entities=200000, text_bytes=5000000):
    rng = random.Random(seed)
    taken = set()
    n_vocab = max(2000, int(n_entities * 0.3))
    entity_words = _vocabulary(rng, n_vocab, (1, 2, 2, 2, 3), taken, accented_share=0.08)
    filler_words = _vocabulary(rng, max(1000, n_vocab // 8), (1, 1, 1, 2), taken)
    ent_cum = _zipf_cum(len(entity_words), 0.7)
    fill_cum = _zipf_cum(len(filler_words), 1.0)

    entities, keys, seen = [], [], set()
    sizes = (1,) * 15 + (2,) * 45 + (3,) * 28 + (4,) * 12
    while len(entities) < n_entities:
        n = rng.choice(sizes)
        words = rng.choices(entity_words, cum_weights=ent_cum, k=n)
        key = " ".join(words).encode("utf-8")
        if key in seen:
            continue
        seen.add(key)
        style = _pick_style(rng, _ENTITY_STYLES)
        e = " ".join(_case_word(rng, w, style) for w in words)
        r = rng.random()
        if r < 0.02:
            e = "  " + e
        elif r < 0.04:
            e = e + "\n"
        entities.append(e)
        keys.append(key)

    text = _make_text(rng, text_bytes, entities, entity_words, ent_cum, filler_words, fill_cum)
    return Corpus(seed, entities, keys, entity_words, filler_words, text)


def _make_text(rng, text_bytes, entities, entity_words, ent_cum, filler_words, fill_cum):
    out = []
    size = 0
    batch = 4096
    while size < text_bytes:
        fillers = rng.choices(filler_words, cum_weights=fill_cum, k=batch)
        strays = rng.choices(entity_words, cum_weights=ent_cum, k=batch)
        for i in range(batch):
            r = rng.random()
            if r < 0.045:
                words = rng.choice(entities).split()
                style = _pick_style(rng, _OCCURRENCE_STYLES)
                parts = [_case_word(rng, w.lower(), style) for w in words]
                tok = parts[0]
                for p in parts[1:]:
                    tok += rng.choice(_INNER_GAPS) + p
            elif r < 0.095:
                tok = _case_word(rng, strays[i], _pick_style(rng, _OCCURRENCE_STYLES))
            elif r < 0.105:
                tok = str(rng.randrange(1, 3000)) + rng.choice(("", "", "th", "rd", "%"))
            else:
                tok = _case_word(rng, fillers[i], _pick_style(rng, _FILLER_STYLES))
            r = rng.random()
            if r < 0.08:
                tok += rng.choice(_PUNCT_AFTER)
            elif r < 0.09:
                tok = rng.choice(_PUNCT_BEFORE) + tok
            tok += rng.choice(_GAPS)
            out.append(tok)
            size += len(tok.encode("utf-8"))
    text = "".join(out)
    return cut_text(text, text_bytes)


def cut_text(text, text_bytes):
    """The longest prefix of at most `text_bytes` UTF-8 bytes that ends at a delimiter."""
    raw = text.encode("utf-8")
    if len(raw) <= text_bytes:
        return text
    cut = raw[:text_bytes]
    end = max(cut.rfind(d.encode()) for d in DELIMS)
    return cut[:end + 1].decode("utf-8")


def _isolated(key, key_set):
    """True when no shorter run of the key's words is itself a key."""
    words = key.split(b" ")
    n = len(words)
    for i in range(n):
        for j in range(i + 1, n + 1):
            if j - i < n and b" ".join(words[i:j]) in key_set:
                return False
    return True


def common_ground_text(corpus, text_bytes=1000000, seed=7):
    """A text on which word-run matching and flashtext's longest match agree.

    ASCII letters only, no punctuation or digits; entity occurrences have
    single spaces inside, never touch each other (a filler word always stands
    between two) and no shorter run of their words is a key; filler words
    never occur in any key. Both approaches then report exactly the inserted
    entities. Returns (text, expected set of title-cased keys).
    """
    rng = random.Random(seed)
    key_set = set(corpus.keys)
    usable = [k for k in corpus.keys if k.isascii() and _isolated(k, key_set)]
    fill_cum = _zipf_cum(len(corpus.filler_words), 1.0)
    out, expected, size = [], set(), 0
    while size < text_bytes:
        fillers = rng.choices(corpus.filler_words, cum_weights=fill_cum, k=1024)
        for i in range(1024):
            tok = _case_word(rng, fillers[i], _pick_style(rng, _FILLER_STYLES))
            if rng.random() < 0.12:
                key = rng.choice(usable).decode("ascii")
                style = _pick_style(rng, _OCCURRENCE_STYLES)
                tok += rng.choice(_GAPS) + " ".join(_case_word(rng, w, style) for w in key.split(" "))
                expected.add(key.title())
            tok += rng.choice(_GAPS)
            out.append(tok)
            size += len(tok)
    return "".join(out), expected


def nonmember_text(n_words, seed=11):
    """Distinct words that are never part of a key (entity words never start with q)."""
    rng = random.Random(seed)
    letters = "abcdefghijklmnoprstuvwxyz"
    words = set()
    while len(words) < n_words:
        words.add("q" + "".join(rng.choice(letters) for _ in range(rng.randrange(5, 10))))
    return " ".join(sorted(words))


def write_keys(path, keys):
    """Length-prefixed records for the native floor."""
    with open(path, "wb") as f:
        for k in keys:
            f.write(len(k).to_bytes(4, "little"))
            f.write(k)


# The most frequent English words, most frequent first (a common word-frequency
# ranking); prose_text draws from them by a Zipf law over the rank.
COMMON_WORDS = """
the of and to a in is it you that he was for on are with as i his they be at one
have this from or had by hot word but what some we can out other were all there
when up use your how said an each she which do their time if will way about many
then them write would like so these her long make thing see him two has look more
day could go come did number sound no most people my over know water than call
first who may down side been now find any new work part take get place made live
where after back little only round man year came show every good me give our under
name very through just form sentence great think say help low line differ turn
cause much mean before move right boy old too same tell does set three want air
well also play small end put home read hand port large spell add even land here
must big high such follow act why ask men change went light kind off need house
picture try us again animal point mother world near build self earth father head
stand own page should country found answer school grow study still learn plant
cover food sun four between state keep eye never last let thought city tree cross
farm hard start might story saw far sea draw left late run don't while press close
night real life few north open seem together next white children begin got walk
example ease paper group always music those both mark often letter until mile river
car feet care second book carry took science eat room friend began idea fish
mountain stop once base hear horse cut sure watch color face wood main enough plain
girl usual young ready above ever red list though feel talk bird soon body dog
family direct pose leave song measure door product black short numeral class wind
question happen complete ship area half rock order fire south problem piece told
knew pass since top whole king space heard best hour better true during hundred
five remember step early hold west ground interest reach fast verb sing listen six
table travel less morning ten simple several vowel toward war lay against pattern
slow center love person money serve appear road map rain rule govern pull cold
notice voice unit power town fine certain fly fall lead cry dark machine note wait
plan figure star box noun field rest correct able pound done beauty drive stood
contain front teach week final gave green oh quick develop ocean warm free minute
strong special mind behind clear tail produce fact street inch multiply nothing
course stay wheel full force blue object decide surface deep moon island foot
system busy test record boat common gold possible plane stead dry wonder laugh
thousand ago ran check game shape equate hot miss brought heat snow tire bring yes
distant fill east paint language among
""".split()

_SENTENCE_END = (".", ".", ".", "?", "!")


def prose_text(text_bytes, names, seed=3, name_share=0.03):
    """English-like prose: words drawn by a Zipf law over COMMON_WORDS, in
    sentences and paragraphs, with `names` (str) inserted in their source
    spelling at `name_share` of the tokens. Short common words and phrases
    recur, as in real prose."""
    rng = random.Random(seed)
    cum = _zipf_cum(len(COMMON_WORDS), 1.0)
    out, size, sentence = [], 0, 0
    while size < text_bytes:
        words = rng.choices(COMMON_WORDS, cum_weights=cum, k=1024)
        for w in words:
            if rng.random() < name_share:
                w = rng.choice(names)
            if sentence == 0:
                w = w[:1].upper() + w[1:]
            sentence += 1
            tok = w
            if sentence > 6 and rng.random() < 0.12:
                tok += rng.choice(_SENTENCE_END)
                sentence = 0
                tok += "\n\n" if rng.random() < 0.08 else " "
            elif rng.random() < 0.05:
                tok += ", "
            else:
                tok += " "
            out.append(tok)
            size += len(tok.encode("utf-8"))
    return cut_text("".join(out), text_bytes)


_PLACE_PARTS = ("Saint", "San", "Santa", "Port", "Fort", "Lake", "Mount", "North", "South", "East",
                "West", "New", "Upper", "Lower", "Great", "Little", "Old")
_PLACE_LINKS = ("upon", "on", "de", "la", "del", "of", "the", "and", "am", "sur", "in")
_PLACE_TAILS = ("City", "County", "Springs", "Falls", "Bay", "Valley", "Heights", "Park", "Island",
                "River", "Beach", "Harbour", "Junction", "Village", "Township", "District")


def gazetteer(n_names=46000, seed=17, max_words=8):
    """Place-name-like entities of 1 to `max_words` words: made-up stems with
    the prefixes, links and tails of real place names (Port ..., ... upon ...,
    ... de la ..., ... Springs), most of 1 to 3 words and a tail of long ones.
    Returns (names, distinct keys)."""
    rng = random.Random(seed)
    taken = set()
    stems = _vocabulary(rng, max(3000, n_names // 3), (1, 2, 2), taken, accented_share=0.05)
    stems = [s[:1].upper() + s[1:] for s in stems]
    sizes = (1,) * 30 + (2,) * 35 + (3,) * 18 + (4,) * 8 + (5,) * 4 + (6,) * 2 + (7,) + (max_words,)
    names, keys, seen = [], [], set()
    while len(names) < n_names:
        n = rng.choice(sizes)
        words = [rng.choice(stems)]
        if n >= 2 and rng.random() < 0.35:
            words.insert(0, rng.choice(_PLACE_PARTS))
        while len(words) < n:
            r = rng.random()
            if len(words) + 2 <= n and r < 0.4:
                words += [rng.choice(_PLACE_LINKS), rng.choice(stems)]
            elif r < 0.6:
                words.append(rng.choice(_PLACE_TAILS))
            else:
                words.append(rng.choice(stems))
        words = words[:n]
        key = " ".join(words).lower().encode("utf-8")
        if key in seen:
            continue
        seen.add(key)
        names.append(" ".join(words))
        keys.append(key)
    return names, keys
