#pragma once
// The frames of the calls that a task is suspended in, cleared once the task has ended.
//
// A cancellation that lands where a task awaits ends the calls it is suspended in with a
// CancelledError whose traceback holds their frames, and so what their locals hold. Where that
// exception ends up in a reference cycle, all of it waits for a collection of the cycle's
// generation: anyio's task group, which Starlette stops a stream with, binds its child task's
// CancelledError to a local of the done callback that raises it, a frame of the same traceback,
// and the stream's frames hold its response and the generator that feeds it, suspended at its
// yield with its `finally` and `async with` blocks not run. Clearing those frames once the task
// has ended (as traceback.clear_frames does) lets what they held go at once, generator included,
// whatever the program's collector does; only the frames of calls that have ended are cleared.
#include <pybind11/pybind11.h>

namespace vt::api {

// Asyncio thread, GIL held, while `task` is suspended (a cancellation has just landed in what it
// awaits): once it has ended, the frames of the calls it is suspended in now are cleared.
void clear_frames_once_ended(const pybind11::object& task);

}  // namespace vt::api
