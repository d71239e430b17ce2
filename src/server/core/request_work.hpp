#pragma once
// What a request's recognition may still store. A recognition that a route or an MCP tool handed
// to the worker pool runs for a client that waits for its reply. Once a forced stop (a second
// Ctrl-C or SIGTERM during the stop) has closed the connections, that client has gone and will
// send again: the recognition stores nothing (no row, picture or alert), so that nothing stored
// goes untold. The program's own recognitions are never refused.
namespace vt::server {

// What a request is told when its work will not run, or will not store: the server is stopping.
inline constexpr int kStoppingStatus = 503;
inline constexpr const char* kStoppingDetail = "Server is stopping: the request was not processed.";

// While alive, the calling thread runs a request's work: set by the worker pool around such a job.
// Once it ends, the job's future is settled. Nests.
class RequestWork {
 public:
  RequestWork();
  ~RequestWork();
  RequestWork(const RequestWork&) = delete;
  RequestWork& operator=(const RequestWork&) = delete;
};

// Called by a recognition before it stores anything. On a thread of request work: false once
// requests are abandoned; otherwise true, and the work counts as storing until it ends. Always
// true elsewhere. Any thread.
bool begin_request_store();

// From a forced stop (true) until the server serves again (false). After abandon_requests(true),
// every request's recognition has either begun storing (and is counted) or will store nothing.
void abandon_requests(bool abandon);

// Whether request work that began storing still runs: its reply is yet to come.
bool request_stores_running();

}  // namespace vt::server
