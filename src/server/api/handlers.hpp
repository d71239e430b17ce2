#pragma once
// The handlers of the server's HTTP API, one group per file (routes_<topic>.cpp). The route
// table (route_table.cpp) declares each route's method, path, tag, inputs and reply option and
// points at the handler here; a handler reads its converted inputs from the Call.
//
// Handlers run on the one event-loop thread. Take the GIL only around Python calls
// (vt::GilAcquire in a block that holds no co_await); hand blocking work (files,
// the history database) to off_loop() (loop.hpp); await the worker pool's futures with
// await_python_future() (py_await.hpp); stream a body with a BodyStream woken by a Notifier.
// Throw HttpError (or the core's HttpException) for an HTTP error reply.
#include "server/api/call.hpp"
#include "server/api/http_message.hpp"
#include "server/api/task.hpp"

namespace vt::api::handlers {

// Dashboard and saved images (routes_pages.cpp).
Task<Reply> dashboard(Call& call);
Task<Reply> serve_image(Call& call);

// Health (routes_health.cpp).
Task<Reply> health(Call& call);

// Region and model settings (routes_region_models.cpp).
Task<Reply> regions(Call& call);
Task<Reply> get_region(Call& call);
Task<Reply> set_region(Call& call);
Task<Reply> change_models(Call& call);

// Recognition, with and without vehicle attributes (routes_recognition.cpp).
Task<Reply> anpr_file(Call& call);
Task<Reply> anpr_base64(Call& call);
Task<Reply> anpr_binary(Call& call);
Task<Reply> anpr_url(Call& call);
Task<Reply> anpr_batch(Call& call);
Task<Reply> anpr_mmc_file(Call& call);
Task<Reply> anpr_mmc_base64(Call& call);
Task<Reply> anpr_mmc_binary(Call& call);
Task<Reply> anpr_mmc_url(Call& call);
Task<Reply> anpr_mmc_batch(Call& call);

// Records: statistics, history and export (routes_records.cpp).
Task<Reply> stats(Call& call);
Task<Reply> stats_chart(Call& call);
Task<Reply> history(Call& call);
Task<Reply> history_search(Call& call);
Task<Reply> history_export(Call& call);
Task<Reply> history_detail(Call& call);
Task<Reply> history_delete(Call& call);
Task<Reply> history_batch_delete(Call& call);

// Watch list and alerts (routes_watchlist.cpp).
Task<Reply> watchlist_list(Call& call);
Task<Reply> watchlist_add(Call& call);
Task<Reply> watchlist_remove(Call& call);
Task<Reply> alerts_list(Call& call);
Task<Reply> alerts_count(Call& call);
Task<Reply> alerts_mark_read(Call& call);

// Vehicle-attribute status and back end (routes_mmc.cpp).
Task<Reply> mmc_status(Call& call);
Task<Reply> set_mmc_backend(Call& call);

// Log and event stream (routes_logs_events.cpp).
Task<Reply> logs(Call& call);
Task<Reply> sse_events(Call& call);

// Worker pool, health check and configuration (routes_system.cpp).
Task<Reply> get_threads(Call& call);
Task<Reply> set_threads(Call& call);
Task<Reply> health_check(Call& call);
Task<Reply> get_config(Call& call);

}  // namespace vt::api::handlers
