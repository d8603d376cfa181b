"""Normalisation applied alike to entities and to texts, with a map from
positions in the normalised text back to the original.

Modes (combined with commas, applied in this order):

- nfkc: compatibility forms folded ("ﬁ" -> "fi", "①" -> "1", full-width
  letters to plain ones);
- casefold: str.casefold ("Straße" -> "strasse");
- accents: combining marks dropped after decomposition ("São" -> "Sao");
- punctuation: every Unicode punctuation character (categories P*), the
  symbols in SYMBOLS and every Unicode space other than the four the scan
  splits at become a space, one for one, so lengths never change.

"none" is no normalisation: the text is scanned as it is, as find_all does.
nfkc, casefold and accents work on clusters (a character and the combining
marks after it), so every normalised character comes from one cluster of
the original and maps back to it.
"""
import re
import unicodedata
from typing import Callable, Dict, Iterable, List, Optional, Sequence, Tuple, cast
from itertools import accumulate, compress, count
from operator import mul

from .errors import ScanError

ORDER = ("nfkc", "casefold", "accents", "punctuation")
NONE = "none"
# Symbols that prose uses as punctuation. Other symbols ("+", "$", "©")
# stay, so that "C++" keeps its pluses and "£5" its pound.
SYMBOLS = "|~^`<>=\u00b4\u00a6\u00a8\u00b8\u2022"
# The scan splits words at these and only these.
_DELIMITERS = " \t\n\r"
# Where each normalised character comes from: (starts, ends), or None
# when positions are the text's own.
Origin = Optional[Tuple[List[int], List[int]]]

_SCAN_SPACES = re.compile("[ \t\n\r]+")


def parse_modes(value: Optional[str]) -> str:
    """The canonical name of a normalisation given as "punctuation,casefold"
    (any order, "none" alone for none). Raises ScanError for an unknown mode."""
    words = [w.strip().lower() for w in (value or NONE).split(",") if w.strip()]
    unknown = [w for w in words if w not in ORDER and w != NONE]
    if unknown:
        raise ScanError("unknown normalisation %r (choose from none, %s)"
                        % (unknown[0], ", ".join(ORDER)))
    if NONE in words and len(words) > 1:
        raise ScanError('"none" cannot be combined with other normalisations')
    chosen = [m for m in ORDER if m in words]
    return ",".join(chosen) if chosen else NONE


_EXTRA_BLANKS = "\x0b\x0c\x1c\x1d\x1e\x1f\x85"


def blanked(ch: str) -> bool:
    """Whether the punctuation mode turns `ch` into a space."""
    category = unicodedata.category(ch)
    return (category[0] == "P" or ch in SYMBOLS or (category[0] == "Z" and ch != " ")
            or ch in _EXTRA_BLANKS)


def _strip_accents(text: str) -> str:
    decomposed = unicodedata.normalize("NFD", text)
    return unicodedata.normalize("NFC", "".join(c for c in decomposed
                                                if not unicodedata.combining(c)))


class _Folds(Dict[str, str]):
    """A cluster -> the cluster folded by the steps, each worked out at first
    sight: a pure function's memo, bounded."""
    __slots__ = ("steps",)

    def __init__(self, steps: Sequence[Callable[[str], str]]) -> None:
        dict.__init__(self)
        self.steps = steps

    def __missing__(self, piece: str) -> str:
        folded = piece
        for step in self.steps:
            folded = step(folded)
        if len(self) < _SEEN_MAX:
            self[piece] = folded
        return folded


# Characters above ASCII met so far, and whether each is a combining mark.
_SEEN_COMBINING: Dict[str, bool] = {}


def _marks_in(text: str) -> List[str]:
    """The combining marks `text` holds, escaped for a character class."""
    seen = _SEEN_COMBINING
    marks: List[str] = []
    for ch in set(text):
        if ch > "\x7f":
            mark = seen.get(ch)
            if mark is None:
                mark = unicodedata.combining(ch) != 0
                if len(seen) < _SEEN_MAX:
                    seen[ch] = mark
            if mark:
                marks.append(ch)
    marks.sort()  # one pattern, compiled once, for texts with the same marks
    return [re.escape(ch) for ch in marks]


class Normaliser(object):
    """One normalisation (a name parse_modes gives). normalise(text) gives
    (normalised text, origin), where origin is None when positions in the
    normalised text are positions in `text`, else a pair of lists (starts,
    ends): normalised character j comes from text[starts[j]:ends[j]]."""

    def __init__(self, modes: Optional[str] = NONE) -> None:
        self.name = parse_modes(modes)
        chosen = self.name.split(",")
        # Whether the last step blanks punctuation (a scan can do that
        # itself: see fold), and whether there are steps before it.
        self.blanks_punctuation = "punctuation" in chosen
        self.folds = any(m != "punctuation" for m in chosen if m != NONE)
        steps: List[Callable[[str], str]] = []
        if "nfkc" in chosen:
            steps.append(lambda s: unicodedata.normalize("NFKC", s))
        if "casefold" in chosen:
            steps.append(str.casefold)
        if "accents" in chosen:
            steps.append(_strip_accents)
        self._steps = steps
        self._lowers = "casefold" in chosen
        self._folds = _Folds(steps)

    def __reduce__(self) -> Tuple[type, Tuple[str]]:
        return (Normaliser, (self.name,))

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Normaliser) and other.name == self.name

    def __ne__(self, other: object) -> bool:
        return not self == other

    def __hash__(self) -> int:
        return hash(self.name)

    def __repr__(self) -> str:
        return "Normaliser(%r)" % self.name

    def _clusters(self, text: str) -> Tuple[List[str], List[str], bool]:
        """The clusters of `text` (a list of str) and each folded, and
        whether any holds more than one character."""
        marks = _marks_in(text)
        if marks:
            # A character and the marks after it, but for a delimiter: the
            # scan splits there, so marks after one open the next word as a
            # cluster of their own (no delimiter composes with a mark).
            clusters = re.findall("[^ \t\n\r][%s]*|[\\s\\S]" % "".join(marks), text)
        else:
            clusters = list(text)
        return clusters, list(map(self._folds.__getitem__, clusters)), bool(marks)

    def _cluster_fold(self, text: str) -> Tuple[str, Origin]:
        clusters, folded, marked = self._clusters(text)
        out = "".join(folded)
        flens = list(map(len, folded))
        clens = list(map(len, clusters)) if marked else None
        # The clusters that are not one character folded to one; the others
        # map one for one.
        odd = list(compress(count(), map((1).__ne__, map(mul, cast(List[int], clens), flens)
                                          if marked else flens)))
        if not odd:
            return out, None
        ends_at = list(accumulate(cast(List[int], clens))) if marked else None
        starts: List[int] = []
        ends: List[int] = []
        done = 0
        for i in odd + [len(clusters)]:
            if i > done:
                first = done if ends_at is None else ends_at[done] - 1
                starts.extend(range(first, first + i - done))
                ends.extend(range(first + 1, first + i - done + 1))
            if i == len(clusters):
                break
            piece, fold = clusters[i], folded[i]
            end = i + 1 if ends_at is None else ends_at[i]
            at = end - len(piece)
            if fold == piece:
                # Left as it was: each character is its own origin.
                starts.extend(range(at, end))
                ends.extend(range(at + 1, end + 1))
            else:
                starts.extend([at] * len(fold))
                ends.extend([end] * len(fold))
            done = i + 1
        return out, (starts, ends)

    def fold(self, text: str) -> Tuple[str, Origin]:
        """normalise(text) but for the punctuation step: lengths are kept by
        that step, so the origin is the same."""
        origin: Origin = None
        if self._steps:
            if _is_ascii(text):
                # nfkc and accents leave ASCII alone; casefold is lower there.
                if self._lowers:
                    text = text.lower()
            else:
                text, origin = self._cluster_fold(text)
        return text, origin

    def fold_text(self, text: str) -> str:
        """fold(text)[0], without the origin."""
        if not self._steps:
            return text
        if _is_ascii(text):
            return text.lower() if self._lowers else text
        return "".join(self._clusters(text)[1])

    def normalise(self, text: str) -> Tuple[str, Origin]:
        text, origin = self.fold(text)
        if self.blanks_punctuation:
            text = blank_punctuation(text)
        return text, origin

    def key(self, entity: str) -> str:
        """The key `entity` is stored under, by the gazetteer and the
        payload store alike: normalised, its words joined by single spaces
        (a normalised entity may hold several spaces where punctuation
        was), lower-cased as the scan lowers and stripped of every white
        space at its ends, as the gazetteer strips what it is given (a
        no-break space the scan does not split at, for one). "" when no
        word is left."""
        text = self.normalise(entity)[0]
        return " ".join(w for w in _SCAN_SPACES.split(text) if w).lower().strip()

    def keys(self, entities: Iterable[str]) -> List[str]:
        """[self.key(e) for e in entities] (a list), faster."""
        entities = list(entities)
        if self.name == "punctuation":
            keys = _keys_in_one_pass(entities)
            if keys is not None:
                return keys
        return [self.key(e) for e in entities]


def _keys_in_one_pass(names: Sequence[str]) -> Optional[List[str]]:
    """Normaliser("punctuation").key of each name, the names joined into one
    text: a call per name costs more than the work. Blanked characters and
    the scan's delimiters become spaces, runs of spaces are folded and the
    lines stripped (a key's words are joined by one space), and lowering
    comes last, as in key(). None when a name holds a line feed, which
    would cut the text elsewhere."""
    if not names:
        return []
    data = "\n".join(names).encode("utf-8", "surrogatepass")
    if data.count(b"\n") != len(names) - 1:
        return None
    # The characters above ASCII, classified once each: only non-word ones
    # (\W) can be blanked, and they are few.
    wide = data.translate(None, _ASCII).decode("utf-8", "surrogatepass")
    marks = sorted(ch for ch in set(re.findall(r"\W", wide)) if blanked(ch))
    text = data.translate(_ASCII_KEY_BYTES).decode("utf-8", "surrogatepass")
    if marks:
        text = re.sub("[%s]" % "".join(re.escape(ch) for ch in marks), " ", text)
    text = re.sub("  +", " ", text)
    if wide:
        text = text.lower()
    # Only spaces are left to strip: every other str whitespace is blanked.
    return list(map(str.strip, text.split("\n")))


def _encodes_as_ascii(text: str) -> bool:
    try:
        text.encode("ascii")
    except UnicodeEncodeError:
        return False
    return True


# str.isascii reads a flag (3.7 and newer).
_is_ascii: Callable[[str], bool] = getattr(str, "isascii", _encodes_as_ascii)
# bytes.translate of ASCII is many times faster than str.translate, which
# looks up every character in a dict (~10 MB/s).
_ASCII_BYTES = bytes(32 if b < 128 and blanked(chr(b)) else b for b in range(256))
# For keys: also the scan's other delimiters (tab, CR) blanked and ASCII
# capitals lowered.
_ASCII_KEY_BYTES = bytes(32 if b in (9, 13) else ord(chr(b).lower()) if 65 <= b <= 90 else c
                         for b, c in enumerate(_ASCII_BYTES))
_ASCII = bytes(range(128))
# Characters above ASCII met so far, and whether each is blanked: classified
# at first sight instead of all 1.1 million code points at start-up. A pure
# function's memo, bounded.
_SEEN_BLANKED: Dict[str, bool] = {}
_SEEN_MAX = 1 << 16


def blank_punctuation(text: str) -> str:
    """`text` with what the punctuation mode blanks turned into spaces."""
    if _is_ascii(text):
        return text.encode("ascii").translate(_ASCII_BYTES).decode("ascii")
    seen = _SEEN_BLANKED
    present: List[str] = []
    for ch in set(text):
        if ch > "\x7f":
            is_blanked = seen.get(ch)
            if is_blanked is None:
                is_blanked = blanked(ch)
                if len(seen) < _SEEN_MAX:
                    seen[ch] = is_blanked
            if is_blanked:
                present.append(ch)
    present.sort()  # one pattern, compiled once, for texts with the same marks
    # UTF-8 leaves ASCII bytes ASCII: those are blanked as bytes, and the
    # few other characters to blank by a pattern of just those.
    text = text.encode("utf-8", "surrogatepass").translate(_ASCII_BYTES).decode(
        "utf-8", "surrogatepass")
    if present:
        text = re.sub("[%s]" % "".join(re.escape(ch) for ch in present), " ", text)
    return text

