#pragma once
// What the applications whose clients have left cost the asyncio loop that runs them (one per
// gateway, asyncio thread only, GIL held).
//
// Their send() calls suspend once they have kept the loop for longer than kGoneStretch in one of
// its turns, counted from the first such send() of the turn, whichever application made it (and an
// application's calls suspend every time from then on): an application that awaits nothing else
// hears (http.disconnect) that its client has gone, and however many of them there are, a turn is
// kept so no longer.
#include <chrono>
#include <memory>

#include <pybind11/pybind11.h>

namespace vt::api {

// How long applications whose clients have gone may keep the loop in one turn, in the loop thread's
// CPU time (which a busy machine's pauses do not lengthen), or ten times that by the clock for one
// that blocks the thread instead: long enough for a generator that awaits now and then to be
// cancelled in its own await, short enough that clients that leave (or ask for HEAD) a stream that
// never awaits cost the other applications little.
constexpr std::chrono::microseconds kGoneStretch{1000};

class LeftClients : public std::enable_shared_from_this<LeftClients> {
 public:
  explicit LeftClients(pybind11::object loop);
  ~LeftClients();
  LeftClients(const LeftClients&) = delete;
  LeftClients& operator=(const LeftClients&) = delete;

  // A send() of an application whose client has gone: true when it is to suspend.
  bool kept_too_long();
  // Has `note(task, future)` called once the future that a send() returns is done, `task` being
  // the task that called send() (which awaits it).
  void watch(const pybind11::object& future, const pybind11::handle& note);

 private:
  pybind11::object loop_;
  pybind11::object current_task_;  // asyncio.current_task
  pybind11::object partial_;       // functools.partial
  pybind11::object note_turn_;     // ends the stretch: scheduled on the loop when one begins
  bool stretch_open_ = false;
  std::chrono::nanoseconds since_cpu_{};
  std::chrono::steady_clock::time_point since_;
};

}  // namespace vt::api
