#pragma once
// The server log: every entry goes into the state's log queue (last 500), onto the console
// (sys.stdout, one flushed line "[HH:MM:SS] [icon] message", its control characters shown
// escaped) and to every event-stream subscriber of `_sse_subscribers`, as given. Watch-list
// alerts go to the subscribers only.
//
// Callable from any thread, with or without the GIL (it is taken for the console and the
// subscriber list). Never fails: console and subscriber errors are swallowed (a Ctrl-C still
// passes).
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "common/json_text.hpp"
#include "server/core/record_queue.hpp"

namespace vt::server {

// `message` is UTF-8 (invalid bytes are shown as U+FFFD).
void add_log(std::string_view message, std::string_view level = "info");

// add_log for a Python text message and level, kept exactly as given (lone surrogates
// included). Needs the GIL.
void add_log_py(pybind11::handle message, pybind11::handle level);

// Announces a watch-list hit; throws KeyError (before anyone is told) when the hit lacks
// "plate" or "label".
void fire_watchlist_alert(const vt::json::Json& hit, const vt::json::Json& detection_id);

// Adds the record to each queue of a snapshot of `_sse_subscribers`: our own queues natively,
// any other object through its put_nowait (given a dict); an error of one queue is ignored.
void fan_out(const Record& record);

}  // namespace vt::server
