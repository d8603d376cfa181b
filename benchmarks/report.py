"""A report printed as it grows and written as Markdown at the end, and the
number formats its tables use."""


class Report(object):
    """Also keeps every table as data, under the heading it follows: the
    figures a results file holds for `publish` (`figures()`)."""

    def __init__(self):
        self.parts = []
        self.tables = []
        self.section = ""

    def heading(self, text):
        self.section = text
        self.parts.append("\n## %s\n" % text)
        print("\n## %s" % text, flush=True)

    def note(self, text):
        self.parts.append("\n" + text + "\n")
        print("\n" + text, flush=True)

    def table(self, header, rows):
        cells = [list(map(str, header))] + [[str(c) for c in r] for r in rows]
        self.tables.append({"section": self.section, "header": cells[0], "rows": cells[1:]})
        widths = [max(len(r[i]) for r in cells) for i in range(len(header))]

        def line(r):
            return "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"
        lines = [line(cells[0]), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
        lines += [line(r) for r in cells[1:]]
        text = "\n" + "\n".join(lines) + "\n"
        self.parts.append(text)
        print(text, end="", flush=True)

    def targets(self, rows):
        """rows: (target, measured, met)."""
        self.heading("Targets")
        self.table(["target", "measured", "met"], [(a, b, "yes" if ok else "NO") for a, b, ok in rows])

    def figures(self):
        return {"tables": self.tables}

    def write(self, path, title):
        with open(path, "w") as f:
            f.write("# %s\n" % title)
            f.write("".join(self.parts))


def ms(s):
    return "n/a" if s is None else "%.1f" % (s * 1e3)


def ratio(a, b):
    return "n/a" if a is None or b is None or b == 0 else "%.2fx" % (a / b)


def mbps(nbytes, s):
    return None if s is None else nbytes / s / 1e6


def short_count(n):
    return "%gM" % (n / 1e6) if n >= 1000000 else "%gk" % (n / 1e3)
