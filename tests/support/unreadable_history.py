"""History files that SQLite opens but cannot read, as a start meets them: a file that is not a
database (the configuration itself, say) and a damaged database."""

import sqlite3

# What SQLite says of each.
NOT_A_DATABASE = "file is not a database"
DAMAGED = "database disk image is malformed"


def damaged_database(path):
    """A history database whose schema page is overwritten."""
    db = sqlite3.connect(path)
    with db:
        db.execute("CREATE TABLE detections (id INTEGER PRIMARY KEY)")
    db.close()
    with open(path, "r+b") as file:
        file.seek(100)
        file.write(b"\xff" * 100)
    return path
