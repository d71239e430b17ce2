"""A history database with one of its operations failing as SQLite's do when the file stays busy
past the busy time-out."""

import sqlite3


class Busy:
    def __init__(self, db, failing):
        self.db, self.failing = db, failing

    def __getattr__(self, name):
        if name == self.failing:
            def fail(*args, **kwargs):
                raise sqlite3.OperationalError("database is locked")
            return fail
        return getattr(self.db, name)
