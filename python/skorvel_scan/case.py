"""Case policies: which occurrences found by the (case-insensitive) scan an
entity row keeps, comparing the occurrence's normalised, un-lowered text
with the row's. Both are compared without their spaces: a row keyed by a
tokenizer's cut of its name ("do n't" for "don't") holds the same letters,
and white space has no case, so what is left lines up on both sides.

- ignore: every occurrence (the scan's own answer);
- exact: the same characters, case included;
- smart: every capital of the row's is a capital in the text; its other
  characters match in either case ("Of" keeps "Of" and "OF", not "of";
  "iPhone" keeps "IPHONE"; "climate change" keeps any).

A capital is a character that lower() changes: upper and titlecase letters
(the digraph "ǅ" as well as "Ǆ").
"""
from typing import List, Optional, Set, Tuple

CASES = ("ignore", "exact", "smart")
IGNORE = "ignore"


def check_case(case: str) -> None:
    """Raises ValueError unless `case` is one of CASES."""
    if case not in CASES:
        raise ValueError("case must be one of %s, not %r" % (", ".join(CASES), case))


def letters(text: str) -> str:
    """`text`, normalised, without its white space."""
    return text if text.isalnum() else "".join(text.split())


def capitals(text: str) -> Tuple[str, Set[int]]:
    """(text.lower(), the set of positions in it that capitals lower to):
    positions in the lowered text, since "İ" lowers to two characters."""
    lowered: List[str] = []
    at = 0
    where: Set[int] = set()
    for ch in text:
        low = ch.lower()
        if low != ch:
            where.add(at)
        lowered.append(low)
        at += len(low)
    return "".join(lowered), where


class RowForm(object):
    """One entity row's letters, as a policy compares them."""
    __slots__ = ("letters", "lowered", "capitals")

    def __init__(self, row_letters: str) -> None:
        self.letters = row_letters
        self.lowered, where = capitals(row_letters)
        self.capitals = tuple(sorted(where))

    def keeps(self, case: str, found: str) -> bool:
        """Whether this row keeps, under `case` (exact or smart), an
        occurrence whose letters are `found`."""
        if found == self.letters:
            return True
        if case == "smart" and not self.capitals:
            return True
        lowered = found.lower()
        if len(lowered) != len(found):
            # "İ": positions in the lowered text are not the text's.
            lowered, capital_at = capitals(found)
            where: Optional[Set[int]] = capital_at
        else:
            where = None
        # Letters that do not lower alike (a key given in place of the name
        # that spells something else) cannot be compared: kept, as by ignore.
        if lowered != self.lowered:
            return True
        if case == "exact":
            return False
        if where is None:
            for at in self.capitals:
                if found[at] == lowered[at]:
                    return False
            return True
        return where.issuperset(self.capitals)
