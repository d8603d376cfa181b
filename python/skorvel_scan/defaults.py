"""The defaults the Tagger, the command and the spaCy component share,
declared once: a list built one way is scanned the same way by each."""

# Punctuation becomes space, one for one: prose cuts names at commas and
# full stops, so "Paris," is the word "Paris".
NORMALISE = "punctuation"
# An entity's capitals must be capitals in the text; its small letters match
# either case ("Of" finds "Of" and "OF", never "of").
CASE = "smart"
