"""Archives built at test time: tar.gz and zip files held in memory."""

import io
import stat
import tarfile
import zipfile

VERSION_OK = b'#!/bin/sh\necho "version: 7000 (test build)"\n'


def tar_gz(members):
    """members: list of (name, kind, payload): kind "file" (bytes), "dir", "symlink" (target),
    "hardlink" (target), "fifo", "chr"; files are executable."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, kind, payload in members:
            info = tarfile.TarInfo(name)
            if kind == "file":
                info.size = len(payload)
                info.mode = 0o4777 if name.endswith("-setuid") else 0o755
                tar.addfile(info, io.BytesIO(payload))
                continue
            info.type = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE,
                         "fifo": tarfile.FIFOTYPE, "chr": tarfile.CHRTYPE}[kind]
            if kind in ("symlink", "hardlink"):
                info.linkname = payload
            tar.addfile(info)
    return buf.getvalue()


def zip_bytes(members):
    """members: list of (name, bytes) for files and (name, text, "symlink") for symbolic links;
    link texts are deflated, so a long one still makes a small archive."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as archive:
        for name, payload, *kind in members:
            info = zipfile.ZipInfo(name)
            if kind == ["symlink"]:
                info.create_system = 3
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                payload = payload.encode()
            archive.writestr(info, payload)
    return buf.getvalue()
