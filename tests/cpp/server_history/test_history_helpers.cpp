/*
 * Pins the rules by which stored plate reads are searched and handed back: how plates are reduced
 * and compared, how an end date is widened, how rows are decoded, and which filter is too long.
 * The helpers are called directly on literals; just the binding test opens a database, held in
 * memory.
 */
#include <gtest/gtest.h>

#include "server/history/anpr_database.hpp"
#include "server/history/plate_match.hpp"

using namespace vt::history;

TEST(PlateMatch, NormalFormDropsOnlyBlanksAndHyphens) {
  EXPECT_EQ(normal_form("AB-12 3\t."), "AB123\t.");
  EXPECT_EQ(normal_form(" - "), "");
}

TEST(PlateMatch, EqualityAndContainmentBothWays) {
  EXPECT_TRUE(normal_forms_match("AB123", "AB123"));
  EXPECT_TRUE(normal_forms_match("XAB12Y", "AB12"));
  EXPECT_TRUE(normal_forms_match("AB1", "AB123"));
  // The dot survives normalising, so it breaks the run and neither form contains the other.
  EXPECT_FALSE(normal_forms_match("AB.123", "AB123"));
  // An empty form matches nothing, not even another empty one, although plain containment would
  // find it in every plate.
  EXPECT_FALSE(normal_forms_match("", "AB123"));
  EXPECT_FALSE(normal_forms_match("AB123", ""));
  EXPECT_FALSE(normal_forms_match("", ""));
}

TEST(DateBounds, BareDateToCoversTheWholeDay) {
  EXPECT_EQ(inclusive_date_to("2024-03-01"), "2024-03-01T23:59:59.999999");
  EXPECT_EQ(inclusive_date_to("2024-03-01T10:00:00"), "2024-03-01T10:00:00");
  EXPECT_EQ(inclusive_date_to("2024-3-1"), "2024-3-1");
  // The bounds are ordered as text, so the six nines are needed: at the first decimal '9' sorts
  // after '5', which keeps a read at 59.5 seconds inside the day.
  EXPECT_GT(std::string("2024-03-01T23:59:59.999999"), std::string("2024-03-01T23:59:59.5"));
}

TEST(RowDecoding, DecodesJsonColumnsAndKeepsTheRest) {
  // Only "plates" is a JSON column holding valid JSON text. Empty, broken, null and non-text
  // values pass through unchanged, and image_path stays text although it would parse.
  Json row = Json::parse(R"({"id": 1, "plates": "[\"A\"]", "confidences": "", "bboxes": "[1,", "mmc_data": null,
                            "detection_confidences": 5, "image_path": "[1]"})");
  Json decoded = AnprDatabase::row_to_dict(row);
  EXPECT_EQ(decoded.dump(),
            R"({"id":1,"plates":["A"],"confidences":"","bboxes":"[1,","mmc_data":null,"detection_confidences":5,"image_path":"[1]"})");
}

TEST(SqliteConnection, ValuesAreBoundNotSpliced) {
  Connection conn(":memory:");
  conn.execute("CREATE TABLE t (v)");
  conn.execute("INSERT INTO t VALUES (?), (?), (?), (?)",
               {SqlValue(std::string("x'); DROP TABLE t; --")), SqlValue(std::int64_t{7}), SqlValue(1.5), SqlValue()});
  Json rows = conn.query("SELECT v FROM t");
  EXPECT_EQ(rows.dump(), R"([{"v":"x'); DROP TABLE t; --"},{"v":7},{"v":1.5},{"v":null}])");
  EXPECT_THROW(conn.query("SELECT * FROM missing"), SqliteError);
}

TEST(SearchPatterns, OverlongFilterIsFoundByItsEscapedLength) {
  SearchFilters filters;
  EXPECT_FALSE(overlong_search_filter(filters).has_value());
  filters.query = std::string(40000, 'x');
  // 8000 * 6 = 48000 still passes, while 9000 * 6 = 54000 does not, though it is only 9000 raw
  // characters.
  filters.attributes[5] = std::string(8000, '\x01');  // six bytes each in the stored JSON text
  EXPECT_FALSE(overlong_search_filter(filters).has_value());
  filters.attributes[5] = std::string(9000, '\x01');
  // Position 0 is the query and attribute i is reported as i + 1, so attributes[5] gives 6. When
  // both are too long, the query is reported.
  EXPECT_EQ(overlong_search_filter(filters), std::optional<size_t>(6));
  filters.query = std::string(60000, 'x');
  EXPECT_EQ(overlong_search_filter(filters), std::optional<size_t>(0));
}
