/*
 * Builds the JSON records for log lines and watch-list alerts and converts them to Python. Both
 * kinds get their common fields from stamped and are handed out as shared pointers to const, so
 * one record can have several holders and none may change it. Text crosses to and from Python
 * through text_of and utf8_of, which must keep the same error handler for lone surrogates to
 * survive the round trip.
 */
#include "server/core/event_records.hpp"

#include <utility>

#include "common/errors.hpp"
#include "common/py_json.hpp"
#include "common/timestamps.hpp"
#include "common/py_text.hpp"

namespace py = pybind11;
using vt::json::Json;

namespace vt::server {
namespace {

Json stamped(std::string message, std::string level) {
  auto clock = vt::now_clock_texts();
  Json entry = Json::object();
  entry["timestamp"] = std::move(clock.time_of_day);
  entry["full_timestamp"] = std::move(clock.timestamp);
  entry["message"] = std::move(message);
  entry["level"] = std::move(level);
  return entry;
}

const Json& member(const Json& hit, const char* key) {
  // The key is put in quotes because Python prints a KeyError that way.
  if (!hit.is_object() || !hit.contains(key)) vt::raise(ErrorKind::Key, std::string("'") + key + "'");
  return hit.at(key);
}

// str() of a hit value: texts as they are, anything else as Python prints it.
std::string text_form(const Json& value) {
  return value.is_string() ? value.get<std::string>() : vt::py_str(value);
}

}  // namespace

Record make_log_entry(std::string message, std::string level) {
  return std::make_shared<const Json>(stamped(std::move(message), std::move(level)));
}

Record make_alert_event(const Json& hit, const Json& detection_id) {
  // A hit with plate "AB123" and label 7 gives "WATCHLIST ALERT: AB123 [7]".
  std::string message = "WATCHLIST ALERT: " + text_form(member(hit, "plate")) + " [" +
                        text_form(member(hit, "label")) + "]";
  Json event = stamped(std::move(message), "alert");
  event["alert"] = hit;
  event["detection_id"] = detection_id;
  return std::make_shared<const Json>(std::move(event));
}

std::string_view level_icon(std::string_view level) {
  if (level == "success") return "+";
  if (level == "error") return "x";
  if (level == "warning") return "!";
  return "i";
}

py::object record_to_python(const Record& record) {
  const Json& value = *record;
  if (!value.is_object()) return vt::json::to_python(value);
  py::dict out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // The message may hold lone surrogates, which a strict UTF-8 decoder rejects, so it goes
    // through text_of.
    if (it.key() == "message" && it.value().is_string()) {
      out[py::str(it.key())] = text_of(it.value().get_ref<const std::string&>());
    } else {
      out[py::str(it.key())] = vt::json::to_python(it.value());
    }
  }
  return out;
}

std::string utf8_of(py::handle text) {
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
  if (!bytes) throw py::error_already_set();
  // Takes over the new reference, so the bytes are freed on return, after the copy. The explicit
  // length keeps embedded null characters.
  auto owned = py::reinterpret_steal<py::bytes>(bytes);
  return std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
}

py::str text_of(std::string_view utf8) {
  PyObject* text = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

}  // namespace vt::server
