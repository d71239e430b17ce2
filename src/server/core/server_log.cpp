#include "server/core/server_log.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "common/control_escape.hpp"
#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/py_call.hpp"
#include "common/py_text.hpp"
#include "common/utf8_check.hpp"
#include "server/core/event_records.hpp"
#include "server/core/module_values.hpp"
#include "server/core/server_state.hpp"
#include "server/core/subscriber_queue.hpp"

namespace py = pybind11;

namespace vt::server {
namespace {

void write_line(py::handle out, const py::str& line) {
  call_python(out.attr("write"), line);
  call_python(out.attr("flush"));
}

// The console line; a console that cannot encode a character gets the line once more with the
// message's UTF-8 bytes shown as ASCII, every byte above 127 as U+FFFD.
void print_entry(const vt::json::Json& entry) {
  vt::GilAcquire gil;
  try {
    py::object out = py::module_::import("sys").attr("stdout");
    if (out.is_none()) return;
    const std::string head = "[" + entry["timestamp"].get<std::string>() + "] [" +
                             std::string(level_icon(entry["level"].get_ref<const std::string&>())) + "] ";
    // One entry, one line: what a client chose (a plate, a path) can neither forge lines nor reach
    // the terminal as escape sequences.
    py::str message = text_of(vt::escape_control_characters(entry["message"].get_ref<const std::string&>()));
    try {
      write_line(out, py::str(py::str(head) + message + py::str("\n")));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_UnicodeEncodeError)) throw;
      py::object bytes = message.attr("encode")("utf-8", "backslashreplace");
      py::str line = py::str(head) + py::str(bytes.attr("decode")("ascii", "replace")) + py::str("\n");
      try {
        write_line(out, line);
      } catch (py::error_already_set& again) {
        if (!again.matches(PyExc_UnicodeEncodeError)) throw;
        // The console cannot show U+FFFD either: its own replacement character stands in.
        py::object encoding = py::getattr(out, "encoding", py::none());
        if (encoding.is_none()) throw;
        write_line(out, line.attr("encode")(encoding, "replace").attr("decode")(encoding));
      }
    }
  } catch (py::error_already_set&) {
    vt::rethrow_if_interrupt();
  }
}

void add_entry(std::string message, std::string level) {
  Record entry = make_log_entry(std::move(message), std::move(level));
  state().log_queue().push(entry);
  print_entry(*entry);
  fan_out(entry);
}

}  // namespace

void fan_out(const Record& record) {
  vt::GilAcquire gil;
  py::list subscribers;
  try {
    py::object current = module_value("_sse_subscribers");
    if (current.is_none()) return;
    subscribers = py::list(current);
  } catch (py::error_already_set&) {
    vt::rethrow_if_interrupt();
    return;
  }
  std::optional<py::object> as_dict;
  for (py::handle subscriber : subscribers) {
    try {
      if (py::isinstance<SubscriberQueue>(subscriber)) {
        subscriber.cast<SubscriberQueue&>().push(record);
        continue;
      }
      if (!as_dict) as_dict = record_to_python(record);
      subscriber.attr("put_nowait")(*as_dict);
    } catch (py::error_already_set&) {
      vt::rethrow_if_interrupt();
    } catch (const std::exception&) {
    }
  }
}

void add_log(std::string_view message, std::string_view level) {
  auto text = [](std::string_view value) {
    return vt::valid_utf8(value) ? std::string(value) : vt::utf8_replace(value);
  };
  add_entry(text(message), text(level));
}

void add_log_py(py::handle message, py::handle level) {
  if (!py::isinstance<py::str>(message) || !py::isinstance<py::str>(level)) {
    // Any object is logged in its text form, as string formatting would show it.
    add_log_py(py::str(message), py::str(level));
    return;
  }
  add_entry(utf8_of(message), utf8_of(level));
}

void fire_watchlist_alert(const vt::json::Json& hit, const vt::json::Json& detection_id) {
  fan_out(make_alert_event(hit, detection_id));
}

}  // namespace vt::server
