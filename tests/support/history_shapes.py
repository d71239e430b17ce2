"""History files of the shapes a start meets, and SQLite's words for those that the server cannot
use: a file that is not a database (the configuration itself, say), a damaged database, another
program's database with a table of the server's name, a database that another connection keeps
locked, and a pipe; and the server's own earlier history while another connection writes to it."""

import contextlib
import os
import sqlite3

NOT_A_DATABASE = "file is not a database"
DAMAGED = "database disk image is malformed"
FOREIGN = "no such column: timestamp"
LOCKED = "database is locked"
NOT_REGULAR = "not a regular file"

# The server's own history as its earlier versions made it, with a row in each table: the columns
# added since come at its next start.
EARLIER_HISTORY = """
    CREATE TABLE detections (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL,
        num_plates INTEGER DEFAULT 0, plates TEXT, confidences TEXT, bboxes TEXT, processing_time REAL,
        detector_time REAL, ocr_time REAL, image_path TEXT, thumbnail_path TEXT, success INTEGER DEFAULT 1);
    CREATE TABLE watchlist (id INTEGER PRIMARY KEY AUTOINCREMENT, plate TEXT NOT NULL,
        label TEXT DEFAULT '', created_at TEXT NOT NULL);
    CREATE TABLE alerts (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, plate TEXT NOT NULL,
        watchlist_label TEXT DEFAULT '', detection_id INTEGER, confidence REAL);
    INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes)
        VALUES ('2024-01-01T10:00:00', 1, '["OLD1"]', '[80]', '[[1, 2, 3, 4]]');
    INSERT INTO watchlist (plate, label, created_at) VALUES ('OLD1', 'old', '2024-01-01T09:00:00');
    INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence)
        VALUES ('2024-01-01T10:00:01', 'OLD1', 'old', 1, 80.0);
"""


def database(path, script):
    """A database made by `script`."""
    db = sqlite3.connect(path)
    db.executescript(script)
    db.close()
    return path


def damaged_database(path):
    """A history database whose schema page is overwritten."""
    database(path, "CREATE TABLE detections (id INTEGER PRIMARY KEY)")
    with open(path, "r+b") as file:
        file.seek(100)
        file.write(b"\xff" * 100)
    return path


def foreign_database(path):
    """Another program's database, with a table named detections of its own."""
    return database(path, "CREATE TABLE detections (id INTEGER PRIMARY KEY, x TEXT); INSERT INTO detections (x) "
                          "VALUES ('theirs')")


def pipe(path):
    os.mkfifo(path)
    return path


@contextlib.contextmanager
def held(path, begin):
    """The database at `path` with another connection in a transaction begun by `begin` until the
    block ends or the connection it yields is closed."""
    holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    holder.execute(begin)
    try:
        yield holder
    finally:
        holder.close()


def write_locked(path):
    """The database at `path`, with another connection holding its write lock (BEGIN IMMEDIATE, as a
    writer in the middle of a transaction)."""
    return held(path, "BEGIN IMMEDIATE")


def locked(path):
    """A database that another connection holds under BEGIN EXCLUSIVE."""
    database(path, "CREATE TABLE theirs (x)")
    return held(path, "BEGIN EXCLUSIVE")
