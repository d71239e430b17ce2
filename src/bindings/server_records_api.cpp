// The record functions behind the history, statistics, watch-list and alert routes, for the MCP
// tools of vantrel_anpr.vantrel_anpr_server_mcp: each returns what its route answers and raises
// HTTPException where the route answers an HTTP error, ValueError naming the argument where the
// route refuses a query input with 422.
#include <pybind11/pybind11.h>

#include <array>

#include "bindings/server_app_parts.hpp"
#include "common/gil_release.hpp"
#include "common/py_json.hpp"
#include "common/timestamps.hpp"
#include "server/api/history_records.hpp"
#include "server/api/watchlist_records.hpp"
#include "server/history/py_arguments.hpp"

namespace py = pybind11;
namespace records = vt::api::records;
using py::arg;

namespace {

// The function's record, worked out with the GIL released.
template <class F>
py::object released(F work) {
  // The Python objects are built after without_gil has returned and the lock is held again. The
  // work itself runs without the lock, so a callable passed here must touch no Python object; what
  // it needs has to be turned into C++ values first.
  return vt::json::to_python(vt::without_gil(std::move(work)));
}

// _history_search's text arguments, in the order of SearchFilters' positions.
constexpr std::array<const char*, 7> kSearchTextNames{"q",        "mmc_make",   "mmc_model", "mmc_color",
                                                      "mmc_type", "mmc_nation", "mmc_side"};

}  // namespace

// Adds the record functions to m. Most follow one path: arguments become C++ values under the GIL,
// a lambda with those values goes to released, and the record comes back as Python objects.
// _watchlist_remove builds its own reply, and _reply_json keeps the GIL throughout.
void bind_server_records(py::module_& m) {
  m.def("_stats", [] { return released([] { return records::statistics(); }); },
        "The GET /api/stats reply: history totals, uptime and requests served.");
  m.def(
      "_stats_chart",
      [](std::int64_t period) {
        // Checked before released, so a period that leaves the calendar ends as a ValueError and
        // no chart is worked out for it.
        if (!vt::hours_ago_in_calendar(period))
          throw py::value_error("period would start the chart outside the years 1 to 9999");
        return released([=] { return records::chart(period); });
      },
      arg("period") = 24, "The GET /api/stats/chart reply.");
  m.def(
      "_history_search",
      [](const py::object& q, const py::object& date_from, const py::object& date_to, double min_confidence,
         const py::object& mmc_make, const py::object& mmc_model, const py::object& mmc_color,
         const py::object& mmc_type, const py::object& mmc_nation, const py::object& mmc_side, std::int64_t limit,
         std::int64_t offset) {
        // The filters are read out of Python objects, which needs the GIL, so they are complete
        // before the search starts.
        auto f = vt::history::search_filters("q", q, date_from, date_to, min_confidence,
                                             {mmc_make, mmc_model, mmc_color, mmc_type, mmc_nation, mmc_side},
                                             limit, offset);
        // The optional position is an index into kSearchTextNames: 0 names q, 2 names mmc_model.
        // The test is on whether a position is present, so position 0 counts as a finding too. A
        // new text filter must take the same place in both lists.
        if (const auto position = vt::history::overlong_search_filter(f))
          throw py::value_error(std::string(kSearchTextNames.at(*position)) + " is too long to search for");
        // The filters move into the closure, so f is empty or unspecified afterwards and the
        // length check has to come first.
        return released([f = std::move(f)] { return records::search(f); });
      },
      arg("q") = "", arg("date_from") = py::none(), arg("date_to") = py::none(), arg("min_confidence") = 0,
      arg("mmc_make") = "", arg("mmc_model") = "", arg("mmc_color") = "", arg("mmc_type") = "",
      arg("mmc_nation") = "", arg("mmc_side") = "", arg("limit") = 100, arg("offset") = 0,
      "The GET /api/history/search reply: served history rows, newest first.");
  m.def("_watchlist_list", [] { return released([] { return records::watchlist(); }); },
        "The GET /api/watchlist reply.");
  m.def(
      "_watchlist_add",
      [](const std::string& plate, const std::string& label) {
        // Capturing by reference is enough because both strings last for the whole call and
        // released finishes the work before it returns.
        return released([&] { return records::add_watchlist(plate, label); });
      },
      arg("plate"), arg("label") = "", "The POST /api/watchlist reply.");
  m.def(
      "_watchlist_remove",
      [](std::int64_t watchlist_id) {
        // An exception from the removal leaves before the reply is made, so a returned reply says
        // deleted is true. The dict is built after the GIL is back, as Python objects need it.
        vt::without_gil([=] { records::remove_watchlist(watchlist_id); });
        py::dict reply;
        reply["deleted"] = true;
        return reply;
      },
      arg("watchlist_id"), "The DELETE /api/watchlist/{watchlist_id} reply.");
  m.def(
      "_reply_json",
      [](const py::handle& value) {
        vt::json::DumpOptions options;
        options.ensure_ascii = false;
        options.non_finite_as_null = true;
        return vt::json::dumps(vt::json::from_python(value), options);
      },
      arg("value"),
      "A tool reply's JSON text: json.dumps(value, ensure_ascii=False) as strict JSON, NaN and the "
      "infinities written as null, as every reply of the server.");
  m.def("_alerts_list", [](std::int64_t limit) { return released([=] { return records::alerts(limit); }); },
        arg("limit") = 50, "The GET /api/alerts reply.");
}
