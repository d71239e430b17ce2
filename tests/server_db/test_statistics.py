from datetime import datetime, timedelta

import pytest
from history_rows import add, set_timestamp


def test_empty_table_gives_zeros(db):
    stats = db.get_statistics()
    assert list(stats.items()) == [("total_detections", 0), ("successful_detections", 0),
                                   ("failed_detections", 0), ("total_plates_found", 0),
                                   ("avg_processing_sec", 0)]
    assert type(stats["avg_processing_sec"]) is int
    assert db.get_hourly_stats() == [] and db.get_top_plates() == []


def test_totals(db, raw):
    add(db, ["A", "B"], processing_time=0.1)
    add(db, ["C"], processing_time=0.2, success=False)
    add(db, [], [], processing_time=0.123456)
    add(db, ["D"], processing_time=None)
    stats = db.get_statistics()
    assert stats == {"total_detections": 4, "successful_detections": 2, "failed_detections": 2,
                     "total_plates_found": 4,
                     "avg_processing_sec": round((0.1 + 0.2 + 0.123456) / 3, 4)}


@pytest.mark.parametrize("times, expected", [([0.00005, 0.00005], 0.0001), ([0.00015], 0.0001), ([1.23456], 1.2346)])
def test_average_rounds_like_python(db, times, expected):
    for t in times:
        add(db, processing_time=t)
    assert db.get_statistics()["avg_processing_sec"] == round(sum(times) / len(times), 4) == expected


def test_hourly_buckets(db, raw):
    now = datetime.now()
    stamps = [now - timedelta(hours=30), now - timedelta(hours=2, minutes=1), now - timedelta(hours=2),
              now - timedelta(minutes=1)]
    for i, stamp in enumerate(stamps):
        row_id = add(db, ["P"] * (i + 1))
        set_timestamp(raw, "detections", row_id, stamp.isoformat())
    hour = "%Y-%m-%dT%H:00:00"
    expected = {}
    for i, stamp in enumerate(stamps[1:], start=1):
        key = stamp.strftime(hour)
        count, plates = expected.get(key, (0, 0))
        expected[key] = (count + 1, plates + i + 1)
    buckets = db.get_hourly_stats()
    assert [list(b) for b in buckets] == [["hour", "count", "plates"]] * len(buckets)
    assert [(b["hour"], b["count"], b["plates"]) for b in buckets] == sorted(
        (k, c, p) for k, (c, p) in expected.items())
    assert sum(b["count"] for b in db.get_hourly_stats(hours=48)) == 4
    assert db.get_hourly_stats(hours=0) == [] and db.get_hourly_stats(hours=-3) == []


def test_top_plates_rank_by_count_then_recency(db, raw):
    plan = [["OLD"], ["B", "A"], ["A"], ["B"], ["c", "C"], ["B", "B"], ["A"]]  # oldest first
    for i, plates in enumerate(plan):
        row_id = add(db, plates)
        set_timestamp(raw, "detections", row_id, f"2024-01-01T00:00:{i:02d}")
    row_id = add(db, ["JUNK"])
    raw.execute("UPDATE detections SET plates = 'not json', timestamp = '2024-01-01T00:01:00' WHERE id = ?",
                (row_id,))
    raw.commit()
    top = db.get_top_plates(limit=10)
    assert top == [{"plate": "B", "count": 4}, {"plate": "A", "count": 3}, {"plate": "c", "count": 1},
                   {"plate": "C", "count": 1}, {"plate": "OLD", "count": 1}]
    assert db.get_top_plates() == top[:5]
    assert db.get_top_plates(limit=1) == top[:1]
    assert db.get_top_plates(limit=0) == []


def test_top_plates_window_is_the_newest_500_with_plates(db, raw):
    raw.executemany("INSERT INTO detections (timestamp, num_plates, plates) VALUES (?, ?, ?)",
                    [("2024-01-01T00:00:00", 1, '["ANCIENT"]')] * 3 +
                    [(f"2024-02-01T00:{i // 60:02d}:{i % 60:02d}", 1, '["RECENT"]') for i in range(500)] +
                    [("2024-03-01T00:00:00", 0, '["EMPTY"]')] * 5)
    raw.commit()
    assert db.get_top_plates() == [{"plate": "RECENT", "count": 500}]


# Plate counts of the rows of one hour, and the sum that the statistics and the chart give for them:
# SUM's integer where the sum fits 64 bits, whatever the order of the rows, otherwise the float sum
# that SQLite's total() gives, never an error.
PLATE_SUMS = {
    "small counts": ([1, 2], 3),
    "the largest count alone": ([2**63 - 1], 2**63 - 1),
    "past the largest integer": ([2**63 - 1, 1], float(2**63)),
    "past the smallest integer": ([-2**63, -1], float(-2**63 - 1)),
    "two halves of the range": ([2**62, 2**62], float(2**63)),
    "back within the range": ([2**63 - 1, 1, -5], 2**63 - 5),
    "a real among them": ([2**63 - 1, 0.5], float(2**63 - 1) + 0.5),
}


@pytest.mark.parametrize("case", PLATE_SUMS)
def test_plate_sums_never_fail(db, raw, case):
    counts, expected = PLATE_SUMS[case]
    now = datetime.now()
    raw.executemany("INSERT INTO detections (timestamp, num_plates, plates) VALUES (?, ?, '[]')",
                    [(now.isoformat(), count) for count in counts])
    # Another hour, whose own sum stays an integer.
    raw.execute("INSERT INTO detections (timestamp, num_plates, plates) VALUES (?, 7, '[]')",
                ((now - timedelta(hours=3)).isoformat(),))
    raw.commit()
    total = db.get_statistics()["total_plates_found"]
    overall = sum(counts) + 7
    whole = all(type(count) is int for count in counts) and -2**63 <= overall < 2**63
    assert (type(total), total) == ((int, overall) if whole else (float, float(sum(counts)) + 7))
    earlier, latest = db.get_hourly_stats(hours=5)
    assert (type(earlier["plates"]), earlier["plates"]) == (int, 7)
    assert (type(latest["plates"]), latest["plates"]) == (type(expected), expected)
