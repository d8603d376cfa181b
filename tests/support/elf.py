"""What a shared object asks of the libraries it loads, read from its bytes:
the 64-bit little-endian ELF of x86-64 Linux, the only one the wheels are for.

``needed_versions(data)`` maps each library named in the version-needed
section (.gnu.version_r) to the set of symbol versions it must provide, e.g.
``{"libc.so.6": {"GLIBC_2.2.5", "GLIBC_2.14"}}``. ``unversioned_imports(data)``
lists the undefined dynamic symbols that name no version: the dynamic linker
looks those up in every library, so one that the target's libraries lack
fails only at load time (Python's own C API is looked up so, by design).
"""
import re
import struct

SHT_DYNSYM = 11
STB_WEAK = 2
SHT_GNU_VERSYM = 0x6FFFFFFF
SHT_GNU_VERNEED = 0x6FFFFFFE


def _sections(data):
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError("not a 64-bit little-endian ELF file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = []
    for i in range(shnum):
        (_name, kind, _flags, _addr, offset, size, link, _info, _align,
         entsize) = struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
        sections.append({"type": kind, "offset": offset, "size": size, "link": link,
                         "entsize": entsize})
    return sections


def _string(data, table, index):
    start = table["offset"] + index
    return data[start:data.index(b"\0", start)].decode("ascii")


def needed_versions(data):
    sections = _sections(data)
    found = {}
    for sec in sections:
        if sec["type"] != SHT_GNU_VERNEED:
            continue
        strings = sections[sec["link"]]
        at = sec["offset"]
        while True:
            _version, count, file_name, aux, following = struct.unpack_from("<HHIII", data, at)
            versions = found.setdefault(_string(data, strings, file_name), set())
            entry = at + aux
            for _ in range(count):
                _hash, _flags, _other, name, step = struct.unpack_from("<IHHII", data, entry)
                versions.add(_string(data, strings, name))
                entry += step
            if not following:
                break
            at += following
    return found


def unversioned_imports(data):
    sections = _sections(data)
    symtab = next((s for s in sections if s["type"] == SHT_DYNSYM), None)
    versym = next((s for s in sections if s["type"] == SHT_GNU_VERSYM), None)
    if symtab is None:
        return []
    strings = sections[symtab["link"]]
    names = []
    for i in range(1, symtab["size"] // symtab["entsize"]):
        name, info, _other, shndx = struct.unpack_from(
            "<IBBH", data, symtab["offset"] + i * symtab["entsize"])
        version = (struct.unpack_from("<H", data, versym["offset"] + 2 * i)[0] & 0x7FFF
                   if versym else 0)
        # Undefined and strong (a weak one may stay unresolved); versym 0
        # and 1 ask for no version.
        if shndx == 0 and name and info >> 4 != STB_WEAK and version <= 1:
            names.append(_string(data, strings, name))
    return sorted(names)


def version_key(version):
    """("GLIBC", (2, 17)) for "GLIBC_2.17"."""
    m = re.match(r"([A-Z]+)_(\d+(?:\.\d+)*)$", version)
    if not m:
        raise ValueError("not a symbol version: %r" % version)
    return m.group(1), tuple(int(x) for x in m.group(2).split("."))
