// The dashboard page and the saved recognition images.
#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/py_args.hpp"
#include "common/utf8_check.hpp"
#include "server/api/handlers.hpp"
#include "server/api/loop.hpp"
#include "server/api/saved_files.hpp"
#include "server/core/module_values.hpp"
#include "server/core/server_state.hpp"

namespace py = pybind11;

namespace vt::api::handlers {
namespace {

constexpr const char* kFallbackPage =
    "<h1>Vantrel ANPR Server</h1><p>Dashboard template not found. API available at <a href='/docs'>/docs</a></p>";

// The folder that holds the server application module (the package folder).
std::string package_dir() {
  // Module attributes are Python objects, so the GIL is held for the whole function. It is
  // released on return, before `dashboard` suspends for the first time.
  vt::GilAcquire gil;
  const std::string file = vt::py_args::fspath(vt::server::module().attr("__file__"));
  const size_t slash = file.rfind('/');
  // A module file "/srv/app/main.py" gives "/srv/app", and a bare "main.py" has no slash and gives
  // ".", the current folder.
  return slash == std::string::npos ? "." : file.substr(0, slash);
}

}  // namespace

Task<Reply> dashboard(Call&) {
  const std::string folder = package_dir();
  // The template is read again for every request, so a changed file shows at once.
  const std::optional<std::string> page = co_await off_loop_result([&]() -> std::optional<std::string> {
    // The lambda borrows `folder` by reference. That holds because the coroutine frame keeps it
    // alive until the awaited work is done.
    auto path = dashboard_template_path(folder);
    if (!path) return std::nullopt;
    std::string text = read_whole_file(*path);
    // A template that is not valid UTF-8 fails the request with the byte position and the reason.
    // It does not fall back to the built-in page.
    if (auto bad = vt::find_utf8_error(text))
      vt::raise(vt::ErrorKind::Value, "'utf-8' codec can't decode byte at position " + std::to_string(bad->position) +
                                           ": " + bad->reason);
    return text;
  });
  // Only a template that was not found leads here without a page.
  co_return html_reply(page ? *page : kFallbackPage);
}

Task<Reply> serve_image(Call& call) {
  std::optional<std::string> results_dir;
  {
    // This block ends before the `co_await` below, so the GIL is not kept while the coroutine is
    // suspended and the file is read.
    vt::GilAcquire gil;
    py::object folder = vt::server::state().results_dir;
    if (!folder.is_none()) results_dir = vt::py_args::fspath(folder);
  }
  // An empty folder counts as unconfigured. Without that test the lookup path would become
  // "/images" at the root of the file system.
  if (!results_dir || results_dir->empty()) throw HttpError(404, "Image storage not configured");
  const std::string filename = *call.text("filename");
  const std::optional<std::string> image = co_await off_loop_result([&]() -> std::optional<std::string> {
    auto path = saved_image_path(*results_dir + "/images", filename);
    // No path for this name becomes the 404 below, while a read that throws leaves the route as
    // its own error.
    if (!path) return std::nullopt;
    return read_whole_file(*path);
  });
  if (!image) throw HttpError(404, "Image not found");
  Reply reply;
  reply.media_type = "image/jpeg";
  reply.body = std::move(*image);
  co_return reply;
}

}  // namespace vt::api::handlers
