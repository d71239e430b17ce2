"""A history database with some of its operations failing as SQLite's do when the file stays busy
past the busy time-out, or with another error of SQLite's; it notes the operations called."""

import sqlite3

SQLITE_BUSY, SQLITE_IOERR = 5, 10


def sqlite_error(message="database is locked", code=SQLITE_BUSY):
    error = sqlite3.OperationalError(message)
    error.sqlite_errorcode = code
    return error


class Busy:
    def __init__(self, db, *failing, error=sqlite_error):
        self.db, self.failing, self.error = db, failing, error
        self.called = []

    def __getattr__(self, name):
        attribute = getattr(self.db, name)
        if not callable(attribute):
            return attribute

        def call(*args, **kwargs):
            self.called.append(name)
            if name in self.failing:
                raise self.error()
            return attribute(*args, **kwargs)
        return call
