"""Stand-ins for an entity or a text that are not str: each call the module
makes on them is logged, and encode hands back whatever it was given."""


class Bytes(bytes):
    pass


class Stage(object):
    """The result of ``lower()``: ``strip()`` returns itself, ``encode`` the given value."""

    def __init__(self, encoded, log):
        self.encoded = encoded
        self.log = log

    def strip(self, *args):
        self.log.append(("strip", args))
        return self

    def encode(self, *args):
        self.log.append(("encode", args))
        return self.encoded


class KeyOnly(object):
    """An entity without ``split``, or a text: ``lower()`` gives a Stage."""

    def __init__(self, encoded):
        self.encoded = encoded
        self.log = []

    def lower(self, *args):
        self.log.append(("lower", args))
        return Stage(self.encoded, self.log)


class Encoder(KeyOnly):
    def __init__(self, encoded, parts=("w",)):
        KeyOnly.__init__(self, encoded)
        self.parts = parts

    def split(self, *args):
        self.log.append(("split", args))
        return self.parts
