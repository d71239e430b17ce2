/*
 * Reports failures in asyncio tasks and callbacks with their texts escaped. log_loop_error() turns
 * asyncio's context dict into one log record of several lines: the message, the other keys in
 * sorted order, then the formatted exception. report_exit_in_callback() builds such a context
 * itself for an exit that a plain callback raised and hands it to the loop, so that it takes the
 * same path as other errors, through whichever handler the loop has.
 */
#include "server/api/loop_error_handler.hpp"

#include "common/py_console.hpp"

namespace py = pybind11;

namespace vt::api {
namespace {

// A traceback that asyncio keeps in debug mode, under the heading its default handler gives it.
py::str stack_text(const char* heading, py::handle frames) {
  py::str stack = py::str("").attr("join")(py::module_::import("traceback").attr("format_list")(frames));
  return vt::console::escaped(py::str(heading) + py::str(stack.attr("rstrip")()), true);
}

void log_loop_error(const py::object& /*loop*/, const py::dict& context) {
  py::object message = context.contains("message") ? py::object(context["message"]) : py::object(py::none());
  // An empty message is replaced too, not just a missing one.
  if (!py::bool_(message)) message = py::str("Unhandled exception in event loop");
  py::list lines;
  lines.append(vt::console::escaped(py::str(message)));
  py::list keys = py::module_::import("builtins").attr("sorted")(context);
  for (py::handle key : keys) {
    const std::string name = py::str(key);
    // These two have places of their own: the message first, the exception last.
    if (name == "message" || name == "exception") continue;
    py::object value = context[key];
    py::str shown;
    if (name == "source_traceback") shown = stack_text("Object created at (most recent call last):\n", value);
    else if (name == "handle_traceback") shown = stack_text("Handle created at (most recent call last):\n", value);
    else shown = vt::console::escaped(py::repr(value));
    lines.append(py::str(key) + py::str(": ") + shown);
  }
  py::object exception = context.contains("exception") ? py::object(context["exception"]) : py::object(py::none());
  if (!exception.is_none()) lines.append(vt::console::formatted_exception(exception).attr("rstrip")("\n"));
  py::module_::import("logging").attr("getLogger")("asyncio").attr("error")(py::str("\n").attr("join")(lines));
}

}  // namespace

py::object escaped_loop_error_handler() { return py::cpp_function(&log_loop_error, py::arg("loop"), py::arg("context")); }

void report_exit_in_callback(const py::object& loop, const py::object& exit) {
  // A task's step runs its coroutine: a frame of one in the traceback tells a task's exit. The
  // callback's handle is the `self` of asyncio's Handle._run in it.
  constexpr long kCoroutineFlags = 0x80 | 0x100 | 0x200;  // CO_COROUTINE, CO_ITERABLE_COROUTINE, CO_ASYNC_GENERATOR
  py::object handle_run = py::module_::import("asyncio").attr("Handle").attr("_run").attr("__code__");
  py::object handle = py::none();
  // The walk goes from the outermost frame inwards. Handle._run appears for a task's step as well,
  // so finding it settles nothing: the report waits until the whole traceback has shown no
  // coroutine frame.
  for (py::object tb = exit.attr("__traceback__"); !tb.is_none(); tb = tb.attr("tb_next")) {
    py::object frame = tb.attr("tb_frame");
    py::object code = frame.attr("f_code");
    if (code.attr("co_flags").cast<long>() & kCoroutineFlags) return;
    if (code.is(handle_run)) handle = frame.attr("f_locals").attr("get")("self");
  }
  py::dict context;
  // Without a Handle._run frame in the traceback, the report names no handle.
  context["message"] = handle.is_none() ? py::str("Exception in callback") : py::str("Exception in callback {}").format(handle);
  context["exception"] = exit;
  if (!handle.is_none()) context["handle"] = handle;
  loop.attr("call_exception_handler")(context);
}

}  // namespace vt::api
