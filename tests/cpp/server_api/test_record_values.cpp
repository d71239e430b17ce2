// Values of the record routes that need no server: batch-delete ids, the CSV export and the masked
// configuration.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/api/history_export.hpp"
#include "server/api/history_records.hpp"
#include "server/api/masked_config.hpp"
#include "server/core/http_exception.hpp"

using vt::json::Json;
namespace records = vt::api::records;

namespace {

// Sends one id through batch_ids in a list of its own and turns a refusal into an empty optional,
// so that the table below can write refusals as {}. The status is checked here, once for all
// cases.
std::optional<std::int64_t> one_id(const Json& id) {
  try {
    return records::batch_ids(Json{{"ids", Json::array({id})}}).at(0);
  } catch (const vt::server::HttpException& e) {
    EXPECT_EQ(e.status_code(), 400);
    return std::nullopt;
  }
}

}  // namespace

TEST(BatchIds, WholeNumbersInTheirSpellings) {
  // The real 4.0 counts as whole but the text "3.0" does not, since texts follow integer spelling.
  // Booleans are refused though they could convert to 1 and 0, and 1e300 is whole but beyond 64
  // bits.
  const std::pair<Json, std::optional<std::int64_t>> cases[] = {
      {3, 3},           {-2, -2},         {4.0, 4},          {"3", 3},
      {" +3\t", 3},     {"-0", 0},        {"1_000", 1000},   {"9223372036854775807", INT64_MAX},
      {"1__0", {}},     {"_1", {}},       {"1_", {}},        {"", {}},
      {"-", {}},        {"3.0", {}},      {"0x10", {}},      {"9223372036854775808", {}},
      {4.9, {}},        {true, {}},       {false, {}},       {nullptr, {}},
      {Json::array(), {}}, {1e300, {}},   {Json::object(), {}},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(one_id(id), expected) << id.dump();
}

TEST(BatchIds, ListsThatAreNone) {
  for (const Json& body : {Json::object(), Json{{"ids", nullptr}}, Json{{"ids", Json::array()}},
                           Json{{"ids", "1,2"}}, Json{{"ids", false}}}) {
    try {
      records::batch_ids(body);
      // Reached only when batch_ids accepted the body.
      ADD_FAILURE() << body.dump();
    } catch (const vt::server::HttpException& e) {
      EXPECT_EQ(e.detail(), "ids must be a non-empty list");
    }
  }
}

TEST(ExportCsv, FieldsAsPythonsCsvWriterWritesThem) {
  Json record = Json::object();
  record["text"] = "a,b";
  record["quote"] = "say \"hi\"";
  record["lines"] = "one\r\ntwo";
  record["plain"] = "서울12가";
  record["whole_real"] = 2.0;
  record["big_real"] = 1e16;
  record["flag"] = true;
  record["nothing"] = nullptr;
  record["bbox"] = Json::array({12, 40, 212.5, 96});
  // Columns follow the order in which the keys were added. Values are written as Python prints
  // them: 2.0 keeps its fraction, 1e16 becomes 1e+16, true becomes True and null an empty field.
  // Only fields with a comma, quote or line break are quoted, and the box is joined with "|" so it
  // needs no quotes.
  EXPECT_EQ(records::export_csv(Json::array({record})),
            "text,quote,lines,plain,whole_real,big_real,flag,nothing,bbox\r\n"
            "\"a,b\",\"say \"\"hi\"\"\",\"one\r\ntwo\",서울12가,2.0,1e+16,True,,12|40|212.5|96\r\n");
  // Without records there are no keys to take columns from, so a fixed header is written, ended by
  // a bare line feed.
  EXPECT_EQ(records::export_csv(Json::array()), "detection_id,timestamp,plate,confidence\n");
}

TEST(ExportRows, PlatesWithoutTheirLists) {
  // Plates arrive as JSON text inside a string and boxes as a real array; both forms must be read.
  // The row has two plates and gives two export rows.
  Json row = Json::parse(R"({"id": 5, "timestamp": "t", "plates": "[\"A1\", \"B2\"]", "confidences": "oops",
                             "bboxes": [[1, 2, 3, 4]], "processing_time": null, "mmc_data": "not json",
                             "watchlist_alerts": [{"plate": "B2", "label": "VIP"}]})");
  const Json rows = records::export_rows(Json::array({row}));
  ASSERT_EQ(rows.size(), 2u);
  // Confidences that can't be read fall back to 0 and don't drop the row.
  EXPECT_EQ(rows[0]["confidence"], 0);
  EXPECT_EQ(rows[0]["bbox"], Json::array({1, 2, 3, 4}));
  // There is one box for two plates, so the second gets an empty list.
  EXPECT_EQ(rows[1]["bbox"], Json::array());
  EXPECT_EQ(rows[0]["processing_sec"], 0);
  EXPECT_EQ(rows[1]["mmc_make"], "");
  // An alert belongs to the plate it names, so the label for B2 must not appear on A1.
  EXPECT_EQ(rows[0]["watchlist_label"], "");
  EXPECT_EQ(rows[1]["watchlist_label"], "VIP");
}

TEST(MaskedConfig, SecretsAtAnyDepth) {
  // Key names are matched by part and without regard to case: HF_Token is masked, and so are
  // keyring and monkey, which merely contain "key". A masked value is replaced whole, object or
  // number alike, while ctx and the bare list item "x" stay.
  const Json config = Json::parse(R"({"mmc": {"api_secret": "s", "local": {"HF_Token": "t", "ctx": 1}},
                                      "list": [{"password": 1}, "x"], "keyring": {"a": 1}, "monkey": 2})");
  EXPECT_EQ(vt::api::masked_config(config),
            Json::parse(R"({"mmc": {"api_secret": "***", "local": {"HF_Token": "***", "ctx": 1}},
                           "list": [{"password": "***"}, "x"], "keyring": "***", "monkey": "***"})"));
}
