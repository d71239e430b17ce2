"""Files of another owner, for writers that must keep a file's owner and never loosen its mode."""

import os
import stat

# Run as root, the file is given to another user to show that it stays theirs.
OTHER_OWNER = (65534, 65534) if os.geteuid() == 0 else (os.getuid(), os.getgid())


def foreign_file(path, text, mode):
    """Writes `text` to `path` (making its folder) and gives it to OTHER_OWNER with `mode`."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    os.chown(path, *OTHER_OWNER)
    os.chmod(path, mode)
    return path


def owner_and_mode(path):
    info = os.stat(path)
    return info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)
