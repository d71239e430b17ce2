#pragma once
// The records of the server log and the event stream.
//
// LogEntry:   timestamp ("HH:MM:SS", local), full_timestamp (local ISO 8601), message, level.
// AlertEvent: timestamp, full_timestamp, message ("WATCHLIST ALERT: <plate> [<label>]"),
//             level "alert", alert (the watch-list hit as given), detection_id.
//
// Texts are UTF-8; a message that came from Python with lone surrogates holds them in their
// three-byte form and turns back into the same Python text (record_to_python).
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "common/json_text.hpp"
#include "server/core/record_queue.hpp"

namespace vt::server {

Record make_log_entry(std::string message, std::string level);

// `hit` must hold "plate" and "label" (KeyError otherwise); they enter the message in their
// Python text form.
Record make_alert_event(const vt::json::Json& hit, const vt::json::Json& detection_id);

// The console icon of a level: "i", "+", "x" or "!".
std::string_view level_icon(std::string_view level);

// The record as a new Python dict (needs the GIL).
pybind11::object record_to_python(const Record& record);

// A Python text as UTF-8, lone surrogates kept in their three-byte form (needs the GIL).
std::string utf8_of(pybind11::handle text);

// UTF-8 text (lone surrogates allowed) as a Python text (needs the GIL).
pybind11::str text_of(std::string_view utf8);

}  // namespace vt::server
