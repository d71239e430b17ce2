import sqlite3

import pytest

from vantrel_anpr.vantrel_anpr_server_db import ANPRDatabase


@pytest.fixture
def db_path(tmp_path):
    return tmp_path / "data" / "server_history.db"


@pytest.fixture
def db(db_path):
    return ANPRDatabase(str(db_path))


@pytest.fixture
def raw(db_path, db):
    """A plain sqlite3 connection on the same file, for arranging and inspecting rows."""
    conn = sqlite3.connect(db_path)
    yield conn
    conn.close()
