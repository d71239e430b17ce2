#pragma once
// One HTTP request in flight through the ASGI gateway, shared by the event-loop thread (no GIL)
// and the asyncio thread that runs the application (GIL held): the messages the application
// receives (its request's body, then http.disconnect once its client has gone) and sends (its
// reply's start and body, queued for the connection), and the flow control of that body.
//
// Flow control: the application's send() of a body message waits while more than kHighWater
// bytes that it sent wait to be written to the connection, and goes on once at most kLowWater do,
// so that a client that reads slowly gets the reply at its own pace and one that reads nothing
// holds about kHighWater of it in memory. Once the reply is cut, send() never waits for the
// connection, and a send() that waits goes on a turn of the loop after its application is told
// that its client has gone. From then on, send() gives the asyncio loop a turn once the
// applications whose clients have gone have kept it too long without one (left_clients.hpp); a
// task in which a cancellation landed in a send() that waited has the frames of its ended calls
// cleared (ended_calls.hpp).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "server/api/http_message.hpp"
#include "server/api/left_clients.hpp"
#include "server/api/loop.hpp"

namespace vt::api {

constexpr std::size_t kHighWater = 256 * 1024;
constexpr std::size_t kLowWater = kHighWater / 4;

struct Exchange;

// Wakes, from the event-loop thread and without the GIL, the send() calls that wait on the asyncio
// loop for their connections to drain: the exchanges are listed and an eventfd that the asyncio
// loop watches (`fd()`, with resume_senders as its reader) is written.
class DrainBell {
 public:
  DrainBell();
  ~DrainBell();
  DrainBell(const DrainBell&) = delete;
  DrainBell& operator=(const DrainBell&) = delete;

  int fd() const { return fd_; }
  void ring(const std::shared_ptr<Exchange>& ex);  // any thread
  std::vector<std::weak_ptr<Exchange>> take();     // asyncio thread

 private:
  int fd_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Exchange>> ringing_;
};

struct Exchange {
  // Made with the GIL held: `wake` wakes the event-loop side; `done` is a done future of `loop`,
  // the asyncio loop that runs the application; `bell` wakes its waiting send() calls.
  Exchange(std::function<void()> wake, pybind11::object loop, pybind11::object done, std::shared_ptr<DrainBell> bell,
           std::shared_ptr<LeftClients> left, bool head, std::string request_body);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  std::mutex mutex;
  std::optional<int> status;
  Headers headers;
  std::deque<std::string> chunks;
  bool body_done = false;    // the application sent its last body piece
  bool app_done = false;     // the application returned or failed
  bool client_gone = false;  // the application is told http.disconnect
  bool told_gone = false;    // a receive() of the application has given http.disconnect
  // Its last body message came after it was told, with no length of its own to meet: it may have
  // ended early because its client left, so the body is not taken for a whole one.
  bool ended_when_told = false;
  bool cut = false;   // the connection can no longer carry the reply: what is sent is dropped
  const bool head;    // a HEAD request: the body is left out, whatever its length
  std::optional<std::uint64_t> declared_length;  // the application's own Content-Length
  std::uint64_t sent_length = 0;
  // Body bytes sent and not yet written: those in `chunks` and the piece being written (`writing`).
  std::size_t unwritten = 0;
  std::size_t writing = 0;
  bool send_waits = false;  // a send() waits until `unwritten` drains
  const std::function<void()> wake;  // wakes the event-loop side
  const std::shared_ptr<DrainBell> bell;
  const std::shared_ptr<LeftClients> left;

  // Asyncio side only (GIL held).
  std::string request_body;  // until the first receive() takes it
  bool body_delivered = false;
  bool gone_delivered = false;  // the client's leaving has been handed to deliver_disconnect
  std::vector<pybind11::object> pending_receives;  // receive() calls awaiting http.disconnect
  pybind11::object loop;
  // The futures that waiting send() calls returned (an application may send from several tasks).
  std::vector<pybind11::object> drained;
  pybind11::object done;     // a future that is done: what a send() that need not wait returns
  bool stretched = false;  // its send() calls have kept the loop too long once its client had gone
  pybind11::object note_cancel;  // the done callback of the futures that send() returns to wait on
  pybind11::object resolve;      // ends a send()'s one turn: sets its future's result unless done

  // Mutex held: `bytes` fewer wait to be written; true when a waiting send() is to go on (ring the
  // bell once the mutex is released). `all`: the reply is cut, nothing is waited for any more.
  bool written(std::size_t bytes, bool all = false);
};

// Asyncio thread: the application's receive() and send(), and the end of its call (`task`, the
// asyncio task that ran it; none when it could not be started).
pybind11::object receive_message(Exchange& ex);
pybind11::object send_message(Exchange& ex, const pybind11::dict& message);
void application_ended(Exchange& ex, const pybind11::handle& task);
// The reader of the bell's eventfd: the send() calls rung for go on.
void resume_senders(DrainBell& bell);

// Event-loop thread: the client has gone (or the server ends the reply's stream). Every receive()
// from now on, and those awaited, give http.disconnect; with `cut`, what the application has sent
// and still sends is dropped, as the connection cannot carry it.
void client_left(const std::shared_ptr<Exchange>& ex, bool cut = false);
// Returns once the application has started its reply or ended.
Task<void> reply_started(std::shared_ptr<Exchange> ex, std::shared_ptr<Notifier> notifier);
// The reply the application started: its body whole when it has sent all of it, streamed
// otherwise; `until_done` waits for its call to return.
Reply reply_of(const std::shared_ptr<Exchange>& ex, const std::shared_ptr<Notifier>& notifier);

}  // namespace vt::api
