"""A history database with some of its operations failing as SQLite's do when the file stays busy
past the busy time-out, or with another error of SQLite's, or with its file locked by another
connection from right after one operation; it notes the operations called."""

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
            result = attribute(*args, **kwargs)
            self.done(name)
            return result
        return call

    def done(self, name):
        """Called once an operation has gone through."""


class LockedAfter(Busy):
    """The database file locked by another connection from right after `operation` until
    `release()`: `begin` is "BEGIN IMMEDIATE" (a write lock, which readers pass) or "BEGIN EXCLUSIVE"."""

    def __init__(self, db, path, operation, begin):
        super().__init__(db)
        self.path, self.operation, self.begin = path, operation, begin
        self.holder = None

    def done(self, name):
        if name == self.operation and self.holder is None:
            self.holder = sqlite3.connect(self.path, isolation_level=None)
            self.holder.execute(self.begin)

    def release(self):
        if self.holder is not None:
            self.holder.close()
