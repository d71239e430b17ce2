#pragma once
// What the applications whose clients have left cost the asyncio loop that runs them (one per
// gateway, asyncio thread only, GIL held).
//
// Their send() calls suspend once they have kept the loop for longer than kGoneStretch in one of
// its turns, counted from the first such send() of the turn, whichever application made it (and an
// application's calls suspend every time from then on): an application that awaits nothing else
// hears (http.disconnect) that its client has gone, and however many of them there are, a turn is
// kept so no longer.
//
// A cancellation that lands in a send() that waited leaves the streaming generator that fed it
// suspended at its yield, held only by a reference cycle that the cancellation makes (the
// exception, its traceback and the frames of the task group that Starlette stops the stream with,
// which closes once the cancelled task has ended): once such a call has ended, Python's cycle
// collector is run over its youngest two generations, where that cycle is, which frees it and so
// finalizes the generator, and asyncio closes it (its `finally` and `async with` blocks run). Such
// a collection looks at what was made lately, not at the whole heap, so it costs little however
// much the program holds. The cycle stays young only if no collection runs while its exception is
// still in use (from the landing of the cancellation to the end of its task, a loop turn or two):
// one would move it, reachable then, to the oldest generation, out of reach of the young
// collection. So the program's automatic collections are held off meanwhile (collection_hold.hpp),
// and a due collection of our own waits (each for at most kLongestWait: a task that goes on after
// the cancellation holds neither off for ever). Collections asked for while one is due are one.
// One runs as soon as it may while few objects were made since the last (so it is short); else no
// sooner after the last than four times that one's length, so that they take at most a fifth of the
// loop's time.
#include <chrono>
#include <memory>
#include <vector>

#include <pybind11/pybind11.h>

namespace vt::api {

// How long applications whose clients have gone may keep the loop in one turn, in the loop thread's
// CPU time (which a busy machine's pauses do not lengthen), or ten times that by the clock for one
// that blocks the thread instead: long enough for a generator that awaits now and then to be
// cancelled in its own await, short enough that clients that leave (or ask for HEAD) a stream that
// never awaits cost the other applications little.
constexpr std::chrono::microseconds kGoneStretch{1000};

// How long a task in which a cancellation landed holds collections off at most, waiting for it to
// end; one that never ends (it goes on after the cancellation) does not hold them off for ever.
constexpr std::chrono::milliseconds kLongestWait{1000};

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
  // A cancellation landed in a send() future that `task` awaited.
  void landed(const pybind11::object& task);
  // The loop has stopped: callbacks that would end the holds of landed tasks run no more.
  void loop_ended();
  // A call in which a cancellation landed in a send() that waited has ended.
  void want_collection();

 private:
  // Whether few objects were made since the youngest generation was collected.
  bool few_young() const;
  // When a due collection may run, as far as its length goes.
  std::chrono::steady_clock::time_point ready_at() const;
  // Has try_collect() run on the loop at `when` (at once if it has passed).
  void attempt_at(std::chrono::steady_clock::time_point when);
  void try_collect();
  // A landed task has ended, or has held collections off for kLongestWait; once for each.
  void settle(const std::shared_ptr<bool>& settled);

  pybind11::object loop_;
  pybind11::object current_task_;  // asyncio.current_task
  pybind11::object partial_;       // functools.partial
  pybind11::object gc_;            // the gc module
  pybind11::object note_turn_;     // ends the stretch: scheduled on the loop when one begins
  pybind11::object attempt_;       // runs try_collect()
  bool stretch_open_ = false;
  std::chrono::nanoseconds since_cpu_{};
  std::chrono::steady_clock::time_point since_;
  // Tasks in which a cancellation landed that have not settled yet: their flags, set once settled.
  std::vector<std::shared_ptr<bool>> landings_;
  bool collection_due_ = false;
  std::chrono::steady_clock::time_point due_since_;
  std::chrono::steady_clock::time_point not_before_{};
};

}  // namespace vt::api
