"""Wheel archives for scripts/wheels.sh, written with the standard library.

    wheelfile.py assemble OUT_DIR TAG STAGING METADATA LICENSE
        A wheel from an installed tree (`cmake --install --prefix STAGING`):
        for interpreters the build backend does not run on. METADATA is the
        sdist's PKG-INFO, so every wheel of a release says the same.
    wheelfile.py add WHEEL ARCNAME FILE
        Rewrites WHEEL with FILE stored as ARCNAME and RECORD brought up to date.

Both write RECORD with a sha256 and size for every file, as pip checks.
"""
import base64
import email.parser
import hashlib
import os
import sys
import zipfile

GENERATOR = "skorvel scripts/wheelfile.py"


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "%s,sha256=%s,%d" % (name, digest.decode("ascii"), len(data))


def entry(name, mode):
    info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
    info.external_attr = ((mode & 0xFFFF) or 0o100644) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def write_wheel(path, files, dist_info):
    """files: (arcname, bytes, mode) in order; RECORD goes last."""
    record = [record_line(name, data) for name, data, _ in files]
    record.append("%s/RECORD,," % dist_info)
    tmp = path + ".part"
    with zipfile.ZipFile(tmp, "w") as zf:
        for name, data, mode in files:
            zf.writestr(entry(name, mode), data)
        zf.writestr(entry(dist_info + "/RECORD", 0o100644),
                    ("\n".join(record) + "\n").encode("utf-8"))
    os.replace(tmp, path)


def assemble(out_dir, tag, staging, metadata_path, license_path):
    with open(metadata_path, "rb") as fh:
        metadata = fh.read()
    meta = email.parser.BytesParser().parsebytes(metadata, headersonly=True)
    name, version = meta["Name"], meta["Version"]
    if not name or not version:
        raise SystemExit("%s has no Name or Version" % metadata_path)
    dist = name.replace("-", "_")
    dist_info = "%s-%s.dist-info" % (dist, version)

    files = []
    for top, dirs, names in os.walk(staging):
        dirs.sort()
        for fname in sorted(names):
            full = os.path.join(top, fname)
            arc = os.path.relpath(full, staging).replace(os.sep, "/")
            with open(full, "rb") as fh:
                files.append((arc, fh.read(), os.stat(full).st_mode))
    if not any(arc.endswith(".so") and "/" not in arc for arc, _, _ in files):
        raise SystemExit("no extension module at the top of %s" % staging)

    wheel_meta = ("Wheel-Version: 1.0\nGenerator: %s\nRoot-Is-Purelib: false\nTag: %s\n"
                  % (GENERATOR, tag)).encode("ascii")
    with open(license_path, "rb") as fh:
        license_text = fh.read()
    files += [
        (dist_info + "/METADATA", metadata, 0o100644),
        (dist_info + "/WHEEL", wheel_meta, 0o100644),
        (dist_info + "/licenses/" + os.path.basename(license_path), license_text, 0o100644),
    ]
    path = os.path.join(out_dir, "%s-%s-%s.whl" % (dist, version, tag))
    write_wheel(path, files, dist_info)
    print(path)


def add(wheel, arcname, src):
    with zipfile.ZipFile(wheel) as zf:
        infos = zf.infolist()
        records = [i.filename for i in infos if i.filename.endswith(".dist-info/RECORD")]
        if len(records) != 1:
            raise SystemExit("%s: expected one RECORD, found %r" % (wheel, records))
        dist_info = records[0].rsplit("/", 1)[0]
        files = [(i.filename, zf.read(i), i.external_attr >> 16) for i in infos
                 if not i.filename.endswith("/") and i.filename != records[0]
                 and i.filename != arcname]
    with open(src, "rb") as fh:
        new = (arcname, fh.read(), 0o100644)
    # The dist-info stays at the end, where installers expect to find it.
    at = next((n for n, f in enumerate(files) if f[0].startswith(dist_info + "/")), len(files))
    files.insert(at, new)
    write_wheel(wheel, files, dist_info)


def main(argv):
    if len(argv) == 6 and argv[0] == "assemble":
        assemble(*argv[1:])
    elif len(argv) == 4 and argv[0] == "add":
        add(*argv[1:])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
