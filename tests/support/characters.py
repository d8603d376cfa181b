"""Characters the tables and the property tests draw on: the split of a text
and the host's own idea of white space differ, and so do ASCII and Latin-1."""
import sys

# The four characters find_all splits a text at.
DELIMITERS = " \t\n\r"
# The other ASCII characters str.split() splits at; find_all keeps them in words.
ASCII_SPACE_NOT_DELIMITER = "\x0b\x0c\x1c\x1d\x1e\x1f"
# Every ASCII character str.split() splits at.
ASCII_WHITESPACE = DELIMITERS + ASCII_SPACE_NOT_DELIMITER
# Non-ASCII characters str.split() splits at: next line, no-break space, line
# separator, ideographic space.
NON_ASCII_WHITESPACE = "\x85\xa0\u2028\u3000"

ASCII_ALL = "".join(chr(i) for i in range(128))
# U+0000 to U+00FF.
LATIN1_ALL = "".join(chr(i) for i in range(256))
# U+0080 to U+00FF: Latin-1 without its ASCII half.
LATIN1_NON_ASCII = "".join(chr(i) for i in range(128, 256))


def punctuation_table():
    """The str.translate table of every code point the punctuation
    normalisation blanks: the rule whole, where the scan classifies only the
    characters it meets."""
    from skorvel_scan.normalise import blanked
    return dict((code, " ") for code in range(sys.maxunicode + 1) if blanked(chr(code)))
