#include "common/pil_reader.hpp"

#include <optional>
#include <string>

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/image_header.hpp"
#include "common/py_image.hpp"

namespace py = pybind11;

namespace vt::image {
namespace {

// The plugin class of the format. It is called directly rather than through Image.open, whose
// own size check warns on standard error for pictures below the pixel limit here.
py::object plugin(ImageFormat format) {
  if (format == ImageFormat::Gif) return py::module_::import("PIL.GifImagePlugin").attr("GifImageFile");
  return py::module_::import("PIL.TgaImagePlugin").attr("TgaImageFile");
}

// Pillow reports through Python's warnings, which print to standard error: its GIF reader warns
// when a first frame reaching past the screen makes the picture larger than Pillow's own pixel
// limit (half of ours). Such a decode runs with an "ignore" filter in front of the process's
// warning filters. Those are process-wide, so these decodes take turns on a Python lock (which
// lets the GIL go while it waits). The list is swapped by attribute as warnings.catch_warnings
// swaps it, but from C++: an interruption (Ctrl-C) that Python raises between the steps of
// catch_warnings would leave the filters swapped.
class QuietTurn {
 public:
  QuietTurn() : lock_(turn_lock()), warnings_(py::module_::import("warnings")) {
    lock_.attr("acquire")();
    try {
      saved_ = warnings_.attr("filters");
      py::list quiet;
      quiet.append(py::make_tuple("ignore", py::none(), py::handle(PyExc_Warning), py::none(), 0));
      for (py::handle filter : saved_) quiet.append(filter);
      warnings_.attr("filters") = quiet;
    } catch (...) {
      release();
      throw;
    }
  }
  ~QuietTurn() {
    if (PyObject_SetAttrString(warnings_.ptr(), "filters", saved_.ptr()) != 0) PyErr_Clear();
    release();
  }
  QuietTurn(const QuietTurn&) = delete;
  QuietTurn& operator=(const QuietTurn&) = delete;

 private:
  static py::object turn_lock() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> lock;
    return lock.call_once_and_store_result([] { return py::module_::import("threading").attr("Lock")(); })
        .get_stored();
  }
  void release() noexcept {
    PyObject* done = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (done) Py_DECREF(done);
    else PyErr_Clear();
  }

  py::object lock_;
  py::module_ warnings_;
  py::object saved_;
};

// True when the picture is larger than Pillow's own pixel limit, where its GIF reader warns.
bool pillow_warns_of_size(std::string_view data, ImageFormat format) {
  if (format != ImageFormat::Gif) return false;
  const py::object limit = py::module_::import("PIL.Image").attr("MAX_IMAGE_PIXELS");
  const auto header = read_image_header(data);
  if (limit.is_none() || !header) return false;
  return py::int_(static_cast<std::uint64_t>(header->width) * header->height) > limit;
}

}  // namespace

bool read_by_pillow(ImageFormat format) { return format == ImageFormat::Gif || format == ImageFormat::Tga; }

cv::Mat decode_with_pillow(std::string_view data, ImageFormat format, std::uint64_t max_pixels) {
  if (!read_by_pillow(format) || !Py_IsInitialized()) raise(ErrorKind::Value, "Cannot decode image data");
  vt::GilAcquire gil;
  try {
    std::optional<QuietTurn> quiet;
    if (pillow_warns_of_size(data, format)) quiet.emplace();
    const py::object file = py::module_::import("io").attr("BytesIO")(py::bytes(data.data(), data.size()));
    const py::object image = plugin(format)(file);  // reads the header only
    const py::tuple size = image.attr("size");
    check_pixel_limit(size[0].cast<std::uint64_t>(), size[1].cast<std::uint64_t>(), max_pixels);
    return pyimg::pil_to_bgr_mat(image);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
    raise(ErrorKind::Value, "Cannot decode image data: " + py::str(e.value()).cast<std::string>());
  }
}

}  // namespace vt::image
